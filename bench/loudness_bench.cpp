// Loudness meter throughput, and a small measuring program for the side-by-side comparison.
//
//   bench_loudness                           Google Benchmark runs (10 minutes of stereo 48 kHz)
//   bench_loudness --write-music PATH SECONDS RATE CHANNELS
//                                            writes music-like material as a float WAV
//   bench_loudness --measure PATH            reads a file with libsndfile in 8192-frame chunks and
//                                            prints its integrated loudness and peaks

#include <benchmark/benchmark.h>
#include <sndfile.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/wav_writer.h"
#include "media/loudness_meter.h"
#include "tests/support/music_material.h"

namespace {

// Both benchmark signals take their size from these constants: 48000 × 2 × 600 is 57.6 million
// floats, about 230 MB for each signal. kChannels has to stay 2 as long as steadyTone writes
// exactly two samples per frame.
constexpr int32_t kRate = 48000;
constexpr int32_t kChannels = 2;
constexpr double kSeconds = 600.0;
constexpr int64_t kChunkFrames = 8192;

// Half scale (0.5) gives about -6.02 dB; a zero peak gives -200, since its logarithm would be
// minus infinity.
double peakDb(double linear) { return linear > 0.0 ? 20.0 * std::log10(linear) : -200.0; }

const std::vector<float>& musicMaterial() {
  // Built on the first call and kept, so the two command-line modes never pay for it.
  static const std::vector<float> samples = ku::test::musicLikeSignal(kRate, kChannels, kSeconds, 9);
  return samples;
}

// A steady full-level tone: the true peak can never be settled early, so the interpolator runs on
// every sample. The meter's worst case.
const std::vector<float>& steadyTone() {
  static const std::vector<float> samples = [] {
    const auto frames = static_cast<size_t>(kSeconds * kRate);
    std::vector<float> out(frames * kChannels);
    for (size_t i = 0; i < frames; ++i) {
      const auto v = static_cast<float>(0.5 * std::sin(2.0 * M_PI * 1000.0 * double(i) / kRate));
      out[2 * i] = v;
      // The right channel is the left one inverted: equal in level, opposite in sign.
      out[2 * i + 1] = -v;
    }
    return out;
  }();
  return samples;
}

// The samples arrive already generated, as the caller's argument is evaluated first, so building
// them is not timed.
void runMeter(benchmark::State& state, const std::vector<float>& samples) {
  const int64_t frames = static_cast<int64_t>(samples.size()) / kChannels;
  for (auto _ : state) {
    // A new meter per iteration keeps earlier audio out of the result; its construction is part of
    // the measured time.
    ku::LoudnessMeter meter(kRate, kChannels);
    // The last chunk is shorter: 28,800,000 frames make 3515 full chunks and one of 5120 frames.
    for (int64_t done = 0; done < frames; done += kChunkFrames)
      meter.feed(samples.data() + done * kChannels, std::min(kChunkFrames, frames - done));
    double lufs = 0.0;
    benchmark::DoNotOptimize(meter.integrated(lufs));
    benchmark::DoNotOptimize(lufs);
  }
  state.SetItemsProcessed(state.iterations() * frames);
  // Seconds of audio metered per second of wall time: an iteration taking 600 ms would show 1000.
  state.counters["xRealTime"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kSeconds, benchmark::Counter::kIsRate);
}

void BM_LoudnessMusic(benchmark::State& state) { runMeter(state, musicMaterial()); }
void BM_LoudnessSteadyTone(benchmark::State& state) { runMeter(state, steadyTone()); }

BENCHMARK(BM_LoudnessMusic)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LoudnessSteadyTone)->Unit(benchmark::kMillisecond)->UseRealTime();

int writeMusic(const char* path, double seconds, int32_t rate, int32_t channels) {
  const auto samples = ku::test::musicLikeSignal(rate, channels, seconds, 9);
  ku::WavWriter writer;
  std::string error;
  if (!writer.open(path, rate, channels, error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  // The result is held until the writer is finalized, so a failed write also goes through finalize
  // before returning 1.
  const bool written = writer.writeFrames(samples.data(), static_cast<int64_t>(samples.size()) / channels);
  writer.finalize();
  return written ? 0 : 1;
}

int measure(const char* path) {
  SF_INFO info{};
  SNDFILE* file = sf_open(path, SFM_READ, &info);
  if (file == nullptr) {
    // With no handle to ask, a null argument makes libsndfile describe its last open failure.
    std::fprintf(stderr, "cannot open %s: %s\n", path, sf_strerror(nullptr));
    return 1;
  }
  ku::LoudnessMeter meter(info.samplerate, info.channels);
  std::vector<float> chunk(static_cast<size_t>(kChunkFrames * info.channels));
  for (;;) {
    // Counts frames, not samples, hence the buffer of kChunkFrames times channels; zero marks the
    // end of the file.
    const sf_count_t got = sf_readf_float(file, chunk.data(), kChunkFrames);
    if (got <= 0) break;
    meter.feed(chunk.data(), got);
  }
  sf_close(file);
  double lufs = -70.0;
  const bool ok = meter.integrated(lufs);
  std::printf("I: %.3f LUFS%s\nTrue peak: %.3f dBFS\nSample peak: %.3f dBFS\n", lufs, ok ? "" : " (silent)",
              peakDb(meter.truePeak()), peakDb(meter.samplePeak()));
  return 0;
}

} // namespace

int main(int argc, char** argv) {
  // Six arguments are the program name, the flag and four values; any other count falls through to
  // Google Benchmark.
  if (argc == 6 && std::strcmp(argv[1], "--write-music") == 0)
    return writeMusic(argv[2], std::atof(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]));
  if (argc == 3 && std::strcmp(argv[1], "--measure") == 0) return measure(argv[2]);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
