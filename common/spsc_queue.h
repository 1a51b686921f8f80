#pragma once
// The queue of records between two threads: a lock-free single-producer single-consumer ring of
// fixed records held in place, how records cross the audio-thread boundary without a lock or an
// allocation (commands in, events and hand-backs out, the timecode generator's commands and the
// timecode listener's frames).
//
// The ring is Boost's lock-free spsc_queue with its capacity fixed at compile time: the records
// live inside the object, the producer owns the write index (stored with release order after the
// record is copied in), the consumer the read index (stored with release order after the record
// is copied out), each reads the other's with acquire order, and the two indices live on separate
// cache lines. It moves records as fast as a ring of our own or faster (bench/spsc_queue_bench.cpp
// sets them side by side). This class keeps the engine's names for it and adds the producer's
// count of what it pushed.

#include <atomic>
#include <cstdint>
#include <type_traits>

#include <boost/lockfree/spsc_queue.hpp>

namespace ku {

// Lock-free single-producer single-consumer ring of fixed records held in place.
template <typename T, uint64_t N>
class SpscQueue {
  static_assert((N & (N - 1)) == 0, "SpscQueue size must be a power of two");
  static_assert(std::is_trivially_copyable_v<T>);

public:
  // Producer only. Refuses (false) when full; never blocks or allocates.
  bool push(const T& item) {
    if (!ring.push(item)) return false;
    // Only the producer writes the count; relaxed, as it publishes nothing.
    pushed.store(pushed.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    return true;
  }

  // Consumer only. False when empty; never blocks or allocates.
  bool pop(T& out) { return ring.pop(out); }

  // Any thread: records pushed since construction.
  uint64_t pushedCount() const { return pushed.load(std::memory_order_relaxed); }

  // Either side; a snapshot that may be stale by the time it is used. On the producer's side it
  // never counts fewer records than wait (only the consumer removes them), so a producer that sees
  // room has it.
  uint64_t size() const { return ring.read_available(); }
  static constexpr uint64_t capacity() { return N; }

private:
  boost::lockfree::spsc_queue<T, boost::lockfree::capacity<N>> ring;
  std::atomic<uint64_t> pushed{0};
};

} // namespace ku
