#include "support/ltc_fixtures.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "common/text.h"
#include "common/wav_writer.h"
#include "timecode/ltc_decoder.h"
#include "timecode/ltc_outputs.h"

namespace ku::test {

std::vector<float> renderLtc(LtcRate rate, int64_t startFrame, int64_t samples, int32_t sampleRate,
                             float level) {
  LtcOutputs outputs;
  LtcOutputs::Command start;
  copyStr(start.voiceId, "fixture");
  start.rate = rate;
  start.frame = startFrame;
  start.level = level;
  if (!outputs.post(start)) throw std::runtime_error("the fixture voice did not start");
  std::vector<float> out(static_cast<size_t>(samples), 0.0f);
  for (int64_t done = 0; done < samples;) {
    const auto n = static_cast<int32_t>(std::min<int64_t>(512, samples - done));
    outputs.render(out.data() + done, n, 1, sampleRate);
    done += n;
  }
  return out;
}

int64_t ltcFrameSamples(LtcRate rate, int64_t frames, int32_t sampleRate) {
  return static_cast<int64_t>(std::ceil(static_cast<double>(frames) * sampleRate / ltcFps(rate)));
}

void writeLtcWav(const std::string& path, LtcRate rate, int64_t startFrame, int64_t samples,
                 int32_t sampleRate) {
  const std::vector<float> audio = renderLtc(rate, startFrame, samples, sampleRate);
  WavWriter writer;
  std::string error;
  if (!writer.open(path, sampleRate, 1, error)) throw std::runtime_error(error);
  writer.writeFrames(audio.data(), static_cast<int64_t>(audio.size()));
  writer.finalize();
}

std::vector<LtcDecoded> decodeLtc(const std::vector<float>& samples, int32_t sampleRate,
                                  int32_t channels, int32_t channel) {
  LtcDecoder decoder(sampleRate);
  std::vector<LtcDecoded> frames;
  LtcDecoded decoded;
  for (size_t i = static_cast<size_t>(channel); i < samples.size(); i += static_cast<size_t>(channels)) {
    if (decoder.step(samples[i], decoded)) frames.push_back(decoded);
  }
  return frames;
}

int64_t ltcFramesFromFields(const LtcFields& fields, LtcRate rate) {
  // Whole frames per second as the fields count them: 30 at both 29.97 rates.
  const int64_t nominal = std::lround(ltcFps(rate));
  const int64_t m = static_cast<int64_t>(fields.hours) * 60 + fields.minutes;
  int64_t n = nominal * (m * 60 + fields.seconds) + fields.frames;
  // Drop-frame numbering skips frames 0 and 1 of every minute but each tenth.
  if (rate == kLtc2997Drop) n -= 2 * (m - m / 10);
  return n;
}

std::vector<int64_t> ltcFrameNumbers(const std::vector<LtcDecoded>& frames, LtcRate rate) {
  std::vector<int64_t> numbers;
  for (const LtcDecoded& f : frames) numbers.push_back(ltcFramesFromFields(f.fields, rate));
  return numbers;
}

std::vector<int64_t> ltcRun(int64_t first, int64_t count, int64_t step) {
  std::vector<int64_t> out;
  for (int64_t i = 0; i < count; ++i) out.push_back(first + i * step);
  return out;
}

} // namespace ku::test
