#pragma once
// Helpers of the extra-device suites: reading back the float WAV files the devices write, and
// counting heap allocations on a thread that must never allocate.

#include <cstdint>
#include <string>
#include <vector>

namespace ku::test {

// A 32-bit float WAV as written by WavWriter: the two size fields as found in the header (they
// stay 0xFFFFFFFF until patched) and every sample after the 44-byte header.
struct FloatWavFile {
  bool ok = false;
  int32_t sampleRate = 0;
  int32_t channels = 0;
  uint32_t riffSize = 0;
  uint32_t dataSize = 0;
  std::vector<float> samples;
};
FloatWavFile readFloatWavFile(const std::string& path);
FloatWavFile parseFloatWav(const std::vector<unsigned char>& bytes);

// A private tmpfs of a few hundred KiB mounted over a temporary folder: a disk that really fills
// up. Mounting needs the right to mount; without it mounted() is false and why() says so.
class SmallDisk {
public:
  explicit SmallDisk(int64_t bytes);
  ~SmallDisk();
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  bool mounted() const { return isMounted; }
  const std::string& why() const { return reason; }
  std::string file(const std::string& name) const { return dir + "/" + name; }

private:
  std::string dir;
  bool isMounted = false;
  std::string reason;
};


} // namespace ku::test
