// The extra devices inside a running engine, with every thread they meet at once: the silent
// backend's audio thread (pushes to the extra outputs, pulls the live inputs, writes the capture
// tee), the background thread (collects output losses and halts them, checks health), the test
// devices' clock threads, the capture tee's writer, and request threads changing patches, outputs
// and inputs and starting cues through them.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine.h"
#include "support/device_test_support.h"
#include "support/devices_support.h"
#include "support/test_support.h"

namespace ku {
namespace {

TEST(ExtraDevicesConcurrency, VerbsWhileTheAudioAndBackgroundThreadsRun) {
  test::TempDir dir;
  const std::string cue = dir.file("cue.wav");
  test::writeFloatWav(cue, 48000, 2, test::sine(48000, 2, 0.2, 440.0, 0.25));

  Engine engine;
  test::EventRecorder events;
  engine.setEventCallback(events.callback());
  EngineOptions options;
  options.backend = "silent";
  options.bufferFrames = 256;
  options.testOutputs = true;
  options.testInputs = true;
  options.capturePath = dir.file("capture.wav");
  EngineError error;
  ASSERT_TRUE(engine.start(options, error)) << error.message;
  const uint64_t beforeTheTee = engine.renderedFrames();  // the tee starts before start returns
  PrepareDTO prepared;
  ASSERT_TRUE(engine.cues().prepare("cue", cue, prepared, error)) << error.message;

  constexpr int kRounds = 60;
  std::atomic<int> failures{0};
  auto check = [&](bool ok, const EngineError& e) {
    // Refusals that the interleaving makes possible are fine; anything else is a fault.
    if (!ok && e.code != "limit" && e.message != "no output device test:out-a is open") failures.fetch_add(1);
  };

  std::thread patcher([&] {
    const char* devices[] = {"test:out-a", "test:out-b", ""};
    for (int i = 0; i < kRounds; ++i) {
      EngineError e;
      PatchResultDTO patched;
      check(engine.routing().setPatch(i % 4, true, {i % 2, (i + 1) % 2}, 0.5, devices[i % 3], patched, e), e);
      OutputOpenOptions open;
      open.device = "test:out-a";
      open.latencyMs = i % 2 == 0 ? 30.0 : 0.0;
      OutputStatus status;
      check(engine.routing().openOutput(open, status, e), e);
      if (i % 5 == 0) check(engine.routing().simulateOutputNotification("test:out-a", kNotifyStopped, false, e), e);
      bool closed = false;
      if (i % 7 == 0) check(engine.routing().closeOutput("test:out-b", closed, e), e);
    }
    EngineError e;  // a last loss that no reopen overtakes
    check(engine.routing().simulateOutputNotification("test:out-a", kNotifyStopped, false, e), e);
  });
  std::thread inputs([&] {
    const char* names[] = {"test:tone", "test:ramp"};
    for (int i = 0; i < kRounds; ++i) {
      EngineError e;
      InputOpenOptions open;
      open.device = names[i % 2];
      auto start = std::make_unique<StartOptions>();
      start->patch = i % 4;
      StartResultDTO started;
      check(engine.routing().startInput("live" + std::to_string(i % 3), 0, open, {0}, *start, started, e), e);
      (void)engine.routing().inputStatus();
      bool closed = false;
      if (i % 4 == 3) engine.routing().closeInput(names[(i + 1) % 2], closed, e);
    }
  });
  std::thread cues([&] {
    for (int i = 0; i < kRounds; ++i) {
      EngineError e;
      auto start = std::make_unique<StartOptions>();
      start->patch = i % 5 == 4 ? -1 : i % 4;
      StartResultDTO started;
      check(engine.cues().startCue("cue", 0, *start, started, e), e);
      CommandResultDTO gains;
      check(engine.routing().setOutputGains({1.0, 0.5}, gains, e), e);
      (void)engine.core().outputs().status();
      (void)engine.info();
    }
  });
  patcher.join();
  inputs.join();
  cues.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_TRUE(events.waitFor(kEventError, "device", 5000)) << "no output loss was collected";

  const uint64_t before = engine.renderedFrames();
  EXPECT_TRUE(test::waitUntil([&] { return engine.renderedFrames() > before + 4800; }, 10000))
      << "the audio thread stalled";
  engine.stop();

  const test::FloatWavFile capture = test::readFloatWavFile(options.capturePath);
  ASSERT_TRUE(capture.ok);
  const uint64_t captured = capture.samples.size() / 2;
  EXPECT_LE(captured, engine.renderedFrames());
  EXPECT_GE(captured + beforeTheTee, engine.renderedFrames()) << "the tee lost frames";
  EXPECT_EQ(capture.dataSize, capture.samples.size() * sizeof(float));
  for (const char* tee : {"capture.test-out-a.wav", "capture.test-out-b.wav"}) {
    const test::FloatWavFile wav = test::readFloatWavFile(dir.file(tee));
    ASSERT_TRUE(wav.ok) << tee;
    EXPECT_EQ(wav.dataSize, wav.samples.size() * sizeof(float)) << tee;
  }
}

} // namespace
} // namespace ku
