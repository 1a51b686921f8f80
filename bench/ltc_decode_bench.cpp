// Decoding linear timecode from memory: one hour of "25" at 48 kHz per iteration. The
// "x_realtime" counter is hours of audio decoded per hour of CPU time (target: 3600 or more).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/text.h"
#include "media/source.h"
#include "timecode/ltc_decoder.h"
#include "timecode/ltc_file.h"
#include "timecode/ltc_outputs.h"

namespace {

using namespace ku;

constexpr int32_t kRate = 48000;
constexpr int64_t kMinuteSamples = 60 * kRate;  // exactly 1500 frames: the minute loops seamlessly
constexpr int32_t kMinutes = 60;
constexpr int64_t kFramesPerHour = 25 * 3600;

// One minute of timecode from the generator, rendered once.
const std::vector<float>& minuteOfTimecode() {
  static const std::vector<float> audio = [] {
    LtcOutputs outputs;
    LtcOutputs::Command start;
    copyStr(start.voiceId, "bench");
    start.rate = kLtc25;
    start.frame = 0;
    outputs.post(start);
    std::vector<float> out(static_cast<size_t>(kMinuteSamples), 0.0f);
    for (int64_t done = 0; done < kMinuteSamples; done += 4096) {
      const auto n = static_cast<int32_t>(std::min<int64_t>(4096, kMinuteSamples - done));
      outputs.render(out.data() + done, n, 1, kRate);
    }
    return out;
  }();
  return audio;
}

void checkFrames(benchmark::State& state, int64_t frames) {
  // The first frame of the stream is never complete, and the closing edge of the last one lies
  // past the end.
  if (frames != kFramesPerHour - 2) state.SkipWithError("wrong number of frames decoded");
}

void BM_LtcDecoderHour(benchmark::State& state) {
  const std::vector<float>& minute = minuteOfTimecode();
  for (auto _ : state) {
    LtcDecoder decoder(kRate);
    int64_t frames = 0;
    for (int32_t m = 0; m < kMinutes; ++m) {
      decoder.process(minute.data(), kMinuteSamples, 1, [&](const LtcDecoded& decoded, int64_t) {
        benchmark::DoNotOptimize(decoded);
        ++frames;
      });
    }
    checkFrames(state, frames);
  }
  state.counters["x_realtime"] = benchmark::Counter(3600.0, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_LtcDecoderHour)->Unit(benchmark::kMillisecond);

// The same hour through the file decoder's read loop (4096-frame reads of a source), without
// the disk.
class LoopingSource final : public Source {
public:
  explicit LoopingSource(const std::vector<float>& minute) : audio(minute) {
    sourceInfo.format = kFormatWav;
    sourceInfo.sampleRate = kRate;
    sourceInfo.channels = 1;
    sourceInfo.frames = kMinuteSamples * kMinutes;
  }
  const SourceInfo& info() const override { return sourceInfo; }
  int64_t readFrames(float* out, int64_t frames) override {
    const int64_t n = std::min({frames, sourceInfo.frames - position, kMinuteSamples - position % kMinuteSamples});
    std::memcpy(out, audio.data() + position % kMinuteSamples, sizeof(float) * static_cast<size_t>(n));
    position += n;
    return n;
  }
  bool seekToFrame(int64_t frame) override {
    position = frame;
    return true;
  }

private:
  const std::vector<float>& audio;
  SourceInfo sourceInfo;
  int64_t position = 0;
};

void BM_LtcDecodeSourceHour(benchmark::State& state) {
  const std::vector<float>& minute = minuteOfTimecode();
  for (auto _ : state) {
    LoopingSource source(minute);
    std::vector<LtcDecoded> frames;
    int32_t sampleRate = 0;
    std::string error;
    ltcDecodeSource(source, 0, frames, sampleRate, error);
    checkFrames(state, static_cast<int64_t>(frames.size()));
  }
  state.counters["x_realtime"] = benchmark::Counter(3600.0, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_LtcDecodeSourceHour)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
