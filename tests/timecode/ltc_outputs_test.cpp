#include "timecode/ltc_outputs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/text.h"
#include "support/ltc_fixtures.h"

namespace ku {
namespace {

constexpr int32_t kRate = 48000;
constexpr int32_t kFrame25 = 1920;  // samples per frame at "25", 48 kHz

LtcOutputs::Command command(int32_t type, const char* id, int64_t frame = 0) {
  LtcOutputs::Command c;
  c.type = type;
  copyStr(c.voiceId, id);
  c.frame = frame;
  return c;
}

LtcOutputs::Command startCommand(const char* id, int32_t channel = 0, LtcRate rate = kLtc25,
                                 int64_t frame = 0, float level = 0.25f) {
  LtcOutputs::Command c = command(LtcOutputs::kStart, id, frame);
  c.channel = channel;
  c.rate = rate;
  c.level = level;
  return c;
}

// Renders `frames` frames of a channels-wide buffer in blocks, as the engine does, for a device
// at `rate`.
std::vector<float> render(LtcOutputs& outputs, int64_t frames, int32_t channels = 1, int32_t block = 512,
                          int32_t rate = kRate) {
  std::vector<float> out(static_cast<size_t>(frames * channels), 0.0f);
  for (int64_t done = 0; done < frames;) {
    const auto n = static_cast<int32_t>(std::min<int64_t>(block, frames - done));
    outputs.render(out.data() + done * channels, n, channels, rate);
    done += n;
  }
  return out;
}

std::vector<float> slice(const std::vector<float>& v, int64_t from, int64_t count) {
  return {v.begin() + from, v.begin() + from + count};
}

const LtcOutputs::SlotStatus* find(const std::vector<LtcOutputs::SlotStatus>& all, const std::string& id) {
  for (const auto& s : all) {
    if (s.voiceId == id) return &s;
  }
  return nullptr;
}

TEST(LtcOutputsPost, FourNamedVoicesAndNoMore) {
  LtcOutputs outputs;
  for (const char* id : {"a", "b", "c", "d"}) EXPECT_TRUE(outputs.post(startCommand(id)));
  EXPECT_FALSE(outputs.post(startCommand("e")));
  EXPECT_TRUE(outputs.post(startCommand("b")));  // a known name restarts in its slot
  // A stop frees the name at once, before the audio thread has seen it.
  EXPECT_TRUE(outputs.post(command(LtcOutputs::kStop, "c")));
  EXPECT_TRUE(outputs.post(startCommand("e")));
  const auto status = outputs.status();
  ASSERT_EQ(status.size(), 4u);
  EXPECT_EQ(status[0].voiceId, "a");
  EXPECT_EQ(status[1].voiceId, "b");
  EXPECT_EQ(status[2].voiceId, "e");  // took the freed slot
  EXPECT_EQ(status[3].voiceId, "d");
}

TEST(LtcOutputsPost, UnknownIdsAreRefusedAndQueueNothing) {
  LtcOutputs outputs;
  EXPECT_TRUE(outputs.post(startCommand("a")));
  for (int32_t type : {LtcOutputs::kStop, LtcOutputs::kPause, LtcOutputs::kResume, LtcOutputs::kLocate}) {
    EXPECT_FALSE(outputs.post(command(type, "nobody")));
  }
  EXPECT_FALSE(outputs.post(startCommand("")));  // an empty name marks a free slot
  // Only the one start is queued: 63 more fit.
  for (int i = 0; i < 63; ++i) ASSERT_TRUE(outputs.post(command(LtcOutputs::kLocate, "a", i)));
  EXPECT_FALSE(outputs.post(command(LtcOutputs::kLocate, "a")));
}

TEST(LtcOutputsPost, FullQueueRefusesWithoutChangingNames) {
  LtcOutputs outputs;
  ASSERT_TRUE(outputs.post(startCommand("a")));
  for (int i = 0; i < 63; ++i) ASSERT_TRUE(outputs.post(command(LtcOutputs::kResume, "a")));
  EXPECT_FALSE(outputs.post(command(LtcOutputs::kResume, "a")));  // the 65th
  // A refused stop keeps the voice addressable, a refused start claims no name.
  EXPECT_FALSE(outputs.post(command(LtcOutputs::kStop, "a")));
  EXPECT_FALSE(outputs.post(startCommand("b")));
  auto status = outputs.status();
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0].voiceId, "a");

  render(outputs, 16);  // the audio thread frees the queue
  EXPECT_TRUE(outputs.post(command(LtcOutputs::kStop, "a")));
  EXPECT_TRUE(outputs.post(startCommand("b")));
}

