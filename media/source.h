#pragma once
// The one reading interface of every media file: a pull reader of interleaved 32-bit float frames
// at the file's own rate and channel count. Readers are picked from the file's content by
// openSource, never from its name. A source is used by one thread at a time and has no lock.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ku {

enum Format : int32_t {
  kFormatUnknown = 0,
  kFormatWav = 1,
  kFormatMp3 = 2,
  kFormatOgg = 3,
  kFormatFlac = 4,
  kFormatM4a = 5,
  kFormatAiff = 6,
  kFormatMatroska = 7,
};

// Kind of an openSource failure, for callers that must pick an error code.
enum SourceError : int32_t {
  kSourceErrorNone = 0,          // no failure, or a failure inside a decoder library
  kSourceErrorOpen = 1,          // missing, unreadable, unrecognised, broken, invalid rate/channels
  kSourceErrorDecoder = 3,       // the external decoder is missing or failed
  kSourceErrorNoAudio = 4,       // the file has no sound track
};

struct SourceInfo {
  Format format = kFormatUnknown;
  int32_t sampleRate = 0;
  int32_t channels = 0;
  int64_t frames = -1;    // -1 when the reader cannot tell the length
  int64_t fileBytes = 0;  // size on disk, 0 when it cannot be read
  bool seekable = true;
};

struct FileStamp {
  int64_t size = 0;
  int64_t mtime = 0;  // whole seconds
  bool operator==(const FileStamp&) const = default;
};

class Source {
public:
  virtual ~Source() = default;
  virtual const SourceInfo& info() const = 0;
  // Fills out with up to frames interleaved frames; returns frames written, 0 at the end or on error.
  virtual int64_t readFrames(float* out, int64_t frames) = 0;
  virtual bool seekToFrame(int64_t frame) = 0;
  // True when the last read came up short because the decoder failed (an external decoder that
  // died), not because the media ended.
  virtual bool failed() const { return false; }
};

std::unique_ptr<Source> openSource(const std::string& path, std::string& error, SourceError* kind);
bool decodeWholeFile(const std::string& path, std::vector<float>& samples, SourceInfo& info,
                     std::string& error);
FileStamp fileStampOf(const std::string& path);
const char* formatName(Format format);

} // namespace ku
