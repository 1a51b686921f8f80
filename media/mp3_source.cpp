#include "media/mp3_source.h"

#include <mpg123.h>

#include <algorithm>
#include <mutex>

namespace ku {
namespace {

// The decoder library's own default size of the frame index of an ordinary reader.
constexpr long kReaderIndexSize = 1000;
constexpr int64_t kSeekChunkFrames = 4096;
// mpg123_read may hand back nothing while it skips junk; stop after this many empty turns.
constexpr int kMaxEmptyReads = 64;
// Frames decoded ahead of a seek target so that the bit reservoir is full again when the target
// is reached: a Layer III frame may borrow up to 511 bytes from earlier frames, which at the
// lowest bitrates spans about fifteen of them. Fewer leaves the first frames after a seek wrong.
constexpr long kSeekPreframes = 16;

void initDecoderLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { mpg123_init(); });
}

} // namespace

std::shared_ptr<const Mp3Index> Mp3IndexStore::obtain(const std::string& path,
                                                      const FileStamp& stamp,
                                                      const Builder& build) {
  std::unique_lock<std::mutex> lock(mutex);
  for (;;) {
    auto found = indexes.find(path);
    if (found != indexes.end() && found->second->stamp == stamp) {
      found->second->lastUse = ++tick;
      return found->second;
    }
    if (building.insert(path).second) break;
    built.wait(lock);
  }
  lock.unlock();

  std::shared_ptr<Mp3Index> index;
  try {
    index = build();
  } catch (...) {
    lock.lock();
    building.erase(path);
    built.notify_all();
    throw;
  }

  lock.lock();
  index->stamp = stamp;
  index->lastUse = ++tick;
  building.erase(path);
  indexes[path] = index;  // a reader holding an older index of the path goes on using it
  while (indexes.size() > kMaxIndexes) {
    auto oldest = indexes.begin();
    for (auto it = indexes.begin(); it != indexes.end(); ++it) {
      if (it->second->lastUse < oldest->second->lastUse) oldest = it;
    }
    indexes.erase(oldest);
  }
  lock.unlock();
  built.notify_all();
  return index;
}

Mp3IndexStore& mp3Indexes() {
  static Mp3IndexStore store;
  return store;
}

std::vector<off_t> thinFrameIndex(const off_t* offsets, size_t fill, off_t step,
                                  int64_t framesPerSecond, size_t maxPoints, off_t& outStep) {
  outStep = 0;
  if (offsets == nullptr || fill == 0 || step <= 0 || maxPoints == 0) return {};
  size_t every = framesPerSecond > step ? static_cast<size_t>((framesPerSecond + step - 1) / step) : 1;
  every = std::max(every, (fill + maxPoints - 1) / maxPoints);
  std::vector<off_t> points;
  points.reserve((fill + every - 1) / every);
  for (size_t i = 0; i < fill; i += every) points.push_back(offsets[i]);
  outStep = step * static_cast<off_t>(every);
  return points;
}

ssize_t Mp3Source::onRead(void* user, void* buffer, size_t bytes) {
  auto* stream = static_cast<std::FILE*>(user);
  const size_t got = std::fread(buffer, 1, bytes, stream);
  if (got == 0 && std::ferror(stream)) return -1;
  return static_cast<ssize_t>(got);
}

off_t Mp3Source::onSeek(void* user, off_t offset, int whence) {
  auto* stream = static_cast<std::FILE*>(user);
  if (fseeko(stream, offset, whence) != 0) return -1;
  return ftello(stream);
}

std::unique_ptr<Source> Mp3Source::open(const std::string& path, std::string& error) {
  initDecoderLibrary();
  std::unique_ptr<Mp3Source> source(new Mp3Source);
  source->file = std::fopen(path.c_str(), "rbe");
  if (source->file == nullptr) {
    error = "cannot open file";
    return nullptr;
  }
  mpg123_handle* h = mpg123_new(nullptr, nullptr);
  source->handle = h;
  long rate = 0;
  int channels = 0;
  int encoding = 0;
  bool ok = h != nullptr;
  if (ok) {
    // Float output at the file's own rate; gapless decoding skips the encoder delay and padding.
    mpg123_param(h, MPG123_ADD_FLAGS, MPG123_QUIET | MPG123_GAPLESS, 0.0);
    mpg123_param(h, MPG123_PREFRAMES, kSeekPreframes, 0.0);
    mpg123_format_none(h);
    const long* rates = nullptr;
    size_t rateCount = 0;
    mpg123_rates(&rates, &rateCount);
    for (size_t i = 0; i < rateCount; ++i) {
      mpg123_format(h, rates[i], MPG123_MONO | MPG123_STEREO, MPG123_ENC_FLOAT_32);
    }
    ok = mpg123_replace_reader_handle(h, &Mp3Source::onRead, &Mp3Source::onSeek, nullptr) == MPG123_OK &&
         mpg123_open_handle(h, source->file) == MPG123_OK &&
         mpg123_getformat(h, &rate, &channels, &encoding) == MPG123_OK;
  }
  if (!ok) {
    error = "not a readable MP3 file";
    return nullptr;
  }
  // Hold the channel count for the whole file: a later frame of another mode is converted.
  mpg123_format_none(h);
  mpg123_format(h, rate, channels == 1 ? MPG123_MONO : MPG123_STEREO, MPG123_ENC_FLOAT_32);

  SourceInfo& info = source->sourceInfo;
  info.format = kFormatMp3;
  info.sampleRate = static_cast<int32_t>(rate);
  info.channels = channels;
  const FileStamp stamp = fileStampOf(path);
  Mp3Source* self = source.get();
  source->fileIndex = mp3Indexes().obtain(path, stamp, [self] { return self->buildIndex(); });
  const Mp3Index& index = *source->fileIndex;
  info.frames = index.frames >= 1 ? index.frames : -1;
  if (!index.points.empty()) {
    // The library copies the table; the index stays unchanged.
    mpg123_set_index(h, const_cast<off_t*>(index.points.data()), index.pointStep, index.points.size());
  }
  info.seekable = true;
  return source;
}

