#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/text.h"
#include "support/mixer_harness.h"

namespace ku {
namespace {

using test::MixerHarness;
using test::constantFrames;

// A harness with one started voice "a" (mono, 2 s of 0.5 at 48 kHz, looping once) that has
// played one 480-frame block.
struct Playing {
  Playing() {
    StartOptions options;
    options.loopCount = 1;
    h.apply(h.start("a", h.entry(constantFrames(96000, {0.5f}), 1, 48000), options));
    h.render(480);
    h.takeEvents();
  }
  MixerHarness h{1, 48000};
};

std::vector<Event> ofType(const std::vector<Event>& events, EventType type) {
  std::vector<Event> out;
  for (const Event& e : events) {
    if (e.type == type) out.push_back(e);
  }
  return out;
}

// Where two renders first differ; their size when they do not.
size_t firstDifference(const std::vector<float>& a, const std::vector<float>& b) {
  size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
  return i;
}

// The same events in the same order, as the host reads them.
void expectSameEvents(const std::vector<Event>& a, const std::vector<Event>& b) {
  EXPECT_EQ(a.size(), b.size());
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    SCOPED_TRACE("event " + std::to_string(i));
    EXPECT_EQ(a[i].type, b[i].type);
    EXPECT_STREQ(a[i].cueId, b[i].cueId);
    EXPECT_STREQ(a[i].runId, b[i].runId);
    EXPECT_EQ(a[i].state, b[i].state);
    EXPECT_EQ(a[i].reason, b[i].reason);
    EXPECT_EQ(a[i].loopsCompleted, b[i].loopsCompleted);
    EXPECT_EQ(a[i].active, b[i].active);
    EXPECT_DOUBLE_EQ(a[i].at, b[i].at);
  }
}

TEST(MixerCommands, AcknowledgementOfEveryType) {
  struct Case {
    const char* name;
    std::function<Command()> make;
    bool applied;
    int32_t count;
    int32_t voices;
    VoicePhase state;
    double value;
  };
  auto of = [](CommandType type, const char* cue = "a") { return MixerHarness::command(type, cue); };
  const std::vector<Case> cases = {
      {"stop", [&] { return of(kCmdStop); }, true, 0, 0, kPhaseEnded, 0},
      {"stop of a missing cue", [&] { return of(kCmdStop, "zz"); }, false, 0, 0, kPhaseEnded, 0},
      {"stopAll", [&] { return of(kCmdStopAll, ""); }, true, 0, 0, kPhaseEnded, 0},
      {"seek", [&] { Command c = of(kCmdSeek); c.positionMs = 1000; return c; }, true, 0, 0, kPhasePlaying, 1000},
      {"seek of a missing cue", [&] { Command c = of(kCmdSeek, "zz"); c.positionMs = 5; return c; }, false, 0, 0, kPhaseEnded, 0},
      {"cancel with nothing pending", [&] { return of(kCmdCancel); }, false, 0, 0, kPhaseEnded, 0},
      {"fade", [&] { Command c = of(kCmdFade); c.param = kFadePan; c.value = 0.5; c.durationMs = 10; return c; }, true, 0, 0, kPhaseEnded, 0},
      {"fade of no parameter", [&] { Command c = of(kCmdFade); c.param = static_cast<FadeParam>(4); return c; }, false, 0, 0, kPhaseEnded, 0},
      {"routing", [&] { return of(kCmdRouting); }, true, 0, 0, kPhaseEnded, 0},
      {"routing of a missing cue", [&] { return of(kCmdRouting, "zz"); }, false, 0, 0, kPhaseEnded, 0},
      {"panic", [&] { return of(kCmdPanic, ""); }, true, 0, 1, kPhaseEnded, 0},
      {"release", [&] { return of(kCmdRelease); }, true, 0, 1, kPhaseEnded, 0},
      {"pause", [&] { return of(kCmdPause); }, true, 0, 0, kPhasePlaying, 0},
      {"resume without a pause", [&] { return of(kCmdResume); }, false, 0, 0, kPhasePlaying, 0},
      {"pause of a missing cue", [&] { return of(kCmdPause, "zz"); }, false, 0, 0, kPhaseEnded, 0},
      {"master", [&] { Command c = of(kCmdMaster, ""); c.value = 0.5; return c; }, true, 0, 0, kPhaseEnded, 0},
      {"patch", [&] { Command c = of(kCmdPatch, ""); c.patchSlot = 15; return c; }, true, 0, 0, kPhaseEnded, 0},
      {"patch of no bus", [&] { Command c = of(kCmdPatch, ""); c.patchSlot = 16; return c; }, false, 0, 0, kPhaseEnded, 0},
      {"output gains", [&] { return of(kCmdOutputGains, ""); }, true, 0, 0, kPhaseEnded, 0},
      {"aux set before its buffer",
       [&] {
         Command c = of(kCmdAuxOutputSet, "");
         c.auxSlot = 1;
         c.auxChannels = 2;
         return c;
       },
       false, 0, 0, kPhaseEnded, 0},
      {"aux lost", [&] { Command c = of(kCmdAuxOutputLost, ""); c.auxSlot = 2; return c; }, true, 0, 1, kPhaseEnded, 0},
      {"aux lost of no output", [&] { Command c = of(kCmdAuxOutputLost, ""); c.auxSlot = 8; return c; }, false, 0, 1, kPhaseEnded, 0},
      {"type 9", [&] { return of(static_cast<CommandType>(9)); }, false, 0, 0, kPhaseEnded, 0},
      {"type 0", [&] { return of(kCmdNone); }, false, 0, 0, kPhaseEnded, 0},
      {"type 18", [&] { return of(static_cast<CommandType>(18)); }, false, 0, 0, kPhaseEnded, 0},
  };
  for (const Case& c : cases) {
    Playing p;
    Command command = c.make();
    copyStr(command.runId, "run-7");
    const Event ack = p.h.apply(command);
    ASSERT_EQ(ack.type, kEventAck) << c.name;
    EXPECT_EQ(ack.applied, c.applied) << c.name;
    EXPECT_EQ(ack.count, c.count) << c.name;
    EXPECT_EQ(ack.voices, c.voices) << c.name;
    EXPECT_EQ(ack.state, c.state) << c.name;
    EXPECT_DOUBLE_EQ(ack.value, c.value) << c.name;
    EXPECT_EQ(ack.hasCueId, command.cueId[0] != '\0') << c.name;
    EXPECT_STREQ(ack.cueId, command.cueId) << c.name;
    EXPECT_TRUE(ack.hasRunId) << c.name;
    EXPECT_STREQ(ack.runId, "run-7") << c.name;
    EXPECT_EQ(ack.active, p.h.mixer->activeVoiceCount() > 0) << c.name;
    EXPECT_FALSE(ack.playing) << c.name;
    EXPECT_DOUBLE_EQ(ack.at, 10.0) << c.name;
    EXPECT_TRUE(ofType(p.h.takeEvents(), kEventAck).empty()) << c.name << ": acknowledgements share no queue";
  }

  // An internal command (id 0) is not acknowledged.
  Playing p;
  const uint64_t lastAcked = p.h.mixer->lastAcknowledgement().ackId;
  Command internal = MixerHarness::command(kCmdMaster);
  p.h.mixer->apply(internal);
  EXPECT_EQ(p.h.mixer->lastAcknowledgement().ackId, lastAcked);
  EXPECT_TRUE(ofType(p.h.takeEvents(), kEventAck).empty());
}

TEST(MixerCommands, StopOfAVoiceStillWaitingCancelsIt) {
  MixerHarness h(1, 48000);
  CacheEntry* file = h.entry(constantFrames(4800, {0.5f}), 1, 48000);
  h.apply(h.start("late", file, StartOptions(), 5000));
  h.apply(h.start("later", file, StartOptions(), 6000));
  h.apply(h.start("soon", file, StartOptions(), 1));
  h.takeEvents();
  h.apply(MixerHarness::command(kCmdStop, "late"));
  Command all = MixerHarness::command(kCmdStopAll);
  all.whenMs = 5500;  // "later" starts after the stop: cancelled; "soon" stops at 5500 ms
  h.apply(all);
  const std::vector<Event> ended = ofType(h.takeEvents(), kEventEnded);
  ASSERT_EQ(ended.size(), 3u);
  EXPECT_STREQ(ended[0].cueId, "late");
  EXPECT_EQ(ended[0].reason, kEndCancelled);
  EXPECT_DOUBLE_EQ(ended[0].at, 0.0);
  EXPECT_STREQ(ended[1].cueId, "later");
  EXPECT_EQ(ended[1].reason, kEndCancelled);
  EXPECT_DOUBLE_EQ(ended[1].at, 5500.0);
  EXPECT_STREQ(ended[2].cueId, "soon");
  EXPECT_EQ(ended[2].reason, kEndCancelled) << "a stop before the first frame cancels";
}

TEST(MixerCommands, TimedStopEndsOnItsFrame) {
  MixerHarness h(1, 48000);
  h.apply(h.start("a", h.entry(constantFrames(480000, {0.5f}), 1, 48000)));
  h.render(512);
  Command stop = MixerHarness::command(kCmdStop, "a");
  stop.whenMs = 20.01;  // frame 960
  h.apply(stop);
  h.takeEvents();
  const std::vector<float> out = h.render(1024);
  EXPECT_EQ(out[960 - 512 - 1], 0.5f);
  EXPECT_EQ(out[960 - 512], 0.0f);
  const std::vector<Event> ended = ofType(h.takeEvents(), kEventEnded);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].reason, kEndStopped);
  EXPECT_DOUBLE_EQ(ended[0].at, 960 * 1000.0 / 48000);
}

