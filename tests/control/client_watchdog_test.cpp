// The no-client watchdog of the socket mode, on the real program: an engine that nobody connects to
// silences itself about ten seconds after it starts listening and exits cleanly three seconds
// later, while a host that connects anew for every request keeps it going. Slow by nature (about
// 13 s each).

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/engine_process.h"
#include "support/test_support.h"

namespace ku {
namespace {

using namespace std::chrono_literals;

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

// A host that opens a connection for each request, once a second, is a host that is there: its cue
// plays on past every bound of the watchdog (three seconds to silencing, three more to the stop).
TEST(ClientWatchdog, AHostThatConnectsForEachRequestKeepsTheEngineGoing) {
  test::TempDir dir;
  const std::string socket = dir.file("engine.sock");
  const std::string wav = dir.file("long.wav");
  test::writeFloatWav(wav, 48000, 2, test::sine(48000, 2, 30.0, 440, 0.25));
  test::EngineProcess engine(socket, {"--backend", "silent"});
  const auto ask = [&](const std::string& request) {
    test::LineClient host(socket);
    host.readLine();  // the greeting
    return host.request(request, 1);
  };
  ASSERT_NE(ask(R"({"id":1,"verb":"prepare","cueId":"a","filePath":")" + wav + "\"}").find(R"("ok":true)"),
            std::string::npos)
      << engine.errorOutput();
  ASSERT_NE(ask(R"({"id":1,"verb":"start","cueId":"a","options":{}})").find(R"("ok":true)"), std::string::npos);
  for (int second = 0; second < 12; ++second) {
    std::this_thread::sleep_for(1s);
    const std::string progress = ask(R"({"id":1,"verb":"progress","cueId":"a"})");
    ASSERT_NE(progress.find(R"("state":"playing")"), std::string::npos) << second << " s: " << progress;
  }
  test::LineClient host(socket);
  host.readLine();
  EXPECT_EQ(host.request(R"({"id":9,"verb":"shutdown"})", 9), R"({"id":9,"ok":true,"result":{"ok":true}})");
  EXPECT_EQ(engine.waitExit(20s), 0) << engine.errorOutput();
  EXPECT_EQ(engine.errorOutput().find("no client connected"), std::string::npos) << engine.errorOutput();
}

} // namespace
} // namespace ku
