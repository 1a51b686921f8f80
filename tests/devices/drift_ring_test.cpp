#include "devices/drift_ring.h"
#include "support/drift_ring_probe.h"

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
    const int32_t ch = ring.channels();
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
  EXPECT_EQ(ring.channels(), 1);
  EXPECT_EQ(DriftRingProbe::inRate(ring).load(), 48000);
  EXPECT_EQ(DriftRingProbe::targetMs(ring), 0.0);
  EXPECT_EQ(DriftRingProbe::maxBlock(ring).load(), 0);
  EXPECT_EQ(DriftRingProbe::samples(ring).size(), 65536u);

  ring.configure(40, 44100, std::numeric_limits<double>::quiet_NaN(), 256, DriftTuning{3, 10});
  EXPECT_EQ(ring.channels(), 32);
  EXPECT_EQ(DriftRingProbe::inRate(ring).load(), 44100);
  EXPECT_EQ(DriftRingProbe::targetMs(ring), 0.0);
  EXPECT_EQ(DriftRingProbe::maxBlock(ring).load(), 256);
  EXPECT_EQ(DriftRingProbe::tuning(ring).boost, 3.0);
  EXPECT_EQ(DriftRingProbe::samples(ring).size(), 65536u * 32u);
}

TEST(DriftRing, UnconfiguredOrEmptyRequestsLeaveTheBufferAlone) {
  DriftRing ring;
  std::vector<float> buffer(64, 7.0f);
  EXPECT_FALSE(ring.pull(buffer.data(), 32, 48000, 0.0));
  ring.push(buffer.data(), 32, 0.0);
  EXPECT_EQ(DriftRingProbe::written(ring), 0u);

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
  for (float v : out) EXPECT_EQ(v, 0.0f);
  EXPECT_EQ(DriftRingProbe::underruns(ring).load(), 0u);

  ring.push(in.data(), 1, 0.0);
  EXPECT_TRUE(ring.pull(out.data(), 512, 48000, 0.0));
  // Primed M + B/2 frames behind the write position, so the start of the block is still before
  // the first frame.
  EXPECT_NEAR(DriftRingProbe::readPos(ring), 1177 - 1430.56 + 512, 1e-9);
  EXPECT_EQ(out[0], 0.0f);
  EXPECT_NEAR(out[511], 0.25f, 1e-6);
  EXPECT_NEAR(DriftRingProbe::targetFillMs(ring).load(), 1174.56 / 48.0, 1e-9);
}

TEST(DriftRing, OverflowDropsTheWholeBlock) {
  DriftRing ring;
  ring.configure(1, 48000, 0, 0, DriftTuning{});
  std::vector<float> in(65536, 0.0f);
  ring.push(in.data(), 65535, 0.0);
  ring.push(in.data(), 2, 0.0);  // would leave 65537 unread frames
  EXPECT_EQ(DriftRingProbe::overflows(ring).load(), 1u);
  EXPECT_EQ(DriftRingProbe::written(ring), 65535u);
  EXPECT_EQ(DriftRingProbe::maxBlock(ring).load(), 65535);
  ring.push(in.data(), 1, 0.0);  // exactly 65536
  EXPECT_EQ(DriftRingProbe::overflows(ring).load(), 1u);
  EXPECT_EQ(DriftRingProbe::written(ring), 65536u);
}

