#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "devices/capture_writer.h"
#include "support/devices_support.h"
#include "support/test_support.h"

namespace ku {
namespace {

constexpr int32_t kFrames = 2048;  // stereo: 16 KiB per block

// Stereo block number `index`: every sample is the stream's frame number (negated on the right),
// exact in float for the lengths used here.
void fillBlock(std::vector<float>& block, int64_t index) {
  for (int32_t f = 0; f < kFrames; ++f) {
    const auto frame = static_cast<float>(index * kFrames + f);
    block[static_cast<size_t>(2 * f)] = frame;
    block[static_cast<size_t>(2 * f + 1)] = -frame;
  }
}

// How many whole blocks `samples` holds, each a block the producer wrote, in increasing order.
int64_t countBlocksInOrder(const std::vector<float>& samples) {
  EXPECT_EQ(samples.size() % (2 * kFrames), 0u);
  int64_t blocks = 0;
  float previousStart = -1.0f;
  for (size_t at = 0; at + 2 * kFrames <= samples.size(); at += 2 * kFrames, ++blocks) {
    const float start = samples[at];
    EXPECT_EQ(static_cast<int64_t>(start) % kFrames, 0) << "block " << blocks;
    EXPECT_GT(start, previousStart);
    previousStart = start;
    for (int32_t f = 0; f < kFrames; ++f) {
      if (samples[at + static_cast<size_t>(2 * f)] != start + static_cast<float>(f) ||
          samples[at + static_cast<size_t>(2 * f + 1)] != -(start + static_cast<float>(f))) {
        ADD_FAILURE() << "block " << blocks << " is torn at frame " << f;
        return blocks;
      }
    }
  }
  return blocks;
}

TEST(CaptureWriterConcurrency, TheFileHoldsExactlyWhatWasWrittenAcrossRingWraps) {
  test::TempDir dir;
  CaptureWriter writer;
  std::string error;
  ASSERT_TRUE(writer.start(dir.file("mix.wav"), 48000, 2, error)) << error;
  // 12 MiB through the 8 MiB ring from an "audio thread" writing a block every half millisecond:
  // the writer drains concurrently and the ring wraps.
  constexpr int64_t kBlocks = 768;
  std::thread audio([&] {
    std::vector<float> block(2 * kFrames);
    for (int64_t i = 0; i < kBlocks; ++i) {
      fillBlock(block, i);
      writer.write(block.data(), kFrames);
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  });
  audio.join();
  writer.stop();

  const test::FloatWavFile wav = test::readFloatWavFile(dir.file("mix.wav"));
  ASSERT_TRUE(wav.ok);
  EXPECT_EQ(countBlocksInOrder(wav.samples), kBlocks);
  EXPECT_EQ(wav.dataSize, static_cast<uint32_t>(kBlocks * kFrames * 8));
}

TEST(CaptureWriterConcurrency, StopWhileTheAudioThreadStillWrites) {
  test::TempDir dir;
  CaptureWriter writer;
  std::string error;
  ASSERT_TRUE(writer.start(dir.file("mix.wav"), 48000, 2, error)) << error;
  std::atomic<bool> stopped{false};
  std::atomic<int64_t> written{0};
  std::thread audio([&] {
    std::vector<float> block(2 * kFrames);
    // Unpaced, so the ring may fill and drop; it keeps writing after the stop, as an audio
    // device may until it is closed.
    for (int64_t i = 0; i < 100000; ++i) {
      fillBlock(block, i % 8000);  // stays exact in float
      writer.write(block.data(), kFrames);
      written.fetch_add(1, std::memory_order_relaxed);
      if (stopped.load(std::memory_order_acquire) && i % 64 == 0) break;
    }
  });
  while (written.load(std::memory_order_relaxed) < 200) std::this_thread::yield();
  writer.stop();
  stopped.store(true, std::memory_order_release);
  audio.join();

  const test::FloatWavFile wav = test::readFloatWavFile(dir.file("mix.wav"));
  ASSERT_TRUE(wav.ok);
  EXPECT_EQ(wav.dataSize, wav.samples.size() * sizeof(float));
  EXPECT_EQ(wav.riffSize, 36u + wav.dataSize);
  EXPECT_GE(countBlocksInOrder(wav.samples), 1);
}

} // namespace
} // namespace ku
