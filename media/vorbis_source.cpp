#include "media/vorbis_source.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>

#define STB_VORBIS_HEADER_ONLY
#include <stb_vorbis.h>

namespace ku {
namespace {

// The bytes of an Ogg stream's packets in file order, read page by page without holding them.
class OggPackets {
public:
  explicit OggPackets(std::FILE* file) : file(file) {}

  // Skips n bytes of the current packet; false when the packet or the file ends first.
  bool skip(uint64_t n) {
    while (n > 0) {
      if (!segmentBytesLeft()) return false;
      const uint64_t step = std::min<uint64_t>(n, static_cast<uint64_t>(left));
      if (std::fseek(file, static_cast<long>(step), SEEK_CUR) != 0) return false;
      left -= static_cast<int>(step);
      n -= step;
    }
    return true;
  }
  // A little-endian 32-bit field of the current packet.
  bool u32(uint32_t& value) {
    value = 0;
    for (int i = 0; i < 4; ++i) {
      if (!segmentBytesLeft()) return false;
      const int byte = std::fgetc(file);
      if (byte == EOF) return false;
      --left;
      value |= static_cast<uint32_t>(byte) << (8 * i);
    }
    return true;
  }
  // Moves past the rest of the current packet to the start of the next one.
  bool nextPacket() {
    while (segmentBytesLeft()) {
      if (!skip(static_cast<uint64_t>(left))) return false;
    }
    if (!lastSegment) return false;  // the file ended inside the packet
    lastSegment = false;
    return true;
  }

private:
  // Whether the current packet has a byte left, loading segments and pages as needed.
  bool segmentBytesLeft() {
    while (left == 0) {
      if (lastSegment) return false;
      if (segment == segments && !loadPage()) return false;
      left = lacing[segment];
      lastSegment = lacing[segment] < 255;
      ++segment;
    }
    return true;
  }
  bool loadPage() {
    unsigned char header[27];
    if (std::fread(header, 1, sizeof header, file) != sizeof header) return false;
    if (std::memcmp(header, "OggS", 4) != 0) return false;
    segments = header[26];
    segment = 0;
    return std::fread(lacing, 1, static_cast<size_t>(segments), file) == static_cast<size_t>(segments);
  }

  std::FILE* file;
  unsigned char lacing[255] = {};
  int segments = 0;
  int segment = 0;
  int left = 0;              // bytes left in the current segment
  bool lastSegment = false;  // the current segment ends its packet
};

// stb_vorbis trusts the lengths in the comment header: lengths beyond the packet make it
// allocate with overflowed sizes and free pointers it never set. Checks that the vendor string,
// the comment count and every comment fit inside the packet before the library reads it.
bool commentHeaderFits(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return true;  // the library reports that itself
  OggPackets packets(file);
  constexpr uint32_t kMaxLength = INT32_MAX / 8;
  uint32_t vendor = 0;
  uint32_t count = 0;
  bool fits = packets.nextPacket() && packets.skip(7) && packets.u32(vendor) && vendor < kMaxLength &&
              packets.skip(vendor) && packets.u32(count) && count < kMaxLength;
  for (uint32_t i = 0; fits && i < count; ++i) {
    uint32_t length = 0;
    fits = packets.u32(length) && length < kMaxLength && packets.skip(length);
  }
  std::fclose(file);
  return fits;
}

void refuse(std::string& error, int code) {
  char text[64];
  std::snprintf(text, sizeof text, "not a readable Ogg Vorbis file (error %d)", code);
  error = text;
}

} // namespace

std::unique_ptr<Source> VorbisSource::open(const std::string& path, std::string& error) {
  if (!commentHeaderFits(path)) {
    refuse(error, VORBIS_invalid_setup);
    return nullptr;
  }
  std::unique_ptr<VorbisSource> source(new VorbisSource);
  int code = 0;
  source->handle = stb_vorbis_open_filename(path.c_str(), &code, nullptr);
  if (source->handle == nullptr) {
    refuse(error, code);
    return nullptr;
  }
  const stb_vorbis_info vi = stb_vorbis_get_info(source->handle);
  SourceInfo& info = source->sourceInfo;
  info.format = kFormatOgg;
  info.sampleRate = static_cast<int32_t>(std::min<unsigned>(vi.sample_rate, INT32_MAX));
  info.channels = vi.channels;
  const unsigned length = stb_vorbis_stream_length_in_samples(source->handle);
  info.frames = length == 0 ? -1 : static_cast<int64_t>(length);
  info.seekable = true;
  return source;
}

VorbisSource::~VorbisSource() {
  if (handle != nullptr) stb_vorbis_close(handle);
}

int64_t VorbisSource::readFrames(float* out, int64_t frames) {
  const int channels = sourceInfo.channels;
  if (handle == nullptr || frames <= 0 || channels < 1) return 0;
  // The library counts floats in an int.
  const int64_t count = std::min<int64_t>(frames, INT_MAX / channels);
  const int got = stb_vorbis_get_samples_float_interleaved(handle, channels, out,
                                                           static_cast<int>(count * channels));
  return got > 0 ? got : 0;
}

bool VorbisSource::seekToFrame(int64_t frame) {
  // The library takes an unsigned 32-bit sample number.
  if (handle == nullptr || frame < 0 || frame > static_cast<int64_t>(UINT_MAX)) return false;
  return stb_vorbis_seek(handle, static_cast<unsigned>(frame)) != 0;
}

} // namespace ku
