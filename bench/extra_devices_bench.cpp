// The audio-thread paths of the extra devices: a drift ring's push and resampling pull per block,
// and the live inputs' pull of simulated test inputs.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "devices/drift_ring.h"
#include "devices/input_feeds.h"

namespace {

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
  feeds.offline = feeds.testInputsOffered = true;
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
