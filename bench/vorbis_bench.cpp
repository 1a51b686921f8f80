// Ogg Vorbis decoding: whole-file decode of a 60-second 48 kHz stereo file and of a 20-second 5.1
// file through our reader, interleaved round by round with `ffmpeg -f f32le` decoding the same file
// into /dev/null, so that both see the same machine load; ffmpeg's start-up (timed on a 0.1-second
// file of the same kind) is taken off its whole-process time. Reported: the medians of each and
// their ratio (ours_over_ffmpeg below 1: faster than ffmpeg).
// Then the memory of malformed opens: rounds of 200 mutated Vorbis files opened and read to their
// end; the resident size after each round must not keep growing (rss_growth_kb: the last round
// against the first).

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "decode_comparison.h"
#include "media/source.h"

namespace {


class Fixtures {
public:
  static const Fixtures& get() {
    static Fixtures fixtures;
    return fixtures;
  }
  std::string path(const std::string& name) const { return folder.path(name); }

private:
  // Each file also as a 0.1-second one ("short." first), on which ffmpeg's start-up is timed.
  Fixtures() : folder("vorbis-bench") {
    for (const auto& [prefix, stereoSeconds, surroundSeconds] :
         {std::tuple<std::string, const char*, const char*>{"", "60", "20"}, {"short.", "0.1", "0.1"}}) {
      // Music-like material: two partials per channel under a slow swell, so the encoder has to work.
      folder.encode(prefix + "stereo.ogg",
                    std::string("-f lavfi -i \"aevalsrc=(0.6+0.3*sin(2*PI*0.3*t))*(0.5*sin(2*PI*220*t)+0.2*sin(2*PI*1870*t))|"
                                "(0.6+0.3*sin(2*PI*0.3*t))*(0.5*sin(2*PI*330*t)+0.2*sin(2*PI*2590*t)):s=48000:d=") +
                        stereoSeconds + "\" -c:a libvorbis -q:a 5");
      folder.encode(prefix + "surround.ogg",
                    std::string("-f lavfi -i \"sine=f=220:r=48000:d=") + surroundSeconds +
                        "\" -filter_complex \"[0:a]aformat=channel_layouts=mono,pan=5.1|c0=0.5*c0|c1=0.4*c0|"
                        "c2=0.3*c0|c3=0.2*c0|c4=0.3*c0|c5=0.4*c0\" -c:a libvorbis -q:a 4");
    }
  }

  bench::FixtureFolder folder;
};

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n == 0 ? 0.0 : (n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2);
}

void decodeAgainstFfmpeg(benchmark::State& state, const std::string& name) {
  const std::string path = Fixtures::get().path(name);
  const std::string shortPath = Fixtures::get().path("short." + name);
  constexpr int kRounds = 9;
  for (auto _ : state) {
    std::vector<double> ours, theirs;
    for (int round = 0; round < kRounds; ++round) {
      ku::SampleVector samples;
      ku::SourceInfo info;
      std::string error;
      const auto start = std::chrono::steady_clock::now();
      if (!bench::decodeWholeFile(path, samples, info, error)) {
        state.SkipWithError(error.c_str());
        return;
      }
      ours.push_back(bench::secondsSince(start));
      benchmark::DoNotOptimize(samples.data());
      double whole = 0;
      double startup = 0;
      if (!bench::timeFfmpegDecode(path, shortPath, whole, startup)) {
        state.SkipWithError("ffmpeg failed");
        return;
      }
      theirs.push_back(whole - startup);
    }
    state.SetIterationTime(median(ours));
    state.counters["ours_ms"] = median(ours) * 1000;
    state.counters["ffmpeg_ms"] = median(theirs) * 1000;
    state.counters["ours_over_ffmpeg"] = median(ours) / median(theirs);
  }
}

int64_t residentKb() {
  std::ifstream statm("/proc/self/statm");
  int64_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

void malformedOpens(benchmark::State& state) {
  std::ifstream in(Fixtures::get().path("stereo.ogg"), std::ios::binary);
  const std::vector<char> good((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Cut to the first 64 KiB (the headers and the first pages) so a round stays short.
  const std::vector<char> head(good.begin(), good.begin() + std::min<size_t>(good.size(), 65536));
  const std::string path = Fixtures::get().path("mutant.ogg");
  constexpr int kRounds = 6;
  constexpr int kOpensPerRound = 200;
  for (auto _ : state) {
    std::mt19937 random(20);
    std::vector<int64_t> rss;
    std::vector<float> buffer(65536);
    for (int round = 0; round < kRounds; ++round) {
      for (int i = 0; i < kOpensPerRound; ++i) {
        std::vector<char> bytes = head;
        // A handful of byte changes inside the headers (where lengths and counts live) and anywhere.
        const int edits = 1 + static_cast<int>(random() % 8);
        for (int e = 0; e < edits; ++e) {
          const size_t span = e % 2 == 0 ? std::min<size_t>(bytes.size(), 4096) : bytes.size();
          bytes[random() % span] = static_cast<char>(random());
        }
        std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        std::string error;
        if (auto source = ku::openSource(path, error, nullptr)) {
          const int64_t chunk = static_cast<int64_t>(buffer.size()) / source->info().channels;
          for (int64_t total = 0; total < (int64_t{1} << 22);) {
            const int64_t got = source->readFrames(buffer.data(), chunk);
            if (got <= 0) break;
            total += got;
          }
        }
      }
      rss.push_back(residentKb());
    }
    state.counters["rss_first_round_kb"] = static_cast<double>(rss.front());
    state.counters["rss_last_round_kb"] = static_cast<double>(rss.back());
    state.counters["rss_growth_kb"] = static_cast<double>(rss.back() - rss.front());
  }
}

BENCHMARK_CAPTURE(decodeAgainstFfmpeg, stereo_60s, std::string("stereo.ogg"))
    ->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decodeAgainstFfmpeg, surround51_20s, std::string("surround.ogg"))
    ->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(malformedOpens)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
