#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "devices/drift_ring.h"
#include "devices/test_device_clock.h"
#include "support/drift_ring_probe.h"

namespace ku {
namespace {

constexpr int32_t kPush = 480;
constexpr int32_t kPull = 512;
constexpr double kRampPeriod = 4096.0;

// Frame k of the producer's signal: a ramp that repeats every 4096 frames, so the value read at a
// fractional position tells which frames the consumer really read.
float rampValue(int64_t frame) { return static_cast<float>(frame % 4096); }

// Consumer side of the ramp check: after a pull that gave audio, every output sample must be the
// ramp at the position the ring says it read (linear data interpolates exactly), except next to
// the ramp's wrap where the interpolator legitimately mixes both sides.
int32_t countWrongSamples(const DriftRing& ring, const std::vector<float>& out, int32_t outRate) {
  const double step = static_cast<double>(DriftRingProbe::controlRate(ring)) / outRate * (1.0 + DriftRingProbe::correction(ring));
  int32_t wrong = 0;
  for (int32_t k = 0; k < kPull; ++k) {
    const double pos = DriftRingProbe::readPos(ring) - (kPull - k) * step;
    if (pos < 2.0) continue;
    const double expected = std::fmod(pos, kRampPeriod);
    if (expected < 2.0 || expected > kRampPeriod - 3.0) continue;
    if (std::fabs(out[static_cast<size_t>(k)] - expected) > 0.01) ++wrong;
  }
  return wrong;
}

TEST(DriftRingConcurrency, ConsumerReadsOnlyWhatTheProducerFinished) {
  DriftRing ring;
  ring.configure(1, 48000, 0, 0, DriftTuning{0, 1});
  std::atomic<bool> done{false};

  // Producer as fast as the ring allows, kept well inside the ring so that even the consumer's
  // jumps back after an underrun never meet frames being written.
  std::thread producer([&] {
    std::vector<float> block(kPush);
    int64_t produced = 0;
    while (!done.load(std::memory_order_acquire)) {
      if (static_cast<int64_t>(DriftRingProbe::written(ring)) -
              DriftRingProbe::readFloor(ring) > 16384) {
        std::this_thread::yield();
        continue;
      }
      for (int32_t k = 0; k < kPush; ++k) block[static_cast<size_t>(k)] = rampValue(produced + k);
      ring.push(block.data(), kPush, steadyNowMs() / 1000.0);
      produced += kPush;
    }
  });
  // A control thread changing the input rate now and then: each change resets the controller.
  std::thread control([&] {
    for (int i = 0; i < 40 && !done.load(std::memory_order_acquire); ++i) {
      ring.setInRate(i % 2 == 0 ? 47000 : 48000);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });

  std::vector<float> out(kPull);
  int32_t audioPulls = 0;
  int32_t wrong = 0;
  // Bounded by time, not by tries: on a loaded machine the producer may get the CPU only now and
  // then, and a fixed number of tries would end before it produced enough to check.
  const double deadline = steadyNowMs() / 1000.0 + 30.0;
  while (audioPulls < 3000 && steadyNowMs() / 1000.0 < deadline) {
    if (ring.pull(out.data(), kPull, 48000, steadyNowMs() / 1000.0)) {
      ++audioPulls;
      wrong += countWrongSamples(ring, out, 48000);
    } else {
      std::this_thread::yield();
    }
  }
  done.store(true, std::memory_order_release);
  producer.join();
  control.join();

  EXPECT_GE(audioPulls, 1000);
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(DriftRingProbe::overflows(ring).load(), 0u);
}

TEST(DriftRingConcurrency, PacedClocksKeepTheAudioFlowing) {
  DriftRing ring;
  ring.configure(1, 48000, 0, 0, DriftTuning{3, 10});
  std::atomic<bool> stop{false};
  const double t0 = steadyNowMs() / 1000.0;
  constexpr double kSeconds = 2.0;

  std::thread producer([&] {
    std::vector<float> block(kPush);
    int64_t produced = 0;
    while (sleepUntilDue(t0 + static_cast<double>(produced) / 48000.0, stop)) {
      for (int32_t k = 0; k < kPush; ++k) block[static_cast<size_t>(k)] = rampValue(produced + k);
      ring.push(block.data(), kPush, steadyNowMs() / 1000.0);
      produced += kPush;
    }
  });

  std::vector<float> out(kPull);
  std::atomic<bool> never{false};
  int32_t pulls = 0;
  int32_t audioPulls = 0;
  int32_t wrong = 0;
  for (int64_t consumed = 0; sleepUntilDue(t0 + 0.005 + consumed / 48000.0, never); consumed += kPull) {
    if (steadyNowMs() / 1000.0 - t0 > kSeconds) break;
    ++pulls;
    if (ring.pull(out.data(), kPull, 48000, steadyNowMs() / 1000.0)) {
      ++audioPulls;
      wrong += countWrongSamples(ring, out, 48000);
    }
  }
  stop.store(true, std::memory_order_release);
  producer.join();

  // Counts with generous bounds: a loaded machine may delay either thread now and then.
  EXPECT_GE(audioPulls, pulls / 2);
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(DriftRingProbe::overflows(ring).load(), 0u);
  EXPECT_LE(DriftRingProbe::underruns(ring).load(), 20u);
}

} // namespace
} // namespace ku
