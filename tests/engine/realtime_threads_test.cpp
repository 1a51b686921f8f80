// The threads that keep time by themselves (the silent backend's clock, the test outputs' and test
// inputs' clocks) run with real-time scheduling where the system allows it, and at normal priority
// with one notice where it does not; nothing else changes: every other thread stays ordinary, and
// the engine runs either way.

#include <gtest/gtest.h>

#include <sched.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/socket_engine_test.h"

namespace ku {
namespace {

using namespace std::chrono_literals;
using test::EngineProcess;

const std::set<std::string> kClockThreads = {"ostrel-silent", "ostrel-outclock", "ostrel-inclock"};
const std::string kNotice = "real-time scheduling is not allowed here";

std::string resultOf(const std::string& reply) {
  const size_t at = reply.find("\"result\"");
  return at == std::string::npos ? std::string() : reply.substr(at);
}

size_t occurrences(const std::string& text, const std::string& needle) {
  size_t count = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
  return count;
}

class RealtimeThreads : public test::SocketEngineTest {};

TEST_F(RealtimeThreads, ClockThreadsAskForItAndFallBackWithOneNotice) {
  const bool allowedHere = test::realtimeSchedulingAllowed();
  for (const EngineProcess::Realtime realtime : {EngineProcess::Realtime::kAsThisProcess, EngineProcess::Realtime::kDenied}) {
    const bool granted = allowedHere && realtime == EngineProcess::Realtime::kAsThisProcess;
    SCOPED_TRACE(granted ? "granted" : "refused");
    socketPath = dir.file("engine.sock");
    engine = std::make_unique<EngineProcess>(socketPath,
                                             std::vector<std::string>{"--backend", "silent", "--test-outputs", "--test-inputs"},
                                             EngineProcess::Stderr::kCaptured, realtime);
    auto client = connect();
    ASSERT_EQ(client->request(R"({"id":1,"verb":"outputOpen","device":"test:out-a"})", 1).rfind(R"({"id":1,"ok":true,)", 0), 0u);
    ASSERT_EQ(client->request(R"({"id":2,"verb":"inputOpen","device":"test:tone"})", 2).rfind(R"({"id":2,"ok":true,)", 0), 0u);

    // Each clock thread asks first thing, which may come a moment after the reply.
    std::vector<std::pair<std::string, int>> threads;
    std::set<std::string> settled;
    for (int poll = 0; poll < 500 && settled != kClockThreads; ++poll) {
      if (poll > 0) std::this_thread::sleep_for(10ms);
      threads = test::threadPolicies(engine->pid());
      settled.clear();
      for (const auto& [name, policy] : threads) {
        if (kClockThreads.count(name) == 1 && policy == (granted ? SCHED_FIFO : SCHED_OTHER)) settled.insert(name);
      }
    }
    EXPECT_EQ(settled, kClockThreads);
    for (const auto& [name, policy] : threads) {
      if (kClockThreads.count(name) == 0) {
        EXPECT_EQ(policy, SCHED_OTHER) << name;
      }
    }

    // The clock runs either way: a later reading differs, however long a loaded machine takes.
    const std::string first = resultOf(client->request(R"({"id":3,"verb":"clock"})", 3));
    std::string later = first;
    for (int id = 1000; id < 2000 && later == first; ++id) {
      std::this_thread::sleep_for(10ms);
      later = resultOf(client->request("{\"id\":" + std::to_string(id) + ",\"verb\":\"clock\"}", id));
    }
    EXPECT_FALSE(first.empty());
    EXPECT_NE(later, first);
    shutdownEngine(*client);
    // Three threads asked; a refusal is told once.
    EXPECT_EQ(occurrences(engine->errorOutput(), kNotice), granted ? 0u : 1u) << engine->errorOutput();
    engine.reset();
  }
}

} // namespace
} // namespace ku
