#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "engine/mixer/voice_plan.h"

namespace ku {
namespace {

struct SliceSpec {
  double start;
  double end;
  int32_t plays;
};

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
    EXPECT_EQ(plan.position, c.regionStart) << c.name;
    EXPECT_EQ(plan.sliceCount, 0) << c.name;
  }
}

TEST(PlanVoice, FractionalFramesAreKept) {
  StartOptions options;
  options.startTime = 10.01;
  VoiceSlice slices[128];
  const VoicePlan plan = planVoice(options, 44100, 44100, false, slices);
  EXPECT_DOUBLE_EQ(plan.position, 10.01 * 44100 / 1000.0);
}

TEST(PlanVoice, SlicesPickTheCurrentOneAndKeepTheirNumbers) {
  VoiceSlice slices[128];
  const VoicePlan plan = planVoice(withSlices(500, {{0, 1000, 2}, {1000, 2000, 1}}), 48000, 480000, false, slices);
  ASSERT_EQ(plan.sliceCount, 2);
  EXPECT_EQ(plan.currentSlice, 0);
  EXPECT_EQ(plan.regionStart, 0);
  EXPECT_EQ(plan.regionEnd, 48000);
  EXPECT_EQ(plan.position, 24000);
  EXPECT_EQ(slices[0].plays, 2);
  EXPECT_EQ(slices[1].start, 48000);
  EXPECT_EQ(slices[1].end, 96000);

  // A skipped slice keeps its number in the request's list; -5 plays means until released.
  const VoicePlan skipping =
      planVoice(withSlices(1500, {{0, 1000, 0}, {1000, 2000, -5}, {3000, 4000, 1}}), 48000, 480000, false, slices);
  ASSERT_EQ(skipping.sliceCount, 2);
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
  EXPECT_EQ(plan.regionStart, plan.regionEnd);

  // Every slice past the end of the media, none skipped: the plain region plays.
  plan = planVoice(withSlices(0, {{20000, 21000, 1}, {30000, 31000, 2}}), 48000, 480000, false, slices);
  EXPECT_EQ(plan.sliceCount, 0);
  EXPECT_EQ(plan.regionStart, 0);
  EXPECT_EQ(plan.regionEnd, 480000);

  // Start past the last kept slice: with a skipped slice the region is empty ...
  plan = planVoice(withSlices(5000, {{0, 1000, 0}, {1000, 2000, 1}}), 48000, 480000, false, slices);
  EXPECT_EQ(plan.sliceCount, 0);
  EXPECT_EQ(plan.regionStart, plan.regionEnd);
  // ... without one the last slice plays from its start.
  plan = planVoice(withSlices(5000, {{0, 1000, 1}, {1000, 2000, 1}}), 48000, 480000, false, slices);
  EXPECT_EQ(plan.sliceCount, 2);
  EXPECT_EQ(plan.currentSlice, 1);
  EXPECT_EQ(plan.position, 48000);

  // A slice reaching past the media is cut to it.
  plan = planVoice(withSlices(0, {{9000, 20000, 1}}), 48000, 480000, false, slices);
  EXPECT_EQ(plan.sliceCount, 1);
  EXPECT_EQ(plan.regionEnd, 480000);

  // A live input never has slices.
  plan = planVoice(withSlices(0, {{0, 1000, 2}}), 48000, 1e18, true, slices);
  EXPECT_EQ(plan.sliceCount, 0);
  EXPECT_EQ(plan.regionEnd, 1e18);
}

} // namespace
} // namespace ku
