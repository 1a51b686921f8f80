// The timecode listener on real sound servers. On the private PulseAudio server an engine plays
// timecode into a null sink and the listener decodes it from the sink's monitor: a loopback through
// the whole device path. Both null sinks' monitors carry the same name ("Monitor of Null Output"),
// so the listener opens them by their ids ("ostrel_b.monitor"). A null sink takes audio in bursts,
// so these tests check which frames arrive, never their pace.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "common/text.h"
#include "backend/backend_context.h"
#include "engine/engine.h"
#include "support/device_test_support.h"
#include "support/ltc_fixtures.h"
#include "timecode/ltc_input.h"

namespace ku {
namespace {

constexpr int64_t kStartFrame = 10 * 3600 * 25;  // 10:00:00:00 at 25 fps
// What must arrive unbroken: two seconds of timecode. A machine loaded by parallel tests may starve
// the sink for a moment, which loses frames on the line itself; what the listener hands on is
// checked to be in order throughout, and a fault between the device and drain breaks far shorter
// stretches than this.
constexpr size_t kRun = 50;

// The capture devices' ids and names on the PulseAudio server, and the name of ostrel_b's monitor.
struct PulseInputs {
  std::vector<std::pair<std::string, std::string>> devices;
  std::string monitorB;
};

// The listener takes the first sound system that connects: PulseAudio here.
class LtcListenerPulseTest : public test::PulseFirstTest {
protected:
  static PulseInputs pulseInputs() {
    PulseInputs out;
    std::string error;
    auto context = BackendContext::connect(AudioBackend::PulseAudio, error);
    EXPECT_NE(context, nullptr) << error;
    if (context == nullptr) return out;
    std::vector<AudioDeviceInfo> list;
    EXPECT_TRUE(context->listDevices(DeviceAim::Capture, list, error)) << error;
    for (const AudioDeviceInfo& info : list) {
      out.devices.emplace_back(info.id, info.name);
      if (info.id == "ostrel_b.monitor") out.monitorB = info.name;
    }
    return out;
  }

  // An engine on a null sink with a timecode voice at 25 fps on `channel`.
  static void startTimecode(Engine& engine, const std::string& sink, int32_t channel) {
    EngineOptions options;
    options.backend = "pulseaudio";
    options.deviceId = sink;
    options.bufferFrames = 2048;  // roomy: a loaded test machine must not underrun the sink
    EngineError error;
    ASSERT_TRUE(engine.start(options, error)) << error.message;
    LtcOutputs::Command start;
    start.type = LtcOutputs::kStart;
    copyStr(start.voiceId, "tc");
    start.channel = channel;
    start.rate = kLtc25;
    start.frame = kStartFrame;
    start.level = 0.5f;
    ASSERT_TRUE(engine.core().ltcOutputs().post(start));
  }

  static int64_t frameNumber(const LtcDecoded& frame) { return test::ltcFramesFromFields(frame.fields, kLtc25); }

  // The longest stretch of frames that follow each other without a gap.
  static size_t longestRun(const std::vector<LtcDecoded>& frames) {
    size_t longest = frames.empty() ? 0 : 1;
    size_t run = longest;
    for (size_t i = 1; i < frames.size(); ++i) {
      run = frameNumber(frames[i]) == frameNumber(frames[i - 1]) + 1 ? run + 1 : 1;
      longest = std::max(longest, run);
    }
    return longest;
  }

  // Drains until `run` consecutive frames arrived (or 20 s passed) and returns every frame drained.
  static std::vector<LtcDecoded> collectRun(LtcInput& input, size_t run) {
    std::vector<LtcDecoded> frames;
    test::waitUntil(
        [&] {
          for (const LtcDecoded& frame : input.drain(static_cast<int32_t>(LtcInput::kQueueSize))) frames.push_back(frame);
          return longestRun(frames) >= run;
        },
        20000);
    return frames;
  }

  // The captured samples per frame of timecode: the mean distance between the ends of frames that
  // follow each other. It measures the timecode against the monitor's own samples, not the clock.
  static double samplesPerFrame(const std::vector<LtcDecoded>& frames) {
    double sum = 0.0;
    int32_t count = 0;
    for (size_t i = 1; i < frames.size(); ++i) {
      if (frameNumber(frames[i]) != frameNumber(frames[i - 1]) + 1) continue;
      sum += static_cast<double>(frames[i].endSample - frames[i - 1].endSample);
      ++count;
    }
    return count > 0 ? sum / count : 0.0;
  }

