#include "media/loudness_meter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <complex>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/music_material.h"
#include "support/test_support.h"

namespace ku {
namespace {

double linearToDb(double v) { return 20.0 * std::log10(v); }

// A sine of the given level in dBFS on one channel (or, with channel -1, on all of them).
std::vector<float> toneOn(int32_t rate, int32_t channels, int32_t channel, double seconds, double hz,
                          double dbfs) {
  const auto frames = static_cast<size_t>(seconds * rate);
  const double amplitude = std::pow(10.0, dbfs / 20.0);
  std::vector<float> out(frames * static_cast<size_t>(channels), 0.0f);
  for (size_t i = 0; i < frames; ++i) {
    const auto v = static_cast<float>(amplitude * std::sin(2.0 * M_PI * hz * double(i) / rate));
    for (int32_t c = 0; c < channels; ++c)
      if (channel < 0 || c == channel) out[i * static_cast<size_t>(channels) + static_cast<size_t>(c)] = v;
  }
  return out;
}

struct Measured {
  bool has = false;
  double lufs = 0.0;
  double truePeak = 0.0;
  double samplePeak = 0.0;
};

Measured measure(int32_t rate, int32_t channels, const std::vector<float>& samples) {
  LoudnessMeter meter(rate, channels);
  meter.feed(samples.data(), static_cast<int64_t>(samples.size()) / channels);
  Measured m;
  m.has = meter.integrated(m.lufs);
  m.truePeak = meter.truePeak();
  m.samplePeak = meter.samplePeak();
  return m;
}

// Gain in dB of the reference K-weighting at a frequency: the 48 kHz coefficients of the standard's
// two stages (a high shelf, then a high-pass), each normalised so that a0 = 1.
double referenceKWeightingDb(double hz) {
  struct Biquad {
    double b0, b1, b2, a1, a2;
  };
  constexpr Biquad kShelf{1.53512485958697, -2.69169618940638, 1.19839281085285, -1.69065929318241,
                          0.73248077421585};
  constexpr Biquad kHighpass{1.0, -2.0, 1.0, -1.99004745483398, 0.99007225036621};
  const std::complex<double> z = std::polar(1.0, -2.0 * M_PI * hz / 48000.0);  // z^-1
  auto response = [&z](const Biquad& c) {
    return (c.b0 + c.b1 * z + c.b2 * z * z) / (1.0 + c.a1 * z + c.a2 * z * z);
  };
  return 20.0 * std::log10(std::abs(response(kShelf) * response(kHighpass)));
}

TEST(LoudnessMeterTest, ReferenceSineReadsMinus23AtEveryRate) {
  // Exact at 48 kHz; the prototype filters redesigned for other rates land within a few
  // hundredths of a dB of it.
  for (int32_t rate : {44100, 48000, 96000}) {
    const Measured m = measure(rate, 1, toneOn(rate, 1, -1, 3.0, 997.0, -20.0));
    ASSERT_TRUE(m.has) << rate;
    EXPECT_NEAR(m.lufs, -23.01, rate == 48000 ? 0.005 : 0.03) << rate;
    EXPECT_NEAR(linearToDb(m.samplePeak), -20.0, 0.001) << rate;
  }
}

// A steady mono sine reads its mean square, weighted by the filters' gain at its frequency, plus
// the scale's -0.691 dB. At 48 kHz that gain is the reference design's across the band; at other
// rates the filters are designed from the analogue prototypes for the actual rate and stay close
// to it, where a table kept from another rate would move the response along the frequency axis by
// the rates' ratio (several dB at the shelf's edge and in the bass). Every frequency fills each
// 100 ms sub-block with whole cycles, so the figures carry no windowing ripple.
TEST(LoudnessMeterTest, KWeightingFollowsTheReferenceAtEveryRate) {
  const double unweighted = -0.691 + 10.0 * std::log10(0.5 * std::pow(10.0, -20.0 / 10.0));
  for (int32_t rate : {48000, 44100, 96000}) {
    for (double hz : {20.0, 40.0, 100.0, 1000.0, 1500.0, 3000.0, 8000.0, 10000.0}) {
      const Measured m = measure(rate, 1, toneOn(rate, 1, -1, 4.0, hz, -20.0));
      ASSERT_TRUE(m.has) << rate << " Hz rate at " << hz << " Hz";
      EXPECT_NEAR(m.lufs - unweighted, referenceKWeightingDb(hz), rate == 48000 ? 0.002 : 0.035)
          << rate << " Hz rate at " << hz << " Hz";
    }
  }
  // The shape itself: about +4 dB of shelf in the treble, the high-pass well down at 20 Hz.
  EXPECT_NEAR(referenceKWeightingDb(10000.0), 4.0, 0.1);
  EXPECT_LT(referenceKWeightingDb(20.0), -10.0);
}

struct WeightCase {
  int32_t channels;
  int32_t toneChannel;
  double expectedOffsetDb;  // against the same tone in a mono file; NaN: nothing passes the gates
};

class LoudnessChannelWeightTest : public ::testing::TestWithParam<WeightCase> {};

TEST_P(LoudnessChannelWeightTest, WeighsChannelsByLayout) {
  const WeightCase& tc = GetParam();
  const int32_t rate = 48000;
  const Measured m = measure(rate, tc.channels, toneOn(rate, tc.channels, tc.toneChannel, 2.0, 997.0, -20.0));
  const Measured reference = measure(rate, 1, toneOn(rate, 1, -1, 2.0, 997.0, -20.0));
  EXPECT_NEAR(m.samplePeak, reference.samplePeak, 1e-12);  // peaks see every channel
  if (std::isnan(tc.expectedOffsetDb)) {
    EXPECT_FALSE(m.has);
    return;
  }
  ASSERT_TRUE(m.has);
  EXPECT_NEAR(m.lufs - reference.lufs, tc.expectedOffsetDb, 1e-6);
}

INSTANTIATE_TEST_SUITE_P(Layouts, LoudnessChannelWeightTest,
                         ::testing::Values(WeightCase{6, 0, 0.0}, WeightCase{6, 2, 0.0},
                                           WeightCase{6, 3, std::nan("")},
                                           WeightCase{6, 4, 10.0 * std::log10(1.41)},
                                           WeightCase{6, 5, 10.0 * std::log10(1.41)},
                                           WeightCase{5, 3, 0.0}, WeightCase{5, 4, 0.0},
                                           WeightCase{8, 3, 0.0}, WeightCase{8, 5, 0.0},
                                           WeightCase{2, 1, 0.0}));

TEST(LoudnessMeterTest, GatesNeedFourSubBlocksAndSound) {
  const int32_t rate = 48000;
  // 390 ms: three whole sub-blocks and a partial one that never counts.
  EXPECT_FALSE(measure(rate, 2, toneOn(rate, 2, -1, 0.39, 997.0, -20.0)).has);
  EXPECT_TRUE(measure(rate, 2, toneOn(rate, 2, -1, 0.4, 997.0, -20.0)).has);

  const Measured silence = measure(rate, 2, std::vector<float>(static_cast<size_t>(rate * 2 * 2), 0.0f));
  EXPECT_FALSE(silence.has);
  EXPECT_EQ(silence.truePeak, 0.0);
  EXPECT_EQ(silence.samplePeak, 0.0);

  // Below the absolute gate: -80 dBFS reads about -83 LUFS.
  EXPECT_FALSE(measure(rate, 1, toneOn(rate, 1, -1, 2.0, 997.0, -80.0)).has);
}

// The absolute gate lies at -70 LUFS exactly: a mono 997 Hz tone reads 3.01 LU under its level in
// dBFS, so a tone half an LU above the gate is measured and one half an LU below is not.
TEST(LoudnessMeterTest, AbsoluteGateSitsAtMinus70) {
  const int32_t rate = 48000;
  struct Case {
    double dbfs;
    bool passes;
  } cases[] = {{-66.49, true}, {-67.49, false}, {-80.0, false}};
  for (const Case& c : cases) {
    const Measured m = measure(rate, 1, toneOn(rate, 1, -1, 2.0, 997.0, c.dbfs));
    EXPECT_EQ(m.has, c.passes) << c.dbfs;
    if (c.passes) {
      EXPECT_NEAR(m.lufs, c.dbfs - 3.01, 0.02) << c.dbfs;
    }
  }
}

TEST(LoudnessMeterTest, RelativeGateDropsOnlyPassagesTenLuDown) {
  const int32_t rate = 48000;
  auto twoPassages = [rate](double quietDb) {
    auto loud = toneOn(rate, 1, -1, 4.0, 997.0, -20.0);
    const auto quiet = toneOn(rate, 1, -1, 4.0, 997.0, quietDb);
    loud.insert(loud.end(), quiet.begin(), quiet.end());
    return measure(rate, 1, loud);
  };
  const double loudAlone = measure(rate, 1, toneOn(rate, 1, -1, 4.0, 997.0, -20.0)).lufs;
  // 20 dB down: every block of the quiet passage falls under the relative gate. The three blocks
  // that straddle the change keep 3, 2 and 1 loud sub-blocks and still count, next to the 37 blocks
  // of the loud passage: 37 + (3.01 + 2.02 + 1.03) / 4 = 38.515 loud blocks' worth over 40 blocks.
  const Measured gated = twoPassages(-40.0);
  ASSERT_TRUE(gated.has);
  EXPECT_NEAR(gated.lufs, loudAlone + 10.0 * std::log10(38.515 / 40.0), 0.01);
  // 5 dB down: it counts in full, and the blocks come to the mean of both powers.
  const Measured counted = twoPassages(-25.0);
  ASSERT_TRUE(counted.has);
  const double meanPower = (1.0 + std::pow(10.0, -0.5)) / 2.0;
  EXPECT_NEAR(counted.lufs, loudAlone + 10.0 * std::log10(meanPower), 0.01);
}

// The interpolator's phases per input sample: 4 below 96 kHz, 2 up to 192 kHz, none from there on.
int32_t phasesAt(int32_t rate) { return rate < 96000 ? 4 : rate < 192000 ? 2 : 1; }

// How far below the crest of a sine of `cycles` per sample the interpolator may read when its
// phases land at most half a phase step from the crest.
double worstUnderReadDb(double cycles, int32_t oversample) {
  return linearToDb(std::cos(2.0 * M_PI * cycles * 0.5 / oversample));
}

TEST(LoudnessMeterTest, TruePeakFindsInterSamplePeaks) {
  // A quarter-rate sine at 45 degrees: every sample is at 0.707 of the crest, which falls halfway
  // between samples. At 67.5 degrees the crest falls a quarter of the way between samples, where
  // only four phases read it: two would read 0.69 dB under it. It fades in over 10 ms: a sine that
  // starts at full level rings above its crest when oversampled, as any band-limited
  // reconstruction of that step does.
  for (int32_t rate : {48000, 96000, 192000}) {
    for (double phase : {M_PI / 4.0, 3.0 * M_PI / 8.0}) {
      SCOPED_TRACE(std::to_string(rate) + " Hz, phase " + std::to_string(phase));
      std::vector<float> samples(static_cast<size_t>(rate / 2));
      const double fade = rate / 100.0;
      for (size_t i = 0; i < samples.size(); ++i) {
        const double envelope = i < fade ? 0.5 - 0.5 * std::cos(M_PI * double(i) / fade) : 1.0;
        samples[i] = static_cast<float>(envelope * 0.9 * std::sin(M_PI / 2.0 * double(i) + phase));
      }
      const Measured m = measure(rate, 1, samples);
      EXPECT_NEAR(m.samplePeak, 0.9 * std::max(std::sin(phase), std::cos(phase)), 1e-6);
      if (phasesAt(rate) == 1) {
        EXPECT_EQ(m.truePeak, m.samplePeak);
        continue;
      }
      const double readDb = linearToDb(m.truePeak) - linearToDb(0.9);
      EXPECT_LE(readDb, 0.05);
      EXPECT_GE(readDb, worstUnderReadDb(0.25, phasesAt(rate)) - 0.05);
    }
  }
}

TEST(LoudnessMeterTest, TruePeakBelowAnEarlierSamplePeakIsStillFound) {
  // A slow full-scale swing first (its true peak is its sample peak), then a quarter-rate sine
  // whose samples stay under that peak but whose crests go above it.
  const int32_t rate = 48000;
  std::vector<float> samples;
  for (int i = 0; i < rate / 2; ++i) samples.push_back(static_cast<float>(0.8 * std::sin(2.0 * M_PI * 50.0 * i / rate)));
  for (int i = 0; i < rate / 2; ++i) samples.push_back(static_cast<float>(0.95 * std::sin(M_PI / 2.0 * i + M_PI / 4.0)));
  const Measured m = measure(rate, 1, samples);
  EXPECT_NEAR(m.samplePeak, 0.8, 1e-4);
  EXPECT_GE(linearToDb(m.truePeak), linearToDb(0.95) + worstUnderReadDb(0.25, 4) - 0.05);
}

// Reference signals: sums of sines under a slow fade in and out, at low and common rates and up to
// near the band edge. Their true peak is computed here by ideal oversampling (the signal evaluated
// on the oversampled grid, sample points included); the meter reads within 0.1 dB of it and never
// below its own sample peak.
TEST(LoudnessMeterTest, TruePeakHoldsUpToTheBandEdge) {
  struct Partial {
    double cycles;  // per input sample
    double amplitude;
    double phase;
  };
  struct Case {
    int32_t rate;
    std::vector<Partial> partials;
  } cases[] = {
      {8000, {{3000.0 / 8000, 0.5, 0.0}}},  // 3 kHz at 8 kHz: the grid hits the crest, -6.02 dBTP
      {8000, {{3000.0 / 8000, 0.45, 1.1}}},
      {8000, {{0.4, 0.45, 0.3}}},
      {8000, {{0.42, 0.45, 2.0}}},
      {8000, {{0.05, 0.3, 0.0}, {0.41, 0.15, 0.7}}},
      {11025, {{0.25, 0.447, M_PI / 4.0}}},
      {22050, {{0.375, 0.6, 0.4}, {0.125, 0.2, 1.0}}},
      {44100, {{19000.0 / 44100, 0.7, 0.9}}},
      {48000, {{0.3, 0.5, 0.2}, {0.42, 0.3, 1.7}}},
      {96000, {{0.2, 0.8, 0.5}}},
      {96000, {{0.42, 0.5, 2.4}}},
  };
  for (const Case& c : cases) {
    const int32_t factor = phasesAt(c.rate);
    const int64_t frames = c.rate / 2;
    const double fade = 0.05 * c.rate;
    auto at = [&](double t) {  // t in input samples
      const double edge = std::min({1.0, t / fade, (static_cast<double>(frames - 1) - t) / fade});
      const double envelope = edge <= 0.0 ? 0.0 : 0.5 - 0.5 * std::cos(M_PI * edge);
      double v = 0.0;
      for (const Partial& p : c.partials) v += p.amplitude * std::sin(2.0 * M_PI * p.cycles * t + p.phase);
      return envelope * v;
    };
    std::vector<float> samples(static_cast<size_t>(frames));
    for (int64_t i = 0; i < frames; ++i) samples[static_cast<size_t>(i)] = static_cast<float>(at(static_cast<double>(i)));
    double reference = 0.0;
    for (int64_t k = 0; k < frames * factor; ++k)
      reference = std::max(reference, std::fabs(at(static_cast<double>(k) / factor)));
    const Measured m = measure(c.rate, 1, samples);
    const std::string what = std::to_string(c.rate) + " Hz, " + std::to_string(c.partials[0].cycles);
    EXPECT_NEAR(linearToDb(m.truePeak), linearToDb(reference), 0.1) << what;
    EXPECT_GE(m.truePeak, m.samplePeak) << what;
  }
}

TEST(LoudnessMeterTest, ChunkingDoesNotChangeTheResult) {
  const int32_t rate = 44100, channels = 3;
  const auto samples = test::musicLikeSignal(rate, channels, 6.0, 3);
  const Measured whole = measure(rate, channels, samples);
  LoudnessMeter meter(rate, channels);
  const int64_t total = static_cast<int64_t>(samples.size()) / channels;
  const int64_t sizes[] = {1, 7, 333, 4801, 64, 1023, 8192, 2};
  int64_t done = 0;
  for (size_t k = 0; done < total; ++k) {
    const int64_t take = std::min(sizes[k % std::size(sizes)], total - done);
    meter.feed(samples.data() + done * channels, take);
    done += take;
  }
  double lufs = 0.0;
  ASSERT_TRUE(meter.integrated(lufs));
  EXPECT_NEAR(lufs, whole.lufs, 1e-9);
  EXPECT_NEAR(meter.truePeak(), whole.truePeak, 1e-12);
  EXPECT_EQ(meter.samplePeak(), whole.samplePeak);
}

struct FfmpegCase {
  int32_t rate;
  int32_t channels;
};

class LoudnessAgainstFfmpegTest : public ::testing::TestWithParam<FfmpegCase> {};

TEST_P(LoudnessAgainstFfmpegTest, AgreesOnMusicLikeMaterial) {
  const FfmpegCase& tc = GetParam();
  test::TempDir dir;
  const std::string wav = dir.file("music.wav");
  const auto samples = test::musicLikeSignal(tc.rate, tc.channels, 20.0, 5);
  test::writeFloatWav(wav, tc.rate, tc.channels, samples);
  const Measured ours = measure(tc.rate, tc.channels, samples);
  ASSERT_TRUE(ours.has);

  // The running integrated value comes out as frame metadata with three decimals (the summary has
  // one); the summary gives the true peak in dBFS.
  int status = -1;
  const std::string log = dir.file("ffmpeg.log");
  const std::string metadata = test::runCapture(
      "ffmpeg -nostdin -nostats -hide_banner -i '" + wav +
          "' -af ebur128=peak=true:metadata=1,ametadata=mode=print:key=lavfi.r128.I:file=- -f null - 2>'" +
          log + "'",
      &status);
  ASSERT_EQ(status, 0) << metadata;
  const size_t at = metadata.rfind("lavfi.r128.I=");
  ASSERT_NE(at, std::string::npos) << metadata;
  const double theirLufs = std::stod(metadata.substr(at + 13));
  std::ifstream in(log);
  std::stringstream text;
  text << in.rdbuf();
  const std::string summary = text.str();
  const size_t peakAt = summary.find("Peak:", summary.find("True peak:"));
  ASSERT_NE(peakAt, std::string::npos) << summary;
  const double theirPeakDb = std::stod(summary.substr(peakAt + 5));

  EXPECT_NEAR(ours.lufs, theirLufs, 0.1);
  EXPECT_NEAR(linearToDb(ours.truePeak), theirPeakDb, 0.3);
  EXPECT_GE(ours.truePeak, ours.samplePeak);
}

INSTANTIATE_TEST_SUITE_P(Rates, LoudnessAgainstFfmpegTest,
                         ::testing::Values(FfmpegCase{44100, 2}, FfmpegCase{48000, 2},
                                           FfmpegCase{96000, 2}, FfmpegCase{48000, 6}),
                         [](const auto& info) {
                           return std::to_string(info.param.rate) + "Hz" +
                                  std::to_string(info.param.channels) + "ch";
                         });

} // namespace
} // namespace ku
