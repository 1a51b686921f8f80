// The queue of records that crosses the audio thread's boundary (common/spsc_queue.h) beside the
// two Debian-packaged single-producer single-consumer queues that could take its place: Boost's
// lock-free spsc_queue with its capacity fixed at compile time (records held in place, like ours)
// and the reader-writer queue (blocks on the heap, sized at construction). Each moves records of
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

#include <boost/lockfree/spsc_queue.hpp>
#include <readerwriterqueue/readerwriterqueue.h>

#include "common/spsc_queue.h"

namespace {

template <size_t Bytes>
struct Record {
  uint64_t sequence;
  unsigned char payload[Bytes - sizeof(uint64_t)];
};

constexpr uint64_t kSlots = 1024;

// One adapter per queue, so that each benchmark body is the same code.
template <typename T>
struct Ours {
  ku::SpscQueue<T, kSlots> queue;
  bool push(const T& r) { return queue.push(r); }
  bool pop(T& r) { return queue.pop(r); }
};

template <typename T>
struct Boost {
  boost::lockfree::spsc_queue<T, boost::lockfree::capacity<kSlots>> queue;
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
  BENCHMARK_TEMPLATE(BM_Pair, Ours, bytes);                          \
  BENCHMARK_TEMPLATE(BM_Pair, Boost, bytes);                         \
  BENCHMARK_TEMPLATE(BM_Pair, ReaderWriter, bytes);                  \
  BENCHMARK_TEMPLATE(BM_Stream, Ours, bytes)->UseRealTime();         \
  BENCHMARK_TEMPLATE(BM_Stream, Boost, bytes)->UseRealTime();        \
  BENCHMARK_TEMPLATE(BM_Stream, ReaderWriter, bytes)->UseRealTime();

KU_QUEUE_BENCH(16)
KU_QUEUE_BENCH(104)
KU_QUEUE_BENCH(1024)

} // namespace

BENCHMARK_MAIN();
