// The engine process: reads the command line, runs exactly one mode and returns its exit code.

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/descriptors.h"
#include "common/log.h"
#include "common/text.h"
#include "common/threads.h"
#include "common/version.h"
#include "control/offline_renderer.h"
#include "control/reply_json.h"
#include "control/socket_server.h"
#include "control/wire_declaration.h"
#include "backend/device_work.h"
#include "engine/engine.h"
#include "media/decoder_children.h"
#include "timecode/ltc_file.h"

namespace {

// Atomic so that the signal handler and the watchdog read it without a lock; lock-free, so safe
// in a signal handler.
std::atomic<ku::SocketServer*> g_server{nullptr};
std::atomic<int> g_clientCount{0};

void onSignal(int) {
  if (ku::SocketServer* server = g_server.load(std::memory_order_acquire)) server->requestStop();
}

// A write to a pipe or socket whose reader is gone (a host that closed our standard error) must
// fail that write, not end the show. A handler rather than SIG_IGN: an ignored signal stays ignored
// in the decoder processes we start, a handled one is reset to the default for them.
void onBrokenPipe(int) {}

} // namespace

namespace ku {
namespace {

const char* const kUsage[] = {
    "ostrel-audio %s",
    "usage:",
    "  ostrel-audio --socket <path> [options]",
    "  ostrel-audio --offline-render <script.json> --out <out.wav> [--events <events.jsonl>] [options]",
    "  ostrel-audio --list-devices [options]",
    "options:",
    "  --backend <auto|wasapi|coreaudio|alsa|pulseaudio|jack|asio|silent|offline>",
    "  --device <id>              device id from --list-devices",
    "  --sample-rate <hz>         default 48000",
    "  --channels <n>             default: device channels",
    "  --exclusive <0|1>          request exclusive device access (WASAPI/CoreAudio)",
    "  --buffer-frames <n>        device period in frames, default 512",
    "  --capture <file.wav>       tee mixed output to a float WAV (dev/test)",
    "  --cache-max-bytes <n>      decoded cache byte budget (default: the declaration)",
    "  --cache-max-files <n>      decoded cache file count",
    "  --cache-max-file-bytes <n> files above this decoded size stream instead",
    "  --stream-preroll-ms <n>    decoded audio kept ahead per stream",
    "  --stream-max-bytes-per-voice <n>",
    "                             ring byte cap per streaming voice (0 = the declared bound)",
    "  --stream-max-total-bytes <n>",
    "                             total streaming budget (0 = no budget)",
    "  --schedule-horizon-ms <n>  how far ahead a stamped verb may be scheduled",
    "  --frames <n>               offline: render exactly this many frames",
    "  --test-inputs              offer the synthetic live inputs (test:tone, test:ramp)",
    "  --test-outputs             offer the test output devices (test:out-a, test:out-b); with",
    "                             --capture, each tees what it plays beside the capture",
    "  --test-read-delay-us <n>   tests: pause before every streaming read (a slow disk)",
    "  --protocol                 print the wire declaration: the protocol, every verb, every event and the shared bounds",
    "  --version",
};

void printUsage() {
  for (const char* line : kUsage) {
    std::fprintf(stderr, line, kVersionText);
    std::fputc('\n', stderr);
  }
}

// Lenient decimal: leading blanks and a sign, digits up to the first other character, 0 without.
int64_t decimal(const char* text) { return std::strtoll(text, nullptr, 10); }

struct ModeSettings {
  std::string socketPath;
  std::string scriptPath;
  std::string outPath;
  std::string eventsPath;
  int64_t frames = -1;
  bool listDevices = false;
  bool printDeclaration = false;
  bool printVersion = false;
};

enum class ParseResult { kOk, kUsageError };

ParseResult parseArguments(int argc, char** argv, EngineOptions& options, ModeSettings& mode) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      printUsage();
      std::exit(0);
    }
    if (arg == "--list-devices") { mode.listDevices = true; continue; }
    if (arg == "--protocol") { mode.printDeclaration = true; continue; }
    if (arg == "--version") { mode.printVersion = true; continue; }
    if (arg == "--test-inputs") { options.testInputs = true; continue; }
    if (arg == "--test-outputs") { options.testOutputs = true; continue; }

