// Ogg Vorbis decoding: whole-file decode of a 60-second 48 kHz stereo file and of a 20-second 5.1
// file through our reader, interleaved round by round with `ffmpeg -f f32le` decoding the same file
// into /dev/null, so that both see the same machine load. Reported: the medians of each and their
// ratio (ours_over_ffmpeg below 1: faster than ffmpeg).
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
#include <vector>

#include "media/source.h"

namespace {

namespace fs = std::filesystem;

class Fixtures {
public:
  static const Fixtures& get() {
    static Fixtures fixtures;
    return fixtures;
  }
  std::string path(const std::string& name) const { return (dir / name).string(); }

private:
  Fixtures() {
    dir = fs::temp_directory_path() / ("ostrel-vorbis-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    // Music-like material: two partials per channel under a slow swell, so the encoder has to work.
    make("stereo.ogg", "-f lavfi -i \"aevalsrc=(0.6+0.3*sin(2*PI*0.3*t))*(0.5*sin(2*PI*220*t)+0.2*sin(2*PI*1870*t))|"
                       "(0.6+0.3*sin(2*PI*0.3*t))*(0.5*sin(2*PI*330*t)+0.2*sin(2*PI*2590*t)):s=48000:d=60\" "
                       "-c:a libvorbis -q:a 5");
    make("surround.ogg", "-f lavfi -i \"sine=f=220:r=48000:d=20\" -filter_complex "
                         "\"[0:a]aformat=channel_layouts=mono,pan=5.1|c0=0.5*c0|c1=0.4*c0|c2=0.3*c0|c3=0.2*c0|"
                         "c4=0.3*c0|c5=0.4*c0\" -c:a libvorbis -q:a 4");
  }
  ~Fixtures() {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
  void make(const std::string& name, const std::string& input) {
    const std::string command = "ffmpeg -nostdin -v error -y " + input + " '" + path(name) + "'";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("ffmpeg failed: " + command);
  }

  fs::path dir;
};

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n == 0 ? 0.0 : (n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2);
}

void decodeAgainstFfmpeg(benchmark::State& state, const std::string& name) {
  const std::string path = Fixtures::get().path(name);
  const std::string ffmpeg = "ffmpeg -nostdin -v error -i '" + path + "' -f f32le -y /dev/null";
  constexpr int kRounds = 9;
  for (auto _ : state) {
    std::vector<double> ours, theirs;
    for (int round = 0; round < kRounds; ++round) {
      std::vector<float> samples;
      ku::SourceInfo info;
      std::string error;
      auto start = std::chrono::steady_clock::now();
      if (!ku::decodeWholeFile(path, samples, info, error)) {
        state.SkipWithError(error.c_str());
        return;
      }
      ours.push_back(secondsSince(start));
      benchmark::DoNotOptimize(samples.data());
      start = std::chrono::steady_clock::now();
      if (std::system(ffmpeg.c_str()) != 0) {
        state.SkipWithError("ffmpeg failed");
        return;
      }
      theirs.push_back(secondsSince(start));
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
