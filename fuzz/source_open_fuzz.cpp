// Mutated media files through the WAV, FLAC, Ogg Vorbis and MP3 readers: open, read to the end,
// seek back and forth and read again. Each input goes to a file of its own, since the readers
// open paths and the MP3 index store remembers files by path and stamp.

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "media/format_detect.h"
#include "media/source.h"

namespace {

constexpr int64_t kMaxFrames = int64_t{1} << 22;  // enough to reach the end of any small input

std::string freshPath() {
  static const std::string dir = [] {
    char pattern[] = "/tmp/ostrel-fuzz-XXXXXX";
    const char* made = mkdtemp(pattern);
    if (made == nullptr) std::abort();
    return std::string(made);
  }();
  static uint64_t counter = 0;
  return dir + "/input-" + std::to_string(counter++);
}

// Reads up to `frames` frames; returns how many came.
int64_t drain(ku::Source& source, std::vector<float>& buffer, int64_t chunk, int64_t frames) {
  int64_t total = 0;
  while (total < frames) {
    const int64_t got = source.readFrames(buffer.data(), std::min(chunk, frames - total));
    if (got <= 0) break;
    total += got;
  }
  return total;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  switch (ku::detectFormat(data, size)) {
    case ku::kFormatWav:
    case ku::kFormatFlac:
    case ku::kFormatOgg:
    case ku::kFormatMp3:
      break;
    default:
      return 0;  // the other formats have readers and harnesses of their own
  }
  const std::string path = freshPath();
  if (FILE* file = std::fopen(path.c_str(), "wb")) {
    std::fwrite(data, 1, size, file);
    std::fclose(file);
  } else {
    return 0;
  }

  std::string error;
  std::unique_ptr<ku::Source> source = ku::openSource(path, error, nullptr);
  if (source != nullptr) {
    const ku::SourceInfo info = source->info();
    const int64_t chunk = std::max<int64_t>(1, 65536 / info.channels);
    std::vector<float> buffer(static_cast<size_t>(chunk * info.channels));
    const int64_t decoded = drain(*source, buffer, chunk, kMaxFrames);
    const int64_t targets[] = {0, decoded / 2, decoded - 1, decoded + 1, -1, info.frames, size > 20 ? data[size - 1] * 977 : 3};
    for (int64_t target : targets) {
      if (source->seekToFrame(target)) drain(*source, buffer, chunk, 4096);
    }
  }
  unlink(path.c_str());
  return 0;
}