TEST(MixerCommands, FadedStopStartsFromTheCurrentLevel) {
  Playing p;
  // A volume fade to 0.2 that has finished ...
  Command fade = MixerHarness::command(kCmdFade, "a");
  fade.param = kFadeVolume;
  fade.value = 0.2;
  fade.durationMs = 5;
  p.h.apply(fade);
  p.h.render(480);
  // ... then a 500 ms faded stop: "fading" at once, 24000 frames from 0.2 down.
  Command stop = MixerHarness::command(kCmdStop, "a");
  stop.fadeMs = 500;
  p.h.apply(stop);
  std::vector<Event> events = p.h.takeEvents();
  ASSERT_EQ(ofType(events, kEventState).size(), 1u);
  EXPECT_EQ(ofType(events, kEventState)[0].state, kPhaseFading);
  const Voice* v = p.h.voice("a");
  EXPECT_EQ(v->stopFrame - 960, 24000);
  EXPECT_DOUBLE_EQ(v->volume, 0.2);
  std::vector<float> out = p.h.renderFrames(24000 + 10);
  EXPECT_FLOAT_EQ(out[0], 0.5f * 0.2f);
  EXPECT_FLOAT_EQ(out[12000], 0.5f * 0.2f * 0.5f);
  EXPECT_EQ(out[24000], 0.0f);
  const std::vector<Event> ended = ofType(p.h.takeEvents(), kEventEnded);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].reason, kEndStopped);
}

