/*
 * Finds the samples of a requested frame in the slot's ring or in one of its four pads, and steers
 * the ring so that it holds what comes after. Both read() and jump() look frames up through
 * frameAt(), and hint carries the source from one read to the next. A jump served by a pad also
 * moves the ring towards the frames where that pad runs out, so that reading can pass back to it.
 */
#include "support/stream_voice_reader.h"

#include <algorithm>
#include <cstring>

namespace ku::test {

// The acquire load of the state comes before the pad's other fields are read. Samples are
// interleaved: in a stereo pad starting at frame 1000, frame 1003 begins at float 6.
const float* StreamVoiceReader::padFrame(int32_t p, int64_t f) const {
  const StreamPad& pad = slot.pads[p];
  if (pad.state.load(std::memory_order_acquire) != StreamPad::kReady) return nullptr;
  if (f < pad.startFrame || f >= pad.startFrame + pad.filledFrames) return nullptr;
  return pad.samples.data() + (f - pad.startFrame) * slot.channels;
}

const float* StreamVoiceReader::frameAt(int64_t f, int32_t& where) const {
  if (f < 0 || !slot.active.load(std::memory_order_acquire)) return nullptr;
  if (where >= 0 && where < 4) {
    if (const float* frame = padFrame(where, f)) return frame;
  }
  const StreamRing& ring = slot.ring;
  // While a seek is pending the ring's window is not used, even if it covers f.
  if (ring.seekRequest.load(std::memory_order_acquire) < 0 &&
      f >= ring.consumed() && f < ring.written()) {
    where = -1;
    return ring.frameAt(f);
  }
  for (int32_t p = 0; p < 4; ++p) {
    if (const float* frame = padFrame(p, f)) {
      where = p;
      return frame;
    }
  }
  return nullptr;
}

bool StreamVoiceReader::read(int64_t f, float* out) {
  int32_t where = hint;
  const float* frame = frameAt(f, where);
  if (frame == nullptr) {
    // The hint and the ring stay as they were, so a retry looks in the same places.
    slot.underrunCount.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  std::memcpy(out, frame, static_cast<size_t>(slot.channels) * sizeof(float));
  StreamRing& ring = slot.ring;
  hint = where;
  if (where < 0) {
    // Releases up to f, not past it, so f itself can be read again.
    if (f > ring.consumed()) ring.releaseTo(f);
    return true;
  }
  const StreamPad& pad = slot.pads[where];
  const int64_t padEnd = pad.startFrame + pad.filledFrames;
  // Near the pad's end, go back to the ring once it holds the frames that follow.
  if (padEnd - slot.guardFrames <= f && ring.seekRequest.load(std::memory_order_acquire) < 0 &&
      f >= ring.consumed() && f + 1 < ring.written()) {
    hint = -1;
  }
  return true;
}

void StreamVoiceReader::jump(int64_t f, const PadPin& seekPin) {
  if (seekPin.pad >= 0) slot.pads[seekPin.pad].unpin(seekPin.token);
  int32_t where = -1;
  ringTarget = -1;
  if (frameAt(f, where) == nullptr) {
    slot.ring.seekRequest.store(f, std::memory_order_release);
    hint = -1;
    return;
  }
  hint = where;
  if (where >= 0) {
    const StreamPad& pad = slot.pads[where];
    // With a pad ending at 5800 and 480 guard frames, a jump to 2000 gives 5320, one to 5500 gives
    // 5500.
    ringTarget = std::max(f, pad.startFrame + pad.filledFrames - slot.guardFrames);
  }
  postRingTarget();
}

void StreamVoiceReader::postRingTarget() {
  if (ringTarget < 0) return;
  const int64_t target = ringTarget;
  ringTarget = -1;
  StreamRing& ring = slot.ring;
  const int64_t pending = ring.seekRequest.load(std::memory_order_acquire);
  const int64_t base = pending >= 0 ? pending : ring.consumed();
  // A target within one capacity of the base needs no restart when no seek is pending: releasing
  // the frames before it is enough. With 1000 consumed, 2500 written and a capacity of 4096,
  // target 3000 releases to 2500, while 6000 posts a seek.
  if (target >= base && target < base + ring.capacity()) {
    if (pending < 0) {
      const int64_t to = std::min(target, ring.written());
      if (to > ring.consumed()) ring.releaseTo(to);
      return;
    }
    if (pending == target) return;
  }
  ring.seekRequest.store(target, std::memory_order_release);
}

void StreamVoiceReader::sweepPads() {
  for (int32_t p = 0; p < 4; ++p) {
    StreamPad& pad = slot.pads[p];
    // The hinted pad is skipped because the next read may still take frames from it.
    if (p == hint || pad.state.load(std::memory_order_acquire) != StreamPad::kReady) continue;
    if (pad.stale.load(std::memory_order_acquire) && pad.pinToken.load(std::memory_order_acquire) == 0) {
      pad.state.store(StreamPad::kSpent, std::memory_order_release);
    }
  }
}

} // namespace ku::test
