#include "media/onset_detector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <vector>

namespace ku {
namespace {

// A single-sample click seen through the Hann window rises most from one frame to the next when it
// sits this far into the frame (hop 256), or at the frame's centre when the hop is 512. Placing a
// click there makes the frame that must report it unambiguous.
int64_t clickOffset(int32_t hop) { return hop == 256 ? 640 : 512; }

struct Clicks {
  std::vector<float> samples;
  std::vector<double> expectedMs;  // centre of the frame that carries each click
};

// Clicks of the given amplitudes at the given analysis frames, on one channel or (channel -1) on
// all of them.
Clicks clickTrack(int32_t rate, int32_t channels, int32_t channel, const std::vector<int64_t>& frames,
                  const std::vector<float>& amplitudes, int64_t totalFrames) {
  const int32_t hop = rate >= 96000 ? 512 : 256;
  Clicks out;
  out.samples.assign(static_cast<size_t>(totalFrames * channels), 0.0f);
  for (size_t k = 0; k < frames.size(); ++k) {
    const int64_t at = hop * frames[k] + clickOffset(hop);
    for (int32_t c = 0; c < channels; ++c)
      if (channel < 0 || c == channel) out.samples[static_cast<size_t>(at * channels + c)] = amplitudes[k];
    out.expectedMs.push_back(static_cast<double>(512 + hop * frames[k]) * 1000.0 / rate);
  }
  return out;
}

std::vector<double> detect(int32_t rate, int32_t channels, const std::vector<float>& samples,
                           int32_t maxOnsets = 20000, double sensitivity = 1.0) {
  OnsetDetector detector(rate, sensitivity, maxOnsets);
  detector.feed(samples.data(), static_cast<int64_t>(samples.size()) / channels, channels);
  detector.finish();
  return detector.onsetsMs();
}

struct ClickCase {
  const char* name;
  int32_t rate;
  int32_t channels;
  int32_t clickChannel;  // -1: every channel
  bool heard;            // whether the channel with the clicks is one the detector listens to
  bool nanBetweenClicks;
};

class OnsetClickTrackTest : public ::testing::TestWithParam<ClickCase> {};

TEST_P(OnsetClickTrackTest, ReportsEachClickAtItsFrameCentre) {
  const ClickCase& tc = GetParam();
  const int32_t hop = tc.rate >= 96000 ? 512 : 256;
  const int64_t step = (tc.rate / 2 + hop - 1) / hop;  // about half a second apart
  std::vector<int64_t> frames;
  for (int k = 0; k < 8; ++k) frames.push_back(20 + k * step);
  Clicks track = clickTrack(tc.rate, tc.channels, tc.clickChannel, frames,
                            std::vector<float>(frames.size(), 0.8f), tc.rate * 5);
  if (tc.nanBetweenClicks) {
    const int64_t at = hop * (frames[2] + step / 2);
    for (int64_t i = at; i < at + 10; ++i)
      track.samples[static_cast<size_t>(i * tc.channels)] = std::numeric_limits<float>::quiet_NaN();
  }
  const auto onsets = detect(tc.rate, tc.channels, track.samples);
  if (!tc.heard) {
    EXPECT_TRUE(onsets.empty());
    return;
  }
  ASSERT_EQ(onsets.size(), track.expectedMs.size());
  for (size_t k = 0; k < onsets.size(); ++k) EXPECT_NEAR(onsets[k], track.expectedMs[k], 1e-9) << "click " << k;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OnsetClickTrackTest,
    ::testing::Values(ClickCase{"Mono48k", 48000, 1, -1, true, false},
                      ClickCase{"Mono44k", 44100, 1, -1, true, false},
                      ClickCase{"StereoBoth", 48000, 2, -1, true, false},
                      ClickCase{"StereoSecondOnly", 48000, 2, 1, true, false},
                      ClickCase{"ThirdChannelIgnored", 48000, 3, 2, false, false},
                      ClickCase{"Mono96kDoubleHop", 96000, 1, -1, true, false},
                      ClickCase{"NaNBetweenClicks", 48000, 1, -1, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(OnsetDetectorTest, ChunkedFeedingGivesTheSameOnsets) {
  const int32_t rate = 48000;
  Clicks track = clickTrack(rate, 2, -1, {10, 110, 210, 310}, {0.5f, 0.8f, 0.3f, 0.9f}, rate * 2);
  OnsetDetector detector(rate, 1.0, 20000);
  const int64_t total = static_cast<int64_t>(track.samples.size()) / 2;
  const int64_t sizes[] = {1, 7, 333, 4801, 64, 1023, 8192, 2};
  int64_t done = 0;
  for (size_t k = 0; done < total; ++k) {
    const int64_t take = std::min(sizes[k % std::size(sizes)], total - done);
    EXPECT_TRUE(detector.feed(track.samples.data() + done * 2, take, 2));
    done += take;
  }
  detector.finish();
  EXPECT_EQ(detector.onsetsMs(), detect(rate, 2, track.samples));
  EXPECT_EQ(detector.onsetsMs().size(), 4u);
}

struct GapCase {
  const char* name;
  int64_t secondFrame;  // the first click sits at frame 40
  float first, second;
  std::vector<int> kept;  // indices of the clicks that remain
};

class OnsetGapTest : public ::testing::TestWithParam<GapCase> {};

TEST_P(OnsetGapTest, OnsetsWithin60MsKeepTheStronger) {
  const GapCase& tc = GetParam();
  const int32_t rate = 48000;  // 60 ms is 12 frames of 256
  Clicks track = clickTrack(rate, 1, -1, {40, tc.secondFrame}, {tc.first, tc.second}, rate * 2);
  const auto onsets = detect(rate, 1, track.samples);
  ASSERT_EQ(onsets.size(), tc.kept.size());
  for (size_t k = 0; k < tc.kept.size(); ++k) EXPECT_NEAR(onsets[k], track.expectedMs[tc.kept[k]], 1e-9);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OnsetGapTest,
    ::testing::Values(GapCase{"LaterStrongerMovesTheOnset", 46, 0.3f, 0.9f, {1}},
                      GapCase{"LaterWeakerIsDropped", 46, 0.9f, 0.3f, {0}},
                      GapCase{"ElevenFramesApartStillOne", 51, 0.3f, 0.9f, {1}},
                      GapCase{"TwelveFramesApartAreTwo", 52, 0.9f, 0.3f, {0, 1}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(OnsetDetectorTest, StopsAtTheCap) {
  const int32_t rate = 48000;
  std::vector<int64_t> frames;
  for (int k = 0; k < 10; ++k) frames.push_back(20 + 100 * k);
  Clicks track = clickTrack(rate, 1, -1, frames, std::vector<float>(10, 0.8f), rate * 6);
  OnsetDetector detector(rate, 1.0, 3);
  EXPECT_FALSE(detector.feed(track.samples.data(), static_cast<int64_t>(track.samples.size()), 1));
  EXPECT_TRUE(detector.capped());
  EXPECT_FALSE(detector.feed(track.samples.data(), 1000, 1));
  detector.finish();
  ASSERT_EQ(detector.onsetsMs().size(), 3u);
  for (size_t k = 0; k < 3; ++k) EXPECT_NEAR(detector.onsetsMs()[k], track.expectedMs[k], 1e-9);
}

TEST(OnsetDetectorTest, HigherSensitivityAsksForAStrongerRise) {
  // Clicks over a noise bed: the noise's own flux sets the running median.
  const int32_t rate = 48000;
  std::vector<int64_t> frames;
  for (int k = 0; k < 6; ++k) frames.push_back(40 + 60 * k);
  Clicks track = clickTrack(rate, 1, -1, frames, std::vector<float>(6, 0.8f), rate * 4);
  uint32_t state = 12345;
  for (float& v : track.samples) {
    state = state * 1664525u + 1013904223u;
    v += 0.05f * (static_cast<float>(state >> 8) / 8388608.0f - 1.0f);
  }
  const auto normal = detect(rate, 1, track.samples, 20000, 1.0);
  ASSERT_EQ(normal.size(), frames.size());
  for (size_t k = 0; k < normal.size(); ++k) EXPECT_NEAR(normal[k], track.expectedMs[k], 1e-9);
  EXPECT_TRUE(detect(rate, 1, track.samples, 20000, 10.0).empty());
  // The lowest sensitivity also takes rises of the noise itself.
  const auto eager = detect(rate, 1, track.samples, 20000, 0.1);
  EXPECT_GT(eager.size(), frames.size());
  for (double expected : track.expectedMs)
    EXPECT_NE(std::find(eager.begin(), eager.end(), expected), eager.end()) << expected;
}

TEST(OnsetDetectorTest, SilenceAndShortInputGiveNothing) {
  const int32_t rate = 48000;
  const std::vector<float> silence(static_cast<size_t>(rate * 3), 0.0f);
  EXPECT_TRUE(detect(rate, 1, silence).empty());

  // Under one frame of loud material: no frame is ever analysed.
  std::vector<float> shortBurst(1023);
  for (size_t i = 0; i < shortBurst.size(); ++i) shortBurst[i] = (i % 7 < 3) ? 0.9f : -0.9f;
  EXPECT_TRUE(detect(rate, 1, shortBurst).empty());

  OnsetDetector detector(rate, 1.0, 10);
  EXPECT_TRUE(detector.feed(nullptr, 100, 1));
  EXPECT_TRUE(detector.feed(silence.data(), 100, 0));
  detector.finish();
  EXPECT_TRUE(detector.onsetsMs().empty());
  EXPECT_FALSE(detector.capped());
}

} // namespace
} // namespace ku