    static const char* const kValueOptions[] = {
        "--socket", "--device", "--backend", "--capture", "--sample-rate", "--channels",
        "--exclusive", "--buffer-frames", "--cache-max-bytes", "--cache-max-files",
        "--cache-max-file-bytes", "--stream-preroll-ms", "--stream-max-bytes-per-voice",
        "--stream-max-total-bytes", "--schedule-horizon-ms", "--offline-render", "--out",
        "--events", "--frames", "--test-read-delay-us"};
    bool known = false;
    for (const char* name : kValueOptions) known = known || arg == name;
    if (!known) {
      std::fprintf(stderr, "unknown option '%s'\n", arg.c_str());
      printUsage();
      return ParseResult::kUsageError;
    }
    if (i + 1 >= argc) {
      printUsage();
      return ParseResult::kUsageError;
    }
    const char* value = argv[++i];
    if (arg == "--socket") mode.socketPath = value;
    else if (arg == "--device") options.deviceId = value;
    else if (arg == "--backend") options.backend = value;
    else if (arg == "--capture") options.capturePath = value;
    else if (arg == "--sample-rate") options.sampleRate = static_cast<int32_t>(decimal(value));
    else if (arg == "--channels") options.channels = static_cast<int32_t>(decimal(value));
    else if (arg == "--exclusive") options.exclusive = std::strcmp(value, "1") == 0 || std::strcmp(value, "true") == 0;
    else if (arg == "--buffer-frames") options.bufferFrames = static_cast<int32_t>(decimal(value));
    else if (arg == "--cache-max-bytes") options.cacheMaxBytes = decimal(value);
    else if (arg == "--cache-max-files") options.cacheMaxFiles = static_cast<int32_t>(decimal(value));
    else if (arg == "--cache-max-file-bytes") options.cacheMaxFileBytes = decimal(value);
    else if (arg == "--stream-preroll-ms") options.streamPrerollMs = decimal(value);
    else if (arg == "--stream-max-bytes-per-voice") options.streamMaxBytesPerVoice = decimal(value);
    else if (arg == "--stream-max-total-bytes") options.streamMaxTotalBytes = decimal(value);
    else if (arg == "--schedule-horizon-ms") options.scheduleHorizonMs = decimal(value);
    else if (arg == "--offline-render") mode.scriptPath = value;
    else if (arg == "--out") mode.outPath = value;
    else if (arg == "--events") mode.eventsPath = value;
    else if (arg == "--frames") mode.frames = decimal(value);
    else if (arg == "--test-read-delay-us") options.testReadDelayUs = decimal(value);
  }
  return ParseResult::kOk;
}

int listDevices(const EngineOptions& options) {
  auto engine = std::make_unique<Engine>(options);
  std::vector<MainDevice::DeviceDTO> devices;
  EngineError error;
  if (!engine->routing().devices(devices, error)) {
    std::fprintf(stderr, "cannot enumerate devices: %s\n", error.message.c_str());
    return 3;
  }
  std::string out = "{\"devices\":[";
  for (size_t i = 0; i < devices.size(); ++i) {
    const MainDevice::DeviceDTO& d = devices[i];
    char numbers[256];
    std::snprintf(numbers, sizeof numbers,
                  "\"isDefault\":%s,\"channels\":%d,\"defaultSampleRate\":%d,\"minSampleRate\":%d,"
                  "\"maxSampleRate\":%d,\"exclusive\":%s}",
                  d.isDefault ? "true" : "false", d.channels, d.defaultSampleRate, d.minSampleRate,
                  d.maxSampleRate, d.exclusive ? "true" : "false");
    if (i > 0) out += ",";
    out += "{\"id\":\"" + jsonEscape(d.id) + "\",\"name\":\"" + jsonEscape(d.name) + "\"," + numbers;
  }
  out += "]}";
  std::printf("%s\n", out.c_str());
  return 0;
}

