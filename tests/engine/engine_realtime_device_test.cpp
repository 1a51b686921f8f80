// The engine's whole audio path on a real server, under the real-time check: the main device's
// callback renders a show that feeds every kind of consumer (support/consumer_show.h: a test
// output, a streaming voice, a test input's live voice, an LTC voice, the capture tee) and, beside
// them, a real extra output and a real live input, whose own device callbacks run the device side
// of their rings. Every checked callback may post the background thread's semaphore (the render's
// one system call, at most once a block) and nothing else of ours; what the client library's own
// entry points do is held to the allowances of support/realtime_callbacks.h.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "support/consumer_show.h"
#include "support/device_test_support.h"
#include "support/pulse_sinks.h"
#include "support/realtime_callbacks.h"
#include "support/realtime_check.h"
#include "support/test_support.h"
#include "support/drift_ring_probe.h"
#include "support/devices_probe.h"

namespace ku {
namespace {

using test::CheckedCallback;

// Where the real extra output and the real live input of a run are.
struct RealDevices {
  std::string output;  // an extra output's device id, other than the main device
  std::string input;   // a live input's name
};

// Starts the engine on `backend` with the show and the real devices, lets it play for a few
// seconds, and checks every callback of `kinds` that ran meanwhile.
void expectEnginePathRealTimeSafe(const std::string& backend, const RealDevices& devices,
                                  const std::vector<CheckedCallback>& kinds) {
  test::TempDir dir;
  test::CallbackCheck check;  // before the devices open: their callbacks are registered then
  Engine engine;
  EngineOptions options = test::consumerShowOptions(backend, dir.path());
  options.bufferFrames = 1024;
  EngineError error;
  ASSERT_TRUE(engine.start(options, error)) << error.message;
  test::startConsumerShow(engine, dir.path());
  if (::testing::Test::HasFatalFailure()) return;

  // A cue on a patch that plays on the real extra output, and a live voice of the real input.
  PatchResultDTO patched;
  ASSERT_TRUE(engine.routing().setPatch(2, true, {0, 1}, 1.0, devices.output, patched, error)) << error.message;
  ASSERT_EQ(patched.device, devices.output) << patched.reason;
  PrepareDTO prepared;
  ASSERT_TRUE(engine.cues().prepare("extra", dir.file("resident.wav"), prepared, error)) << error.message;
  auto startOptions = std::make_unique<StartOptions>();
  startOptions->loopCount = -1;
  startOptions->patch = 2;
  StartResultDTO started;
  ASSERT_TRUE(engine.cues().startCue("extra", 0.0, *startOptions, started, error)) << error.message;
  InputOpenOptions input;
  input.device = devices.input;
  ASSERT_TRUE(engine.routing().startInput("heard", 0.0, input, {0}, StartOptions{}, started, error)) << error.message;

  const uint64_t frames0 = engine.renderedFrames();
  EXPECT_TRUE(test::waitUntil([&] { return engine.renderedFrames() >= frames0 + 3 * 48000; }, 20000))
      << "three seconds of audio never went through the main device";

  const int32_t output = engine.core().outputs().find(devices.output);
  ASSERT_GE(output, 0);
  const AuxOutput& extra = DevicesProbe::slots(engine.core().outputs())[static_cast<size_t>(output)];
  EXPECT_FALSE(DevicesProbe::synthetic(extra));
  EXPECT_GT(DevicesProbe::consumedFrames(extra).load(), 0u) << "the extra output's device pulled nothing";
  EXPECT_GT(DriftRingProbe::written(DevicesProbe::ring(extra)), 0u);
  bool inputHeard = false;
  for (const InputFeedStatus& feed : engine.routing().inputStatus()) {
    inputHeard = inputHeard || (!feed.synthetic && feed.running && feed.capturedFrames > 0);
  }
  EXPECT_TRUE(inputHeard) << "the live input's device delivered nothing";
  test::expectConsumerShowFed(engine, dir.path());
  engine.stop();

  for (CheckedCallback kind : kinds) EXPECT_GE(check.report(kind).callbacks, 20);
  // The engine's three streams, and a restart of each after an xrun the engine heard of.
  test::expectCallbacksRealTimeSafe(check, kinds, 3 * (1 + static_cast<int64_t>(engine.info().xruns)), {"sem_post"});
}

TEST(JackRealtimeEngineTest, TheWholeAudioPathStaysRealTimeSafe) {
  test::requireSoundServer(test::SoundServer::Jack);
  if (IsSkipped() || HasFatalFailure()) return;
  // To the engine, a second playback device beside the server's "system".
  constexpr const char* kSinkName = "ostrel-rt-sink";
  test::JackTestClient sink(kSinkName, "", 2);
  ASSERT_TRUE(sink.ready());
  // The main device and the live input are the server's "system" (its dummy driver's ports).
  expectEnginePathRealTimeSafe("jack", {kSinkName, "default"}, {CheckedCallback::jack});
}

// The live input is PulseAudio's default source: the fixture keeps JACK from being found first.
class PulseRealtimeEngineTest : public test::PulseFirstTest {};

TEST_F(PulseRealtimeEngineTest, TheWholeAudioPathStaysRealTimeSafe) {
  if (IsSkipped() || HasFatalFailure()) return;
  test::PulseSink extra("rtextra");
  ASSERT_TRUE(extra.loaded()) << "pactl could not load a null sink";
  expectEnginePathRealTimeSafe("pulseaudio", {extra.name, "default"},
                               {CheckedCallback::pulseWrite, CheckedCallback::pulseRead});
}

} // namespace
} // namespace ku
