#include "media/aiff_source.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

namespace ku {
namespace {

constexpr int64_t kLoadFrames = 8192;
// A load never takes more than this many bytes, so absurd channel counts or sample sizes in a
// header cannot make the reader allocate gigabytes (it still loads at least one frame).
constexpr int64_t kMaxLoadBytes = 16 << 20;

uint32_t be16(const unsigned char* p) { return (uint32_t{p[0]} << 8) | p[1]; }
uint32_t be32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// Sample rate stored as an 80-bit IEEE extended number: sign, 15-bit exponent, 64-bit mantissa
// with an explicit integer bit.
double extendedToDouble(const unsigned char* b) {
  const int exponent = ((b[0] & 0x7F) << 8) | b[1];
  uint64_t mantissa = 0;
  for (int i = 2; i < 10; ++i) mantissa = (mantissa << 8) | b[i];
  if (exponent == 32767 || (exponent == 0 && mantissa == 0)) return 0.0;
  const double value = std::ldexp(static_cast<double>(mantissa), exponent - 16446);
  return (b[0] & 0x80) != 0 ? -value : value;
}

// Rounds the rate to whole hertz; 0 when it does not fit, so that the file is refused as having
// an invalid rate instead of overflowing.
int32_t roundedRate(double rate) {
  const double rounded = rate + 0.5;
  if (!(rounded >= 0.0 && rounded < 2147483648.0)) return 0;
  return static_cast<int32_t>(rounded);
}

// Integer samples of Bytes bytes in the given byte order, as a signed value in the top of an int32.
template <int Bytes, bool Little>
int32_t loadInt(const unsigned char* p) {
  uint32_t v = 0;
  for (int i = 0; i < Bytes; ++i) v = (v << 8) | p[Little ? Bytes - 1 - i : i];
  return static_cast<int32_t>(v << (32 - 8 * Bytes));
}

template <int Bytes, bool Little>
void convertInt(const unsigned char* in, float* out, int64_t samples) {
  // The sample sits in the top bits of an int32, so one scale serves every size.
  constexpr float kScale = 1.0f / 2147483648.0f;
  for (int64_t i = 0; i < samples; ++i, in += Bytes)
    out[i] = static_cast<float>(loadInt<Bytes, Little>(in)) * kScale;
}

// "raw " 8-bit data is offset binary (128 is silence), unlike the signed 8-bit of plain AIFF.
void convertUnsigned8(const unsigned char* in, float* out, int64_t samples) {
  for (int64_t i = 0; i < samples; ++i) out[i] = static_cast<float>(int32_t{in[i]} - 128) * (1.0f / 128.0f);
}

template <bool Little>
void convertFloat32(const unsigned char* in, float* out, int64_t samples) {
  for (int64_t i = 0; i < samples; ++i, in += 4) {
    const uint32_t bits = static_cast<uint32_t>(loadInt<4, Little>(in));
    std::memcpy(&out[i], &bits, 4);
  }
}

template <bool Little>
void convertFloat64(const unsigned char* in, float* out, int64_t samples) {
  for (int64_t i = 0; i < samples; ++i, in += 8) {
    uint64_t bits = 0;
    for (int b = 0; b < 8; ++b) bits = (bits << 8) | in[Little ? 7 - b : b];
    double value;
    std::memcpy(&value, &bits, 8);
    out[i] = static_cast<float>(value);
  }
}

// Sample sizes the reader has no coding for play as silence.
void convertSilence(const unsigned char*, float* out, int64_t samples) {
  std::fill(out, out + samples, 0.0f);
}

using Converter = void (*)(const unsigned char*, float*, int64_t);

struct TagCoding {
  const char tag[5];
  bool isFloat;
  bool little;
};

// The compression tags this reader decodes. The tag alone decides integer or float; the upper-case
// float tags are little-endian.
constexpr TagCoding kTags[] = {
    {"NONE", false, false}, {"twos", false, false}, {"raw ", false, false}, {"sowt", false, true},
    {"fl32", true, false},  {"fl64", true, false},  {"FL32", true, true},   {"FL64", true, true},
};

template <bool Little>
Converter integerConverter(int32_t bits) {
  switch (bits) {
    case 8: return convertInt<1, Little>;
    case 16: return convertInt<2, Little>;
    case 24: return convertInt<3, Little>;
    case 32: return convertInt<4, Little>;
    default: return convertSilence;
  }
}

Converter pickConverter(const TagCoding& coding, int32_t bits) {
  if (coding.isFloat) {
    if (bits == 64) return coding.little ? convertFloat64<true> : convertFloat64<false>;
    if (bits == 32) return coding.little ? convertFloat32<true> : convertFloat32<false>;
    return convertSilence;
  }
  if (bits == 8 && std::strcmp(coding.tag, "raw ") == 0) return convertUnsigned8;
  return coding.little ? integerConverter<true>(bits) : integerConverter<false>(bits);
}

class AiffSource final : public Source {
public:
  ~AiffSource() override {
    if (file != nullptr) std::fclose(file);
  }

