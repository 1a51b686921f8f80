// The timecode verbs' rules at their own level: a timecode service over a bare audio core, no
// engine, no dispatcher (tests/control keeps what the wire adds: field defaults, number reading
// and the reply shapes).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/audio_core.h"
#include "engine/timecode_service.h"

namespace ku {
namespace {

class TimecodeServiceTest : public ::testing::Test {
protected:
  void SetUp() override {
    EngineOptions options;
    options.backend = "offline";
    EngineError error;
    ASSERT_TRUE(core.start(options, error)) << error.message;
  }

  AudioCore core;
  TimecodeService timecode{core};
};

TEST_F(TimecodeServiceTest, StartChecksTheIdThenTheRateThenTheChannel) {
  const struct {
    std::string voiceId;
    std::string rate;
    int32_t channel;
    const char* error;  // null: accepted
  } cases[] = {
      {"", "25", 0, "missing or over-long LTC voice id"},
      {std::string(64, 'v'), "25", 0, "missing or over-long LTC voice id"},
      {"a", "26", 0, "unknown timecode rate '26'"},
      {"a", "29.97DF", 0, "unknown timecode rate '29.97DF'"},
      {"a", "25", -1, "LTC output channel is outside the device"},
      {"a", "25", 32, "LTC output channel is outside the device"},
      {"", "x", 99, "missing or over-long LTC voice id"},
      {"a", "x", 99, "unknown timecode rate 'x'"},
      {std::string(63, 'v'), "25", 31, nullptr},
      {"b", "29.97df", 0, nullptr},
      {"c", "30", 0, nullptr},
      {"d", "24", 0, nullptr},
  };
  for (const auto& c : cases) {
    double atMs = -1.0;
    EngineError error;
    const bool ok = timecode.ltcStart(c.voiceId, c.rate, c.channel, 0, 0.0, atMs, error);
    if (c.error == nullptr) {
      EXPECT_TRUE(ok) << c.voiceId << ": " << error.message;
      EXPECT_EQ(atMs, 0.0) << c.voiceId;
    } else {
      EXPECT_FALSE(ok) << c.voiceId << " " << c.rate << " " << c.channel;
      EXPECT_EQ(error.code, "invalid");
      EXPECT_EQ(error.message, c.error);
    }
  }
  // The four accepted voices fill the generator: a fifth is refused as a limit.
  std::vector<float> block(512 * 2);
  core.renderAudio(block.data(), 512);
  double atMs = 0.0;
  EngineError error;
  EXPECT_FALSE(timecode.ltcStart("e", "25", 0, 0, 0.0, atMs, error));
  EXPECT_EQ(error.code, "limit");
  EXPECT_EQ(error.message, "every LTC voice is in use");
  EXPECT_EQ(timecode.ltcStatus().size(), 4u);
}

TEST_F(TimecodeServiceTest, ControlTakesTheFourActionsByTheirExactNames) {
  double atMs = 0.0;
  EngineError error;
  ASSERT_TRUE(timecode.ltcStart("b", "25", 0, 0, 0.0, atMs, error)) << error.message;
  core.renderAudio(std::vector<float>(512 * 2).data(), 512);
  for (const char* refused : {"jump", "Stop", ""}) {
    bool applied = true;
    EXPECT_FALSE(timecode.ltcControl("b", refused, 0, applied, error)) << refused;
    EXPECT_EQ(error.code, "invalid");
    EXPECT_EQ(error.message, "unknown LTC action '" + std::string(refused) + "'");
  }
  for (const char* action : {"pause", "resume", "locate", "stop"}) {
    bool applied = false;
    EXPECT_TRUE(timecode.ltcControl("b", action, 100, applied, error)) << action;
    EXPECT_TRUE(applied) << action;
  }
}

// The generator voices are voices of the main output: a loss stops them as it ends the cues, a
// start queued just before it among them, and ltcStatus lists none. While the device is lost the
// verbs fail at once, as every verb that needs the audio thread does; once a device plays again
// nothing asked for before or during the loss sounds, and a new start does.
TEST_F(TimecodeServiceTest, TheLossStopsEveryVoiceAndOnlyANewStartSoundsAfterIt) {
  std::vector<float> block(512 * 2);
  const auto channelSounds = [&](int32_t channel) {
    for (size_t i = static_cast<size_t>(channel); i < block.size(); i += 2) {
      if (block[i] != 0.0f) return true;
    }
    return false;
  };
  double atMs = 0.0;
  EngineError error;
  ASSERT_TRUE(timecode.ltcStart("b", "25", 0, 0, 0.0, atMs, error)) << error.message;
  core.renderAudio(block.data(), 512);
  ASSERT_TRUE(channelSounds(0));
  ASSERT_TRUE(timecode.ltcStart("c", "25", 1, 0, 0.0, atMs, error)) << error.message;  // not rendered yet

  core.setDeviceLost(true);
  EXPECT_TRUE(timecode.ltcStatus().empty()) << "ltcStatus lists a voice through the loss";
  EXPECT_FALSE(timecode.ltcStart("d", "25", 1, 0, 0.0, atMs, error));
  EXPECT_EQ(error.code, "device");
  bool applied = true;
  error = {};
  EXPECT_FALSE(timecode.ltcControl("b", "resume", 0, applied, error));
  EXPECT_EQ(error.code, "device");

  core.setDeviceLost(false);  // a configure opened a device
  core.renderAudio(block.data(), 512);
  EXPECT_FALSE(channelSounds(0)) << "a voice started before the loss plays after it";
  EXPECT_FALSE(channelSounds(1)) << "a voice asked for before or during the loss plays after it";
  EXPECT_TRUE(timecode.ltcStatus().empty());
  ASSERT_TRUE(timecode.ltcStart("b", "25", 0, 0, 0.0, atMs, error)) << error.message;
  core.renderAudio(block.data(), 512);
  EXPECT_TRUE(channelSounds(0)) << "a voice started after the loss is silent";
  EXPECT_FALSE(channelSounds(1));
}

} // namespace
} // namespace ku
