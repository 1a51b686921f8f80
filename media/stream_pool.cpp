/*
 * Streams media files for playback out of a fixed table of slots, where a source is decoded ahead
 * into a ring buffer and four short pads hold the frames at places playback may jump to. acquire
 * claims a slot, opens the file, charges its memory, prefills the ring and publishes the slot
 * through `active` last; fillAll then serves seek requests, tops up rings and tends pads on
 * repeated calls. prepareSeek and prepareSeekOn fill a pad ahead of a seek and hand back a pin
 * that holds it. The pool mutex covers ownership and release and is taken before a slot's mutex,
 * which covers pad work.
 */
#include "media/stream_pool.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>
#include <thread>

namespace ku {
namespace {

// Where a pad is aimed: the key (sliceIndex, kind, start) and how much it should hold.
struct PadTarget {
  int64_t start = 0;
  int64_t frames = 0;
  int32_t sliceIndex = -1;
  int32_t kind = StreamPad::kLoopBack;
  // True when playback is still to pass through these frames in the ring, so they can be copied
  // from there instead of being decoded a second time.
  bool fromRing = false;
};

// The length is not compared: a pad cut short by the end of the file still matches its target and
// is not filled again.
bool padMatches(const StreamPad& pad, const PadTarget& target) {
  return pad.sliceIndex == target.sliceIndex && pad.kind == target.kind && pad.startFrame == target.start;
}

bool isLive(int32_t state) { return state == StreamPad::kFilling || state == StreamPad::kReady; }
// A spent pad counts as free, so claimPad can take it without a step back to kFree.
bool isFree(int32_t state) { return state == StreamPad::kFree || state == StreamPad::kSpent; }

// Starts are rounded down and ends up, so that a fractional range is wholly covered: 100.4 to
// 200.2 becomes frames 100 to 201.
int64_t floorFrames(double x) { return static_cast<int64_t>(std::floor(x)); }
int64_t ceilFrames(double x) { return static_cast<int64_t>(std::ceil(x)); }

// A repeating slice's pad: the slice and the guard frames past its end, as far as a pad holds.
PadTarget loopBackTarget(const StreamSlot& slot, const VoiceSlice& slice, int32_t index, bool fromRing) {
  const int64_t start = floorFrames(slice.start);
  // A slice from 1000.5 to 5000.2 with 292 guard frames asks for 5001 - 1000 + 292 = 4293 frames,
  // or padFrames if that is less.
  return {start, std::min(ceilFrames(slice.end) - start + slot.guardFrames, slot.padFrames), index,
          StreamPad::kLoopBack, fromRing};
}

} // namespace

StreamPool::~StreamPool() { closeAll(); }

// Returns the slot's index, or -1 with refusal and error filled in. On success refusal.kind keeps
// the value set at the start, so it means something only together with -1. The file is opened and
// prefilled without the pool mutex, so a slow decoder does not hold up the other streams; a
// failure after the claim gives the slot back.
int32_t StreamPool::acquire(const std::string& path, int64_t prerollMs, int64_t maxBytesPerVoice,
                            int64_t maxTotalBytes, StreamRefusal& refusal, std::string& error,
                            SourceInfo& info, const StreamPlanner& planner, const std::string& owner) {
  refusal.kind = kRefusalNoFreeSlot;
  int32_t index = -1;
  for (int32_t i = 0; i < kSlots && index < 0; ++i) {
    bool expected = false;
    // The exchange lets only one of several calling threads have the slot. `active` is still false
    // from here until the end, so fillAll and the seek functions pass it by while it is being set
    // up.
    if (slots[i].inUse.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) index = i;
  }
  if (index < 0) {
    error = "no free streaming slot (limit is " + std::to_string(kSlots) + ")";
    return -1;
  }
  StreamSlot& slot = slots[index];
  std::unique_ptr<Source> source = openSource(path, error, nullptr);
  if (source == nullptr) {
    refusal.kind = kRefusalOpenFailed;
    slot.inUse.store(false, std::memory_order_release);
    return -1;
  }
  info = source->info();
  // The fallbacks keep the divisions by rate and by bytesPerFrame below away from zero.
  const int32_t rate = info.sampleRate < 1 ? 48000 : info.sampleRate;
  const int32_t channels = info.channels < 1 ? 2 : info.channels;
  const int64_t bytesPerFrame = static_cast<int64_t>(channels) * 4;

  const int64_t cap = maxBytesPerVoice <= 0 ? kDefaultVoiceBytes : maxBytesPerVoice;
  // The test comes before the product because a huge preroll would overflow it. 500 ms at 48000
  // gives 24000 frames.
  int64_t ringFrames = prerollMs > INT64_MAX / rate ? INT64_MAX : prerollMs * rate / 1000;
  ringFrames = std::max(ringFrames, kMinRingFrames);
  // Applied after the minimum, so the byte cap wins even when it allows fewer than kMinRingFrames;
  // one frame is the least. A cap of 1,000,000 bytes in stereo allows 125,000 frames.
  if (ringFrames > cap / bytesPerFrame) ringFrames = std::max<int64_t>(cap / bytesPerFrame, 1);

  // An unknown length (-1) becomes an end far beyond any file, so the plan can be worked out the
  // same way.
  const double length = info.frames >= 0 ? static_cast<double>(info.frames) : 1e18;
  VoicePlan plan;
  if (planner.plan) {
    plan = planner.plan(rate, length, slot.slices);
  } else {
    plan.regionEnd = length;
  }
  if (plan.sliceCount <= 0) {
    // Without slices the whole region becomes one slice, so a looping region gets its loop pad by
    // the same code as a repeating slice. hasSlices stays false, which makes holdSeekPad clamp to
    // the region instead.
    slot.slices[0] = VoiceSlice{plan.regionStart, plan.regionEnd, planner.regionPlays, 0};
    slot.sliceCount = 1;
    slot.hasSlices = false;
    slot.currentSlice.store(0, std::memory_order_relaxed);
  } else {
    slot.sliceCount = plan.sliceCount;
    slot.hasSlices = true;
    slot.currentSlice.store(plan.currentSlice, std::memory_order_relaxed);
  }

  // Twice three milliseconds, rounded up, and four frames more: 2 * 144 + 4 = 292 at 48000, 2 *
  // 133 + 4 = 270 at 44100.
  const int64_t guardFrames = 2 * static_cast<int64_t>(std::ceil(3.0 * rate / 1000.0)) + 4;
  // A pad wants at least a second of sound, and more when a slice that repeats is longer than that
  // with its guard.
  int64_t padWant = std::max<int64_t>(kMinPadFrames, rate);
  for (int32_t i = 0; i < slot.sliceCount; ++i) {
    const VoiceSlice& slice = slot.slices[i];
    if (slice.plays != 1) padWant = std::max(padWant, ceilFrames(slice.end) - floorFrames(slice.start) + guardFrames);
  }
  // The four pads share what the ring leaves of the cap. With 1,000,000 frames allowed and a ring
  // of 96,000, each pad may have 904,000 / 4 = 226,000 frames, unless padWant is less.
  int64_t padFrames = std::min((cap / bytesPerFrame - ringFrames) / 4, padWant);
  // Pads that would be too short are given up altogether; with padFrames at 0, tendPads and
  // holdSeekPad return at once and the stream runs on its ring alone.
  if (padFrames < kMinPadFrames) padFrames = 0;

  const int64_t ringBytes = ringFrames * bytesPerFrame;
  if (maxTotalBytes > 0) {
    int64_t used = totalBytes.load(std::memory_order_acquire);
    for (;;) {
      // When the budget is tight the pads shrink first and then go, while the ring keeps its size;
      // only a ring that does not fit is refused. With a limit of 10,000,000 bytes, 9,000,000 used
      // and a stereo ring of 800,000, the room of 200,000 gives each pad 200,000 / 32 = 6250
      // frames, kept if that reaches kMinPadFrames.
      const int64_t room = maxTotalBytes - ringBytes - used;
      int64_t pads = padFrames;
      if (room < 4 * pads * bytesPerFrame) {
        pads = std::max<int64_t>(0, room / (4 * bytesPerFrame));
        if (pads < kMinPadFrames) pads = 0;
      }
      const int64_t need = used + ringBytes + 4 * pads * bytesPerFrame;
      if (need > maxTotalBytes) {
        refusal.kind = kRefusalBudgetFull;
        error = "the streaming budget is full (streamMaxTotalBytes " + std::to_string(maxTotalBytes) +
                "): a further " + std::to_string(ringBytes) + " bytes would exceed it";
        slot.inUse.store(false, std::memory_order_release);
        return -1;
      }
      // On failure the exchange loads the current total into `used`, and the sizes are worked out
      // afresh, since another stream may have taken or returned memory.
      if (totalBytes.compare_exchange_weak(used, need, std::memory_order_acq_rel, std::memory_order_acquire)) {
        padFrames = pads;
        break;
      }
    }
  } else {
    // Counted even without a limit, because release subtracts the slot's bytes in either case.
    totalBytes.fetch_add(ringBytes + 4 * padFrames * bytesPerFrame, std::memory_order_acq_rel);
  }

  // Nobody else touches the slot until it is published below.
  slot.ringStorage.assign(static_cast<size_t>(ringFrames * channels), 0.0f);
  slot.source = std::move(source);
  slot.path = path;
  slot.channels = channels;
  slot.sampleRate = rate;
  slot.totalFrames = info.frames;
  slot.ringFrames = ringFrames;
  slot.padFrames = padFrames;
  slot.padTargetFrames = std::min(padFrames, padWant);
  slot.guardFrames = guardFrames;
  slot.regionStart.store(floorFrames(plan.regionStart), std::memory_order_relaxed);
  // The bound keeps the cast within int64_t, whose largest value is about 9.22e18.
  slot.regionEnd.store(ceilFrames(std::min(9e18, plan.regionEnd)), std::memory_order_relaxed);
  slot.padReader.reset();
  slot.padReaderPos = -1;
  for (StreamPad& pad : slot.pads) {
    pad.samples.assign(static_cast<size_t>(padFrames * channels), 0.0f);
    pad.capacity = padFrames;
    pad.state.store(StreamPad::kFree, std::memory_order_relaxed);
    pad.filledFrames = 0;
    pad.sliceIndex = -1;
    pad.stale.store(false, std::memory_order_relaxed);
    pad.pinToken.store(0, std::memory_order_relaxed);
    pad.fromRing = false;
    pad.wantFrames = 0;
  }
  slot.eof.store(false, std::memory_order_relaxed);
  slot.failed.store(false, std::memory_order_relaxed);
  slot.underrunCount.store(0, std::memory_order_relaxed);
  slot.ring.configure(slot.ringStorage.data(), ringFrames, channels, rate);

  const int64_t first = floorFrames(plan.position);
  // A failed seek does not fail the call: eof skips the prefill, and the slot is published with
  // nothing in its ring.
  if (first > 0 && !slot.source->seekToFrame(first)) slot.eof.store(true, std::memory_order_relaxed);
  slot.ring.reset(first);
  // A quarter of a second, 12000 frames at 48000, or the whole ring if it is smaller.
  const int64_t prefill = std::min<int64_t>(rate / 4, ringFrames);
  // A decoder that stalls here is given up after its stall bound (the read then ends the stream).
  while (!slot.eof.load(std::memory_order_relaxed) &&
         slot.ring.written() - first < prefill) {
    // No progress means the end, a failure or a full ring; without the break the loop could spin
    // for ever.
    if (!fillOne(slot, true)) break;
  }
  tendPads(slot, false);  // not needed for the start: what a decoder has not ready yet, the background reads

  std::lock_guard<std::mutex> lock(mutex);
  slot.owner = owner;
  // A higher number means a newer stream, which prepareSeek sorts by. It also tells a slot's
  // present stream from an earlier one in the same place; 0 is kept for "do not check" in
  // holdSeekPad.
  slot.ownerSeq = ownerCounter.fetch_add(1, std::memory_order_relaxed) + 1;
  slot.releasePending = false;
  // Must stay the last store: its release order makes everything written above visible to a thread
  // that sees `active` true.
  slot.active.store(true, std::memory_order_release);
  return index;
}

// Ring and pad reads both pass through here, so the test delay slows them alike. With `wait` false
// the result may be kNothingYet, which callers must tell apart from the end.
int64_t StreamPool::readSource(Source& source, float* out, int64_t frames, bool wait) {
  const int64_t delayUs = testReadDelayUs.load(std::memory_order_relaxed);
  if (delayUs > 0) {
    const int64_t ns = delayUs > INT64_MAX / 1000 ? INT64_MAX : delayUs * 1000;
    std::this_thread::sleep_for(std::chrono::nanoseconds(ns));
  }
  return wait ? source.readFrames(out, frames) : source.readAvailableFrames(out, frames);
}

// Serves a pending seek, then decodes at most kChunkFrames into the ring, so one stream cannot
// hold up the rest of a pass for long. Returns true only when frames were added; false can also
// mean a full ring, a decoder with nothing ready or a seek not yet settled.
bool StreamPool::fillOne(StreamSlot& slot, bool wait) {
  StreamRing& ring = slot.ring;
  const int64_t target = ring.seekRequest.load(std::memory_order_acquire);
  if (target >= 0) {
    // The audio side leaves read alone while its request is pending.
    const bool sought = slot.source != nullptr && slot.source->seekToFrame(target);
    // Comes before the request is cleared, since the audio side keeps off the read position only
    // until then.
    ring.reset(target);
    slot.failed.store(!sought && slot.source != nullptr && slot.source->failed(), std::memory_order_relaxed);
    // A seek that succeeds also clears an earlier end, so a stream that had run out starts filling
    // again.
    slot.eof.store(!sought, std::memory_order_release);
    int64_t expected = target;
    // A newer request that came in meanwhile stays and is served on the next call.
    const bool served = ring.seekRequest.compare_exchange_strong(expected, -1, std::memory_order_acq_rel,
                                                                 std::memory_order_acquire);
    if (!served || !sought) return false;
  }
  // After the end, a failed read or a failed seek the reader stands nowhere useful: the ring stops
  // growing until a seek request succeeds.
  if (slot.eof.load(std::memory_order_relaxed)) return false;
  int64_t written = 0;
  while (written < kChunkFrames) {
    const int64_t write = ring.written();
    int64_t room = 0;
    // The source decodes straight into the ring's memory, and the frames count as written only
    // after the commit below. The loop goes round again when a span was shorter than a chunk.
    float* at = ring.writeSpan(room);
    const int64_t n = std::min(room, kChunkFrames - written);
    if (n <= 0) break;
    if (slot.source == nullptr) {
      slot.eof.store(true, std::memory_order_release);
      break;
    }
    const int64_t got = readSource(*slot.source, at, n, wait);
    if (got == Source::kNothingYet) break;  // the decoder is still working: next pass
    if (got <= 0) {
      slot.failed.store(slot.source->failed(), std::memory_order_relaxed);
      slot.eof.store(true, std::memory_order_release);
      break;
    }
    ring.commit(got);
    written += got;
    // At the file's known length the reader is at its end now, not only after one more empty read
    // a whole pass later: the audio side holds the last frame and ends the voice by this flag, and
    // where passes come once per block (offline) that pass would cost a block of silence.
    if (slot.totalFrames > 0 && write + got >= slot.totalFrames) {
      slot.eof.store(true, std::memory_order_release);
      break;
    }
    if (got < n) break;
  }
  return written > 0;
}

// Decides which places playback may jump to next, retires pads that no longer fit and moves the
// wanted ones on. Targets are listed nearest first: the loop start of the current slice, then
// later slices that repeat or lie away from the ring's window.
void StreamPool::tendPads(StreamSlot& slot, bool wait) {
  if (slot.padFrames <= 0 || slot.sliceCount <= 0) return;
  // Does not wait: holdSeekPad may keep this mutex for a whole pad fill, and fillAll calls here
  // with the pool mutex held, so waiting would stall all streams. The pads are tended on a later
  // pass.
  std::unique_lock<std::mutex> lock(slot.mutex, std::try_to_lock);
  if (!lock.owns_lock()) return;

  // Three targets for four pads: the fourth is left for a seek.
  PadTarget targets[3];
  int32_t count = 0;
  const int32_t k = std::clamp(slot.currentSlice.load(std::memory_order_acquire), 0, slot.sliceCount - 1);
  const int64_t read = slot.ring.consumed();
  // The frame the ring can reach without playback moving on.
  const int64_t ringEnd = read + slot.ring.capacity();
  const VoiceSlice& current = slot.slices[k];
  if (current.plays != 1) targets[count++] = loopBackTarget(slot, current, k, read <= floorFrames(current.start));
  // Stays true while each slice from the current one on begins where the one before it ended. Only
  // then will the ring run through a later slice without a jump, so that its pad can be copied
  // from it.
  bool contiguous = true;
  for (int32_t i = k + 1; i < slot.sliceCount && count < 3; ++i) {
    const VoiceSlice& slice = slot.slices[i];
    const bool adjacent = slice.start == slot.slices[i - 1].end;
    contiguous = contiguous && adjacent;
    const int64_t start = floorFrames(slice.start);
    if (slice.plays != 1) {
      targets[count++] = loopBackTarget(slot, slice, i, read <= start && contiguous);
    } else if (!adjacent && (start < read || start + slot.padTargetFrames >= ringEnd)) {
      // A jump to a one-shot slice that the ring window does not already cover.
      targets[count++] = {start, slot.padTargetFrames, i, StreamPad::kJumpTarget, false};
    }
  }
  if (slot.totalFrames > 0) {
    for (int32_t t = 0; t < count; ++t) {
      // Cuts the target at the end of the file: from 90,000 in a file of 100,000 frames, 48,000
      // become 10,000. A target past the end gets 0 and is skipped below.
      targets[t].frames = std::max<int64_t>(0, std::min(slot.totalFrames - targets[t].start, targets[t].frames));
    }
  }

  for (StreamPad& pad : slot.pads) {
    const int32_t state = pad.state.load(std::memory_order_acquire);
    // A pinned pad belongs to a prepared seek and stays, though no target here asks for it.
    if (!isLive(state) || pad.pinToken.load(std::memory_order_acquire) != 0) continue;
    bool wanted = false;
    for (int32_t t = 0; t < count && !wanted; ++t) wanted = targets[t].frames > 0 && padMatches(pad, targets[t]);
    if (wanted) continue;
    if (state == StreamPad::kFilling) {
      // A pad still filling was never offered as ready, so it can be freed at once.
      pad.state.store(StreamPad::kFree, std::memory_order_release);
    } else {
      pad.stale.store(true, std::memory_order_release);  // the audio side frees it once unused
    }
  }

  // Lets one pad per call read from the file, the nearest that needs it. The others may still copy
  // from the ring, which costs no decoding.
  bool readerUsed = false;
  for (int32_t t = 0; t < count; ++t) {
    const PadTarget& target = targets[t];
    if (target.frames <= 0) continue;
    StreamPad* pad = nullptr;
    for (StreamPad& candidate : slot.pads) {
      if (isLive(candidate.state.load(std::memory_order_acquire)) && padMatches(candidate, target)) {
        pad = &candidate;
        break;
      }
    }
    if (pad == nullptr) {
      // Leaves one pad free for holdSeekPad. When no other is free, this target and the farther
      // ones wait for a later pass.
      const int32_t claimed = claimPad(slot, 1);
      if (claimed < 0) break;
      pad = &slot.pads[claimed];
      pad->startFrame = target.start;
      pad->sliceIndex = target.sliceIndex;
      pad->kind = target.kind;
      pad->wantFrames = target.frames;
      pad->fromRing = target.fromRing;
      pad->filledFrames = 0;
    }
    // A pad marked stale on an earlier pass may be wanted again before the audio side has freed
    // it.
    pad->stale.store(false, std::memory_order_release);
    if (pad->state.load(std::memory_order_acquire) == StreamPad::kFilling) {
      // The call stands to the left of the || so that it runs for each filling pad, even after the
      // reader has been used.
      readerUsed = fillPadChunk(slot, *pad, !readerUsed, wait) || readerUsed;
    }
  }
}

// Takes the first free pad if more than `reserve` are free, else returns -1: with one free pad, a
// reserve of 1 fails and a reserve of 0 takes it. The caller holds the slot's mutex, so two claims
// cannot pick the same pad.
int32_t StreamPool::claimPad(StreamSlot& slot, int32_t reserve) {
  int32_t free = 0;
  int32_t first = -1;
  for (int32_t p = 0; p < 4; ++p) {
    if (!isFree(slot.pads[p].state.load(std::memory_order_acquire))) continue;
    ++free;
    if (first < 0) first = p;
  }
  if (first < 0 || free <= reserve) return -1;
  StreamPad& pad = slot.pads[first];
  pad.stale.store(false, std::memory_order_relaxed);
  pad.pinToken.store(0, std::memory_order_relaxed);
  pad.filledFrames = 0;
  pad.state.store(StreamPad::kFilling, std::memory_order_release);
  return first;
}

// Moves a pad on by what the ring already holds, or by one read of at most kChunkFrames from the
// pad reader. Returns true when the reader was used, even if it gave nothing. When the media ends
// early wantFrames is lowered to what the pad holds, which completes it.
bool StreamPool::fillPadChunk(StreamSlot& slot, StreamPad& pad, bool allowRead, bool wait) {
  const int64_t channels = slot.channels;
  const StreamRing& ring = slot.ring;
  // While a seek is pending the ring is about to be reset, so nothing is copied from it.
  if (pad.fromRing && ring.seekRequest.load(std::memory_order_acquire) < 0) {
    const int64_t next = pad.startFrame + pad.filledFrames;
    const int64_t read = ring.consumed();
    const int64_t write = ring.written();
    if (next >= read && next < write) {
      int64_t n = std::min({pad.wantFrames - pad.filledFrames, write - next, pad.capacity - pad.filledFrames});
      // Frames already written into the ring; only this thread writes the ring.
      for (int64_t f = next; n > 0;) {
        // Splits the copy where the ring wraps: with a capacity of 1000, 300 frames from position
        // 900 go as 100 and then 200.
        const int64_t run = std::min(n, ring.capacity() - ring.slotOf(f));
        std::memcpy(pad.samples.data() + pad.filledFrames * channels, ring.frameAt(f),
                    static_cast<size_t>(run * channels) * sizeof(float));
        pad.filledFrames += run;
        f += run;
        n -= run;
      }
    } else if (next < read) {
      pad.fromRing = false;  // the ring has moved past: read the rest from disk
    } else if (slot.eof.load(std::memory_order_acquire)) {
      // The ring will not grow any more, so the pad settles for the frames it has.
      pad.wantFrames = pad.filledFrames;
    }
  }
  bool stepped = false;
  if (!pad.fromRing && pad.filledFrames < pad.wantFrames && allowRead && ensureReader(slot)) {
    const int64_t next = pad.startFrame + pad.filledFrames;
    bool positioned = true;
    // The pads share one reader, so a seek is needed only when it stands elsewhere; a pad filled
    // in successive chunks reads straight on.
    if (slot.padReaderPos != next) {
      positioned = slot.padReader->seekToFrame(next);
      // No frame is numbered -1, so after a failed seek the next read has to seek again.
      slot.padReaderPos = positioned ? next : -1;
    }
    const int64_t n = std::min({pad.wantFrames - pad.filledFrames, kChunkFrames, pad.capacity - pad.filledFrames});
    int64_t read = 0;
    if (positioned) {
      read = readSource(*slot.padReader, pad.samples.data() + pad.filledFrames * channels, n, wait);
      // kNothingYet is negative and must not move the counts back.
      const int64_t got = std::max<int64_t>(0, read);
      pad.filledFrames += got;
      slot.padReaderPos += got;
    }
    // The file ended or failed here: a short waiting read, or nothing from a non-waiting one (which
    // may come up short while its decoder is still working).
    const bool ended = !positioned || (wait ? read < n : read == 0);
    if (ended) pad.wantFrames = pad.filledFrames;
    stepped = true;
  }
  if (pad.filledFrames >= pad.wantFrames) {
    // The release store comes after the samples and their count, so a thread that sees kReady sees
    // them too. A pad that got no frames goes back to free.
    pad.state.store(pad.filledFrames > 0 ? StreamPad::kReady : StreamPad::kFree, std::memory_order_release);
  }
  return stepped;
}

// The second reader is opened when a pad first needs the file, so a stream whose pads are all fed
// by the ring never opens one. If the opening fails, the next call tries again.
bool StreamPool::ensureReader(StreamSlot& slot) {
  if (slot.padReader == nullptr) {
    // The slot's own reader has told the file's length (totalFrames): telling it again could read
    // the whole file on the background thread.
    std::string ignored;
    slot.padReader = openSource(slot.path, ignored, nullptr, nullptr, SourceLength::kAnnounced);
    // A fresh reader stands at the first frame, so a pad that starts there needs no seek.
    slot.padReaderPos = 0;
  }
  return slot.padReader != nullptr;
}

// One pass over all streams. The pool mutex is held throughout, so no slot can be released while
// it is being filled.
void StreamPool::fillAll(bool wait) {
  std::lock_guard<std::mutex> lock(mutex);
  for (int32_t i = 0; i < kSlots; ++i) {
    StreamSlot& slot = slots[i];
    if (!slot.active.load(std::memory_order_acquire)) continue;
    if (slot.releasePending) {
      // Finishes a release that found the slot's mutex taken; it may be put off again.
      releaseLocked(i, false);
    } else {
      fillOne(slot, wait);
      tendPads(slot, wait);
    }
  }
}

// Readies a seek to `ms` on the streams of a cue and returns how many pins were written, packed
// from the front of `pins`. The candidates are copied under the mutex, which is then let go
// because holdSeekPad takes it itself and may decode for a while.
int32_t StreamPool::prepareSeek(const std::string& cueId, double ms, bool stampedAhead, PadPin* pins,
                                int32_t count) {
  struct Candidate {
    int32_t index;
    uint64_t ownerSeq;
  };
  Candidate candidates[kSlots];
  int32_t found = 0;
  {
    std::lock_guard<std::mutex> lock(mutex);
    for (int32_t i = 0; i < kSlots; ++i) {
      const StreamSlot& slot = slots[i];
      if (!slot.active.load(std::memory_order_acquire) || slot.releasePending || slot.owner != cueId) continue;
      candidates[found++] = {i, slot.ownerSeq};
    }
  }
  // Newest first, so that when there are more streams than room for pins, the older ones go
  // without.
  std::sort(candidates, candidates + found,
            [](const Candidate& a, const Candidate& b) { return a.ownerSeq > b.ownerSeq; });
  int32_t written = 0;
  for (int32_t k = 0; k < found && written < count; ++k) {
    if (holdSeekPad(candidates[k].index, candidates[k].ownerSeq, ms, !stampedAhead, pins[written])) ++written;
  }
  return written;
}

// Passes 0 to accept whichever stream holds the slot, and false so that a pad is made even if the
// ring has the frame.
bool StreamPool::prepareSeekOn(int32_t index, double ms, PadPin& pin) {
  if (index < 0 || index >= kSlots) return false;
  return holdSeekPad(index, 0, ms, false, pin);
}

void StreamPool::unpin(const PadPin& pin) {
  StreamSlot* slot = at(pin.slot);
  if (slot != nullptr && pin.pad >= 0 && pin.pad < 4) slot->pads[pin.pad].unpin(pin.token);
}

// Fills a whole pad at the seek target before returning, so it may block on the decoder. False
// means that no pad was pinned, which includes the case where the ring can serve the seek itself.
bool StreamPool::holdSeekPad(int32_t index, uint64_t ownerSeq, double ms, bool ringMayServe, PadPin& pin) {
  std::unique_lock<std::mutex> poolLock(mutex);
  StreamSlot& slot = slots[index];
  if (!slot.active.load(std::memory_order_acquire) || slot.releasePending ||
      (ownerSeq != 0 && slot.ownerSeq != ownerSeq)) {
    return false;
  }
  // Taken before the pool mutex is let go, so the slot cannot be released in between. Letting go
  // of the pool mutex then keeps the long fill below from blocking other streams.
  std::unique_lock<std::mutex> slotLock(slot.mutex);
  poolLock.unlock();
  if (slot.padFrames <= 0 || slot.sampleRate <= 0) return false;

  double x = slot.sampleRate * ms / 1000.0;
  int32_t sliceIndex = 0;
  if (slot.hasSlices) {
    sliceIndex = slot.sliceCount - 1;
    for (int32_t s = 0; s < slot.sliceCount - 1; ++s) {
      // Picks the first slice that ends after x, or the last slice if none does. With slices 0 to
      // 1000 and 3000 to 4000, x = 2000 picks the second and is then moved up to 3000; x = 5000 is
      // moved back to 4000.
      if (slot.slices[s].end > x) {
        sliceIndex = s;
        break;
      }
    }
    x = std::max(slot.slices[sliceIndex].start, std::min(x, slot.slices[sliceIndex].end));
  } else {
    x = std::max<double>(slot.regionStart.load(std::memory_order_acquire),
                         std::min<double>(x, slot.regionEnd.load(std::memory_order_acquire)));
  }
  int64_t target = std::max<int64_t>(0, floorFrames(x));
  if (slot.totalFrames > 0) target = std::min(target, slot.totalFrames - 1);

  const StreamRing& ring = slot.ring;
  // A tenth of a second, 4800 frames at 48000. The target must lie that far ahead of the read
  // position and behind the write position, as both may move before the seek happens.
  const int64_t margin = slot.sampleRate / 10;
  if (ringMayServe && ring.seekRequest.load(std::memory_order_acquire) < 0 &&
      target >= ring.consumed() + margin &&
      target + margin < ring.written()) {
    return false;
  }

  // With no reserve, a seek may take the last free pad.
  const int32_t padIndex = claimPad(slot, 0);
  if (padIndex < 0) return false;
  StreamPad& pad = slot.pads[padIndex];
  if (!ensureReader(slot)) {
    pad.state.store(StreamPad::kFree, std::memory_order_release);
    return false;
  }
  const uint64_t token = pinCounter.fetch_add(1, std::memory_order_relaxed) + 1;
  pad.startFrame = target;
  pad.sliceIndex = sliceIndex;
  pad.kind = StreamPad::kJumpTarget;
  // Once the slot's mutex is free again, the pin is what keeps tendPads from retiring this pad.
  pad.pinToken.store(token, std::memory_order_release);
  pad.fromRing = false;
  pad.wantFrames = slot.padTargetFrames;
  if (slot.totalFrames > 0) pad.wantFrames = std::min(pad.wantFrames, slot.totalFrames - target);
  while (pad.state.load(std::memory_order_acquire) == StreamPad::kFilling) fillPadChunk(slot, pad, true, true);
  // The loop above ends because a short waiting read lowers wantFrames to what is held. A pad that
  // got nothing is then free, not ready.
  if (pad.state.load(std::memory_order_acquire) != StreamPad::kReady) {
    pad.pinToken.store(0, std::memory_order_release);
    return false;
  }
  pin = PadPin{index, padIndex, token};
  return true;
}

// The caller holds the pool mutex. Without `wait`, a slot whose mutex is taken is only marked,
// which already hides it from new seeks, and fillAll releases it later.
void StreamPool::releaseLocked(int32_t index, bool wait) {
  StreamSlot* found = at(index);
  if (found == nullptr || !found->active.load(std::memory_order_acquire)) return;
  StreamSlot& slot = *found;
  std::unique_lock<std::mutex> lock(slot.mutex, std::defer_lock);
  if (wait) {
    lock.lock();
  } else if (!lock.try_lock()) {
    slot.releasePending = true;  // finished by a later fillAll once the mutex is free
    return;
  }
  slot.releasePending = false;
  slot.active.store(false, std::memory_order_release);
  // Taken while ringFrames and padFrames still hold the sizes that were charged.
  totalBytes.fetch_sub(slot.bytes(), std::memory_order_acq_rel);
  slot.source.reset();
  slot.padReader.reset();
  slot.padReaderPos = -1;
  // Swapping with an empty vector gives the memory back, where clear would keep it.
  std::vector<float>().swap(slot.ringStorage);
  slot.ring.attach(nullptr, 1, 1);
  for (StreamPad& pad : slot.pads) {
    std::vector<float>().swap(pad.samples);
    pad.state.store(StreamPad::kFree, std::memory_order_release);
    pad.filledFrames = 0;
    pad.capacity = 0;
  }
  slot.padFrames = 0;
  slot.sliceCount = 0;
  slot.ringFrames = 0;
  slot.path.clear();
  slot.owner.clear();
  // Must come last: acquire claims slots without the pool mutex, so another thread may start to
  // set this one up straight after the store.
  slot.inUse.store(false, std::memory_order_release);
}

void StreamPool::release(int32_t index, bool wait) {
  std::lock_guard<std::mutex> lock(mutex);
  releaseLocked(index, wait);
}

void StreamPool::closeAll() {
  std::lock_guard<std::mutex> lock(mutex);
  for (int32_t i = 0; i < kSlots; ++i) releaseLocked(i, true);
  totalBytes.store(0, std::memory_order_release);
}

// Takes no lock, so the count is a snapshot; slots still being opened are not in it.
int32_t StreamPool::activeStreams() const {
  int32_t count = 0;
  for (const StreamSlot& slot : slots) count += slot.active.load(std::memory_order_acquire) ? 1 : 0;
  return count;
}

// A released slot keeps its count until acquire uses it again, so the sum can include streams that
// have ended and can drop when a slot is reused.
int64_t StreamPool::underruns() const {
  int64_t sum = 0;
  for (const StreamSlot& slot : slots) sum += slot.underrunCount.load(std::memory_order_relaxed);
  return sum;
}

} // namespace ku
