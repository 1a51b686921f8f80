#pragma once
// Reader of Ogg Vorbis files through libvorbisfile, reading through our own callbacks over the
// buffered file stream. Every Ogg file is taken as Vorbis. Lengths and seeks are exact: the
// library trims the last packet to the stream's final granule position, so no encoder padding is
// played past the declared end, and seeks land on the exact PCM frame. Channels come out in the
// order of every other reader (WAV order), not in Vorbis's own order. One thread at a time, like
// every Source.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "media/source.h"

struct OggVorbis_File;

namespace ku {

class VorbisSource final : public Source {
public:
  // Null with "not a readable Ogg Vorbis file (error N)" (N: the library's code) when the file is
  // not a readable Vorbis stream. A stream whose length cannot be found reports frames -1.
  static std::unique_ptr<Source> open(const std::string& path, std::string& error);
  ~VorbisSource() override;
  VorbisSource(const VorbisSource&) = delete;
  VorbisSource& operator=(const VorbisSource&) = delete;

  const SourceInfo& info() const override { return sourceInfo; }
  int64_t readFrames(float* out, int64_t frames) override;
  bool seekToFrame(int64_t frame) override;

private:
  VorbisSource() = default;

  std::FILE* file = nullptr;
  OggVorbis_File* vorbis = nullptr;  // open when not null
  // Chained streams play on as one as long as each link keeps the first link's rate and channel
  // count; the first link that changes them is the end of the file.
  int32_t playableLinks = 1;
  bool ended = false;
  SourceInfo sourceInfo;
};

} // namespace ku