TEST(MixerCommands, CancelUndoesPendingStopsAndFades) {
  Playing p;
  Command stop = MixerHarness::command(kCmdStop, "a");
  stop.fadeMs = 100;
  p.h.apply(stop);
  p.h.render(480);
  EXPECT_EQ(p.h.voice("a")->phase, kPhaseFading);
  Command later = MixerHarness::command(kCmdFade, "a");
  later.param = kFadePan;
  later.value = 1.0;
  later.durationMs = 10;
  later.whenMs = 1000;
  p.h.apply(later);
  Event ack = p.h.apply(MixerHarness::command(kCmdCancel, "a"));
  EXPECT_TRUE(ack.applied);
  EXPECT_EQ(ack.count, 2);  // the stop and the fade that had not begun
  const Voice* v = p.h.voice("a");
  EXPECT_EQ(v->phase, kPhasePlaying);
  EXPECT_FALSE(v->stopFade.active);
  EXPECT_FALSE(v->params[1].active);
  EXPECT_EQ(p.h.render(4)[0], 0.5f) << "back at full level at once";

  // A fade that has already begun keeps running and counts nothing.
  Command running = MixerHarness::command(kCmdFade, "a");
  running.value = 0.0;
  running.durationMs = 100;
  p.h.apply(running);
  p.h.render(10);
  ack = p.h.apply(MixerHarness::command(kCmdCancel, "a"));
  EXPECT_FALSE(ack.applied);
  EXPECT_EQ(ack.count, 0);
  EXPECT_TRUE(p.h.voice("a")->params[0].active);
}

TEST(MixerCommands, PauseHoldsAndResumeMovesTheTimeline) {
  Playing p;
  Command fade = MixerHarness::command(kCmdFade, "a");
  fade.param = kFadeTrim;
  fade.value = 1.0;
  fade.durationMs = 3000;  // a running fade (level unchanged) that ends at frame 480 + 144000
  p.h.apply(fade);
  Command stop = MixerHarness::command(kCmdStop, "a");
  stop.whenMs = 3000;  // a stop stamped for frame 144000
  p.h.apply(stop);
  p.h.apply(MixerHarness::command(kCmdPause, "a"));
  std::vector<float> out = p.h.render(480);
  EXPECT_FLOAT_EQ(out[0], 0.5f);
  EXPECT_FLOAT_EQ(out[192], 0.25f);
  EXPECT_EQ(out[384], 0.0f);
  const Voice* v = p.h.voice("a");
  EXPECT_EQ(v->holdFrom, 480 + 384);
  const double held = v->position;
  p.h.renderFrames(48000);
  EXPECT_EQ(v->position, held) << "a held voice does not move";

  EXPECT_TRUE(p.h.apply(MixerHarness::command(kCmdResume, "a")).applied);
  EXPECT_FALSE(p.h.apply(MixerHarness::command(kCmdResume, "a")).applied) << "already pending";
  out = p.h.render(480);
  const int64_t heldFor = 48960 - (480 + 384);
  EXPECT_EQ(v->params[kFadeTrim].endFrame, 480 + 144000 + heldFor) << "the running fade moved on";
  EXPECT_EQ(out[0], 0.0f) << "the resume fade starts from silence";
  EXPECT_FLOAT_EQ(out[1], static_cast<float>(0.5 / 384));
  EXPECT_EQ(out[384], 0.5f);
  // The stop keeps its stamp: the hold moves the voice's own timeline, not the host's clock.
  p.h.takeEvents();
  p.h.renderFrames(144000 + 10 - 49440);
  const std::vector<Event> ended = ofType(p.h.takeEvents(), kEventEnded);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].reason, kEndStopped);
  EXPECT_DOUBLE_EQ(ended[0].at, 3000.0);
}

TEST(MixerCommands, ResumeDuringThePauseFadeTurnsItBackUp) {
  Playing p;
  p.h.apply(MixerHarness::command(kCmdPause, "a"));
  p.h.render(192);  // half way down
  EXPECT_TRUE(p.h.apply(MixerHarness::command(kCmdResume, "a")).applied);
  const Voice* v = p.h.voice("a");
  EXPECT_EQ(v->pauseEnd, -1);
  EXPECT_DOUBLE_EQ(v->pauseFade.from, 0.5);
  EXPECT_EQ(v->pauseFade.to, 1.0);
  p.h.render(1000);
  EXPECT_EQ(v->holdFrom, -1) << "never held";
}

TEST(MixerCommands, PauseOfAVoiceNotYetStarted) {
  MixerHarness h(1, 48000);
  h.apply(h.start("a", h.entry(constantFrames(4800, {0.5f}), 1, 48000), StartOptions(), 10));
  EXPECT_TRUE(h.apply(MixerHarness::command(kCmdPause, "a")).applied);
  EXPECT_EQ(h.voice("a")->holdFrom, 0);
  h.renderFrames(4800);
  EXPECT_FALSE(h.apply(MixerHarness::command(kCmdPause, "a")).applied) << "already held";
  h.apply(MixerHarness::command(kCmdResume, "a"));
  const std::vector<float> out = h.render(1000);
  // Held for 4800 frames: the start moved from frame 480 to 5280.
  EXPECT_EQ(h.voice("a")->startFrame, 5280);
  EXPECT_EQ(out[479], 0.0f);
  EXPECT_EQ(out[480], 0.5f) << "no fade for a voice that had not started";
}

