#pragma once
// Reader of Ogg Vorbis files through stb_vorbis. Every Ogg file is taken as Vorbis. One thread at
// a time, like every Source.

#include <memory>
#include <string>

#include "media/source.h"

struct stb_vorbis;

namespace ku {

class VorbisSource final : public Source {
public:
  // Null with "not a readable Ogg Vorbis file (error N)" when stb_vorbis refuses the file. A stream
  // whose length stb_vorbis cannot find reports frames -1.
  static std::unique_ptr<Source> open(const std::string& path, std::string& error);
  ~VorbisSource() override;
  VorbisSource(const VorbisSource&) = delete;
  VorbisSource& operator=(const VorbisSource&) = delete;

  const SourceInfo& info() const override { return sourceInfo; }
  int64_t readFrames(float* out, int64_t frames) override;
  bool seekToFrame(int64_t frame) override;

private:
  VorbisSource() = default;

  stb_vorbis* handle = nullptr;
  SourceInfo sourceInfo;
};

} // namespace ku
