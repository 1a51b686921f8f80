// The timecode decoder over arbitrary sample streams.
// Input: byte 0 picks the sample rate; byte 1 picks the sample encoding (bits 0-1: 8-bit,
// 16-bit little-endian or raw 32-bit float), the channel count (bits 2-3: 1 to 4) and the
// decoded channel (bits 4-5); the rest are the interleaved samples.
// Checks: decoding in blocks gives exactly what decoding sample by sample gives, every decoded
// frame is in range with a finite cell length inside the decoder's bounds, and the decode mode's
// JSON line stays free of non-numbers.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "timecode/ltc_decoder.h"
#include "timecode/ltc_file.h"

namespace {

constexpr int32_t kRates[] = {8000, 11025, 16000, 22050, 44100, 48000, 96000, 192000};

void check(bool ok) {
  if (!ok) __builtin_trap();
}

bool same(const ku::LtcDecoded& a, const ku::LtcDecoded& b) {
  const ku::LtcFields& x = a.fields;
  const ku::LtcFields& y = b.fields;
  return x.hours == y.hours && x.minutes == y.minutes && x.seconds == y.seconds && x.frames == y.frames &&
         x.dropFrame == y.dropFrame && x.colorFrame == y.colorFrame && x.userBits == y.userBits &&
         a.endSample == b.endSample && a.cellSamples == b.cellSamples && a.reverse == b.reverse;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const int32_t rate = kRates[data[0] % 8];
  const int32_t encoding = data[1] & 3;
  const int32_t channels = 1 + ((data[1] >> 2) & 3);
  const int32_t channel = ((data[1] >> 4) & 3) % channels;
  data += 2;
  size -= 2;

  std::vector<float> samples;
  if (encoding == 0) {
    for (size_t i = 0; i < size; ++i) samples.push_back(static_cast<int8_t>(data[i]) / 128.0f);
  } else if (encoding == 1) {
    for (size_t i = 0; i + 1 < size; i += 2) {
      samples.push_back(static_cast<int16_t>(data[i] | (data[i + 1] << 8)) / 32768.0f);
    }
  } else {
    samples.resize(size / 4);
    if (!samples.empty()) std::memcpy(samples.data(), data, samples.size() * 4);
  }
  const auto frames = static_cast<int64_t>(samples.size()) / channels;
  if (frames == 0) return 0;

  ku::LtcDecoder single(rate);
  std::vector<ku::LtcDecoded> bySample;
  ku::LtcDecoded decoded;
  for (int64_t i = 0; i < frames; ++i) {
    if (single.step(samples[static_cast<size_t>(i * channels + channel)], decoded)) bySample.push_back(decoded);
  }

  // Blocks cut at lengths taken from the data itself.
  ku::LtcDecoder blocks(rate);
  std::vector<ku::LtcDecoded> byBlock;
  int64_t done = 0;
  for (size_t cut = 0; done < frames; ++cut) {
    const int64_t n = std::min<int64_t>(frames - done, 1 + data[cut % size] * 7);
    blocks.process(samples.data() + done * channels + channel, n, channels,
                   [&](const ku::LtcDecoded& f, int64_t k) {
                     check(k >= 0 && k < n);
                     byBlock.push_back(f);
                   });
    done += n;
  }

  check(bySample.size() == byBlock.size());
  for (size_t i = 0; i < bySample.size(); ++i) {
    const ku::LtcDecoded& f = bySample[i];
    check(same(f, byBlock[i]));
    check(f.fields.hours >= 0 && f.fields.hours < 24 && f.fields.minutes >= 0 && f.fields.minutes < 60 &&
          f.fields.seconds >= 0 && f.fields.seconds < 60 && f.fields.frames >= 0 && f.fields.frames < 30);
    check(std::isfinite(f.cellSamples));
    check(f.cellSamples >= 0.4 * rate / ku::LtcDecoder::kFastestCellsPerSecond &&
          f.cellSamples <= 1.2 * rate / ku::LtcDecoder::kSlowestCellsPerSecond);
    check(f.endSample >= 0 && f.endSample <= frames);
    check(i == 0 || f.endSample > bySample[i - 1].endSample);
  }
  const std::string line = ku::ltcDecodeJson(true, rate, bySample, "");
  check(line.find("nan") == std::string::npos && line.find("inf") == std::string::npos);
  return 0;
}
