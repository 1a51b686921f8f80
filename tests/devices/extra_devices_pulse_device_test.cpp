// Extra outputs and live inputs on a real PulseAudio server, on null sinks that each test loads
// for itself (support/pulse_sinks.h) and removes: a removed sink is a real device loss. A null sink
// takes audio in bursts, so the tests check what arrives, never its pace.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "common/clock.h"
#include "engine/engine.h"
#include "support/device_test_support.h"
#include "support/devices_probe.h"
#include "support/pulse_sinks.h"
#include "support/test_support.h"

namespace ku {
namespace {

using test::PulseSink;

// Live inputs take the first sound system that connects: PulseAudio here.
class ExtraDevicesPulseTest : public test::PulseFirstTest {
protected:
  // On the PulseAudio backend, `sink` is the main device; on ALSA the default device is.
  void startEngine(const std::string& sink, const std::string& backend = "pulseaudio") {
    EngineOptions options;
    options.backend = backend;
    options.deviceId = backend == "pulseaudio" ? sink : "";
    options.bufferFrames = 2048;  // roomy: a loaded test machine must not underrun the sink
    engine->setEventCallback(events.callback());
    EngineError error;
    ASSERT_TRUE(engine->start(options, error)) << error.message;
  }

  // A long 1 kHz sine at half scale on both channels, started on patch bus `bus`.
  void startSine(const std::string& cueId, int32_t bus) {
    const std::string path = dir.file(cueId + ".wav");
    test::writeFloatWav(path, 48000, 2, test::sine(48000, 2, 30.0, 1000.0, 0.5));
    PrepareDTO prepared;
    EngineError error;
    ASSERT_TRUE(engine->cues().prepare(cueId, path, prepared, error)) << error.message;
    auto options = std::make_unique<StartOptions>();
    options->patch = bus;
    StartResultDTO started;
    ASSERT_TRUE(engine->cues().startCue(cueId, 0, *options, started, error)) << error.message;
  }

  // Opens the live input `device` (its id, or a name that only it has), which the status then
  // lists as `listed` (the text of the open that opened it) and calls `label`; its slot goes to
  // `slot` when given.
  void openInput(const std::string& device, const std::string& listed, const std::string& label,
                 int32_t* slot = nullptr) {
    InputOpenOptions options;
    options.device = device;
    InputFeedStatus status;
    EngineError error;
    ASSERT_TRUE(engine->routing().openInput(options, status, error)) << error.message;
    EXPECT_EQ(status.device, listed);
    EXPECT_EQ(status.name, label);
    EXPECT_TRUE(status.running);
    EXPECT_FALSE(status.synthetic);
    if (slot != nullptr) *slot = status.slot;
  }

  // Reads the live inputs' peaks for `ms` (every read starts a new peak period) and returns the
  // largest each input heard, by its device as listed; stops early once `until` has heard more
  // than `level`.
  std::map<std::string, float> listen(double ms, const std::string& until = "", float level = 2.0f) {
    std::map<std::string, float> heard;
    test::waitUntil(
        [&] {
          for (const InputFeedStatus& feed : engine->routing().inputStatus()) {
            for (float p : feed.peaks) heard[feed.device] = std::max(heard[feed.device], p);
          }
          return heard[until] > level;
        },
        ms);
    return heard;
  }

  // Whether the live input `device` hears silence (every peak below 0.01) over a stretch of 0.2 s
  // that it captured, within `ms`: what was on the way to it before is heard out first.
  bool hearsSilence(const std::string& device, double ms) {
    float peak = 0.0f;
    // The frames it captured so far; its peaks since the last reading raise `peak`.
    const auto captured = [&] {
      for (const InputFeedStatus& feed : engine->routing().inputStatus()) {
        if (feed.device != device) continue;
        for (float p : feed.peaks) peak = std::max(peak, p);
        return feed.capturedFrames;
      }
      return uint64_t{0};
    };
    return test::waitUntil(
        [&] {
          const uint64_t from = captured();
          peak = 0.0f;
          return from > 0 && test::waitUntil([&] { return captured() >= from + 9600; }, 5000) && peak < 0.01f;
        },
        ms);
  }

