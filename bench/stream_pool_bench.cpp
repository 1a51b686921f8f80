// Streaming voices in real time: N slots of long FLAC files consumed at 48 kHz in 512-frame
// blocks by an audio-paced thread while a background thread refills them every 2 ms, as the
// engine's background service does. Reports the frames the consumer wanted and did not find
// (underruns; the target is zero): 32 voices, then 16 voices with a 2 ms delay on every disk read.
// Runs a minute each; OSTREL_BENCH_SECONDS shortens it.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "decode_comparison.h"
#include "media/stream_pool.h"

namespace {

constexpr int32_t kRate = 48000;
constexpr int64_t kBlock = 512;

int64_t runSeconds() {
  const char* value = std::getenv("OSTREL_BENCH_SECONDS");
  const int64_t seconds = value != nullptr ? std::atoll(value) : 60;
  return seconds > 0 ? seconds : 60;
}

// A file longer than the run, made once and removed with its folder at exit.
std::string longFlac() {
  static const bench::FixtureFolder folder("stream-bench");
  static const std::string path = [] {
    const std::string seconds = std::to_string(runSeconds() + 15);
    folder.encode("long.flac", "-f lavfi -i 'sine=f=220:r=48000:d=" + seconds + "' -f lavfi -i 'anoisesrc=r=48000:a=0.1:d=" +
                                   seconds + "' -filter_complex amerge=inputs=2 -c:a flac");
    return folder.path("long.flac");
  }();
  return path;
}

void streamVoices(benchmark::State& state) {
  const auto voices = static_cast<int32_t>(state.range(0));
  const int64_t delayUs = state.range(1);
  const std::string path = longFlac();
  int64_t missing = 0;
  for (auto _ : state) {
    ku::StreamPool pool;
    pool.setTestReadDelayUs(delayUs);
    for (int32_t v = 0; v < voices; ++v) {
      ku::StreamRefusal refusal;
      std::string error;
      ku::SourceInfo info;
      if (pool.acquire(path, 2000, 16777216, 134217728, refusal, error, info, ku::StreamPlanner{}, std::to_string(v)) < 0) {
        state.SkipWithError(error.c_str());
        return;
      }
    }
    std::atomic<bool> stop{false};
    std::thread background([&] {
      while (!stop.load(std::memory_order_acquire)) {
        pool.fillAll();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
    // The audio side: every block period, take 512 frames from each ring.
    const auto period = std::chrono::nanoseconds(kBlock * 1000000000 / kRate);
    auto deadline = std::chrono::steady_clock::now();
    const int64_t blocks = runSeconds() * kRate / kBlock;
    for (int64_t b = 0; b < blocks; ++b) {
      deadline += period;
      std::this_thread::sleep_until(deadline);
      for (int32_t v = 0; v < voices; ++v) {
        ku::StreamSlot* slot = pool.at(v);
        if (slot == nullptr) break;
        ku::StreamRing& ring = slot->ring;
        const int64_t read = ring.consumed();
        const int64_t available = ring.written() - read;
        const int64_t take = std::min(available, kBlock);
        missing += kBlock - take;
        ring.releaseTo(read + take);
      }
    }
    stop.store(true, std::memory_order_release);
    background.join();
  }
  state.counters["underrun_frames"] = static_cast<double>(missing);
}

BENCHMARK(streamVoices)->Args({32, 0})->Args({16, 2000})->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
