// planVoice: the region, first position and slices of a voice from its start options; and the rule
// by which a crosspoint sounds on a voice.

#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "engine/mixer/voice_plan.h"

namespace ku {
namespace {

// The tests fill a StartOptions, by hand or through withSlices, and hand it to planVoice with a
// sample rate, a media length in frames and a live flag. Results come back by two routes, the
// returned plan and the caller's slice array, of which only the entries below the plan's
// sliceCount count. Times go in as milliseconds and come out as frames, so 500 ms at 48000 Hz is
// frame 24000. The last test feeds single crosspoints to crosspointFault, which needs just the
// crosspoint and the source's channel count.
struct SliceSpec {
  double start;
  double end;
  int32_t plays;
};

// Slices are written by index and their number is kept apart in sliceCount, so a list has to fit
// the array in StartOptions. endTime stays at its default, which lets the plain region run to the
// end of the media.
StartOptions withSlices(double startTime, const std::vector<SliceSpec>& slices) {
  StartOptions options;
  options.startTime = startTime;
  options.sliceCount = static_cast<int32_t>(slices.size());
  for (size_t k = 0; k < slices.size(); ++k) {
    options.slices[k] = StartSlice{slices[k].start, slices[k].end, slices[k].plays};
  }
  return options;
}

TEST(PlanVoice, RegionWithoutSlices) {
  struct Case {
    const char* name;
    double startTime;
    double endTime;
    double length;
    double regionStart;
    double regionEnd;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Rows give milliseconds in and frames out. A start of 3000 ms would be frame 144000, so it is
  // held at the length, 96000. An end before the start gives an empty region at the start, 48000
  // to 48000, not a reversed one.
  const Case cases[] = {
      {"whole media", 0, -1, 96000, 0, 96000},
      {"start and end", 500, 1000, 96000, 24000, 48000},
      {"negative start", -300, -1, 96000, 0, 96000},
      {"any negative end", 0, -7, 96000, 0, 96000},
      {"end not a number", 0, nan, 96000, 0, 96000},
      {"end past the media", 0, 5000, 96000, 0, 96000},
      {"start past the media", 3000, -1, 96000, 96000, 96000},
      {"end before start", 1000, 500, 96000, 48000, 48000},
      {"length unknown", 1000, -1, 1e18, 48000, 1e18},
  };
  VoiceSlice slices[128];
  for (const Case& c : cases) {
    StartOptions options;
    options.startTime = c.startTime;
    options.endTime = c.endTime;
    const VoicePlan plan = planVoice(options, 48000, c.length, false, slices);
    EXPECT_EQ(plan.regionStart, c.regionStart) << c.name;
    EXPECT_EQ(plan.regionEnd, c.regionEnd) << c.name;
    // Without slices the voice begins where its region begins, so one expected value serves both.
    EXPECT_EQ(plan.position, c.regionStart) << c.name;
    EXPECT_EQ(plan.sliceCount, 0) << c.name;
  }
}

TEST(PlanVoice, FractionalFramesAreKept) {
  StartOptions options;
  options.startTime = 10.01;
  VoiceSlice slices[128];
  const VoicePlan plan = planVoice(options, 44100, 44100, false, slices);
  // The start is frame 441.441, so a plan that rounded to frame 441 would fail here.
  EXPECT_DOUBLE_EQ(plan.position, 10.01 * 44100 / 1000.0);
}

TEST(PlanVoice, SlicesPickTheCurrentOneAndKeepTheirNumbers) {
  VoiceSlice slices[128];
  const VoicePlan plan = planVoice(withSlices(500, {{0, 1000, 2}, {1000, 2000, 1}}), 48000, 480000, false, slices);
  ASSERT_EQ(plan.sliceCount, 2);
  EXPECT_EQ(plan.currentSlice, 0);
  EXPECT_EQ(plan.regionStart, 0);
  // The region is that of the current slice, not the span of the whole list: frame 24000 lies in
  // the slice from 0 to 48000, and the second slice's end at 96000 does not show.
  EXPECT_EQ(plan.regionEnd, 48000);
  EXPECT_EQ(plan.position, 24000);
  EXPECT_EQ(slices[0].plays, 2);
  EXPECT_EQ(slices[1].start, 48000);
  EXPECT_EQ(slices[1].end, 96000);

  // A skipped slice keeps its number in the request's list; -5 plays means until released.
  const VoicePlan skipping =
      planVoice(withSlices(1500, {{0, 1000, 0}, {1000, 2000, -5}, {3000, 4000, 1}}), 48000, 480000, false, slices);
  ASSERT_EQ(skipping.sliceCount, 2);
  // currentSlice counts the kept slices, while index holds the place in the request. 1500 ms is
  // frame 72000, inside the requested slice 1, which is kept slice 0 once the skipped one is gone.
  EXPECT_EQ(skipping.currentSlice, 0);
  EXPECT_EQ(slices[0].index, 1);
  EXPECT_EQ(slices[0].plays, -1);
  EXPECT_EQ(slices[1].index, 2);
  EXPECT_EQ(skipping.position, 72000);
}

TEST(PlanVoice, SliceEdgeCases) {
  VoiceSlice slices[128];
  // Only a skipped slice: nothing to play.
  VoicePlan plan = planVoice(withSlices(0, {{0, 1000, 0}}), 48000, 480000, false, slices);
  EXPECT_EQ(plan.sliceCount, 0);
  // An empty region is one whose two ends are equal; where it lies is checked by the table in
  // RegionsSlicesAndPositions.
  EXPECT_EQ(plan.regionStart, plan.regionEnd);

  // Every slice past the end of the media, none skipped: the plain region plays.
  plan = planVoice(withSlices(0, {{20000, 21000, 1}, {30000, 31000, 2}}), 48000, 480000, false, slices);
  EXPECT_EQ(plan.sliceCount, 0);
  EXPECT_EQ(plan.regionStart, 0);
  // The slices would begin at frames 960000 and 1440000, both beyond the 480000 frames of media,
  // so none is kept and the region is the whole media.
  EXPECT_EQ(plan.regionEnd, 480000);

  // Start past the last kept slice: with a skipped slice the region is empty ...
  plan = planVoice(withSlices(5000, {{0, 1000, 0}, {1000, 2000, 1}}), 48000, 480000, false, slices);
  EXPECT_EQ(plan.sliceCount, 0);
  EXPECT_EQ(plan.regionStart, plan.regionEnd);
  // ... without one the last slice plays from its start.
  plan = planVoice(withSlices(5000, {{0, 1000, 1}, {1000, 2000, 1}}), 48000, 480000, false, slices);
  EXPECT_EQ(plan.sliceCount, 2);
  EXPECT_EQ(plan.currentSlice, 1);
  // The start asked for was frame 240000; the position goes back to 48000, the start of the last
  // slice.
  EXPECT_EQ(plan.position, 48000);

  // A slice reaching past the media is cut to it.
  plan = planVoice(withSlices(0, {{9000, 20000, 1}}), 48000, 480000, false, slices);
  EXPECT_EQ(plan.sliceCount, 1);
  // The slice asks for frames 432000 to 960000 and ends at 480000 instead.
  EXPECT_EQ(plan.regionEnd, 480000);

  // A live input never has slices.
  plan = planVoice(withSlices(0, {{0, 1000, 2}}), 48000, 1e18, true, slices);
  EXPECT_EQ(plan.sliceCount, 0);
  EXPECT_EQ(plan.regionEnd, 1e18);
}

TEST(PlanVoice, RegionsSlicesAndPositions) {
  const double length = 240000;  // five seconds at 48 kHz
  StartOptions beyond;
  beyond.startTime = 6000;
  StartOptions toEnd;
  toEnd.startTime = 1000;
  toEnd.endTime = -5;
  StartOptions backwards;
  backwards.startTime = 2000;
  backwards.endTime = 1000;
  StartOptions negative;
  negative.startTime = -300;
  // The half millisecond matters: 1000.5 ms is frame 48024, where a whole 1000 ms would give
  // 48000.
  negative.endTime = 1000.5;
  StartOptions live = withSlices(0, {{0, 1000, 2}});

  struct Case {
    const char* what;
    StartOptions options;
    bool live;
    // The rows list the region's start and end, the position, the slice count and the current
    // slice, in that order.
    VoicePlan plan;
    // Start, end, plays and index of the slices expected in the caller's array; empty where the
    // plan has none.
    std::vector<VoiceSlice> slices;
  } cases[] = {
      {"start beyond the media: empty region at its end", beyond, false, {240000, 240000, 240000, 0, 0}, {}},
      {"negative end plays to the end", toEnd, false, {48000, 240000, 48000, 0, 0}, {}},
      {"end before start: empty region", backwards, false, {96000, 96000, 96000, 0, 0}, {}},
      {"negative start is 0, fractional frames kept", negative, false, {0, 48024, 0, 0, 0}, {}},
      {"two slices, start inside the first", withSlices(500, {{0, 1000, 2}, {1000, 2000, 1}}), false,
       {0, 48000, 24000, 2, 0}, {{0, 48000, 2, 0}, {48000, 96000, 1, 1}}},
      {"a skipped slice keeps its number", withSlices(1500, {{0, 1000, 0}, {1000, 2000, -7}}), false,
       {48000, 96000, 72000, 1, 0}, {{48000, 96000, -1, 1}}},
      {"the only slice skipped: empty region", withSlices(0, {{0, 1000, 0}}), false, {0, 0, 0, 0, 0}, {}},
      {"every slice past the end, none skipped: plain region", withSlices(100, {{6000, 7000, 1}}), false,
       {4800, 240000, 4800, 0, 0}, {}},
      {"start past the last slice with one skipped: empty", withSlices(3000, {{0, 500, 0}, {500, 1000, 1}}), false,
       {144000, 144000, 144000, 0, 0}, {}},
      {"start past the last slice: the last slice from its start", withSlices(3000, {{0, 500, 1}, {500, 1000, 1}}),
       false, {24000, 48000, 24000, 2, 1}, {{0, 24000, 1, 0}, {24000, 48000, 1, 1}}},
      {"a slice running past the end is cut there", withSlices(0, {{4000, 9000, 3}}), false,
       {192000, 240000, 192000, 1, 0}, {{192000, 240000, 3, 0}}},
      {"live voices have no slices", live, true, {0, 240000, 0, 0, 0}, {}},
  };
  for (const Case& c : cases) {
    VoiceSlice slices[128];
    const VoicePlan plan = planVoice(c.options, 48000, length, c.live, slices);
    EXPECT_DOUBLE_EQ(plan.regionStart, c.plan.regionStart) << c.what;
    EXPECT_DOUBLE_EQ(plan.regionEnd, c.plan.regionEnd) << c.what;
    EXPECT_DOUBLE_EQ(plan.position, c.plan.position) << c.what;
    EXPECT_EQ(plan.sliceCount, c.plan.sliceCount) << c.what;
    EXPECT_EQ(plan.currentSlice, c.plan.currentSlice) << c.what;
    // The count check above does not stop the test, so the loop also stops at the plan's own count
    // and does not read entries that planVoice did not fill.
    for (size_t i = 0; i < c.slices.size() && static_cast<int32_t>(i) < plan.sliceCount; ++i) {
      EXPECT_DOUBLE_EQ(slices[i].start, c.slices[i].start) << c.what << " #" << i;
      EXPECT_DOUBLE_EQ(slices[i].end, c.slices[i].end) << c.what << " #" << i;
      EXPECT_EQ(slices[i].plays, c.slices[i].plays) << c.what << " #" << i;
      EXPECT_EQ(slices[i].index, c.slices[i].index) << c.what << " #" << i;
    }
  }
}

TEST(CrosspointRule, WhatCanSoundOnAVoice) {
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  // Channels count from 0. {1, 31} on a two-channel source is therefore the last channel on both
  // sides and sounds, even at gain 0, while {2, 0} is one past the source and {0, 32} one past the
  // outputs.
  struct Case {
    Crosspoint crosspoint;
    int32_t sourceChannels;
    CrosspointFault fault;
  } cases[] = {
      {{0, 0, 1.0f}, 1, kCrosspointSounds},
      {{1, 31, 0.0f}, 2, kCrosspointSounds},
      {{2, 0, 1.0f}, 2, kCrosspointBeyondSource},
      {{0, 0, 1.0f}, 0, kCrosspointBeyondSource},
      {{31, 0, 1.0f}, 40, kCrosspointSounds},
      {{32, 0, 1.0f}, 40, kCrosspointBeyondSource},  // the mixer mixes a voice's first 32 channels
      {{0, 32, 1.0f}, 2, kCrosspointBeyondOutputs},
      {{0, 0, kNaN}, 2, kCrosspointGainNotFinite},
      {{0, 0, std::numeric_limits<float>::infinity()}, 2, kCrosspointGainNotFinite},
      // The first fault in this order decides: channels below 0, outputs, gain, the source.
      {{-1, 40, kNaN}, 2, kCrosspointNegativeChannel},
      {{5, -1, 1.0f}, 2, kCrosspointNegativeChannel},
      {{5, 40, kNaN}, 2, kCrosspointBeyondOutputs},
      {{5, 0, kNaN}, 2, kCrosspointGainNotFinite},
  };
  for (const Case& c : cases) {
    // Rows with several faults pin the order. {5, 40, NaN} on two channels breaks the output, gain
    // and source rules at once and must report the outputs.
    EXPECT_EQ(crosspointFault(c.crosspoint, c.sourceChannels), c.fault)
        << c.crosspoint.inputChannel << " -> " << c.crosspoint.outputChannel << " of " << c.sourceChannels;
  }
}

} // namespace
} // namespace ku
