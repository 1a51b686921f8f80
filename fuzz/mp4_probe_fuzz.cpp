// Probes every input as an MP4 container.
#include "fuzz/fuzz_file.h"
#include "media/container_probe.h"

// Traps when the returned flag and `info.found` disagree, when a found track lacks a positive rate
// or channel count, or when a failure leaves no error text.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ku::Mp4AudioInfo info;
  std::string error;
  const bool found = ku::parseMp4AudioInfo(ku::fuzz::pathWithBytes(data, size), info, error);
  if (found != info.found || (found && (info.sampleRate <= 0 || info.channels <= 0)) || (!found && error.empty()))
    __builtin_trap();
  return 0;
}