void storeClientCount(int count) {
  g_clientCount.exchange(count, std::memory_order_acq_rel);
  if (count != 0) std::fprintf(stderr, "[ostrel-audio] client connected (%d)\n", count);
}

// The detached watchdog acts only under this mutex and only while the flag is clear; main sets the
// flag under it before tearing the server and the engine down, so a late poll never reaches them.
std::mutex g_watchdogMutex;
bool g_tearingDown = false;

// Detached: silences the engine when no host is connected and stops the process a little later.
// A host counts as present while a client is connected, and also when one connected or a request
// was served since the last look: a host that connects for each request may have come and gone in
// between.
void clientWatchdog(Engine* engine, SocketServer* server) {
  using Clock = std::chrono::steady_clock;
  auto deadline = Clock::now() + std::chrono::seconds(10);
  bool warned = false;
  uint64_t activitySeen = 0;
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::lock_guard<std::mutex> lock(g_watchdogMutex);
    if (g_tearingDown) return;
    const auto now = Clock::now();
    const uint64_t activity = server->activity();
    const bool active = activity != activitySeen;
    activitySeen = activity;
    if (active || g_clientCount.load(std::memory_order_acquire) > 0) {
      deadline = now + std::chrono::seconds(3);
      warned = false;
      continue;
    }
    if (now < deadline) continue;
    if (!warned) {
      std::fprintf(stderr, "[ostrel-audio] no client connected; silencing and exiting\n");
      CommandResultDTO ignored;
      EngineError error;
      engine->cues().stopAll(0, ignored, error);
      warned = true;
      deadline = Clock::now() + std::chrono::seconds(3);
      continue;
    }
    server->requestStop();
    return;
  }
}

// A lock file beside the socket ("<path>.lock"), held for the engine's life. It is taken before the
// listen looks at the path (and removes a stale socket file there), so of two engines started
// together on one path exactly one goes on to listen.
class SocketPathLock {
public:
  SocketPathLock() = default;
  SocketPathLock(const SocketPathLock&) = delete;
  SocketPathLock& operator=(const SocketPathLock&) = delete;
  ~SocketPathLock() { release(); }

  // False with one line in `error` when another engine holds the path or the file cannot be made.
  bool take(const std::string& socketPath, std::string& error) {
    lockPath = socketPath + ".lock";
    // An engine that was leaving may remove its lock file between our open and our lock; the lock
    // counts only while the file locked is the one at the path, so that case is tried again.
    for (int attempt = 0; attempt < 16; ++attempt) {
      // Never follows a link and never waits at open (a FIFO put there is refused below).
      const int opened = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
      struct stat locked {};
      if (opened < 0 || ::fstat(opened, &locked) != 0 || !S_ISREG(locked.st_mode)) {
        if (opened >= 0) ::close(opened);
        error = "cannot bind audio socket " + socketPath;
        return false;
      }
      if (::flock(opened, LOCK_EX | LOCK_NB) != 0) {
        const bool held = errno == EWOULDBLOCK;
        ::close(opened);
        error = held ? "another engine is listening on " + socketPath : "cannot bind audio socket " + socketPath;
        return false;
      }
      struct stat current {};
      if (::stat(lockPath.c_str(), &current) == 0 && current.st_dev == locked.st_dev &&
          current.st_ino == locked.st_ino) {
        fd = opened;
        return true;
      }
      ::close(opened);
    }
    error = "cannot bind audio socket " + socketPath;
    return false;
  }

  // Removes the file while the lock is still held, then lets the lock go.
  void release() {
    if (fd < 0) return;
    ::unlink(lockPath.c_str());
    ::close(fd);
    fd = -1;
  }

private:
  std::string lockPath;
  int fd = -1;
};

