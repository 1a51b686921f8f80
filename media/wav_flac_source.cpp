/*
 * Decodes WAV-family and FLAC files to interleaved floats through one libsndfile handle. The two
 * open functions build a source and hand it to openAs, which fills in the stream's properties
 * once; reads and seeks then move the handle's own position. A seek may replace that handle or
 * leave it null, so both check it first.
 */
#include "media/wav_flac_source.h"

#include <sndfile.h>

namespace ku {
namespace {

// The mask drops the sample encoding and byte order, so 16-bit and float WAV compare alike. Any
// wanted format but FLAC is held to the WAV family.
bool containerMatches(int sfFormat, Format wanted) {
  const int major = sfFormat & SF_FORMAT_TYPEMASK;
  if (wanted == kFormatFlac) return major == SF_FORMAT_FLAC;
  return major == SF_FORMAT_WAV || major == SF_FORMAT_WAVEX || major == SF_FORMAT_RF64 ||
         major == SF_FORMAT_W64;
}

} // namespace

SndfileSource::~SndfileSource() {
  if (file != nullptr) sf_close(file);
}

bool SndfileSource::openAs(const std::string& filePath, Format format) {
  path = filePath;
  // libsndfile wants the format field zero when opening for reading.
  SF_INFO sf{};
  file = sf_open(path.c_str(), SFM_READ, &sf);
  if (file == nullptr) return false;
  // The handle stays open on a mismatch; the destructor closes it when the caller drops the
  // source.
  if (!containerMatches(sf.format, format)) return false;
  sourceInfo.format = format;
  sourceInfo.sampleRate = sf.samplerate;
  sourceInfo.channels = sf.channels;
  // A WAV file with an empty data chunk keeps 0; FLAC says 0 (or less) when it does not know.
  sourceInfo.frames = sf.frames;
  if (format == kFormatFlac && (sf.frames <= 0 || sf.frames == SF_COUNT_MAX)) sourceInfo.frames = -1;
  sourceInfo.seekable = true;
  return true;
}

int64_t SndfileSource::readFrames(float* out, int64_t frames) {
  if (file == nullptr || frames <= 0) return 0;
  // Counts frames, not samples: out must hold frames times channels floats.
  const sf_count_t got = sf_readf_float(file, out, frames);
  return got > 0 ? got : 0;
}

bool SndfileSource::seekToFrame(int64_t frame) {
  // A negative frame is refused with the position untouched.
  if (file == nullptr || frame < 0) return false;
  if (sf_seek(file, frame, SEEK_SET) == frame) return true;
  sf_close(file);
  SF_INFO sf{};
  // If this fails too, file stays null: later reads give 0 and later seeks false.
  file = sf_open(path.c_str(), SFM_READ, &sf);
  // A file replaced meanwhile is not read as this one: its frames would not fit what this source
  // reports.
  if (file != nullptr && (!containerMatches(sf.format, sourceInfo.format) || sf.channels != sourceInfo.channels ||
                          sf.samplerate != sourceInfo.sampleRate)) {
    sf_close(file);
    file = nullptr;
  }
  return false;
}

std::unique_ptr<Source> WavSource::open(const std::string& path, std::string& error) {
  std::unique_ptr<WavSource> source(new WavSource);
  if (!source->openAs(path, kFormatWav)) {
    error = "not a readable WAV file";
    return nullptr;
  }
  return source;
}

std::unique_ptr<Source> FlacSource::open(const std::string& path, std::string& error) {
  std::unique_ptr<FlacSource> source(new FlacSource);
  if (!source->openAs(path, kFormatFlac)) {
    error = "not a readable FLAC file";
    return nullptr;
  }
  return source;
}

} // namespace ku