  bool open(const std::string& path, std::string& error);
  const SourceInfo& info() const override { return sourceInfo; }
  int64_t readFrames(float* out, int64_t frames) override;
  bool seekToFrame(int64_t frame) override;

private:
  bool readAt(int64_t offset, unsigned char* bytes, size_t count) {
    return fseeko(file, offset, SEEK_SET) == 0 && std::fread(bytes, 1, count, file) == count;
  }
  bool walkChunks(int64_t fileSize, bool isAifc, uint32_t& commFrames, double& rate);
  bool load();

  FILE* file = nullptr;
  SourceInfo sourceInfo;
  int64_t dataOffset = 0;
  int64_t dataBytes = 0;
  int32_t bitsPerSample = 16;
  char compression[5] = {'N', 'O', 'N', 'E', 0};
  int64_t nextFrame = 0;
  std::vector<unsigned char> buffer;
  int64_t bufferedFrames = 0;
  int64_t bufferPos = 0;
  // Derived at opening: bytes of one frame, frames one load may take, the sample decoder.
  int64_t frameBytes = 0;
  int64_t loadFrames = 0;
  Converter convert = convertSilence;
};

// Walks the chunks after the FORM header. Chunk bodies are only read as far as the values taken
// from them reach (COMM's 22 bytes, SSND's 8), so the sound data itself is never read here.
bool AiffSource::walkChunks(int64_t fileSize, bool isAifc, uint32_t& commFrames, double& rate) {
  bool haveSound = false;
  int64_t offset = 12;
  while (offset + 8 <= fileSize) {
    unsigned char header[8];
    if (!readAt(offset, header, 8)) break;
    const int64_t size = be32(header + 4);
    // A last chunk that claims more than the file holds is ignored; the chunks before it count.
    if (offset + 8 + size > fileSize) break;
    if (std::memcmp(header, "COMM", 4) == 0 && size >= 18) {
      unsigned char body[22];
      const size_t want = isAifc && size >= 22 ? 22 : 18;
      if (std::fread(body, 1, want, file) != want) break;
      sourceInfo.channels = static_cast<int32_t>(be16(body));
      commFrames = be32(body + 2);
      bitsPerSample = static_cast<int32_t>(be16(body + 6));
      rate = extendedToDouble(body + 8);
      if (want == 22) std::memcpy(compression, body + 18, 4);
    } else if (std::memcmp(header, "SSND", 4) == 0 && size >= 8) {
      unsigned char body[8];
      if (std::fread(body, 1, 8, file) != 8) break;
      const int64_t skip = be32(body);
      dataOffset = offset + 16 + skip;
      // An offset field pointing past the end leaves no data rather than a negative amount.
      dataBytes = std::max<int64_t>(std::min(fileSize - dataOffset, std::max<int64_t>(size - skip - 8, 0)), 0);
      haveSound = true;
    }
    offset += 8 + size + (size & 1);
  }
  return haveSound;
}

bool AiffSource::open(const std::string& path, std::string& error) {
  file = std::fopen(path.c_str(), "rbe");
  if (file == nullptr) {
    error = "cannot open file";
    return false;
  }
  int64_t fileSize = 0;
  if (fseeko(file, 0, SEEK_END) == 0) fileSize = std::max<int64_t>(ftello(file), 0);
  unsigned char head[12];
  if (fileSize < 12 || !readAt(0, head, 12) || std::memcmp(head, "FORM", 4) != 0 ||
      (std::memcmp(head + 8, "AIFC", 4) != 0 && std::memcmp(head + 8, "AIFF", 4) != 0)) {
    error = "not an AIFF file";
    return false;
  }
  const bool isAifc = std::memcmp(head + 8, "AIFC", 4) == 0;
  uint32_t commFrames = 0;
  double rate = 0.0;
  if (fileSize < 20 || !walkChunks(fileSize, isAifc, commFrames, rate) || sourceInfo.channels <= 0 ||
      !(rate > 0.0)) {
    error = "AIFF file is missing COMM or SSND";
    return false;
  }
  frameBytes = int64_t{sourceInfo.channels} * ((bitsPerSample + 7) / 8);
  if (frameBytes <= 0) {
    error = "AIFF file has an invalid frame size";
    return false;
  }
  const TagCoding* coding = nullptr;
  for (const TagCoding& candidate : kTags)
    if (std::memcmp(candidate.tag, compression, 4) == 0) coding = &candidate;
  if (coding == nullptr) {
    error = std::string("unsupported AIFF compression '") + compression + "'";
    return false;
  }
  sourceInfo.format = kFormatAiff;
  sourceInfo.sampleRate = roundedRate(rate);
  sourceInfo.frames = std::min<int64_t>(commFrames, dataBytes / frameBytes);
  sourceInfo.fileBytes = fileSize;
  sourceInfo.seekable = true;
  convert = pickConverter(*coding, bitsPerSample);
  loadFrames = std::clamp<int64_t>(kMaxLoadBytes / frameBytes, 1, kLoadFrames);
  // Never larger than the data itself, which bounds it by the file's size as well.
  buffer.resize(static_cast<size_t>(std::min(loadFrames, sourceInfo.frames) * frameBytes));
  return true;
}

bool AiffSource::load() {
  if (nextFrame >= sourceInfo.frames) return false;
  if (fseeko(file, dataOffset + nextFrame * frameBytes, SEEK_SET) != 0) return false;
  const int64_t want = std::min(sourceInfo.frames - nextFrame, loadFrames);
  const auto got = static_cast<int64_t>(std::fread(buffer.data(), 1, static_cast<size_t>(want * frameBytes), file));
  bufferedFrames = got / frameBytes;
  bufferPos = 0;
  nextFrame += bufferedFrames;
  return bufferedFrames > 0;
}

int64_t AiffSource::readFrames(float* out, int64_t frames) {
  if (frames <= 0 || sourceInfo.channels <= 0) return 0;
  const int64_t channels = sourceInfo.channels;
  int64_t delivered = 0;
  while (delivered < frames) {
    if (bufferedFrames < 1 && !load()) break;
    const int64_t count = std::min(frames - delivered, bufferedFrames);
    convert(buffer.data() + bufferPos * frameBytes, out + delivered * channels, count * channels);
    bufferPos += count;
    bufferedFrames -= count;
    delivered += count;
  }
  return delivered;
}

bool AiffSource::seekToFrame(int64_t frame) {
  nextFrame = std::min(std::max<int64_t>(frame, 0), sourceInfo.frames);
  bufferedFrames = 0;
  bufferPos = 0;
  return true;
}

} // namespace

std::unique_ptr<Source> openAiffSource(const std::string& path, std::string& error, SourceError* kind) {
  if (kind != nullptr) *kind = kSourceErrorNone;
  auto source = std::make_unique<AiffSource>();
  if (!source->open(path, error)) return nullptr;
  return source;
}

} // namespace ku
