// AIFF reader throughput, and a small decoding program for the side-by-side comparison.
//
//   bench_aiff                  Google Benchmark runs: reading 60 s of 48 kHz stereo in each
//                               common coding, and opening a sparse 4 GiB file
//   bench_aiff --decode PATH    reads an AIFF file whole in 8192-frame blocks, prints its frames

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "media/aiff_source.h"

namespace {

constexpr int64_t kBlockFrames = 8192;

std::string scratchPath(const std::string& name) { return "/tmp/ostrel-bench-aiff-" + name; }

// 60 seconds of a stereo tone at 48 kHz in the given ffmpeg coding, made once per run.
const std::string& fixture(const std::string& codec) {
  static std::string paths[8];
  static std::string codecs[8];
  for (int i = 0; i < 8; ++i) {
    if (codecs[i] == codec) return paths[i];
    if (codecs[i].empty()) {
      codecs[i] = codec;
      paths[i] = scratchPath(codec + ".aif");
      const std::string command = "ffmpeg -v error -y -f lavfi -i sine=f=440:d=60:r=48000 -ac 2 -c:a " + codec +
                                  " -f aiff " + paths[i];
      if (std::system(command.c_str()) != 0) std::abort();
      return paths[i];
    }
  }
  std::abort();
}

int64_t decodeWhole(const std::string& path) {
  std::string error;
  auto source = ku::openAiffSource(path, error, nullptr);
  if (source == nullptr) return -1;
  std::vector<float> block(static_cast<size_t>(kBlockFrames * source->info().channels));
  int64_t total = 0;
  for (int64_t got; (got = source->readFrames(block.data(), kBlockFrames)) > 0;) total += got;
  return total;
}

void BM_ReadWhole(benchmark::State& state, const char* codec) {
  const std::string& path = fixture(codec);
  int64_t frames = 0;
  for (auto _ : state) {
    frames = decodeWhole(path);
    benchmark::DoNotOptimize(frames);
  }
  state.SetItemsProcessed(state.iterations() * frames);
  state.counters["x_realtime"] =
      benchmark::Counter(static_cast<double>(state.iterations() * frames) / 48000.0, benchmark::Counter::kIsRate);
}
BENCHMARK_CAPTURE(BM_ReadWhole, s16, "pcm_s16be")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ReadWhole, s24, "pcm_s24be")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ReadWhole, sowt, "pcm_s16le")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ReadWhole, fl32, "pcm_f32be")->Unit(benchmark::kMillisecond);

// Opening never reads the sound data, so a 4 GiB file opens as fast as a small one.
void BM_OpenSparseFourGigabytes(benchmark::State& state) {
  const std::string path = scratchPath("sparse.aif");
  const unsigned char header[] = {'F', 'O', 'R', 'M', 0, 0, 0, 0, 'A', 'I', 'F', 'F', 'C', 'O', 'M', 'M', 0, 0, 0, 18,
                                  0, 2, 0x3F, 0xFF, 0xFF, 0xC0, 0, 16, 0x40, 0x0E, 0xBB, 0x80, 0, 0, 0, 0, 0, 0,
                                  'S', 'S', 'N', 'D', 0xFF, 0xFF, 0xFF, 0x08, 0, 0, 0, 0, 0, 0, 0, 0};
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0 || write(fd, header, sizeof header) != static_cast<ssize_t>(sizeof header) ||
      ftruncate(fd, static_cast<off_t>(sizeof header) + 0xFFFFFF00LL) != 0)
    std::abort();
  close(fd);
  for (auto _ : state) {
    std::string error;
    auto source = ku::openAiffSource(path, error, nullptr);
    if (source == nullptr) std::abort();
    benchmark::DoNotOptimize(source->info().frames);
  }
  unlink(path.c_str());
}
BENCHMARK(BM_OpenSparseFourGigabytes)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--decode") == 0) {
    const int64_t frames = decodeWhole(argv[2]);
    std::printf("%lld\n", static_cast<long long>(frames));
    return frames < 0 ? 1 : 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (const char* codec : {"pcm_s16be", "pcm_s24be", "pcm_s16le", "pcm_f32be"})
    unlink(scratchPath(std::string(codec) + ".aif").c_str());
  return 0;
}