TEST(MixerCommands, SeekClampsToTheRegionAndCrossfades) {
  MixerHarness h(1, 48000);
  std::vector<float> src = test::rampFrames(88200, 1, 1.0f / 100000);
  h.apply(h.start("a", h.entry(src, 1, 44100)));
  h.render(100);
  Command seek = MixerHarness::command(kCmdSeek, "a");
  seek.positionMs = 1000;
  Event ack = h.apply(seek);
  EXPECT_DOUBLE_EQ(ack.value, 1000.0);
  const Voice* v = h.voice("a");
  EXPECT_EQ(v->position, 44100.0);
  EXPECT_EQ(v->joinLeft, 144) << "the old and new audio differ";
  seek.positionMs = 99999;
  ack = h.apply(seek);
  EXPECT_EQ(v->position, 88200.0);
  EXPECT_DOUBLE_EQ(ack.value, 2000.0);

  // The pad reserved for a seek is freed even when the voice has gone.
  StreamSlot* slot = h.pool->at(3);
  slot->pads[1].pinToken.store(7);
  Command missing = MixerHarness::command(kCmdSeek, "zz");
  missing.seekPins[0] = SeekPin{PadPin{3, 1, 7}, 0.0};
  h.apply(missing);
  EXPECT_EQ(slot->pads[1].pinToken.load(), 0u);
}

TEST(MixerCommands, SeekWithSlicesPicksTheSlice) {
  MixerHarness h(1, 48000);
  StartOptions options;
  options.sliceCount = 3;
  options.slices[0] = {0, 100, -1};
  options.slices[1] = {200, 300, 1};
  options.slices[2] = {500, 600, 1};
  h.apply(h.start("a", h.entry(constantFrames(48000, {0.5f}), 1, 48000), options));
  Command release = MixerHarness::command(kCmdRelease, "a");
  h.apply(release);
  Command seek = MixerHarness::command(kCmdSeek, "a");
  seek.positionMs = 250;
  h.apply(seek);
  const Voice* v = h.voice("a");
  EXPECT_EQ(v->currentSlice, 1);
  EXPECT_EQ(v->regionStart, 9600.0);
  EXPECT_FALSE(v->releaseRequested);
  EXPECT_EQ(v->position, 12000.0);
  seek.positionMs = 10000;  // past every slice: the last one, clamped to its end
  h.apply(seek);
  EXPECT_EQ(v->currentSlice, 2);
  EXPECT_EQ(v->position, 28800.0);
}

TEST(MixerCommands, PanicFadesStartedVoicesAndCancelsScheduledOnes) {
  MixerHarness h(1, 48000);
  CacheEntry* file = h.entry(constantFrames(480000, {0.5f}), 1, 48000);
  h.apply(h.start("playing", file));
  h.render(480);
  h.apply(h.start("waiting", file, StartOptions(), 2000));
  h.takeEvents();
  Command panic = MixerHarness::command(kCmdPanic);
  panic.fadeMs = 100;
  panic.reason = kEndStopped;
  const Event ack = h.apply(panic);
  EXPECT_EQ(ack.voices, 2);
  const std::vector<Event> events = h.takeEvents();
  const std::vector<Event> ended = ofType(events, kEventEnded);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_STREQ(ended[0].cueId, "waiting");
  EXPECT_EQ(ended[0].reason, kEndCancelled);
  const std::vector<Event> panics = ofType(events, kEventPanic);
  ASSERT_EQ(panics.size(), 1u);
  EXPECT_DOUBLE_EQ(panics[0].fadeMs, 100.0);
  EXPECT_DOUBLE_EQ(panics[0].at, 10.0);
  EXPECT_FALSE(panics[0].hasCueId);
  EXPECT_EQ(h.voice("playing")->stopFrame, 480 + 4800);
}

TEST(MixerCommands, ReleaseWithoutSlices) {
  {
    MixerHarness h(1, 48000);
    h.apply(h.start("a", h.entry(constantFrames(4800, {0.5f}), 1, 48000)));
    EXPECT_FALSE(h.apply(MixerHarness::command(kCmdRelease, "a")).applied) << "nothing loops";
  }
  {
    // Stop at the end of the current pass of an endless loop.
    MixerHarness h(1, 48000);
    StartOptions options;
    options.loopCount = -1;
    h.apply(h.start("a", h.entry(constantFrames(1000, {0.5f}), 1, 48000), options));
    h.render(2500);
    Command release = MixerHarness::command(kCmdRelease, "a");
    release.stopAtSliceEnd = true;
    EXPECT_TRUE(h.apply(release).applied);
    const std::vector<float> out = h.render(1000);
    EXPECT_EQ(out[499], 0.5f);
    EXPECT_EQ(out[500], 0.0f);
  }
  {
    // A new end: the loop plays on from where it is to the end and stops looping.
    MixerHarness h(1, 48000);
    StartOptions options;
    options.loopCount = 5;
    options.endTime = 10;
    h.apply(h.start("a", h.entry(constantFrames(4800, {0.5f}), 1, 48000), options));
    h.render(700);
    Command release = MixerHarness::command(kCmdRelease, "a");
    release.hasEnd = true;
    release.endMs = 50;
    EXPECT_TRUE(h.apply(release).applied);
    const Voice* v = h.voice("a");
    EXPECT_EQ(v->regionEnd, 2400.0);
    EXPECT_EQ(v->loopCount, 0);
    const std::vector<float> out = h.render(3000);
    EXPECT_EQ(out[2400 - 220 - 1], 0.5f);
    EXPECT_EQ(out[2400 - 220], 0.0f);
  }
}

