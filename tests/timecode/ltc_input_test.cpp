#include "timecode/ltc_input.h"

#include <gtest/gtest.h>

#include <vector>

#include "common/clock.h"
#include "support/ltc_fake_capture.h"
#include "support/ltc_fixtures.h"

namespace ku {
namespace {

using test::fakeCapture;

class LtcInputTest : public ::testing::Test {
protected:
  void SetUp() override { test::resetFakeCapture(); }

  // Mono audio as one channel of an interleaved block; the other channels hold a constant, so
  // that reading the wrong one shows.
  static std::vector<float> interleave(const std::vector<float>& mono, int32_t channels, int32_t channel) {
    std::vector<float> out(mono.size() * static_cast<size_t>(channels), 0.1f);
    for (size_t i = 0; i < mono.size(); ++i) out[i * static_cast<size_t>(channels) + static_cast<size_t>(channel)] = mono[i];
    return out;
  }

  // Plays the device thread: hands the audio over in blocks of `block` frames.
  static void deliver(const std::vector<float>& interleaved, int32_t channels, int32_t block = 480) {
    const auto frames = static_cast<int32_t>(interleaved.size() / static_cast<size_t>(channels));
    for (int32_t done = 0; done < frames; done += block) {
      fakeCapture().deliver(interleaved.data() + static_cast<size_t>(done) * static_cast<size_t>(channels),
                            std::min(block, frames - done));
    }
  }

