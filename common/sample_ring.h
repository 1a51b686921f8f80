#pragma once
// The ring of samples between two threads: interleaved float frames that one producer thread
// writes and one consumer thread reads, with no lock and no allocation while they run. Every
// stream of audio that crosses a thread boundary goes through one: the drift-compensating ring of
// the extra outputs and live inputs, the capture tee's ring and the stream pool's rings.
//
// Positions count frames and never wrap; frame p lives at slot p mod capacity (a mask when the
// capacity is a power of two). Ownership:
//  - the producer owns the write position: it copies frames in (or a decoder writes them in place
//    at writeSpan) and only then publishes the new position with release order (commit);
//  - the consumer owns the read position: it reads frames at or after it, anywhere before the write
//    position, and then publishes with release order the position before which it needs nothing
//    more (releaseTo, or read, which copies out and releases);
//  - each side reads the other's position with acquire order, so the producer never writes over a
//    frame the consumer may still read and the consumer never reads a frame before it is whole.
//    The two positions live on separate cache lines.
// attach runs while neither side runs; reset moves both positions while the consumer holds off
// (before the sides start, or at a seek the consumer waits for).

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>

namespace ku {

class SampleRing {
public:
  // Control thread, while neither side runs. The ring uses `storage` (frames x channels floats,
  // the owner's) from position 0. Never allocates.
  void attach(float* storage, int64_t frames, int32_t channels) {
    base = storage;
    slots = std::max<int64_t>(1, frames);
    width = std::max<int32_t>(1, channels);
    mask = (slots & (slots - 1)) == 0 ? slots - 1 : -1;
    reset(0);
  }
  // Both positions to `position` (see the top). Release: what the producer set up before comes
  // with it.
  void reset(int64_t position) {
    readPos.store(position, std::memory_order_release);
    writePos.store(position, std::memory_order_release);
  }

  int64_t capacity() const { return slots; }
  int32_t channels() const { return width; }
  float* data() const { return base; }
  // Either side: the slot frame `position` lives at. Pure.
  int64_t slotOf(int64_t position) const { return mask >= 0 ? position & mask : position % slots; }
  // Either side: the frame at `position`, which the caller's side may touch at that moment.
  float* frameAt(int64_t position) const { return base + slotOf(position) * width; }

  // Either side; acquire. The write position (frames published) and the read position.
  int64_t written() const { return writePos.load(std::memory_order_acquire); }
  int64_t consumed() const { return readPos.load(std::memory_order_acquire); }

  // Producer only; never blocks. Frames it may write now.
  int64_t space() const {
    return slots - (writePos.load(std::memory_order_relaxed) - readPos.load(std::memory_order_acquire));
  }
  // Producer only; never blocks. The free frames that follow the write position without a wrap
  // (as many as `space` allows), into `frames`; the caller writes them in place, then commits.
  float* writeSpan(int64_t& frames) const {
    const int64_t at = writePos.load(std::memory_order_relaxed);
    frames = std::min(space(), slots - slotOf(at));
    return frameAt(at);
  }
  // Producer only; never blocks. Publishes `frames` more frames written at the write position.
  void commit(int64_t frames) {
    writePos.store(writePos.load(std::memory_order_relaxed) + frames, std::memory_order_release);
  }
  // Producer only; never blocks or allocates. Copies n frames in whole and publishes them; false
  // (nothing written) when they do not fit.
  bool write(const float* frames, int64_t n) {
    if (n <= 0) return n == 0;
    if (n > space()) return false;
    const int64_t at = writePos.load(std::memory_order_relaxed);
    const int64_t first = std::min(n, slots - slotOf(at));
    std::memcpy(frameAt(at), frames, bytes(first));
    if (first < n) std::memcpy(base, frames + first * width, bytes(n - first));
    writePos.store(at + n, std::memory_order_release);
    return true;
  }

  // Consumer only; never blocks. Frames published and not yet released.
  int64_t available() const {
    return writePos.load(std::memory_order_acquire) - readPos.load(std::memory_order_relaxed);
  }
  // Consumer only; never blocks or allocates. Copies up to n frames out and releases them;
  // returns how many.
  int64_t read(float* out, int64_t n) {
    const int64_t at = readPos.load(std::memory_order_relaxed);
    n = std::min(n, writePos.load(std::memory_order_acquire) - at);
    if (n <= 0) return 0;
    const int64_t first = std::min(n, slots - slotOf(at));
    std::memcpy(out, frameAt(at), bytes(first));
    if (first < n) std::memcpy(out + first * width, base, bytes(n - first));
    readPos.store(at + n, std::memory_order_release);
    return n;
  }
  // Consumer only; never blocks. Frames before `position` may be written over from now on.
  void releaseTo(int64_t position) { readPos.store(position, std::memory_order_release); }

private:
  size_t bytes(int64_t frames) const {
    return sizeof(float) * static_cast<size_t>(frames) * static_cast<size_t>(width);
  }

  float* base = nullptr;
  int64_t slots = 1;
  int64_t mask = 0;
  int32_t width = 1;
  alignas(64) std::atomic<int64_t> writePos{0};
  alignas(64) std::atomic<int64_t> readPos{0};
};

} // namespace ku
