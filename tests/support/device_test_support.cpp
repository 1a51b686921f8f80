/*
 * Connects device tests to real sound servers and lets them wait for what happens there. Server
 * control goes through one shell script, whose printed text is the result: "ready" means success
 * and anything else is the reason given to the test. Environment changes go through ScopedEnv, so
 * they are undone when their owner is destroyed. Results that arrive on other threads are met by
 * polling with waitUntil() or by the condition variable in EventRecorder.
 */
#include "support/device_test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

#include <jack/jack.h>
#include <unistd.h>

#include "common/clock.h"
#include "backend/device_work.h"
#include "engine/engine.h"
#include "support/test_support.h"

namespace ku::test {
namespace {

std::string soundDir() {
  const char* dir = std::getenv("OSTREL_SOUND_SERVERS");
  return dir != nullptr ? dir : "";
}

std::string script() { return std::string(OSTREL_SOURCE_DIR) + "/tests/support/sound_servers.sh"; }

// Only the first line counts. A missing or empty file becomes a reason text, which differs from
// "ready" and so takes the same skip-or-fail path as a reported failure.
std::string readStatus(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  if (!std::getline(in, line)) return "unavailable: the fixture wrote no status at " + path;
  return line;
}

// Our own servers live beside the fixture's, or in a temporary folder outside CTest.
std::string serversDir() { return soundDir().empty() ? "/tmp/ostrel-sound-servers" : soundDir(); }

// The servers a test starts are stopped when the test process ends, however it ends.
std::string runScriptIn(const std::string& dir, const std::string& verb, const std::string& name,
                        const std::string& extra = "") {
  // The extra argument stays unquoted so that an empty one vanishes instead of reaching the script
  // as an empty parameter.
  return runCapture("OSTREL_SERVER_OWNER=" + std::to_string(getpid()) + " bash '" + script() + "' " + verb + " '" +
                    dir + "' '" + name + "' " + extra);
}

std::string runScript(const std::string& verb, const std::string& name) {
  return runScriptIn(serversDir(), verb, name);
}

// Script output can end in newlines, which would defeat the exact comparison with "ready".
std::string trimmed(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// After the last test: the device layer's closes still running get their bounded time to finish.
class DeviceWorkDrain : public ::testing::Environment {
public:
  void TearDown() override { drainDeviceWork(kDeviceWorkDrainMs); }
};

// Registered during static initialization, so a test program needs no main of its own for it.
// GoogleTest owns the object and deletes it; the pointer exists only to run the registration.
[[maybe_unused]] const ::testing::Environment* const g_deviceWorkDrain =
    ::testing::AddGlobalTestEnvironment(new DeviceWorkDrain);

} // namespace

void requireSoundServer(SoundServer server) {
  std::string status;
  const std::string dir = soundDir();
  if (dir.empty()) {
    status = "unavailable: the sound servers are started by CTest; run the device tests through ctest";
  } else if (server == SoundServer::Jack) {
    // With JACK_DEFAULT_SERVER set to "abc" the file read is jack-abc.status.
    const char* name = std::getenv("JACK_DEFAULT_SERVER");
    status = readStatus(dir + "/jack-" + (name != nullptr ? name : "") + ".status");
  } else {
    status = readStatus(dir + "/pulse.status");
  }
  if (status != "ready") skipOrFail(status);
}

// FAIL and GTEST_SKIP return from this function only, and the caller's code runs on; hence the
// check callers make afterwards. CI has to be exactly "true": a value of "1" still skips.
void skipOrFail(const std::string& why) {
  const char* ci = std::getenv("CI");
  if (ci != nullptr && std::string(ci) == "true") FAIL() << why;
  GTEST_SKIP() << why;
}

void PulseFirstTest::SetUp() {
  requireSoundServer(SoundServer::PulseAudio);
  // Without this return the rest of SetUp would run although the test is already skipped or
  // failed.
  if (IsSkipped() || HasFatalFailure()) return;
  env.set("JACK_DEFAULT_SERVER", "ostrel-no-such-server");
  // Keeps the JACK library from launching a server for the name that does not exist.
  env.set("JACK_NO_START_SERVER", "1");
}

bool startJackServer(const std::string& name, std::string& why) {
  // The reason doubles as the result, so it holds "ready" after a success.
  why = runScript("start-jack", name);
  while (!why.empty() && why.back() == '\n') why.pop_back();
  return why == "ready";
}

void killJackServer(const std::string& name) { runScript("kill-jack", name); }

void stopJackServer(const std::string& name) { runScript("stop-jack", name); }

void freezeJackServer(const std::string& name, bool frozen) {
  runScriptIn(serversDir(), "signal-jack", name, frozen ? "STOP" : "CONT");
}

// Only composes the path; nothing runs until start(). Role and process id keep servers of one
// test, and of test programs running side by side, in separate folders.
PulseServer::PulseServer(const std::string& role)
    : dir(serversDir() + "/pulse-" + role + "-" + std::to_string(getpid())) {}

PulseServer::~PulseServer() { runScriptIn(dir, "stop", "-"); }

bool PulseServer::start(std::string& why, bool logStreams) {
  // The folder identifies the server, so "-" merely fills the script's name position.
  why = trimmed(runScriptIn(dir, "start-pulse", "-", logStreams ? "debug" : ""));
  return why == "ready";
}

std::string PulseServer::log() const {
  std::ifstream in(dir + "/pulse.log");
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void PulseServer::kill() { runScriptIn(dir, "kill-pulse", "-"); }

void PulseServer::freeze(bool frozen) { runScriptIn(dir, "signal-pulse", "-", frozen ? "STOP" : "CONT"); }

bool waitUntil(const std::function<bool()>& done, double timeoutMs) {
  const double deadline = steadyNowMs() + timeoutMs;
  while (!done()) {
    // One last look after the deadline: the condition may have become true during the sleep. The
    // condition is therefore tested at least once, even with a timeout of 0.
    if (steadyNowMs() > deadline) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

ScopedEnv::~ScopedEnv() {
  // Undone in reverse, because a variable can be set twice. If it was "1" and then set to "2" and
  // "3", the saved values are "1" and "2", and restoring "1" last brings back the original.
  for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
    if (it->had) {
      setenv(it->name.c_str(), it->value.c_str(), 1);
    } else {
      unsetenv(it->name.c_str());
    }
  }
}

void ScopedEnv::set(const char* name, const std::string& value) {
  const char* old = std::getenv(name);
  // The old value is copied before setenv, which may invalidate the pointer from getenv. The flag
  // tells an unset variable from an empty one.
  saved.push_back({name, old != nullptr, old != nullptr ? old : ""});
  setenv(name, value.c_str(), 1);
}

AlsaOnPulse::AlsaOnPulse(const std::string& sink) {
  const std::string config = dir.file("asound.conf");
  std::ofstream out(config);
  // ALSA_CONFIG_PATH replaces the default configuration file, so the system's own is included
  // first to keep its definitions.
  out << "</usr/share/alsa/alsa.conf>\n"
         "pcm.!default { type pulse }\n"
         "ctl.!default { type pulse }\n";
  if (!sink.empty()) {
    // The hint makes the device appear when ALSA devices are enumerated, not just when it is
    // opened by name.
    out << "pcm." << kSinkDevice << " { type pulse device \"" << sink << "\" hint { show on description \""
        << sink << "\" } }\n";
  }
  // Closing flushes the text to disk before the variable points anyone at the file.
  out.close();
  env.set("ALSA_CONFIG_PATH", config);
}

std::function<void(const Event&)> EventRecorder::callback() {
  // The callback holds a pointer to this recorder, which must outlive whatever may still call it.
  return [this](const Event& event) {
    std::lock_guard<std::mutex> lock(mutex);
    received.push_back(event);
    arrived.notify_all();
  };
}

bool EventRecorder::waitFor(EventType type, const std::string& code, double timeoutMs) {
  std::unique_lock<std::mutex> lock(mutex);
  // The search covers everything received so far and removes nothing. An event that came before
  // the call counts, and a second wait for the same code returns at once.
  return arrived.wait_for(lock, std::chrono::duration<double, std::milli>(timeoutMs), [&] {
    for (const Event& event : received) {
      if (event.type == type && code == event.code) return true;
    }
    return false;
  });
}

std::vector<Event> EventRecorder::events() {
  std::lock_guard<std::mutex> lock(mutex);
  return received;
}

JackTestClient::JackTestClient(const char* name, const std::string& server, int inputPorts) {
  jack_status_t status{};
  // JackNoStartServer makes an absent server a failed open rather than a new process. The server
  // name is a variadic argument that JACK reads only with JackServerName set.
  client = server.empty()
               ? jack_client_open(name, JackNoStartServer, &status)
               : jack_client_open(name, static_cast<jack_options_t>(JackNoStartServer | JackServerName), &status,
                                  server.c_str());
  if (client == nullptr) return;
  for (int i = 1; i <= inputPorts; ++i) {
    const std::string port = "in_" + std::to_string(i);
    jack_port_register(client, port.c_str(), JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput | JackPortIsTerminal, 0);
  }
  // JACK wants callbacks registered before activation. If the open failed, this point is not
  // reached and ready() stays false.
  jack_set_xrun_callback(client, countXrun, &xrunsReported);
  active = jack_activate(client) == 0;
}

JackTestClient::~JackTestClient() {
  if (client != nullptr) jack_client_close(client);
}

// Called from a JACK thread while the test may read the count, hence the atomic.
int JackTestClient::countXrun(void* arg) {
  static_cast<std::atomic<int>*>(arg)->fetch_add(1);
  return 0;
}

SentinelCue::SentinelCue(Engine& owner) : engine(owner) {
  const std::string loop = dir.file("loop.wav");
  // One second of stereo at a constant 0.25.
  writeFloatWav(loop, 48000, 2, std::vector<float>(48000 * 2, 0.25f));
  PrepareDTO prepared;
  EngineError error;
  // EXPECT rather than ASSERT, because ASSERT returns a value-less statement that a constructor
  // does not allow.
  EXPECT_TRUE(engine.cues().prepare("sentinel", loop, prepared, error)) << error.message;
}

void SentinelCue::start() {
  StartOptions endless;
  endless.loopCount = -1;
  StartResultDTO started;
  EngineError error;
  ASSERT_TRUE(engine.cues().startCue("sentinel", 0, endless, started, error)) << error.message;
  // A successful startCue does not yet mean that progress lists the voice, so this waits up to 5
  // seconds for it.
  ASSERT_TRUE(waitUntil([&] { return listed(); }, 5000)) << "the run never played";
}

bool SentinelCue::listed() const {
  VoiceSnapshot voice;
  bool found = false;
  engine.cues().progress("sentinel", voice, found);
  return found;
}

} // namespace ku::test
