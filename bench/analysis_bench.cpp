// The file analysis verbs on a 10-minute stereo 48 kHz float WAV of music-like material, read
// from disk (not resident) with the result caches emptied before every run.
//
//   bench_analysis                         Google Benchmark runs of loudness, waveform and onsets
//   bench_analysis --verb NAME PATH [POINTS]
//                                          runs one verb (loudness, waveform or onsets) on a
//                                          file once and prints its result and time, for
//                                          the side-by-side comparison (bench/compare/loudness.sh);
//                                          POINTS is the waveform's point count (512)

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "common/wav_writer.h"
#include "engine/engine.h"
#include "tests/support/music_material.h"

namespace {

// Times three engine analyses through one dispatcher, which picks the engine call by name and
// turns its result into a line of text. The benchmarks reuse an engine across iterations and clear
// its result caches with the clock paused; the command-line path builds an engine, makes one call
// and prints the time. The music file is generated when a benchmark first asks for it, so a --verb
// run never waits for it.
constexpr int32_t kRate = 48000;
constexpr int32_t kChannels = 2;
constexpr double kSeconds = 600.0;

// The material as a file, written once and removed at exit.
const std::string& musicFile() {
  static const std::string path = [] {
    char pattern[] = "/tmp/ostrel-analysis-bench-XXXXXX";
    // mkstemp creates the file and writes its name into pattern, which must therefore be a
    // writable array; the writer then opens the file by that name.
    const int fd = mkstemp(pattern);
    if (fd >= 0) ::close(fd);
    const auto samples = ku::test::musicLikeSignal(kRate, kChannels, kSeconds, 9);
    ku::WavWriter writer;
    std::string error;
    // The signal's size counts single samples, so it is divided by the channels: 600 s at 48 kHz
    // is 57,600,000 samples, or 28,800,000 frames.
    if (!writer.open(pattern, kRate, kChannels, error) ||
        !writer.writeFrames(samples.data(), static_cast<int64_t>(samples.size()) / kChannels)) {
      std::fprintf(stderr, "cannot write %s: %s\n", pattern, error.c_str());
      std::exit(1);
    }
    writer.finalize();
    std::atexit([] { std::remove(musicFile().c_str()); });
    return std::string(pattern);
  }();
  return path;
}

// The summary is written only on success, and an unknown verb fails with the code "invalid";
// points reaches only the waveform call.
bool runVerb(ku::Engine& engine, const std::string& verb, const std::string& path, std::string& summary,
             ku::EngineError& error, int32_t points = 512) {
  char text[160];
  if (verb == "loudness") {
    ku::LoudnessDTO out;
    if (!engine.analysis().loudness(path, out, error)) return false;
    std::snprintf(text, sizeof text, "I %.3f LUFS, true peak %.3f dBFS, sample peak %.3f dBFS",
                  out.integratedLufs, out.truePeakDb, out.samplePeakDb);
  } else if (verb == "waveform") {
    ku::WaveformDTO out;
    if (!engine.analysis().waveform(path, points, {}, out, error)) return false;
    std::snprintf(text, sizeof text, "%d buckets%s", out.buckets, out.sampled ? " (sampled)" : "");
  } else if (verb == "onsets") {
    ku::OnsetDTO out;
    if (!engine.analysis().onsets(path, 1.0, 0, {}, out, error)) return false;
    std::snprintf(text, sizeof text, "%zu onsets", out.onsetsMs.size());
  } else {
    error = {"invalid", "unknown verb " + verb};
    return false;
  }
  summary = text;
  return true;
}

void runBenchmark(benchmark::State& state, const std::string& verb) {
  // Fetched ahead of the loop so that generating the file is not timed.
  const std::string& path = musicFile();
  ku::Engine engine;
  for (auto _ : state) {
    state.PauseTiming();
    {
      // Without the clearing, later iterations could be answered from the caches. The inner scope
      // releases the mutex before the clock resumes and the verb runs.
      std::lock_guard<std::mutex> lock(engine.analysis().results().mutex);
      engine.analysis().results().waveformCache.clear();
      engine.analysis().results().onsetCache.clear();
      engine.analysis().results().loudnessCache.clear();
    }
    state.ResumeTiming();
    std::string summary;
    ku::EngineError error;
    if (!runVerb(engine, verb, path, summary, error)) state.SkipWithError(error.message.c_str());
  }
  // Seconds of audio handled per second of run time: 10 iterations in 2 s give 10 * 600 / 2 =
  // 3000.
  state.counters["xRealTime"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kSeconds, benchmark::Counter::kIsRate);
}

void BM_LoudnessVerb(benchmark::State& state) { runBenchmark(state, "loudness"); }
void BM_WaveformVerb(benchmark::State& state) { runBenchmark(state, "waveform"); }
void BM_OnsetsVerb(benchmark::State& state) { runBenchmark(state, "onsets"); }

// Wall-clock time is used because the default, the CPU time of the benchmark's own thread, leaves
// out waits for the disk and work on other threads.
BENCHMARK(BM_LoudnessVerb)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WaveformVerb)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OnsetsVerb)->Unit(benchmark::kMillisecond)->UseRealTime();

int verbOnce(const std::string& verb, const std::string& path, int32_t points) {
  ku::Engine engine;
  std::string summary;
  ku::EngineError error;
  // The engine is already built when the clock starts, so the time covers the verb and the
  // formatting of its summary.
  const auto start = std::chrono::steady_clock::now();
  const bool ok = runVerb(engine, verb, path, summary, error, points);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!ok) {
    std::fprintf(stderr, "%s: %s %s\n", verb.c_str(), error.code.c_str(), error.message.c_str());
    return 1;
  }
  std::printf("%s: %.3f s: %s\n", verb.c_str(), seconds, summary.c_str());
  return 0;
}

} // namespace

int main(int argc, char** argv) {
  // Handled before Google Benchmark parses the arguments. An argc of 4 leaves the points at 512; a
  // fifth argument sets them.
  if ((argc == 4 || argc == 5) && std::strcmp(argv[1], "--verb") == 0) {
    return verbOnce(argv[2], argv[3], argc == 5 ? std::atoi(argv[4]) : 512);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
