// Sound servers frozen (SIGSTOP) under an engine process while a request waits for them. Whatever the
// request waits for, the engine's other verbs, its loss reports and its shutdown must not wait
// behind it; the request itself answers within its bound with a clear error; and once the server
// thaws, the device opens again. One row per server, what runs on it and the pending request. Each
// row freezes its server twice: the first time it is thawed after the request answered, the second
// time the engine is sent SIGTERM while the request still waits. A request repeated while the
// server stays frozen answers without waiting for it again and leaves no more threads behind; they
// go once the server thaws.
//
// Short holds are no outage: the engine or its server held for a while under a looping cue is a
// dropout, counted in info's xruns, and the cue plays on. One row per server, backend and hold. A
// dropout is counted once: a stall the server reports itself (PulseAudio's underflow, JACK's xrun)
// adds nothing to the report, whenever the report comes; the rows that check it compare the count
// with what the server reports (its own log, or a plain client of its own).

#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <optional>
#include <chrono>
#include <string>
#include <thread>

#include "common/clock.h"
#include "backend/device_work.h"
#include "support/device_test_support.h"
#include "support/engine_process.h"
#include "support/json_tree.h"
#include "support/test_support.h"

namespace ku {
namespace {

using Ms = std::chrono::milliseconds;

// A loss is reported within 3 s and info answers within 1 s whatever a device open waits for. A
// request gives up on the server after the device open bound, once per device it tries (configure
// tries the previous device after the new one). A shutdown stops the request's wait at once, and
// the engine's stop then waits for the device layer's drain (kDeviceWorkDrainMs) at most.
constexpr double kLossBoundMs = 3000.0;
constexpr double kInfoBoundMs = 1000.0;
constexpr double kAnswerMarginMs = 1500.0;
constexpr double kTerminateBoundMs = kDeviceWorkDrainMs + 2500.0;
// The engine's threads may grow by this many while its server is frozen (a step left waiting for the
// server, the closes of the clients it had), however often a request is repeated; and they are back
// to what they were within kThreadsBackMs of the device playing again after the thaw.
constexpr int kFewThreads = 4;
constexpr int kRepeats = 8;
constexpr double kThreadsBackMs = 5000.0;
// A server that thaws answers the step left waiting for it within this long.
constexpr double kThawBoundMs = 10000.0;
constexpr const char* kMonitor = "ostrel_b.monitor";  // a source of every private PulseAudio server

enum class Server { Jack, PulseAudio };

struct OutageCase {
  const char* what;
  Server server;
  const char* backend;     // the engine's --backend
  bool liveInput;          // a live input runs on the server (else the main device)
  const char* pending;     // the request that waits for the frozen server, without its id
  int opens;               // device opens the pending request may try
  const char* expectText;  // a text its error must hold; null: any "device" error
  bool repeat;             // sent kRepeats times more while the server stays frozen
};

const OutageCase kCases[] = {
    {"JACK, configure", Server::Jack, "jack", false, R"("verb":"configure","options":{})", 2, kServerTooSlowText,
     true},
    {"JACK, outputOpen", Server::Jack, "jack", false, R"("verb":"outputOpen","device":"elsewhere")", 1,
     kServerTooSlowText, false},
    {"PulseAudio under auto, configure", Server::PulseAudio, "auto", false, R"("verb":"configure","options":{})", 2,
     nullptr, true},
    {"PulseAudio under a live input, inputOpen", Server::PulseAudio, "silent", true,
     R"("verb":"inputOpen","device":"elsewhere")", 1, nullptr, false},
};

// The row's own server, thawed and stopped when the row ends, however it ends.
class OwnServer {
public:
  OwnServer(Server which, const std::string& jackName) : kind(which), name(jackName) {}
  ~OwnServer() {
    freeze(false);
    if (kind == Server::Jack) test::stopJackServer(name);
  }