TEST(MixerCommands, FadesChainFromTheCurrentValue) {
  Playing p;
  Command fade = MixerHarness::command(kCmdFade, "a");
  fade.param = kFadeTrim;
  fade.value = 0.0;
  fade.durationMs = 10;
  p.h.apply(fade);
  p.h.render(240);
  fade.value = 1.0;
  fade.curve = kCurveCustom;
  fade.shape.count = 2;
  fade.shape.points[0] = 0.0f;
  fade.shape.points[1] = 1.0f;
  p.h.apply(fade);
  const Voice* v = p.h.voice("a");
  EXPECT_DOUBLE_EQ(v->params[2].from, 0.5);
  EXPECT_EQ(v->params[2].table, &MixerProbe::voiceCurves(*p.h.mixer)[0][2]);
  // Zero duration: the base value changes at once.
  fade.param = kFadeVolume;
  fade.durationMs = 0;
  fade.value = 0.25;
  p.h.apply(fade);
  EXPECT_EQ(v->volume, 0.25);
  EXPECT_FALSE(v->params[0].active);
}

TEST(MixerCommands, GainsAreLimited) {
  MixerHarness h;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double value;
    double master;
  };
  for (const Case c : {Case{3.0, 2.0}, Case{-1.0, 0.0}, Case{nan, 0.0}, Case{0.7, 0.7}}) {
    Command master = MixerHarness::command(kCmdMaster);
    master.value = c.value;
    h.apply(master);
    EXPECT_EQ(MixerProbe::masterGain(*h.mixer), c.master);
  }
  Command gains = MixerHarness::command(kCmdOutputGains);
  gains.gains[0] = -1.0f;
  gains.gains[1] = 9.0f;
  gains.gains[2] = std::numeric_limits<float>::quiet_NaN();
  gains.gains[3] = 0.5f;
  h.apply(gains);
  EXPECT_EQ(MixerProbe::outputGains(*h.mixer)[0], 0.0);
  EXPECT_EQ(MixerProbe::outputGains(*h.mixer)[1], 4.0);
  EXPECT_EQ(MixerProbe::outputGains(*h.mixer)[2], 0.0);
  EXPECT_EQ(MixerProbe::outputGains(*h.mixer)[3], 0.5);
  EXPECT_FALSE(MixerProbe::outputGainsUnity(*h.mixer));
}

// A command stamped for a later frame changes nothing before it and acts there exactly, however
// early it came. Each row runs twice from the same start: the commands sent 10 ms in (early), and
// each sent when the render reaches its stamp (on time, the render cut at that frame). Both runs
// must give the same samples and the same events at the same times.
TEST(MixerCommands, StampedCommandsActAtTheirFrameHoweverEarlyTheyCame) {
  enum Running { kNothing, kVolumeFade, kPanFade, kRateFade, kScheduledStart };
  const char* const runningNames[] = {"nothing", "a volume fade", "a pan fade", "a rate fade",
                                      "a start scheduled at 100 ms"};
  auto of = [](CommandType type, double whenMs) {
    Command c = MixerHarness::command(type, "a");
    c.whenMs = whenMs;
    return c;
  };
  auto fade = [&](FadeParam param, double value, double durationMs, double whenMs) {
    Command c = of(kCmdFade, whenMs);
    c.param = param;
    c.value = value;
    c.durationMs = durationMs;
    return c;
  };
  auto stop = [&](double fadeMs, double whenMs) {
    Command c = of(kCmdStop, whenMs);
    c.fadeMs = fadeMs;
    return c;
  };
  auto seek = [&](double positionMs, double whenMs) {
    Command c = of(kCmdSeek, whenMs);
    c.positionMs = positionMs;
    return c;
  };
  auto release = [&](bool atPassEnd, double whenMs) {
    Command c = of(kCmdRelease, whenMs);
    c.stopAtSliceEnd = atPassEnd;
    return c;
  };
  // A new run of the cue from its start, at half volume (the file is given when it is sent).
  auto restart = [&](double whenMs) {
    Command c = of(kCmdStart, whenMs);
    copyStr(c.runId, "run-2");
    c.options.volume = 0.5;
    return c;
  };
  struct Verb {
    const char* name;
    std::vector<Command> commands;
  };
  const std::vector<Verb> verbs = {
      {"volume fade", {fade(kFadeVolume, 0.5, 50, 150)}},
      {"pan fade", {fade(kFadePan, 0.5, 50, 150)}},
      {"rate fade", {fade(kFadeRate, 0.75, 50, 150)}},
      {"volume set at once", {fade(kFadeVolume, 0.3, 0, 150)}},
      {"stop with a fade", {stop(50, 150)}},
      {"stop", {stop(0, 150)}},
      {"seek", {seek(30, 150)}},
      {"release of the endless loop", {release(false, 150)}},
      {"release at the end of the pass", {release(true, 150)}},
      {"pause, then resume", {of(kCmdPause, 150), of(kCmdResume, 250)}},
      {"pause at the scheduled start, then resume", {of(kCmdPause, 100), of(kCmdResume, 200)}},
      {"two fades of one parameter", {fade(kFadeVolume, 0.0, 100, 150), fade(kFadeVolume, 1.0, 40, 200)}},
      {"start of the cue again", {restart(150)}},
      // Sent early, the stop is kept for the first run and goes to the second when it comes.
      {"a stop, then a start of the cue before it", {stop(20, 250), restart(150)}},
      {"a start of the cue, then a fade before it and a pause after it",
       {restart(150), fade(kFadePan, 1.0, 20, 120), of(kCmdPause, 200)}},
  };
  // A 600 ms mono file of distinct values whose first 60 ms loop without end.
  auto run = [&](Running running, const std::vector<Command>& commands, bool early) {
    MixerHarness h(2, 48000);
    StartOptions options;
    options.loopCount = -1;
    options.endTime = 60;
    h.apply(h.start("a", h.entry(test::rampFrames(28800, 1, 1.0f / 40000), 1, 48000), options,
                    running == kScheduledStart ? 100 : 0));
    if (running == kVolumeFade) h.apply(fade(kFadeVolume, 0.2, 300, 0));
    if (running == kPanFade) h.apply(fade(kFadePan, -1.0, 300, 0));
    if (running == kRateFade) h.apply(fade(kFadeRate, 1.5, 300, 0));
    CacheEntry* file = MixerProbe::voices(*h.mixer)[0].entry;
    auto send = [&](Command c) {
      if (c.type == kCmdStart) {
        Command start = h.start("a", file, c.options, c.whenMs);
        copyStr(start.runId, c.runId);
        c = start;
      }
      h.apply(c);
    };
    std::vector<float> out = h.render(480);
    const int64_t total = 24000;
    size_t next = 0;
    std::vector<Command> sent = commands;
    if (early) {
      for (; next < sent.size(); ++next) send(sent[next]);
    }
    // On time, each when the render reaches its stamp.
    std::stable_sort(sent.begin(), sent.end(), [](const Command& a, const Command& b) { return a.whenMs < b.whenMs; });
    for (int64_t done = 480; done < total;) {
      int64_t block = std::min<int64_t>(512, total - done);
      for (; next < sent.size(); ++next) {
        const auto due = static_cast<int64_t>(sent[next].whenMs * 48 + 0.5);
        if (due > done) {
          block = std::min(block, due - done);
          break;
        }
        send(sent[next]);
      }
      const std::vector<float> part = h.render(static_cast<int32_t>(block));
      out.insert(out.end(), part.begin(), part.end());
      done += block;
    }
    std::vector<Event> events;
    for (const Event& e : h.takeEvents()) {
      if (e.type != kEventAck) events.push_back(e);
    }
    return std::make_pair(out, events);
  };
  for (Running running : {kNothing, kVolumeFade, kPanFade, kRateFade, kScheduledStart}) {
    for (const Verb& verb : verbs) {
      // A stop of a voice not started yet acts on arrival (the next test).
      if (running == kScheduledStart && verb.commands[0].type == kCmdStop) continue;
      SCOPED_TRACE(std::string(verb.name) + " during " + runningNames[running]);
      const auto [earlyOut, earlyEvents] = run(running, verb.commands, true);
      const auto [onTimeOut, onTimeEvents] = run(running, verb.commands, false);
      const size_t firstDiffering = firstDifference(earlyOut, onTimeOut);
      EXPECT_EQ(firstDiffering, earlyOut.size())
          << "first differing frame " << firstDiffering / 2 << ": early " << earlyOut[firstDiffering]
          << ", on time " << onTimeOut[firstDiffering];
      expectSameEvents(earlyEvents, onTimeEvents);
    }
  }
}

