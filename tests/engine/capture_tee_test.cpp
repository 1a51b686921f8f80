// The capture tee inside a running engine: on the silent backend (which renders in real time on
// its own clock thread) the tee file holds every frame the engine rendered since the tee started,
// in order, and after the engine stops its header describes all of them. The cue is a slow ramp (frame f carries
// f / 2^17, negated on the right), so a lost, repeated or reordered block shows in the file.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "support/device_test_support.h"
#include "support/devices_support.h"
#include "support/test_support.h"

namespace ku {
namespace {

constexpr int64_t kCueFrames = 48000;

std::string writeRamp(const test::TempDir& dir) {
  std::vector<float> ramp(2 * kCueFrames);
  for (int64_t f = 0; f < kCueFrames; ++f) {
    ramp[2 * f] = static_cast<float>(f / 131072.0);
    ramp[2 * f + 1] = -ramp[2 * f];
  }
  const std::string path = dir.file("ramp.wav");
  test::writeFloatWav(path, 48000, 2, ramp);
  return path;
}

void startRamp(Engine& engine, const std::string& path) {
  PrepareDTO prepared;
  EngineError error;
  ASSERT_TRUE(engine.cues().prepare("ramp", path, prepared, error)) << error.message;
  auto options = std::make_unique<StartOptions>();
  StartResultDTO started;
  ASSERT_TRUE(engine.cues().startCue("ramp", 0, *options, started, error)) << error.message;
}

// Index of the first frame whose left sample is not silent.
size_t firstSound(const std::vector<float>& interleaved) {
  size_t f = 0;
  while (2 * f < interleaved.size() && interleaved[2 * f] == 0.0f) ++f;
  return f;
}

TEST(CaptureTee, HoldsEveryRenderedFrameAsAnOfflineRenderOfTheSameCueHasIt) {
  test::TempDir dir;
  const std::string ramp = writeRamp(dir);

  // The same cue rendered offline, block by block.
  std::vector<float> offline;
  {
    Engine engine;
    EngineOptions options;
    options.backend = "offline";
    EngineError error;
    ASSERT_TRUE(engine.start(options, error));
    startRamp(engine, ramp);
    std::vector<float> block(2 * 512);
    for (int i = 0; i < 120; ++i) {
      engine.core().renderAudio(block.data(), 512);
      engine.core().backgroundPass();
      offline.insert(offline.end(), block.begin(), block.end());
    }
  }

  Engine engine;
  test::EventRecorder events;
  engine.setEventCallback(events.callback());
  EngineOptions options;
  options.backend = "silent";
  options.capturePath = dir.file("capture.wav");
  EngineError error;
  ASSERT_TRUE(engine.start(options, error)) << error.message;
  test::waitUntil([&] { return engine.renderedFrames() >= 4800; }, 10000);
  startRamp(engine, ramp);
  VoiceSnapshot voice;
  bool found = false;
  test::waitUntil([&] { return engine.cues().progress("ramp", voice, found) && found && voice.playing; }, 10000);
  ASSERT_TRUE(found);
  const auto startFrame = static_cast<uint64_t>(std::llround(voice.startedAtMs * 48.0));
  ASSERT_TRUE(events.waitFor(kEventEnded, "", 20000)) << "the cue never ended";
  const uint64_t ended = engine.renderedFrames();
  test::waitUntil([&] { return engine.renderedFrames() >= ended + 4800; }, 10000);
  engine.stop();

  const test::FloatWavFile capture = test::readFloatWavFile(options.capturePath);
  ASSERT_TRUE(capture.ok);
  EXPECT_EQ(capture.sampleRate, 48000);
  EXPECT_EQ(capture.channels, 2);
  EXPECT_EQ(capture.dataSize, capture.samples.size() * sizeof(float));
  EXPECT_EQ(capture.riffSize, capture.dataSize + 36);

  // Silence up to the start, then exactly what the offline engine rendered from its start on.
  // (The ramp's frame 0 is silent too: the first sound is the cue's frame 1.)
  const size_t captured = firstSound(capture.samples);
  const size_t rendered = firstSound(offline);
  // The tee starts once the audio thread already runs, before any cue can play: the frames it
  // missed are the idle ones before it, and every frame from there to the stop is in the file.
  ASSERT_GE(startFrame + 1, captured);
  const uint64_t missed = startFrame + 1 - captured;
  EXPECT_LT(missed, 48000u);
  EXPECT_EQ(capture.samples.size() / 2 + missed, engine.renderedFrames()) << "every rendered frame, in order";
  const size_t compared = std::min(offline.size() / 2 - rendered, capture.samples.size() / 2 - captured);
  ASSERT_GT(compared, static_cast<size_t>(kCueFrames + 1000)) << "the cue and some silence after it";
  for (size_t f = 0; f < compared; ++f) {
    ASSERT_EQ(capture.samples[2 * (captured + f)], offline[2 * (rendered + f)]) << "frame " << f;
    ASSERT_EQ(capture.samples[2 * (captured + f) + 1], offline[2 * (rendered + f) + 1]) << "frame " << f;
  }
  for (size_t i = 2 * (captured + compared); i < capture.samples.size(); ++i) {
    ASSERT_EQ(capture.samples[i], 0.0f) << "sample " << i;
  }
}

// A tee on a disk that fills up: the engine says so once, as an error event and in its info, and
// the file it leaves is a valid WAV whose header counts exactly the frames in it.
TEST(CaptureTee, AFullDiskIsReportedOnceAndLeavesAValidFile) {
  test::SmallDisk disk(128 * 1024);
  if (!disk.mounted()) GTEST_SKIP() << disk.why();
  Engine engine;
  test::EventRecorder events;
  engine.setEventCallback(events.callback());
  EngineOptions options;
  options.backend = "silent";
  options.capturePath = disk.file("capture.wav");
  EngineError error;
  ASSERT_TRUE(engine.start(options, error)) << error.message;
  // 128 KiB hold about 0.3 s of the stereo mix.
  ASSERT_TRUE(events.waitFor(kEventError, "device", 20000)) << "the full disk was not reported";
  EXPECT_NE(engine.info().lastError.find(options.capturePath), std::string::npos)
      << engine.info().lastError;
  const uint64_t reported = engine.renderedFrames();
  test::waitUntil([&] { return engine.renderedFrames() >= reported + 24000; }, 10000);
  engine.stop();

  int errors = 0;
  for (const Event& event : events.events()) errors += event.type == kEventError ? 1 : 0;
  EXPECT_EQ(errors, 1);
  std::FILE* f = std::fopen(options.capturePath.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  std::fseek(f, 0, SEEK_END);
  const long size = std::ftell(f);
  std::fclose(f);
  const test::FloatWavFile capture = test::readFloatWavFile(options.capturePath);
  ASSERT_TRUE(capture.ok);
  EXPECT_GT(capture.dataSize, 0u);
  EXPECT_EQ(static_cast<long>(capture.dataSize) + 44, size);
  EXPECT_EQ(capture.riffSize, capture.dataSize + 36);
}

} // namespace
} // namespace ku
