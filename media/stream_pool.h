#pragma once
// Streaming voices: files too large for the decoded cache play straight from disk through one of
// 32 slots (records in media/stream_slot.h).
//
// Each slot has a ring of decoded frames running ahead of the play position and four pads: short
// runs of audio decoded ahead at the places where the voice will jump (the start of a repeating
// slice, a one-shot slice reached by a jump, a seek target), so that a jump never waits for the
// disk. One pad is always kept free for seeks.
//
// Threads and locks:
//  - request threads: acquire (opens and prefills a slot before it is published), prepareSeek
//    and prepareSeekOn (fill seek pads synchronously), waiting releases;
//  - the background thread: fillAll every pass, non-waiting releases from the reclaim queue;
//  - the audio thread: reads an active slot through at() without any lock and writes only the
//    audio-side fields (ring read position and seek request, pad spent state, letting a pad's pin go,
//    underrun count, current slice and region).
//  Lock order: the pool mutex before a slot mutex. fillAll holds the pool mutex for a whole pass;
//  the slot mutex guards the pads and the pad reader; tendPads and non-waiting releases only try
//  it. The ring itself is single-producer (fillOne) single-consumer (the audio side).

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "media/source.h"
#include "media/stream_slot.h"
#include "media/voice_slice.h"

namespace ku {

class StreamPool {
public:
  static constexpr int32_t kSlots = 32;
  static constexpr int64_t kChunkFrames = 8192;     // most frames one disk read brings
  static constexpr int64_t kMinRingFrames = 4096;
  static constexpr int64_t kMinPadFrames = 2048;    // smaller pads are not worth having
  static constexpr int64_t kDefaultVoiceBytes = 16777216;

  StreamPool() = default;
  // Releases every slot, waiting for each slot mutex.
  ~StreamPool();
  StreamPool(const StreamPool&) = delete;
  StreamPool& operator=(const StreamPool&) = delete;

  // Request thread (start). Claims a slot, opens the file, sizes the ring and pads within the
  // per-voice and total budgets, plans the voice with `planner`, prefills a quarter second and
  // publishes the slot for `owner`. Returns the slot index, or -1 with refusal.kind and error
  // set.
  int32_t acquire(const std::string& path, int64_t prerollMs, int64_t maxBytesPerVoice,
                  int64_t maxTotalBytes, StreamRefusal& refusal, std::string& error, SourceInfo& info,
                  const StreamPlanner& planner, const std::string& owner);

  // Request thread (seek); may block on disk reads while it fills pads. Holds a ready pad at the
  // seek's target on each stream of the cue, the newest first, at most `count`: which of them the
  // seek is read from is known only at its frame (a seek now acts on the cue's playing run, one
  // stamped ahead on whatever run is the cue's then). A stream whose ring already holds 100 ms on
  // both sides of the target gets no pad for a seek now; one stamped ahead always gets one, since
  // the ring may have passed it by then. Returns the pins written to `pins`.
  int32_t prepareSeek(const std::string& cueId, double ms, bool stampedAhead, PadPin* pins, int32_t count);
  // Request thread (start of a streamed run); may block on disk reads. Holds a ready pad at `ms`
  // on the run's own slot, for a seek stamped for its cue before the run came. False when none
  // could be had.
  bool prepareSeekOn(int32_t slot, double ms, PadPin& pin);
  // Any thread, the audio thread included; never locks or waits. Lets the pad go, unless its hold
  // is gone already: a pin outliving its slot's release never touches the slot's next owner.
  void unpin(const PadPin& pin);

  // Background thread: refills every active slot's ring and pads, finishes deferred releases.
  // Without `wait` (the background thread) a ring or pad read never waits on an external decoder
  // that has nothing ready: that slot is tried again on the next pass. Offline, where passes run on
  // the rendering thread and a ring that is not filled would play silence, the reads wait.
  void fillAll(bool wait = false);

  // Background side of one slot (inside acquire and fillAll): serves a pending seek request,
  // then reads at most kChunkFrames into the ring, waiting on the decoder only with `wait`. True
  // when frames were written.
  bool fillOne(StreamSlot& slot, bool wait = false);
  // Aims the pads at the next jump targets and takes one fill step, waiting on the decoder only
  // with `wait`; skips the slot when its mutex is busy.
  void tendPads(StreamSlot& slot, bool wait);
  // Caller holds the slot mutex. A free or spent pad set filling, when more than `reserve` of
  // them are free; else -1.
  int32_t claimPad(StreamSlot& slot, int32_t reserve);
  // Caller holds the slot mutex. One fill step of a filling pad: from the ring as it passes, or
  // one read of at most kChunkFrames from the pad reader when allowRead (without `wait`, a reader
  // with nothing ready leaves the pad filling for the next step). True when it read the pad reader.
  bool fillPadChunk(StreamSlot& slot, StreamPad& pad, bool allowRead, bool wait);
  // Caller holds the slot mutex. Opens the pad reader on first use.
  bool ensureReader(StreamSlot& slot);
  // Every disk read of the pool, after the test read delay; without `wait` it may return
  // Source::kNothingYet (readAvailableFrames).
  int64_t readSource(Source& source, float* out, int64_t frames, bool wait = true);

  // Request threads (wait true) and the background thread (wait false: a busy slot mutex defers
  // the release to the next fillAll).
  void release(int32_t index, bool wait);
  // Engine stop: releases every slot, waiting.
  void closeAll();

  // Any thread, the audio thread included: the slot, or null outside 0..31. Never locks.
  StreamSlot* at(int32_t index) { return index >= 0 && index < kSlots ? &slots[index] : nullptr; }
  const StreamSlot* at(int32_t index) const { return index >= 0 && index < kSlots ? &slots[index] : nullptr; }

  // Any thread; lock-free readings for status.
  int32_t activeStreams() const;
  int64_t underruns() const;
  int64_t totalBytesUsed() const { return totalBytes.load(std::memory_order_acquire); }

  // A test aid: every disk read of the pool first sleeps this long.
  void setTestReadDelayUs(int64_t us) { testReadDelayUs.store(us, std::memory_order_relaxed); }

private:
  // Caller holds the pool mutex.
  void releaseLocked(int32_t index, bool wait);
  // Takes the pool mutex, then the slot's. A pad at `ms` on the slot, while it is still the
  // owner's of that sequence (0: whoever owns it); not when `ringMayServe` and the ring holds it.
  bool holdSeekPad(int32_t index, uint64_t ownerSeq, double ms, bool ringMayServe, PadPin& pin);

  std::mutex mutex;
  StreamSlot slots[kSlots];
  std::atomic<int64_t> totalBytes{0};   // ring and pad bytes of every slot
  std::atomic<uint64_t> ownerCounter{0};
  std::atomic<uint64_t> pinCounter{0};  // the last pin token given
  std::atomic<int64_t> testReadDelayUs{0};
};

} // namespace ku
