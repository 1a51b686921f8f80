#include "media/source.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "media/aiff_source.h"
#include "media/external_decoder.h"
#include "media/format_detect.h"
#include "media/mp3_source.h"
#include "media/wav_flac_source.h"
#include "media/vorbis_source.h"

namespace ku {
namespace {

constexpr int64_t kDecodeBlockFrames = 8192;

// Why a file that no test recognised failed, found by opening it once more.
void diagnose(const std::string& path, std::string& error, SourceError* kind) {
  errno = 0;
  if (std::FILE* file = std::fopen(path.c_str(), "rb")) {
    std::fclose(file);
    error = "unrecognised media format (expected wav, mp3, ogg, flac, m4a or aiff)";
  } else if (errno == ENOENT) {
    error = "file not found";
  } else {
    error = std::string("cannot open file: ") + std::strerror(errno);
  }
  if (kind != nullptr) *kind = kSourceErrorOpen;
}

// The external-decoder openers report their own kind; a failure they leave unclassified is an
// open failure.
std::unique_ptr<Source> openExternal(std::unique_ptr<Source> (*opener)(const std::string&, std::string&, SourceError*),
                                     const std::string& path, std::string& error, SourceError* kind) {
  SourceError own = kSourceErrorNone;
  std::unique_ptr<Source> source = opener(path, error, &own);
  if (source == nullptr && kind != nullptr) *kind = own == kSourceErrorNone ? kSourceErrorOpen : own;
  return source;
}

} // namespace

std::unique_ptr<Source> openSource(const std::string& path, std::string& error, SourceError* kind) {
  if (kind != nullptr) *kind = kSourceErrorNone;
  unsigned char header[16] = {};
  size_t got = 0;
  if (std::FILE* file = std::fopen(path.c_str(), "rb")) {
    got = std::fread(header, 1, sizeof header, file);
    std::fclose(file);
  }
  std::unique_ptr<Source> source;
  switch (detectFormat(header, got)) {
    case kFormatWav: source = WavSource::open(path, error); break;
    case kFormatFlac: source = FlacSource::open(path, error); break;
    case kFormatOgg: source = VorbisSource::open(path, error); break;
    case kFormatAiff: source = openAiffSource(path, error, kind); break;
    case kFormatM4a: source = openExternal(&openM4aSource, path, error, kind); break;
    case kFormatMatroska: source = openExternal(&openMatroskaSource, path, error, kind); break;
    case kFormatMp3: source = Mp3Source::open(path, error); break;
    default: diagnose(path, error, kind); return nullptr;
  }
  if (source == nullptr) return nullptr;

  // Every reader holds its SourceInfo by value and hands it out read-only; the size on disk is
  // the one field filled here for all of them.
  const_cast<SourceInfo&>(source->info()).fileBytes = fileStampOf(path).size;
  if (source->info().sampleRate < 1 || source->info().channels < 1) {
    error = "media file reports an invalid sample rate or channel count";
    if (kind != nullptr) *kind = kSourceErrorOpen;
    return nullptr;
  }
  return source;
}

bool decodeWholeFile(const std::string& path, std::vector<float>& samples, SourceInfo& info,
                     std::string& error) {
  std::unique_ptr<Source> source = openSource(path, error, nullptr);
  if (source == nullptr) return false;
  info = source->info();
  const auto channels = static_cast<size_t>(info.channels);
  if (info.frames > 0) samples.reserve(samples.size() + static_cast<size_t>(info.frames) * channels);

  const size_t first = samples.size();
  std::vector<float> block(channels * kDecodeBlockFrames);
  for (;;) {
    const int64_t got = source->readFrames(block.data(), kDecodeBlockFrames);
    if (got <= 0) break;
    samples.insert(samples.end(), block.begin(), block.begin() + static_cast<ptrdiff_t>(static_cast<size_t>(got) * channels));
    // A reader that delivers more than it announced keeps the surplus of its last block.
    if (info.frames > 0 && static_cast<int64_t>((samples.size() - first) / channels) >= info.frames) break;
  }
  const auto decoded = static_cast<int64_t>((samples.size() - first) / channels);
  if (decoded <= 0) {
    error = "media file decoded to zero frames";
    return false;
  }
  if (info.frames < 0) info.frames = decoded;
  return true;
}

FileStamp fileStampOf(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return {};
  return {static_cast<int64_t>(st.st_size), static_cast<int64_t>(st.st_mtime)};
}

const char* formatName(Format format) {
  switch (format) {
    case kFormatWav: return "wav";
    case kFormatMp3: return "mp3";
    case kFormatOgg: return "ogg";
    case kFormatFlac: return "flac";
    case kFormatM4a: return "m4a";
    case kFormatAiff: return "aiff";
    case kFormatMatroska: return "matroska";
    default: return "unknown";
  }
}

} // namespace ku
