#include "support/devices_support.h"

#include <atomic>
#include <cstddef>
#include <cstring>

#include "support/test_support.h"

namespace ku::test {
namespace {

uint32_t le32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

} // namespace

FloatWavFile parseFloatWav(const std::vector<unsigned char>& bytes) {
  FloatWavFile wav;
  if (bytes.size() < 44 || std::memcmp(bytes.data(), "RIFF", 4) != 0 ||
      std::memcmp(bytes.data() + 36, "data", 4) != 0) {
    return wav;
  }
  wav.riffSize = le32(bytes.data() + 4);
  wav.channels = static_cast<int32_t>(bytes[22] | bytes[23] << 8);
  wav.sampleRate = static_cast<int32_t>(le32(bytes.data() + 24));
  wav.dataSize = le32(bytes.data() + 40);
  wav.samples.resize((bytes.size() - 44) / sizeof(float));
  std::memcpy(wav.samples.data(), bytes.data() + 44, wav.samples.size() * sizeof(float));
  wav.ok = true;
  return wav;
}

FloatWavFile readFloatWavFile(const std::string& path) { return parseFloatWav(readFileBytes(path)); }

} // namespace ku::test
