// The checks every start runs before anything is opened or pinned: one table for both kinds of
// start, each case with the kind it applies to. The verbs' own tests keep only what the verb
// adds (the prepared record, the media's or input's channels, what stays open after a refusal).

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>

#include "engine/start_checks.h"

namespace ku {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// For cases whose fault lies outside the options (cue id, time, channel count) or that pass with
// the options as they stand.
void noChange(StartOptions&) {}

// Each case applies its edit to fresh default options, so those defaults must themselves pass or
// the accepted cases would fail. Where a case has two faults, the expected message also fixes the
// order of the checks: a live start with a fade-in of -1 and 0 channels must be refused for the
// fade-in. The same fade-in is accepted for a media file.
TEST(ValidStart, RefusesEachFaultWithItsOwnWordsAndAcceptsTheBounds) {
  constexpr StartKind kMedia = StartKind::mediaFile;
  constexpr StartKind kLive = StartKind::liveInput;
  struct Case {
    const char* name;
    StartKind kind;
    // The length limit is tested from both sides: 63 characters pass and 64 are refused.
    std::string cueId;
    double whenMs;
    // Media cases pass 0 here and some are accepted, so the range of 1 to 32 binds live starts
    // only.
    size_t liveChannels;
    // A plain function pointer, so a case's lambda cannot capture anything.
    void (*edit)(StartOptions&);
    const char* message;  // null: accepted
  } cases[] = {
      {"empty cue id", kLive, "", 0, 1, noChange, "missing or over-long cue id"},
      {"cue id of 64 bytes", kLive, std::string(64, 'c'), 0, 1, noChange, "missing or over-long cue id"},
      {"cue id of 63 bytes", kMedia, std::string(63, 'c'), 0, 0, noChange, nullptr},
      {"time not finite", kLive, "live", kNaN, 1, noChange, "start options contain a non-finite value"},
      {"volume not finite", kMedia, "a", 0, 0, [](StartOptions& o) { o.volume = std::nan(""); },
       "start options contain a non-finite value"},
      {"volume infinite, live", kLive, "live", 0, 1, [](StartOptions& o) { o.volume = kInf; },
       "start options contain a non-finite value"},
      {"negative fade-in, live", kLive, "live", 0, 1, [](StartOptions& o) { o.fadeInDuration = -1; },
       "start options contain a non-finite value"},
      {"negative fade-in before the channels, live", kLive, "live", 0, 0,
       [](StartOptions& o) { o.fadeInDuration = -1; }, "start options contain a non-finite value"},
      {"negative fade-in, media", kMedia, "a", 0, 0, [](StartOptions& o) { o.fadeInDuration = -1; }, nullptr},
      {"rate", kMedia, "a", 0, 0, [](StartOptions& o) { o.rate = 0; }, "playback rate must be greater than zero"},
      {"loops", kMedia, "a", 0, 0, [](StartOptions& o) { o.loopCount = -2; }, "loop count must be -1 or greater"},
      {"no channels", kLive, "live", 0, 0, noChange, "a live input takes 1 to 32 channels"},
      {"33 channels", kLive, "live", 0, 33, noChange, "a live input takes 1 to 32 channels"},
      {"32 channels", kLive, "live", 0, 32, noChange, nullptr},
      {"crosspoints, media", kMedia, "a", 0, 0, [](StartOptions& o) { o.crosspointCount = 65; },
       "too many crosspoints"},
      {"crosspoints, live", kLive, "live", 0, 1, [](StartOptions& o) { o.crosspointCount = 65; },
       "too many crosspoints"},
      {"negative start", kMedia, "a", 0, 0, [](StartOptions& o) { o.startTime = -1; },
       "start time cannot be negative"},
      {"patch 16, media", kMedia, "a", 0, 0, [](StartOptions& o) { o.patch = 16; }, "there is no output patch 16"},
      {"patch 16, live", kLive, "live", 0, 1, [](StartOptions& o) { o.patch = 16; }, "there is no output patch 16"},
      {"patch 15", kMedia, "a", 0, 0, [](StartOptions& o) { o.patch = 15; }, nullptr},
      {"one-point shape, media", kMedia, "a", 0, 0, [](StartOptions& o) { o.fadeInShape.count = 1; },
       "a fade shape has 2 to 65 points"},
      {"one-point shape, live", kLive, "live", 0, 1, [](StartOptions& o) { o.fadeInShape.count = 1; },
       "a fade shape has 2 to 65 points"},
      {"shape point",
       kMedia, "a", 0, 0,
       [](StartOptions& o) {
         // A count of 2 is the smallest allowed, so the shape gets past the count check and only
         // the point just above 1 can refuse it.
         o.fadeInShape.count = 2;
         o.fadeInShape.points[1] = 1.01f;
       },
       "a fade shape's points are shares from 0 to 1"},
      {"empty slice",
       kMedia, "a", 0, 0,
       [](StartOptions& o) {
         // The slice starts and ends at 100, which makes it empty. The message counts from 1, so
         // slices[0] is reported as slice 1.
         o.sliceCount = 1;
         o.slices[0] = {100, 100, 1};
       },
       "slice 1 must end after it starts"},
      {"slice order",
       kMedia, "a", 0, 0,
       [](StartOptions& o) {
         // Each slice is valid alone; the refusal comes from the second starting at 0, before the
         // first one's 100.
         o.sliceCount = 2;
         o.slices[0] = {100, 200, 1};
         o.slices[1] = {0, 50, 1};
       },
       "slices must be in the order they play"},
      {"equal slice starts",
       kMedia, "a", 0, 0,
       [](StartOptions& o) {
         // Only a start earlier than the previous one breaks the order. Both slices start at 0
         // here, and they pass even though they overlap and the second ends first, at 50 against
         // 100.
         o.sliceCount = 2;
         o.slices[0] = {0, 100, 1};
         o.slices[1] = {0, 50, 1};
       },
       nullptr},
      {"play count",
       kMedia, "a", 0, 0,
       [](StartOptions& o) {
         // The range 0 to 50 is valid, so the refusal can come only from the count, one below the
         // lowest allowed value of -1.
         o.sliceCount = 1;
         o.slices[0] = {0, 50, -2};
       },
       "a slice plays 0 times (skipped) or more, or -1 until it is released"},
  };
  for (const Case& c : cases) {
    // Created anew for each case, so that one case's edit cannot reach the next.
    auto options = std::make_unique<StartOptions>();
    c.edit(*options);
    EngineError error;
    const bool accepted = validStart(c.kind, c.cueId, c.whenMs, *options, c.liveChannels, error);
    if (c.message == nullptr) {
      EXPECT_TRUE(accepted) << c.name << ": " << error.message;
    } else {
      EXPECT_FALSE(accepted) << c.name;
      // All refusals share this code, so only the exact message shows which check refused the
      // start.
      EXPECT_EQ(error.code, "invalid") << c.name;
      EXPECT_EQ(error.message, c.message) << c.name;
    }
  }
}

} // namespace
} // namespace ku
