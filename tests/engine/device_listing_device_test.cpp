// The device-listing verbs of a program that reaches no sound server at all, asked in a loop by
// one client while others talk: listing must touch nobody else's connection.

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/device_test_support.h"
#include "support/engine_process.h"
#include "support/test_support.h"

namespace ku {
namespace {

using namespace std::chrono_literals;

// The next reply line (events and the greeting skipped); empty on time-out or a closed
// connection.
std::string nextReply(test::LineClient& client) {
  for (;;) {
    std::string line = client.readLine(5s);
    if (line.rfind("{\"event\":", 0) != 0 && line.rfind("{\"greeting\":", 0) != 0) return line;
  }
}

TEST(NoServerListingTest, ListingInALoopDisturbsNoOtherClient) {
  test::TempDir dir;
  test::ScopedEnv env;
  env.set("JACK_DEFAULT_SERVER", "ostrel-no-such-server");
  env.set("JACK_NO_START_SERVER", "1");
  env.set("PULSE_SERVER", "unix:" + dir.file("no-such-pulse"));
  const std::string socket = dir.file("engine.sock");
  test::EngineProcess engine(socket, {"--backend", "silent"});
  test::LineClient lister(socket);
  ASSERT_TRUE(lister.connected());
  std::vector<std::unique_ptr<test::LineClient>> others;
  for (int i = 0; i < 3; ++i) {
    others.push_back(std::make_unique<test::LineClient>(socket));
    ASSERT_TRUE(others.back()->connected());
  }

  std::atomic<bool> done{false};
  std::atomic<int> listingFailures{0};
  std::thread listing([&] {
    const char* verbs[] = {"inputs", "ltcInputs", "outputs"};
    for (int id = 1; !done.load(); ++id) {
      lister.sendLine("{\"id\":" + std::to_string(id) + ",\"verb\":\"" + verbs[id % 3] + "\"}");
      const std::string reply = nextReply(lister);
      if (reply.rfind("{\"id\":" + std::to_string(id) + ",", 0) != 0) listingFailures.fetch_add(1);
      std::this_thread::sleep_for(20ms);
    }
  });
  // Each other client asks in turn and must get its own reply, every time, on an open connection.
  int asked = 0;
  bool disturbed = false;
  const auto until = std::chrono::steady_clock::now() + 4s;
  for (int id = 1000; !disturbed && std::chrono::steady_clock::now() < until; ++id) {
    for (size_t c = 0; c < others.size() && !disturbed; ++c) {
      const int own = id * 10 + static_cast<int>(c);
      others[c]->sendLine("{\"id\":" + std::to_string(own) + ",\"verb\":\"clock\"}");
      const std::string reply = nextReply(*others[c]);
      disturbed = reply.rfind("{\"id\":" + std::to_string(own) + ",\"ok\":true", 0) != 0;
      EXPECT_FALSE(disturbed) << "client " << c << " got: " << (reply.empty() ? "(nothing: connection lost)" : reply);
      ++asked;
    }
  }
  done.store(true);
  listing.join();
  EXPECT_GT(asked, 30);
  EXPECT_EQ(listingFailures.load(), 0);
  EXPECT_EQ(engine.waitExit(0ms), -1) << "the engine ended: " << engine.errorOutput();
}

} // namespace
} // namespace ku
