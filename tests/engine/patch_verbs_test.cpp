// Patches, output gains, extra outputs and live inputs through the engine's verbs, on the offline
// backend: its test outputs ("test:out-a", "test:out-b") and test inputs ("test:tone",
// "test:ramp") are offered, and the test thread is the audio thread, so the mixer's state can be
// read directly after each verb.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "support/test_support.h"
#include "support/mixer_probe.h"
#include "support/drift_ring_probe.h"
#include "support/devices_probe.h"

namespace ku {
namespace {

// Calls the routing and cue verbs of an offline engine and checks both the reply and the state
// behind it. A patch slot keeps what was asked for, its channels and output id, while the mixer's
// bus of the same number holds what can be played; auxSlot and aux link the two to an extra
// output, with -1 for the main one. Audio moves only when a test renders, and the background pass
// that follows hands out events. Parameterised suites cover refused requests, and the later tests
// lose the main device around a verb and check that its work is undone.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// GoogleTest builds a new fixture for each test, so slots, open devices and run numbers start
// afresh: the first cue of a test is "run-1".
class PatchVerbs : public ::testing::Test {
protected:
  void SetUp() override {
    EngineOptions options;
    options.backend = "offline";
    EngineError error;
    // A fatal failure in SetUp keeps the test body from running, so the bodies can rely on a
    // started engine.
    ASSERT_TRUE(engine->start(options, error)) << error.message;
  }

  // Renders one block and runs the background pass, as the offline renderer does.
  std::vector<float> render(int32_t frames = 512) {
    // Samples are interleaved, frames times main channels. The tests read block[2 * frame +
    // channel], so they depend on the offline main output having two channels.
    std::vector<float> out(static_cast<size_t>(frames) * static_cast<size_t>(MixerProbe::channels(engine->core().mixer())));
    engine->core().renderAudio(out.data(), frames);
    // The pass comes after the block because it hands on what rendering left behind, such as a
    // cue's end. A test that needs an event still waiting calls renderAudio alone.
    engine->core().backgroundPass();
    return out;
  }

  static float peak(const std::vector<float>& samples) {
    float largest = 0.0f;
    // Taking the absolute value lets a negative swing count: {0.1, -0.5} gives 0.5. An empty block
    // gives 0.
    for (float s : samples) largest = std::max(largest, std::fabs(s));
    return largest;
  }

  // A position in `channels` is a bus channel and its value is the output it goes to, so {1, 0}
  // swaps left and right. A refusal fails the test but does not stop it.
  PatchResultDTO patch(int32_t slot, std::vector<int32_t> channels, const std::string& device = "",
                       double level = 1.0) {
    PatchResultDTO out;
    EngineError error;
    EXPECT_TRUE(engine->routing().setPatch(slot, true, channels, level, device, out, error)) << error.message;
    return out;
  }

  OutputStatus openOutput(const std::string& id, double latencyMs = 0.0) {
    OutputOpenOptions options;
    options.device = id;
    options.latencyMs = latencyMs;
    OutputStatus out;
    EngineError error;
    // For opens that must succeed; tests of refusals call the verb directly because they need the
    // error.
    EXPECT_TRUE(engine->routing().openOutput(options, out, error)) << error.message;
    return out;
  }

  // A cue of a constant 0.25 on both channels, started at once on patch bus `bus` (-1: none).
  std::string startConstant(const std::string& cueId, int32_t bus, double seconds = 2.0) {
    const std::string path = dir.file(cueId + ".wav");
    // The length decides when the cue ends: 2 seconds is 96000 frames, far more than the tests
    // render, and 0.001 is 48 frames, less than one block of 512.
    const auto frames = static_cast<size_t>(48000 * seconds);
    // 0.25 has an exact binary form, as have its half and its double, so sums and gains can be
    // compared without rounding: two cues on one output give 0.5.
    test::writeFloatWav(path, 48000, 2, std::vector<float>(2 * frames, 0.25f));
    PrepareDTO prepared;
    EngineError error;
    EXPECT_TRUE(engine->cues().prepare(cueId, path, prepared, error)) << error.message;
    auto options = std::make_unique<StartOptions>();
    options->patch = bus;
    StartResultDTO started;
    EXPECT_TRUE(engine->cues().startCue(cueId, 0, *options, started, error)) << error.message;
    return started.runId;
  }

