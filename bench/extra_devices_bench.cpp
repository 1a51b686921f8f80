// The audio-thread paths of the extra devices: a drift ring's push and resampling pull per block,
// and the live inputs' pull of simulated test inputs. Beside the speed, the drift rings' live
// behaviour: two real threads paced on the steady clock as the silent engine and a test output
// are (512-frame blocks in, 480-frame periods out at a skewed rate) for a minute
// (OSTREL_DRIFT_BENCH_SECONDS), reporting fill, correction, gaps and jumps. Run it once on a quiet
// machine and once beside a parallel build to see what scheduling delays cost.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "devices/drift_ring.h"
#include "devices/input_feeds.h"
#include "devices/test_device_clock.h"
#include "tests/support/drift_ring_probe.h"  // the controller's margin, a figure of its own

namespace {

double benchSeconds() {
  const char* text = std::getenv("OSTREL_DRIFT_BENCH_SECONDS");
  const double seconds = text != nullptr ? std::atof(text) : 60.0;
  return seconds > 0 ? seconds : 60.0;
}

// One ring between a producer paced like the silent engine (a deadline per 512-frame block,
// catching up when late) and a consumer paced like a live test output (480-frame periods at
// 48000 × (1 + ppm), catching up when late). The input is a ramp, so the consumer sees every gap
// (a silent period after the audio began) and every jump (a step that is not one frame forward).
void driftRingLive(benchmark::State& state) {
  const double ppm = static_cast<double>(state.range(0));
  const double seconds = benchSeconds();
  for (auto _ : state) {
    ku::DriftRing ring;
    ring.configure(1, 48000, 0, 0, ku::DriftTuning{3, 10, ku::DriftRing::kLiveStartMarginMs});
    std::atomic<bool> stop{false};
    std::thread producer([&] {
      std::vector<float> block(512);
      int64_t produced = 0;
      const double t0 = ku::steadyNowMs() / 1000.0;
      while (!stop.load(std::memory_order_acquire)) {
        for (int32_t k = 0; k < 512; ++k) block[static_cast<size_t>(k)] = static_cast<float>((produced + k) * 0x1p-22);
        ring.push(block.data(), 512, ku::steadyNowMs() / 1000.0);
        produced += 512;
        if (!ku::sleepUntilDue(t0 + produced / 48000.0, stop)) break;
      }
    });
    std::vector<float> out(480);
    int64_t gaps = 0, jumps = 0, periods = 0;
    double fillSum = 0.0, fillMin = 1e9, correctionSum = 0.0;
    int64_t samples = 0;
    bool flowing = false, silent = false;
    double previous = 0.0;
    const double effective = 48000.0 * (1.0 + ppm * 1e-6);
    const double t0 = ku::steadyNowMs() / 1000.0;
    while (ku::sleepUntilDue(t0 + periods * 480 / effective, stop)) {
      if (ku::steadyNowMs() / 1000.0 - t0 >= seconds) break;
      if (ring.pull(out.data(), 480, 48000, ku::steadyNowMs() / 1000.0)) {
        for (float v : out) {
          const double position = v * 0x1p22;
          if (flowing && (position - previous < 0.5 || position - previous > 1.5)) ++jumps;
          previous = position;
        }
        flowing = true;
        silent = false;
        const double fill = ring.stats().fillMs;
        fillSum += fill;
        fillMin = std::min(fillMin, fill);
        correctionSum += ring.stats().correctionPpm;
        ++samples;
      } else if (flowing && !silent) {
        ++gaps;
        silent = true;
      }
      ++periods;
    }
    stop.store(true, std::memory_order_release);
    producer.join();
    const double n = std::max<int64_t>(samples, 1);
    state.counters["fillMsMean"] = fillSum / n;
    state.counters["fillMsMin"] = samples > 0 ? fillMin : 0.0;
    state.counters["targetMs"] = ring.stats().targetFillMs;
    state.counters["marginMs"] = ku::DriftRingProbe::marginMs(ring);
    state.counters["correctionPpmMean"] = correctionSum / n;
    state.counters["integralPpm"] = ring.stats().integralPpm;
    state.counters["driftPpm"] = (1.0 / (1.0 + ring.stats().integralPpm * 1e-6) - 1.0) * 1e6;
    state.counters["gaps"] = static_cast<double>(gaps);
    state.counters["jumps"] = static_cast<double>(jumps);
    state.counters["underruns"] = static_cast<double>(ring.stats().underruns);
    state.counters["resyncs"] = static_cast<double>(ring.stats().resyncs);
    state.counters["overflows"] = static_cast<double>(ring.stats().overflows);
  }
}
BENCHMARK(driftRingLive)->Arg(1000)->Arg(-1000)->Arg(-3000)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// One engine block in and out of a ring; the pull interpolates every frame whatever the ratio.
void driftRingBlock(benchmark::State& state) {
  const auto channels = static_cast<int32_t>(state.range(0));
  constexpr int32_t kBlock = 512;
  ku::DriftRing ring;
  ring.configure(channels, 48000, 0, kBlock, ku::DriftTuning{3, 10});
  std::vector<float> in(static_cast<size_t>(kBlock) * channels, 0.25f);
  std::vector<float> out(in.size());
  double time = 0.0;
  for (int i = 0; i < 8; ++i) ring.push(in.data(), kBlock, time);
  for (auto _ : state) {
    ring.push(in.data(), kBlock, time);
    benchmark::DoNotOptimize(ring.pull(out.data(), kBlock, 48000, time));
    time += kBlock / 48000.0;
  }
  state.SetItemsProcessed(state.iterations() * kBlock);
}
BENCHMARK(driftRingBlock)->Arg(2)->Arg(8)->Arg(32);

// Two simulated test inputs pulled once per 512-frame block, as the mixer does.
void inputFeedsPullAll(benchmark::State& state) {
  ku::InputFeeds feeds;
  feeds.setOffer(true, true);
  std::string err;
  ku::InputOpenOptions tone;
  tone.device = "test:tone";
  ku::InputOpenOptions ramp;
  ramp.device = "test:ramp";
  feeds.open(tone, 48000, err);
  feeds.open(ramp, 48000, err);
  int64_t clock = 0;
  for (auto _ : state) {
    feeds.pullAll(512, 48000, clock);
    benchmark::DoNotOptimize(feeds.block(0));
    clock += 512;
  }
  state.SetItemsProcessed(state.iterations() * 512);
}
BENCHMARK(inputFeedsPullAll);

} // namespace

BENCHMARK_MAIN();
