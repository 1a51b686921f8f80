/*
 * Runs AuxOutputs in real time on test outputs and checks the results through DevicesProbe and the
 * WAV files it leaves. One test pushes a steady tone at the rate an engine would and compares the
 * frames played with the time elapsed. The other halts, reopens and fails outputs from several
 * threads while audio keeps being pushed. Timing varies between runs, so the expectations are wide
 * bounds or facts that hold once everything is closed.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "devices/aux_outputs.h"
#include "devices/test_device_clock.h"
#include "support/devices_support.h"
#include "support/test_support.h"
#include "support/devices_probe.h"

namespace ku {
namespace {

// Outputs as an engine on the silent backend with test outputs offered sets them up.
void offerLive(AuxOutputs& outputs, const std::string& capturePath) {
  DevicesProbe::offline(outputs) = false;
  DevicesProbe::testOutputsOffered(outputs) = true;
  DevicesProbe::backend(outputs) = "silent";
  DevicesProbe::capturePath(outputs) = capturePath;
}

OutputOpenOptions testOutput(const char* id, double latencyMs = 0.0) {
  OutputOpenOptions options;
  options.device = id;
  options.latencyMs = latencyMs;
  return options;
}

TEST(AuxOutputsConcurrency, ALiveTestOutputPlaysOnItsOwnClock) {
  test::TempDir dir;
  AuxOutputs outputs;
  offerLive(outputs, dir.file("capture.wav"));
  std::string err;
  ASSERT_EQ(outputs.open(testOutput("test:out-b"), 48000, 0.0, err), 0) << err;

  // The audio thread: 512-frame blocks of a steady tone on the engine's schedule for a second.
  const double t0 = steadyNowMs() / 1000.0;
  std::atomic<bool> never{false};
  std::vector<float> block(2 * 512, 0.25f);
  int64_t pushed = 0;
  // Each deadline is computed from t0 and the frames pushed so far, so a late wake-up does not
  // shift later blocks. Blocks are due every 512 / 48000 s, about 10.7 ms, and the loop ends after
  // 94 of them, at 48128 frames.
  while (sleepUntilDue(t0 + pushed / 48000.0, never) && pushed < 48000) {
    outputs.push(0, block.data(), 512, steadyNowMs() / 1000.0);
    pushed += 512;
  }
  const double elapsed = steadyNowMs() / 1000.0 - t0;
  const OutputStatus status = outputs.status()[0];
  outputs.close(0);

  // Read after close, when the count has to match the capture file exactly: two samples per frame.
  const uint64_t played = DevicesProbe::consumedFrames(DevicesProbe::slots(outputs)[0]).load();
  // For one second elapsed, this and the next line accept more than 24000 and fewer than 72480
  // frames.
  EXPECT_GT(played, static_cast<uint64_t>(0.5 * elapsed * 48000));
  EXPECT_LT(played, static_cast<uint64_t>(1.5 * elapsed * 48000) + 480);
  EXPECT_EQ(status.periodFrames, 512);
  const test::FloatWavFile tee = test::readFloatWavFile(dir.file("capture.test-out-b.wav"));
  ASSERT_TRUE(tee.ok);
  EXPECT_EQ(tee.samples.size(), 2 * played);
  size_t tone = 0;
  for (float v : tee.samples) tone += std::fabs(v - 0.25f) < 1e-4f ? 1 : 0;
  // Only a quarter has to be the tone, which leaves room for silence around it.
  EXPECT_GT(tone, tee.samples.size() / 4);
}

TEST(AuxOutputsConcurrency, HaltReopenAndLossesWhileTheAudioThreadPushes) {
  test::TempDir dir;
  AuxOutputs outputs;
  offerLive(outputs, dir.file("capture.wav"));
  std::string err;
  ASSERT_EQ(outputs.open(testOutput("test:out-a"), 48000, 0.0, err), 0);
  ASSERT_EQ(outputs.open(testOutput("test:out-b"), 48000, 0.0, err), 1);

  std::atomic<bool> done{false};
  // Keeps pushing to both indexes without asking whether they are open, so pushes overlap with
  // halts and reopenings.
  std::thread audio([&] {
    std::vector<float> block(2 * 256, 0.1f);
    while (!done.load(std::memory_order_acquire)) {
      outputs.push(0, block.data(), 256, steadyNowMs() / 1000.0);
      outputs.push(1, block.data(), 256, steadyNowMs() / 1000.0);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  // A device thread reporting losses, and the background thread collecting them as the engine
  // does: take the failure, halt the output.
  std::thread notifier([&] {
    while (!done.load(std::memory_order_acquire)) {
      DevicesProbe::slots(outputs)[1].fail("audio device stopped unexpectedly");
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
  });
  std::atomic<int32_t> losses{0};
  std::thread background([&] {
    std::string text;
    while (!done.load(std::memory_order_acquire)) {
      // Collects failures until a negative index says none is left, halting each failed output on
      // the way.
      for (int32_t i = outputs.takeFailure(text); i >= 0; i = outputs.takeFailure(text)) {
        std::string name;
        outputs.halt(i, name);
        losses.fetch_add(1);
      }
      outputs.checkHealth();
      (void)outputs.status();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });

  for (int i = 0; i < 40; ++i) {
    std::string name;
    outputs.halt(0, name);
    // Alternates the latency between 30 and 0 ms, so an output is reopened with changed options.
    EXPECT_GE(outputs.open(testOutput("test:out-a", i % 2 == 0 ? 30.0 : 0.0), 48000, 0.0, err), 0);
    EXPECT_GE(outputs.open(testOutput("test:out-b"), 48000, 0.0, err), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // The flag must be set before the joins, or the loops would not end, and the threads must be
  // gone before closeAll so that none still uses the outputs.
  done.store(true, std::memory_order_release);
  audio.join();
  notifier.join();
  background.join();
  outputs.closeAll();

  // Shows that the loss path really ran during the test.
  EXPECT_GT(losses.load(), 0);
  EXPECT_EQ(DevicesProbe::openCount(outputs).load(), 0);
  for (const char* tee : {"capture.test-out-a.wav", "capture.test-out-b.wav"}) {
    const test::FloatWavFile wav = test::readFloatWavFile(dir.file(tee));
    ASSERT_TRUE(wav.ok) << tee;
    EXPECT_EQ(wav.dataSize, wav.samples.size() * sizeof(float)) << tee;
  }
}

} // namespace
} // namespace ku
