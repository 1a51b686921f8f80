#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "engine/engine.h"

namespace ku {
namespace {

EngineOptions offlineOptions() {
  EngineOptions options;
  options.backend = "offline";
  return options;
}

// An engine marked running with nobody draining its ring: the state after a lost device.
std::unique_ptr<Engine> engineWithoutConsumer() {
  auto engine = std::make_unique<Engine>();
  engine->running.store(true);
  return engine;
}

TEST(EngineLifecycle, StartTwiceKeepsFirstOptionsAndStopIsIdempotent) {
  Engine engine;
  engine.stop();  // never started: harmless
  EngineError error;
  EngineOptions first = offlineOptions();
  first.sampleRate = 44100;
  ASSERT_TRUE(engine.start(first, error));
  EngineOptions second = offlineOptions();
  second.sampleRate = 96000;
  ASSERT_TRUE(engine.start(second, error));
  EXPECT_EQ(engine.currentOptions().sampleRate, 44100);
  EXPECT_EQ(engine.mixer.sampleRate, 44100);
  engine.stop();
  engine.stop();
  EXPECT_FALSE(engine.isRunning());
}

TEST(EngineLifecycle, ChannelDefaultsOnDevicelessBackends) {
  struct Case {
    const char* backend;
    int32_t requested;
    int32_t expected;
  } cases[] = {{"offline", 0, 2}, {"offline", -3, 2}, {"offline", 6, 6},
               {"silent", 0, 2}, {"silent", 6, 6}};
  for (const auto& c : cases) {
    Engine engine;
    EngineOptions options;
    options.backend = c.backend;
    options.channels = c.requested;
    EngineError error;
    ASSERT_TRUE(engine.start(options, error));
    EXPECT_EQ(engine.mixer.channels, c.expected) << c.backend << " " << c.requested;
    engine.stop();
  }
}

TEST(EngineLifecycle, SessionIdIsSixteenLowercaseHexDigits) {
  EXPECT_EQ(formatSessionId(0, 255), "00000000000000ff");
  EXPECT_EQ(formatSessionId(0xABCDEF01u, 0x2u), "abcdef0100000002");
  Engine a;
  Engine b;
  EXPECT_EQ(a.session().size(), 16u);
  EXPECT_EQ(a.session().find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a.session(), b.session());
}

TEST(EngineLifecycle, OfflineStartCreatesNoCaptureTee) {
  Engine engine;
  EngineOptions options = offlineOptions();
  options.capturePath = "/nonexistent-dir/should-not-be-created.wav";
  EngineError error;
  ASSERT_TRUE(engine.start(options, error));
  EXPECT_FALSE(engine.capture.isRunning());
}

TEST(CommandRing, FullRingRefusesWithLimitAndReleasesThePin) {
  auto engine = engineWithoutConsumer();
  for (uint64_t i = 0; i < Engine::kCommandSlots; ++i) {
    Command internal;
    internal.type = kCmdMaster;
    engine->submitInternalCommand(internal);
  }
  CacheEntry entry;
  entry.pins.store(1);
  Command start;
  start.type = kCmdStart;
  start.entry = &entry;
  Engine::AckResult result;
  EngineError error;
  EXPECT_FALSE(engine->submitCommand(start, result, error));
  EXPECT_EQ(error.code, "limit");
  EXPECT_EQ(error.message, "audio engine command queue is full");
  EXPECT_EQ(entry.pins.load(), 0);
  EXPECT_EQ(start.entry, nullptr);
  EXPECT_TRUE(engine->acks.empty());

  // An internal command into the full ring is dropped and gives its pin back too.
  entry.pins.store(1);
  Command internal;
  internal.entry = &entry;
  engine->submitInternalCommand(internal);
  EXPECT_EQ(entry.pins.load(), 0);
  engine->running.store(false);
}

TEST(CommandRing, NotRunningFailsWithEngineAndReleases) {
  Engine engine;
  CacheEntry entry;
  entry.pins.store(2);
  Command start;
  start.type = kCmdStart;
  start.entry = &entry;
  Engine::AckResult result;
  EngineError error;
  EXPECT_FALSE(engine.submitCommand(start, result, error));
  EXPECT_EQ(error.code, "engine");
  EXPECT_EQ(error.message, "audio engine is not running");
  EXPECT_EQ(entry.pins.load(), 1);
}

TEST(CommandRing, SubmitterReturnsPromptlyWhenTheEngineStops) {
  auto engine = engineWithoutConsumer();
  EngineError error;
  bool ok = true;
  const auto begin = std::chrono::steady_clock::now();
  std::thread submitter([&] {
    Command master;
    master.type = kCmdMaster;
    Engine::AckResult result;
    ok = engine->submitCommand(master, result, error);
  });
  // Wait until the submission waits for its acknowledgement.
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(engine->ackMutex);
      if (!engine->acks.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  engine->stop();
  submitter.join();
  const auto waited = std::chrono::steady_clock::now() - begin;
  EXPECT_FALSE(ok);
  EXPECT_EQ(error.code, "engine");
  EXPECT_EQ(error.message, "audio engine did not acknowledge the command");
  // The acknowledgement deadline is 2 s; the stop must end the wait well before it.
  EXPECT_LT(waited, std::chrono::milliseconds(1900));
}

TEST(CommandRing, OfflineSubmissionIsAcknowledgedAtOnceWithIdsFromOne) {
  Engine engine;
  EngineError error;
  ASSERT_TRUE(engine.start(offlineOptions(), error));
  std::vector<Event> delivered;
  engine.setEventCallback([&](const Event& e) { delivered.push_back(e); });
  const int32_t passesBefore = engine.backgroundPassCount();
  Command master;
  master.type = kCmdMaster;
  master.value = 0.5;
  Engine::AckResult result;
  ASSERT_TRUE(engine.submitCommand(master, result, error)) << error.message;
  EXPECT_TRUE(result.done);
  EXPECT_EQ(master.id, 1u);
  EXPECT_EQ(engine.backgroundPassCount(), passesBefore + 1);  // the submission ran one pass
  EXPECT_TRUE(engine.acks.empty());
  for (const Event& e : delivered) EXPECT_NE(e.type, kEventAck);

  Command internal;
  internal.type = kCmdMaster;
  engine.submitInternalCommand(internal);
  EXPECT_EQ(internal.id, 0u);
  engine.pump();
  EXPECT_EQ(engine.backgroundPassCount(), passesBefore + 2);
}

TEST(RenderEntry, LongCallIsChunkedAndPublishesOnce) {
  Engine engine;
  EngineError error;
  ASSERT_TRUE(engine.start(offlineOptions(), error));
  EXPECT_EQ(engine.clockMs(), 0.0);
  std::vector<float> out(10000 * 2, 1.0f);
  const uint32_t before = engine.snapshotCell.publications();
  engine.renderOfflineBlock(out.data(), 0);  // nothing happens, nothing is published
  EXPECT_EQ(engine.snapshotCell.publications(), before);
  EXPECT_EQ(engine.xrunCount(), 0u);

  engine.renderOfflineBlock(out.data(), 10000);
  EXPECT_EQ(engine.snapshotCell.publications(), before + 1);
  EXPECT_EQ(engine.renderedFrames(), 10000u);
  EXPECT_EQ(engine.mixer.clock, 10000);
  EXPECT_DOUBLE_EQ(engine.clockMs(), 10000 * 1000.0 / 48000);
  for (float v : out) ASSERT_EQ(v, 0.0f);  // every chunk is cleared before mixing
}

TEST(SilentClock, BlockSizesFollowBufferFrames) {
  struct Case {
    int32_t bufferFrames;
    uint64_t block;
  } cases[] = {{32, 64}, {65, 65}, {512, 512}};
  for (const auto& c : cases) {
    Engine engine;
    EngineOptions options;
    options.backend = "silent";
    options.bufferFrames = c.bufferFrames;
    EngineError error;
    ASSERT_TRUE(engine.start(options, error));
    while (engine.renderedFrames() < 8 * c.block) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    engine.stop();
    EXPECT_EQ(engine.renderedFrames() % c.block, 0u) << c.bufferFrames;
  }
}

TEST(SilentClock, KeepsPaceWithTheSteadyClock) {
  Engine engine;
  EngineOptions options;
  options.backend = "silent";
  options.bufferFrames = 256;
  EngineError error;
  ASSERT_TRUE(engine.start(options, error));
  const auto begin = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  const double frames = static_cast<double>(engine.renderedFrames());
  engine.stop();
  // The schedule renders one block per period and catches up after late blocks: the frame count
  // follows the wall clock, within a bound generous enough for a loaded machine.
  EXPECT_NEAR(frames, elapsed * 48000, 48000 * 0.2);
}

} // namespace
} // namespace ku