// Random scripts on three cues, every cue on an output channel of its own (so that no sum depends
// on which slot a voice took). Each command stamped ahead is sent early in one render and at its
// stamp in the other, in the order the first render took them; one that finds no voice of its cue
// on arrival (not applied, or a plain scheduled start) goes at its stamp in both. The two renders
// hold the same samples, the same events and the same voices in view after every block.
TEST(MixerCommands, RandomScriptsSoundTheSameSentEarlyOrAtTheirStamp) {
  constexpr int64_t kGrid = 480;  // stamps and sends fall on 10 ms steps
  constexpr int64_t kSteps = 100;
  constexpr int32_t kCues = 3;
  const char* const cues[kCues] = {"a", "b", "c"};
  std::mt19937 random(20261218);
  auto pick = [&](int32_t n) { return static_cast<int32_t>(random() % static_cast<uint32_t>(n)); };
  struct Scripted {
    Command command;
    int64_t sendFrame;
    int64_t stampFrame;  // equal to sendFrame: sent now in both renders
  };
  for (int32_t script = 0; script < 300; ++script) {
    SCOPED_TRACE("script " + std::to_string(script));
    std::vector<Scripted> commands;
    const int32_t count = 8 + pick(25);
    for (int32_t i = 0; i < count; ++i) {
      const int32_t cue = pick(kCues);
      const CommandType types[] = {kCmdStart, kCmdStart, kCmdStop, kCmdFade, kCmdSeek,
                                   kCmdRelease, kCmdPause, kCmdResume};
      Command c = MixerHarness::command(types[pick(8)], cues[cue]);
      copyStr(c.runId, "r" + std::to_string(i));
      switch (c.type) {
        case kCmdStart: {
          c.options.volume = 0.25 + 0.25 * pick(4);
          c.options.loopCount = pick(3) - 1;
          c.options.startTime = 5.0 * pick(4);
          c.options.rate = pick(3) == 0 ? 1.25 : 1.0;
          c.options.defaultRouting = false;
          c.options.crosspointCount = 1;
          c.options.crosspoints[0] = Crosspoint{0, cue, 1.0f};
          break;
        }
        case kCmdStop: c.fadeMs = 10.0 * pick(3); break;
        case kCmdFade:
          c.param = static_cast<FadeParam>(pick(4) == 0 ? kFadeRate : kFadeVolume);
          c.value = c.param == kFadeRate ? 0.8 : 0.1 * pick(10);
          c.durationMs = 20.0 * pick(3);
          break;
        case kCmdSeek: c.positionMs = 10.0 * pick(20); break;
        case kCmdRelease: c.stopAtSliceEnd = pick(2) == 1; break;
        default: break;
      }
      const int64_t stamp = kGrid * (1 + pick(kSteps - 1));
      const int64_t send = pick(4) == 0 ? stamp : kGrid * pick(static_cast<int32_t>(stamp / kGrid));
      c.whenMs = static_cast<double>(stamp) / 48.0;
      commands.push_back({c, send, stamp});
    }
    // Frames where something is sent, in both renders: blocks end there.
    std::vector<int64_t> cuts;
    for (const Scripted& c : commands) {
      cuts.push_back(c.sendFrame);
      cuts.push_back(c.stampFrame);
    }
    cuts.push_back(kGrid * kSteps);
    std::sort(cuts.begin(), cuts.end());
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());

    struct Render {
      std::vector<float> out;
      std::vector<Event> events;
      std::vector<int32_t> inView;
      std::vector<size_t> arrivals;  // command indices in the order they were sent
    };
    // `early`: stamped commands go at their send frame (when their cue has a voice then);
    // otherwise each goes at its stamp, in the order the early render took them.
    auto run = [&](bool early, const std::vector<size_t>& order) {
      MixerHarness h(kCues + 1, 48000);
      CacheEntry* files[kCues] = {h.entry(test::rampFrames(9000, 1, 1.0f / 20000), 1, 48000),
                                  h.entry(test::rampFrames(20000, 1, 1.0f / 40000), 1, 48000),
                                  h.entry(test::rampFrames(50000, 1, 1.0f / 80000), 1, 48000)};
      Render r;
      std::vector<std::pair<int64_t, size_t>> atStamp;  // (frame, index), sent there
      auto send = [&](size_t index) {
        Command c = commands[index].command;
        if (c.type == kCmdStart) {
          const int32_t cue = c.cueId[0] - 'a';
          Command start = h.start(c.cueId, files[cue], c.options, c.whenMs);
          copyStr(start.runId, c.runId);
          c = start;
        }
        h.apply(c);
        r.arrivals.push_back(index);
      };
      auto cueHasVoice = [&](const char* cueId) {
        for (const Voice& v : MixerProbe::voices(*h.mixer)) {
          if (v.inUse && std::strcmp(v.cueId, cueId) == 0) return true;
        }
        return false;
      };
      if (!early) {
        for (size_t index : order) atStamp.emplace_back(commands[index].stampFrame, index);
        std::stable_sort(atStamp.begin(), atStamp.end(),
                         [](const auto& x, const auto& y) { return x.first < y.first; });
      }
      size_t nextAtStamp = 0;
      int64_t done = 0;
      for (int64_t cut : cuts) {
        if (cut > done) {
          const std::vector<float> part = h.render(static_cast<int32_t>(cut - done));
          r.out.insert(r.out.end(), part.begin(), part.end());
          r.inView.push_back(h.mixer->activeVoiceCount());
          done = cut;
        }
        if (early) {
          // Those sent now first, in script order; then those put off to their stamp.
          for (size_t i = 0; i < commands.size(); ++i) {
            if (commands[i].sendFrame != cut) continue;
            if (commands[i].stampFrame > cut && !cueHasVoice(commands[i].command.cueId)) {
              atStamp.emplace_back(commands[i].stampFrame, i);
              continue;
            }
            send(i);
          }
          std::stable_sort(atStamp.begin() + static_cast<std::ptrdiff_t>(nextAtStamp), atStamp.end(),
                           [](const auto& x, const auto& y) { return x.first < y.first; });
        }
        for (; nextAtStamp < atStamp.size() && atStamp[nextAtStamp].first == cut; ++nextAtStamp) {
          send(atStamp[nextAtStamp].second);
        }
      }
      for (const Event& e : h.takeEvents()) {
        if (e.type != kEventAck) r.events.push_back(e);
      }
      // Events of one frame from different cues come in slot order, which may differ.
      std::stable_sort(r.events.begin(), r.events.end(), [](const Event& x, const Event& y) {
        return x.at < y.at || (x.at == y.at && std::strcmp(x.cueId, y.cueId) < 0);
      });
      return r;
    };
    const Render early = run(true, {});
    const Render onTime = run(false, early.arrivals);
    ASSERT_EQ(early.out.size(), onTime.out.size());
    const size_t firstDiffering = firstDifference(early.out, onTime.out);
    EXPECT_EQ(firstDiffering, early.out.size()) << "first differing frame " << firstDiffering / (kCues + 1)
                                                 << ", channel " << firstDiffering % (kCues + 1);
    EXPECT_EQ(early.inView, onTime.inView);
    expectSameEvents(early.events, onTime.events);
    if (HasFailure()) break;
  }
}

