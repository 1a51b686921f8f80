#pragma once
// The one reading interface of every media file: a pull reader of interleaved 32-bit float frames
// at the file's own rate and channel count. Readers are picked from the file's content by
// openSource, never from its name. A source is used by one thread at a time and has no lock.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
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
  // What a decode of the whole file delivers (openSource tells it by decoding where the header
  // cannot be trusted); 0 when no frame decodes; -1 when it cannot be told (the decoder failed).
  int64_t frames = -1;
  int64_t fileBytes = 0;  // size on disk, 0 when it cannot be read
  bool seekable = true;
};

// Which version of a file some data was taken from, told by what changes with its content: the
// size, the modification time to the nanosecond, and the inode and device (a file replaced by a
// rename is another inode). Metadata-only changes (permissions, owner, a new link) change none of
// them. `known` is false, and everything zero, when the file's status cannot be read.
struct FileStamp {
  int64_t size = 0;
  int64_t mtime = 0;  // whole seconds
  int64_t mtimeNsec = 0;
  uint64_t inode = 0;
  uint64_t device = 0;
  bool known = false;
  bool operator==(const FileStamp&) const = default;
};

// No real media file has more than a few hundred channels; a header that says more is refused
// before anything is sized from it.
constexpr int32_t kMaxMediaChannels = 1024;

// What moving a reader to another frame costs, for callers that choose between jumping and
// reading on.
enum class SeekCost : int32_t {
  kCheap,      // a jump inside the file
  kRestart,    // an external decoder started afresh shortly before the target
  kFromStart,  // a decode from the start of the file (or from where the reader stands) to the target
};

class Source {
public:
  virtual ~Source() = default;
  virtual const SourceInfo& info() const = 0;
  // Fills out with up to frames interleaved frames; returns frames written, 0 at the end or on error.
  virtual int64_t readFrames(float* out, int64_t frames) = 0;
  // What readAvailableFrames returns while the decoder is still working but has nothing ready.
  static constexpr int64_t kNothingYet = -1;
  // For a thread that must never wait on a decoder: like readFrames, but a reader fed by another
  // process hands out only what is already there, and kNothingYet when that is nothing. 0 is still
  // the end, or a failure (failed()). Readers of plain files read as readFrames does.
  virtual int64_t readAvailableFrames(float* out, int64_t frames) { return readFrames(out, frames); }
  virtual bool seekToFrame(int64_t frame) = 0;
  virtual SeekCost seekCost() const { return SeekCost::kCheap; }
  // True when the last read came up short because the decoder failed (an external decoder that
  // died), not because the media ended.
  virtual bool failed() const { return false; }
};

// Any thread; blocks on file I/O only. A path that is not a regular file after following links
// (a FIFO, a device, a directory) fails at once with kind kSourceErrorOpen and is never read.
// The length a header announces is not taken on trust: the source reports what its decode
// delivers (see tellLength in source.cpp), found once per version of a file and remembered.
// Telling it may mean decoding the whole file: `stopping`, when given, is read between blocks,
// and once it is set the opening fails with kDecodeCancelledText. A second reader of a file whose
// length its first reader has told (a stream's pad reader, opened where nothing may wait long)
// asks for the header's word instead.
enum class SourceLength : int32_t { kTold, kAnnounced };
std::unique_ptr<Source> openSource(const std::string& path, std::string& error, SourceError* kind,
                                   const std::atomic<bool>* stopping = nullptr,
                                   SourceLength length = SourceLength::kTold);

// Allocates like std::allocator but leaves the floats that a resize adds uninitialised: a buffer
// that a decode is about to fill is not written with zeros first, which on a large file costs as
// much as the decode.
template <typename T>
struct UninitialisedAllocator : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = UninitialisedAllocator<U>;
  };
  UninitialisedAllocator() = default;
  template <typename U>
  UninitialisedAllocator(const UninitialisedAllocator<U>&) noexcept {}
  template <typename U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};
using SampleVector = std::vector<float, UninitialisedAllocator<float>>;

// What decodeSource fails with when its stop condition ends it early.
extern const char* const kDecodeCancelledText;
// What a whole read fails with when the source's decoder died before the end (Source::failed).
extern const char* const kDecoderStoppedText;

// Any thread. Decodes the rest of an open source straight into `samples` (appended; callers pass it
// empty, or cleared with memory to reuse), sized from the frames the reader announced, so nothing
// is copied and nothing is allocated for frames that do not exist. `info` gets the source's
// SourceInfo with `frames` set to the count decoded whenever the reader ended before its announced
// length or could not tell it. `stop`, when given, is asked between blocks; when it says so the
// decode ends with kDecodeCancelledText. Fails with kDecoderStoppedText when the decoder died,
// and with "media file decoded to zero frames" when nothing came.
bool decodeSource(Source& source, SampleVector& samples, SourceInfo& info, std::string& error,
                  const std::function<bool()>* stop = nullptr);

// Any thread; one stat of the path.
FileStamp fileStampOf(const std::string& path);
const char* formatName(Format format);

} // namespace ku