  // Forwards, in order, captured after `sinceMs` and before now, at the sink's bit-cell length.
  // (Capture times may step back a little between blocks: each block is taken to end when its
  // callback runs, and the server hands over a late block together with the next.)
  static void expectInOrder(const std::vector<LtcDecoded>& frames, double sinceMs) {
    const double nowMs = steadyNowMs();
    for (size_t i = 0; i < frames.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_FALSE(frames[i].reverse);
      EXPECT_FALSE(frames[i].fields.dropFrame);
      EXPECT_GE(frameNumber(frames[i]), kStartFrame);
      EXPECT_GT(frames[i].atMs, sinceMs);
      EXPECT_LE(frames[i].atMs, nowMs);
      // The sink runs at 44.1 or 48 kHz: 22.05 or 24 samples a bit cell at 25 fps.
      EXPECT_TRUE(std::abs(frames[i].cellSamples - 22.05) < 0.5 || std::abs(frames[i].cellSamples - 24.0) < 0.5)
          << frames[i].cellSamples;
      if (i == 0) continue;
      EXPECT_GT(frameNumber(frames[i]), frameNumber(frames[i - 1]));
      EXPECT_GT(frames[i].endSample, frames[i - 1].endSample);
    }
  }
};

TEST_F(LtcListenerPulseTest, CaptureDevicesAreTheServersSourcesByIdAndName) {
  const PulseInputs inputs = pulseInputs();
  ASSERT_EQ(inputs.devices.size(), 2u) << "the two sinks' monitors";
  ASSERT_EQ(inputs.devices[0].second, inputs.devices[1].second) << "the fixture's monitors are named alike";

  std::vector<std::pair<std::string, std::string>> devices;
  std::string error;
  ASSERT_TRUE(ltcCaptureDevices(devices, error)) << error;
  EXPECT_EQ(devices, inputs.devices);
}

TEST_F(LtcListenerPulseTest, TimecodePlayedIntoASinkIsReadFromItsMonitor) {
  const PulseInputs inputs = pulseInputs();
  ASSERT_FALSE(inputs.monitorB.empty());

  const struct {
    const char* what;
    std::string sink;    // the engine's main device
    std::string input;   // the listener's device
    int32_t channel;     // the voice's and the listener's channel
    std::string description;
  } cases[] = {
      {"by id", "ostrel_b", "ostrel_b.monitor", 1, inputs.monitorB + " (ostrel_b.monitor), channel 2"},
      {"the default input", "", "", 0, "the default input, channel 1"},  // ostrel_a's monitor
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Engine engine;
    startTimecode(engine, c.sink, c.channel);
    if (HasFatalFailure()) return;

    const double startMs = steadyNowMs();
    std::string error;
    ASSERT_TRUE(engine.timecode().listener().listen(c.input, c.channel, error)) << error;
    EXPECT_TRUE(engine.timecode().listener().isListening());
    EXPECT_EQ(engine.timecode().listener().description(), c.description);
    const std::vector<LtcDecoded> first = collectRun(engine.timecode().listener(), kRun);
    ASSERT_GE(longestRun(first), kRun) << first.size() << " frames drained";
    expectInOrder(first, startMs);

    // A second listen replaces the device and the decoder while the first device is capturing.
    ASSERT_TRUE(engine.timecode().listener().listen(c.input, c.channel, error)) << error;
    const std::vector<LtcDecoded> again = collectRun(engine.timecode().listener(), kRun);
    ASSERT_GE(longestRun(again), kRun) << again.size() << " frames drained";
    expectInOrder(again, startMs);
    EXPECT_GT(frameNumber(again.front()), frameNumber(first.back()));

    // Once closed, no callback queues anything more, though the timecode goes on.
    engine.timecode().listener().close();
    EXPECT_FALSE(engine.timecode().listener().isListening());
    EXPECT_EQ(engine.timecode().listener().description(), "");
    engine.timecode().listener().drain(static_cast<int32_t>(LtcInput::kQueueSize));
    const uint64_t rendered = engine.renderedFrames();
    EXPECT_TRUE(test::waitUntil([&] { return engine.renderedFrames() >= rendered + 24000; }, 15000));
    EXPECT_TRUE(engine.timecode().listener().drain(static_cast<int32_t>(LtcInput::kQueueSize)).empty());
  }
}

// The main device reopened at another rate under a running generator: the generator runs on, and
// its timecode keeps its speed, read against the monitor's samples (a capture stream keeps the
// rate it opened at). Timed by the old rate, 44.1 kHz frames would be 8.8 % longer.
TEST_F(LtcListenerPulseTest, TimecodeKeepsItsSpeedThroughAReopenAtAnotherRate) {
  Engine engine;
  startTimecode(engine, "ostrel_b", 0);
  if (HasFatalFailure()) return;
  LtcInput& listener = engine.timecode().listener();
  std::string text;
  ASSERT_TRUE(listener.listen("ostrel_b.monitor", 0, text)) << text;
  const std::vector<LtcDecoded> before = collectRun(listener, kRun);
  ASSERT_GE(longestRun(before), kRun) << before.size() << " frames drained";

  MainDevice::DeviceRequest request;
  request.hasSampleRate = true;
  request.sampleRate = 44100;
  EngineError error;
  ASSERT_TRUE(engine.routing().mainDevice().configure(request, error)) << error.message;
  ASSERT_EQ(engine.core().mixRate(), 44100);
  const std::vector<LtcOutputs::SlotStatus> status = engine.timecode().ltcStatus();
  ASSERT_EQ(status.size(), 1u);
  EXPECT_TRUE(status[0].running);
  listener.drain(static_cast<int32_t>(LtcInput::kQueueSize));  // what was on the way before the reopen
  const std::vector<LtcDecoded> after = collectRun(listener, kRun);
  ASSERT_GE(longestRun(after), kRun) << after.size() << " frames drained";
  EXPECT_GT(frameNumber(after.back()), frameNumber(before.back()));
  EXPECT_NEAR(samplesPerFrame(after) / samplesPerFrame(before), 1.0, 0.01)
      << samplesPerFrame(after) << " samples a frame after the reopen, " << samplesPerFrame(before) << " before";
  engine.stop();
}

TEST_F(LtcListenerPulseTest, ListenErrorsLeaveTheListenerIdle) {
  const PulseInputs inputs = pulseInputs();
  ASSERT_FALSE(inputs.monitorB.empty());
  const struct {
    std::string name;
    int32_t channel;
    std::string message;
  } cases[] = {
      {"default", 0, "no input named \"default\""},  // "default" is no name of its own here
      {inputs.monitorB, 0,
       "several inputs are named \"" + inputs.monitorB +
           "\"; choose one by its id: \"ostrel_a.monitor\", \"ostrel_b.monitor\""},
      {"ostrel_b.monitor", 2, inputs.monitorB + " (ostrel_b.monitor) has no channel 3"},
      {"", -1, "the default input has no channel 0"},
  };
  LtcInput input;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    std::string error;
    EXPECT_FALSE(input.listen(c.name, c.channel, error));
    EXPECT_EQ(error, c.message);
    EXPECT_FALSE(input.isListening());
    EXPECT_EQ(input.description(), "");
  }
}

// "auto" tries JACK first: with the private JACK server running, the listener lists and opens
// JACK's inputs. Other tests' clients come and go on the same server, so only the server's own
// capture device (the default input) is looked for. The dummy driver captures silence.
TEST(JackLtcListenerTest, JackComesFirst) {
  test::requireSoundServer(test::SoundServer::Jack);
  if (::testing::Test::IsSkipped() || ::testing::Test::HasFatalFailure()) return;

  std::string error;
  auto context = BackendContext::connect(AudioBackend::Jack, error);
  ASSERT_NE(context, nullptr) << error;
  std::vector<AudioDeviceInfo> list;
  ASSERT_TRUE(context->listDevices(DeviceAim::Capture, list, error)) << error;
  context.reset();
  const auto system = std::find_if(list.begin(), list.end(), [](const AudioDeviceInfo& d) { return d.isDefault; });
  ASSERT_NE(system, list.end());

  std::vector<std::pair<std::string, std::string>> devices;
  ASSERT_TRUE(ltcCaptureDevices(devices, error)) << error;
  EXPECT_NE(std::find(devices.begin(), devices.end(), std::make_pair(system->id, system->name)), devices.end());

  LtcInput input;
  ASSERT_TRUE(input.listen(system->id, system->channels - 1, error)) << error;
  EXPECT_EQ(input.description(), system->name + ", channel " + std::to_string(system->channels));
  input.close();
  EXPECT_TRUE(input.drain(1).empty());
}

} // namespace
} // namespace ku
