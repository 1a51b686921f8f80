// Mixer throughput: 64 simultaneous cached stereo 48 kHz voices (pan off centre, a volume fade
// running, default routing) mixed to two output channels in 512-frame blocks. Reports seconds of
// audio rendered per second of one core ("realtime_x"); the target is 100x, the aim 300x.
//
// The argument is the length of each voice's file in ms. With 2 s files the 64 files (49 MB) live in
// main memory and the run mostly measures how fast they can be read; with 200 ms files they stay in
// the processor's caches and the run measures the mixing itself.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "common/text.h"
#include "engine/mixer/command.h"
#include "engine/mixer/mixer.h"
#include "engine/mixer/snapshot_cell.h"
#include "common/spsc_queue.h"
#include "media/decoded_cache.h"
#include "media/stream_pool.h"

namespace {

using namespace ku;

constexpr int32_t kRate = 48000;
constexpr int32_t kBlock = 512;

struct Show {
  explicit Show(int64_t fileFrames) {
    mixer->configure(2, kRate);
    for (int32_t i = 0; i < 64; ++i) {
      // A sine with whole cycles in the file: every voice loops seamlessly and endlessly.
      auto file = std::make_unique<CacheEntry>();
      const double hz = 110.0 + 5.0 * i;
      file->samples.resize(static_cast<size_t>(fileFrames) * 2);
      for (int64_t f = 0; f < fileFrames; ++f) {
        const auto v = static_cast<float>(0.1 * std::sin(2.0 * 3.14159265358979323846 * hz * f / kRate));
        file->samples[static_cast<size_t>(f) * 2] = v;
        file->samples[static_cast<size_t>(f) * 2 + 1] = -v;
      }
      file->frames = fileFrames;
      file->channels = 2;
      file->sampleRate = kRate;
      file->pins.store(1);

      Command start;
      start.type = kCmdStart;
      copyStr(start.cueId, "cue" + std::to_string(i));
      start.options.pan = 0.35;
      start.options.loopCount = -1;
      start.entry = file.get();
      start.sourceFrames = fileFrames;
      start.sourceChannels = 2;
      start.sourceRate = kRate;
      mixer->apply(start);

      Command fade;
      fade.type = kCmdFade;
      copyStr(fade.cueId, start.cueId);
      fade.param = kFadeVolume;
      fade.value = 0.25;
      fade.durationMs = 1e9;  // still running when the benchmark ends
      mixer->apply(fade);
      files.push_back(std::move(file));
    }
    drain();
  }

  void renderBlock() {
    std::fill(out.begin(), out.end(), 0.0f);
    mixer->render(out.data(), kBlock, 2);
    drain();
  }

  void drain() {
    Event e;
    while (events->pop(e)) {}
    ReclaimItem r;
    while (reclaims->pop(r)) {}
  }

  DecodedCache cache;
  std::unique_ptr<StreamPool> pool = std::make_unique<StreamPool>();
  std::unique_ptr<SpscQueue<Event, 1024>> events = std::make_unique<SpscQueue<Event, 1024>>();
  std::unique_ptr<SpscQueue<ReclaimItem, 512>> reclaims = std::make_unique<SpscQueue<ReclaimItem, 512>>();
  std::unique_ptr<Mixer> mixer = std::make_unique<Mixer>(cache, *pool, *events, *reclaims);
  std::vector<std::unique_ptr<CacheEntry>> files;
  std::vector<float> out = std::vector<float>(kBlock * 2);
};

void run(benchmark::State& state, bool frameByFrame) {
  Show show(state.range(0) * kRate / 1000);
  show.mixer->renderFrameByFrame(frameByFrame);
  for (auto _ : state) {
    show.renderBlock();
    benchmark::DoNotOptimize(show.out.data());
    benchmark::ClobberMemory();
  }
  if (show.mixer->activeVoiceCount() != 64) state.SkipWithError("a voice stopped");
  state.counters["realtime_x"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kBlock / kRate, benchmark::Counter::kIsRate);
}

void BM_Mixer64Voices(benchmark::State& state) { run(state, false); }
// The frame-by-frame rule that the block path reproduces, for comparison.
void BM_Mixer64VoicesFrameByFrame(benchmark::State& state) { run(state, true); }

// 32 streamed voices reading their rings (filled once, large enough never to run dry), the same
// pan, fade and blocks; the stream pool's disk side is not part of it.
void BM_Mixer32StreamedVoices(benchmark::State& state) {
  Show show(kRate / 10);
  show.mixer->reset();
  constexpr int64_t kRingFrames = 1 << 21;
  std::vector<std::vector<float>> rings;
  for (int32_t i = 0; i < 32; ++i) {
    rings.emplace_back(static_cast<size_t>(kRingFrames) * 2);
    for (size_t k = 0; k < rings.back().size(); ++k) rings.back()[k] = static_cast<float>((k + i) % 997) / 4096.0f;
    StreamSlot& slot = *show.pool->at(i);
    slot.channels = 2;
    slot.ring.configure(rings.back().data(), kRingFrames, 2, kRate);
    slot.ring.commit(kRingFrames);
    slot.active.store(true);
    Command start;
    start.type = kCmdStart;
    copyStr(start.cueId, "stream" + std::to_string(i));
    start.options.pan = 0.35;
    start.streamSlot = i;
    start.sourceFrames = kRingFrames;
    show.mixer->apply(start);
    Command fade;
    fade.type = kCmdFade;
    copyStr(fade.cueId, start.cueId);
    fade.value = 0.25;
    fade.durationMs = 1e9;
    show.mixer->apply(fade);
  }
  show.drain();
  for (auto _ : state) {
    show.renderBlock();
    benchmark::DoNotOptimize(show.out.data());
    benchmark::ClobberMemory();
    // Keep the rings full: the consumed position is where the disk side would refill.
    if (show.mixer->frameClock() + kBlock >= kRingFrames) state.SkipWithError("the rings ran out");
  }
  state.counters["realtime_x"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kBlock / kRate, benchmark::Counter::kIsRate);
}

BENCHMARK(BM_Mixer64Voices)->Arg(2000)->Arg(200)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Mixer32StreamedVoices)->Unit(benchmark::kMicrosecond)->Iterations(3000);
BENCHMARK(BM_Mixer64VoicesFrameByFrame)->Arg(2000)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
