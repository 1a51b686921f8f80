#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "engine/engine.h"
#include "support/audio_core_probe.h"
#include "support/device_test_support.h"
#include "support/test_support.h"
#include "support/mixer_probe.h"

namespace ku {
namespace {

EngineOptions offlineOptions() {
  EngineOptions options;
  options.backend = "offline";
  return options;
}

// An engine marked running with nobody draining its ring: the state after a lost device.
std::unique_ptr<Engine> engineWithoutConsumer() {
  auto engine = std::make_unique<Engine>();
  AudioCoreProbe::setRunning(engine->core(), true);
  return engine;
}

TEST(EngineLifecycle, StartTwiceKeepsFirstOptionsAndStopIsIdempotent) {
  Engine engine;
  engine.stop();  // never started: harmless
  EngineError error;
  EngineOptions first = offlineOptions();
  first.sampleRate = 44100;
  ASSERT_TRUE(engine.start(first, error));
  EngineOptions second = offlineOptions();
  second.sampleRate = 96000;
  ASSERT_TRUE(engine.start(second, error));
  EXPECT_EQ(engine.currentOptions().sampleRate, 44100);
  EXPECT_EQ(MixerProbe::sampleRate(engine.core().mixer()), 44100);
  engine.stop();
  engine.stop();
  EXPECT_FALSE(engine.isRunning());
}

TEST(EngineLifecycle, ChannelDefaultsOnDevicelessBackends) {
  struct Case {
    const char* backend;
    int32_t requested;
    int32_t expected;
  } cases[] = {{"offline", 0, 2}, {"offline", -3, 2}, {"offline", 6, 6},
               {"silent", 0, 2}, {"silent", 6, 6}};
  for (const auto& c : cases) {
    Engine engine;
    EngineOptions options;
    options.backend = c.backend;
    options.channels = c.requested;
    EngineError error;
    ASSERT_TRUE(engine.start(options, error));
    EXPECT_EQ(MixerProbe::channels(engine.core().mixer()), c.expected) << c.backend << " " << c.requested;
    engine.stop();
  }
}

TEST(EngineLifecycle, SessionIdIsSixteenLowercaseHexDigits) {
  EXPECT_EQ(formatSessionId(0, 255), "00000000000000ff");
  EXPECT_EQ(formatSessionId(0xABCDEF01u, 0x2u), "abcdef0100000002");
  Engine a;
  Engine b;
  EXPECT_EQ(a.session().size(), 16u);
  EXPECT_EQ(a.session().find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a.session(), b.session());
}

TEST(EngineLifecycle, OfflineStartCreatesNoCaptureTee) {
  Engine engine;
  EngineOptions options = offlineOptions();
  options.capturePath = "/nonexistent-dir/should-not-be-created.wav";
  EngineError error;
  ASSERT_TRUE(engine.start(options, error));
  EXPECT_FALSE(engine.core().capture().isRunning());
}

TEST(CommandRing, FullRingRefusesWithLimitAndReleasesThePin) {
  auto engine = engineWithoutConsumer();
  for (uint64_t i = 0; i < CommandRing::kSlots; ++i) {
    Command internal;
    internal.type = kCmdMaster;
    engine->core().submitInternalCommand(internal);
  }
  CacheEntry entry;
  entry.pins.store(1);
  Command start;
  start.type = kCmdStart;
  start.entry = &entry;
  AudioCore::AckResult result;
  EngineError error;
  EXPECT_FALSE(engine->core().submitCommand(start, result, error));
  EXPECT_EQ(error.code, "limit");
  EXPECT_EQ(error.message, "audio engine command queue is full");
  EXPECT_EQ(entry.pins.load(), 0);
  EXPECT_EQ(start.entry, nullptr);
  EXPECT_EQ(AudioCoreProbe::waitingAcks(engine->core()), 0u);

  // An internal command into the full ring is dropped and gives its pin back too.
  entry.pins.store(1);
  Command internal;
  internal.entry = &entry;
  engine->core().submitInternalCommand(internal);
  EXPECT_EQ(entry.pins.load(), 0);
  AudioCoreProbe::setRunning(engine->core(), false);
}

TEST(CommandRing, NotRunningFailsWithEngineAndReleases) {
  Engine engine;
  CacheEntry entry;
  entry.pins.store(2);
  Command start;
  start.type = kCmdStart;
  start.entry = &entry;
  AudioCore::AckResult result;
  EngineError error;
  EXPECT_FALSE(engine.core().submitCommand(start, result, error));
  EXPECT_EQ(error.code, "engine");
  EXPECT_EQ(error.message, "audio engine is not running");
  EXPECT_EQ(entry.pins.load(), 1);
}

TEST(CommandRing, SubmitterReturnsPromptlyWhenTheEngineStops) {
  auto engine = engineWithoutConsumer();
  EngineError error;
  bool ok = true;
  const auto begin = std::chrono::steady_clock::now();
  std::thread submitter([&] {
    Command master;
    master.type = kCmdMaster;
    AudioCore::AckResult result;
    ok = engine->core().submitCommand(master, result, error);
  });
  // Wait until the submission waits for its acknowledgement.
  for (;;) {
    if (AudioCoreProbe::waitingAcks(engine->core()) > 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  engine->stop();
  submitter.join();
  const auto waited = std::chrono::steady_clock::now() - begin;
  EXPECT_FALSE(ok);
  EXPECT_EQ(error.code, "engine");
  EXPECT_EQ(error.message, "audio engine did not acknowledge the command");
  // The acknowledgement deadline is 2 s; the stop must end the wait well before it.
  EXPECT_LT(waited, std::chrono::milliseconds(1900));
}

// A prepared half-second tone on an engine whose audio and background threads are the test's own.
struct HeldRender {
  HeldRender() : engine(engineWithoutConsumer()), core(engine->core()) {
    const std::string path = dir.file("tone.wav");
    test::writeFloatWav(path, 48000, 2, test::sine(48000, 2, 0.5, 440, 0.25));
    engine->setEventCallback([this](const Event& e) { delivered.push_back(e); });  // on this thread
    PrepareDTO prepared;
    EngineError error;
    EXPECT_TRUE(engine->cues().prepare("cue", path, prepared, error)) << error.message;
    pinnedAtRest = core.cache().stats().pinnedEntries;
  }
  ~HeldRender() { AudioCoreProbe::setRunning(core, false); }

  // One block as the audio thread, then one background pass (a round may render more than the
  // tone lasts: what played is told by the events).
  void renderAndPass() {
    core.renderAudio(block.data(), 256);
    core.backgroundPass();
  }
  // The host's start on a thread of its own, while this thread holds the render until `release`
  // says it may take the ring; then renders until the host has its reply.
  bool start(StartResultDTO& out, EngineError& error, const std::function<void(std::atomic<bool>&)>& release,
             const StartOptions& options = StartOptions()) {
    std::atomic<bool> answered{false};
    bool ok = false;
    std::thread host([&] {
      ok = engine->cues().startCue("cue", 0, options, out, error);
      answered.store(true);
    });
    while (AudioCoreProbe::queuedCommands(core) == 0 && !answered.load()) std::this_thread::yield();
    release(answered);
    while (!answered.load()) renderAndPass();
    host.join();
    renderAndPass();
    return ok;
  }
  std::vector<std::string> playingRuns() {
    auto snapshot = std::make_unique<MixSnapshot>();
    core.snapshot().read(*snapshot);
    std::vector<std::string> runs;
    for (int32_t v = 0; v < snapshot->voiceCount; ++v) runs.emplace_back(snapshot->voices[v].runId);
    return runs;
  }
  void stopEverything() {
    Command stopAll;
    stopAll.type = kCmdStopAll;
    core.submitInternalCommand(stopAll);
    renderAndPass();
    renderAndPass();
  }

  test::TempDir dir;
  std::unique_ptr<Engine> engine;
  AudioCore& core;
  std::vector<Event> delivered;
  std::vector<float> block = std::vector<float>(2 * 256);
  int32_t pinnedAtRest = 0;
};

// The audio thread is held while a start waits for its acknowledgement, and takes the ring at a
// different moment each round: every third round only after the host was answered. Whatever the
// moment, the reply and what plays agree: ok with the run that plays, or a failure and nothing
// plays, ever; no event names a run the host was not given, and no pin is kept.
TEST(CommandRing, AStartWhoseWaitRunsOutIsAnsweredWithItsRunOrNeverPlays) {
  HeldRender held;
  AudioCoreProbe::setAckWaitMs(held.core, 3);
  std::set<std::string> given;
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const bool pastTheWait = round % 3 == 0;
    StartResultDTO out;
    EngineError error;
    const bool ok = held.start(out, error, [&](std::atomic<bool>& answered) {
      if (pastTheWait) {
        while (!answered.load()) std::this_thread::yield();
      } else {
        std::this_thread::sleep_for(std::chrono::microseconds(round * 97 % 5000));
      }
    });
    if (pastTheWait) {
      EXPECT_FALSE(ok);
    }
    if (ok) {
      given.insert(out.runId);
      EXPECT_TRUE(std::any_of(held.delivered.begin(), held.delivered.end(),
                              [&](const Event& e) { return out.runId == e.runId; }))
          << "a start answered ok did not play";
    } else {
      EXPECT_EQ(error.code, "engine");
      EXPECT_EQ(error.message, "audio engine did not acknowledge the command");
      held.renderAndPass();
      EXPECT_TRUE(held.playingRuns().empty()) << "a start answered with a failure plays";
    }
    held.stopEverything();
    EXPECT_TRUE(held.playingRuns().empty());
  }
  for (const Event& e : held.delivered) {
    if (e.hasRunId) {
      EXPECT_EQ(given.count(e.runId), 1u) << "an event of a run the host never got: " << e.runId;
    }
  }
  EXPECT_EQ(held.core.cache().stats().pinnedEntries, held.pinnedAtRest);
  EXPECT_EQ(AudioCoreProbe::waitingAcks(held.core), 0u);
}

// While the main device is lost no audio thread runs until a configure opens one: a verb then fails
// at once, one that was already waiting is refused by the loss's drain, and neither plays when a
// device runs again.
TEST(CommandRing, WhileTheDeviceIsLostVerbsFailAtOnceAndNothingQueuedPlaysLater) {
  HeldRender held;
  const auto lostDevice = [](const EngineError& error) {
    EXPECT_EQ(error.code, "device");
    EXPECT_EQ(error.message, "the audio device was lost: a configure is needed before the engine plays again");
  };
  // Waiting when the loss comes: the drain that stands in for the audio thread refuses it.
  StartResultDTO out;
  EngineError error;
  EXPECT_FALSE(held.start(out, error, [&](std::atomic<bool>&) {
    held.core.setDeviceLost(true);
    held.core.applyQueuedCommands();
  }));
  lostDevice(error);
  // Submitted after the loss: answered at once, nothing queued.
  EXPECT_FALSE(held.engine->cues().startCue("cue", 0, StartOptions(), out, error));
  lostDevice(error);
  EXPECT_EQ(AudioCoreProbe::queuedCommands(held.core), 0u);

  held.core.setDeviceLost(false);  // a configure opened a device
  held.renderAndPass();
  EXPECT_TRUE(held.playingRuns().empty());
  for (const Event& e : held.delivered) EXPECT_FALSE(e.hasRunId) << e.runId;
  EXPECT_EQ(held.core.cache().stats().pinnedEntries, held.pinnedAtRest);
  EXPECT_EQ(AudioCoreProbe::waitingAcks(held.core), 0u);
}

// The ring is full when the device is lost: nothing drained while the server was frozen, and every
// record is a command whose submitter gave up. The loss still ends the playing run as device-lost,
// with its panic, and the drain standing in for the audio thread passes the withdrawn records.
TEST(CommandRing, ALossThatFindsTheRingFullStillEndsEveryVoice) {
  HeldRender held;
  StartOptions endless;  // however many blocks the start's reply takes, the run still plays
  endless.loopCount = -1;
  StartResultDTO out;
  EngineError error;
  ASSERT_TRUE(held.start(out, error, [](std::atomic<bool>&) {}, endless)) << error.message;
  ASSERT_EQ(held.playingRuns(), std::vector<std::string>{out.runId});
  AudioCoreProbe::setAckWaitMs(held.core, 0);
  for (uint64_t i = 0; i < CommandRing::kSlots; ++i) {
    Command master;
    master.type = kCmdMaster;
    AudioCore::AckResult result;
    ASSERT_FALSE(held.core.submitCommand(master, result, error));
  }
  ASSERT_EQ(AudioCoreProbe::queuedCommands(held.core), CommandRing::kSlots - CommandRing::kEngineRoom);

  held.engine->routing().mainDevice().recordLoss("audio device stopped unexpectedly");
  held.core.backgroundPass();
  EXPECT_TRUE(held.playingRuns().empty()) << "a voice outlived the loss";
  int ended = 0;
  int panics = 0;
  for (const Event& e : held.delivered) {
    if (e.type == kEventEnded && out.runId == e.runId) {
      ++ended;
      EXPECT_EQ(e.reason, kEndDeviceLost);
    }
    if (e.type == kEventPanic) ++panics;
  }
  EXPECT_EQ(ended, 1);
  EXPECT_EQ(panics, 1);
  EXPECT_EQ(AudioCoreProbe::queuedCommands(held.core), 0u);
  EXPECT_EQ(AudioCoreProbe::waitingAcks(held.core), 0u);
}

// Nobody takes the audio thread's events while 1124 panics are applied: the 1024-event queue
// refuses the last 100, and info counts them. The acknowledgement of a verb applied while the
// queue is still full comes back all the same: it travels on its own.
TEST(CommandRing, AFullEventQueueCountsItsDropsAndLosesNoAcknowledgement) {
  auto engine = engineWithoutConsumer();
  AudioCore& core = engine->core();
  for (int batch = 0; batch < 3; ++batch) {
    for (int i = 0; i < (batch < 2 ? 512 : 100); ++i) {
      Command panic;
      panic.type = kCmdPanic;
      ASSERT_TRUE(AudioCoreProbe::push(core, panic));
    }
    core.applyQueuedCommands();
  }
  EXPECT_EQ(engine->info().droppedEvents, 100u);

  bool ok = false;
  EngineError error;
  std::thread host([&] {
    Command panic;
    panic.type = kCmdPanic;
    AudioCore::AckResult ack;
    ok = core.submitCommand(panic, ack, error) && ack.applied;
  });
  while (AudioCoreProbe::queuedCommands(core) == 0) std::this_thread::yield();
  core.applyQueuedCommands();  // its panic event is refused too
  core.backgroundPass();
  host.join();
  EXPECT_TRUE(ok) << error.message;
  EXPECT_EQ(engine->info().droppedEvents, 101u);
  AudioCoreProbe::setRunning(core, false);
}

TEST(CommandRing, OfflineSubmissionIsAcknowledgedAtOnceWithIdsFromOne) {
  Engine engine;
  EngineError error;
  ASSERT_TRUE(engine.start(offlineOptions(), error));
  std::vector<Event> delivered;
  engine.setEventCallback([&](const Event& e) { delivered.push_back(e); });
  const uint64_t passesBefore = AudioCoreProbe::passes(engine.core());
  Command master;
  master.type = kCmdMaster;
  master.value = 0.5;
  AudioCore::AckResult result;
  ASSERT_TRUE(engine.core().submitCommand(master, result, error)) << error.message;
  EXPECT_TRUE(result.done);
  EXPECT_EQ(master.id, 1u);
  EXPECT_EQ(AudioCoreProbe::passes(engine.core()), passesBefore + 1);  // the submission ran one pass
  EXPECT_EQ(AudioCoreProbe::waitingAcks(engine.core()), 0u);
  for (const Event& e : delivered) EXPECT_NE(e.type, kEventAck);

  Command internal;
  internal.type = kCmdMaster;
  engine.core().submitInternalCommand(internal);
  EXPECT_EQ(internal.id, 0u);
  engine.core().backgroundPass();
  EXPECT_EQ(AudioCoreProbe::passes(engine.core()), passesBefore + 2);
}

TEST(RenderEntry, LongCallIsChunkedAndPublishesOnce) {
  Engine engine;
  EngineError error;
  ASSERT_TRUE(engine.start(offlineOptions(), error));
  EXPECT_EQ(engine.core().clockMs(), 0.0);
  std::vector<float> out(10000 * 2, 1.0f);
  const uint32_t before = SnapshotCellProbe::publications(engine.core().snapshot());
  engine.core().renderAudio(out.data(), 0);  // nothing happens, nothing is published
  EXPECT_EQ(SnapshotCellProbe::publications(engine.core().snapshot()), before);
  EXPECT_EQ(engine.info().xruns, 0u);

  engine.core().renderAudio(out.data(), 10000);
  EXPECT_EQ(SnapshotCellProbe::publications(engine.core().snapshot()), before + 1);
  EXPECT_EQ(engine.renderedFrames(), 10000u);
  EXPECT_EQ(MixerProbe::clock(engine.core().mixer()), 10000);
  EXPECT_DOUBLE_EQ(engine.core().clockMs(), 10000 * 1000.0 / 48000);
  for (float v : out) ASSERT_EQ(v, 0.0f);  // every chunk is cleared before mixing
}

TEST(SilentClock, BlockSizesFollowBufferFrames) {
  struct Case {
    int32_t bufferFrames;
    uint64_t block;
  } cases[] = {{32, 64}, {65, 65}, {512, 512}};
  for (const auto& c : cases) {
    Engine engine;
    EngineOptions options;
    options.backend = "silent";
    options.bufferFrames = c.bufferFrames;
    EngineError error;
    ASSERT_TRUE(engine.start(options, error));
    while (engine.renderedFrames() < 8 * c.block) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    engine.stop();
    EXPECT_EQ(engine.renderedFrames() % c.block, 0u) << c.bufferFrames;
  }
}

TEST(SilentClock, KeepsPaceWithTheSteadyClock) {
  Engine engine;
  EngineOptions options;
  options.backend = "silent";
  options.bufferFrames = 256;
  EngineError error;
  ASSERT_TRUE(engine.start(options, error));
  const auto begin = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  const double frames = static_cast<double>(engine.renderedFrames());
  engine.stop();
  // The schedule renders one block per period and catches up after late blocks: the frame count
  // follows the wall clock, within a bound generous enough for a loaded machine.
  EXPECT_NEAR(frames, elapsed * 48000, 48000 * 0.2);
}

// Whether the background thread's wake-up is raised, clearing it: a past deadline never waits.
bool takeWake(Engine& engine) { return engine.core().backgroundWake().waitUntil(steadyNowMs()); }

TEST(BackgroundWake, RaisedOnlyByARenderThatHandsSomethingOver) {
  Engine engine;
  EngineError error;
  ASSERT_TRUE(engine.start(offlineOptions(), error));
  takeWake(engine);
  std::vector<float> out(512 * 2);
  struct Case {
    const char* what;
    bool queued;
    bool acknowledged;
    bool raised;
  } cases[] = {
      {"nothing queued", false, false, false},
      {"an internal command: nothing comes back", true, false, false},
      {"an acknowledged command", true, true, true},
      {"nothing queued after a raise", false, false, false},
  };
  for (const Case& c : cases) {
    if (c.queued) {
      Command master;
      master.type = kCmdMaster;
      master.value = 0.5;
      ASSERT_TRUE(c.acknowledged ? AudioCoreProbe::pushAcknowledged(engine.core(), master)
                                 : AudioCoreProbe::push(engine.core(), master));
    }
    engine.core().renderAudio(out.data(), 512);
    EXPECT_EQ(takeWake(engine), c.raised) << c.what;
  }

  // A thread that drains the ring in the audio thread's place wakes the background thread too.
  Command master;
  master.type = kCmdMaster;
  ASSERT_TRUE(AudioCoreProbe::pushAcknowledged(engine.core(), master));
  engine.core().applyQueuedCommands();
  EXPECT_TRUE(takeWake(engine));
  engine.stop();
}

TEST(BackgroundWake, IdleSilentEngineRunsOnlyItsPeriodicDuties) {
  Engine engine;
  EngineOptions options;
  options.backend = "silent";
  options.bufferFrames = 64;  // 750 blocks a second, none of which hands anything over
  EngineError error;
  ASSERT_TRUE(engine.start(options, error));
  // Half a second of blocks, however long a loaded machine takes to render them.
  const bool rendered = test::waitUntil([&] { return engine.renderedFrames() >= 24000; }, 20000);
  const uint64_t passes = AudioCoreProbe::passes(engine.core());

  // It still answers at once when something is handed over.
  CommandResultDTO out;
  ASSERT_TRUE(engine.cues().setMaster(0.5, out, error)) << error.message;
  EXPECT_TRUE(out.applied);
  engine.stop();
  EXPECT_TRUE(rendered);
  // Cache maintenance every 200 ms (no device to check on this backend): about three passes in
  // half a second, where a fixed 2 ms poll would have run about 250.
  EXPECT_GE(passes, 1u);
  EXPECT_LE(passes, 40u);
}

TEST(BackgroundWake, StreamedVoiceIsRefilledInTime) {
  // The smallest stream ring (4096 frames, 85 ms) drained by 64-frame blocks: only a refill at
  // the streaming pace keeps it from running dry. Refilled only at the 100 ms health checks, it
  // would miss about 700 frames in every 100 ms; the bound leaves room for a stall or two of a
  // loaded machine.
  test::TempDir dir;
  const std::string path = dir.file("long.wav");
  test::writeFloatWav(path, 48000, 2, test::sine(48000, 2, 3.0, 440.0, 0.25));
  Engine engine;
  EngineOptions options;
  options.backend = "silent";
  options.bufferFrames = 64;
  options.cacheMaxFileBytes = 1024;  // everything streams
  options.streamPrerollMs = 0;
  EngineError error;
  ASSERT_TRUE(engine.start(options, error));
  PrepareDTO prepared;
  ASSERT_TRUE(engine.cues().prepare("long", path, prepared, error)) << error.message;
  ASSERT_TRUE(prepared.streaming);
  StartResultDTO started;
  ASSERT_TRUE(engine.cues().startCue("long", 0, StartOptions{}, started, error)) << error.message;
  const uint64_t startFrame = engine.renderedFrames();
  while (engine.renderedFrames() < startFrame + 48000 * 2) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_LT(engine.core().streams().underruns(), 2400);
  engine.stop();
}

} // namespace
} // namespace ku
