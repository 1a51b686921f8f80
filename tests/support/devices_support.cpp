/*
 * Reads float WAV files back into samples and provides a small disk that can be filled. Parsing
 * works on bytes in memory, with the file reader as a thin layer over it. Failures are kept in the
 * results, as ok or as a reason text, for the test to judge.
 */
#include "support/devices_support.h"

#include <atomic>
#include <cstddef>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <sys/mount.h>
#include <unistd.h>

#include "support/test_support.h"

namespace ku::test {
namespace {

// Little-endian: 44 AC 00 00 in hex gives 44100. The casts come before the shifts so that a high
// top byte cannot overflow a signed int.
uint32_t le32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

} // namespace

FloatWavFile parseFloatWav(const std::vector<unsigned char>& bytes) {
  FloatWavFile wav;
  // The size test comes first, since the second comparison reads up to byte 40.
  if (bytes.size() < 44 || std::memcmp(bytes.data(), "RIFF", 4) != 0 ||
      std::memcmp(bytes.data() + 36, "data", 4) != 0) {
    return wav;
  }
  wav.riffSize = le32(bytes.data() + 4);
  wav.channels = static_cast<int32_t>(bytes[22] | bytes[23] << 8);
  wav.sampleRate = static_cast<int32_t>(le32(bytes.data() + 24));
  wav.dataSize = le32(bytes.data() + 40);
  // Counted from the real length, not the header's size field, so an unpatched file still reads.
  // An incomplete last sample is dropped: 54 bytes give 2 samples.
  wav.samples.resize((bytes.size() - 44) / sizeof(float));
  if (!wav.samples.empty()) std::memcpy(wav.samples.data(), bytes.data() + 44, wav.samples.size() * sizeof(float));
  wav.ok = true;
  return wav;
}

FloatWavFile readFloatWavFile(const std::string& path) { return parseFloatWav(readFileBytes(path)); }

SmallDisk::SmallDisk(int64_t bytes) {
  // mkdtemp writes the chosen name over the X characters, so this must be a writable array.
  char pattern[] = "/tmp/ostrel-small-disk-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) {
    reason = std::string("no temporary folder: ") + std::strerror(errno);
    return;
  }
  // Set before mounting, so the destructor removes the folder even if the mount fails.
  dir = pattern;
  const std::string size = "size=" + std::to_string(bytes);
  if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, size.c_str()) != 0) {
    reason = std::string("cannot mount a small tmpfs: ") + std::strerror(errno);
    return;
  }
  isMounted = true;
}

SmallDisk::~SmallDisk() {
  // Detaching works even with files still open, and must precede rmdir, which cannot remove a
  // mount point.
  if (isMounted) ::umount2(dir.c_str(), MNT_DETACH);
  if (!dir.empty()) ::rmdir(dir.c_str());
}

} // namespace ku::test
