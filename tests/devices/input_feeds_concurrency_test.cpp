/*
 * Runs live test inputs against real time, with a loop or thread of the test standing in for the
 * engine's audio thread. The first test pulls a ramp at the engine's pace for about a second, then
 * checks the signal and the capture count. The second opens and closes two inputs while one thread
 * pulls blocks and another reads the status. offerLive has to come before the first open in both.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "devices/input_feeds.h"
#include "devices/test_device_clock.h"
#include "support/devices_probe.h"

namespace ku {
namespace {

InputOpenOptions input(const char* name, int32_t channels = 2) {
  InputOpenOptions options;
  options.device = name;
  options.channels = channels;
  return options;
}

// Inputs as an engine on the silent backend with --test-inputs sets them up: live clocks.
void offerLive(InputFeeds& feeds) {
  DevicesProbe::offline(feeds) = false;
  DevicesProbe::testInputsOffered(feeds) = true;
}

TEST(InputFeedsConcurrency, ALiveTestInputReachesTheAudioThread) {
  InputFeeds feeds;
  offerLive(feeds);
  std::string err;
  ASSERT_EQ(feeds.open(input("test:ramp", 1), 48000, err), 0) << err;
  EXPECT_FALSE(DevicesProbe::simulated(DevicesProbe::slots(feeds)[0]));

  // The audio thread on the engine's schedule: 512-frame blocks for a second.
  const double t0 = steadyNowMs() / 1000.0;
  std::atomic<bool> never{false};
  int32_t blocks = 0;
  int32_t smoothBlocks = 0;
  // The block at frame 1536 is due 32 ms after t0. The flag given to the wait is never set here,
  // so it cannot end the loop early.
  for (int64_t clock = 0; clock < 48000 && sleepUntilDue(t0 + clock / 48000.0, never); clock += 512) {
    feeds.pullAll(512, 48000, clock);
    const float* block = feeds.block(0);
    ASSERT_NE(block, nullptr);
    ++blocks;
    // A block that is zero at both ends counts as silence, not as ramp. The ramp rises by 1/65536
    // a frame, so a scaled step is close to 1.
    bool smooth = block[0] != 0.0f || block[511] != 0.0f;
    for (int32_t k = 1; k < 512 && smooth; ++k) {
      const double step = (block[k] - block[k - 1]) * 65536.0;
      smooth = step < -60000.0 || std::fabs(step - 1.0) < 0.01;  // the ramp, or its wrap
    }
    smoothBlocks += smooth ? 1 : 0;
  }
  const double elapsed = steadyNowMs() / 1000.0 - t0;
  const InputFeedStatus status = feeds.status()[0];
  EXPECT_TRUE(feeds.close("test:ramp"));

  // Counts with generous bounds: the machine may delay either clock now and then.
  EXPECT_GT(status.capturedFrames, static_cast<uint64_t>(0.5 * elapsed * 48000));
  EXPECT_LT(status.capturedFrames, static_cast<uint64_t>(1.5 * elapsed * 48000) + 480);
  EXPECT_GT(smoothBlocks, blocks / 2);
}

TEST(InputFeedsConcurrency, OpenAndCloseWhileTheAudioThreadPulls) {
  InputFeeds feeds;
  offerLive(feeds);
  std::atomic<bool> done{false};
  std::atomic<int64_t> pulled{0};
  std::thread audio([&] {
    int64_t clock = 0;
    float sink = 0.0f;
    while (!done.load(std::memory_order_acquire)) {
      // Pulls need an open input, but the blocks below are read every round, so reads of a closed
      // slot are exercised too.
      if (DevicesProbe::openCount(feeds).load(std::memory_order_acquire) > 0) feeds.pullAll(256, 48000, clock);
      for (int32_t slot = 0; slot < 2; ++slot) {
        const float* block = feeds.block(slot);
        const int32_t channels = feeds.channels(slot);
        if (block != nullptr && channels > 0) sink += block[255 * channels];
      }
      clock += 256;
      pulled.fetch_add(1, std::memory_order_relaxed);
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
    EXPECT_TRUE(std::isfinite(sink));
  });
  std::thread status([&] {
    while (!done.load(std::memory_order_acquire)) {
      for (const InputFeedStatus& s : feeds.status()) EXPECT_LE(s.peaks.size(), 2u);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });

  std::string err;
  for (int i = 0; i < 40; ++i) {
    EXPECT_GE(feeds.open(input("test:tone", 1 + i % 2), 48000, err), 0) << err;
    EXPECT_GE(feeds.open(input("test:ramp"), 48000, err), 0) << err;
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    // Even rounds close the tone and odd rounds the ramp, so the other input carries over and its
    // next open finds it already running.
    EXPECT_TRUE(feeds.close(i % 2 == 0 ? "test:tone" : "test:ramp"));
  }
  // Closing comes before done is set, so both threads are still at work while the last input goes
  // away.
  feeds.closeAll();
  done.store(true, std::memory_order_release);
  audio.join();
  status.join();
  EXPECT_EQ(DevicesProbe::openCount(feeds).load(), 0);
  EXPECT_GT(pulled.load(), 0);
}

} // namespace
} // namespace ku
