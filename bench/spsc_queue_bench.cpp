// The queue of records that crosses the audio thread's boundary (common/spsc_queue.h, Boost's
// lock-free spsc_queue with its capacity fixed at compile time, records held in place) beside the
// ring of our own it replaced (kept here as FormerQueue) and the other Debian-packaged
// single-producer single-consumer queue, the reader-writer queue (blocks on the heap, sized at
// construction). Each moves records of
// the sizes the engine queues (a small hand-back, a ~100-byte timecode command, a ~1 KB
// command) from one thread to another; the figure is the time per record.
//
// The pair benchmarks push and pop on one thread, the cost each side pays per record with the
// other side idle; the stream benchmarks run the producer on a second thread, both sides busy.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

#include <readerwriterqueue/readerwriterqueue.h>

#include "common/spsc_queue.h"

namespace {

template <size_t Bytes>
struct Record {
  uint64_t sequence;
  unsigned char payload[Bytes - sizeof(uint64_t)];
};

constexpr uint64_t kSlots = 1024;

// The engine's own ring before it took Boost's: two 64-bit counters on their own cache lines, each
// side reading the other's with acquire order on every call.
template <typename T, uint64_t N>
class FormerQueue {
public:
  bool push(const T& item) {
    const uint64_t h = head.load(std::memory_order_relaxed);
    if (h - tail.load(std::memory_order_acquire) >= N) return false;
    slots[h & (N - 1)] = item;
    head.store(h + 1, std::memory_order_release);
    return true;
  }
  bool pop(T& out) {
    const uint64_t t = tail.load(std::memory_order_relaxed);
    if (t == head.load(std::memory_order_acquire)) return false;
    out = slots[t & (N - 1)];
    tail.store(t + 1, std::memory_order_release);
    return true;
  }

private:
  alignas(64) std::atomic<uint64_t> head{0};
  alignas(64) std::atomic<uint64_t> tail{0};
  alignas(64) T slots[N];
};

// One adapter per queue, so that each benchmark body is the same code.
template <typename T>
struct Former {
  FormerQueue<T, kSlots> queue;
  bool push(const T& r) { return queue.push(r); }
  bool pop(T& r) { return queue.pop(r); }
};

template <typename T>
struct Engine {
  ku::SpscQueue<T, kSlots> queue;
  bool push(const T& r) { return queue.push(r); }
  bool pop(T& r) { return queue.pop(r); }
};

template <typename T>
struct ReaderWriter {
  moodycamel::ReaderWriterQueue<T> queue{kSlots};
  bool push(const T& r) { return queue.try_enqueue(r); }  // never allocates
  bool pop(T& r) { return queue.try_dequeue(r); }
};

template <template <typename> class Q, size_t Bytes>
void BM_Pair(benchmark::State& state) {
  auto q = std::make_unique<Q<Record<Bytes>>>();
  Record<Bytes> in{};
  Record<Bytes> out{};
  for (auto _ : state) {
    for (int i = 0; i < 64; ++i) {
      in.sequence = static_cast<uint64_t>(i);
      q->push(in);
    }
    for (int i = 0; i < 64; ++i) q->pop(out);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations() * 64);
}

template <template <typename> class Q, size_t Bytes>
void BM_Stream(benchmark::State& state) {
  constexpr uint64_t kRecords = 200000;
  for (auto _ : state) {
    auto q = std::make_unique<Q<Record<Bytes>>>();
    std::thread producer([&] {
      Record<Bytes> r{};
      for (uint64_t i = 0; i < kRecords;) {
        r.sequence = i;
        if (q->push(r)) ++i;
      }
    });
    Record<Bytes> r{};
    uint64_t sum = 0;
    for (uint64_t got = 0; got < kRecords;) {
      if (q->pop(r)) {
        sum += r.sequence;
        ++got;
      }
    }
    producer.join();
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRecords));
}

#define KU_QUEUE_BENCH(bytes)                                        \
  BENCHMARK_TEMPLATE(BM_Pair, Former, bytes);                        \
  BENCHMARK_TEMPLATE(BM_Pair, Engine, bytes);                        \
  BENCHMARK_TEMPLATE(BM_Pair, ReaderWriter, bytes);                  \
  BENCHMARK_TEMPLATE(BM_Stream, Former, bytes)->UseRealTime();       \
  BENCHMARK_TEMPLATE(BM_Stream, Engine, bytes)->UseRealTime();       \
  BENCHMARK_TEMPLATE(BM_Stream, ReaderWriter, bytes)->UseRealTime();

KU_QUEUE_BENCH(16)
KU_QUEUE_BENCH(104)
KU_QUEUE_BENCH(1024)

} // namespace

BENCHMARK_MAIN();
