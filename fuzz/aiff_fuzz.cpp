// Opens every input as an AIFF or AIFF-C file and, when it opens, reads it whole, then seeks to a
// few places chosen by the input and reads again.
#include <algorithm>
#include <vector>

#include "fuzz/fuzz_file.h"
#include "media/aiff_source.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string error;
  auto source = ku::openAiffSource(ku::fuzz::pathWithBytes(data, size), error, nullptr);
  if (source == nullptr) {
    if (error.empty()) __builtin_trap();
    return 0;
  }
  const ku::SourceInfo& info = source->info();
  if (info.channels < 1 || info.frames < 0) __builtin_trap();
  // Blocks of at most 64 Ki samples, whatever the channel count.
  const int64_t block = std::max<int64_t>(1, 65536 / info.channels);
  std::vector<float> out(static_cast<size_t>(block * info.channels));
  int64_t total = 0;
  for (int64_t got; (got = source->readFrames(out.data(), block)) > 0;) total += got;
  if (total > info.frames) __builtin_trap();
  for (size_t i = 0; i + 1 < std::min<size_t>(size, 8); i += 2) {
    const int64_t target = (int64_t{data[i]} << 8 | data[i + 1]) - 16;
    if (!source->seekToFrame(target)) __builtin_trap();
    if (source->readFrames(out.data(), block) > block) __builtin_trap();
  }
  return 0;
}
