// The mixer inside an offline engine: commands through the ring, acknowledgements, events and
// hand-backs through the background pass, the published snapshot.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/text.h"
#include "engine/engine.h"
#include "support/mixer_harness.h"

namespace ku {
namespace {

// Drives a started engine by hand at 44.1 kHz: a test submits a command, renders blocks to move
// the clock on, then reads the results. Samples and the snapshot can be checked straight after a
// render. Events and pins are checked only after backgroundPass, which a test must call itself.
class OfflineEngine : public ::testing::Test {
protected:
  void SetUp() override {
    EngineOptions options;
    options.backend = "offline";
    options.sampleRate = 44100;
    EngineError error;
    ASSERT_TRUE(engine->start(options, error)) << error.message;
    engine->setEventCallback([this](const Event& e) { events.push_back(e); });
  }

  // Builds a constant stereo entry, so a sample's value alone tells sound from silence. The pin
  // count starts at 1 to stand for the reference a voice hands back. Holding entries by unique_ptr
  // keeps their addresses fixed while the vector grows.
  CacheEntry* file(int64_t frames, float value) {
    auto e = std::make_unique<CacheEntry>();
    e->samples.assign(static_cast<size_t>(frames) * 2, value);
    e->frames = frames;
    e->channels = 2;
    e->sampleRate = 44100;
    e->pins.store(1);
    files.push_back(std::move(e));
    return files.back().get();
  }

  // A true return from submitCommand means the command got an answer, not that it took effect;
  // callers must look at result.applied.
  AudioCore::AckResult submit(Command command) {
    AudioCore::AckResult result;
    EngineError error;
    EXPECT_TRUE(engine->core().submitCommand(command, result, error)) << error.message;
    return result;
  }

  std::vector<float> render(int32_t frames) {
    std::vector<float> out(static_cast<size_t>(frames) * 2);
    engine->core().renderAudio(out.data(), frames);
    return out;
  }

  // Members are destroyed in reverse order, so this must stay declared above engine.
  std::vector<std::unique_ptr<CacheEntry>> files;  // outlive the engine's voices
  std::unique_ptr<Engine> engine = std::make_unique<Engine>();
  std::vector<Event> events;
};

TEST_F(OfflineEngine, StartOnTheSampleThenEndAndHandBackThePin) {
  CacheEntry* entry = file(2000, 0.5f);
  test::MixerHarness commands;  // only builds the records
  // 30 ms at 44.1 kHz is frame 1323.
  AudioCore::AckResult ack = submit(commands.start("cue", entry, StartOptions(), 30.0));
  EXPECT_TRUE(ack.applied);
  EXPECT_EQ(ack.state, kPhaseScheduled);
  EXPECT_EQ(ack.voices, 1);

  std::vector<float> all;
  for (int i = 0; i < 10; ++i) {
    const std::vector<float> block = render(512);
    all.insert(all.end(), block.begin(), block.end());
  }
  // Samples are interleaved in pairs, so half the index is the frame. Frame 1323 is 299 frames
  // into the third block, which proves that a start need not wait for a block boundary.
  size_t first = 0;
  while (first < all.size() && all[first] == 0.0f) ++first;
  EXPECT_EQ(first / 2, 1323u);
  // The 2000-frame file fills frames 1323 to 3322; frame 3323 is the first silent one.
  EXPECT_EQ(all[(1323 + 1999) * 2], 0.5f);
  EXPECT_EQ(all[(1323 + 2000) * 2], 0.0f);
  EXPECT_DOUBLE_EQ(engine->core().clockMs(), 5120 * 1000.0 / 44100);

  engine->core().backgroundPass();
  std::vector<int32_t> types;
  for (const Event& e : events) types.push_back(e.type);
  EXPECT_EQ(types, (std::vector<int32_t>{kEventState, kEventState, kEventEnded, kEventState}));
  EXPECT_DOUBLE_EQ(events[2].at, (1323 + 2000) * 1000.0 / 44100);
  EXPECT_EQ(entry->pins.load(), 0) << "the background pass released the pin";
}

TEST_F(OfflineEngine, SnapshotAndAcknowledgedCommands) {
  test::MixerHarness commands;
  submit(commands.start("a", file(44100, 0.25f)));
  render(4410);
  Command seek = test::MixerHarness::command(kCmdSeek, "a");
  seek.positionMs = 500;
  AudioCore::AckResult ack = submit(seek);
  EXPECT_TRUE(ack.applied);
  EXPECT_DOUBLE_EQ(ack.value, 500.0);
  EXPECT_EQ(ack.state, kPhasePlaying);
  // 4410 frames are 100 ms and these 441 are 10 more, so the clock reads 110 ms while the voice,
  // moved to 500, reads 510 of its 1000.
  render(441);

  auto snapshot = std::make_unique<MixSnapshot>();
  engine->core().snapshot().read(*snapshot);
  EXPECT_DOUBLE_EQ(snapshot->clockMs, 110.0);
  EXPECT_EQ(snapshot->framesRendered, 4851u);
  ASSERT_EQ(snapshot->voiceCount, 1);
  EXPECT_STREQ(snapshot->voices[0].cueId, "a");
  EXPECT_DOUBLE_EQ(snapshot->voices[0].elapsedMs, 510.0);
  EXPECT_DOUBLE_EQ(snapshot->voices[0].fraction, 0.51);

  Command master = test::MixerHarness::command(kCmdMaster);
  // Above the ceiling on purpose: the gain is held at 2.0, and the command still counts as
  // applied.
  master.value = 5.0;
  ack = submit(master);
  EXPECT_TRUE(ack.applied);
  EXPECT_EQ(MixerProbe::masterGain(engine->core().mixer()), 2.0);
  ack = submit(test::MixerHarness::command(static_cast<CommandType>(9)));
  EXPECT_FALSE(ack.applied);
}

} // namespace
} // namespace ku