  // `logStreams`: a PulseAudio server logs what it tells each stream (see dropoutsReported).
  bool start(std::string& why, bool logStreams = false) {
    if (kind == Server::PulseAudio) return pulse.start(why, logStreams);
    if (test::startJackServer(name, why)) return true;
    test::stopJackServer(name);
    return false;
  }
  void freeze(bool frozen) {
    if (kind == Server::PulseAudio) {
      pulse.freeze(frozen);
    } else {
      test::freezeJackServer(name, frozen);
    }
  }
  // Points the engines started from now on at this server only.
  void aimAt(test::ScopedEnv& env) {
    env.set("JACK_DEFAULT_SERVER", kind == Server::Jack ? name : "ostrel-no-such-server");
    env.set("JACK_NO_START_SERVER", "1");
    env.set("PULSE_SERVER", kind == Server::PulseAudio ? pulse.address() : "unix:/nonexistent/ostrel/native");
  }

  const std::string& jackName() const { return name; }
  // The underflows a PulseAudio server started with `logStreams` reported to the engine's
  // streams so far (it logs each one it sends).
  int dropoutsReported() const {
    const std::string log = pulse.log();
    int count = 0;
    for (size_t at = log.find(kUnderflowLogged); at != std::string::npos; at = log.find(kUnderflowLogged, at + 1)) {
      ++count;
    }
    return count;
  }

private:
  static constexpr const char* kUnderflowLogged = " underrun of 'ostrel-audio'";
  Server kind;
  std::string name;
  test::PulseServer pulse{"outage"};
};

double msSince(double t0) { return steadyNowMs() - t0; }

// The threads of process `pid` now.
int threadsOf(pid_t pid) {
  int count = 0;
  if (DIR* tasks = opendir(("/proc/" + std::to_string(pid) + "/task").c_str())) {
    while (const dirent* entry = readdir(tasks)) count += entry->d_name[0] != '.' ? 1 : 0;
    closedir(tasks);
  }
  return count;
}

// A device error whose message holds `expectText` (any message when null).
void expectDeviceError(const test::JsonTree& answer, const char* expectText) {
  const cJSON* error = cJSON_GetObjectItemCaseSensitive(answer ? answer.get() : nullptr, "error");
  EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(error, "code")), "device");
  const char* message = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(error, "message"));
  ASSERT_NE(message, nullptr);
  EXPECT_NE(std::string(message), "");
  if (expectText != nullptr) {
    EXPECT_NE(std::string(message).find(expectText), std::string::npos) << message;
  }
}

// A request line: `fields` (without braces) after the id.
std::string requestLine(int id, const std::string& fields) {
  return "{\"id\":" + std::to_string(id) + "," + fields + "}";
}

// The reply's result or error object; null when the reply is not one.
const cJSON* member(const test::JsonTree& reply, const char* name) {
  return reply ? cJSON_GetObjectItemCaseSensitive(reply.get(), name) : nullptr;
}

bool replyOk(const test::JsonTree& reply) { return cJSON_IsTrue(member(reply, "ok")); }

double clockOf(test::LineClient& client, int id) {
  const test::JsonTree reply = test::parseJson(client.request(requestLine(id, R"("verb":"clock")"), id));
  return cJSON_GetNumberValue(cJSON_GetObjectItemCaseSensitive(member(reply, "result"), "clockMs"));
}

// The engine's clock advances by half a second within a few: its device plays. (A PulseAudio null
// sink takes audio in bursts, so this is no measure of pace.)
bool playing(test::LineClient& client, int& id) {
  const double before = clockOf(client, id++);
  return test::waitUntil([&] { return clockOf(client, id++) - before > 500.0; }, 5000);
}

// Opens the live input on the server's monitor; true when it runs.
bool openMonitor(test::LineClient& client, int id) {
  const test::JsonTree reply = test::parseJson(
      client.request(requestLine(id, std::string(R"("verb":"inputOpen","device":")") + kMonitor + "\""), id, Ms(8000)));
  return replyOk(reply) && cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(member(reply, "result"), "running"));
}

bool inputRunning(test::LineClient& client, int id) {
  const test::JsonTree reply = test::parseJson(client.request(requestLine(id, R"("verb":"inputStatus")"), id));
  const cJSON* inputs = cJSON_GetObjectItemCaseSensitive(member(reply, "result"), "inputs");
  const cJSON* first = cJSON_GetArrayItem(inputs, 0);
  return cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(first, "running"));
}

