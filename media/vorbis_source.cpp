#include "media/vorbis_source.h"

#include <algorithm>
#include <climits>
#include <cstdio>

#define STB_VORBIS_HEADER_ONLY
#include <stb_vorbis.h>

namespace ku {

std::unique_ptr<Source> VorbisSource::open(const std::string& path, std::string& error) {
  std::unique_ptr<VorbisSource> source(new VorbisSource);
  int code = 0;
  source->handle = stb_vorbis_open_filename(path.c_str(), &code, nullptr);
  if (source->handle == nullptr) {
    char text[64];
    std::snprintf(text, sizeof text, "not a readable Ogg Vorbis file (error %d)", code);
    error = text;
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