// Two rules act on arrival whatever the stamp: a stop of a voice that has not started cancels it,
// and cancel drops what is stamped for its cue. A cancel that undoes a running stop fade tells the
// host the cue plays again.
TEST(MixerCommands, StopOfAnUnstartedVoiceAndCancelActOnArrival) {
  MixerHarness h(1, 48000);
  CacheEntry* file = h.entry(constantFrames(48000, {0.5f}), 1, 48000);
  h.apply(h.start("waiting", file, StartOptions(), 100));
  h.apply(h.start("a", file));
  h.render(480);
  h.takeEvents();
  Command stop = MixerHarness::command(kCmdStop, "waiting");
  stop.whenMs = 150;
  EXPECT_TRUE(h.apply(stop).applied);
  std::vector<Event> ended = ofType(h.takeEvents(), kEventEnded);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].reason, kEndCancelled);
  EXPECT_DOUBLE_EQ(ended[0].at, 10.0) << "cancelled on arrival, not at its stamp";

  // A stamped faded stop and a stamped fade, then a cancel stamped later still: it acts at once.
  stop = MixerHarness::command(kCmdStop, "a");
  stop.fadeMs = 50;
  stop.whenMs = 150;
  h.apply(stop);
  Command fade = MixerHarness::command(kCmdFade, "a");
  fade.value = 0.0;
  fade.durationMs = 10;
  fade.whenMs = 100;
  h.apply(fade);
  Command cancel = MixerHarness::command(kCmdCancel, "a");
  cancel.whenMs = 500;
  const Event ack = h.apply(cancel);
  EXPECT_EQ(ack.count, 2);
  const std::vector<float> out = h.renderFrames(12000);
  EXPECT_EQ(*std::min_element(out.begin(), out.end()), 0.5f) << "neither the fade nor the stop acted";
  EXPECT_TRUE(ofType(h.takeEvents(), kEventEnded).empty());

  // A running stop fade undone: a state event says "playing" at the cancel's frame.
  stop.whenMs = 0;
  h.apply(stop);
  h.render(480);
  h.takeEvents();
  EXPECT_EQ(h.apply(cancel).count, 1);
  const std::vector<Event> states = ofType(h.takeEvents(), kEventState);
  ASSERT_EQ(states.size(), 1u);
  EXPECT_STREQ(states[0].cueId, "a");
  EXPECT_EQ(states[0].state, kPhasePlaying);
  EXPECT_DOUBLE_EQ(states[0].at, (480.0 + 12000 + 480) / 48);
}

