/*
 * Renders short synthetic sources through the mixer and compares the samples with values worked
 * out by hand: gains, resampling, loops, slices, fades, live inputs and streams. A typical test
 * builds a harness for a channel count and device rate, applies a start command, renders, then
 * looks at the samples and the voice. Output is interleaved. Rendering goes on from where the last
 * call stopped, so indices after a second render count from that point. Events pile up until
 * taken, so some tests empty them first.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "support/mixer_harness.h"

namespace ku {
namespace {

using test::MixerHarness;
using test::constantFrames;
using test::rampFrames;

constexpr double kPi = 3.14159265358979323846;

// Mono is spread with equal power: the angle is (pan + 1) * pi / 4, so pan 0.5 gives 67.5 degrees,
// about 0.38 left and 0.92 right. With two channels pan is a balance that only lowers the side it
// moves away from: 0.5 gives about 0.71 left and leaves the right at 1. The three-channel case
// follows the stereo law.
TEST(MixerPan, LawForMonoAndStereoSources) {
  struct Case {
    int32_t channels;
    double pan;
    double left;
    double right;
  };
  const Case cases[] = {
      {1, 0.0, std::sqrt(0.5), std::sqrt(0.5)},
      {1, -1.0, 1.0, 0.0},
      {1, 0.5, std::cos(1.5 * kPi / 4), std::sin(1.5 * kPi / 4)},
      {2, 0.0, 1.0, 1.0},
      {2, -1.0, 1.0, 0.0},
      {2, -7.0, 1.0, 0.0},  // limited to -1
      {2, 0.5, std::cos(kPi / 4), 1.0},
      {3, 1.0, 0.0, 1.0},
  };
  for (const Case& c : cases) {
    MixerHarness h(2, 48000);
    StartOptions options;
    options.pan = c.pan;
    std::vector<float> values(static_cast<size_t>(c.channels), 0.5f);
    h.apply(h.start("a", h.entry(constantFrames(100, values), c.channels, 48000), options));
    const std::vector<float> out = h.render(4);
    EXPECT_NEAR(out[0], 0.5 * c.left, 1e-7) << c.channels << " channels at pan " << c.pan;
    EXPECT_NEAR(out[1], 0.5 * c.right, 1e-7) << c.channels << " channels at pan " << c.pan;
  }
}

TEST(MixerRouting, DefaultRoutingAcrossChannelCounts) {
  // A stereo file on a one-channel device plays its first channel only.
  MixerHarness mono(1, 48000);
  mono.apply(mono.start("a", mono.entry(constantFrames(10, {0.25f, 0.75f}), 2, 48000)));
  EXPECT_EQ(mono.render(2)[0], 0.25f);

  // Three channels on four outputs: the pan law on the first two, silence beyond the source.
  MixerHarness wide(4, 48000);
  StartOptions options;
  options.pan = -1.0;
  wide.apply(wide.start("a", wide.entry(constantFrames(10, {0.1f, 0.2f, 0.3f}), 3, 48000), options));
  const std::vector<float> out = wide.render(1);
  EXPECT_EQ(out[0], 0.1f);
  EXPECT_EQ(out[1], 0.0f);
  EXPECT_EQ(out[2], 0.3f);
  EXPECT_EQ(out[3], 0.0f);
}

TEST(MixerRouting, CrosspointsSumInListOrderWithoutPan) {
  MixerHarness h(2, 48000);
  StartOptions options;
  options.pan = -1.0;
  options.volume = 0.5;
  options.defaultRouting = false;
  options.crosspointCount = 5;
  // A crosspoint is source channel, output, gain. Output 0 gets (0.5 * 2 + 0.25 * 1) * 0.5 = 0.625
  // and output 1 gets 0.25 * 0.5 * 0.5 = 0.0625, the last factor being the volume. Pan -1 would
  // have silenced output 1, so its sound shows that pan is ignored here.
  options.crosspoints[0] = {1, 0, 2.0f};
  options.crosspoints[1] = {0, 0, 1.0f};
  options.crosspoints[2] = {0, 1, 0.5f};
  options.crosspoints[3] = {5, 1, 1.0f};   // no such source channel
  options.crosspoints[4] = {0, 40, 1.0f};  // no such output
  h.apply(h.start("a", h.entry(constantFrames(10, {0.25f, 0.5f}), 2, 48000), options));
  std::vector<float> out = h.render(2);
  EXPECT_EQ(out[0], 0.625f);
  EXPECT_EQ(out[1], 0.0625f);

  // A routing command takes effect on the next frame, without a fade.
  Command routing = MixerHarness::command(kCmdRouting, "a");
  routing.defaultRouting = true;
  EXPECT_TRUE(h.apply(routing).applied);
  out = h.render(1);
  // The pan given at the start was kept and applies again: 0.25 * 0.5 on output 0, nothing on
  // output 1.
  EXPECT_EQ(out[0], 0.125f);
  EXPECT_EQ(out[1], 0.0f);
}

// Reference of linear interpolation through a mono source at a constant step.
float interpolated(const std::vector<float>& src, double p) {
  const auto i = static_cast<int64_t>(std::floor(p));
  const double t = p - static_cast<double>(i);
  // A whole position returns its frame without touching the next one; for other positions frame i
  // + 1 must exist. The blend is computed in double and rounded to float once, since the result is
  // compared for equality.
  if (t == 0.0) return src[static_cast<size_t>(i)];
  const double a = src[static_cast<size_t>(i)];
  const double b = src[static_cast<size_t>(i) + 1];
  return static_cast<float>(a + (b - a) * t);
}

TEST(MixerRate, InterpolatesAcrossSampleRates) {
  struct Case {
    int32_t sourceRate;
    double rate;
    double step;
  };
  const Case cases[] = {
      {44100, 1.0, 44100.0 / 48000},
      {44100, 0.0, 44100.0 / 48000},  // not above 0: plays at 1
      {22050, 1.5, 1.5 * 22050 / 48000},
      {96000, 1.0, 2.0},
  };
  const std::vector<float> src = rampFrames(20000, 1, 1.0f / 1024);
  for (const Case& c : cases) {
    MixerHarness h(1, 48000);
    StartOptions options;
    options.rate = c.rate;
    h.apply(h.start("a", h.entry(src, 1, c.sourceRate), options));
    const std::vector<float> out = h.renderFrames(3000, 700);
    // The position is summed step by step, not computed as k * step: the samples are compared for
    // equality, so the reference must collect the same rounding as the mixer. At 44100 Hz the step
    // is 0.91875.
    double p = 0.0;
    for (int64_t k = 0; k < 3000; ++k) {
      ASSERT_EQ(out[static_cast<size_t>(k)], interpolated(src, p)) << "source rate " << c.sourceRate << " frame " << k;
      p += c.step;
    }
  }
}

TEST(MixerRate, LastFrameOfTheMediaIsHeld) {
  MixerHarness h(1, 48000);
  const std::vector<float> src = rampFrames(100, 1, 0.01f);
  h.apply(h.start("a", h.entry(src, 1, 44100)));
  const std::vector<float> out = h.render(120);
  // Past frame 98 the position lies between the last frame and the end: the last frame is held.
  const auto lastMixed = static_cast<int64_t>(std::ceil(100 * 48000.0 / 44100)) - 1;
  // 100 * 48000 / 44100 is 108.84, so output frame 108 is the last inside the media, at source
  // position 99.225. There is no frame 100 to blend towards. Output frame 109 would be at 100.14
  // and is silent.
  EXPECT_EQ(out[static_cast<size_t>(lastMixed)], src[99]);
  EXPECT_EQ(out[static_cast<size_t>(lastMixed) + 1], 0.0f);
}

TEST(MixerLoop, CountedLoopsPlayTheRegionAgainAndEnd) {
  MixerHarness h(1, 48000);
  StartOptions options;
  // loopCount counts the repeats after the first pass: 2 gives three passes, 3000 frames, and an
  // end at 62.5 ms.
  options.loopCount = 2;
  h.apply(h.start("a", h.entry(constantFrames(1000, {0.5f}), 1, 48000), options));
  const std::vector<float> out = h.renderFrames(4000);
  EXPECT_EQ(out[2999], 0.5f);
  EXPECT_EQ(out[3000], 0.0f);
  std::vector<Event> events = h.takeEvents();
  bool ended = false;
  for (const Event& e : events) {
    if (e.type != kEventEnded) continue;
    ended = true;
    EXPECT_EQ(e.loopsCompleted, 2);
    EXPECT_DOUBLE_EQ(e.at, 3000 * 1000.0 / 48000);
  }
  EXPECT_TRUE(ended);

  MixerHarness endless(1, 48000);
  options.loopCount = -1;
  endless.apply(endless.start("a", endless.entry(constantFrames(1000, {0.5f}), 1, 48000), options));
  endless.renderFrames(10000);
  ASSERT_NE(endless.voice("a"), nullptr);
  EXPECT_EQ(endless.voice("a")->loopsDone, 10);
  // The constant source has equal values on both sides of the wrap. The ramp in
  // ShortRegionsCrossfadeOverHalfTheirLength also loops its whole file and does crossfade, so the
  // sample values decide, not the region.
  EXPECT_EQ(endless.voice("a")->joinLeft, 0) << "a seamless loop needs no crossfade";
}

TEST(MixerLoop, CrossfadeAtAWrapThatJumps) {
  MixerHarness h(1, 48000);
  StartOptions options;
  options.loopCount = 1;
  options.endTime = 25.0;  // 1200 frames of a longer file
  const std::vector<float> src = rampFrames(2400, 1, 1.0f / 4096);
  h.apply(h.start("a", h.entry(src, 1, 48000), options));
  const std::vector<float> out = h.renderFrames(2600);
  EXPECT_EQ(out[1199], src[1199]);
  // The join lasts 144 frames, 3 ms at 48 kHz, with equal power gains taken at the middle of each
  // frame: the angle runs from about 0.3 to 89.7 degrees. The outgoing side reads on through
  // frames 1200 to 1343 while the incoming side already plays the new pass from frame 0.
  for (int32_t k = 0; k < 144; ++k) {
    const double a = (k + 0.5) / 144 * (kPi / 2);
    const auto expected = static_cast<float>(src[static_cast<size_t>(k)] * std::sin(a) +
                                             src[static_cast<size_t>(1200 + k)] * std::cos(a));
    ASSERT_EQ(out[static_cast<size_t>(1200 + k)], expected) << "crossfade frame " << k;
  }
  // The crossfade lies inside the second pass and does not shorten it: that pass still ends at
  // output frame 2399.
  EXPECT_EQ(out[1200 + 144], src[144]);
  EXPECT_EQ(out[2399], src[1199]);
  EXPECT_EQ(out[2400], 0.0f);
}

TEST(MixerLoop, ShortRegionsCrossfadeOverHalfTheirLength) {
  MixerHarness h(1, 48000);
  StartOptions options;
  options.loopCount = -1;
  // The whole file is the region: the outgoing side has nothing to read past its end, so the
  // crossfade holds the last frame.
  const std::vector<float> src = rampFrames(100, 1, 0.01f);
  h.apply(h.start("a", h.entry(src, 1, 48000), options));
  const std::vector<float> out = h.render(101);
  const Voice* v = h.voice("a");
  // A join takes at most half the region, so 100 frames allow 50 instead of 144. The 101st
  // rendered frame is the first of the join, which leaves 49.
  EXPECT_EQ(v->joinLength, 50);
  EXPECT_EQ(v->joinLeft, 49);
  EXPECT_EQ(v->joinSource, kJoinFrozenTail);
  const double a = 0.5 / 50 * (kPi / 2);
  EXPECT_EQ(out[100], static_cast<float>(src[0] * std::sin(a) + src[99] * std::cos(a)));
}

// A loop that ends a little before the end of its file fades out through the frames past the loop
// end; where the file ends first the outgoing side holds its last frame. At no wrap may the output
// step by much more than the sine itself steps at that rate (silence in mid-fade stepped by about
// 19 times as much).
TEST(MixerLoop, AWrapNearTheEndOfTheFileDoesNotClick) {
  constexpr int64_t kFileFrames = 3000;
  // Frame 2999 falls at 25.74 cycles, where the sine is close to -1, so a cut to silence there
  // would jump by nearly the full 0.5.
  constexpr double kHz = 412;  // the last frame of the file lies near a crest
  constexpr double kAmplitude = 0.5;
  std::vector<float> src(kFileFrames);
  for (int64_t f = 0; f < kFileFrames; ++f) {
    src[static_cast<size_t>(f)] = static_cast<float>(kAmplitude * std::sin(2 * kPi * kHz * static_cast<double>(f) / 48000));
  }
  const int64_t gaps[] = {1, 2, 7, 50, 143, 200};
  const double rates[] = {0.5, 0.77, 1.0, 1.3, 2.0};
  for (int64_t gap : gaps) {
    for (double rate : rates) {
      MixerHarness h(1, 48000);
      StartOptions options;
      options.loopCount = -1;
      options.rate = rate;
      options.endTime = static_cast<double>(kFileFrames - gap) * 1000.0 / 48000;
      h.apply(h.start("a", h.entry(src, 1, 48000), options));
      const std::vector<float> out = h.renderFrames(static_cast<int64_t>(4 * kFileFrames / rate));
      // The largest step between neighbouring samples of this sine, about 0.027 at rate 1, against
      // a limit of 0.081. Some margin is needed because the two sides of a crossfade add their
      // steps, up to 1.41 times one side, while the gains move too.
      const double signalStep = kAmplitude * 2 * std::sin(kPi * kHz * rate / 48000);
      double largest = 0;
      for (size_t k = 1; k < out.size(); ++k) largest = std::max(largest, std::fabs(double{out[k]} - out[k - 1]));
      EXPECT_GE(h.voice("a")->loopsDone, 3);
      EXPECT_LT(largest, 3 * signalStep) << "loop end " << gap << " frames before the end, rate " << rate;
    }
  }
}

// Appends the slices in order, with sliceCount as write index and final count. A slice is start
// and end in ms and a number of passes: 2 means two passes in all, unlike loopCount, which counts
// only repeats, and -1 repeats until a release.
StartOptions slicedOptions(std::initializer_list<StartSlice> slices) {
  StartOptions options;
  for (const StartSlice& s : slices) options.slices[options.sliceCount++] = s;
  return options;
}

TEST(MixerSlices, RepeatThenAdjacentSliceThenEnd) {
  MixerHarness h(1, 48000);
  const std::vector<float> src = rampFrames(4800, 1, 1.0f / 8192);
  h.apply(h.start("a", h.entry(src, 1, 48000), slicedOptions({{0, 10, 2}, {10, 20, 1}})));
  const std::vector<float> out = h.renderFrames(2000);
  EXPECT_EQ(out[479], src[479]);
  EXPECT_NE(out[480], src[0]) << "the repeat crossfades: its end and start differ";
  EXPECT_EQ(out[480 + 144], src[144]);
  // After two passes of 480 frames the position is 480, just where the second slice starts, so
  // nothing jumps and no crossfade is mixed in.
  EXPECT_EQ(out[960], src[480]) << "the adjacent slice plays straight on";
  EXPECT_EQ(out[1439], src[959]);
  EXPECT_EQ(out[1440], 0.0f);
  bool ended = false;
  for (const Event& e : h.takeEvents()) {
    if (e.type != kEventEnded) continue;
    ended = true;
    EXPECT_EQ(e.reason, kEndComplete);
    // Only the repeat of the first slice counts as a loop; moving on to the next slice does not.
    EXPECT_EQ(e.loopsCompleted, 1);
    EXPECT_DOUBLE_EQ(e.at, 1440 * 1000.0 / 48000);
  }
  EXPECT_TRUE(ended);
}

TEST(MixerSlices, RepeatUntilReleased) {
  for (const bool stopAtSliceEnd : {false, true}) {
    MixerHarness h(1, 48000);
    const std::vector<float> src = constantFrames(4800, {0.5f});
    h.apply(h.start("a", h.entry(src, 1, 48000), slicedOptions({{0, 10, -1}, {10, 20, 1}})));
    h.renderFrames(2000);
    // 2000 frames are four passes of 480 and 80 frames of a fifth, and slicePass is 4 during that
    // fifth pass.
    EXPECT_EQ(h.voice("a")->loopsDone, 4);
    EXPECT_EQ(h.voice("a")->slicePass, 4);

    Command release = MixerHarness::command(kCmdRelease, "a");
    release.stopAtSliceEnd = stopAtSliceEnd;
    const Event ack = h.apply(release);
    EXPECT_TRUE(ack.applied);
    EXPECT_EQ(ack.voices, 1);
    const std::vector<float> out = h.renderFrames(2000);
    // The current pass ends at frame 2400; the next slice adds 480 frames unless the release stops.
    const int64_t end = stopAtSliceEnd ? 2400 : 2880;
    // This output starts at frame 2000, so the end falls at index 400 with the stop and at 880
    // without it.
    EXPECT_EQ(out[static_cast<size_t>(end - 2000 - 1)], 0.5f) << stopAtSliceEnd;
    EXPECT_EQ(out[static_cast<size_t>(end - 2000)], 0.0f) << stopAtSliceEnd;
  }
}

TEST(MixerFades, EachCurveShapesTheVolumeFade) {
  CurveTable table;
  table.count = 3;
  table.points[1] = 0.1f;
  table.points[2] = 1.0f;
  struct Case {
    Curve curve;
    double halfWay;  // the shape at progress 0.5
  };
  const Case cases[] = {
      {kCurveLinear, 0.5},
      {kCurveSCurve, 0.5},
      {kCurveLogarithmic, (1.0 - std::exp(-2.0)) / (1.0 - std::exp(-4.0))},
      {kCurveCustom, static_cast<double>(0.1f)},
  };
  for (const Case& c : cases) {
    MixerHarness h(1, 48000);
    h.apply(h.start("a", h.entry(constantFrames(4800, {1.0f}), 1, 48000)));
    Command fade = MixerHarness::command(kCmdFade, "a");
    fade.param = kFadeVolume;
    fade.value = 0.0;
    fade.durationMs = 10;  // 480 frames from 1 down to 0
    fade.curve = c.curve;
    fade.shape = table;
    h.apply(fade);
    const std::vector<float> out = h.render(600);
    EXPECT_EQ(out[0], 1.0f) << c.curve;
    // The level is 1 - shape because the fade runs from 1 to 0, and frame 240 of 480 is progress
    // 0.5. The logarithmic shape is about 0.88 there, so the output is about 0.12; the custom
    // table's middle point gives 0.9. The two ends are compared exactly: the fade begins at the
    // old level and lands on its target.
    EXPECT_FLOAT_EQ(out[240], static_cast<float>(1.0 - c.halfWay)) << c.curve;
    EXPECT_EQ(out[480], 0.0f) << c.curve;
    EXPECT_EQ(out[599], 0.0f) << c.curve;
  }
}

TEST(MixerLive, AVoiceWithoutItsInputBlockIsSilentAndKeepsTime) {
  MixerHarness h(2, 48000);
  StartOptions options;
  options.inputSlot = 3;
  options.inputChannelCount = 2;
  options.inputChannels[1] = 5;
  options.sliceCount = 1;  // a live voice never has slices
  options.slices[0] = {0, 10, 2};
  ASSERT_TRUE(h.apply(h.start("live", nullptr, options)).applied);
  const Voice* v = h.voice("live");
  EXPECT_EQ(v->sourceRate, 48000);
  EXPECT_EQ(v->sliceCount, 0);
  EXPECT_TRUE(v->extended);
  EXPECT_EQ(MixerProbe::inputMaps(*h.mixer)[0][1], 5);
  const std::vector<float> out = h.renderFrames(5000);
  // A live voice does not wait for its data: the position moves on through the silence and no
  // underrun is counted. A streamed voice does the opposite.
  EXPECT_EQ(v->position, 5000.0) << "one frame per frame";
  EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float x) { return x == 0.0f; }));
  EXPECT_EQ(MixerProbe::underruns(*h.mixer).load(), 0);
}

// A stream slot of the pool filled by hand: frames [0, written) of a ramp.
struct HandStream {
  // Binds the pool's own slot to storage owned here, so this object must outlive any rendering
  // that reads the slot. The ring gets its memory before the slot is marked active.
  HandStream(StreamPool& pool, int32_t index, int64_t capacity, int32_t channels)
      : slot(*pool.at(index)), storage(static_cast<size_t>(capacity * channels)) {
    slot.channels = channels;
    slot.sampleRate = 48000;
    slot.ringFrames = capacity;
    slot.ring.configure(storage.data(), capacity, channels, 48000);
    slot.active.store(true);
  }
  // upTo is an absolute frame number, not a count: write(1000) then write(3000) adds frames 1000
  // to 2999. It must not lie below what is already written, nor more than the capacity past what
  // the reader has consumed, or unread frames are overwritten.
  void write(int64_t upTo) {
    const int64_t from = slot.ring.written();
    for (int64_t f = from; f < upTo; ++f) {
      for (int32_t c = 0; c < slot.channels; ++c) {
        storage[static_cast<size_t>(slot.ring.slotOf(f) * slot.channels + c)] = value(f, c);
      }
    }
    slot.ring.commit(upTo - from);
  }
  // Never 0, so a 0.0 in the output means silence: frame 0 gives 0.001 on channel 0 and 0.002 on
  // channel 1. The pattern repeats after 1000 frames.
  static float value(int64_t f, int32_t c) { return static_cast<float>(f % 1000) / 1000.0f + 0.001f * (c + 1); }
  StreamSlot& slot;
  std::vector<float> storage;
};

TEST(MixerStream, ReadsTheRingAndWaitsThroughAnUnderrun) {
  MixerHarness h(2, 48000);
  HandStream stream(*h.pool, 0, 4096, 2);
  stream.write(1000);
  Command start = h.start("s", nullptr);
  start.streamSlot = 0;
  start.sourceFrames = -1;
  h.apply(start);
  EXPECT_EQ(h.voice("s")->streamBytes, stream.slot.bytes());

  std::vector<float> out = h.render(1100);
  EXPECT_EQ(out[0], HandStream::value(0, 0));
  EXPECT_EQ(out[999 * 2 + 1], HandStream::value(999, 1));
  EXPECT_EQ(out[1000 * 2], 0.0f);
  // Underruns are counted in output frames, not in samples or blocks: 1100 asked for, 1000
  // written.
  EXPECT_EQ(MixerProbe::underruns(*h.mixer).load(), 100);
  EXPECT_EQ(stream.slot.underrunCount.load(), 100);
  EXPECT_EQ(h.voice("s")->position, 1000.0) << "the voice waits for its data";
  // The reader gives frames back only up to one before its position, so frame 999 stays in the
  // ring.
  EXPECT_EQ(stream.slot.ring.consumed(), 999);

  stream.write(3000);
  out = h.render(10);
  EXPECT_EQ(out[0], HandStream::value(1000, 0));

  // The end of the stream's data ends the voice as complete.
  stream.slot.eof.store(true);
  h.takeEvents();
  out = h.render(3000);
  // Ten of the 2000 new frames have played already, so index 1989 is frame 2999, the last one
  // written.
  EXPECT_EQ(out[1989 * 2], HandStream::value(2999, 0));
  EXPECT_EQ(out[1990 * 2], 0.0f);
  const std::vector<Event> events = h.takeEvents();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0].type, kEventEnded);
  EXPECT_EQ(events[0].reason, kEndComplete);
  const std::vector<ReclaimItem> back = h.takeReclaims();
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].streamSlot, 0);
}

// A stream whose decoder died ends its voice with an error event and the reason "error", once the
// frames that did arrive have played.
TEST(MixerStream, ADecoderFailureEndsTheVoiceWithAnError) {
  MixerHarness h(2, 48000);
  HandStream stream(*h.pool, 0, 4096, 2);
  stream.write(1000);
  Command start = h.start("s", nullptr);
  start.streamSlot = 0;
  start.sourceFrames = -1;
  h.apply(start);
  // eof alone would end the voice as complete; failed set beside it turns the same end into an
  // error.
  stream.slot.failed.store(true);
  stream.slot.eof.store(true);
  h.takeEvents();
  const std::vector<float> out = h.render(1100);
  EXPECT_EQ(out[999 * 2], HandStream::value(999, 0));
  const std::vector<Event> events = h.takeEvents();
  const auto error = std::find_if(events.begin(), events.end(), [](const Event& e) { return e.type == kEventError; });
  const auto ended = std::find_if(events.begin(), events.end(), [](const Event& e) { return e.type == kEventEnded; });
  ASSERT_NE(error, events.end());
  ASSERT_NE(ended, events.end());
  EXPECT_LT(error, ended) << "the error comes before the end";
  EXPECT_STREQ(error->code, "decode");
  EXPECT_STREQ(error->cueId, "s");
  EXPECT_EQ(ended->reason, kEndError);
  EXPECT_NEAR(ended->at, 1000.0 * 1000.0 / 48000.0, 1e-9);
}

TEST(MixerStream, StartOutsideTheRingAsksForASeek) {
  MixerHarness h(2, 48000);
  HandStream stream(*h.pool, 6, 4096, 2);
  stream.write(4096);
  StartOptions options;
  options.startTime = 1000;  // frame 48000, far past the ring
  Command start = h.start("s", nullptr, options);
  start.streamSlot = 6;
  start.sourceFrames = 480000;
  h.apply(start);
  // No render is needed: applying the start already asks for the seek. The ring holds frames 0 to
  // 4095 and 1000 ms is frame 48000. Without an end time the region runs to the source length.
  EXPECT_EQ(stream.slot.ring.seekRequest.load(), 48000);
  EXPECT_EQ(stream.slot.regionStart.load(), 48000);
  EXPECT_EQ(stream.slot.regionEnd.load(), 480000);
}

} // namespace
} // namespace ku