void runCase(const OutageCase& c, int row) {
  SCOPED_TRACE(c.what);
  OwnServer server(c.server, "ostrel-outage-" + std::to_string(getpid()) + "-" + std::to_string(row));
  std::string why;
  if (!server.start(why)) {
    test::skipOrFail(why);
    return;
  }
  test::ScopedEnv env;
  server.aimAt(env);
  test::TempDir dir;
  const std::string socket = dir.file("engine.sock");
  test::EngineProcess engine(socket, {"--backend", c.backend});
  test::LineClient host(socket);
  test::LineClient other(socket);
  ASSERT_TRUE(host.connected() && other.connected()) << engine.errorOutput();
  int id = 1;
  if (c.liveInput) {
    ASSERT_TRUE(openMonitor(host, id++)) << engine.errorOutput();
  }
  // A second of audio: the device runs past its start-up, when a server may still take its time.
  ASSERT_TRUE(playing(other, id)) << engine.errorOutput();
  const int threadsPlaying = threadsOf(engine.pid());

  for (const bool terminate : {false, true}) {
    SCOPED_TRACE(terminate ? "then SIGTERM" : "then thawed");
    const double frozenAt = steadyNowMs();
    server.freeze(true);
    if (c.liveInput) {
      EXPECT_TRUE(test::waitUntil([&] { return !inputRunning(other, id++); }, kLossBoundMs))
          << "the live input still reads running";
    } else {
      EXPECT_FALSE(other.waitEvent(R"("code":"device")", Ms(static_cast<int>(kLossBoundMs))).empty())
          << "no device error event";
    }
    EXPECT_LT(msSince(frozenAt), kLossBoundMs + 100.0) << "the loss was reported late";

    const int pendingId = id++;
    host.sendLine(requestLine(pendingId, c.pending));
    const double sentAt = steadyNowMs();
    std::this_thread::sleep_for(Ms(200));  // the request is waiting for the server now
    const double infoAt = steadyNowMs();
    const test::JsonTree info = test::parseJson(other.request(requestLine(id, R"("verb":"info")"), id, Ms(10000)));
    ++id;
    EXPECT_TRUE(replyOk(info));
    EXPECT_LT(msSince(infoAt), kInfoBoundMs) << "info waited behind the pending request";

    if (terminate) {
      const double signalledAt = steadyNowMs();
      ASSERT_EQ(::kill(engine.pid(), SIGTERM), 0);
      EXPECT_EQ(engine.waitExit(Ms(static_cast<int>(kTerminateBoundMs))), 0)
          << "the engine did not end within the bound: " << engine.errorOutput();
      EXPECT_LT(msSince(signalledAt), kTerminateBoundMs);
      return;
    }

    const double answerBoundMs = c.opens * kDeviceOpenBoundMs + kAnswerMarginMs;
    const test::JsonTree answer = test::parseJson(host.reply(pendingId, Ms(static_cast<int>(answerBoundMs * 2))));
    EXPECT_LT(msSince(sentAt), answerBoundMs) << "the pending request answered late";
    expectDeviceError(answer, c.expectText);

    if (c.repeat) {
      for (int i = 0; i < kRepeats; ++i) {
        const int repeatId = id++;
        const double repeatedAt = steadyNowMs();
        const test::JsonTree repeated =
            test::parseJson(host.request(requestLine(repeatId, c.pending), repeatId, Ms(static_cast<int>(answerBoundMs * 2))));
        EXPECT_LT(msSince(repeatedAt), kDeviceOpenBoundMs) << "a repeat waited for the frozen server again";
        expectDeviceError(repeated, c.expectText);
      }
      EXPECT_LE(threadsOf(engine.pid()), threadsPlaying + kFewThreads) << "the repeats left threads behind";
    }

    server.freeze(false);
    if (c.liveInput) {
      EXPECT_TRUE(openMonitor(host, id++)) << "the live input did not open again";
    } else {
      // The step left waiting for the server holds it until the server has answered that step: a
      // configure that comes first is refused at once with the bound's error, as while frozen.
      EXPECT_TRUE(test::waitUntil([&] {
        const int configureId = id++;
        const test::JsonTree configured = test::parseJson(
            host.request(requestLine(configureId, R"("verb":"configure","options":{})"), configureId, Ms(10000)));
        return replyOk(configured);
      }, kThawBoundMs)) << "configure after the thaw failed";
    }
    EXPECT_TRUE(playing(other, id)) << "the engine does not play after the thaw";
    EXPECT_TRUE(test::waitUntil([&] { return threadsOf(engine.pid()) <= threadsPlaying; }, kThreadsBackMs))
        << "threads left after the thaw: " << threadsOf(engine.pid()) << " against " << threadsPlaying;
  }
}