// A start stamped while its cue plays waits out of view: nothing lists it and the cue's commands
// before its frame act on the running voice, which plays on; cancel drops it. A stamped start that
// finds no room to keep its replacement is refused, and one due now hands the new run what was
// stamped for the cue later.
TEST(MixerCommands, AStartWaitingToReplaceItsCueIsOutOfViewUntilItsFrame) {
  Playing p;
  CacheEntry* file = MixerProbe::voices(*p.h.mixer)[0].entry;
  auto restart = [&](const char* runId, double whenMs) {
    Command start = p.h.start("a", file, StartOptions(), whenMs);
    copyStr(start.runId, runId);
    return p.h.apply(start);
  };
  auto listed = [&] {
    auto cell = std::make_unique<SnapshotCell<MixSnapshot>>();
    auto snapshot = std::make_unique<MixSnapshot>();
    p.h.mixer->writeSnapshot(*snapshot, *cell, 0.0, 0);
    std::vector<std::string> runs;
    for (int32_t i = 0; i < snapshot->voiceCount; ++i) runs.emplace_back(snapshot->voices[i].runId);
    return runs;
  };
  const Event ack = restart("run-2", 100);
  EXPECT_TRUE(ack.applied);
  EXPECT_EQ(ack.state, kPhaseScheduled);
  EXPECT_TRUE(p.h.takeEvents().empty()) << "nothing of the new run is heard before its frame";
  EXPECT_EQ(listed(), std::vector<std::string>{"run-a"});
  Command fade = MixerHarness::command(kCmdFade, "a");
  fade.value = 0.0;
  EXPECT_TRUE(p.h.apply(fade).applied);
  EXPECT_EQ(MixerProbe::findVoice(*p.h.mixer, "a")->volume, 0.0) << "a command now acts on the running voice";
  fade.value = 1.0;
  p.h.apply(fade);

  Command cancel = MixerHarness::command(kCmdCancel, "a");
  EXPECT_EQ(p.h.apply(cancel).count, 1);
  std::vector<Event> ended = ofType(p.h.takeEvents(), kEventEnded);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_STREQ(ended[0].runId, "run-2");
  EXPECT_EQ(ended[0].reason, kEndCancelled);
  std::vector<float> out = p.h.renderFrames(9600);
  EXPECT_EQ(*std::min_element(out.begin(), out.end()), 0.5f) << "the running voice plays on";
  EXPECT_TRUE(ofType(p.h.takeEvents(), kEventEnded).empty());

  // A stop stamped for the cue, then a start due now: the stop acts on the new run.
  Command stop = MixerHarness::command(kCmdStop, "a");
  stop.whenMs = 300;
  p.h.apply(stop);
  restart("run-3", 0);
  p.h.renderFrames(9600);
  ended = ofType(p.h.takeEvents(), kEventEnded);
  ASSERT_EQ(ended.size(), 2u);
  EXPECT_STREQ(ended[1].runId, "run-3");
  EXPECT_EQ(ended[1].reason, kEndStopped);
  EXPECT_DOUBLE_EQ(ended[1].at, 300.0);

  // No room in the stamped table for the replacement: refused, and the cue plays on.
  restart("run-4", 0);
  fade.whenMs = 500;
  for (int32_t i = 0; i < StampedActions::kCapacity - 1; ++i) ASSERT_TRUE(p.h.apply(fade).applied);
  p.h.takeEvents();
  const Event refused = restart("run-5", 450);
  EXPECT_FALSE(refused.applied);
  EXPECT_EQ(refused.count, kStartStampedFull);
  const std::vector<Event> errors = ofType(p.h.takeEvents(), kEventError);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_STREQ(errors[0].message, kStampedTableFullText);
  EXPECT_EQ(listed(), std::vector<std::string>{"run-4"});
}

TEST(MixerCommands, CancelUnstartedVoicesAfterADeviceLoss) {
  MixerHarness h(1, 48000);
  CacheEntry* file = h.entry(constantFrames(48000, {0.5f}), 1, 48000);
  h.apply(h.start("on", file));
  h.render(10);
  h.apply(h.start("off", file, StartOptions(), 500));
  h.takeEvents();
  h.mixer->cancelUnstartedVoices();
  const std::vector<Event> ended = ofType(h.takeEvents(), kEventEnded);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_STREQ(ended[0].cueId, "off");
  EXPECT_EQ(ended[0].reason, kEndCancelled);
  EXPECT_NE(h.voice("on"), nullptr);
}

} // namespace
} // namespace ku
