#pragma once
// Readers of WAV (RIFF, RF64, Wave64) and FLAC files through libsndfile. Only reached after the
// format detection chose one of them from the file's content.
//
// Integer samples become floats exactly as x / 2^(bits-1) (8-bit unsigned as (x - 128) / 128);
// float files pass unchanged. One thread at a time, like every Source.

#include <memory>
#include <string>

#include "media/source.h"

struct sf_private_tag;

namespace ku {

// The libsndfile reader shared by WavSource and FlacSource.
class SndfileSource : public Source {
public:
  ~SndfileSource() override;
  SndfileSource(const SndfileSource&) = delete;
  SndfileSource& operator=(const SndfileSource&) = delete;

  const SourceInfo& info() const override { return sourceInfo; }
  int64_t readFrames(float* out, int64_t frames) override;
  // A failed seek leaves the reader at the first frame, not broken: libsndfile's FLAC decoder
  // refuses every later seek once one has failed, so the file is opened afresh.
  bool seekToFrame(int64_t frame) override;

protected:
  SndfileSource() = default;
  // Opens path and keeps it only when libsndfile sees a container of the wanted kind.
  bool openAs(const std::string& path, Format format);

  sf_private_tag* file = nullptr;
  std::string path;
  SourceInfo sourceInfo;
};

class WavSource final : public SndfileSource {
public:
  // Null with "not a readable WAV file" when the file cannot be decoded.
  static std::unique_ptr<Source> open(const std::string& path, std::string& error);
};

class FlacSource final : public SndfileSource {
public:
  // Null with "not a readable FLAC file" when the file cannot be decoded. A stream that does not
  // tell its length reports frames -1.
  static std::unique_ptr<Source> open(const std::string& path, std::string& error);
};

} // namespace ku
