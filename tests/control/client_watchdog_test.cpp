// The no-client watchdog of the socket mode, on the real program: an engine that nobody connects to
// silences itself about ten seconds after it starts listening and exits cleanly three seconds
// later. Slow by nature (about 13 s), so it is the only test of it.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/engine_process.h"
#include "support/test_support.h"

namespace ku {
namespace {

TEST(ClientWatchdog, AnEngineNobodyConnectsToSilencesItselfAndExits) {
  test::TempDir dir;
  const auto started = std::chrono::steady_clock::now();
  test::EngineProcess engine(dir.file("engine.sock"), {"--backend", "silent"});
  EXPECT_EQ(engine.waitExit(std::chrono::seconds(60)), 0) << engine.errorOutput();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // Sleeps never end early: ten seconds to the warning, three more to the stop.
  EXPECT_GE(seconds, 12.9);
  const std::string log = engine.errorOutput();
  const size_t listening = log.find("[ostrel-audio] listening on " + dir.file("engine.sock") + "\n");
  const size_t silencing = log.find("[ostrel-audio] no client connected; silencing and exiting\n");
  ASSERT_NE(listening, std::string::npos) << log;
  ASSERT_NE(silencing, std::string::npos) << log;
  EXPECT_LT(listening, silencing);
  EXPECT_EQ(log.find("client connected ("), std::string::npos) << log;
}

} // namespace
} // namespace ku
