// Probes every input as a Matroska/WebM container.
#include "fuzz/fuzz_file.h"
#include "media/container_probe.h"

// Traps unless the result code lies within its two bounds, agrees with `info.found`, and comes
// with a positive rate and channel count when audio is found, or an error text otherwise.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ku::Mp4AudioInfo info;
  std::string error;
  const int result = ku::parseMatroskaAudioInfo(ku::fuzz::pathWithBytes(data, size), info, error);
  if (result < ku::kMatroskaAudioFound || result > ku::kMatroskaUnusable) __builtin_trap();
  if ((result == ku::kMatroskaAudioFound) != info.found) __builtin_trap();
  const bool found = result == ku::kMatroskaAudioFound;
  if (found ? (info.sampleRate <= 0 || info.channels <= 0) : error.empty()) __builtin_trap();
  return 0;
}
