#pragma once
// Reader of MP3 files through libmpg123, with a process-wide store of the facts about a file that
// are expensive to compute.
//
// An exact frame count needs a pass over the whole file, and a long file seeks quickly only with a
// table of frame offsets. Both are computed once per file version (path and stamp) by the first
// reader that needs them and shared by every later reader through Mp3IndexStore: while one
// thread builds the index of a path, other openers of that path wait for it; different paths are
// indexed in parallel. Readers keep their index alive after the store dropped it, and an index
// never changes once published.

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "media/source.h"

struct mpg123_handle_struct;

namespace ku {

static_assert(sizeof(off_t) == 8, "MP3 offsets must be 64-bit: files above 2 GiB seek by them");

// One MP3 file's length and seek table.
struct Mp3Index {
  FileStamp stamp;      // the file as it was when the index was built
  int64_t frames = -1;  // length in frames; -1 when the count was 0
  // Byte offsets of MPEG frames 0, pointStep, 2 x pointStep, ... (the decoder library's frame
  // index, thinned). Empty for files shorter than ten minutes or when the table failed.
  std::vector<off_t> points;
  off_t pointStep = 0;  // MPEG frames between two points
  uint64_t lastUse = 0; // the store's use counter at the last lookup that returned this index
};

class Mp3IndexStore {
public:
  static constexpr size_t kMaxIndexes = 64;
  using Builder = std::function<std::shared_ptr<Mp3Index>()>;

  // Any thread. Returns the index of path for this stamp: the stored one when its stamp matches,
  // else the one that build makes (run on the calling thread without the store's lock), stamped
  // and stored. Blocks
  // while another thread builds an index of the same path, then looks again.
  std::shared_ptr<const Mp3Index> obtain(const std::string& path, const FileStamp& stamp,
                                         const Builder& build);

private:
  std::mutex mutex;
  std::condition_variable built;
  std::set<std::string> building;  // paths whose index some thread is building now
  std::unordered_map<std::string, std::shared_ptr<Mp3Index>> indexes;  // at most kMaxIndexes
  uint64_t tick = 0;
};

// The process's one store, built on first use.
Mp3IndexStore& mp3Indexes();

// Thins a decoder frame index (offsets of MPEG frames 0, step, 2 x step, ...) to at most one entry
// per framesPerSecond MPEG frames and at most maxPoints entries, keeping every k-th entry so that
// the table stays evenly stepped. outStep receives the new step; empty when nothing is usable.
std::vector<off_t> thinFrameIndex(const off_t* offsets, size_t fill, off_t step,
                                  int64_t framesPerSecond, size_t maxPoints, off_t& outStep);

class Mp3Source final : public Source {
public:
  // Files of this many seconds or more get a seek table of at most kMaxSeekPoints points.
  static constexpr int64_t kSeekTableSeconds = 600;
  static constexpr size_t kMaxSeekPoints = 65536;
  // Forward jumps of at most this many seconds decode forward, which is exact.
  static constexpr int64_t kForwardDecodeSeconds = 30;

  // Null with "cannot open file" or "not a readable MP3 file" on failure.
  static std::unique_ptr<Source> open(const std::string& path, std::string& error);
  ~Mp3Source() override;
  Mp3Source(const Mp3Source&) = delete;
  Mp3Source& operator=(const Mp3Source&) = delete;

  const SourceInfo& info() const override { return sourceInfo; }
  int64_t readFrames(float* out, int64_t frames) override;
  bool seekToFrame(int64_t frame) override;
  const std::shared_ptr<const Mp3Index>& index() const { return fileIndex; }

  // The decoder's reads and seeks over the buffered file stream (user is the FILE*); 64-bit
  // offsets throughout.
  static ssize_t onRead(void* user, void* buffer, size_t bytes);
  static off_t onSeek(void* user, off_t offset, int whence);

private:
  Mp3Source() = default;
  std::shared_ptr<Mp3Index> buildIndex();
  int64_t position() const;

  mpg123_handle_struct* handle = nullptr;
  std::FILE* file = nullptr;
  SourceInfo sourceInfo;
  std::shared_ptr<const Mp3Index> fileIndex;
};

} // namespace ku