TEST(LtcOutputsRender, FirstBitsOfFrameZeroAddIntoTheirChannel) {
  LtcOutputs outputs;
  ASSERT_TRUE(outputs.post(startCommand("tc", 1)));
  std::vector<float> out(96 * 2, 0.5f);
  outputs.render(out.data(), 96, 2, kRate);
  for (int i = 0; i < 96; ++i) {
    // Bits 0 and 1 are 0 bits (frame units 0): 24 samples of each sign; bit 2 again, bit 3 too.
    const float expected = 0.5f + ((i / 24) % 2 == 0 ? 0.25f : -0.25f);
    ASSERT_FLOAT_EQ(out[i * 2 + 1], expected) << "sample " << i;
    ASSERT_FLOAT_EQ(out[i * 2], 0.5f) << "channel 0 untouched at " << i;
  }
}

TEST(LtcOutputsRender, OneBitsFlipInTheMiddle) {
  LtcOutputs outputs;
  ASSERT_TRUE(outputs.post(startCommand("tc", 0, kLtc25, 1)));  // frame units 1: bit 0 is a 1
  const std::vector<float> out = render(outputs, 48);
  for (int i = 0; i < 48; ++i) {
    const float expected = i < 12 ? 0.25f : (i < 24 ? -0.25f : 0.25f);
    ASSERT_FLOAT_EQ(out[i], expected) << "sample " << i;
  }
}

TEST(LtcOutputsRender, VoiceOutsideTheDeviceRunsSilently) {
  LtcOutputs outputs;
  ASSERT_TRUE(outputs.post(startCommand("far", 5, kLtc30, 100)));
  const std::vector<float> out = render(outputs, 48000, 2);
  for (float v : out) ASSERT_EQ(v, 0.0f);
  const auto status = outputs.status();
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0].voiceId, "far");
  EXPECT_EQ(status[0].channel, 5);
  EXPECT_EQ(status[0].rate, kLtc30);
  EXPECT_TRUE(status[0].running);
  EXPECT_FALSE(status[0].paused);
  EXPECT_EQ(status[0].frame, 100);  // not rendered, so it does not advance either
}

// The engine's stop of every voice at a loss: refused by nothing, not even a full queue, it frees
// every name at once and stops what was queued before it, never what is queued after it. While
// closed the generator refuses every post; once open it takes them again.
TEST(LtcOutputsPost, StoppingEveryVoiceFindsRoomAndKeepsItsPlaceInTheQueue) {
  LtcOutputs outputs;
  ASSERT_TRUE(outputs.post(startCommand("a", 0)));
  for (int i = 0; i < 63; ++i) ASSERT_TRUE(outputs.post(command(LtcOutputs::kResume, "a")));
  ASSERT_FALSE(outputs.post(command(LtcOutputs::kResume, "a")));  // full
  outputs.stopEvery();
  outputs.stopEvery();  // right behind the first: nothing more to stop
  EXPECT_TRUE(outputs.status().empty());
  for (float v : render(outputs, 1000, 2)) ASSERT_EQ(v, 0.0f);

  ASSERT_TRUE(outputs.post(startCommand("a", 0)));
  outputs.stopEvery();
  ASSERT_TRUE(outputs.post(startCommand("b", 1)));
  std::vector<float> out = render(outputs, 1000, 2);
  for (size_t i = 0; i < out.size(); i += 2) ASSERT_EQ(out[i], 0.0f) << "a start queued before the stop plays";
  EXPECT_EQ(out[1], 0.25f) << "a start queued after the stop is silent";

  outputs.setClosed(true);
  EXPECT_TRUE(outputs.status().empty());
  EXPECT_FALSE(outputs.post(startCommand("c", 0)));
  for (float v : render(outputs, 1000, 2)) ASSERT_EQ(v, 0.0f);
  outputs.setClosed(false);
  ASSERT_TRUE(outputs.post(startCommand("c", 0)));
  EXPECT_EQ(render(outputs, 1, 2)[0], 0.25f);
}

TEST(LtcOutputsRender, StopSilencesAndReportsStopped) {
  LtcOutputs outputs;
  ASSERT_TRUE(outputs.post(startCommand("a")));
  render(outputs, 100);
  ASSERT_TRUE(outputs.post(command(LtcOutputs::kStop, "a")));
  EXPECT_TRUE(outputs.status().empty());
  for (float v : render(outputs, 1000)) ASSERT_EQ(v, 0.0f);
}