  // Declared before the engine and therefore destroyed after it, so the callback still has a list
  // to write to while the engine shuts down.
  std::vector<Event> events;
  std::unique_ptr<Engine> engine = [this] {
    auto e = std::make_unique<Engine>();
    // Set before SetUp starts the engine, so events from the start itself are recorded too.
    e->setEventCallback([this](const Event& event) { events.push_back(event); });
    return e;
  }();
  test::TempDir dir;
};

struct PatchRefusal {
  const char* name;
  int32_t slot;
  // A number of channels, not a list; the test builds that many entries, all naming output 0.
  size_t channels;
  double level;
  const char* message;
};

// GoogleTest finds this by argument lookup and prints the row's name when a case fails, instead of
// the bytes of the struct.
void PrintTo(const PatchRefusal& c, std::ostream* os) { *os << c.name; }

class PatchRefusals : public PatchVerbs, public ::testing::WithParamInterface<PatchRefusal> {};

TEST_P(PatchRefusals, LeaveTheSlotAndTheMixerAlone) {
  const PatchRefusal& r = GetParam();
  PatchResultDTO out;
  EngineError error;
  EXPECT_FALSE(engine->routing().setPatch(r.slot, true, std::vector<int32_t>(r.channels, 0), r.level, "", out, error));
  EXPECT_EQ(error.code, "invalid");
  EXPECT_EQ(error.message, r.message);
  // The scan covers the whole range of slots because the slot numbers 16 and -1 have none of their
  // own: a refused call must not land on another one.
  for (int32_t p = 0; p < kPatchSlots; ++p) {
    const RoutingService::PatchState slot = engine->routing().patch(p);
    EXPECT_FALSE(slot.enabled);
    EXPECT_TRUE(slot.channels.empty());
  }
  // Bus 0 is the one the four rows with slot 0 would have set.
  EXPECT_FALSE(MixerProbe::buses(engine->core().mixer())[0].active);
}

// The slots and the channel count are one step outside their limits. NaN and infinity have rows of
// their own because a plain test for a level below zero lets both through.
INSTANTIATE_TEST_SUITE_P(
    SetPatch, PatchRefusals,
    ::testing::Values(PatchRefusal{"Slot16", 16, 2, 1.0, "a patch slot is 0 to 15"},
                      PatchRefusal{"SlotMinus1", -1, 2, 1.0, "a patch slot is 0 to 15"},
                      PatchRefusal{"ThirtyThreeChannels", 0, 33, 1.0, "a patch has at most 32 channels"},
                      PatchRefusal{"LevelMinus1", 0, 2, -1.0, "a patch needs a level of zero or more"},
                      PatchRefusal{"LevelNaN", 0, 2, kNaN, "a patch needs a level of zero or more"},
                      PatchRefusal{"LevelInfinite", 0, 2, kInf, "a patch needs a level of zero or more"}),
    [](const ::testing::TestParamInfo<PatchRefusal>& info) { return std::string(info.param.name); });

TEST_F(PatchVerbs, APatchSetsItsBusAndSendsOutOfRangeChannelsNowhere) {
  // 32 channels and a level of minus zero are the limits that pass.
  PatchResultDTO out = patch(15, std::vector<int32_t>(32, 1), "", -0.0);
  EXPECT_TRUE(out.applied);
  EXPECT_EQ(MixerProbe::buses(engine->core().mixer())[15].channels, 32);

  // Outputs 40 and -3 do not exist on the two-channel main output. They become -1 on the bus but
  // keep their places, so the 0 after them still belongs to bus channel 3.
  out = patch(2, {1, 40, -3, 0}, "", 0.5);
  EXPECT_TRUE(out.applied);
  EXPECT_TRUE(out.device.empty());
  EXPECT_FALSE(out.fallback);
  EXPECT_TRUE(out.reason.empty());
  const MixBus& bus = MixerProbe::buses(engine->core().mixer())[2];
  EXPECT_TRUE(bus.active);
  EXPECT_EQ(bus.channels, 4);
  EXPECT_EQ(bus.destinations[0], 1);
  EXPECT_EQ(bus.destinations[1], -1);
  EXPECT_EQ(bus.destinations[2], -1);
  EXPECT_EQ(bus.destinations[3], 0);
  EXPECT_EQ(bus.gain, 0.5);
  EXPECT_EQ(bus.aux, -1);
  // The slot keeps what was asked, the mixer what it can play.
  EXPECT_EQ(engine->routing().patch(2).channels, (std::vector<int32_t>{1, 40, -3, 0}));

  // A cue on the bus reaches output 1 from its first channel and output 0 from its fourth
  // (which a stereo cue does not have), at the bus level.
  startConstant("a", 2);
  const std::vector<float> block = render();
  // Index 200 is output 0 at frame 100. Only bus channel 3 leads there, and the stereo cue fills
  // channels 0 and 1.
  EXPECT_FLOAT_EQ(block[2 * 100], 0.0f);
  // The cue's 0.25 times the bus level of 0.5.
  EXPECT_FLOAT_EQ(block[2 * 100 + 1], 0.125f);
}

TEST_F(PatchVerbs, AnEmptyChannelListIsStoredDisabledAndOpensNothing) {
  // The slot is set first so that the disabled state below is a change and not merely the state of
  // an untouched slot.
  patch(4, {0, 1});
  PatchResultDTO out;
  EngineError error;
  // The call asks for an enabled patch on a test output, yet the empty list wins: the slot is
  // stored disabled, the device id is dropped and no output opens.
  ASSERT_TRUE(engine->routing().setPatch(4, true, {}, 1.0, "test:out-a", out, error)) << error.message;
  EXPECT_TRUE(out.applied);
  EXPECT_TRUE(out.device.empty());
  EXPECT_FALSE(out.fallback);
  EXPECT_FALSE(engine->routing().patch(4).enabled);
  EXPECT_TRUE(engine->routing().patch(4).outputId.empty());
  EXPECT_FALSE(MixerProbe::buses(engine->core().mixer())[4].active);
  EXPECT_EQ(MixerProbe::buses(engine->core().mixer())[4].channels, 0);
  EXPECT_TRUE(engine->core().outputs().status().empty());
}

TEST_F(PatchVerbs, TheDefaultDeviceAndTheMainDevicePlayOnTheMainOutput) {
  // The offline backend has no main device: its id text is empty, so only "default" names it here
  // (the main device's own id is covered on a real server).
  const PatchResultDTO out = patch(1, {0, 1}, "default");
  EXPECT_TRUE(out.device.empty());
  // Playing on the main output is what "default" asks for, so it is no fallback, and the slot
  // stores the empty id just as for a patch that names no device.
  EXPECT_FALSE(out.fallback);
  EXPECT_TRUE(engine->routing().patch(1).outputId.empty());
  EXPECT_EQ(engine->routing().patch(1).auxSlot, -1);
  EXPECT_TRUE(engine->core().outputs().status().empty());

  startConstant("a", 1);
  const std::vector<float> block = render();
  EXPECT_FLOAT_EQ(block[0], 0.25f);
  EXPECT_FLOAT_EQ(block[1], 0.25f);
}

TEST_F(PatchVerbs, APatchOpensItsTestOutputAndTheCueLeavesTheMainOutput) {
  const PatchResultDTO out = patch(0, {0, 1}, "test:out-a");
  EXPECT_TRUE(out.applied);
  EXPECT_EQ(out.device, "test:out-a");
  EXPECT_FALSE(out.fallback);
  EXPECT_EQ(engine->routing().patch(0).auxSlot, 0);
  EXPECT_EQ(MixerProbe::buses(engine->core().mixer())[0].aux, 0);
  EXPECT_EQ(MixerProbe::auxChannels(engine->core().mixer())[0], 2);
  ASSERT_EQ(engine->core().outputs().status().size(), 1u);
  EXPECT_EQ(engine->core().outputs().status()[0].device, "test:out-a");

  startConstant("a", 0);
  float mainPeak = 0.0f;
  // 40 blocks are 20480 frames, about 427 ms and well inside the 2-second cue. Keeping the largest
  // peak means one leaked block is enough to fail.
  for (int i = 0; i < 40; ++i) mainPeak = std::max(mainPeak, peak(render()));
  EXPECT_EQ(mainPeak, 0.0f);
  // The output played it: after its ring primed it has consumed audio without running dry.
  const OutputStatus status = engine->core().outputs().status()[0];
  EXPECT_GT(status.playedFrames, 0u);
  EXPECT_EQ(status.underruns, 0u);
  EXPECT_EQ(MixerProbe::auxPeaks(engine->core().mixer())[0][0], 0.25f);
}

TEST_F(PatchVerbs, AnOutputThatWillNotOpenFallsBackUntilItIsOpened) {
  DevicesProbe::testOutputsOffered(engine->core().outputs()) = false;  // as on an engine started without test outputs
  PatchResultDTO out = patch(3, {0, 1}, "test:out-b");
  // A device that will not open does not refuse the patch: it is applied and plays on the main
  // output, with fallback and reason telling the caller why.
  EXPECT_TRUE(out.applied);
  EXPECT_TRUE(out.fallback);
  EXPECT_EQ(out.reason, "test outputs are not offered by this engine");
  EXPECT_TRUE(out.device.empty());
  // The slot remembers the id it wanted; this is what lets the open below find the patch.
  EXPECT_EQ(engine->routing().patch(3).outputId, "test:out-b");
  EXPECT_EQ(engine->routing().patch(3).auxSlot, -1);
  EXPECT_EQ(MixerProbe::buses(engine->core().mixer())[3].aux, -1);

  startConstant("a", 3);
  EXPECT_FLOAT_EQ(render()[0], 0.25f);  // on the main output meanwhile

  DevicesProbe::testOutputsOffered(engine->core().outputs()) = true;
  const OutputStatus opened = openOutput("test:out-b");
  EXPECT_EQ(opened.slot, 0);
  EXPECT_EQ(opened.device, "test:out-b");
  EXPECT_TRUE(opened.running);
  // The patch was not set again. Opening the output pointed the slot, and with it the bus, at slot
  // 0.
  EXPECT_EQ(engine->routing().patch(3).auxSlot, 0);
  EXPECT_EQ(MixerProbe::buses(engine->core().mixer())[3].aux, 0);
  // This block is not measured, so nothing is claimed about the block in which the cue changes
  // output; the next one must be silent on the main output.
  render();
  EXPECT_EQ(peak(render()), 0.0f);  // the cue has moved to the extra output
  EXPECT_EQ(MixerProbe::auxPeaks(engine->core().mixer())[0][1], 0.25f);
}

struct OutputOpenRefusal {
  const char* name;
  OutputOpenOptions options;
  // "invalid" marks a request that is wrong in itself, "device" one whose device cannot be named
  // or found.
  const char* code;
  const char* message;
};

void PrintTo(const OutputOpenRefusal& c, std::ostream* os) { *os << c.name; }

// Skew and jitter are given only by the rows that need them; the other rows leave them at 0.
OutputOpenOptions outputOptions(const char* id, double latencyMs = 0.0, double skewPpm = 0.0,
                                double jitterMs = 0.0) {
  OutputOpenOptions options;
  options.device = id;
  options.latencyMs = latencyMs;
  options.skewPpm = skewPpm;
  options.jitterMs = jitterMs;
  return options;
}

class OutputOpenRefusals : public PatchVerbs, public ::testing::WithParamInterface<OutputOpenRefusal> {};

TEST_P(OutputOpenRefusals, OpenNothing) {
  const OutputOpenRefusal& r = GetParam();
  OutputStatus out;
  EngineError error;
  EXPECT_FALSE(engine->routing().openOutput(r.options, out, error));
  EXPECT_EQ(error.code, r.code);
  EXPECT_EQ(error.message, r.message);
  // A refusal must not leave a failed entry in the list either, so the status is empty, not merely
  // without a running output.
  EXPECT_TRUE(engine->core().outputs().status().empty());
}

// Shared by five rows: a skew or jitter that is not finite is refused with the same words as a bad
// buffer length.
constexpr const char* kBufferMessage = "an output's buffer is between 0 and 1000 ms";

INSTANTIATE_TEST_SUITE_P(
    OutputOpen, OutputOpenRefusals,
    ::testing::Values(
        OutputOpenRefusal{"EmptyIdIsTheMainDevice", outputOptions(""), "invalid",
                          "the main device is opened in Settings → Audio, not as an extra output"},
        OutputOpenRefusal{"LatencyAbove1000", outputOptions("test:out-a", 1000.5), "invalid", kBufferMessage},
        OutputOpenRefusal{"NegativeLatency", outputOptions("test:out-a", -1.0), "invalid", kBufferMessage},
        OutputOpenRefusal{"LatencyNaN", outputOptions("test:out-a", kNaN), "invalid", kBufferMessage},
        OutputOpenRefusal{"SkewInfinite", outputOptions("test:out-a", 0.0, kInf), "invalid", kBufferMessage},
        OutputOpenRefusal{"JitterNaN", outputOptions("test:out-a", 0.0, 0.0, kNaN), "invalid", kBufferMessage},
        OutputOpenRefusal{"DefaultId", outputOptions("default"), "device",
                          "an extra output device is named by its id; the default device is the main one"},
        OutputOpenRefusal{"UnknownTestOutput", outputOptions("test:out-c"), "device",
                          "there is no test output called \"test:out-c\""},
        OutputOpenRefusal{"RealDeviceOffline", outputOptions("hw:1"), "device",
                          "hw:1 is not connected to this machine"}),
    [](const ::testing::TestParamInfo<OutputOpenRefusal>& info) { return std::string(info.param.name); });

TEST_F(PatchVerbs, ABufferOf1000MsIsTheLargestAccepted) {
  const OutputStatus status = openOutput("test:out-a", 1000.0);
  EXPECT_TRUE(status.running);
  // The reply tells only that the output runs. The ring's target shows that the 1000 ms were taken
  // in full and not cut to something smaller.
  EXPECT_EQ(DriftRingProbe::targetMs(DevicesProbe::ring(DevicesProbe::slots(engine->core().outputs())[0])), 1000.0);
}

TEST_F(PatchVerbs, ClosingAnOutputBringsItsPatchesBackAndReopeningTakesThemAgain) {
  // Starts as true so that the false expected below must have been written by the verb. Closing a
  // device that is not open succeeds and reports that nothing was closed.
  bool closed = true;
  EngineError error;
  ASSERT_TRUE(engine->routing().closeOutput("test:out-a", closed, error));
  EXPECT_FALSE(closed);  // nothing was open

  patch(5, {0, 1}, "test:out-a");
  // Both patches name the same device and share its one slot, so a single close has to bring both
  // back.
  patch(6, {1, 0}, "test:out-a");
  ASSERT_EQ(engine->routing().patch(5).auxSlot, 0);
  ASSERT_TRUE(engine->routing().closeOutput("test:out-a", closed, error)) << error.message;
  EXPECT_TRUE(closed);
  EXPECT_TRUE(engine->core().outputs().status().empty());
  EXPECT_EQ(MixerProbe::auxChannels(engine->core().mixer())[0], 0);
  for (int32_t slot : {5, 6}) {
    EXPECT_EQ(engine->routing().patch(slot).auxSlot, -1);
    EXPECT_EQ(engine->routing().patch(slot).outputId, "test:out-a");  // remembered for a reopen
    EXPECT_EQ(MixerProbe::buses(engine->core().mixer())[slot].aux, -1);
  }
  startConstant("a", 6);
  // Patch 6 swaps the channels, but the cue has 0.25 on both, so output 0 reads 0.25 either way.
  EXPECT_FLOAT_EQ(render()[0], 0.25f);

  openOutput("test:out-a");
  EXPECT_EQ(engine->routing().patch(5).auxSlot, 0);
  EXPECT_EQ(engine->routing().patch(6).auxSlot, 0);
  EXPECT_EQ(MixerProbe::buses(engine->core().mixer())[6].aux, 0);
  EXPECT_EQ(MixerProbe::auxChannels(engine->core().mixer())[0], 2);
}

TEST_F(PatchVerbs, SimulatedNotificationsOnlyConcernOpenTestOutputs) {
  EngineError error;
  // The id's kind is checked before the list of open outputs: "hw:0" is refused as no test output,
  // while "test:out-a" gets as far as being found not open.
  EXPECT_FALSE(engine->routing().simulateOutputNotification("hw:0", kNotifyStopped, false, error));
  EXPECT_EQ(error.code, "invalid");
  EXPECT_EQ(error.message, "only a test output's notifications can be simulated");
  EXPECT_FALSE(engine->routing().simulateOutputNotification("test:out-a", kNotifyStopped, false, error));
  EXPECT_EQ(error.message, "no output device test:out-a is open");

  openOutput("test:out-a");
  // Deliberate ones and types that are no loss change nothing.
  EXPECT_TRUE(engine->routing().simulateOutputNotification("test:out-a", kNotifyInterruptionBegan, true, error));
  EXPECT_TRUE(engine->routing().simulateOutputNotification("test:out-a", kNotifyRerouted, false, error));
  EXPECT_TRUE(engine->routing().simulateOutputNotification("test:out-a", kNotifyInterruptionEnded, false, error));
  // Gives the background pass a chance to act on the notifications, so that the empty event list
  // means something.
  render();
  EXPECT_TRUE(engine->core().outputs().status()[0].running);
  EXPECT_TRUE(events.empty());
}

TEST_F(PatchVerbs, ALostOutputEndsItsCuesAndItsPatchesPlayOnTheMainOutput) {
  patch(0, {0, 1}, "test:out-a");
  const std::string lostRun = startConstant("lost", 0);
  // A second cue straight on the main output, to show that the loss ends only what played through
  // the lost device.
  const std::string mainRun = startConstant("main", -1);
  render();

  EngineError error;
  ASSERT_TRUE(engine->routing().simulateOutputNotification("test:out-a", kNotifyInterruptionBegan, false, error)) << error.message;
  // The notification alone reports nothing to the callback yet; the events looked for below are
  // there after this pass.
  render();
  // A lost output stays in the list, marked as failed with its reason, unlike a closed one, which
  // leaves it.
  const OutputStatus status = engine->core().outputs().status()[0];
  EXPECT_TRUE(status.failed);
  EXPECT_FALSE(status.running);
  EXPECT_EQ(status.error, "audio device was interrupted (exclusive access or format change)");

  const auto ended = std::find_if(events.begin(), events.end(),
                                  [](const Event& e) { return e.type == kEventEnded; });
  ASSERT_NE(ended, events.end());
  EXPECT_STREQ(ended->cueId, "lost");
  EXPECT_STREQ(ended->runId, lostRun.c_str());
  EXPECT_EQ(ended->reason, kEndDeviceLost);
  const auto lost = std::find_if(events.begin(), events.end(),
                                 [](const Event& e) { return e.type == kEventError; });
  ASSERT_NE(lost, events.end());
  EXPECT_STREQ(lost->code, "device");
  EXPECT_STREQ(lost->message,
               "output device Test output A lost (audio device was interrupted (exclusive access or format "
               "change)): the cues playing through its patches stopped, and its patches play on the main "
               "device until it is reconnected; every other device plays on");
  EXPECT_EQ(std::count_if(events.begin(), events.end(), [](const Event& e) { return e.type == kEventEnded; }), 1)
      << "the cue on the main output plays on";

  // The main output has the remaining cue; a new cue on the lost output's patch joins it there.
  EXPECT_FLOAT_EQ(render()[0], 0.25f);
  startConstant("again", 0);
  // The old cue's 0.25 plus the new one's: patch 0 still names the lost output but now leads to
  // the main one.
  EXPECT_FLOAT_EQ(render()[0], 0.5f);
  // Each loss is reported once.
  render();
  EXPECT_EQ(std::count_if(events.begin(), events.end(), [](const Event& e) { return e.type == kEventError; }), 1);
}

TEST_F(PatchVerbs, OutputGainsSetTheFirstChannelsAndResetTheRest) {
  CommandResultDTO out;
  EngineError error;
  // Raises 32 gains to 2.0 first. Without it the 1.0 expected below could simply be the value they
  // started with.
  ASSERT_TRUE(engine->routing().setOutputGains(std::vector<double>(32, 2.0), out, error)) << error.message;
  // Three values for 32 outputs: the 29 left out go back to 1.0 rather than keep 2.0. Minus zero
  // passes as a zero level.
  ASSERT_TRUE(engine->routing().setOutputGains({0.5, 0.0, -0.0}, out, error)) << error.message;
  EXPECT_TRUE(out.applied);
  EXPECT_EQ(MixerProbe::outputGains(engine->core().mixer())[0], 0.5);
  EXPECT_EQ(MixerProbe::outputGains(engine->core().mixer())[1], 0.0);
  EXPECT_EQ(MixerProbe::outputGains(engine->core().mixer())[2], 0.0);
  for (int32_t i = 3; i < 32; ++i) EXPECT_EQ(MixerProbe::outputGains(engine->core().mixer())[i], 1.0) << i;

  EXPECT_FALSE(engine->routing().setOutputGains(std::vector<double>(33, 1.0), out, error));
  EXPECT_EQ(error.code, "invalid");
  EXPECT_EQ(error.message, "the engine has at most 32 outputs");
  for (double bad : {-0.5, kNaN, kInf}) {
    // The bad value comes second, after a valid 1.0. Output 0 still having 0.5 below shows that
    // the list is checked in full before any of it is applied.
    EXPECT_FALSE(engine->routing().setOutputGains({1.0, bad}, out, error));
    EXPECT_EQ(error.message, "an output needs a level of zero or more");
  }
  EXPECT_EQ(MixerProbe::outputGains(engine->core().mixer())[0], 0.5);  // refused lists changed nothing
}

TEST_F(PatchVerbs, ListsOfferTheTestDevicesOffline) {
  std::vector<OutputDeviceInfo> outputs;
  std::vector<InputDeviceInfo> inputs;
  EngineError error;
  ASSERT_TRUE(engine->routing().outputDevices(outputs, error));
  ASSERT_TRUE(engine->routing().inputDevices(inputs, error));
  // Two of each and no more: offline, the lists hold the test devices alone, and in a fixed order.
  ASSERT_EQ(outputs.size(), 2u);
  EXPECT_EQ(outputs[1].id, "test:out-b");
  ASSERT_EQ(inputs.size(), 2u);
  EXPECT_EQ(inputs[0].id, "test:tone");
}

TEST_F(PatchVerbs, VerbsOfAStoppedEngineFailAndChangeNoPatch) {
  // The engine object and its routing state outlive the stop, so the slots can still be read after
  // the failed calls.
  engine->stop();
  PatchResultDTO patched;
  EngineError error;
  EXPECT_FALSE(engine->routing().setPatch(7, true, {0}, 1.0, "test:out-a", patched, error));
  EXPECT_EQ(error.code, "engine");
  EXPECT_EQ(error.message, "audio engine is not running");
  EXPECT_FALSE(engine->routing().patch(7).enabled);  // a failed reply leaves the slot as it was
  EXPECT_TRUE(engine->routing().patch(7).outputId.empty());

  OutputStatus output;
  EXPECT_FALSE(engine->routing().openOutput(outputOptions("test:out-a"), output, error));
  // The message is the same as for setPatch and openInput, but the code is "device" and not
  // "engine"; a caller that tells failures apart by code sees two kinds.
  EXPECT_EQ(error.code, "device");
  EXPECT_EQ(error.message, "audio engine is not running");
  InputOpenOptions input;
  input.device = "test:tone";
  InputFeedStatus feed;
  EXPECT_FALSE(engine->routing().openInput(input, feed, error));
  EXPECT_EQ(error.code, "engine");
  EXPECT_EQ(error.message, "audio engine is not running");
}

// ---- live inputs ---------------------------------------------------------------------------

InputOpenOptions inputOptions(const char* name, double latencyMs = 0.0, double skewPpm = 0.0) {
  InputOpenOptions options;
  options.device = name;
  // One channel, so channel 0 is the only one a live start can map, which the refusals below
  // depend on.
  options.channels = 1;
  options.latencyMs = latencyMs;
  options.skewPpm = skewPpm;
  return options;
}

TEST_F(PatchVerbs, InputsOpenListAndClose) {
  InputFeedStatus status;
  EngineError error;
  ASSERT_TRUE(engine->routing().openInput(inputOptions("test:ramp", 1000.0), status, error)) << error.message;
  EXPECT_EQ(status.slot, 0);
  EXPECT_EQ(status.name, "Test ramp");
  EXPECT_TRUE(status.running);
  EXPECT_EQ(DriftRingProbe::targetMs(DevicesProbe::ring(DevicesProbe::slots(engine->core().inputs())[0])), 1000.0);

  // The first three break the buffer range and the fourth has an infinite skew, which gets the
  // same message. These are refused while another input is open.
  for (const InputOpenOptions& bad : {inputOptions("test:tone", 1000.5), inputOptions("test:tone", -1.0),
                                      inputOptions("test:tone", kNaN), inputOptions("test:tone", 0.0, kInf)}) {
    EXPECT_FALSE(engine->routing().openInput(bad, status, error));
    EXPECT_EQ(error.code, "invalid");
    EXPECT_EQ(error.message, "an input's buffer is between 0 and 1000 ms");
  }
  EXPECT_FALSE(engine->routing().openInput(inputOptions("test:noise"), status, error));
  EXPECT_EQ(error.code, "device");
  EXPECT_EQ(error.message, "there is no test input called \"test:noise\"");

  bool closed = false;
  EXPECT_TRUE(engine->routing().closeInput("test:ramp", closed, error));
  EXPECT_TRUE(closed);
  // A second close is no error; only `closed` tells the caller that there was nothing left to do.
  EXPECT_TRUE(engine->routing().closeInput("test:ramp", closed, error));
  EXPECT_FALSE(closed);
  const std::vector<InputFeedStatus> feeds = engine->routing().inputStatus();
  // A closed input keeps its entry, unlike a closed output, so an input's state has to be read
  // from `running` and not from the size of the list.
  ASSERT_EQ(feeds.size(), 1u);
  EXPECT_FALSE(feeds[0].running);
}

struct StartInputRefusal {
  const char* name;
  std::string cueId;
  double whenMs;
  std::vector<int32_t> channels;
  // Edits the options before the start. A plain function pointer, so the lambdas in the table
  // cannot capture anything.
  void (*change)(StartOptions&);
  const char* message;
  // Whether the refusal comes after the input was opened; the entry a closed input leaves in the
  // status list tells the two cases apart.
  bool opensTheInput;
};

void PrintTo(const StartInputRefusal& c, std::ostream* os) { *os << c.name; }

class StartInputRefusals : public PatchVerbs, public ::testing::WithParamInterface<StartInputRefusal> {};

TEST_P(StartInputRefusals, StartNothing) {
  const StartInputRefusal& r = GetParam();
  auto options = std::make_unique<StartOptions>();
  r.change(*options);
  StartResultDTO out;
  EngineError error;
  EXPECT_FALSE(engine->routing().startInput(r.cueId, r.whenMs, inputOptions("test:ramp"), r.channels, *options, out, error));
  EXPECT_EQ(error.code, "invalid");
  EXPECT_EQ(error.message, r.message);
  EXPECT_EQ(engine->core().mixer().activeVoiceCount(), 0);
  // An input the start opened before a later check failed is closed again.
  const std::vector<InputFeedStatus> feeds = engine->routing().inputStatus();
  // One entry means the input was opened and closed again, none that the check failed before the
  // open.
  EXPECT_EQ(feeds.size(), r.opensTheInput ? 1u : 0u);
  for (const InputFeedStatus& feed : feeds) EXPECT_FALSE(feed.running) << feed.device;
}

// The test calls `change` without looking for null, so rows that alter nothing need a function
// too.
void noChange(StartOptions&) {}

// Messages count channels from 1 and requests from 0: channel 1 is reported as 2 and -1 as 0. The
// largest int32_t is reported as 2147483648, which no longer fits that type, so the sum has to be
// made in a wider one.
INSTANTIATE_TEST_SUITE_P(
    StartInput, StartInputRefusals,
    ::testing::Values(
        // One of the start checks (tests/engine/start_checks_test.cpp): refused before the input opens.
        StartInputRefusal{"EmptyCueId", "", 0, {0}, noChange, "missing or over-long cue id", false},
        StartInputRefusal{"ChannelBeyondTheInput", "live", 0, {0, 1}, noChange, "Test ramp has no channel 2", true},
        StartInputRefusal{"NegativeChannel", "live", 0, {-1}, noChange, "Test ramp has no channel 0", true},
        StartInputRefusal{"LargestChannel", "live", 0, {std::numeric_limits<int32_t>::max()}, noChange,
                          "Test ramp has no channel 2147483648", true},
        StartInputRefusal{"CrosspointFromAnUnmappedChannel", "live", 0, {0},
                          [](StartOptions& o) {
                            o.defaultRouting = false;
                            o.crosspointCount = 1;
                            // Input channel 1 of a crosspoint is outside a voice with one mapped
                            // channel. Default routing is turned off so that the listed crosspoint
                            // is what counts.
                            o.crosspoints[0] = Crosspoint{1, 0, 1.0f};
                          },
                          "crosspoint is outside the input or device channel range", true},
        StartInputRefusal{"CrosspointToOutput32", "live", 0, {0},
                          [](StartOptions& o) {
                            o.defaultRouting = false;
                            o.crosspointCount = 1;
                            // One past the last output: they run from 0 to 31.
                            o.crosspoints[0] = Crosspoint{0, 32, 1.0f};
                          },
                          "crosspoint is outside the input or device channel range", true}),
    [](const ::testing::TestParamInfo<StartInputRefusal>& info) { return std::string(info.param.name); });

// ---- failed replies leave no trace ---------------------------------------------------------

// Before the loss: patch 1 plays on "test:out-b" and "test:tone" is open. While the main device is
// lost every verb that needs the audio thread fails at once; whatever a verb did before its command
// failed (the patch it set, an output or input it opened, the patches it pointed) is undone, so the
// routing state, the open devices and the mixer are as they were, also once a device runs again.
struct LostDeviceVerb {
  const char* name;
  // Returns the verb's own success, which the test expects to be false. The engine comes in as an
  // argument because a plain function pointer carries no state.
  bool (*verb)(Engine&, EngineError&);
};

void PrintTo(const LostDeviceVerb& c, std::ostream* os) { *os << c.name; }

class LostDeviceVerbs : public PatchVerbs, public ::testing::WithParamInterface<LostDeviceVerb> {};

TEST_P(LostDeviceVerbs, FailAndLeaveNoTrace) {
  // The first output opened, so "test:out-b" holds slot 0 when the verb runs.
  patch(1, {1, 0}, "test:out-b");
  InputOpenOptions tone;
  tone.device = "test:tone";
  InputFeedStatus feed;
  EngineError error;
  ASSERT_TRUE(engine->routing().openInput(tone, feed, error)) << error.message;
  // Turns each slot into one line of text, so a single comparison covers its fields and a failure
  // prints the slot that differs.
  const auto patches = [this] {
    std::vector<std::string> out;
    for (int32_t p = 0; p < kPatchSlots; ++p) {
      const RoutingService::PatchState s = engine->routing().patch(p);
      std::string line = std::to_string(s.enabled) + " " + std::to_string(s.level) + " " + s.outputId + " " +
                         std::to_string(s.auxSlot) + " :";
      for (int32_t c : s.channels) line += " " + std::to_string(c);
      out.push_back(line);
    }
    return out;
  };
  const auto devices = [this] {
    std::vector<std::string> out;
    for (const OutputStatus& s : engine->routing().outputStatus()) out.push_back(s.device + " " + std::to_string(s.running));
    for (const InputFeedStatus& s : engine->routing().inputStatus()) {
      // A closed input stays in the status list, so one that the verb opened and closed again
      // would look like a difference; only running inputs are compared.
      if (s.running) out.push_back(s.device);
    }
    return out;
  };
  const std::vector<std::string> patchesBefore = patches();
  const std::vector<std::string> devicesBefore = devices();

  engine->core().setDeviceLost(true);
  EXPECT_FALSE(GetParam().verb(*engine, error));
  EXPECT_EQ(error.code, "device");
  EXPECT_EQ(error.message, "the audio device was lost: a configure is needed before the engine plays again");
  EXPECT_EQ(patches(), patchesBefore);
  EXPECT_EQ(devices(), devicesBefore);

  engine->core().setDeviceLost(false);  // a configure opened a device
  // Gives the audio side a block to act on anything the failed verb might have left waiting,
  // before the mixer is read.
  render();
  EXPECT_EQ(patches(), patchesBefore);
  const Mixer& mixer = engine->core().mixer();
  EXPECT_FALSE(MixerProbe::buses(mixer)[0].active);
  // Patch 1 must still lead to "test:out-b", also after the rows that move the patch or close its
  // output.
  EXPECT_EQ(MixerProbe::buses(mixer)[1].aux, 0);
  EXPECT_EQ(MixerProbe::auxChannels(mixer)[0], 2);
  // "test:out-b" has slot 0, and slot 1 must be empty: an output opened by the failed verb may not
  // stay attached there.
  EXPECT_EQ(MixerProbe::auxChannels(mixer)[1], 0);
  EXPECT_EQ(mixer.activeVoiceCount(), 0);
}

// The rows differ in what has to be undone: a slot alone, a slot and a device, a changed patch, a
// closed output, an opened input.
INSTANTIATE_TEST_SUITE_P(
    FailedReplies, LostDeviceVerbs,
    ::testing::Values(
        LostDeviceVerb{"PatchOnTheMainOutput",
                       [](Engine& e, EngineError& error) {
                         PatchResultDTO out;
                         return e.routing().setPatch(0, true, {0, 1}, 0.5, "", out, error);
                       }},
        LostDeviceVerb{"PatchOnAnOutputItOpens",
                       [](Engine& e, EngineError& error) {
                         PatchResultDTO out;
                         return e.routing().setPatch(0, true, {0, 1}, 1.0, "test:out-a", out, error);
                       }},
        LostDeviceVerb{"PatchMovedOffItsOutput",
                       [](Engine& e, EngineError& error) {
                         PatchResultDTO out;
                         // Replaces the patch set before the loss, so undoing it means restoring
                         // channels {1, 0} and the output, not just clearing the slot.
                         return e.routing().setPatch(1, true, {0}, 1.0, "", out, error);
                       }},
        LostDeviceVerb{"PatchOnAnOpenOutput",
                       [](Engine& e, EngineError& error) {
                         PatchResultDTO out;
                         // The verb opens nothing here, so its undo must leave "test:out-b" open:
                         // patch 1 plays on it.
                         return e.routing().setPatch(0, true, {0, 1}, 1.0, "test:out-b", out, error);
                       }},
        LostDeviceVerb{"OutputOpen",
                       [](Engine& e, EngineError& error) {
                         OutputStatus out;
                         return e.routing().openOutput(outputOptions("test:out-a"), out, error);
                       }},
        LostDeviceVerb{"OutputCloseWithAPatchOnIt",
                       [](Engine& e, EngineError& error) {
                         bool closed = false;
                         // The patch on the output has to keep its slot and the output has to stay
                         // open when the close fails.
                         return e.routing().closeOutput("test:out-b", closed, error);
                       }},
        LostDeviceVerb{"LiveStartOnAnInputItOpens",
                       [](Engine& e, EngineError& error) {
                         StartResultDTO out;
                         return e.routing().startInput("live", 0, inputOptions("test:ramp"), {0}, StartOptions(), out, error);
                       }},
        LostDeviceVerb{"LiveStartOnAnOpenInput",
                       [](Engine& e, EngineError& error) {
                         StartResultDTO out;
                         // The input was open before the start, so the failed start must not close
                         // it, unlike in the row above.
                         return e.routing().startInput("live", 0, inputOptions("test:tone"), {0}, StartOptions(), out, error);
                       }}),
    [](const ::testing::TestParamInfo<LostDeviceVerb>& info) { return std::string(info.param.name); });

// The device is lost just after the output a verb opened was attached (the loss's notice rides on
// the event its submission hands over): the verb's own command then fails, and the output is
// detached and closed again; the patches are as before, and after a reopen the mixer sends nothing
// to the output's slot.
TEST_F(PatchVerbs, AVerbFailingAfterItsOutputWasAttachedDetachesAndClosesIt) {
  // Leaves patch 5 without an output but with its id remembered, so that opening "test:out-a" in
  // the first verb also points this patch, which then has to be undone.
  patch(5, {0, 1}, "test:out-a");
  bool closed = false;
  EngineError error;
  ASSERT_TRUE(engine->routing().closeOutput("test:out-a", closed, error)) << error.message;
  const std::vector<std::function<bool(EngineError&)>> verbs = {
      [this](EngineError& e) {
        OutputStatus out;
        return engine->routing().openOutput(outputOptions("test:out-a"), out, e);
      },
      [this](EngineError& e) {
        PatchResultDTO out;
        // Here the verb sets a slot as well: the patch, the output it opened and the output's
        // place in the mixer must go together.
        return engine->routing().setPatch(0, true, {0, 1}, 1.0, "test:out-b", out, e);
      }};
  for (size_t v = 0; v < verbs.size(); ++v) {
    SCOPED_TRACE("verb " + std::to_string(v));
    // 48 frames of audio, so the cue ends inside the one block rendered below. The number in the
    // name gives the two rounds different cues.
    startConstant("short" + std::to_string(v), -1, 0.001);
    bool armed = true;
    engine->setEventCallback([this, &armed](const Event& event) {
      // The cue's end is the trigger: it is delivered while the verb is at work, and the device is
      // lost at that moment, after the verb has passed its first checks.
      if (event.type == kEventEnded && armed) engine->core().setDeviceLost(true);
    });
    std::vector<float> block(2 * 512);
    // Rendered without the background pass that render() would add, which would deliver the end
    // before the verb starts and lose the device too early.
    engine->core().renderAudio(block.data(), 512);  // its end waits for the next pass
    EXPECT_FALSE(verbs[v](error));
    EXPECT_EQ(error.code, "device");
    // Disarmed before the device is restored, so that a later end cannot lose it again.
    armed = false;
    engine->core().setDeviceLost(false);
    render();
    EXPECT_TRUE(engine->core().outputs().status().empty());
    EXPECT_EQ(engine->routing().patch(5).auxSlot, -1);
    EXPECT_FALSE(engine->routing().patch(0).enabled);
    // Bus 5 must not point at the slot the first verb opened for a moment, or its cues would go to
    // an output that is no longer there.
    EXPECT_EQ(MixerProbe::buses(engine->core().mixer())[5].aux, -1);
    EXPECT_FALSE(MixerProbe::buses(engine->core().mixer())[0].active);
    EXPECT_EQ(MixerProbe::auxChannels(engine->core().mixer())[0], 0);
  }
}

// A live voice plays from now at its own rate: what a media file's start would refuse in its rate,
// times, loops and slices is never looked at.
TEST_F(PatchVerbs, ALiveStartLooksAtNoneOfTheMediaFileFields) {
  auto options = std::make_unique<StartOptions>();
  options->rate = kNaN;
  options->startTime = -1;
  options->endTime = kInf;
  options->loopCount = -2;
  options->sliceCount = 1;
  // A slice from 100 to 100 has no length; like the values above, it must not reach the checks
  // made for a file.
  options->slices[0] = {100, 100, 1};
  StartResultDTO out;
  EngineError error;
  EXPECT_TRUE(engine->routing().startInput("live", 0.0, inputOptions("test:tone"), {0}, *options, out, error))
      << error.message;
}

TEST_F(PatchVerbs, ALiveStartIsScheduledAndTakesTheNextRunNumber) {
  // Files and live inputs draw on one run counter, so the live start below is "run-2".
  EXPECT_EQ(startConstant("file", -1), "run-1");
  auto options = std::make_unique<StartOptions>();
  options->volume = 2.0;
  options->startTime = 5000;  // a live voice plays from now: these are overwritten
  options->rate = 2.0;
  StartResultDTO out;
  EngineError error;
  ASSERT_TRUE(engine->routing().startInput("live", 100.0, inputOptions("test:ramp"), {0}, *options, out, error))
      << error.message;
  EXPECT_EQ(out.cueId, "live");
  EXPECT_EQ(out.runId, "run-2");
  EXPECT_EQ(out.state, "scheduled");
  // The time asked for comes back unchanged: 100 ms on the engine's clock, still ahead because
  // nothing has been rendered yet.
  EXPECT_EQ(out.startAtMs, 100.0);
  EXPECT_EQ(engine->routing().inputStatus()[0].slot, 0);

  // The ramp (from −0.5, rising 1/65536 a frame) arrives beside the file's 0.25 once its ring has
  // primed after the start at 100 ms: one channel, so panned to the centre at equal power, at
  // twice its level.
  std::vector<float> mix;
  // 40 blocks are about 427 ms, so the file's 2 seconds of 0.25 last through the whole mix and the
  // comparison below has a steady ground level.
  for (int i = 0; i < 40; ++i) {
    const std::vector<float> block = render();
    mix.insert(mix.end(), block.begin(), block.end());
  }
  // Frame 4800 is 100 ms at 48000 Hz. From there the loop looks for the first frame whose left
  // sample is no longer exactly the file's 0.25.
  size_t first = 4800;
  while (first < mix.size() / 2 && mix[2 * first] == 0.25f) ++first;
  // Also keeps the reads up to frame first + 600 inside the mix.
  ASSERT_LT(first + 1000, mix.size() / 2) << "the live voice never sounded";
  // The slope per frame over 100 frames. Both samples contain the file's 0.25, so it drops out of
  // the difference.
  const double step = (mix[2 * (first + 600)] - mix[2 * (first + 500)]) / 100.0;
  // About 1.414/65536 a frame: the ramp's step times the volume of 2 times 0.707 for the centre.
  // The tolerance of 0.1/65536 is small enough to catch a missing volume (0.707) or a missing pan
  // (2).
  EXPECT_NEAR(step, 2.0 * std::sqrt(0.5) / 65536.0, 0.1 / 65536.0);
  EXPECT_EQ(mix[2 * (first + 500)], mix[2 * (first + 500) + 1]) << "one input channel on both outputs";

  StartResultDTO next;
  // The ramp is already open from the first start, and a second live cue may use it.
  ASSERT_TRUE(engine->routing().startInput("live2", 0.0, inputOptions("test:ramp"), {0}, *options, next, error));
  EXPECT_EQ(next.runId, "run-3");
  // A start time of 0 means now, so the reply gives the engine's current clock and not 0.
  EXPECT_EQ(next.startAtMs, engine->core().clockMs());
}

} // namespace
} // namespace ku
