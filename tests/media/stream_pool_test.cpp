// The stream pool, driven step by step from one thread: slot sizing within the budgets and the
// refusals, the ring ahead of the play position, pads at loop, slice and seek targets, and the
// ways a slot is handed back.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "engine/mixer/voice_plan.h"
#include "media/stream_pool.h"
#include "support/media_fixtures.h"
#include "support/stream_voice_reader.h"
#include "support/test_support.h"

namespace ku {
namespace {

using test::StreamVoiceReader;
using test::TempDir;

using test::StreamFixture;

constexpr int32_t kRate = StreamFixture::kRate;
constexpr int32_t kChannels = StreamFixture::kChannels;
constexpr int64_t kFrames = StreamFixture::kFrames;


struct Acquired {
  int32_t slot = -1;
  StreamRefusal refusal;
  std::string error;
  SourceInfo info;
};

Acquired acquire(StreamPool& pool, const std::string& path, const StartOptions* options = nullptr,
                 const std::string& owner = "cue", int64_t prerollMs = 2000,
                 int64_t perVoice = 16777216, int64_t total = 134217728) {
  Acquired out;
  out.refusal.kind = static_cast<StreamRefusalKind>(-1);
  out.slot = pool.acquire(path, prerollMs, perVoice, total, out.refusal, out.error, out.info,
                          options != nullptr ? streamPlanner(*options) : StreamPlanner{}, owner);
  return out;
}

// Plays `frames` frames from `from` through the reader, giving the pool a background pass every
// 512 frames as the engine would; a frame that is not there yet is retried after another pass.
// Returns how many frames differed from the file.
int64_t play(StreamPool& pool, StreamVoiceReader& reader, const StreamFixture& file, int64_t from,
             int64_t frames) {
  int64_t wrong = 0;
  float frame[kChannels];
  for (int64_t i = 0; i < frames; ++i) {
    int passes = 0;
    while (!reader.read(from + i, frame)) {
      pool.fillAll();
      if (++passes > 1000) return frames;  // never came
    }
    if (std::memcmp(frame, file.frame(from + i), sizeof frame) != 0) ++wrong;
    if (i % 512 == 511) {
      reader.sweepPads();
      pool.fillAll();
    }
  }
  return wrong;
}

TEST(StreamPoolAcquire, SizesTheRingAndPadsWithinTheBudgets) {
  StreamFixture file;
  const int64_t defaultRingBytes = 96000 * 8;
  struct Case {
    const char* what;
    int64_t prerollMs, perVoice, total;
    int64_t ringFrames, padFrames;
  } cases[] = {
      {"defaults", 2000, 16777216, 134217728, 96000, 48000},
      {"no preroll", 0, 16777216, 134217728, 4096, 48000},
      {"per-voice cap below 4096 frames", 2000, 8000, 134217728, 1000, 0},
      {"per-voice cap leaves small pads", 2000, defaultRingBytes + 4 * 2047 * 8, 134217728, 96000, 0},
      {"total leaves small pads", 2000, 16777216, defaultRingBytes + 4 * 2047 * 8, 96000, 0},
      {"total shrinks pads", 2000, 16777216, defaultRingBytes + 4 * 3000 * 8, 96000, 3000},
      {"no total budget", 2000, 16777216, 0, 96000, 48000},
      {"negative per-voice is the default", 2000, -1, 0, 96000, 48000},
  };
  for (const Case& c : cases) {
    StreamPool pool;
    Acquired got = acquire(pool, file.path, nullptr, "cue", c.prerollMs, c.perVoice, c.total);
    ASSERT_EQ(got.slot, 0) << c.what << ": " << got.error;
    EXPECT_EQ(got.refusal.kind, kRefusalNoFreeSlot) << c.what;
    const StreamSlot& slot = *pool.at(got.slot);
    EXPECT_EQ(slot.ringFrames, c.ringFrames) << c.what;
    EXPECT_EQ(slot.padFrames, c.padFrames) << c.what;
    EXPECT_EQ(pool.totalBytesUsed(), (c.ringFrames + 4 * c.padFrames) * 8) << c.what;
    EXPECT_EQ(slot.bytes(), pool.totalBytesUsed()) << c.what;
    EXPECT_EQ(slot.guardFrames, 292);
    EXPECT_EQ(slot.totalFrames, kFrames);
    EXPECT_EQ(got.info.frames, kFrames);
    EXPECT_EQ(pool.activeStreams(), 1);
  }

  // The prefill of a quarter second is in the ring and matches the file.
  StreamPool pool;
  Acquired got = acquire(pool, file.path);
  const StreamSlot& slot = *pool.at(got.slot);
  EXPECT_EQ(slot.ring.consumed(), 0);
  EXPECT_GE(slot.ring.written(), kRate / 4);
  EXPECT_EQ(std::memcmp(slot.ring.data(), file.frame(0), kRate / 4 * 8), 0);
}

TEST(StreamPoolAcquire, RefusalsFreeTheSlotAndLeaveTheBudget) {
  StreamFixture file;
  StreamPool pool;
  // Small slots: a 4096-frame ring and no pads each (32 KiB).
  for (int32_t i = 0; i < 32; ++i) {
    Acquired got = acquire(pool, file.path, nullptr, "cue", 0, 65536, 0);
    ASSERT_EQ(got.slot, i) << got.error;
  }
  EXPECT_EQ(pool.totalBytesUsed(), 32 * 32768);
  Acquired full = acquire(pool, file.path, nullptr, "cue", 0, 65536, 0);
  EXPECT_EQ(full.slot, -1);
  EXPECT_EQ(full.refusal.kind, kRefusalNoFreeSlot);
  EXPECT_EQ(full.error, "no free streaming slot (limit is 32)");

  pool.release(7, true);
  EXPECT_EQ(pool.activeStreams(), 31);
  Acquired missing = acquire(pool, file.dir.file("missing.wav"), nullptr, "cue", 0, 65536, 0);
  EXPECT_EQ(missing.slot, -1);
  EXPECT_EQ(missing.refusal.kind, kRefusalOpenFailed);
  EXPECT_EQ(missing.error, "file not found");
  Acquired overBudget = acquire(pool, file.path, nullptr, "cue", 0, 65536, 31 * 32768 + 32767);
  EXPECT_EQ(overBudget.slot, -1);
  EXPECT_EQ(overBudget.refusal.kind, kRefusalBudgetFull);
  EXPECT_EQ(overBudget.error,
            "the streaming budget is full (streamMaxTotalBytes 1048575): a further 32768 bytes would exceed it");
  EXPECT_EQ(pool.totalBytesUsed(), 31 * 32768);
  // Every refusal gave the slot back.
  EXPECT_EQ(acquire(pool, file.path, nullptr, "cue", 0, 65536, 0).slot, 7);
  pool.closeAll();
  EXPECT_EQ(pool.activeStreams(), 0);
  EXPECT_EQ(pool.totalBytesUsed(), 0);
}

TEST(StreamPoolRing, StartsAtTheStartTimeAndPlaysTheFileAhead) {
  StreamFixture file;
  StreamPool pool;
  StartOptions options;
  options.startTime = 1000.5;  // 48024 frames: read positions are floored
  Acquired got = acquire(pool, file.path, &options);
  ASSERT_GE(got.slot, 0) << got.error;
  StreamSlot& slot = *pool.at(got.slot);
  EXPECT_EQ(slot.ring.consumed(), 48024);
  StreamVoiceReader reader(slot);
  EXPECT_EQ(play(pool, reader, file, 48024, kFrames - 48024), 0);
  // At the end of the file the ring stops growing and says so.
  pool.fillAll();
  EXPECT_TRUE(slot.eof.load());
  EXPECT_EQ(slot.ring.written(), kFrames);
  EXPECT_EQ(slot.underrunCount.load(), 0);
}

TEST(StreamPoolRing, ServesSeekRequests) {
  StreamFixture file;
  StreamPool pool;
  Acquired got = acquire(pool, file.path);
  StreamSlot& slot = *pool.at(got.slot);
  StreamRing& ring = slot.ring;

  ring.seekRequest.store(200000);
  EXPECT_TRUE(pool.fillOne(slot));
  EXPECT_EQ(ring.seekRequest.load(), -1);
  EXPECT_EQ(ring.consumed(), 200000);
  EXPECT_EQ(ring.written(), 200000 + StreamPool::kChunkFrames);
  EXPECT_EQ(std::memcmp(ring.frameAt(200000), file.frame(200000), 64 * 8), 0);

  // A target past the end: the ring ends there and reads nothing from wherever the reader stands.
  ring.seekRequest.store(kFrames + 5);
  EXPECT_FALSE(pool.fillOne(slot));
  EXPECT_TRUE(slot.eof.load());
  EXPECT_EQ(ring.seekRequest.load(), -1);
  EXPECT_FALSE(pool.fillOne(slot));
  EXPECT_EQ(ring.written(), kFrames + 5);
  // A later request that succeeds clears the end.
  ring.seekRequest.store(1000);
  EXPECT_TRUE(pool.fillOne(slot));
  EXPECT_FALSE(slot.eof.load());
  StreamVoiceReader reader(slot);
  EXPECT_EQ(play(pool, reader, file, 1000, 20000), 0);
}

// A source that, while it seeks, lets the audio side post a newer seek request.
class InterruptedSource final : public Source {
public:
  InterruptedSource(std::unique_ptr<Source> inner, StreamRing& ring, int64_t newer)
      : inner(std::move(inner)), ring(ring), newer(newer) {}
  const SourceInfo& info() const override { return inner->info(); }
  int64_t readFrames(float* out, int64_t frames) override { return inner->readFrames(out, frames); }
  bool seekToFrame(int64_t frame) override {
    if (newer >= 0) ring.seekRequest.store(std::exchange(newer, -1));
    return inner->seekToFrame(frame);
  }

private:
  std::unique_ptr<Source> inner;
  StreamRing& ring;
  int64_t newer;
};

TEST(StreamPoolRing, ASeekRequestPostedDuringAnotherIsServedNext) {
  StreamFixture file;
  StreamPool pool;
  Acquired got = acquire(pool, file.path);
  StreamSlot& slot = *pool.at(got.slot);
  slot.source = std::make_unique<InterruptedSource>(std::move(slot.source), slot.ring, 150000);
  slot.ring.seekRequest.store(100000);
  EXPECT_FALSE(pool.fillOne(slot));
  EXPECT_EQ(slot.ring.seekRequest.load(), 150000) << "the newer request was dropped";
  EXPECT_TRUE(pool.fillOne(slot));
  EXPECT_EQ(slot.ring.consumed(), 150000);
  StreamVoiceReader reader(slot);
  EXPECT_EQ(play(pool, reader, file, 150000, 10000), 0);
}

// Finds the live pad aimed at `start`, or null.
const StreamPad* padAt(const StreamSlot& slot, int64_t start) {
  for (const StreamPad& pad : slot.pads) {
    const int32_t state = pad.state.load();
    if ((state == StreamPad::kFilling || state == StreamPad::kReady) && pad.startFrame == start) return &pad;
  }
  return nullptr;
}

int32_t livePads(const StreamSlot& slot) {
  int32_t count = 0;
  for (const StreamPad& pad : slot.pads) {
    const int32_t state = pad.state.load();
    count += state == StreamPad::kFilling || state == StreamPad::kReady;
  }
  return count;
}

TEST(StreamPoolPads, ALoopingRegionGetsALoopBackPadAndLoopsWithoutUnderruns) {
  StreamFixture file;
  StreamPool pool;
  StartOptions options;
  options.startTime = 1000;
  options.endTime = 1500;
  options.loopCount = 2;
  Acquired got = acquire(pool, file.path, &options);
  StreamSlot& slot = *pool.at(got.slot);
  const StreamPad* pad = padAt(slot, 48000);
  ASSERT_NE(pad, nullptr);
  EXPECT_EQ(pad->kind, StreamPad::kLoopBack);
  EXPECT_TRUE(pad->fromRing) << "the ring passes the region start first: the pad copies it";
  for (int i = 0; i < 10; ++i) pool.fillAll();
  EXPECT_EQ(pad->state.load(), StreamPad::kReady);
  EXPECT_EQ(pad->filledFrames, 24000 + 292);
  EXPECT_EQ(std::memcmp(pad->samples.data(), file.frame(48000), (24000 + 292) * 8), 0);

  // Three passes over the region; each wrap lands on the pad.
  StreamVoiceReader reader(slot);
  for (int pass = 0; pass < 3; ++pass) {
    if (pass > 0) {
      reader.jump(48000);
      EXPECT_GE(reader.source(), 0) << "the loop start should come from the pad";
    }
    EXPECT_EQ(play(pool, reader, file, 48000, 24000), 0) << "pass " << pass;
  }
  EXPECT_EQ(slot.underrunCount.load(), 0);
}

TEST(StreamPoolPads, APlainStartKeepsItsPadsForSeeks) {
  StreamFixture file;
  StreamPool pool;
  Acquired got = acquire(pool, file.path);
  StreamSlot& slot = *pool.at(got.slot);
  for (int i = 0; i < 5; ++i) pool.fillAll();
  EXPECT_EQ(livePads(slot), 0);
}

TEST(StreamPoolPads, SliceJumpsArePaddedAndAdjacentSlicesAreNot) {
  StreamFixture file;
  StreamPool pool;
  StartOptions options;
  options.sliceCount = 3;
  options.slices[0] = {0, 500, 1};
  options.slices[1] = {3000, 3500, 1};  // a jump far past the ring
  options.slices[2] = {3500, 4000, 1};  // adjacent: the ring plays into it
  Acquired got = acquire(pool, file.path, &options);
  StreamSlot& slot = *pool.at(got.slot);
  EXPECT_TRUE(slot.hasSlices);
  EXPECT_EQ(slot.sliceCount, 3);
  for (int i = 0; i < 10; ++i) pool.fillAll();
  const StreamPad* jump = padAt(slot, 144000);
  ASSERT_NE(jump, nullptr);
  EXPECT_EQ(jump->kind, StreamPad::kJumpTarget);
  EXPECT_EQ(jump->sliceIndex, 1);
  EXPECT_EQ(jump->state.load(), StreamPad::kReady);
  EXPECT_EQ(jump->filledFrames, slot.padTargetFrames);
  EXPECT_EQ(std::memcmp(jump->samples.data(), file.frame(144000), slot.padTargetFrames * 8), 0);
  EXPECT_EQ(padAt(slot, 168000), nullptr);
  EXPECT_EQ(livePads(slot), 1);

  StreamVoiceReader reader(slot);
  EXPECT_EQ(play(pool, reader, file, 0, 24000), 0);
  slot.currentSlice.store(1);
  reader.jump(144000);
  EXPECT_GE(reader.source(), 0);
  EXPECT_EQ(play(pool, reader, file, 144000, 48000), 0);
  EXPECT_EQ(slot.underrunCount.load(), 0);
  // Past the jump the pad is no longer wanted and is handed back.
  slot.currentSlice.store(2);
  for (int i = 0; i < 3; ++i) {
    pool.fillAll();
    reader.sweepPads();
  }
  EXPECT_EQ(livePads(slot), 0);
}

// Pads that the voice has left are freed by the audio side as spent and must be claimed again:
// eight repeating slices need more loop-back pads over the run than a slot has.
TEST(StreamPoolPads, SpentPadsServeLaterSlices) {
  StreamFixture file;
  StreamPool pool;
  StartOptions options;
  options.sliceCount = 8;
  for (int32_t i = 0; i < 8; ++i) options.slices[i] = {i * 550.0, i * 550.0 + 100, 2};
  const Acquired acquired = acquire(pool, file.path, &options);
  ASSERT_GE(acquired.slot, 0);
  StreamSlot& slot = *pool.at(acquired.slot);
  StreamVoiceReader reader(slot);
  constexpr int64_t kSliceFrames = 4800;
  for (int32_t i = 0; i < 8; ++i) {
    const int64_t start = i * 550 * 48;
    for (int32_t pass = 0; pass < 2; ++pass) {
      if (i > 0 || pass > 0) reader.jump(start);
      EXPECT_EQ(play(pool, reader, file, start, kSliceFrames), 0) << "slice " << i << " pass " << pass;
    }
    slot.currentSlice.store(i + 1);  // as the voice publishes it on leaving the slice
  }
  EXPECT_EQ(slot.underrunCount.load(), 0) << "every repeat found its loop-back pad";
}

TEST(StreamPoolSeek, PreparesAPadAtTheTargetOrSaysWhyNot) {
  StreamFixture file;
  StreamPool pool;
  PadPin pins[4];
  EXPECT_EQ(pool.prepareSeek("nobody", 1000, false, pins, 4), 0);

  acquire(pool, file.path, nullptr, "small", 2000, 8000);
  EXPECT_EQ(pool.prepareSeek("small", 3000, false, pins, 4), 0) << "a slot without pads";

  Acquired older = acquire(pool, file.path, nullptr, "cue");
  Acquired newer = acquire(pool, file.path, nullptr, "cue");
  // 100 ms of ring on both sides of the target: the ring serves a seek now, not one stamped ahead.
  EXPECT_EQ(pool.prepareSeek("cue", 100, false, pins, 4), 0);
  ASSERT_EQ(pool.prepareSeek("cue", 100, true, pins, 1), 1);
  EXPECT_EQ(pins[0].slot, newer.slot) << "the latest slot of the cue first";
  pool.unpin(pins[0]);

  // Which stream the seek is read from is known only at its frame: a pad on each, newest first.
  ASSERT_EQ(pool.prepareSeek("cue", 3000, false, pins, 4), 2);
  EXPECT_EQ(pins[0].slot, newer.slot);
  EXPECT_EQ(pins[1].slot, older.slot);
  pool.unpin(pins[1]);
  StreamSlot& slot = *pool.at(newer.slot);
  StreamPad& pad = slot.pads[pins[0].pad];
  EXPECT_EQ(pad.state.load(), StreamPad::kReady);
  EXPECT_EQ(pad.pinToken.load(), pins[0].token);
  EXPECT_EQ(pad.kind, StreamPad::kJumpTarget);
  EXPECT_EQ(pad.startFrame, 144000);
  EXPECT_EQ(pad.filledFrames, slot.padTargetFrames);
  EXPECT_EQ(std::memcmp(pad.samples.data(), file.frame(144000), slot.padTargetFrames * 8), 0);
  // A pinned pad survives background passes until the seek is applied.
  for (int i = 0; i < 3; ++i) pool.fillAll();
  EXPECT_EQ(pad.state.load(), StreamPad::kReady);

  StreamVoiceReader reader(slot);
  reader.jump(144000, pins[0]);
  EXPECT_EQ(reader.source(), pins[0].pad);
  EXPECT_EQ(play(pool, reader, file, 144000, 60000), 0);
  EXPECT_EQ(slot.underrunCount.load(), 0);

  // A target past the end is the last frame; a pad on the run's own slot as well.
  PadPin last;
  ASSERT_TRUE(pool.prepareSeekOn(newer.slot, 60000, last));
  EXPECT_EQ(last.slot, newer.slot);
  EXPECT_EQ(slot.pads[last.pad].startFrame, kFrames - 1);
  EXPECT_EQ(slot.pads[last.pad].filledFrames, 1);
}

// A pin outlives the slot it was given on only harmlessly: once the slot has gone to another cue,
// letting the old pin go leaves the new owner's seek pad held.
TEST(StreamPoolSeek, AStalePinNeverLetsGoAnotherCuesPad) {
  StreamFixture file;
  StreamPool pool;
  Acquired first = acquire(pool, file.path, nullptr, "a");
  PadPin stale;
  ASSERT_EQ(pool.prepareSeek("a", 3000, true, &stale, 1), 1);
  pool.release(first.slot, true);
  Acquired second = acquire(pool, file.path, nullptr, "b");
  ASSERT_EQ(second.slot, first.slot) << "the slot is taken again";
  PadPin held;
  ASSERT_EQ(pool.prepareSeek("b", 3000, true, &held, 1), 1);
  ASSERT_EQ(held.pad, stale.pad) << "the same pad, held anew";
  pool.unpin(stale);
  EXPECT_EQ(pool.at(second.slot)->pads[held.pad].pinToken.load(), held.token);
  pool.unpin(held);
  EXPECT_EQ(pool.at(second.slot)->pads[held.pad].pinToken.load(), 0u);
}

TEST(StreamPoolSeek, TheRegionOrASliceBoundsTheTarget) {
  StreamFixture file;
  StreamPool pool;
  StartOptions region;
  region.startTime = 1000;
  region.endTime = 2000;
  acquire(pool, file.path, &region, "region");
  StartOptions sliced;
  sliced.sliceCount = 2;
  sliced.slices[0] = {0, 500, 1};
  sliced.slices[1] = {3000, 3500, 2};
  acquire(pool, file.path, &sliced, "sliced");
  struct Case {
    const char* cue;
    double ms;
    int64_t start;
    int32_t sliceIndex;
  } cases[] = {
      {"region", 4000, 96000, 0},   // clamped to the region end
      {"region", 500, 48000, 0},    // and to its start
      {"sliced", 50, 2400, 0},      // inside the first slice (too near the ring start for it)
      {"sliced", 1000, 144000, 1},  // between slices: the first whose end lies beyond, else the last
      {"sliced", 4500, 168000, 1},  // clamped to the last slice's end
  };
  for (const Case& c : cases) {
    PadPin pin;
    ASSERT_EQ(pool.prepareSeek(c.cue, c.ms, false, &pin, 1), 1) << c.cue << " " << c.ms;
    StreamPad& pad = pool.at(pin.slot)->pads[pin.pad];
    EXPECT_EQ(pad.startFrame, c.start) << c.cue << " " << c.ms;
    EXPECT_EQ(pad.sliceIndex, c.sliceIndex) << c.cue << " " << c.ms;
    pool.unpin(pin);  // as the applied seek command would
    pad.state.store(StreamPad::kSpent);
  }
}

TEST(StreamPoolRelease, WaitingAndDeferredReleases) {
  StreamFixture file;
  const std::string other = file.dir.file("other.wav");
  test::writeFloatWav(other, kRate, 1, test::knownSignal(kRate, 1, kRate));
  StreamPool pool;
  const int32_t a = acquire(pool, file.path).slot;
  const int32_t b = acquire(pool, file.path).slot;
  const int32_t c = acquire(pool, other).slot;
  ASSERT_EQ(pool.activeStreams(), 3);
  const int64_t otherBytes = pool.at(c)->bytes();

  // A waiting release frees the slot and its memory at once, and leaves the other slots alone.
  pool.release(a, true);
  pool.release(b, true);
  EXPECT_FALSE(pool.at(a)->active.load());
  EXPECT_FALSE(pool.at(b)->inUse.load());
  EXPECT_TRUE(pool.at(c)->active.load());
  EXPECT_EQ(pool.activeStreams(), 1);
  EXPECT_EQ(pool.totalBytesUsed(), otherBytes);

  // A release that finds the slot mutex busy is finished by the first pass that finds it free.
  std::atomic<int> stage{0};
  std::thread holder([&] {
    std::lock_guard<std::mutex> lock(pool.at(c)->mutex);
    stage = 1;
    while (stage.load() != 2) std::this_thread::yield();
  });
  while (stage.load() != 1) std::this_thread::yield();
  pool.release(c, false);
  EXPECT_TRUE(pool.at(c)->active.load());
  EXPECT_TRUE(pool.at(c)->releasePending);
  pool.fillAll();
  EXPECT_TRUE(pool.at(c)->active.load());
  stage = 2;
  holder.join();
  PadPin pin;
  EXPECT_EQ(pool.prepareSeek("cue", 3000, true, &pin, 1), 0) << "a slot on its way out takes no seeks";
  pool.fillAll();
  EXPECT_FALSE(pool.at(c)->active.load());
  EXPECT_EQ(pool.activeStreams(), 0);
  EXPECT_EQ(pool.totalBytesUsed(), 0);

  // Releasing a free or out-of-range slot does nothing.
  pool.release(c, true);
  pool.release(-1, true);
  pool.release(32, false);
  EXPECT_EQ(pool.at(32), nullptr);
}

} // namespace
} // namespace ku
