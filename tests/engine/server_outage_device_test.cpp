// Sound servers frozen (SIGSTOP) under an engine process while a request waits for them. Whatever the
// request waits for, the engine's other verbs, its loss reports and its shutdown must not wait
// behind it; the request itself answers within its bound with a clear error; and once the server
// thaws, the device opens again. One row per server, what runs on it and the pending request. Each
// row freezes its server twice: the first time it is thawed after the request answered, the second
// time the engine is sent SIGTERM while the request still waits.

#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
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

// A loss is reported within 1.5 s and info answers within 1 s whatever a device open waits for. A
// request gives up on the server after the device open bound, once per device it tries (configure
// tries the previous device after the new one). A shutdown stops the request's wait at once, and
// the engine's stop then waits for the device layer's drain (kDeviceWorkDrainMs) at most.
constexpr double kLossBoundMs = 1500.0;
constexpr double kInfoBoundMs = 1000.0;
constexpr double kAnswerMarginMs = 1500.0;
constexpr double kTerminateBoundMs = kDeviceWorkDrainMs + 2500.0;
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
};

const OutageCase kCases[] = {
    {"JACK, configure", Server::Jack, "jack", false, R"("verb":"configure","options":{})", 2, kServerTooSlowText},
    {"JACK, outputOpen", Server::Jack, "jack", false, R"("verb":"outputOpen","device":"elsewhere")", 1,
     kServerTooSlowText},
    {"PulseAudio under auto, configure", Server::PulseAudio, "auto", false, R"("verb":"configure","options":{})", 2,
     nullptr},
    {"PulseAudio under a live input, inputOpen", Server::PulseAudio, "silent", true,
     R"("verb":"inputOpen","device":"elsewhere")", 1, nullptr},
};

// The row's own server, thawed and stopped when the row ends, however it ends.
class OwnServer {
public:
  OwnServer(Server which, const std::string& jackName) : kind(which), name(jackName) {}
  ~OwnServer() {
    freeze(false);
    if (kind == Server::Jack) test::stopJackServer(name);
  }

  bool start(std::string& why) {
    if (kind == Server::PulseAudio) return pulse.start(why);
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

private:
  Server kind;
  std::string name;
  test::PulseServer pulse{"outage"};
};

double msSince(double t0) { return steadyNowMs() - t0; }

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
    const cJSON* error = member(answer, "error");
    EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(error, "code")), "device");
    const char* message = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(error, "message"));
    ASSERT_NE(message, nullptr);
    EXPECT_NE(std::string(message), "");
    if (c.expectText != nullptr) {
      EXPECT_NE(std::string(message).find(c.expectText), std::string::npos) << message;
    }

    server.freeze(false);
    if (c.liveInput) {
      EXPECT_TRUE(openMonitor(host, id++)) << "the live input did not open again";
    } else {
      const test::JsonTree configured =
          test::parseJson(host.request(requestLine(id, R"("verb":"configure","options":{})"), id, Ms(10000)));
      ++id;
      EXPECT_TRUE(replyOk(configured)) << "configure after the thaw failed";
    }
    EXPECT_TRUE(playing(other, id)) << "the engine does not play after the thaw";
  }
}

TEST(ServerOutageTest, AFrozenServerHoldsNothingButTheRequestThatWaitsForIt) {
  int row = 0;
  for (const OutageCase& c : kCases) runCase(c, row++);
}

} // namespace
} // namespace ku
