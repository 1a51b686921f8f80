/*
 * Follows voices through the mixer from start to hand-back and checks what it reports on the way.
 * Applying a command returns an acknowledgement at once and may queue events; rendering then
 * queues the state changes and ends that fall into the rendered frames. A voice that ends hands
 * back its cache pin or stream slot through a separate reclaim queue. Both queues keep their
 * contents until taken, so tests empty them before the step they measure. MixerProbe reads, and in
 * places sets, the mixer's internal state.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "support/mixer_harness.h"

namespace ku {
namespace {

using test::MixerHarness;
using test::constantFrames;

// Turns a sample index of interleaved output into a frame: sample 1920 of two channels is frame
// 960. The result is -1 if all is silent. Zeros in a source count as silence, so the sources used
// with it hold none.
int64_t firstSounding(const std::vector<float>& out, int32_t channels) {
  for (size_t i = 0; i < out.size(); ++i) {
    if (out[i] != 0.0f) return static_cast<int64_t>(i) / channels;
  }
  return -1;
}

int64_t lastSounding(const std::vector<float>& out, int32_t channels) {
  for (size_t i = out.size(); i > 0; --i) {
    if (out[i - 1] != 0.0f) return static_cast<int64_t>(i - 1) / channels;
  }
  return -1;
}

TEST(MixerConfigure, ChannelsRateAndClock) {
  MixerHarness h;
  Mixer& m = *h.mixer;
  // Channels are held between 1 and 32, and a rate of 0 falls back to 48000. joinFrames is 3 ms
  // rounded down: 132.3 frames at 44100 Hz give 132.
  m.configure(0, 0);
  EXPECT_EQ(MixerProbe::channels(m), 1);
  EXPECT_EQ(MixerProbe::sampleRate(m), 48000);
  EXPECT_EQ(MixerProbe::joinFrames(m), 144);
  m.configure(40, 44100);
  EXPECT_EQ(MixerProbe::channels(m), 32);
  EXPECT_EQ(MixerProbe::joinFrames(m), 132);
  m.configure(2, 48000);
  MixerProbe::clock(m) = 48000;
  m.configure(2, 96000);  // the clock keeps its time in ms
  EXPECT_EQ(MixerProbe::clock(m), 96000);
  EXPECT_EQ(MixerProbe::joinFrames(m), 288);
}

TEST(MixerStart, SoundsFromTheExactFrameOfItsTime) {
  MixerHarness h;
  CacheEntry* file = h.entry(constantFrames(48000, {0.5f, 0.25f}), 2, 48000);
  // 20.01 ms at 48 kHz is frame 960.48: the voice sounds from frame 960.
  const Event ack = h.apply(h.start("a", file, StartOptions(), 20.01));
  EXPECT_TRUE(ack.applied);
  EXPECT_EQ(ack.state, kPhaseScheduled);
  EXPECT_EQ(ack.voices, 1);
  EXPECT_TRUE(ack.active);
  EXPECT_EQ(h.voice("a")->startFrame, 960);

  std::vector<Event> events = h.takeEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, kEventState);
  EXPECT_EQ(events[0].state, kPhaseScheduled);
  EXPECT_STREQ(events[0].cueId, "a");
  EXPECT_STREQ(events[0].runId, "run-a");
  EXPECT_TRUE(events[0].playing);

  const std::vector<float> out = h.renderFrames(2048);
  EXPECT_EQ(firstSounding(out, 2), 960);
  EXPECT_EQ(out[960 * 2], 0.5f);
  EXPECT_EQ(out[960 * 2 + 1], 0.25f);
  events = h.takeEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].state, kPhasePlaying);
  EXPECT_EQ(h.voice("a")->phase, kPhasePlaying);

  // A time already past starts at the current block.
  h.apply(h.start("b", file, StartOptions(), 1.0));
  // 1 ms is frame 48, but 2048 frames have already been rendered, so the start moves to the clock.
  EXPECT_EQ(h.voice("b")->startFrame, 2048);
}

TEST(MixerStart, ReplacesAVoiceOfTheSameCueEvenWhenFull) {
  MixerHarness h;
  CacheEntry* file = h.entry(constantFrames(4800, {0.5f}), 1, 48000);
  for (int i = 0; i < 64; ++i) h.apply(h.start("cue" + std::to_string(i), file));
  h.takeEvents();
  // The old voice of the cue ends first and frees its slot, so a full mixer can still take the
  // start and the count stays 64.
  const Event ack = h.apply(h.start("cue7", file));
  EXPECT_TRUE(ack.applied);
  EXPECT_EQ(ack.voices, 64);
  const std::vector<Event> events = h.takeEvents();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].type, kEventEnded);
  EXPECT_EQ(events[0].reason, kEndReplaced);
  EXPECT_STREQ(events[0].cueId, "cue7");
  EXPECT_EQ(events[1].type, kEventState);
  // The state after an end names no cue and describes the mixer as a whole; active is true because
  // 63 voices remain.
  EXPECT_FALSE(events[1].hasCueId);
  EXPECT_TRUE(events[1].active);
  EXPECT_EQ(events[2].state, kPhaseScheduled);
  // The old voice's pin went back.
  const std::vector<ReclaimItem> back = h.takeReclaims();
  // All 64 voices share the file, but a pin belongs to a voice, so one end gives one hand-back.
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].entry, file);
}

TEST(MixerStart, TheSixtyFifthVoiceIsRefusedAndItsPinHandedBack) {
  MixerHarness h;
  CacheEntry* file = h.entry(constantFrames(4800, {0.5f}), 1, 48000);
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(h.apply(h.start("cue" + std::to_string(i), file)).applied);
  h.takeEvents();
  CacheEntry* extra = h.entry(constantFrames(10, {0.1f}), 1, 48000);
  const Event ack = h.apply(h.start("extra", extra));
  EXPECT_FALSE(ack.applied);
  EXPECT_EQ(ack.state, kPhaseEnded);
  EXPECT_EQ(ack.voices, 64);

  const std::vector<Event> events = h.takeEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, kEventError);
  EXPECT_STREQ(events[0].code, "limit");
  EXPECT_STREQ(events[0].message, "no free voice");
  EXPECT_STREQ(events[0].cueId, "extra");
  EXPECT_STREQ(events[0].runId, "run-extra");

  const std::vector<ReclaimItem> back = h.takeReclaims();
  ASSERT_EQ(back.size(), 1u);
  // The entry was pinned for a voice that never came to be. The refusal has to hand it back, or
  // the pin would stay; streamSlot -1 marks an item that carries no slot.
  EXPECT_EQ(back[0].entry, extra);
  EXPECT_EQ(back[0].streamSlot, -1);
}

TEST(MixerStart, WithoutAUsableSourceIsRefused) {
  MixerHarness h;
  StartOptions live;
  live.inputSlot = 2;  // a live input without channels
  Command zeroRate = h.start("rate", h.entry(constantFrames(10, {0.1f}), 1, 48000));
  zeroRate.sourceRate = 0;
  // The three lack a source in different ways: no entry, stream or input at all; an input slot
  // with no channels; an entry with rate 0, which would give a step of 0 and never advance. Only
  // the last carries a pin, so one reclaim is expected after the loop.
  const Command cases[] = {h.start("nothing", nullptr), h.start("live", nullptr, live), zeroRate};
  for (const Command& c : cases) {
    const Event ack = h.apply(c);
    EXPECT_FALSE(ack.applied) << c.cueId;
    const std::vector<Event> events = h.takeEvents();
    ASSERT_EQ(events.size(), 1u) << c.cueId;
    EXPECT_STREQ(events[0].code, "decode");
    EXPECT_STREQ(events[0].message, "start had no usable source");
  }
  EXPECT_EQ(h.mixer->activeVoiceCount(), 0);
  // The refused entry's pin went back.
  const std::vector<ReclaimItem> back = h.takeReclaims();
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].entry, zeroRate.entry);
}

TEST(MixerStart, FadeInLastsItsDurationInOutputFrames) {
  for (const int32_t rate : {44100, 48000}) {
    MixerHarness h(2, rate);
    StartOptions options;
    options.fadeInDuration = 10;
    h.apply(h.start("a", h.entry(constantFrames(rate, {1.0f}), 1, rate), options, 0));
    const Voice* v = h.voice("a");
    EXPECT_TRUE(v->fadeIn.active);
    EXPECT_EQ(v->fadeIn.endFrame - v->fadeIn.startFrame, rate == 44100 ? 441 : 480);
  }

  // A custom fade-in shape: half way through, the level is the table's middle point.
  MixerHarness h(1, 48000);
  StartOptions options;
  options.fadeInDuration = 10;
  options.fadeInShape.count = 3;
  // points[0] keeps its default, and the first output sample is 0. Progress 0.5 is frame 240 of
  // 480, which hits points[1] directly.
  options.fadeInShape.points[1] = 0.9f;
  options.fadeInShape.points[2] = 1.0f;
  h.apply(h.start("a", h.entry(constantFrames(4800, {1.0f}), 1, 48000), options));
  const std::vector<float> out = h.render(512);
  EXPECT_EQ(out[0], 0.0f);
  EXPECT_FLOAT_EQ(out[240], 0.9f);
  EXPECT_EQ(out[480], 1.0f);
}

TEST(MixerEnd, CompleteVoiceReportsAndHandsBackItsPin) {
  MixerHarness h;
  CacheEntry* file = h.entry(constantFrames(1000, {0.5f}), 1, 48000);
  h.apply(h.start("a", file));
  h.takeEvents();
  const std::vector<float> out = h.render(2048);
  EXPECT_EQ(lastSounding(out, 2), 999);
  const std::vector<Event> events = h.takeEvents();
  ASSERT_EQ(events.size(), 3u);  // playing, ended, voice-less state
  EXPECT_EQ(events[1].type, kEventEnded);
  EXPECT_EQ(events[1].reason, kEndComplete);
  EXPECT_EQ(events[1].loopsCompleted, 0);
  EXPECT_DOUBLE_EQ(events[1].at, 1000 * 1000.0 / 48000);
  EXPECT_EQ(events[2].type, kEventState);
  EXPECT_FALSE(events[2].active);
  EXPECT_FALSE(events[2].playing);
  EXPECT_DOUBLE_EQ(events[2].at, 1000 * 1000.0 / 48000);  // where the voice ended
  const std::vector<ReclaimItem> back = h.takeReclaims();
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].entry, file);
  EXPECT_EQ(h.mixer->activeVoiceCount(), 0);
}

TEST(MixerEnd, EventsOfOneBlockGoOutInFrameOrder) {
  for (const bool frameByFrame : {false, true}) {
    MixerHarness h;
    h.mixer->renderFrameByFrame(frameByFrame);
    h.apply(h.start("long", h.entry(constantFrames(1000, {0.5f}), 1, 48000)));
    h.apply(h.start("short", h.entry(constantFrames(300, {0.5f}), 1, 48000)));
    // The voice "long" holds the first slot but ends at frame 1000, after "short" at 300. Sending
    // events voice by voice would put its end first, so they have to be ordered by frame, on both
    // render paths.
    h.takeEvents();
    h.render(2048);
    std::vector<Event> events = h.takeEvents();
    ASSERT_EQ(events.size(), 6u);
    EXPECT_STREQ(events[0].cueId, "long");  // both start playing on frame 0, in slot order
    EXPECT_STREQ(events[1].cueId, "short");
    EXPECT_EQ(events[2].type, kEventEnded);
    EXPECT_STREQ(events[2].cueId, "short");
    EXPECT_TRUE(events[3].active) << "the longer voice still plays";
    EXPECT_STREQ(events[4].cueId, "long");
    EXPECT_FALSE(events[5].active);
  }
}

// The worst block: every voice starts, fades out on a stamped stop and ends in it, five items each
// (its first state, "fading", its end, its hand-back and the state after it). All of them go out
// in frame order, and none of a run's states after its end.
TEST(MixerEnd, EveryVoiceLivingItsWholeLifeInOneBlockIsHeardInFrameOrder) {
  for (const bool frameByFrame : {false, true}) {
    SCOPED_TRACE(frameByFrame ? "frame by frame" : "block path");
    MixerHarness h;
    h.mixer->renderFrameByFrame(frameByFrame);
    // Moves the clock to 10 ms, so the starts below fall on the first frame of the next block.
    h.render(480);
    CacheEntry* file = h.entry(constantFrames(48000, {0.5f}), 1, 48000);
    for (int32_t i = 0; i < Mixer::kVoices; ++i) {
      const std::string cue = "cue" + std::to_string(i);
      h.apply(h.start(cue, file, StartOptions(), 10.0));  // the block's first frame
      // Later voices stop earlier: the block path meets the ends against the frame order.
      Command stop = MixerHarness::command(kCmdStop, cue);
      // Voice 0 stops at 42 ms and voice 63 at 10.5 ms, so slot order and end order are opposite.
      // With the 1 ms fade the last voice ends at 43 ms, frame 2064, well inside the block from
      // 480 to 4575.
      stop.whenMs = 10.0 + (Mixer::kVoices - i) * 0.5;
      stop.fadeMs = 1.0;
      ASSERT_TRUE(h.apply(stop).applied);
    }
    h.takeEvents();
    h.render(4096);
    const std::vector<Event> events = h.takeEvents();
    EXPECT_EQ(events.size(), static_cast<size_t>(Mixer::kVoices) * 4);
    EXPECT_EQ(h.takeReclaims().size(), static_cast<size_t>(Mixer::kVoices));
    std::vector<std::string> ended;
    for (size_t i = 0; i < events.size(); ++i) {
      const Event& e = events[i];
      if (i > 0) {
        EXPECT_GE(e.at, events[i - 1].at) << "event " << i << " came before an earlier frame's";
      }
      if (e.type == kEventEnded) ended.emplace_back(e.runId);
      // The list of ended runs holds only those whose end came earlier, so a count of 0 shows that
      // no state trails its run's end. States without a run id describe the whole mixer and are
      // left out.
      if (e.type == kEventState && e.hasRunId) {
        EXPECT_EQ(std::count(ended.begin(), ended.end(), std::string(e.runId)), 0)
            << "a state of " << e.runId << " after its end";
      }
    }
    EXPECT_EQ(ended.size(), static_cast<size_t>(Mixer::kVoices));
    ASSERT_FALSE(events.empty());
    EXPECT_FALSE(events.back().active);
  }
}

TEST(MixerReclaim, FullQueueKeepsStreamSlotsInOrderAndReleasesPinsAtOnce) {
  MixerHarness h;
  for (int i = 0; i < 512; ++i) ASSERT_TRUE(h.reclaims->push(ReclaimItem{}));
  CacheEntry* file = h.entry(constantFrames(4800, {0.5f}), 1, 48000);
  const int32_t slots[] = {3, 1, 2};
  for (const int32_t slot : slots) {
    Command c = h.start("s" + std::to_string(slot), nullptr);
    c.streamSlot = slot;
    h.apply(c);
  }
  h.apply(h.start("file", file));
  // None of these voices has been rendered, so each stop ends its voice at once. The slots then
  // wait in the mixer's pending list in the order of the stops: 3, 1, 2.
  for (const int32_t slot : slots) h.apply(MixerHarness::command(kCmdStop, "s" + std::to_string(slot)));
  h.apply(MixerHarness::command(kCmdStop, "file"));
  EXPECT_EQ(file->pins.load(), 0) << "a pin that finds the queue full is released at once";
  ASSERT_EQ(MixerProbe::pendingCount(*h.mixer), 3);

  ReclaimItem item;
  h.reclaims->pop(item);
  h.reclaims->pop(item);
  // Two pops make room for two items, so the render moves slots 3 and 1 into the queue behind the
  // 510 fillers left, and slot 2 moves to the front of the list.
  h.render(64);
  EXPECT_EQ(MixerProbe::pendingCount(*h.mixer), 1);
  EXPECT_EQ(MixerProbe::pendingReclaims(*h.mixer)[0], 2);
  std::vector<ReclaimItem> all = h.takeReclaims();
  ASSERT_EQ(all.size(), 512u);
  EXPECT_EQ(all[510].streamSlot, 3);
  EXPECT_EQ(all[511].streamSlot, 1);
  h.render(64);
  all = h.takeReclaims();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].streamSlot, 2);
  EXPECT_EQ(MixerProbe::pendingCount(*h.mixer), 0);
}

TEST(MixerReclaim, SlotsBeyondThePendingListAreNotLost) {
  MixerHarness h;
  for (int i = 0; i < 512; ++i) ASSERT_TRUE(h.reclaims->push(ReclaimItem{}));
  MixerProbe::pendingCount(*h.mixer) = 64;  // a list already full (it cannot fill with the pool's 32 slots)
  Command c = h.start("s", nullptr);
  c.streamSlot = 5;
  h.apply(c);
  h.apply(MixerHarness::command(kCmdStop, "s"));
  // The overflow is a bit mask with one bit per stream slot, so slot 5 gives 32. It has room for
  // all 32 slots, but unlike the list it cannot keep the order of hand-backs.
  EXPECT_EQ(MixerProbe::overflowReclaims(*h.mixer), 1u << 5);

  h.takeReclaims();
  h.render(64);  // the list goes first, then the overflow
  const std::vector<ReclaimItem> back = h.takeReclaims();
  ASSERT_EQ(back.size(), 65u);
  EXPECT_EQ(back.back().streamSlot, 5);
  EXPECT_EQ(MixerProbe::overflowReclaims(*h.mixer), 0u);
}

TEST(MixerVoices, CountsAndRouting) {
  MixerHarness h;
  CacheEntry* file = h.entry(constantFrames(100, {0.5f, 0.5f}), 2, 48000);
  h.apply(h.start("a", file));
  Command streamed = h.start("b", nullptr);
  streamed.streamSlot = 4;
  h.apply(streamed);
  EXPECT_EQ(h.mixer->activeVoiceCount(), 2);
  EXPECT_EQ(h.streamingVoices(), 1);
  EXPECT_EQ(MixerProbe::findVoice(*h.mixer, "b"), &MixerProbe::voices(*h.mixer)[1]);
  EXPECT_EQ(MixerProbe::freeVoice(*h.mixer), &MixerProbe::voices(*h.mixer)[2]);

  // Valid crosspoints grouped by output, each group in list order.
  Voice& v = MixerProbe::voices(*h.mixer)[0];
  // Source channel 2 does not exist in this two-channel file and output 32 is past the last, 31,
  // so four entries stay.
  const Crosspoint points[] = {{1, 3, 0.5f}, {0, 0, 1.0f}, {2, 0, 1.0f}, {1, 0, 0.25f}, {0, 32, 1.0f}, {0, 3, 2.0f}};
  MixerProbe::indexRouting(*h.mixer, v, points, 6);
  // The routes of output o lie from routeStart[o] up to, but not including, routeStart[o + 1].
  // Output 0 has routes 0 and 1, outputs 1 and 2 are empty with equal bounds at 2, output 3 has
  // routes 2 and 3, and routeStart[32] is the total of 4.
  EXPECT_EQ(v.routeStart[0], 0);
  EXPECT_EQ(v.routeStart[1], 2);
  EXPECT_EQ(v.routeStart[3], 2);
  EXPECT_EQ(v.routeStart[4], 4);
  EXPECT_EQ(v.routeStart[32], 4);
  EXPECT_EQ(v.routes[0].sourceChannel, 0);
  EXPECT_EQ(v.routes[1].gain, 0.25f);
  EXPECT_EQ(v.routes[2].sourceChannel, 1);
  EXPECT_EQ(v.routes[3].gain, 2.0f);
}

TEST(MixerVoices, ResetEmptiesEverySlotQuietly) {
  MixerHarness h;
  StartOptions options;
  // A patch makes the voice count as extended, so the reset has to bring that counter back to 0
  // too.
  options.patch = 3;
  h.apply(h.start("a", h.entry(constantFrames(100, {0.5f}), 1, 48000), options));
  h.takeEvents();
  EXPECT_EQ(MixerProbe::extendedVoices(*h.mixer), 1);
  h.mixer->reset();
  EXPECT_EQ(h.mixer->activeVoiceCount(), 0);
  EXPECT_EQ(MixerProbe::extendedVoices(*h.mixer), 0);
  EXPECT_TRUE(h.takeEvents().empty());
  // The reset queues neither an ended event nor a reclaim for the file's pin, so a caller learns
  // of neither through the queues.
  EXPECT_TRUE(h.takeReclaims().empty());
}

} // namespace
} // namespace ku
