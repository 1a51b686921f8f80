// The audio path never allocates, locks, waits, wakes another thread, sleeps or makes a blocking
// system call: a busy render (64 voices of every kind, every command type, full queues) on a thread
// marked real-time makes none of those calls.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/text.h"
#include "engine/engine.h"
#include "support/audio_core_probe.h"
#include "support/consumer_show.h"
#include "support/mixer_harness.h"
#include "support/realtime_check.h"
#include "support/test_support.h"

namespace ku {
namespace {

using test::MixerHarness;
using test::constantFrames;
using test::rampFrames;

// Runs `work` on a fresh thread marked real-time; returns what it did there.
template <typename Work>
test::RealTimeReportDTO realTimeReportOn(Work work) {
  test::RealTimeReportDTO report;
  std::thread audio([&] {
    test::RealTimeScope scope;
    work();
    report = scope.end();
  });
  audio.join();
  return report;
}

std::vector<Command> busyShow(MixerHarness& h, std::vector<std::vector<float>>& rings) {
  std::vector<CacheEntry*> files = {
      h.entry(rampFrames(20000, 2, 1.0f / 40000), 2, 48000),
      h.entry(rampFrames(9000, 1, 1.0f / 20000), 1, 44100),
      h.entry(constantFrames(3000, {0.1f, 0.2f, 0.3f}), 3, 96000),
  };
  for (int32_t s = 0; s < 8; ++s) {
    StreamSlot& slot = *h.pool->at(s);
    rings.emplace_back(rampFrames(8192, 2, 1.0f / 9000));
    slot.ring.configure(rings.back().data(), 8192, 2, 48000);
    slot.ring.commit(s % 2 == 0 ? 8192 : 600);  // half of them underrun
    slot.pads[0].samples = rampFrames(4096, 2, 1.0f / 5000);
    slot.pads[0].startFrame = 20000;
    slot.pads[0].filledFrames = 4096;
    slot.pads[0].state.store(StreamPad::kReady);
    slot.pads[1].samples = rampFrames(16, 2, 1.0f);
    slot.pads[1].state.store(StreamPad::kReady);
    slot.pads[1].stale.store(true);
    slot.guardFrames = 292;
    slot.active.store(true);
  }

  std::vector<Command> commands;
  for (int32_t i = 0; i < 65; ++i) {
    StartOptions o;
    o.loopCount = i % 4 == 0 ? -1 : i % 3;
    o.rate = 0.5 + (i % 5) * 0.3;
    o.pan = (i % 7) / 3.0 - 1.0;
    o.fadeInDuration = i % 2 == 0 ? 20.0 : 0.0;
    if (i % 6 == 0) {
      o.fadeInShape.count = 5;
      o.fadeInShape.points[4] = 1.0f;
    }
    if (i % 5 == 0) {
      o.defaultRouting = false;
      o.crosspointCount = 2;
      o.crosspoints[0] = {0, 1, 0.5f};
      o.crosspoints[1] = {1, 0, 0.7f};
    }
    if (i % 8 == 0) o.patch = i % 3;
    if (i % 9 == 0) {
      o.sliceCount = 3;
      o.slices[0] = {0, 20, -1};
      o.slices[1] = {20, 40, 2};
      o.slices[2] = {100, 130, 1};
    }
    Command c = h.start("cue" + std::to_string(i), files[static_cast<size_t>(i) % files.size()], o, (i % 4) * 7.0);
    if (i % 7 == 3 && i < 56) {
      c.entry = nullptr;
      c.streamSlot = i / 7;
      c.sourceChannels = 0;  // the slot's
      c.sourceFrames = -1;
    }
    if (i == 13) {
      c.entry = nullptr;
      c.options.inputSlot = 1;
      c.options.inputChannelCount = 2;
    }
    c.id = 1000 + static_cast<uint64_t>(i);
    commands.push_back(c);
  }
  commands.push_back(h.start("cue0", files[0]));  // a replacement

  auto add = [&commands](CommandType type, const char* cue) -> Command& {
    Command c = MixerHarness::command(type, cue);
    c.id = 5000 + commands.size();
    commands.push_back(c);
    return commands.back();
  };
  add(kCmdPatch, "").patchSlot = 0;
  commands.back().patchEnabled = true;
  commands.back().patchChannelCount = 2;
  commands.back().patchChannels[1] = 1;
  commands.back().value = 0.8;
  add(kCmdPatch, "").patchSlot = 1;
  commands.back().patchEnabled = true;
  commands.back().patchChannelCount = 2;
  commands.back().patchAux = 3;
  add(kCmdAuxOutputSet, "").auxSlot = 3;
  commands.back().auxChannels = 2;
  add(kCmdStop, "cue1").fadeMs = 30;
  add(kCmdStop, "cue2").whenMs = 30;
  add(kCmdSeek, "cue3").positionMs = 250;
  commands.back().seekPins[0] = SeekPin{PadPin{3, 0, 1}, 0.0};
  add(kCmdSeek, "cue10").positionMs = 40;
  commands.back().whenMs = 900;  // stamped: carried out by the render
  add(kCmdCancel, "cue1");
  for (int32_t p = 0; p < 4; ++p) {
    Command& fade = add(kCmdFade, p == 0 ? "cue4" : "cue5");
    fade.param = static_cast<FadeParam>(p);
    fade.curve = static_cast<Curve>(p);
    fade.shape.count = 3;
    fade.shape.points[1] = 0.8f;
    fade.value = p == 3 ? 1.5 : 0.3;
    fade.durationMs = 50;
    fade.whenMs = p % 2 == 0 ? 0.0 : 1000.0 + 50.0 * p;
  }
  add(kCmdRouting, "cue6").crosspointCount = 1;
  add(kCmdRelease, "cue9");
  add(kCmdRelease, "cue8").stopAtSliceEnd = true;
  add(kCmdRelease, "cue12").hasEnd = true;
  add(kCmdPause, "cue7");
  add(kCmdPause, "cue11");
  add(kCmdResume, "cue11");
  add(kCmdMaster, "").value = 1.5;
  add(kCmdOutputGains, "").gains[0] = 0.5f;
  add(kCmdAuxOutputLost, "").auxSlot = 3;
  add(static_cast<CommandType>(9), "cue1");
  add(kCmdStopAll, "").fadeMs = 20;
  add(kCmdPanic, "").reason = kEndDeviceLost;
  return commands;
}

TEST(MixerRealtime, BusyRenderStaysRealTimeSafe) {
  MixerHarness h(2, 48000);
  h.mixer->prepareBuses();
  h.mixer->prepareAux();
  std::vector<std::vector<float>> rings;
  std::vector<Command> commands = busyShow(h, rings);
  std::vector<float> out(4096 * 2);
  auto snapshot = std::make_unique<MixSnapshot>();
  auto snapshotCell = std::make_unique<SnapshotCell<MixSnapshot>>();
  auto meters = std::make_unique<OptionalMeters>();
  auto metersCell = std::make_unique<SnapshotCell<OptionalMeters>>();
  Mixer& m = *h.mixer;
  // A reclaim queue kept full sends stream slots to the pending list.
  for (int i = 0; i < 500; ++i) h.reclaims->push(ReclaimItem{});

  // What the show reached, so that a show which stops reaching the busy paths fails here instead
  // of passing the check with little to check.
  int32_t mostVoices = 0;
  size_t next = 0;
  const test::RealTimeReportDTO report = realTimeReportOn([&] {
    for (int32_t block = 0; block < 120; ++block) {
      // Starts first, then one more command every other block; events pile up unread until the
      // queue overflows, then they are drained.
      const size_t take = next < 66 ? 66 : (block % 2 == 0 ? 1 : 0);
      for (size_t k = 0; k < take && next < commands.size(); ++k) m.apply(commands[next++]);
      mostVoices = std::max(mostVoices, m.activeVoiceCount());
      const int32_t frames = block % 3 == 0 ? 4096 : 333;
      m.render(out.data(), frames, 2);
      m.writeSnapshot(*snapshot, *snapshotCell, 0.0, 0);
      m.writeOptionalMeters(*meters, *metersCell);
      if (block > 40) {
        Event e;
        while (h.events->pop(e)) {}
        ReclaimItem r;
        while (h.reclaims->pop(r)) {}
      }
    }
    m.cancelUnstartedVoices();
  });
  EXPECT_EQ(next, commands.size()) << "every command was applied";
  EXPECT_EQ(mostVoices, Mixer::kVoices) << "the show filled every voice slot";
  EXPECT_TRUE(report.clean()) << report;
  EXPECT_GT(MixerProbe::underruns(m).load(), 0) << "the show reached the streamed voices";
}

TEST(MixerRealtime, EngineRenderWithQueuedCommandsStaysRealTimeSafe) {
  auto engine = std::make_unique<Engine>();
  EngineOptions options;
  options.backend = "offline";
  EngineError error;
  ASSERT_TRUE(engine->start(options, error)) << error.message;
  engine->core().mixer().prepareBuses();
  std::vector<std::vector<float>> rings;
  MixerHarness files(2, 48000);  // owns the decoded files and builds the commands
  std::vector<Command> commands = busyShow(files, rings);
  // Straight into the ring, as request threads leave them for the audio thread: each with the
  // acknowledgement slot the render claims and fills.
  for (size_t i = 0; i < 60; ++i) {
    Command c = commands[i];
    if (c.streamSlot >= 0) c.streamSlot = -1;  // the engine's pool holds no audio
    ASSERT_TRUE(AudioCoreProbe::pushAcknowledged(engine->core(), c));
  }
  std::vector<float> out(8192 * 2);
  test::RealTimeReportDTO report = realTimeReportOn([&] {
    for (int i = 0; i < 20; ++i) engine->core().renderAudio(out.data(), i % 2 == 0 ? 8192 : 512);
  });
  // The one call the audio thread may make: at most one semaphore post a block, waking the
  // background thread for what the block handed over.
  EXPECT_LE(report.calls("sem_post"), 20);
  EXPECT_TRUE(report.without({"sem_post"}).clean()) << report;
  EXPECT_GT(engine->core().mixer().activeVoiceCount(), 0);
  engine->stop();
}

// Every kind of consumer the render feeds, live at once: the extra output's ring (a test output,
// whose simulated device side the offline render also runs), a stream slot's ring, a test input's
// ring (its simulated capture side too), an LTC generator voice and the capture tee. Blocks of
// several sizes; between them the background pass refills the stream, as the offline renderer
// runs it, outside the check.
TEST(MixerRealtime, EngineRenderWithEveryConsumerStaysRealTimeSafe) {
  test::TempDir dir;
  auto engine = std::make_unique<Engine>();
  EngineError error;
  ASSERT_TRUE(engine->start(test::consumerShowOptions("offline", dir.path()), error)) << error.message;
  test::startConsumerShow(*engine, dir.path());
  if (HasFatalFailure()) return;

  constexpr int32_t kBlocks = 120;
  std::vector<float> out(8192 * 2);
  test::RealTimeReportDTO report;
  std::thread audio([&] {
    for (int32_t block = 0; block < kBlocks; ++block) {
      test::RealTimeScope scope;
      engine->core().renderAudio(out.data(), block % 3 == 0 ? 8192 : 480);
      report += scope.end();
      engine->core().backgroundPass();
    }
  });
  audio.join();
  EXPECT_LE(report.calls("sem_post"), kBlocks);
  EXPECT_TRUE(report.without({"sem_post"}).clean()) << report;
  test::expectConsumerShowFed(*engine, dir.path());
  engine->stop();
}

} // namespace
} // namespace ku
