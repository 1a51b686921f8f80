// Whole-file decode (what prepare does for a cached cue) of an 80-second 48 kHz stereo file of
// each format, side by side with `ffmpeg -i FILE -f f32le -y /dev/null` on the same file, taking
// turns. Ours runs in this process; ffmpeg is a whole process whose start-up (measured each turn on
// a 0.1-second file of the same format) is taken off, so that both sides count the same work. The
// reported time is ours; the counters give ffmpeg's whole time, its start-up, its decode and how
// many times faster we decode (speedup above 1: faster than ffmpeg).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/wav_writer.h"
#include "decode_comparison.h"
#include "media/source.h"

namespace {

namespace fs = std::filesystem;

constexpr int32_t kRate = 48000;
constexpr int32_t kChannels = 2;
constexpr int64_t kSeconds = 80;

// Fixtures made once per run: a music-like float WAV encoded by ffmpeg into every format.
class Fixtures {
public:
  static const Fixtures& get() {
    static Fixtures fixtures;
    return fixtures;
  }
  std::string path(const std::string& name) const { return folder.path(name); }

private:
  Fixtures() : folder("decode-bench") {
    writeSource(path("source.f32.wav"), kRate * kSeconds);
    writeSource(path("short.source.f32.wav"), kRate / 10);
    const char* encodings[][2] = {
        {"s16.wav", "-c:a pcm_s16le"},
        {"f32.wav", "-c:a pcm_f32le"},
        {"s24.flac", "-c:a flac -sample_fmt s32"},
        {"q5.ogg", "-c:a libvorbis -q:a 5"},
        {"192k.mp3", "-c:a libmp3lame -b:a 192k"},
    };
    for (const std::string prefix : {"", "short."}) {
      for (const auto& encoding : encodings) {
        folder.encode(prefix + encoding[0], "-i '" + path(prefix + "source.f32.wav") + "' " + encoding[1]);
      }
    }
  }
  void writeSource(const std::string& file, int64_t frames) {
    ku::WavWriter writer;
    std::string error;
    if (!writer.open(file, kRate, kChannels, error)) throw std::runtime_error(error);
    std::vector<float> block(static_cast<size_t>(kRate) * kChannels);
    for (int64_t first = 0; first < frames; first += kRate) {
      const int32_t n = static_cast<int32_t>(std::min<int64_t>(kRate, frames - first));
      for (int32_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(first + i) / kRate;
        const double swell = 0.6 + 0.3 * std::sin(2 * M_PI * 0.3 * t);
        block[2 * i] = static_cast<float>(swell * (0.5 * std::sin(2 * M_PI * 220 * t) + 0.2 * std::sin(2 * M_PI * 1870 * t)));
        block[2 * i + 1] = static_cast<float>(swell * (0.5 * std::sin(2 * M_PI * 330 * t) + 0.2 * std::sin(2 * M_PI * 2590 * t)));
      }
      writer.writeFrames(block.data(), n);
    }
    writer.finalize();
  }

  bench::FixtureFolder folder;
};

void reportAgainstFfmpeg(benchmark::State& state, double ours, double whole, double startup) {
  const auto n = static_cast<double>(state.iterations());
  state.counters["ffmpeg_ms"] = whole * 1000 / n;
  state.counters["ffmpeg_startup_ms"] = startup * 1000 / n;
  state.counters["ffmpeg_decode_ms"] = (whole - startup) * 1000 / n;
  state.counters["speedup"] = ours > 0 ? (whole - startup) / ours : 0;
}

// With `freshCopy`, each turn decodes a copy of the file under a new name: the first open of an MP3
// file counts its frames (a pass over the file) before decoding, and the process-wide index must
// not help.
void decodeAgainstFfmpeg(benchmark::State& state, const std::string& name, bool freshCopy) {
  const std::string original = Fixtures::get().path(name);
  const std::string shortPath = Fixtures::get().path("short." + name);
  double ours = 0;
  double theirs = 0;
  double startup = 0;
  int64_t copies = 0;
  for (auto _ : state) {
    const std::string path = freshCopy ? Fixtures::get().path("copy" + std::to_string(copies++) + "." + name) : original;
    if (freshCopy) fs::copy_file(original, path);
    ku::SampleVector samples;
    ku::SourceInfo info;
    std::string error;
    const auto start = std::chrono::steady_clock::now();
    if (!bench::decodeWholeFile(path, samples, info, error)) {
      state.SkipWithError(error.c_str());
      return;
    }
    const double elapsed = bench::secondsSince(start);
    benchmark::DoNotOptimize(samples.data());
    state.SetIterationTime(elapsed);
    ours += elapsed;
    if (freshCopy) fs::remove(path);
    if (!bench::timeFfmpegDecode(original, shortPath, theirs, startup)) {
      state.SkipWithError("ffmpeg failed");
      return;
    }
  }
  reportAgainstFfmpeg(state, ours, theirs, startup);
  state.counters["realtime_x"] = static_cast<double>(kSeconds * state.iterations()) / ours;
}

BENCHMARK_CAPTURE(decodeAgainstFfmpeg, wav_s16, std::string("s16.wav"), false)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decodeAgainstFfmpeg, wav_f32, std::string("f32.wav"), false)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decodeAgainstFfmpeg, flac_s24, std::string("s24.flac"), false)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decodeAgainstFfmpeg, ogg_vorbis, std::string("q5.ogg"), false)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decodeAgainstFfmpeg, mp3_indexed, std::string("192k.mp3"), false)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decodeAgainstFfmpeg, mp3_first_open, std::string("192k.mp3"), true)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
