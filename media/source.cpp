#include "media/source.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "common/threads.h"
#include "media/aiff_source.h"
#include "media/external_decoder.h"
#include "media/format_detect.h"
#include "media/mp3_source.h"
#include "media/wav_flac_source.h"
#include "media/vorbis_source.h"

namespace ku {
namespace {

// Frames per read when the length is known: large enough that the per-call cost vanishes, small
// enough that a stop request is seen within a few milliseconds.
constexpr int64_t kKnownBlockFrames = 65536;
// Frames per read when the length is unknown, as long as a frame is small; a block never holds
// more samples than kMaxBlockSamples, so a header with many channels cannot size a large buffer.
constexpr int64_t kUnknownBlockFrames = 8192;
constexpr int64_t kMaxBlockSamples = 8192 * 32;
// An announced length is trusted to size the buffer up to this many bytes; beyond it (no cache
// keeps such a file) the buffer grows with what really decodes, so a header cannot make a small
// file allocate the memory of a huge one.
constexpr int64_t kMaxPresizeBytes = int64_t{1} << 30;

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

// Fresh memory that a decode is about to fill front to back. It asks for huge pages and has the
// pages mapped for writing while the decode runs: on these virtual machines the first touch of a
// page costs far more than decoding into it, and the faults of different parts of one mapping are
// served side by side, so a large buffer is mapped in up to four parts by helper threads while the
// decode writes (a decode that overtakes a helper maps its pages itself). A buffer below one part,
// a single core, or a helper that cannot be started: the calling thread maps it at once. The
// destructor waits for the helpers. Kernels without either call ignore them.
class FreshPages {
public:
  FreshPages(float* data, size_t count) {
    static const auto pageSize = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto from = reinterpret_cast<uintptr_t>(data);
    const auto to = reinterpret_cast<uintptr_t>(data + count);
    const uintptr_t hugeBegin = (from + kHugePage - 1) & ~(kHugePage - 1);
    const uintptr_t hugeEnd = to & ~(kHugePage - 1);
    if (hugeEnd > hugeBegin) ::madvise(reinterpret_cast<void*>(hugeBegin), hugeEnd - hugeBegin, MADV_HUGEPAGE);
    const uintptr_t begin = (from + pageSize - 1) & ~(pageSize - 1);
    const uintptr_t end = to & ~(pageSize - 1);
    if (end <= begin) return;
    const size_t cores = std::max(1u, std::thread::hardware_concurrency());
    const size_t parts = std::min({kMaxParts, cores, static_cast<size_t>((end - begin) / kMinPart) + 1});
    if (parts < 2) {
      populate(begin, end);
      return;
    }
    const uintptr_t share = ((end - begin) / parts + kHugePage - 1) & ~(kHugePage - 1);
    for (size_t part = 0; part < parts; ++part) {
      const uintptr_t partFrom = std::min(end, begin + part * share);
      const uintptr_t partTo = part + 1 == parts ? end : std::min(end, partFrom + share);
      std::string unused;
      if (!startThread(helpers[part], "ostrel-pages", [=] { populate(partFrom, partTo); }, unused)) {
        populate(partFrom, partTo);
      }
    }
  }
  ~FreshPages() {
    for (std::thread& helper : helpers) {
      if (helper.joinable()) helper.join();
    }
  }
  FreshPages(const FreshPages&) = delete;
  FreshPages& operator=(const FreshPages&) = delete;

private:
  static constexpr uintptr_t kHugePage = uintptr_t{2} << 20;
  static constexpr uintptr_t kMinPart = uintptr_t{8} << 20;
  static constexpr size_t kMaxParts = 4;

  static void populate(uintptr_t from, uintptr_t to) {
    if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
  }