TEST(ServerOutageTest, AFrozenServerHoldsNothingButTheRequestThatWaitsForIt) {
  int row = 0;
  for (const OutageCase& c : kCases) runCase(c, row++);
}

enum class Held { Engine, Server };

struct StallCase {
  const char* what;
  Server server;
  const char* backend;  // the engine's --backend; "alsa" plays through the PulseAudio plugin
  Held held;            // the process stopped (SIGSTOP) and resumed
  int times;
  int holdMs;
  bool stallWarned;     // info must warn of the stall (the engine saw its server fall silent)
  bool witnessed;       // compared with the dropouts the server reports (the server held only)
};

const StallCase kStallCases[] = {
    {"PulseAudio, the engine held 3 x 300 ms", Server::PulseAudio, "pulseaudio", Held::Engine, 3, 300, false, false},
    {"PulseAudio, the engine held 1 s", Server::PulseAudio, "pulseaudio", Held::Engine, 1, 1000, false, false},
    {"PulseAudio, the server held 1 s", Server::PulseAudio, "pulseaudio", Held::Server, 1, 1000, true, false},
    {"PulseAudio, the server held 3 x 300 ms: counted once", Server::PulseAudio, "pulseaudio", Held::Server, 3, 300,
     true, true},
    {"JACK, the engine held 3 x 300 ms", Server::Jack, "jack", Held::Engine, 3, 300, false, false},
    {"JACK, the server held 4 x 300 ms: counted once", Server::Jack, "jack", Held::Server, 4, 300, true, true},
    {"ALSA on PulseAudio, the engine held 3 x 300 ms", Server::PulseAudio, "alsa", Held::Engine, 3, 300, false, false},
};

test::JsonTree infoOf(test::LineClient& client, int& id) {
  const int asked = id++;
  return test::parseJson(client.request(requestLine(asked, R"("verb":"info")"), asked));
}

double xrunsOf(const test::JsonTree& info) {
  const cJSON* media = cJSON_GetObjectItemCaseSensitive(member(info, "result"), "media");
  return cJSON_GetNumberValue(cJSON_GetObjectItemCaseSensitive(media, "xruns"));
}

// The device plays steadily: the engine's clock advances by a quarter of a second (several times
// the device's buffer) while no dropout is counted. A hold is a dropout only where the device wants
// audio: one that has just dropped out may not ask for more than its buffer for a while (the ALSA
// plugin's stream on a PulseAudio null sink waits up to two seconds after it recovered), and a
// hold then is none. Under load a JACK server reports xruns often: the wait is long.
bool steady(test::LineClient& client, int& id) {
  double xruns = -1.0;
  double since = 0.0;
  return test::waitUntil([&] {
    const double now = xrunsOf(infoOf(client, id));
    const double clock = clockOf(client, id++);
    if (now != xruns) {
      xruns = now;
      since = clock;
    }
    return clock - since > 250.0;
  }, 20000);
}

bool warns(const test::JsonTree& info, const std::string& text) {
  const cJSON* warning = nullptr;
  cJSON_ArrayForEach(warning, cJSON_GetObjectItemCaseSensitive(member(info, "result"), "warnings")) {
    const char* line = cJSON_GetStringValue(warning);
    if (line != nullptr && std::string(line).find(text) != std::string::npos) return true;
  }
  return false;
}