// A producer that stops: the ring plays what it has, then runs dry once, and waits where the
// audio stopped (no replay of what was heard) while the margin grows with the lateness; when input
// comes back the audio continues from the frame after the last one played.
TEST(DriftRing, AnUnderrunHoldsTheReadPositionAndGrowsTheMargin) {
  DriftRing ring;
  ring.configure(1, 48000, 0, 512, DriftTuning{});
  std::vector<float> in(512);
  std::vector<float> out(512);
  int64_t produced = 0;
  auto push = [&] {
    for (int32_t k = 0; k < 512; ++k) in[static_cast<size_t>(k)] = static_cast<float>(produced + k) / 65536.0f;
    ring.push(in.data(), 512, 0.0);
    produced += 512;
  };
  for (int i = 0; i < 4; ++i) push();

  float last = -1.0f;
  int32_t silentPulls = 0;
  double now = 0.0;
  for (int32_t pull = 0; pull < 200; ++pull, now += 512 / 48000.0) {
    if (ring.pull(out.data(), 512, 48000, now)) {
      last = out[511];
      continue;
    }
    for (float v : out) ASSERT_EQ(v, 0.0f);
    if (last >= 0.0f) ++silentPulls;
  }
  EXPECT_EQ(DriftRingProbe::underruns(ring).load(), 1u) << "one gap, counted once, however long it lasts";
  EXPECT_GT(silentPulls, 100);
  EXPECT_GE(DriftRingProbe::marginMs(ring), 2.0);
  EXPECT_LE(DriftRingProbe::marginMs(ring), DriftRing::kMaxMarginMs);
  const double grownMargin = DriftRingProbe::marginMs(ring);
  EXPECT_GT(grownMargin, 100.0) << "a producer two seconds late is allowed for, up to the cap";

  // Input returns: silence until the fill reaches the grown target (its margin included), then
  // audio from where it was.
  const double heldAt = DriftRingProbe::readPos(ring);
  bool resumed = false;
  for (int32_t block = 0; block < 64 && !resumed; ++block) {
    push();
    resumed = ring.pull(out.data(), 512, 48000, now);
  }
  ASSERT_TRUE(resumed);
  EXPECT_GE(static_cast<double>(DriftRingProbe::written(ring)) - heldAt, grownMargin * 48.0);
  EXPECT_NEAR(out[0] * 65536.0f, last * 65536.0f + 1.0f, 0.02f);
  EXPECT_EQ(DriftRingProbe::underruns(ring).load(), 1u);
  EXPECT_EQ(DriftRingProbe::resyncs(ring).load(), 0u);
  EXPECT_EQ(DriftRingProbe::marginMs(ring), grownMargin) << "the margin is not given back";
}

// The correction is clamped to ±0.5 %: a fill far above its target (though short of a resync) may
// speed the reading up by no more, so a pull reads at most 1.005 input frames per output frame.
TEST(DriftRing, TheCorrectionNeverExceedsHalfAPercent) {
  for (const bool above : {true, false}) {
    SCOPED_TRACE(above ? "fill above the target" : "fill below the target");
    DriftRing ring;
    ring.configure(1, 48000, 50.0, 480, DriftTuning{3, 10});
    std::vector<float> in(480, 0.1f);
    std::vector<float> out(480);
    for (int i = 0; i < 6; ++i) ring.push(in.data(), 480, 0.0);
    ASSERT_TRUE(ring.pull(out.data(), 480, 48000, 0.0));
    // 150 ms more than the target, or the fill down to just above the minimum.
    if (above) {
      for (int i = 0; i < 15; ++i) ring.push(in.data(), 480, 0.0);
    } else {
      DriftRingProbe::readPos(ring) = static_cast<double>(DriftRingProbe::written(ring)) - 500.0;
      DriftRingProbe::smoothedFill(ring) = 500.0;
    }
    for (int i = 0; i < 20; ++i) {
      const double before = DriftRingProbe::readPos(ring);
      ring.push(in.data(), 480, 0.0);
      if (!ring.pull(out.data(), 480, 48000, 0.0)) break;
      EXPECT_LE(std::fabs(DriftRingProbe::correctionPpm(ring).load()), 5000.0 + 1e-6);
      EXPECT_LE(DriftRingProbe::readPos(ring) - before, 480 * 1.005 + 1e-9);
      EXPECT_GE(DriftRingProbe::readPos(ring) - before, 480 * 0.995 - 1e-9);
    }
    EXPECT_EQ(DriftRingProbe::resyncs(ring).load(), 0u);
  }
}

TEST(DriftRing, LargeExcessFillResyncsToTheTarget) {
  DriftRing ring;
  ring.configure(1, 48000, 20.0, 480, DriftTuning{});
  std::vector<float> in(480, 0.1f);
  std::vector<float> out(512);
  for (int i = 0; i < 4; ++i) ring.push(in.data(), 480, 0.0);
  ASSERT_TRUE(ring.pull(out.data(), 512, 48000, 0.0));
  EXPECT_EQ(DriftRingProbe::resyncs(ring).load(), 0u);

  // M = 960 frames; a resync needs a fill above 960 + max(9600, 3840) frames.
  for (int i = 0; i < 25; ++i) ring.push(in.data(), 480, 0.0);
  const double written = static_cast<double>(DriftRingProbe::written(ring));
  ASSERT_TRUE(ring.pull(out.data(), 512, 48000, 0.0));
  EXPECT_EQ(DriftRingProbe::resyncs(ring).load(), 1u);
  const double step = 1.0 + DriftRingProbe::correction(ring);
  EXPECT_NEAR(DriftRingProbe::readPos(ring), written - 960.0 + 512 * step, 1e-6);
  EXPECT_TRUE(DriftRingProbe::primed(ring));
}