  std::thread helpers[kMaxParts];
};

// Reads the first bytes of a file without ever blocking: the file is opened non-blocking and
// must be a regular file (a FIFO without a writer would otherwise stall the reading thread, and a
// device node could be read for ever). False with the failure in error and kind when it cannot be
// opened or is not a regular file; a short or unreadable file gives true with fewer bytes.
bool readHeader(const std::string& path, unsigned char* header, size_t size, size_t& got,
                std::string& error, SourceError* kind) {
  got = 0;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  bool ok = fd >= 0;
  if (!ok) {
    error = errno == ENOENT ? std::string("file not found")
                            : std::string("cannot open file: ") + std::strerror(errno);
  } else {
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      error = "not a regular file";
      ok = false;
    } else {
      while (got < size) {
        const ssize_t n = ::read(fd, header + got, size - got);
        if (n > 0) got += static_cast<size_t>(n);
        else if (n < 0 && errno == EINTR) continue;
        else break;
      }
    }
    ::close(fd);
  }
  if (!ok && kind != nullptr) *kind = kSourceErrorOpen;
  return ok;
}

// ---- lengths told by decoding ----

// A span this short around the end of the media is read to its end rather than halved further.
constexpr int64_t kCountSpan = 65536;
// An MP4 track's length counts the encoder's priming and padding, which its decoder drops: the
// real end lies within this many seconds before the announced one unless the file is cut short.
constexpr int64_t kTailSeconds = 2;
constexpr size_t kMaxToldLengths = 256;

// Lengths already told, per version of a file (telling one may mean decoding the whole file), so
// that prepare, start, the stream's second reader and the analyses pay for it once. Least recently
// used entries go first. Never destroyed: sources may still be opened while the process exits.
class ToldLengths {
public:
  bool find(const std::string& path, const FileStamp& stamp, int64_t& frames) {
    std::lock_guard<std::mutex> lock(mutex);
    const auto it = entries.find(path);
    if (it == entries.end() || !(it->second.stamp == stamp)) return false;
    it->second.lastUse = ++tick;
    frames = it->second.frames;
    return true;
  }
  void keep(const std::string& path, const FileStamp& stamp, int64_t frames) {
    std::lock_guard<std::mutex> lock(mutex);
    entries[path] = {stamp, frames, ++tick};
    while (entries.size() > kMaxToldLengths) {
      auto oldest = entries.begin();
      for (auto it = entries.begin(); it != entries.end(); ++it) {
        if (it->second.lastUse < oldest->second.lastUse) oldest = it;
      }
      entries.erase(oldest);
    }
  }

private:
  struct Entry {
    FileStamp stamp;
    int64_t frames = -1;
    uint64_t lastUse = 0;
  };
  std::mutex mutex;
  std::unordered_map<std::string, Entry> entries;
  uint64_t tick = 0;
};

ToldLengths& toldLengths() {
  static ToldLengths* store = new ToldLengths;
  return *store;
}

// What telling a length gives when it cannot: the decoder failed, or the caller asked to stop.
constexpr int64_t kLengthFailed = -1;
constexpr int64_t kLengthStopped = -2;

// Reads of one source for telling its length, through one scratch buffer of at most
// kMaxBlockSamples samples, asking `stopping` before each read.
class LengthReader {
public:
  LengthReader(Source& source, const std::atomic<bool>* stopping)
      : source(source), stopping(stopping),
        chunk(std::clamp<int64_t>(kMaxBlockSamples / source.info().channels, 1, kUnknownBlockFrames)),
        scratch(static_cast<size_t>(chunk * source.info().channels)) {}

  bool stopped() const { return stopping != nullptr && stopping->load(std::memory_order_acquire); }

  // Frames from where the source stands to its end, or kLengthFailed / kLengthStopped.
  int64_t countToEnd() {
    int64_t count = 0;
    for (;;) {
      if (stopped()) return kLengthStopped;
      const int64_t got = source.readFrames(scratch.data(), chunk);
      if (got <= 0) break;
      count += got;
    }
    return source.failed() ? kLengthFailed : count;
  }
  bool readableAt(int64_t frame) { return source.seekToFrame(frame) && source.readFrames(scratch.data(), 1) == 1; }