void runStall(const StallCase& c, int row) {
  SCOPED_TRACE(c.what);
  OwnServer server(c.server, "ostrel-stall-" + std::to_string(getpid()) + "-" + std::to_string(row));
  std::string why;
  if (!server.start(why, c.witnessed)) {
    test::skipOrFail(why);
    return;
  }
  test::ScopedEnv env;
  server.aimAt(env);
  std::optional<test::JackTestClient> witness;  // closed before its server stops
  if (c.witnessed && c.server == Server::Jack) {
    witness.emplace("ostrel-witness", server.jackName(), 0);
    ASSERT_TRUE(witness->ready()) << "a plain client could not join the JACK server";
  }
  // The dropouts the server reported so far.
  const auto reported = [&] { return witness ? witness->xruns() : server.dropoutsReported(); };
  std::optional<test::AlsaOnPulse> alsa;
  if (std::string(c.backend) == "alsa") alsa.emplace();
  test::TempDir dir;
  const std::string tone = dir.file("tone.wav");
  test::writeFloatWav(tone, 48000, 2, test::sine(48000, 2, 1.0, 1000.0, 0.5));
  const std::string socket = dir.file("engine.sock");
  test::EngineProcess engine(socket, {"--backend", c.backend});
  test::LineClient host(socket);
  ASSERT_TRUE(host.connected()) << engine.errorOutput();
  int id = 1;
  ASSERT_TRUE(replyOk(test::parseJson(host.request(
      requestLine(id, R"("verb":"prepare","cueId":"tone","filePath":")" + tone + "\""), id))));
  ++id;
  ASSERT_TRUE(replyOk(test::parseJson(host.request(
      requestLine(id, R"("verb":"start","cueId":"tone","options":{"loopCount":-1})"), id))));
  ++id;
  // Past the device's start-up, when a server may still take its time.
  ASSERT_TRUE(playing(host, id)) << engine.errorOutput();
  ASSERT_TRUE(steady(host, id)) << "the device never played steadily";
  const int reportedBefore = reported();
  const double before = xrunsOf(infoOf(host, id));

  const pid_t held = c.held == Held::Engine ? engine.pid() : 0;
  for (int i = 0; i < c.times; ++i) {
    if (i > 0) {
      ASSERT_TRUE(steady(host, id)) << "the device does not play steadily after hold " << i - 1;
    }
    if (held != 0) {
      ASSERT_EQ(::kill(held, SIGSTOP), 0);
    } else {
      server.freeze(true);
    }
    std::this_thread::sleep_for(Ms(c.holdMs));
    if (held != 0) {
      ASSERT_EQ(::kill(held, SIGCONT), 0);
    } else {
      server.freeze(false);
    }
    EXPECT_TRUE(playing(host, id)) << "the cue does not play on after hold " << i;
  }
  EXPECT_TRUE(test::waitUntil([&] { return xrunsOf(infoOf(host, id)) >= before + c.times; }, 5000))
      << "xruns rose from " << before << " to " << xrunsOf(infoOf(host, id)) << " only";
  if (c.witnessed) {
    // Every dropout the server reported is counted, and none of the stalls besides its report:
    // counted on top of it, they would add one each. The report is read before the count.
    int reportedNow = 0;
    double rise = 0.0;
    EXPECT_TRUE(test::waitUntil([&] {
      reportedNow = reported() - reportedBefore;
      rise = xrunsOf(infoOf(host, id)) - before;
      return rise >= reportedNow;
    }, 5000)) << "the server reported " << reportedNow << " dropouts, and xruns rose by " << rise << " only";
    EXPECT_LT(rise, reportedNow + c.times)
        << "the server reported " << reportedNow << " dropouts in " << c.times << " holds, and xruns rose by " << rise;
  }
  const test::JsonTree info = infoOf(host, id);
  EXPECT_TRUE(warns(info, "device callback xruns: "));
  if (c.stallWarned) {
    EXPECT_TRUE(warns(info, "sound server stalls: "));
  }
  const cJSON* cue = cJSON_GetArrayItem(cJSON_GetObjectItemCaseSensitive(member(info, "result"), "activeCues"), 0);
  EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(cue, "cueId")), "tone");
  // Every event sent before info's reply has been read by now.
  for (const std::string& event : host.events()) {
    EXPECT_EQ(event.find(R"("type":"ended")"), std::string::npos) << event;
    EXPECT_EQ(event.find(R"("code":"device")"), std::string::npos) << event;
  }
}

TEST(ServerOutageTest, AShortHoldOfTheEngineOrItsServerIsADropoutAndTheCuePlaysOn) {
  int row = 0;
  for (const StallCase& c : kStallCases) runStall(c, row++);
}

} // namespace
} // namespace ku