TEST(DriftRing, InputRateChangesResetTheController) {
  DriftRing ring;
  ring.configure(1, 48000, 0, 256, DriftTuning{});
  std::vector<float> in(256, 0.1f);
  std::vector<float> out(256);
  for (int i = 0; i < 8; ++i) ring.push(in.data(), 256, 0.0);
  for (int i = 0; i < 100 && DriftRingProbe::underruns(ring).load() == 0; ++i) ring.pull(out.data(), 256, 48000, 0.0);
  ASSERT_EQ(DriftRingProbe::underruns(ring).load(), 1u);
  ASSERT_GE(DriftRingProbe::marginMs(ring), 2.0);

  ring.setInRate(48000);
  ring.setInRate(0);
  EXPECT_FALSE(DriftRingProbe::resetRequested(ring).load());
  ring.pull(out.data(), 256, 48000, 0.0);
  EXPECT_GE(DriftRingProbe::marginMs(ring), 2.0);  // not reset (it may have grown)

  for (int i = 0; i < 16; ++i) ring.push(in.data(), 256, 0.0);
  ring.setInRate(44100);
  EXPECT_TRUE(DriftRingProbe::resetRequested(ring).load());
  EXPECT_TRUE(ring.pull(out.data(), 256, 48000, 0.0));  // reset, then primed again at once
  EXPECT_EQ(DriftRingProbe::marginMs(ring), 0.0);
  EXPECT_EQ(DriftRingProbe::controlRate(ring), 44100);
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
  const double step = 48000.0 / 44100.0 * (1.0 + DriftRingProbe::correction(ring));
  const double start = DriftRingProbe::readPos(ring) - 480 * step;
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
  EXPECT_NEAR(DriftRingProbe::correctionPpm(ring).load(), 0.0, 30.0);
  EXPECT_NEAR(DriftRingProbe::smoothedFill(ring), DriftRingProbe::targetFillMs(ring).load() * 48.0 + 512 / 2.0, 48.0);  // within 1 ms
  EXPECT_EQ(DriftRingProbe::underruns(ring).load(), 0u);
  EXPECT_EQ(DriftRingProbe::resyncs(ring).load(), 0u);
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
  EXPECT_NEAR(DriftRingProbe::correctionPpm(ring).load(), c.producerPpm, 10.0);
  EXPECT_NEAR(DriftRingProbe::integralPpm(ring).load(), c.producerPpm, 10.0);
  EXPECT_EQ(DriftRingProbe::resyncs(ring).load(), 0u);
  EXPECT_EQ(DriftRingProbe::underruns(ring).load(), 0u);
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
    remaining[i] = std::fabs(DriftRingProbe::integralPpm(ring).load() - 1000.0);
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

// Two live clocks on one simulated time line, as the engine's threads run on a loaded machine: the
// producer delivers blocks of pushFrames at producerHz, the consumer takes pullFrames at
// outRate × (1 + consumerPpm); each period is due at its own nominal time but comes a little late
// (up to jitterMs), and one in `stallEvery` (drawn) comes up to stallMs late, after which the
// thread catches up period by period. The input is a ramp (frame k carries k / 2^22), so every
// output sample says which input position it read: a gap is a run of silent pulls after the audio
// began, a jump a step between two samples that is not one frame forward.
struct LiveClocks {
  double producerHz = 48000.0;
  int32_t pushFrames = 512;
  int32_t outRate = 48000;
  double consumerPpm = 0.0;
  int32_t pullFrames = 480;
  double seconds = 60.0;
  double jitterMs = 2.0;
  double stallMs = 15.0;
  int32_t stallEvery = 150;
  bool fixedStall = false;  // every stall exactly stallMs
  uint64_t rng = 0x9E3779B97F4A7C15ull;

  int64_t gaps = 0;
  int64_t jumps = 0;

  double lateness() {
    rng = rng * 6364136223846793005ull + 1442695040888963407ull;
    const double u = static_cast<double>(rng >> 11) * 0x1p-53;
    rng = rng * 6364136223846793005ull + 1442695040888963407ull;
    if ((rng >> 33) % static_cast<uint64_t>(stallEvery) == 0) return (fixedStall ? 1.0 : u) * stallMs / 1000.0;
    return u * jitterMs / 1000.0;
  }

  void run(DriftRing& ring) {
    std::vector<float> in(static_cast<size_t>(pushFrames));
    std::vector<float> out(static_cast<size_t>(pullFrames));
    const double consumerHz = outRate * (1.0 + consumerPpm * 1e-6);
    int64_t pushes = 0;
    int64_t pulls = 0;
    double pushAt = lateness();
    double pullAt = lateness();
    bool flowing = false;
    bool silent = false;
    double previous = 0.0;
    while (std::min(pushAt, pullAt) < seconds) {
      if (pushAt <= pullAt) {
        for (int32_t k = 0; k < pushFrames; ++k) {
          in[static_cast<size_t>(k)] = static_cast<float>((pushes * pushFrames + k) * 0x1p-22);
        }
        ring.push(in.data(), pushFrames, pushAt);
        ++pushes;
        pushAt = std::max(pushAt, pushes * pushFrames / producerHz + lateness());
      } else {
        if (ring.pull(out.data(), pullFrames, outRate, pullAt)) {
          for (float v : out) {
            const double position = v * 0x1p22;
            if (flowing && (position - previous < 0.5 || position - previous > 1.5)) ++jumps;
            previous = position;
          }
          flowing = true;
          silent = false;
        } else if (flowing && !silent) {
          ++gaps;
          silent = true;
        }
        ++pulls;
        pullAt = std::max(pullAt, pulls * pullFrames / consumerHz + lateness());
      }
    }
  }
};

struct LiveCase {
  const char* name;
  double producerPpm;
  double consumerPpm;
  DriftTuning tuning;
  int32_t pushFrames;
  int32_t pullFrames;
};

void PrintTo(const LiveCase& c, std::ostream* os) { *os << c.name; }

class LiveDrift : public ::testing::TestWithParam<LiveCase> {};

// A minute of skewed, jittered live clocks with a late period every second or two: once primed, no
// gap and no jump, the counters agree (all zero), and the drift estimate reads the skew.
TEST_P(LiveDrift, AMinuteOfJitteredClocksPlaysWithoutAGapOrAJump) {
  const LiveCase& c = GetParam();
  DriftRing ring;
  DriftTuning tuning = c.tuning;
  tuning.startMarginMs = DriftRing::kLiveStartMarginMs;
  ring.configure(1, 48000, 0, 0, tuning);
  LiveClocks clocks;
  clocks.producerHz = 48000.0 * (1.0 + c.producerPpm * 1e-6);
  clocks.consumerPpm = c.consumerPpm;
  clocks.pushFrames = c.pushFrames;
  clocks.pullFrames = c.pullFrames;
  clocks.run(ring);
  EXPECT_EQ(clocks.gaps, 0);
  EXPECT_EQ(clocks.jumps, 0);
  EXPECT_EQ(DriftRingProbe::underruns(ring).load(), 0u);
  EXPECT_EQ(DriftRingProbe::resyncs(ring).load(), 0u);
  EXPECT_EQ(DriftRingProbe::overflows(ring).load(), 0u);
  // The consumer's clock error shows with the opposite sign: a consumer 1000 ppm fast needs the
  // ring to read 1000 ppm slower per output frame.
  const double expected = ((1.0 + c.producerPpm * 1e-6) / (1.0 + c.consumerPpm * 1e-6) - 1.0) * 1e6;
  EXPECT_NEAR(DriftRingProbe::integralPpm(ring).load(), expected, 300.0);
  EXPECT_LT(std::fabs(DriftRingProbe::integralPpm(ring).load()), 5000.0) << "not held at the limit";
}

INSTANTIATE_TEST_SUITE_P(
    Clocks, LiveDrift,
    ::testing::Values(LiveCase{"InputFast500", 500.0, 0.0, {0, 1}, 480, 512},
                      LiveCase{"OutputFast1000", 0.0, 1000.0, {3, 10}, 512, 480},
                      LiveCase{"OutputSlow3000", 0.0, -3000.0, {3, 10}, 512, 480}),
    [](const ::testing::TestParamInfo<LiveCase>& info) { return info.param.name; });

// A producer stalled longer than any margin allowed for costs one gap: it is counted, the audio
// continues where it stopped, and the margin grows so that the same stall later costs nothing.
TEST(DriftRing, AStallCostsOneCountedGapAndThenNoMore) {
  DriftRing ring;
  ring.configure(1, 48000, 0, 0, DriftTuning{3, 10, DriftRing::kLiveStartMarginMs});
  LiveClocks clocks;
  clocks.consumerPpm = 1000.0;
  clocks.stallMs = 60.0;
  clocks.fixedStall = true;
  clocks.stallEvery = 100;
  clocks.run(ring);
  EXPECT_EQ(clocks.gaps, 1);
  EXPECT_EQ(static_cast<int64_t>(DriftRingProbe::underruns(ring).load()), clocks.gaps) << "every gap is counted";
  EXPECT_EQ(clocks.jumps, 0) << "nothing is replayed or skipped";
  EXPECT_EQ(DriftRingProbe::resyncs(ring).load(), 0u);
  EXPECT_GE(DriftRingProbe::marginMs(ring), 60.0);
}

} // namespace
} // namespace ku