  test::TempDir dir;
  test::EventRecorder events;
  std::unique_ptr<Engine> engine = std::make_unique<Engine>();
};

TEST_F(ExtraDevicesPulseTest, AnExtraOutputPlaysItsPatchUntilItsSinkGoesAway) {
  PulseSink mainSink("main");
  PulseSink extraSink("extra");
  ASSERT_TRUE(mainSink.loaded() && extraSink.loaded()) << "pactl could not load null sinks";
  startEngine(mainSink.name);
  if (HasFatalFailure()) return;

  std::vector<OutputDeviceInfo> outputs;
  EngineError error;
  ASSERT_TRUE(engine->routing().outputDevices(outputs, error)) << error.message;
  const auto listed = std::find_if(outputs.begin(), outputs.end(),
                                   [&](const OutputDeviceInfo& d) { return d.id == extraSink.name; });
  ASSERT_NE(listed, outputs.end());
  EXPECT_EQ(listed->name, extraSink.description);
  EXPECT_FALSE(listed->synthetic);
  EXPECT_EQ(listed->channels, 2);

  // The main device's own id is no extra output: that patch plays on the main device.
  PatchResultDTO patched;
  ASSERT_TRUE(engine->routing().setPatch(1, true, {0, 1}, 1.0, mainSink.name, patched, error)) << error.message;
  EXPECT_TRUE(patched.device.empty());
  EXPECT_FALSE(patched.fallback);
  EXPECT_TRUE(engine->core().outputs().status().empty());

  OutputOpenOptions open;
  open.device = mainSink.name;
  OutputStatus status;
  EXPECT_FALSE(engine->routing().openOutput(open, status, error));
  EXPECT_EQ(error.message, "the main device is opened in Settings → Audio, not as an extra output");
  open.device = extraSink.name;
  ASSERT_TRUE(engine->routing().openOutput(open, status, error)) << error.message;
  EXPECT_TRUE(status.running);
  EXPECT_FALSE(status.synthetic);
  EXPECT_EQ(status.name, extraSink.description);
  EXPECT_EQ(status.sampleRate, 48000);
  EXPECT_EQ(status.channels, 2);
  EXPECT_GT(status.deviceLatencyMs, 0.0);
  ASSERT_TRUE(engine->routing().setPatch(0, true, {0, 1}, 1.0, extraSink.name, patched, error)) << error.message;
  EXPECT_EQ(patched.device, extraSink.name);
  EXPECT_FALSE(patched.fallback);

  std::vector<InputDeviceInfo> inputs;
  ASSERT_TRUE(engine->routing().inputDevices(inputs, error)) << error.message;
  const auto monitor = std::find_if(inputs.begin(), inputs.end(),
                                    [&](const InputDeviceInfo& d) { return d.name == extraSink.monitor(); });
  ASSERT_NE(monitor, inputs.end());
  EXPECT_EQ(monitor->id, extraSink.monitorId());  // listed by id, as outputs are
  EXPECT_FALSE(monitor->synthetic);
  // A name no other input has opens too, and is listed as it was asked for.
  openInput(extraSink.monitor(), extraSink.monitor(), extraSink.monitor());
  openInput(mainSink.monitor(), mainSink.monitor(), mainSink.monitor());
  if (HasFatalFailure()) return;
  startSine("extra", 0);
  std::map<std::string, float> heard = listen(20000, extraSink.monitor(), 0.4f);
  EXPECT_GT(heard[extraSink.monitor()], 0.4f) << "the extra sink's monitor never heard the patch";
  EXPECT_LT(heard[extraSink.monitor()], 0.6f);
  EXPECT_LT(heard[mainSink.monitor()], 0.01f) << "the patch leaked onto the main device";
  const OutputStatus playing = engine->core().outputs().status()[0];
  EXPECT_GT(playing.playedFrames, 0u);
  EXPECT_GT(playing.periodFrames, 0);

  extraSink.unload();
  ASSERT_TRUE(events.waitFor(kEventError, "device", 10000)) << "the loss was never reported";
  // The cue ends on the audio thread once the background thread has detached the lost output.
  ASSERT_TRUE(events.waitFor(kEventEnded, "", 5000)) << "the lost output's cue never ended";
  const std::vector<Event> seen = events.events();
  const auto lost = std::find_if(seen.begin(), seen.end(), [](const Event& e) { return e.type == kEventError; });
  EXPECT_EQ(std::string(lost->message).rfind("output device " + extraSink.description + " lost (", 0), 0u)
      << lost->message;
  const auto ended = std::find_if(seen.begin(), seen.end(), [](const Event& e) { return e.type == kEventEnded; });
  ASSERT_NE(ended, seen.end());
  EXPECT_STREQ(ended->cueId, "extra");
  EXPECT_EQ(ended->reason, kEndDeviceLost);
  status = engine->core().outputs().status()[0];
  EXPECT_TRUE(status.failed);
  EXPECT_FALSE(status.error.empty());

  // The main device plays on, and the patch with it.
  EXPECT_TRUE(engine->routing().mainDevice().isRunning());
  startSine("fallback", 0);
  heard = listen(20000, mainSink.monitor(), 0.4f);
  EXPECT_GT(heard[mainSink.monitor()], 0.4f) << "the patch did not fall back to the main device";
  EXPECT_EQ(std::count_if(seen.begin(), seen.end(), [](const Event& e) { return e.type == kEventError; }), 1);
  engine->stop();
}

// Two sinks described alike, as two interfaces of one model are: their monitors are listed under
// one name with two ids, each opens by its id and hears its own sink, and the shared name chooses
// neither.
TEST_F(ExtraDevicesPulseTest, InputsNamedAlikeAreChosenByTheirIds) {
  const std::string same = "OstrelSame" + std::to_string(getpid());
  PulseSink first("first", same);
  PulseSink second("second", same);
  ASSERT_TRUE(first.loaded() && second.loaded()) << "pactl could not load null sinks";
  startEngine(first.name);
  if (HasFatalFailure()) return;

  std::vector<InputDeviceInfo> inputs;
  EngineError error;
  ASSERT_TRUE(engine->routing().inputDevices(inputs, error)) << error.message;
  std::vector<std::string> ids;
  for (const InputDeviceInfo& d : inputs) {
    if (d.name == first.monitor()) ids.push_back(d.id);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{first.monitorId(), second.monitorId()}));

