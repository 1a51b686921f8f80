/*
 * Builds a show in which five consumers draw on one engine at the same time, then checks that
 * audio reached each of them. The options come first, since they size the cache and name the
 * capture file; startConsumerShow() then prepares and starts the voices, the caller lets the
 * render run, and expectConsumerShowFed() inspects the results. The two halves share no variables:
 * they meet through the cue names, the output's name and the capture path derived from the same
 * folder.
 */
#include "support/consumer_show.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "common/text.h"
#include "support/devices_support.h"
#include "support/drift_ring_probe.h"
#include "support/test_support.h"
#include "support/devices_probe.h"

namespace ku::test {
namespace {

constexpr int32_t kRate = 48000;
constexpr const char* kTestOutput = "test:out-a";
constexpr int32_t kOutputPatch = 1;
constexpr int64_t kLtcStartFrame = 90000;  // 01:00:00:00 at 25 frames per second

std::string capturePath(const std::string& dir) { return dir + "/capture.wav"; }

// The voice of `cueId` in the last published mix; a voice with no media time when there is none.
VoiceSnapshot voiceOf(const Engine& engine, const std::string& cueId) {
  VoiceSnapshot voice;
  bool found = false;
  engine.cues().progress(cueId, voice, found);
  return voice;
}

} // namespace

EngineOptions consumerShowOptions(const std::string& backend, const std::string& dir) {
  EngineOptions options;
  options.backend = backend;
  options.sampleRate = kRate;
  options.testOutputs = true;
  options.testInputs = true;
  // The limit is 1048576 bytes. The one-second file needs 48000 * 2 * 4 = 384000 and stays
  // resident; the 20-second one needs 7680000 and must stream.
  options.cacheMaxFileBytes = 1 << 20;  // a second of stereo float is 384000 bytes
  options.capturePath = capturePath(dir);
  return options;
}

// A failed ASSERT returns from this function only, so a caller has to check HasFatalFailure()
// before it goes on.
void startConsumerShow(Engine& engine, const std::string& dir) {
  if (engine.core().isOffline()) engine.core().restartCapture();  // offline, start leaves the tee alone
  ASSERT_TRUE(engine.core().capture().isRunning());

  const std::string resident = dir + "/resident.wav";
  const std::string streamed = dir + "/streamed.wav";
  writeFloatWav(resident, kRate, 2, sine(kRate, 2, 1.0, 440.0, 0.2));
  writeFloatWav(streamed, kRate, 2, sine(kRate, 2, 20.0, 220.0, 0.2));
  EngineError error;
  PrepareDTO prepared;
  ASSERT_TRUE(engine.cues().prepare("resident", resident, prepared, error)) << error.message;
  // This check and the one on the second file pin the cache limit: if both files fell on the same
  // side of it, one kind of consumer would be missing.
  ASSERT_FALSE(prepared.streaming);
  ASSERT_TRUE(engine.cues().prepare("streamed", streamed, prepared, error)) << error.message;
  ASSERT_TRUE(prepared.streaming);

  // The extra output, through a patch that plays on it.
  PatchResultDTO patched;
  ASSERT_TRUE(engine.routing().setPatch(kOutputPatch, true, {0, 1}, 1.0, kTestOutput, patched, error)) << error.message;
  ASSERT_EQ(patched.device, kTestOutput) << patched.reason;

  auto options = std::make_unique<StartOptions>();
  // The file lasts one second, so it loops without end to keep feeding the extra output.
  options->loopCount = -1;
  options->patch = kOutputPatch;
  StartResultDTO started;
  ASSERT_TRUE(engine.cues().startCue("resident", 0.0, *options, started, error)) << error.message;
  *options = StartOptions{};
  // The reset options drop the loop and the patch, so this cue plays its 20 seconds once and does
  // not ask for the extra output.
  ASSERT_TRUE(engine.cues().startCue("streamed", 0.0, *options, started, error)) << error.message;

  InputOpenOptions tone;
  tone.device = "test:tone";
  ASSERT_TRUE(engine.routing().startInput("tone", 0.0, tone, {0, 1}, StartOptions{}, started, error)) << error.message;

  LtcOutputs::Command ltc;
  ltc.type = LtcOutputs::kStart;
  copyStr(ltc.voiceId, "ltc");
  ltc.channel = 1;
  ltc.rate = kLtc25;
  ltc.frame = kLtcStartFrame;
  ASSERT_TRUE(engine.core().ltcOutputs().post(ltc));
}

void expectConsumerShowFed(Engine& engine, const std::string& dir) {
  const int32_t output = engine.core().outputs().find(kTestOutput);
  // A negative index means the output was not found; stopping here keeps it from being cast to a
  // huge slot number.
  ASSERT_GE(output, 0);
  const AuxOutput& slot = DevicesProbe::slots(engine.core().outputs())[static_cast<size_t>(output)];
  // Both ends of the ring are checked: frames written show that the render fed it, frames consumed
  // that the output's own clock drained it.
  EXPECT_GT(DriftRingProbe::written(DevicesProbe::ring(slot)), 0u) << "the render pushed nothing to the extra output";
  EXPECT_GT(DevicesProbe::consumedFrames(slot).load(), 0u) << "the extra output pulled nothing";

  EXPECT_GT(voiceOf(engine, "resident").elapsedMs, 0.0);
  EXPECT_GT(voiceOf(engine, "streamed").elapsedMs, 0.0) << "the streaming voice never played";
  EXPECT_GT(voiceOf(engine, "tone").elapsedMs, 0.0) << "the live voice never played";
  for (const InputFeedStatus& input : engine.routing().inputStatus()) {
    if (input.device == "test:tone") EXPECT_GT(input.capturedFrames, 0u) << "the test input delivered nothing";
  }
  const std::vector<LtcOutputs::SlotStatus> ltc = engine.core().ltcOutputs().status();
  ASSERT_EQ(ltc.size(), 1u);
  // At 25 frames per second a timecode frame lasts 40 ms, so the render must have covered more
  // than that before this can hold.
  EXPECT_GT(ltc[0].frame, kLtcStartFrame) << "the timecode voice never ran";

  engine.core().capture().stop();
  // An unrecognised header also yields no samples, so this fails for a malformed file as well as
  // for an empty one.
  EXPECT_FALSE(readFloatWavFile(capturePath(dir)).samples.empty()) << "the capture tee recorded nothing";
}

} // namespace ku::test
