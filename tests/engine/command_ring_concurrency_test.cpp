// Acknowledged commands against a running audio thread, under the sanitizers: the submitter and the
// audio thread race for each command, and the reply and what plays agree whoever wins.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine.h"
#include "support/audio_core_probe.h"
#include "support/device_test_support.h"
#include "support/mixer_probe.h"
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

// An engine whose audio thread is the test's own: it takes the ring only when the test says so.
// Test outputs are offered, as on the offline backend.
struct HeldRing {
  HeldRing() : engine(std::make_unique<Engine>()), core(engine->core()) {
    AudioCoreProbe::setRunning(core, true);
    core.outputs().setHost(true, true, "offline", "");
  }
  ~HeldRing() { AudioCoreProbe::setRunning(core, false); }

  // A routing verb on a host's thread, with the ring taken until the host has its reply.
  bool answered(const std::function<bool()>& verb) {
    std::atomic<bool> done{false};
    bool ok = false;
    std::thread host([&] {
      ok = verb();
      done.store(true);
    });
    while (!done.load()) takeRing();
    host.join();
    return ok;
  }
  // As the audio thread and then the background thread: applies what the ring holds and wakes the
  // submitters whose commands it acknowledged.
  void takeRing() {
    core.applyQueuedCommands();
    core.backgroundPass();
  }
  // The audio thread takes nothing while hosts give up on their commands, one after another, until
  // the ring refuses the next one: each is queued and then withdrawn, as a submitter whose wait ran
  // out does.
  void fillWithWithdrawnCommands() {
    for (;;) {
      Command master;
      master.type = kCmdMaster;
      if (!AudioCoreProbe::pushAcknowledged(core, master)) return;
      ASSERT_TRUE(AudioCoreProbe::withdraw(core, master.id));
    }
  }

  std::unique_ptr<Engine> engine;
  AudioCore& core;
};

// Patch 0 plays on the extra output "test:out-a" when a host closes that output, and the audio
// thread stops taking the ring just after the close's first step (patch 0 back to the main output):
// hosts that give up waiting fill the ring, and the close fails (its detach finds the ring full,
// or waits out its time there). Its undo (patch 0 back on the output) still reaches the mixer, after
// that first step, and none of the withdrawn commands does. Then the output is lost while the ring
// is full again: its detach reaches the mixer too.
TEST(CommandRingConcurrency, AFailedRoutingVerbsUndoAndALostOutputsDetachReachTheMixerThroughAFullRing) {
  HeldRing held;
  RoutingService& routing = held.engine->routing();
  const Mixer& mixer = held.core.mixer();
  ASSERT_TRUE(held.answered([&] {
    OutputOpenOptions options;
    options.device = "test:out-a";
    OutputStatus status;
    EngineError error;
    return routing.openOutput(options, status, error);
  }));
  ASSERT_TRUE(held.answered([&] {
    PatchResultDTO out;
    EngineError error;
    return routing.setPatch(0, true, {0, 1}, 1.0, "test:out-a", out, error);
  }));
  ASSERT_EQ(MixerProbe::buses(mixer)[0].aux, 0);
  ASSERT_EQ(MixerProbe::auxChannels(mixer)[0], 2);

  bool closeOk = true;
  std::thread host([&] {
    bool closed = false;
    EngineError error;
    closeOk = routing.closeOutput("test:out-a", closed, error);
  });
  while (AudioCoreProbe::queuedCommands(held.core) == 0) std::this_thread::yield();
  held.core.applyQueuedCommands();  // patch 0 on the main output
  ASSERT_EQ(MixerProbe::buses(mixer)[0].aux, -1);
  held.fillWithWithdrawnCommands();
  held.core.backgroundPass();  // wakes the close, unless it saw its acknowledgement already
  host.join();
  EXPECT_FALSE(closeOk);
  EXPECT_EQ(routing.patch(0).auxSlot, 0);

  held.core.applyQueuedCommands();
  EXPECT_EQ(MixerProbe::buses(mixer)[0].aux, 0) << "the mixer kept the patch of the failed close";
  EXPECT_EQ(MixerProbe::masterGain(mixer), 1.0) << "a withdrawn command took effect";
  EXPECT_EQ(AudioCoreProbe::queuedCommands(held.core), 0u);

  held.fillWithWithdrawnCommands();
  held.core.outputs().fail(0, "audio device stopped unexpectedly");
  held.core.backgroundPass();  // the loss: an error event and the output's detach
  held.core.applyQueuedCommands();
  EXPECT_EQ(MixerProbe::auxChannels(mixer)[0], 0) << "the mixer still feeds the lost output";
  EXPECT_EQ(AudioCoreProbe::queuedCommands(held.core), 0u);
  EXPECT_EQ(AudioCoreProbe::waitingAcks(held.core), 0u);
}

} // namespace
} // namespace ku