  InputOpenOptions shared;
  shared.device = first.monitor();
  InputFeedStatus status;
  EXPECT_FALSE(engine->routing().openInput(shared, status, error));
  EXPECT_EQ(error.message, "several inputs are named \"" + first.monitor() + "\"; choose one by its id: \"" +
                               first.monitorId() + "\", \"" + second.monitorId() + "\"");
  EXPECT_TRUE(engine->routing().inputStatus().empty());

  openInput(first.monitorId(), first.monitorId(), first.monitor() + " (" + first.monitorId() + ")");
  openInput(second.monitorId(), second.monitorId(), second.monitor() + " (" + second.monitorId() + ")");
  if (HasFatalFailure()) return;
  // Half scale into the first sink (the main device), a quarter into the second (an extra output).
  OutputOpenOptions open;
  open.device = second.name;
  OutputStatus output;
  ASSERT_TRUE(engine->routing().openOutput(open, output, error)) << error.message;
  PatchResultDTO patched;
  ASSERT_TRUE(engine->routing().setPatch(0, true, {0, 1}, 0.5, second.name, patched, error)) << error.message;
  startSine("half", -1);
  startSine("quarter", 0);
  if (HasFatalFailure()) return;
  std::map<std::string, float> heard = listen(20000, second.monitorId(), 0.2f);
  EXPECT_GT(heard[second.monitorId()], 0.2f) << "the second sink's monitor never heard its sink";
  EXPECT_LT(heard[second.monitorId()], 0.3f) << "the second sink's monitor heard the first sink";
  heard = listen(20000, first.monitorId(), 0.4f);
  EXPECT_GT(heard[first.monitorId()], 0.4f) << "the first sink's monitor never heard its sink";
  EXPECT_LT(heard[first.monitorId()], 0.6f);
  EXPECT_LT(heard[second.monitorId()], 0.3f) << "the second sink's monitor heard the first sink";
  engine->stop();
}

// An input opened by its id and by the name that only it has is one input: listed by the text
// that opened it, opened the other way it is found running in its slot, unchanged (a live voice
// that fails to start on it leaves it open), and either text closes it.
struct InputNamingCase {
  const char* what;
  bool idFirst;
  bool closeByFirst;
};

const InputNamingCase kInputNamings[] = {
    {"by its name, then by its id; closed by its id", false, false},
    {"by its id, then by its name; closed by its name", true, false},
    {"by its name, then by its id; closed by its name", false, true},
};

TEST_F(ExtraDevicesPulseTest, AnInputIsOneWhetherOpenedByItsIdOrItsName) {
  for (const InputNamingCase& c : kInputNamings) {
    SCOPED_TRACE(c.what);
    PulseSink sink("named");
    ASSERT_TRUE(sink.loaded()) << "pactl could not load a null sink";
    engine = std::make_unique<Engine>();
    startEngine(sink.name);
    if (HasFatalFailure()) return;
    const std::string first = c.idFirst ? sink.monitorId() : sink.monitor();
    const std::string second = c.idFirst ? sink.monitor() : sink.monitorId();
    int32_t slot = -1;
    int32_t again = -1;
    openInput(first, first, sink.monitor(), &slot);
    openInput(second, first, sink.monitor(), &again);
    if (HasFatalFailure()) return;
    EXPECT_EQ(again, slot);
    ASSERT_EQ(engine->routing().inputStatus().size(), 1u);
    EXPECT_EQ(engine->routing().inputStatus()[0].device, first);
    InputOpenOptions input;
    input.device = second;
    StartResultDTO started;
    EngineError error;
    EXPECT_FALSE(engine->routing().startInput("heard", 0.0, input, {7}, StartOptions{}, started, error));
    EXPECT_EQ(error.message, sink.monitor() + " has no channel 8");
    ASSERT_EQ(engine->routing().inputStatus().size(), 1u);
    EXPECT_TRUE(engine->routing().inputStatus()[0].running) << "the failed start closed an input it did not open";
    bool closed = false;
    EXPECT_TRUE(engine->routing().closeInput(c.closeByFirst ? first : second, closed, error));
    EXPECT_TRUE(closed);
    const std::vector<InputFeedStatus> inputs = engine->routing().inputStatus();
    ASSERT_EQ(inputs.size(), 1u);
    EXPECT_FALSE(inputs[0].running);
    engine->stop();
  }
}

TEST_F(ExtraDevicesPulseTest, APatchWaitsOnTheMainDeviceForItsSinkToAppear) {
  PulseSink mainSink("home");
  ASSERT_TRUE(mainSink.loaded()) << "pactl could not load a null sink";
  startEngine(mainSink.name);
  if (HasFatalFailure()) return;

  const std::string lateName = "ostrel_late_" + std::to_string(getpid());
  PatchResultDTO patched;
  EngineError error;
  ASSERT_TRUE(engine->routing().setPatch(2, true, {0, 1}, 1.0, lateName, patched, error)) << error.message;
  EXPECT_TRUE(patched.fallback);
  EXPECT_EQ(patched.reason, lateName + " is not connected to this machine");
  EXPECT_TRUE(patched.device.empty());

  PulseSink late("late");
  ASSERT_TRUE(late.loaded());
  ASSERT_EQ(late.name, lateName);
  OutputOpenOptions open;
  open.device = lateName;
  OutputStatus status;
  ASSERT_TRUE(engine->routing().openOutput(open, status, error)) << error.message;
  EXPECT_EQ(engine->routing().patch(2).auxSlot, status.slot);

  openInput(late.monitor(), late.monitor(), late.monitor());
  if (HasFatalFailure()) return;
  startSine("late", 2);
  std::map<std::string, float> heard = listen(20000, late.monitor(), 0.4f);
  EXPECT_GT(heard[late.monitor()], 0.4f);

  bool closed = false;
  ASSERT_TRUE(engine->routing().closeOutput(lateName, closed, error)) << error.message;
  EXPECT_TRUE(closed);
  EXPECT_EQ(engine->routing().patch(2).auxSlot, -1);
  engine->stop();
}

// An extra output's server held under a playing patch: held briefly it is a dropout, counted in the
// output's underruns, and the output plays on; held for good, the output is reported lost within
// the loss bound. The row's own server: holding the shared one would hold every other test.
struct OutputHoldCase {
  const char* what;
  int holdMs;
  bool lost;
};

const OutputHoldCase kOutputHolds[] = {
    {"held 1 s: a dropout", 1000, false},
    {"held 5 s: lost within 3 s", 5000, true},
};

constexpr double kOutputLossBoundMs = 3000.0;

TEST_F(ExtraDevicesPulseTest, AnExtraOutputWhoseServerStallsPlaysOnAndOneFrozenIsLost) {
  for (const OutputHoldCase& c : kOutputHolds) {
    SCOPED_TRACE(c.what);
    test::PulseServer server("auxhold");
    std::string why;
    if (!server.start(why)) {
      test::skipOrFail(why);
      return;
    }
    test::ScopedEnv aim;
    aim.set("PULSE_SERVER", server.address());
    engine = std::make_unique<Engine>();
    const size_t earlier = events.events().size();  // the rows before this one
    startEngine("ostrel_a");
    if (HasFatalFailure()) return;
    OutputOpenOptions open;
    open.device = "ostrel_b";
    OutputStatus status;
    EngineError error;
    ASSERT_TRUE(engine->routing().openOutput(open, status, error)) << error.message;
    PatchResultDTO patched;
    ASSERT_TRUE(engine->routing().setPatch(0, true, {0, 1}, 1.0, "ostrel_b", patched, error)) << error.message;
    startSine("held", 0);
    if (HasFatalFailure()) return;
    // Past the output's start-up, when a server may still take its time.
    uint64_t played = 0;
    ASSERT_TRUE(test::waitUntil(
        [&] {
          const uint64_t now = engine->core().outputs().status()[0].playedFrames;
          if (played == 0 && now > 0) played = now;
          return played > 0 && now > played + 48000;
        },
        10000))
        << "the output never played";
    const uint64_t before = engine->core().outputs().status()[0].underruns;

    const double frozenAt = steadyNowMs();
    server.freeze(true);
    double lostAfterMs = -1.0;
    test::waitUntil(
        [&] {
          const std::vector<Event> seen = events.events();
          for (size_t i = earlier; i < seen.size(); ++i) {
            const Event& e = seen[i];
            if (e.type == kEventError && std::string(e.message).rfind("output device ", 0) == 0) {
              lostAfterMs = steadyNowMs() - frozenAt;
              return true;
            }
          }
          return false;
        },
        c.holdMs);
    server.freeze(false);
    if (c.lost) {
      ASSERT_GE(lostAfterMs, 0.0) << "the frozen server's output was never reported lost";
      EXPECT_LE(lostAfterMs, kOutputLossBoundMs);
      EXPECT_TRUE(engine->core().outputs().status()[0].failed);
    } else {
      EXPECT_LT(lostAfterMs, 0.0) << "a short stall was reported as a loss";
      EXPECT_TRUE(test::waitUntil([&] { return engine->core().outputs().status()[0].underruns > before; }, 5000))
          << "the stall was not counted";
      status = engine->core().outputs().status()[0];
      EXPECT_TRUE(status.running);
      EXPECT_FALSE(status.failed) << status.error;
      // Still playing: its device still pulls.
      const uint64_t now = status.playedFrames;
      EXPECT_TRUE(test::waitUntil([&] { return engine->core().outputs().status()[0].playedFrames > now; }, 5000));
    }
    engine->stop();
  }
}

// An extra output that no longer renders while its device still asks for audio plays silence,
// never what the device's buffer held: between a failure and the background pass that halts the
// slot, and inside a halt until its device is released. Each row leaves the slot in that state
// for good (no failure waits to be taken), with its device running, on the sink it hears.
struct QuietOutputCase {
  const char* what;
  const char* backend;  // the engine's; "alsa" plays through the PulseAudio plugin
  int32_t state;        // an AuxOutput::State the slot moves to from running
};

const QuietOutputCase kQuietOutputs[] = {
    {"PulseAudio, failed", "pulseaudio", AuxOutput::kFailed},
    {"ALSA on PulseAudio, failed", "alsa", AuxOutput::kFailed},
    {"ALSA on PulseAudio, being halted", "alsa", AuxOutput::kHalted},
};

TEST_F(ExtraDevicesPulseTest, AnExtraOutputThatNoLongerRendersPlaysSilence) {
  for (const QuietOutputCase& c : kQuietOutputs) {
    SCOPED_TRACE(c.what);
    PulseSink mainSink("quietmain");
    PulseSink extraSink("quiet");
    ASSERT_TRUE(mainSink.loaded() && extraSink.loaded()) << "pactl could not load null sinks";
    const bool alsa = std::string(c.backend) == "alsa";
    std::optional<test::AlsaOnPulse> alsaConfig;
    if (alsa) alsaConfig.emplace(extraSink.name);
    engine = std::make_unique<Engine>();
    startEngine(mainSink.name, c.backend);
    if (HasFatalFailure()) return;
    const std::string output = alsa ? test::AlsaOnPulse::kSinkDevice : extraSink.name;
    OutputOpenOptions open;
    open.device = output;
    OutputStatus status;
    EngineError error;
    ASSERT_TRUE(engine->routing().openOutput(open, status, error)) << error.message;
    PatchResultDTO patched;
    ASSERT_TRUE(engine->routing().setPatch(0, true, {0, 1}, 1.0, output, patched, error)) << error.message;
    openInput(extraSink.monitorId(), extraSink.monitorId(), extraSink.monitor());
    if (HasFatalFailure()) return;
    startSine("quiet", 0);
    if (HasFatalFailure()) return;
    EXPECT_GT(listen(20000, extraSink.monitorId(), 0.4f)[extraSink.monitorId()], 0.4f)
        << "the extra sink's monitor never heard the patch";

    StopHandshake& state = DevicesProbe::state(DevicesProbe::slots(engine->core().outputs())[status.slot]);
    if (c.state == AuxOutput::kHalted) {
      state.stop(AuxOutput::kHalted);
    } else {
      ASSERT_TRUE(state.change(AuxOutput::kRunning, c.state));
    }
    EXPECT_TRUE(hearsSilence(extraSink.monitorId(), 10000)) << "the output plays on without rendering";
    engine->stop();
  }
}

} // namespace
} // namespace ku