  // The end of media that holds no frame `unreadable`: frame 0 is tried, then the span is halved
  // until kCountSpan frames remain, and those are read to the end. At most `cap`.
  int64_t endBefore(int64_t unreadable, int64_t cap) {
    if (!readableAt(0)) return source.failed() ? kLengthFailed : 0;
    int64_t readable = 0;
    while (unreadable - readable > kCountSpan) {
      if (stopped()) return kLengthStopped;
      const int64_t middle = readable + (unreadable - readable) / 2;
      if (readableAt(middle)) {
        readable = middle;
      } else if (source.failed()) {
        return kLengthFailed;
      } else {
        unreadable = middle;
      }
    }
    if (!source.seekToFrame(readable)) return kLengthFailed;
    const int64_t rest = countToEnd();
    return rest < 0 ? rest : std::min(cap, readable + rest);
  }

private:
  Source& source;
  const std::atomic<bool>* stopping;
  const int64_t chunk;
  std::vector<float> scratch;
};

// The number of frames a decode of the whole source delivers, which is what a cached cue plays
// and where a streamed one must end and wrap. A header's word is only a start:
//  - a frame count that the reader's own seeks can check cheaply (WAV, FLAC, Ogg, AIFF) holds when
//    its last frame reads; else (a file cut short, a count that no file holds) the real end is
//    found by halving;
//  - an external decoder's container gives only an estimate (an MP4 track's duration counts the
//    encoder's priming, Matroska's Duration is rounded and optional): what the decoder delivers is
//    read from shortly before the announced end where its seeks are exact restarts, and counted
//    from the start where its only exact seek is a decode from the start anyway;
//  - a header that tells nothing is counted from the start.
// kLengthFailed when a decoder failed on the way, kLengthStopped when `stopping` was set. The
// source stands anywhere afterwards.
int64_t tellLength(Source& source, const std::atomic<bool>* stopping) {
  const int64_t announced = source.info().frames;
  const SeekCost cost = source.seekCost();
  LengthReader reader(source, stopping);
  if (announced < 1 || cost == SeekCost::kFromStart) return reader.countToEnd();  // it stands at 0
  if (cost == SeekCost::kCheap) {
    return reader.readableAt(announced - 1) ? announced : reader.endBefore(announced - 1, announced);
  }
  const int64_t from = std::max<int64_t>(0, announced - kTailSeconds * source.info().sampleRate);
  if (!source.seekToFrame(from)) return kLengthFailed;
  const int64_t tail = reader.countToEnd();
  if (tail != 0 || from == 0) return tail < 0 ? tail : from + tail;
  return reader.endBefore(from, INT64_MAX);
}

// Replaces the announced length of a freshly opened source by the one its decode delivers and
// puts the source back at its first frame (a source with none has no place to go back to). False
// when a decoder failed on the way, `stopping` was set, or the source cannot be read from its
// start again. An MP3 reader that found frames has counted them by decoding already (its index).
bool settleLength(Source& source, const std::string& path, const FileStamp& stamp, std::string& error,
                  const std::atomic<bool>* stopping) {
  auto& info = const_cast<SourceInfo&>(source.info());
  if (info.format == kFormatMp3 && info.frames > 0) return true;
  const bool stamped = !(stamp == FileStamp{});
  int64_t frames = -1;
  if (stamped && toldLengths().find(path, stamp, frames)) {
    info.frames = frames;
    return true;
  }
  frames = tellLength(source, stopping);
  if (frames < 0) {
    error = frames == kLengthStopped ? kDecodeCancelledText : kDecoderStoppedText;
    return false;
  }
  if (frames > 0 && !source.seekToFrame(0)) {
    error = "media file cannot be read from its start";
    return false;
  }
  info.frames = frames;
  if (stamped) toldLengths().keep(path, stamp, frames);
  return true;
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

const char* const kDecodeCancelledText = "the engine is stopping; the decode was not finished";
const char* const kDecoderStoppedText = "the decoder stopped before the end of the file";

std::unique_ptr<Source> openSource(const std::string& path, std::string& error, SourceError* kind,
                                   const std::atomic<bool>* stopping, SourceLength length) {
  if (kind != nullptr) *kind = kSourceErrorNone;
  unsigned char header[16] = {};
  size_t got = 0;
  if (!readHeader(path, header, sizeof header, got, error, kind)) return nullptr;
  std::unique_ptr<Source> source;
  switch (detectFormat(header, got)) {
    case kFormatWav: source = WavSource::open(path, error); break;
    case kFormatFlac: source = FlacSource::open(path, error); break;
    case kFormatOgg: source = VorbisSource::open(path, error); break;
    case kFormatAiff: source = openAiffSource(path, error, kind); break;
    case kFormatM4a: source = openExternal(&openM4aSource, path, error, kind); break;
    case kFormatMatroska: source = openExternal(&openMatroskaSource, path, error, kind); break;
    case kFormatMp3: source = Mp3Source::open(path, error); break;
    default:
      error = "unrecognised media format (expected wav, mp3, ogg, flac, m4a or aiff)";
      if (kind != nullptr) *kind = kSourceErrorOpen;
      return nullptr;
  }
  if (source == nullptr) return nullptr;

  // Every reader holds its SourceInfo by value and hands it out read-only; the size on disk and
  // the length told by decoding are the fields filled here for all of them.
  const FileStamp stamp = fileStampOf(path);
  const_cast<SourceInfo&>(source->info()).fileBytes = stamp.size;
  if (source->info().sampleRate < 1 || source->info().channels < 1) {
    error = "media file reports an invalid sample rate or channel count";
    if (kind != nullptr) *kind = kSourceErrorOpen;
    return nullptr;
  }
  if (source->info().channels > kMaxMediaChannels) {
    error = "media file reports " + std::to_string(source->info().channels) +
            " channels; the engine reads at most " + std::to_string(kMaxMediaChannels);
    if (kind != nullptr) *kind = kSourceErrorOpen;
    return nullptr;
  }
  // A decoder that fails on the way fails the decode (kind 0), as it would playing the file; so
  // does a stop.
  if (length == SourceLength::kTold && !settleLength(*source, path, stamp, error, stopping)) {
    if (kind != nullptr) *kind = source->failed() || error == kDecodeCancelledText ? kSourceErrorNone : kSourceErrorOpen;
    return nullptr;
  }
  return source;
}

bool decodeSource(Source& source, SampleVector& samples, SourceInfo& info, std::string& error,
                  const std::function<bool()>* stop) {
  info = source.info();
  const auto channels = static_cast<int64_t>(info.channels);
  if (channels < 1) {
    error = "media file decoded to zero frames";
    return false;
  }
  const size_t first = samples.size();
  const bool lengthKnown = info.frames > 0;
  int64_t decoded = 0;
  bool cancelled = false;
  auto stopped = [&] { return cancelled = stop != nullptr && (*stop)(); };
  if (lengthKnown && info.frames <= kMaxPresizeBytes / 4 / channels) {
    // Straight into the final buffer, sized from the announced length.
    const auto wanted = static_cast<size_t>(info.frames * channels);
    std::optional<FreshPages> freshPages;
    if (samples.capacity() < first + wanted) {
      samples.reserve(first + wanted);
      freshPages.emplace(samples.data() + first, wanted);
    }
    samples.resize(first + wanted);
    while (decoded < info.frames) {
      if (stopped()) break;
      const int64_t n = std::min(kKnownBlockFrames, info.frames - decoded);
      const int64_t got = source.readFrames(samples.data() + first + decoded * channels, n);
      if (got <= 0) break;
      decoded += std::min(got, n);
    }
  } else {
    const int64_t block = std::clamp<int64_t>(kMaxBlockSamples / channels, 1, kUnknownBlockFrames);
    for (;;) {
      if (stopped() || (lengthKnown && decoded >= info.frames)) break;
      const int64_t n = lengthKnown ? std::min(block, info.frames - decoded) : block;
      samples.resize(first + static_cast<size_t>((decoded + n) * channels));
      const int64_t got = source.readFrames(samples.data() + first + decoded * channels, n);
      if (got <= 0) break;
      decoded += std::min(got, n);
    }
  }
  samples.resize(first + static_cast<size_t>(decoded * channels));
  if (cancelled) {
    error = kDecodeCancelledText;
    return false;
  }
  // An external decoder that died mid-file looks like the end of the file to its reader; whole, it
  // would be kept and played as if it were the file.
  if (source.failed()) {
    error = kDecoderStoppedText;
    return false;
  }
  if (decoded <= 0) {
    error = "media file decoded to zero frames";
    return false;
  }
  // A file cut short ends before the length its header announced: what plays is what decoded.
  if (!lengthKnown || decoded < info.frames) info.frames = decoded;
  return true;
}

FileStamp fileStampOf(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return {};
  FileStamp stamp;
  stamp.size = static_cast<int64_t>(st.st_size);
  stamp.mtime = static_cast<int64_t>(st.st_mtim.tv_sec);
  stamp.mtimeNsec = static_cast<int64_t>(st.st_mtim.tv_nsec);
  stamp.inode = static_cast<uint64_t>(st.st_ino);
  stamp.device = static_cast<uint64_t>(st.st_dev);
  stamp.known = true;
  return stamp;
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