  LtcInput input{test::makeFakeCaptureDevice};
  std::string error;
};

TEST_F(LtcInputTest, ListenFailuresLeaveTheListenerIdle) {
  fakeCapture().devices = {{"null.monitor", "Monitor of Null Output"}, {"usb", "USB Audio"}};
  const struct {
    const char* what;
    std::string name;
    int32_t channel;
    bool connects, lists, opens, starts;
    const char* message;
  } cases[] = {
      {"no backend", "", 0, false, true, true, true, "no audio system to listen on"},
      {"unknown name", "default", 0, true, true, true, true, "no input named \"default\""},
      {"enumeration fails", "USB Audio", 0, true, false, true, true, "no input named \"USB Audio\""},
      {"open fails", "USB Audio", 0, true, true, false, true, "could not open USB Audio"},
      {"default open fails", "", 0, true, true, false, true, "could not open the default input"},
      {"channel too high", "USB Audio", 2, true, true, true, true, "USB Audio has no channel 3"},
      {"negative channel", "", -1, true, true, true, true, "the default input has no channel 0"},
      {"start fails", "USB Audio", 1, true, true, true, false, "could not start USB Audio"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fakeCapture().connects = c.connects;
    fakeCapture().lists = c.lists;
    fakeCapture().opens = c.opens;
    fakeCapture().starts = c.starts;
    error.clear();
    EXPECT_FALSE(input.listen(c.name, c.channel, error));
    EXPECT_EQ(error, c.message);
    EXPECT_FALSE(input.isListening());
    EXPECT_EQ(fakeCapture().liveDevices.load(), 0) << "every device opened is released";
  }
}

TEST_F(LtcInputTest, ListenOpensByIdUniqueNameOrTheDefault) {
  // Two interfaces of one model share a name; the line input's name is an id of no device.
  fakeCapture().devices = {{"usb-1", "Mic"}, {"line", "Line In"}, {"usb-2", "Mic"}, {"Mic", "Spare"}};
  ASSERT_TRUE(input.listen("", 1, error)) << error;
  EXPECT_EQ(fakeCapture().openedIndex, -1);
  EXPECT_TRUE(input.isListening());
  EXPECT_EQ(input.description(), "the default input, channel 2");

  const struct {
    const char* name;
    int32_t index;            // the device opened; -1: refused
    const char* description;  // or the refusal
  } cases[] = {
      {"usb-2", 2, "Mic (usb-2), channel 1"},  // by id; the label tells the two alike apart
      {"usb-1", 0, "Mic (usb-1), channel 1"},
      {"Line In", 1, "Line In, channel 1"},    // a name only one device has
      {"line", 1, "Line In, channel 1"},
      {"Mic", 3, "Spare, channel 1"},          // an id goes before a name
      {"Spare", 3, "Spare, channel 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakeCapture().openedIndex = -2;
    ASSERT_TRUE(input.listen(c.name, 0, error)) << error;
    EXPECT_EQ(fakeCapture().openedIndex, c.index);
    EXPECT_EQ(input.description(), c.description);
    EXPECT_EQ(fakeCapture().liveDevices.load(), 1) << "the previous device was released first";
  }

  // A name two devices share chooses neither.
  fakeCapture().devices = {{"usb-1", "Mic"}, {"line", "Line In"}, {"usb-2", "Mic"}};
  fakeCapture().openedIndex = -2;
  EXPECT_FALSE(input.listen("Mic", 0, error));
  EXPECT_EQ(error, "several inputs are named \"Mic\"; choose one by its id: \"usb-1\", \"usb-2\"");
  EXPECT_EQ(fakeCapture().openedIndex, -2);
  EXPECT_FALSE(input.isListening());
  EXPECT_EQ(fakeCapture().liveDevices.load(), 0);
  ASSERT_TRUE(input.listen("usb-1", 0, error)) << error;

  input.close();
  EXPECT_FALSE(input.isListening());
  EXPECT_EQ(input.description(), "");
  EXPECT_EQ(fakeCapture().liveDevices.load(), 0);
  input.close();  // closing twice is harmless
}

TEST_F(LtcInputTest, CallbackDecodesTheChosenChannelAndQueuesFrames) {
  fakeCapture().channels = 3;
  ASSERT_TRUE(input.listen("", 2, error)) << error;
  const std::vector<float> mono = test::renderLtc(kLtc25, 500, 10 * 1920 + 960, 48000);
  const double before = steadyNowMs();
  deliver(interleave(mono, 3, 2), 3);
  const double after = steadyNowMs();

  const std::vector<LtcDecoded> frames = input.drain(1000);
  EXPECT_EQ(test::ltcFrameNumbers(frames, kLtc25), test::ltcRun(501, 9));
  for (const LtcDecoded& f : frames) {
    EXPECT_FALSE(f.reverse);
    EXPECT_NEAR(f.cellSamples, 24.0, 0.5);
    // Captured during the test, and at most a few ms after the callback that delivered it.
    EXPECT_GE(f.atMs, before - 10.0);
    EXPECT_LE(f.atMs, after + 5.0);
  }
  EXPECT_TRUE(input.drain(1000).empty());
}

TEST_F(LtcInputTest, FrameTimesCountBackFromTheEndOfTheBlock) {
  ASSERT_TRUE(input.listen("", 0, error)) << error;
  const std::vector<float> mono = test::renderLtc(kLtc30, 0, 48000, 48000);
  const std::vector<float> block = interleave(mono, 2, 0);
  const double before = steadyNowMs();
  fakeCapture().deliver(block.data(), 48000);  // one big block: one clock reading
  const double after = steadyNowMs();
  const std::vector<LtcDecoded> frames = input.drain(100);
  ASSERT_GE(frames.size(), 20u);
  for (const LtcDecoded& f : frames) {
    // atMs = now - (n - 1 - k) * 1000 / rate, k the sample that completed the frame.
    const double fromEnd = (48000 - 1 - f.endSample) * 1000.0 / 48000;
    EXPECT_GE(f.atMs + fromEnd, before - 0.05);
    EXPECT_LE(f.atMs + fromEnd, after + 0.05);
  }
}

TEST_F(LtcInputTest, FullQueueKeepsTheOldestAndDrainHandsThemOut) {
  ASSERT_TRUE(input.listen("", 0, error)) << error;
  // 300 frames decoded with nobody reading.
  const std::vector<float> mono = test::renderLtc(kLtc30, 1000, 302 * 1600 - 800, 48000);
  deliver(interleave(mono, 2, 0), 2, 1024);
  EXPECT_TRUE(input.drain(0).empty());
  EXPECT_TRUE(input.drain(-5).empty());
  EXPECT_EQ(test::ltcFrameNumbers(input.drain(100), kLtc30), test::ltcRun(1001, 100));
  EXPECT_EQ(test::ltcFrameNumbers(input.drain(1000), kLtc30), test::ltcRun(1101, 156));
  EXPECT_TRUE(input.drain(1000).empty());
  // Room again: new frames queue behind.
  deliver(interleave(test::renderLtc(kLtc30, 0, 5 * 1600, 48000), 2, 0), 2);
  const std::vector<int64_t> later = test::ltcFrameNumbers(input.drain(1000), kLtc30);
  ASSERT_GE(later.size(), 3u);
  EXPECT_EQ(later.back(), 3);
}

TEST_F(LtcInputTest, FramesOutliveCloseAndListenMakesAFreshDecoder) {
  ASSERT_TRUE(input.listen("", 0, error)) << error;
  const std::vector<float> mono = test::renderLtc(kLtc25, 0, 4 * 1920 + 960, 48000);
  deliver(interleave(mono, 2, 0), 2);
  input.close();
  // A late callback of the closed device is ignored.
  LtcInput::captureCallback(&input, interleave(mono, 2, 0).data(), 4 * 1920);
  const std::vector<LtcDecoded> kept = input.drain(10);
  ASSERT_EQ(kept.size(), 3u);

  ASSERT_TRUE(input.listen("", 1, error)) << error;
  deliver(interleave(mono, 2, 1), 2);
  const std::vector<LtcDecoded> fresh = input.drain(10);
  ASSERT_EQ(fresh.size(), 3u);
  // Sample positions count from the new listen, not on from the old decoder.
  EXPECT_EQ(fresh[0].endSample, kept[0].endSample);
}

TEST_F(LtcInputTest, CallbackIgnoresWhatItCannotUse) {
  const std::vector<float> mono = test::renderLtc(kLtc25, 0, 4 * 1920, 48000);
  const std::vector<float> block = interleave(mono, 2, 0);
  LtcInput::captureCallback(&input, block.data(), 4 * 1920);  // never listened: no decoder
  LtcInput::captureCallback(nullptr, block.data(), 4 * 1920);
  ASSERT_TRUE(input.listen("", 0, error)) << error;
  LtcInput::captureCallback(&input, nullptr, 4 * 1920);
  LtcInput::captureCallback(&input, block.data(), 0);
  EXPECT_TRUE(input.drain(10).empty());
}

// The device thread's clock in the test below, which the test sets (ms).
double g_deviceNowMs = 0.0;
double deviceNowMs() { return g_deviceNowMs; }

// A device that hands each 40 ms block over in four chunks back to back, as sound servers do when
// their fragments are larger than the client's period: the stamps still move forward with the
// frames, one frame period apart at 25 fps, whatever the chunks' arrival times.
TEST_F(LtcInputTest, StampsMoveForwardWithTheFramesWhenBlocksComeInBursts) {
  LtcInput bursts(test::makeFakeCaptureDevice, deviceNowMs);
  fakeCapture().channels = 1;
  ASSERT_TRUE(bursts.listen("", 0, error)) << error;
  const std::vector<float> mono = test::renderLtc(kLtc25, 0, 48000 * 3, 48000);
  constexpr int32_t kBlock = 1920;  // 40 ms
  constexpr int32_t kChunk = 480;
  for (size_t done = 0; done + kBlock <= mono.size(); done += kBlock) {
    // The block arrives once its last sample has been heard, all its chunks at that moment.
    g_deviceNowMs = 5000.0 + static_cast<double>(done + kBlock) * 1000.0 / 48000;
    for (int32_t c = 0; c < kBlock; c += kChunk) fakeCapture().deliver(mono.data() + done + c, kChunk);
  }
  const std::vector<LtcDecoded> frames = bursts.drain(1000);
  ASSERT_GT(frames.size(), 60u);
  int backwards = 0;
  for (size_t i = 1; i < frames.size(); ++i) {
    const double step = frames[i].atMs - frames[i - 1].atMs;
    backwards += step <= 0.0 ? 1 : 0;
    // The first blocks' chunks have nothing before them to place them by: the time line settles
    // on the arrivals within the first half second.
    if (frames[i - 1].endSample >= 24000) {
      EXPECT_NEAR(step, 40.0, 0.5) << "frame " << i;
    }
  }
  EXPECT_EQ(backwards, 0);
}

TEST(LtcCaptureDevices, ListsIdsAndNames) {
  test::resetFakeCapture();
  fakeCapture().devices = {{"a.monitor", "Monitor of Null Output"}, {"b.monitor", "Monitor of Null Output"}};
  std::vector<std::pair<std::string, std::string>> devices = {{"stale", "stale"}};
  std::string error;
  ASSERT_TRUE(ltcCaptureDevices(devices, error, test::makeFakeCaptureDevice));
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0], std::make_pair(std::string("a.monitor"), std::string("Monitor of Null Output")));
  EXPECT_EQ(devices[1], std::make_pair(std::string("b.monitor"), std::string("Monitor of Null Output")));

  fakeCapture().lists = false;
  ASSERT_TRUE(ltcCaptureDevices(devices, error, test::makeFakeCaptureDevice));
  EXPECT_TRUE(devices.empty());

  fakeCapture().connects = false;
  EXPECT_FALSE(ltcCaptureDevices(devices, error, test::makeFakeCaptureDevice));
  EXPECT_EQ(error, "no audio system to list inputs on");
}

} // namespace
} // namespace ku
