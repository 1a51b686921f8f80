// Acknowledged commands against a running audio thread, under the sanitizers: the submitter and the
// audio thread race for each command, and the reply and what plays agree whoever wins.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine.h"
#include "support/audio_core_probe.h"
#include "support/device_test_support.h"
#include "support/test_support.h"

namespace ku {
namespace {

// Four hosts start their own cues again and again on a silent engine while their wait for the
// acknowledgement is shorter than a block, so each reply races the audio thread's take: a run the
// host was not given never plays and no event names it, and nothing stays pinned or waiting.
TEST(CommandRingConcurrency, StartsWhoseWaitRunsOutRaceTheAudioThreadToOneOutcome) {
  test::TempDir dir;
  const std::string path = dir.file("tone.wav");
  test::writeFloatWav(path, 48000, 2, test::sine(48000, 2, 0.2, 440, 0.25));
  Engine engine;
  test::EventRecorder recorder;
  engine.setEventCallback(recorder.callback());
  EngineOptions options;
  options.backend = "silent";
  options.bufferFrames = 256;  // 5.3 ms blocks
  EngineError error;
  ASSERT_TRUE(engine.start(options, error)) << error.message;
  constexpr int kHosts = 4;
  for (int h = 0; h < kHosts; ++h) {
    PrepareDTO prepared;
    ASSERT_TRUE(engine.cues().prepare("cue" + std::to_string(h), path, prepared, error)) << error.message;
  }
  const int32_t pinnedAtRest = engine.core().cache().stats().pinnedEntries;
  AudioCoreProbe::setAckWaitMs(engine.core(), 1);

  std::mutex givenMutex;
  std::set<std::string> given;
  std::atomic<int> refused{0};
  std::vector<std::thread> hosts;
  for (int h = 0; h < kHosts; ++h) {
    hosts.emplace_back([&, h] {
      for (int i = 0; i < 60; ++i) {
        StartResultDTO started;
        EngineError failed;
        if (engine.cues().startCue("cue" + std::to_string(h), 0, StartOptions(), started, failed)) {
          std::lock_guard<std::mutex> lock(givenMutex);
          given.insert(started.runId);
        } else {
          EXPECT_EQ(failed.message, "audio engine did not acknowledge the command");
          refused.fetch_add(1);
        }
        std::this_thread::sleep_for(std::chrono::microseconds((i * 397 + h * 1013) % 3000));
      }
    });
  }
  for (std::thread& host : hosts) host.join();

  AudioCoreProbe::setAckWaitMs(engine.core(), 2000);
  CommandResultDTO stopped;
  ASSERT_TRUE(engine.cues().stopAll(0, stopped, error)) << error.message;
  ASSERT_TRUE(test::waitUntil([&] { return !engine.core().anyVoiceActive(); }, 5000));
  engine.stop();

  EXPECT_EQ(static_cast<int>(given.size()) + refused.load(), kHosts * 60);
  for (const Event& e : recorder.events()) {
    if (e.hasRunId) {
      EXPECT_EQ(given.count(e.runId), 1u) << "an event of a run no host was given: " << e.runId;
    }
  }
  EXPECT_EQ(engine.core().cache().stats().pinnedEntries, pinnedAtRest);
  EXPECT_EQ(AudioCoreProbe::waitingAcks(engine.core()), 0u);
}

} // namespace
} // namespace ku
