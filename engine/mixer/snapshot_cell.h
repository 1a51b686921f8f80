#pragma once
// A published copy of a record behind a sequence number: how the audio thread shows its state
// (the mix snapshot, the meters) to any thread without a lock.
//
// One writer (the audio thread) makes `sequence` odd, copies the value, and makes it even again
// with release order; readers on any thread retry until they see the same even number before and
// after their copy.

#include <atomic>
#include <cstdint>
#include <cstring>
#include <thread>
#include <type_traits>

namespace ku {

// A published copy of T behind a sequence number. One writer, any number of readers.
template <typename T>
class SnapshotCell {
  static_assert(std::is_trivially_copyable_v<T>);

public:
  // Writer (audio thread) only. Never blocks.
  void publish(const T& v) {
    const uint32_t s = sequence.load(std::memory_order_relaxed);
    sequence.store(s + 1, std::memory_order_relaxed);
    storeShared(&value, &v, sizeof(T));
    sequence.store(s + 2, std::memory_order_release);
  }

  // Any thread. Copies the `bytes` leading bytes of the value (the whole record by default).
  void read(T& out, std::size_t bytes = sizeof(T)) const {
    for (;;) {
      const uint32_t before = sequence.load(std::memory_order_acquire);
      if (before & 1u) {
        // The writer finishes in microseconds unless it was preempted: give it the processor
        // rather than spin against it, however many readers there are.
        std::this_thread::yield();
        continue;
      }
      loadShared(&out, &value, bytes);
      if (sequence.load(std::memory_order_relaxed) == before) return;
    }
  }

private:
  friend struct SnapshotCellProbe;

  // Readers race with the writer by design and discard torn copies by the sequence check. The
  // writer stores the value with release order after making the sequence odd, readers load it with
  // acquire order before reading the sequence again: a reader that sees any new byte must then see
  // the odd (or a later) sequence and retries. Plain moves on x86; no fences, which ThreadSanitizer
  // cannot follow.
  static void storeShared(T* dst, const T* src, std::size_t n) {
    auto* d = reinterpret_cast<unsigned char*>(dst);
    auto* s = reinterpret_cast<const unsigned char*>(src);
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      uint64_t w;
      std::memcpy(&w, s + i, 8);
      std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t*>(d + i)).store(w, std::memory_order_release);
    }
    for (; i < n; ++i) std::atomic_ref<unsigned char>(d[i]).store(s[i], std::memory_order_release);
  }
  static void loadShared(T* dst, const T* src, std::size_t n) {
    auto* d = reinterpret_cast<unsigned char*>(dst);
    auto* s = reinterpret_cast<unsigned char*>(const_cast<T*>(src));
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      const uint64_t w =
          std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t*>(s + i)).load(std::memory_order_acquire);
      std::memcpy(d + i, &w, 8);
    }
    for (; i < n; ++i) d[i] = std::atomic_ref<unsigned char>(s[i]).load(std::memory_order_acquire);
  }

  std::atomic<uint32_t> sequence{0};
  alignas(8) T value{};
};

} // namespace ku