// Runs on the opening thread without the store's lock. The scan parses every frame once, which
// gives the exact length and fills the library's frame index along the way.
std::shared_ptr<Mp3Index> Mp3Source::buildIndex() {
  auto index = std::make_shared<Mp3Index>();
  mpg123_param(handle, MPG123_INDEX_SIZE, static_cast<long>(kMaxSeekPoints), 0.0);
  if (mpg123_scan(handle) == MPG123_OK) {
    const off_t length = mpg123_length(handle);
    index->frames = length > 0 ? length : -1;
  }
  const int32_t rate = sourceInfo.sampleRate;
  const int samplesPerFrame = mpg123_spf(handle);
  if (index->frames > 0 && rate > 0 && samplesPerFrame > 0 &&
      index->frames / rate >= kSeekTableSeconds) {
    off_t* offsets = nullptr;
    off_t step = 0;
    size_t fill = 0;
    if (mpg123_index(handle, &offsets, &step, &fill) == MPG123_OK) {
      const int64_t framesPerSecond = (rate + samplesPerFrame - 1) / samplesPerFrame;
      index->points = thinFrameIndex(offsets, fill, step, framesPerSecond, kMaxSeekPoints, index->pointStep);
    }
  }
  // Back to an ordinary reader's index; the table, if any, is bound again by open.
  mpg123_param(handle, MPG123_INDEX_SIZE, kReaderIndexSize, 0.0);
  return index;
}

Mp3Source::~Mp3Source() {
  if (handle != nullptr) {
    mpg123_close(handle);
    mpg123_delete(handle);
  }
  if (file != nullptr) std::fclose(file);
}

int64_t Mp3Source::readFrames(float* out, int64_t frames) {
  const int32_t channels = sourceInfo.channels;
  if (handle == nullptr || frames <= 0 || channels < 1) return 0;
  const size_t frameBytes = static_cast<size_t>(channels) * sizeof(float);
  const size_t want = static_cast<size_t>(frames) * frameBytes;
  auto* dst = reinterpret_cast<unsigned char*>(out);
  size_t got = 0;
  int empty = 0;
  while (got < want) {
    size_t done = 0;
    const int rc = mpg123_read(handle, dst + got, want - got, &done);
    got += done;
    if (rc == MPG123_NEW_FORMAT) continue;
    if (rc != MPG123_OK) break;
    if (done == 0 && ++empty >= kMaxEmptyReads) break;
  }
  return static_cast<int64_t>(got / frameBytes);
}

int64_t Mp3Source::position() const {
  const off_t at = mpg123_tell(handle);
  return at > 0 ? at : 0;
}

bool Mp3Source::seekToFrame(int64_t target) {
  if (handle == nullptr) return false;
  target = std::max<int64_t>(target, 0);
  // The library's seek reports any target as reached, even one past the end.
  if (sourceInfo.frames > 0 && target > sourceInfo.frames) return false;
  int64_t at = position();
  const bool hasTable = !fileIndex->points.empty();
  const int64_t forwardLimit = kForwardDecodeSeconds * static_cast<int64_t>(sourceInfo.sampleRate);
  if (target < at || (hasTable && target - at > forwardLimit)) {
    if (mpg123_seek(handle, target, SEEK_SET) < 0) return false;
    at = position();
    if (at > target) {
      if (mpg123_seek(handle, 0, SEEK_SET) < 0) return false;
      at = 0;
    }
  }
  if (at >= target) return at == target;
  const int64_t chunk = std::min<int64_t>(kSeekChunkFrames, target - at);
  std::vector<float> scratch(static_cast<size_t>(chunk) * static_cast<size_t>(std::max(sourceInfo.channels, 1)));
  while (at < target) {
    const int64_t got = readFrames(scratch.data(), std::min(chunk, target - at));
    if (got <= 0) break;
    at += got;
  }
  return at == target;
}

} // namespace ku
