// planVoice: the region, first position and slices of a voice from its start options.

#include <gtest/gtest.h>

#include <initializer_list>

#include "engine/mixer/voice_plan.h"

namespace ku {
namespace {

// sliceCount serves as write index and final count, so the order in the list becomes the slice
// number that a plan later reports as index.
StartOptions withSlices(double startTime, std::initializer_list<StartSlice> slices) {
  StartOptions options;
  options.startTime = startTime;
  for (const StartSlice& slice : slices) options.slices[options.sliceCount++] = slice;
  return options;
}

TEST(PlanVoice, RegionsSlicesAndPositions) {
  // Times in the options are milliseconds, so one millisecond is 48 frames here: a start of 500
  // lands on frame 24000.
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
  // 1000.5 ms is 48024 frames; rounding to whole milliseconds first would give 48000 or 48048 and
  // fail the case.
  negative.endTime = 1000.5;
  // For a voice that is not live this slice would end the region at frame 48000. The live case
  // expects 240000, which shows that the slice is ignored.
  StartOptions live = withSlices(0, {{0, 1000, 2}});

  struct Case {
    const char* what;
    StartOptions options;
    bool live;
    VoicePlan plan;
    // Expected start, end, plays and index. A slice with 0 plays is dropped, and a negative count
    // such as -7 is stored as -1.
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
    // planVoice writes the kept slices here from the front; entries at or beyond plan.sliceCount
    // are not compared.
    VoiceSlice slices[128];
    const VoicePlan plan = planVoice(c.options, 48000, length, c.live, slices);
    EXPECT_DOUBLE_EQ(plan.regionStart, c.plan.regionStart) << c.what;
    EXPECT_DOUBLE_EQ(plan.regionEnd, c.plan.regionEnd) << c.what;
    EXPECT_DOUBLE_EQ(plan.position, c.plan.position) << c.what;
    EXPECT_EQ(plan.sliceCount, c.plan.sliceCount) << c.what;
    EXPECT_EQ(plan.currentSlice, c.plan.currentSlice) << c.what;
    // A wrong sliceCount has been reported above without ending the test, so the loop stops at the
    // shorter of the two lists and reads past neither.
    for (size_t i = 0; i < c.slices.size() && static_cast<int32_t>(i) < plan.sliceCount; ++i) {
      EXPECT_DOUBLE_EQ(slices[i].start, c.slices[i].start) << c.what << " #" << i;
      EXPECT_DOUBLE_EQ(slices[i].end, c.slices[i].end) << c.what << " #" << i;
      EXPECT_EQ(slices[i].plays, c.slices[i].plays) << c.what << " #" << i;
      EXPECT_EQ(slices[i].index, c.slices[i].index) << c.what << " #" << i;
    }
  }
}

} // namespace
} // namespace ku