TEST(LtcOutputsRender, PauseFinishesTheFrameAndResumeStartsClean) {
  LtcOutputs outputs;
  ASSERT_TRUE(outputs.post(startCommand("tc", 0, kLtc25, 40)));
  std::vector<float> played = render(outputs, 700);
  ASSERT_TRUE(outputs.post(command(LtcOutputs::kPause, "tc")));
  const std::vector<float> rest = render(outputs, 3 * kFrame25);
  played.insert(played.end(), rest.begin(), rest.end());

  // Frame 40 plays to its end exactly as an undisturbed voice would, then silence.
  const std::vector<float> reference = test::renderLtc(kLtc25, 40, kFrame25, kRate);
  EXPECT_EQ(slice(played, 0, kFrame25), reference);
  for (size_t i = kFrame25; i < played.size(); ++i) ASSERT_EQ(played[i], 0.0f) << "sample " << i;
  auto status = outputs.status();
  ASSERT_EQ(status.size(), 1u);
  EXPECT_TRUE(status[0].paused);
  EXPECT_TRUE(status[0].running);
  EXPECT_EQ(status[0].frame, 41);  // already the next frame

  // Resume: frame 41 from phase 0 with positive polarity, like a fresh start there.
  ASSERT_TRUE(outputs.post(command(LtcOutputs::kResume, "tc")));
  const std::vector<float> resumed = render(outputs, 2 * kFrame25);
  EXPECT_EQ(resumed, test::renderLtc(kLtc25, 41, 2 * kFrame25, kRate));
  status = outputs.status();
  EXPECT_FALSE(status[0].paused);
  EXPECT_EQ(status[0].frame, 43);
}

TEST(LtcOutputsRender, LocateActsAtTheNextFrameBoundary) {
  LtcOutputs outputs;
  ASSERT_TRUE(outputs.post(startCommand("tc", 0, kLtc25, 10)));
  std::vector<float> played = render(outputs, 1000);
  ASSERT_TRUE(outputs.post(command(LtcOutputs::kLocate, "tc", 5000)));
  const std::vector<float> rest = render(outputs, 3 * kFrame25 - 1000);
  played.insert(played.end(), rest.begin(), rest.end());
  EXPECT_EQ(slice(played, 0, kFrame25), test::renderLtc(kLtc25, 10, kFrame25, kRate));
  EXPECT_EQ(slice(played, kFrame25, 2 * kFrame25), test::renderLtc(kLtc25, 5000, 2 * kFrame25, kRate));
  EXPECT_EQ(outputs.status()[0].frame, 5002);
}

TEST(LtcOutputsRender, PausedVoiceTakesALocateAfterResuming) {
  LtcOutputs outputs;
  ASSERT_TRUE(outputs.post(startCommand("tc", 0, kLtc25, 10)));
  ASSERT_TRUE(outputs.post(command(LtcOutputs::kPause, "tc")));
  render(outputs, 2 * kFrame25);
  ASSERT_TRUE(outputs.post(command(LtcOutputs::kLocate, "tc", 900)));
  render(outputs, kFrame25);
  EXPECT_EQ(outputs.status()[0].frame, 11);
  ASSERT_TRUE(outputs.post(command(LtcOutputs::kResume, "tc")));
  const std::vector<float> resumed = render(outputs, 2 * kFrame25);
  EXPECT_EQ(slice(resumed, 0, kFrame25), test::renderLtc(kLtc25, 11, kFrame25, kRate));
  EXPECT_EQ(slice(resumed, kFrame25, kFrame25), test::renderLtc(kLtc25, 900, kFrame25, kRate));
}

TEST(LtcOutputsRender, LocateNearTheTopOfTheRangeWraps) {
  LtcOutputs outputs;
  ASSERT_TRUE(outputs.post(startCommand("tc", 0, kLtc25, 0)));
  ASSERT_TRUE(outputs.post(command(LtcOutputs::kLocate, "tc", INT64_MAX)));
  render(outputs, 3 * kFrame25);
  // INT64_MAX is frame 2103807 of its day at 25 fps; it then counts on within the day.
  const int64_t expected = (INT64_MAX % 2160000 + 2) % 2160000;
  EXPECT_EQ(outputs.status()[0].frame, expected);
}