int runSocketMode(const EngineOptions& options, const std::string& socketPath) {
  auto engine = std::make_unique<Engine>();
  EngineError error;
  if (!engine->start(options, error)) {
    std::fprintf(stderr, "audio engine failed to start: %s (%s)\n", error.message.c_str(),
                 error.code.c_str());
    return 3;
  }
  auto server = std::make_unique<SocketServer>(*engine);
  g_server.store(server.get(), std::memory_order_release);
  Engine* enginePtr = engine.get();
  SocketServer* serverPtr = server.get();
  engine->setEventCallback([enginePtr, serverPtr](const Event& event) {
    serverPtr->broadcast(eventLine(event, enginePtr->session()));
  });
  // A closed terminal or a host that hangs up ends the engine as cleanly as a stop request.
  for (const int stopSignal : {SIGINT, SIGTERM, SIGHUP}) std::signal(stopSignal, onSignal);
  server->setClientCountCallback(storeClientCount);
  SocketPathLock pathLock;
  std::string listenError;
  if (!pathLock.take(socketPath, listenError) || !server->listen(socketPath, listenError)) {
    std::fprintf(stderr, "%s\n", listenError.c_str());
    g_server.store(nullptr, std::memory_order_release);
    engine->stop();
    return 3;
  }
  std::thread watchdog;
  std::string watchdogError;
  if (startThread(watchdog, "ostrel-watchdog", [enginePtr, serverPtr] { clientWatchdog(enginePtr, serverPtr); },
                  watchdogError)) {
    watchdog.detach();
  } else {
    logError("no watchdog for hosts that go away (%s); the engine stops on a stop request or signal only",
             watchdogError.c_str());
  }
  server->serve();
  // A request thread that outlived the drain's wait may be blocked on a decoder that hangs: every
  // decoder is killed and reaped, which ends such a read at once, and none is left behind.
  if (server->runningThreads() > 0) stopDecoderChildren();
  {
    std::lock_guard<std::mutex> lock(g_watchdogMutex);
    g_tearingDown = true;
  }
  engine->stop();
  engine->setEventCallback(nullptr);
  g_server.store(nullptr, std::memory_order_release);
  if (server->runningThreads() > 0 || deviceWorkRunning() > 0) {
    // A server thread outlived the drain's wait, or a device-layer thread still waits for a frozen
    // sound server: free nothing under it and run no exit-time destructors beside it; the process
    // ends here.
    pathLock.release();
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(0);
  }
  server.reset();
  engine.reset();
  return 0;
}

} // namespace
} // namespace ku

int main(int argc, char** argv) {
  using namespace ku;
  // Descriptors 0 to 2 closed by whoever started us would be handed out again by the first open or
  // accept, and log lines would then land in a media file or a client's socket.
  claimStandardDescriptors();
  struct sigaction brokenPipe {};
  brokenPipe.sa_handler = onBrokenPipe;
  sigemptyset(&brokenPipe.sa_mask);
  brokenPipe.sa_flags = SA_RESTART;
  sigaction(SIGPIPE, &brokenPipe, nullptr);
  if (argc >= 3 && std::strcmp(argv[1], "--ltc-decode") == 0) {
    const int channel = argc >= 5 && std::strcmp(argv[3], "--channel") == 0
                            ? static_cast<int>(decimal(argv[4]))
                            : 0;
    return printLtcDecode(argv[2], channel);
  }
  EngineOptions options;
  ModeSettings mode;
  if (parseArguments(argc, argv, options, mode) != ParseResult::kOk) return 2;

  if (mode.printDeclaration) {
    std::printf("%s\n", wireDeclarationJson().c_str());
    return 0;
  }
  if (mode.printVersion) {
    std::printf("{\"name\":\"ostrel-audio\",\"version\":\"%s\",\"protocol\":%d}\n", kVersionText,
                kProtocolNumber);
    return 0;
  }
  if (!mode.scriptPath.empty()) {
    OfflineOptions offline;
    offline.scriptPath = mode.scriptPath;
    offline.outPath = mode.outPath.empty() ? "offline.wav" : mode.outPath;
    offline.eventsPath = mode.eventsPath;
    offline.frames = mode.frames;
    return runOfflineRender(options, offline);
  }
  if (mode.listDevices) return listDevices(options);
  if (!mode.socketPath.empty()) return runSocketMode(options, mode.socketPath);
  printUsage();
  return 2;
}
