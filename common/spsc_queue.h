#pragma once
// A lock-free single-producer single-consumer ring of fixed records held in place: how records
// cross the audio-thread boundary without a lock or an allocation.
//
// The producer owns `head` (writes it with release order after copying the record in), the
// consumer owns `tail` (writes it with release order after copying the record out). Each reads the
// other's index with acquire order. The two indices live on separate cache lines.

#include <atomic>
#include <cstdint>
#include <type_traits>

namespace ku {

// Lock-free single-producer single-consumer ring of fixed records held in place.
template <typename T, uint64_t N>
class SpscQueue {
  static_assert((N & (N - 1)) == 0, "SpscQueue size must be a power of two");
  static_assert(std::is_trivially_copyable_v<T>);

public:
  // Producer only. Refuses (false) when full; never blocks or allocates.
  bool push(const T& item) {
    const uint64_t h = head.load(std::memory_order_relaxed);
    if (h - tail.load(std::memory_order_acquire) >= N) return false;
    slots[h & (N - 1)] = item;
    head.store(h + 1, std::memory_order_release);
    return true;
  }

  // Consumer only. False when empty.
  bool pop(T& out) {
    const uint64_t t = tail.load(std::memory_order_relaxed);
    if (t == head.load(std::memory_order_acquire)) return false;
    out = slots[t & (N - 1)];
    tail.store(t + 1, std::memory_order_release);
    return true;
  }

  // Producer only: records pushed since construction.
  uint64_t pushedCount() const { return head.load(std::memory_order_relaxed); }

  // Either side; a snapshot that may be stale by the time it is used.
  uint64_t size() const {
    return head.load(std::memory_order_acquire) - tail.load(std::memory_order_acquire);
  }
  static constexpr uint64_t capacity() { return N; }

private:
  alignas(64) std::atomic<uint64_t> head{0};
  alignas(64) std::atomic<uint64_t> tail{0};
  alignas(64) T slots[N];
};

} // namespace ku