// Each rate's voice runs at its real frame rate for good and wraps at the end of its day: ending
// 800 samples (half a frame at 30 fps, less at the slower rates) short of a whole number of
// frames, the last of them is not completed, whatever the block size.
TEST(LtcOutputsRender, DayWrapsAndLongTermRateIsExact) {
  const struct {
    LtcRate rate;
    int64_t perDay;
    int64_t seconds;
    int64_t completed;  // frames in `seconds`, less the one cut short
  } cases[] = {
      {kLtc24, 2073600, 10, 239},
      {kLtc25, 2160000, 10, 249},
      {kLtc2997Drop, 2589408, 1001, 29999},  // 30000/1001 fps for 1001 s is exactly 30000 frames
      {kLtc2997, 2592000, 1001, 29999},
      {kLtc30, 2592000, 10, 299},
  };
  std::vector<float> block(4096);
  for (const auto& c : cases) {
    SCOPED_TRACE(ltcRateName(c.rate));
    LtcOutputs outputs;
    const int64_t start = c.perDay - 10;
    ASSERT_TRUE(outputs.post(startCommand("tc", 0, c.rate, start)));
    int64_t left = kRate * c.seconds - 800;
    while (left > 0) {
      const auto n = static_cast<int32_t>(std::min<int64_t>(4096, left));
      outputs.render(block.data(), n, 1, kRate);
      left -= n;
    }
    EXPECT_EQ(outputs.status()[0].frame, (start + c.completed) % c.perDay);
  }
}

// A device reopened at another rate under a running voice: the voice keeps its place within its
// frame (the share of the frame already sent) and runs on at the new rate, its bit cells as long as
// that rate gives them.
TEST(LtcOutputsRender, AVoiceTakesTheDevicesNewRateWhereItStands) {
  const struct {
    int32_t from;
    int32_t to;
  } cases[] = {{48000, 44100}, {44100, 96000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.from) + " Hz, then " + std::to_string(c.to) + " Hz");
    LtcOutputs outputs;
    ASSERT_TRUE(outputs.post(startCommand("tc", 0, kLtc25, 100)));
    render(outputs, 1000, 1, 512, c.from);
    // The rest of frame 100 at the new rate: 845.25 samples at 44.1 kHz, 1663.13 at 96 kHz.
    const double rest = (1.0 - 1000.0 * 25.0 / c.from) * c.to / 25.0;
    render(outputs, static_cast<int64_t>(rest), 1, 512, c.to);
    EXPECT_EQ(outputs.status()[0].frame, 100);
    render(outputs, 1, 1, 512, c.to);
    EXPECT_EQ(outputs.status()[0].frame, 101);

    // Two seconds less a little at the new rate: 49 whole frames, the 50th under way.
    const std::vector<float> after = render(outputs, 2 * c.to - 100, 1, 512, c.to);
    EXPECT_EQ(outputs.status()[0].frame, 150);
    const std::vector<LtcDecoded> decoded = test::decodeLtc(after, c.to);
    ASSERT_GE(decoded.size(), 45u);
    const std::vector<int64_t> numbers = test::ltcFrameNumbers(decoded, kLtc25);
    EXPECT_EQ(numbers, test::ltcRun(150 - static_cast<int64_t>(numbers.size()), static_cast<int64_t>(numbers.size())));
    for (const LtcDecoded& frame : decoded) EXPECT_NEAR(frame.cellSamples, c.to / 2000.0, c.to / 2000.0 * 0.02);
  }
}

TEST(LtcOutputsApply, SlotIndexAboveThreeIsIgnored) {
  LtcOutputs outputs;
  LtcOutputs::Command c = startCommand("x");
  c.voiceId[0] = 4;
  c.voiceId[1] = '\0';
  outputs.apply(c, kRate);
  for (float v : render(outputs, 100)) ASSERT_EQ(v, 0.0f);
}

TEST(LtcOutputsStatus, ReportsTheLastStartAndThePublishedFrame) {
  LtcOutputs outputs;
  ASSERT_TRUE(outputs.post(startCommand("one", 3, kLtc2997Drop, 1799)));
  ASSERT_TRUE(outputs.post(startCommand("two", 0, kLtc24, 0)));
  auto status = outputs.status();
  ASSERT_EQ(status.size(), 2u);
  EXPECT_FALSE(status[0].running);  // queued, not yet applied
  render(outputs, 512, 4);
  status = outputs.status();
  const auto* one = find(status, "one");
  ASSERT_NE(one, nullptr);
  EXPECT_EQ(one->channel, 3);
  EXPECT_EQ(one->rate, kLtc2997Drop);
  EXPECT_EQ(one->frame, 1799);
  EXPECT_TRUE(one->running);
  ASSERT_TRUE(outputs.post(startCommand("one", 1, kLtc25, 7)));
  render(outputs, 1, 4);
  status = outputs.status();
  EXPECT_EQ(find(status, "one")->channel, 1);
  EXPECT_EQ(find(status, "one")->rate, kLtc25);
  EXPECT_EQ(find(status, "one")->frame, 7);
}

} // namespace
} // namespace ku
