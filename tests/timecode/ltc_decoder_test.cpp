#include "timecode/ltc_decoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "support/ltc_fixtures.h"
#include "timecode/ltc_outputs.h"

namespace ku {
namespace {

using test::decodeLtc;
using test::ltcFrameNumbers;
using test::ltcFrameSamples;
using test::ltcFramesFromFields;
using test::ltcRun;
using test::renderLtc;

constexpr LtcRate kAllRates[] = {kLtc24, kLtc25, kLtc2997Drop, kLtc2997, kLtc30};

// Starts that cross a second, a minute (a dropped-label minute at "29.97df") and the day's end.
int64_t startFor(LtcRate rate) {
  switch (rate) {
    case kLtc2997Drop: return 1790;             // 00:00:59;20, across 00:01:00;02
    case kLtc25: return 2160000 - 12;           // across midnight
    case kLtc24: return 3 * 24 - 5;             // across a second
    default: return 3 * 30 - 5;
  }
}

struct Rendered {
  LtcRate rate;
  int64_t start;
  int64_t fullFrames;
  std::vector<float> audio;
};

// `fullFrames` whole frames from `start`, and half of the next one.
Rendered renderFrames(LtcRate rate, int64_t start, int64_t fullFrames, int32_t sampleRate) {
  const int64_t samples = ltcFrameSamples(rate, fullFrames, sampleRate) +
                          ltcFrameSamples(rate, 1, sampleRate) / 2;
  return {rate, start, fullFrames, renderLtc(rate, start, samples, sampleRate)};
}

std::vector<int64_t> wrapped(std::vector<int64_t> numbers, LtcRate rate) {
  for (int64_t& n : numbers) n %= ltcFramesPerDay(rate);
  return numbers;
}

TEST(LtcDecoder, ReadsEveryFrameAfterTheFirstAtEveryRate) {
  for (const int32_t sampleRate : {48000, 44100}) {
    for (const LtcRate rate : kAllRates) {
      SCOPED_TRACE(std::string(ltcRateName(rate)) + " at " + std::to_string(sampleRate));
      const Rendered r = renderFrames(rate, startFor(rate), 40, sampleRate);
      const std::vector<LtcDecoded> frames = decodeLtc(r.audio, sampleRate);
      EXPECT_EQ(ltcFrameNumbers(frames, rate), wrapped(ltcRun(r.start + 1, r.fullFrames - 1), rate));
      const double cell = sampleRate / (80.0 * ltcFps(rate));
      const double frameSamples = sampleRate / ltcFps(rate);
      for (size_t i = 0; i < frames.size(); ++i) {
        const LtcDecoded& f = frames[i];
        EXPECT_FALSE(f.reverse);
        EXPECT_EQ(f.fields.dropFrame, rate == kLtc2997Drop);
        EXPECT_EQ(f.atMs, 0.0);
        EXPECT_NEAR(f.cellSamples, cell, cell * 0.02);
        // The transition ending frame start+1+i, at the end of its last bit.
        EXPECT_NEAR(static_cast<double>(f.endSample), (i + 2) * frameSamples, 1.5);
      }
    }
  }
}

TEST(LtcDecoder, ThirtyFramesPerSecondHasTwentySampleCells) {
  const Rendered r = renderFrames(kLtc30, 0, 10, 48000);
  const std::vector<LtcDecoded> frames = decodeLtc(r.audio, 48000);
  ASSERT_FALSE(frames.empty());
  for (const LtcDecoded& f : frames) EXPECT_NEAR(f.cellSamples, 20.0, 0.05);
}

TEST(LtcDecoder, ReversedAudioReadsBackwards) {
  for (const LtcRate rate : kAllRates) {
    SCOPED_TRACE(ltcRateName(rate));
    Rendered r = renderFrames(rate, startFor(rate), 40, 48000);
    std::reverse(r.audio.begin(), r.audio.end());
    const std::vector<LtcDecoded> frames = decodeLtc(r.audio, 48000);
    EXPECT_EQ(ltcFrameNumbers(frames, rate), wrapped(ltcRun(r.start + r.fullFrames - 1, r.fullFrames - 1, -1), rate));
    for (const LtcDecoded& f : frames) EXPECT_TRUE(f.reverse);
  }
}

TEST(LtcDecoder, SignalLevelAndPolarityDoNotMatter) {
  const struct {
    float gain;
    float offset;  // a DC offset on top, which the filter removes
  } cases[] = {{0.001f, 0.0f}, {1.0f, 0.3f}, {-0.7f, -0.1f}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.gain);
    Rendered r = renderFrames(kLtc25, 100, 20, 48000);
    for (float& v : r.audio) v = v * c.gain + c.offset;
    EXPECT_EQ(ltcFrameNumbers(decodeLtc(r.audio, 48000), kLtc25), ltcRun(101, 19));
  }
}

TEST(LtcDecoder, SilenceAndNoiseYieldNoFrames) {
  EXPECT_TRUE(decodeLtc(std::vector<float>(48000, 0.0f), 48000).empty());
  // Just under the silence floor the level never settles.
  Rendered quiet = renderFrames(kLtc25, 0, 20, 48000);
  for (float& v : quiet.audio) v *= 0.0001f / 0.25f * 0.5f;
  EXPECT_TRUE(decodeLtc(quiet.audio, 48000).empty());
  std::mt19937 random(3);
  std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
  std::vector<float> noisy(480000);
  for (float& v : noisy) v = noise(random);
  EXPECT_TRUE(decodeLtc(noisy, 48000).empty());
}

TEST(LtcDecoder, NonFiniteSamplesDoNotStopDecoding) {
  Rendered r = renderFrames(kLtc25, 0, 30, 48000);
  const int64_t frame = 1920;
  r.audio[5 * frame + 100] = NAN;
  r.audio[12 * frame + 100] = INFINITY;
  r.audio[12 * frame + 101] = -INFINITY;
  const std::vector<int64_t> numbers = ltcFrameNumbers(decodeLtc(r.audio, 48000), kLtc25);
  // The frames hit are lost, the decoder keeps reading after them.
  ASSERT_FALSE(numbers.empty());
  EXPECT_EQ(numbers.back(), 29);
  EXPECT_EQ(std::count(numbers.begin(), numbers.end(), 20), 1);
}

// A dropout loses lock; the first frame read afterwards is the first one all of whose bits
// arrive after the signal is back. Lengths between 1.5 cells (36 samples) and the longest cell
// (120) make the tracked cell far too long, from which the decoder must find its way back.
TEST(LtcDecoder, DropoutLosesLockUntilTheNextWholeFrame) {
  const int32_t frame = 1920;
  const struct {
    int64_t from;
    int64_t length;
  } gaps[] = {
      {10 * frame + 700, 40}, {10 * frame + 700, 48}, {10 * frame + 700, 72},
      {10 * frame + 700, 110}, {10 * frame + 700, 600}, {11 * frame - 300, 600},
  };
  for (const auto& gap : gaps) {
    for (const bool hold : {false, true}) {  // silence, or the last value held
      SCOPED_TRACE(std::to_string(gap.length) + (hold ? " held" : " silent") + " samples at " +
                   std::to_string(gap.from));
      Rendered r = renderFrames(kLtc25, 0, 30, 48000);
      const float held = r.audio[static_cast<size_t>(gap.from - 1)];
      for (int64_t i = gap.from; i < gap.from + gap.length; ++i) {
        r.audio[static_cast<size_t>(i)] = hold ? held : 0.0f;
      }
      const int64_t damaged = gap.from / frame;
      const int64_t lastDamaged = (gap.from + gap.length) / frame;
      std::vector<int64_t> expected = ltcRun(1, damaged - 1);
      const std::vector<int64_t> after = ltcRun(lastDamaged + 1, 29 - lastDamaged);
      expected.insert(expected.end(), after.begin(), after.end());
      EXPECT_EQ(ltcFrameNumbers(decodeLtc(r.audio, 48000), kLtc25), expected);
    }
  }
}

TEST(LtcDecoder, GeneratorCommandsReadBackAtFrameBoundaries) {
  LtcOutputs outputs;
  LtcOutputs::Command c;
  std::snprintf(c.voiceId, sizeof c.voiceId, "tc");
  c.frame = 100;
  ASSERT_TRUE(outputs.post(c));
  std::vector<float> audio;
  const auto play = [&](int64_t samples) {
    std::vector<float> block(static_cast<size_t>(samples), 0.0f);
    outputs.render(block.data(), static_cast<int32_t>(samples), 1, 48000);
    audio.insert(audio.end(), block.begin(), block.end());
  };
  const auto post = [&](int32_t type, int64_t frame = 0) {
    LtcOutputs::Command k;
    k.type = type;
    std::snprintf(k.voiceId, sizeof k.voiceId, "tc");
    k.frame = frame;
    ASSERT_TRUE(outputs.post(k));
  };
  play(5 * 1920 + 333);
  post(LtcOutputs::kLocate, 7000);  // after frame 105
  play(5 * 1920);
  post(LtcOutputs::kPause);  // finishes frame 7004
  play(10 * 1920);
  post(LtcOutputs::kResume);
  play(6 * 1920 + 960);
  // Frame 105 is finished before the jump; 7004, the frame the voice pauses after, cannot be
  // read: the wave stops before its closing edge. Resumed, 7005 follows at once.
  std::vector<int64_t> expected = ltcRun(101, 5);
  for (int64_t n : ltcRun(7000, 4)) expected.push_back(n);
  for (int64_t n : ltcRun(7005, 6)) expected.push_back(n);
  EXPECT_EQ(ltcFrameNumbers(decodeLtc(audio, 48000), kLtc25), expected);
}

// The capture callback and the file decoder step whole blocks; they must read exactly what
// stepping sample by sample reads, wherever the blocks are cut.
TEST(LtcDecoder, BlocksReadExactlyAsSingleSamples) {
  std::mt19937 random(7);
  Rendered r = renderFrames(kLtc2997Drop, 1790, 60, 44100);
  std::normal_distribution<float> noise(0.0f, 0.02f);
  for (float& v : r.audio) v += noise(random);
  for (size_t i = 20000; i < 20100; ++i) r.audio[i] = 0.0f;  // and a dropout
  std::vector<float> stereo(r.audio.size() * 2, 0.5f);
  for (size_t i = 0; i < r.audio.size(); ++i) stereo[i * 2 + 1] = r.audio[i];

  const std::vector<LtcDecoded> single = decodeLtc(r.audio, 44100);
  ASSERT_GT(single.size(), 50u);
  LtcDecoder decoder(44100);
  std::vector<LtcDecoded> blocks;
  std::vector<int64_t> indices;
  const auto total = static_cast<int64_t>(r.audio.size());
  for (int64_t done = 0; done < total;) {
    const int64_t n = std::min<int64_t>(total - done, std::uniform_int_distribution<int64_t>(0, 3000)(random));
    decoder.process(stereo.data() + done * 2 + 1, n, 2, [&](const LtcDecoded& f, int64_t k) {
      blocks.push_back(f);
      indices.push_back(done + k);
    });
    done += n;
  }
  ASSERT_EQ(blocks.size(), single.size());
  for (size_t i = 0; i < single.size(); ++i) {
    EXPECT_EQ(ltcFramesFromFields(blocks[i].fields, kLtc2997Drop), ltcFramesFromFields(single[i].fields, kLtc2997Drop));
    EXPECT_EQ(blocks[i].endSample, single[i].endSample);
    EXPECT_EQ(blocks[i].cellSamples, single[i].cellSamples);
    // The completing sample is the one just after the edge.
    EXPECT_GE(indices[i], blocks[i].endSample);
    EXPECT_LE(indices[i], blocks[i].endSample + 1);
  }
}

TEST(LtcDecoder, ResetForgetsTheTrackingState) {
  Rendered r = renderFrames(kLtc25, 0, 10, 48000);
  LtcDecoder decoder(48000);
  LtcDecoded decoded;
  for (size_t i = 0; i < 5 * 1920 + 500; ++i) decoder.step(r.audio[i], decoded);
  decoder.reset();
  std::vector<int64_t> ends;
  for (size_t i = 5 * 1920 + 500; i < r.audio.size(); ++i) {
    if (decoder.step(r.audio[i], decoded)) ends.push_back(decoded.endSample);
  }
  // Samples count again from the reset; frame 5 was cut, 6..9 follow.
  ASSERT_EQ(ends.size(), 4u);
  EXPECT_NEAR(static_cast<double>(ends[0]), 7 * 1920 - (5 * 1920 + 500), 1.0);
}

} // namespace
} // namespace ku
