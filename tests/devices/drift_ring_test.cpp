#include "devices/drift_ring.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <ostream>
#include <vector>

namespace ku {
namespace {

// Feeds `ring` from a producer whose real clock runs at producerHz (pushing pushFrames at a time)
// and drains it with a consumer pulling pullFrames at outRate, both on one simulated time line.
// Every produced frame carries a 440 Hz sine; `maxStep` receives the largest jump between two
// successive output samples once audio flows (the first block may start reading before the first
// frame), which a click would show.
struct Simulation {
  double producerHz = 48000.0;
  int32_t pushFrames = 480;
  int32_t outRate = 48000;
  int32_t pullFrames = 512;
  double seconds = 120.0;
  double maxStep = 0.0;
  int64_t silentPullsAfterStart = 0;

  void run(DriftRing& ring) {
    const int32_t ch = ring.channels;
    std::vector<float> in(static_cast<size_t>(pushFrames) * ch);
    std::vector<float> out(static_cast<size_t>(pullFrames) * ch);
    int64_t produced = 0;
    double nextPush = 0.0;
    double nextPull = 0.0;
    bool flowing = false;
    float previous = 0.0f;
    while (std::min(nextPush, nextPull) < seconds) {
      if (nextPush <= nextPull) {
        for (int32_t k = 0; k < pushFrames; ++k) {
          const auto v = static_cast<float>(0.5 * std::sin(2.0 * M_PI * 440.0 * (produced + k) / 48000.0));
          for (int32_t c = 0; c < ch; ++c) in[static_cast<size_t>(k * ch + c)] = v;
        }
        ring.push(in.data(), pushFrames, nextPush);
        produced += pushFrames;
        nextPush += pushFrames / producerHz;
      } else {
        const bool audio = ring.pull(out.data(), pullFrames, outRate, nextPull);
        if (audio) {
          for (int32_t k = 0; k < pullFrames; ++k) {
            const float v = out[static_cast<size_t>(k * ch)];
            if (flowing) maxStep = std::max(maxStep, static_cast<double>(std::fabs(v - previous)));
            previous = v;
          }
        } else if (flowing) {
          ++silentPullsAfterStart;
        }
        flowing = flowing || audio;
        nextPull += static_cast<double>(pullFrames) / outRate;
      }
    }
  }
};

// Largest sample-to-sample step of the 440 Hz test sine read at up to 0.5 % above its rate.
constexpr double kSineStep = 2.0 * M_PI * 440.0 / 48000.0 * 0.5 * 1.006;

TEST(DriftRing, ConfigureClampsItsArguments) {
  DriftRing ring;
  ring.configure(0, 0, -5, -1, DriftTuning{0, 1});
  EXPECT_EQ(ring.channels, 1);
  EXPECT_EQ(ring.inRate.load(), 48000);
  EXPECT_EQ(ring.targetMs, 0.0);
  EXPECT_EQ(ring.maxBlock.load(), 0);
  EXPECT_EQ(ring.samples.size(), 65536u);

  ring.configure(40, 44100, std::numeric_limits<double>::quiet_NaN(), 256, DriftTuning{3, 10});
  EXPECT_EQ(ring.channels, 32);
  EXPECT_EQ(ring.inRate.load(), 44100);
  EXPECT_EQ(ring.targetMs, 0.0);
  EXPECT_EQ(ring.maxBlock.load(), 256);
  EXPECT_EQ(ring.tuning.boost, 3.0);
  EXPECT_EQ(ring.samples.size(), 65536u * 32u);
}

TEST(DriftRing, UnconfiguredOrEmptyRequestsLeaveTheBufferAlone) {
  DriftRing ring;
  std::vector<float> buffer(64, 7.0f);
  EXPECT_FALSE(ring.pull(buffer.data(), 32, 48000, 0.0));
  ring.push(buffer.data(), 32, 0.0);
  EXPECT_EQ(ring.writeCount.load(), 0u);

  ring.configure(2, 48000, 0, 0, DriftTuning{});
  EXPECT_FALSE(ring.pull(buffer.data(), 0, 48000, 0.0));
  EXPECT_FALSE(ring.pull(buffer.data(), 16, 0, 0.0));
  for (float v : buffer) EXPECT_EQ(v, 7.0f);
}

TEST(DriftRing, StaysSilentUntilTheTargetPlusTwoFramesArrived) {
  DriftRing ring;
  ring.configure(1, 48000, 0, 512, DriftTuning{0, 1});
  std::vector<float> in(512, 0.25f);
  std::vector<float> out(512, 9.0f);
  ring.push(in.data(), 512, 0.0);
  ring.push(in.data(), 512, 0.0);
  ring.push(in.data(), 152, 0.0);  // 1176 frames: one short of 1174.56 + 2
  EXPECT_FALSE(ring.pull(out.data(), 512, 48000, 0.0));
  EXPECT_NEAR(ring.targetFrames, 144 + 518.56 + 512, 1e-9);
  for (float v : out) EXPECT_EQ(v, 0.0f);
  EXPECT_EQ(ring.underruns.load(), 0u);

  ring.push(in.data(), 1, 0.0);
  EXPECT_TRUE(ring.pull(out.data(), 512, 48000, 0.0));
  // Primed M + B/2 frames behind the write position, so the start of the block is still before
  // the first frame.
  EXPECT_NEAR(ring.readPos, 1177 - 1430.56 + 512, 1e-9);
  EXPECT_EQ(out[0], 0.0f);
  EXPECT_NEAR(out[511], 0.25f, 1e-6);
  EXPECT_NEAR(ring.targetFillMs.load(), 1174.56 / 48.0, 1e-9);
}

TEST(DriftRing, OverflowDropsTheWholeBlock) {
  DriftRing ring;
  ring.configure(1, 48000, 0, 0, DriftTuning{});
  std::vector<float> in(65536, 0.0f);
  ring.push(in.data(), 65535, 0.0);
  ring.push(in.data(), 2, 0.0);  // would leave 65537 unread frames
  EXPECT_EQ(ring.overflows.load(), 1u);
  EXPECT_EQ(ring.writeCount.load(), 65535u);
  EXPECT_EQ(ring.maxBlock.load(), 65535);
  ring.push(in.data(), 1, 0.0);  // exactly 65536
  EXPECT_EQ(ring.overflows.load(), 1u);
  EXPECT_EQ(ring.writeCount.load(), 65536u);
}

TEST(DriftRing, UnderrunsGiveSilenceAndRaiseTheMargin) {
  DriftRing ring;
  ring.configure(1, 48000, 0, 512, DriftTuning{});
  std::vector<float> in(512, 0.5f);
  std::vector<float> out(512);
  for (int i = 0; i < 16; ++i) ring.push(in.data(), 512, 0.0);

  // No more input: the ring plays what it has, then runs dry; every underrun re-primes at once
  // (the count since configure passes the test) and plays a short stretch again.
  uint64_t seen = 0;
  int32_t pulls = 0;
  double marginBefore = 0.0;
  while (ring.underruns.load() < 20 && pulls++ < 10000) {
    const bool audio = ring.pull(out.data(), 512, 48000, 0.0);
    if (ring.underruns.load() != seen) {
      seen = ring.underruns.load();
      EXPECT_FALSE(audio);
      for (float v : out) ASSERT_EQ(v, 0.0f);
      EXPECT_EQ(ring.marginMs, std::min(marginBefore + 2.0, 40.0));
    }
    marginBefore = ring.marginMs;
  }
  EXPECT_EQ(ring.underruns.load(), 20u);
  EXPECT_EQ(ring.marginMs, 40.0);
  EXPECT_EQ(ring.resyncs.load(), 0u);
}

TEST(DriftRing, LargeExcessFillResyncsToTheTarget) {
  DriftRing ring;
  ring.configure(1, 48000, 20.0, 480, DriftTuning{});
  std::vector<float> in(480, 0.1f);
  std::vector<float> out(512);
  for (int i = 0; i < 4; ++i) ring.push(in.data(), 480, 0.0);
  ASSERT_TRUE(ring.pull(out.data(), 512, 48000, 0.0));
  EXPECT_EQ(ring.resyncs.load(), 0u);

  // M = 960 frames; a resync needs a fill above 960 + max(9600, 3840) frames.
  for (int i = 0; i < 25; ++i) ring.push(in.data(), 480, 0.0);
  const double written = static_cast<double>(ring.writeCount.load());
  ASSERT_TRUE(ring.pull(out.data(), 512, 48000, 0.0));
  EXPECT_EQ(ring.resyncs.load(), 1u);
  const double step = 1.0 + ring.correction;
  EXPECT_NEAR(ring.readPos, written - 960.0 + 512 * step, 1e-6);
  EXPECT_TRUE(ring.primed);
}

TEST(DriftRing, InputRateChangesResetTheController) {
  DriftRing ring;
  ring.configure(1, 48000, 0, 256, DriftTuning{});
  std::vector<float> in(256, 0.1f);
  std::vector<float> out(256);
  for (int i = 0; i < 8; ++i) ring.push(in.data(), 256, 0.0);
  for (int i = 0; i < 100 && ring.underruns.load() == 0; ++i) ring.pull(out.data(), 256, 48000, 0.0);
  ASSERT_EQ(ring.underruns.load(), 1u);
  ASSERT_GE(ring.marginMs, 2.0);

  ring.setInRate(48000);
  ring.setInRate(0);
  EXPECT_FALSE(ring.resetRequested.load());
  ring.pull(out.data(), 256, 48000, 0.0);
  EXPECT_GE(ring.marginMs, 2.0);  // not reset (it may have grown)

  for (int i = 0; i < 16; ++i) ring.push(in.data(), 256, 0.0);
  ring.setInRate(44100);
  EXPECT_TRUE(ring.resetRequested.load());
  EXPECT_TRUE(ring.pull(out.data(), 256, 48000, 0.0));  // reset, then primed again at once
  EXPECT_EQ(ring.marginMs, 0.0);
  EXPECT_EQ(ring.controlRate, 44100);
}

TEST(DriftRing, InterpolatesLinearSignalsExactlyAndKeepsPeaks) {
  DriftRing ring;
  ring.configure(2, 48000, 0, 1024, DriftTuning{});
  std::vector<float> in(2 * 4096);
  for (int32_t k = 0; k < 4096; ++k) {
    in[static_cast<size_t>(2 * k)] = static_cast<float>(k) / 8192.0f;
    in[static_cast<size_t>(2 * k + 1)] = -static_cast<float>(k) / 16384.0f;
  }
  for (int32_t k = 0; k < 4096; k += 512) ring.push(in.data() + 2 * k, 512, 0.0);
  std::vector<float> out(2 * 480);
  ASSERT_TRUE(ring.pull(out.data(), 480, 44100, 0.0));  // reads at 48000/44100 frames per frame
  const double step = 48000.0 / 44100.0 * (1.0 + ring.correction);
  const double start = ring.readPos - 480 * step;
  for (int32_t k = 0; k < 480; ++k) {
    const double pos = start + k * step;
    EXPECT_NEAR(out[static_cast<size_t>(2 * k)], pos / 8192.0, 2e-6) << k;
    EXPECT_NEAR(out[static_cast<size_t>(2 * k + 1)], -pos / 16384.0, 1e-6) << k;
  }
  EXPECT_NEAR(ring.takePeak(0), (start + 479 * step) / 8192.0, 2e-6);
  EXPECT_NEAR(ring.takePeak(1), (start + 479 * step) / 16384.0, 1e-6);
  EXPECT_EQ(ring.takePeak(0), 0.0f);
}

TEST(DriftRing, EqualClocksSettleOnTheTargetCentre) {
  DriftRing ring;
  ring.configure(1, 48000, 0, 0, DriftTuning{3, 10});
  Simulation sim;
  sim.seconds = 60.0;
  sim.run(ring);
  EXPECT_NEAR(ring.correctionPpm.load(), 0.0, 30.0);
  EXPECT_NEAR(ring.smoothedFill, ring.targetFrames + 512 / 2.0, 48.0);  // within 1 ms
  EXPECT_EQ(ring.underruns.load(), 0u);
  EXPECT_EQ(ring.resyncs.load(), 0u);
  EXPECT_LE(sim.maxStep, kSineStep);
}

struct DriftCase {
  const char* name;
  double producerPpm;
  DriftTuning tuning;
  int32_t pullFrames;
};

void PrintTo(const DriftCase& c, std::ostream* os) { *os << c.name; }

class DriftSettling : public ::testing::TestWithParam<DriftCase> {};

TEST_P(DriftSettling, CorrectionFollowsTheClockErrorWithoutClicks) {
  const DriftCase& c = GetParam();
  DriftRing ring;
  ring.configure(2, 48000, 0, 0, c.tuning);
  Simulation sim;
  sim.producerHz = 48000.0 * (1.0 + c.producerPpm * 1e-6);
  sim.pullFrames = c.pullFrames;
  sim.seconds = 150.0;
  sim.run(ring);
  EXPECT_NEAR(ring.correctionPpm.load(), c.producerPpm, 10.0);
  EXPECT_NEAR(ring.integralPpm.load(), c.producerPpm, 10.0);
  EXPECT_EQ(ring.resyncs.load(), 0u);
  EXPECT_EQ(ring.underruns.load(), 0u);
  EXPECT_EQ(sim.silentPullsAfterStart, 0);
  EXPECT_LE(sim.maxStep, kSineStep);
}

TEST(DriftRing, TheStartUpBoostSettlesSooner) {
  double remaining[2] = {};
  const DriftTuning tunings[2] = {{0, 1}, {3, 10}};
  for (int i = 0; i < 2; ++i) {
    DriftRing ring;
    ring.configure(1, 48000, 0, 0, tunings[i]);
    Simulation sim;
    sim.producerHz = 48048.0;
    sim.seconds = 20.0;
    sim.run(ring);
    remaining[i] = std::fabs(ring.integralPpm.load() - 1000.0);
  }
  EXPECT_LT(remaining[1] * 3.0, remaining[0]);
}

INSTANTIATE_TEST_SUITE_P(
    Clocks, DriftSettling,
    ::testing::Values(DriftCase{"ProducerFastInput", 1000.0, {0, 1}, 512},
                      DriftCase{"ProducerFastOutput", 1000.0, {3, 10}, 512},
                      DriftCase{"ProducerSlowOutput", -1000.0, {3, 10}, 256},
                      DriftCase{"ProducerFastSmallBlocks", 3000.0, {0, 1}, 64}),
    [](const ::testing::TestParamInfo<DriftCase>& info) { return info.param.name; });

} // namespace
} // namespace ku
