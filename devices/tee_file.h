#pragma once
// A WAV file that records what a device played or the engine mixed, and that outlives the
// device's reopens: opening it again with the same path, rate and channel count continues the
// same file. Nothing it recorded is ever overwritten by this process: a file finished or left
// for another format is kept beside the new one under a numbered name ("mix.wav" becomes
// "mix.1.wav", the first number not taken).
//
// After the first failed write the file keeps what it holds (a valid WAV whose header counts
// exactly its frames) and takes nothing more; failureText() says why.
// One thread at a time (the owner's control thread for open, sync and close; the thread that
// records for write).

#include <cstdint>
#include <string>

#include "common/wav_writer.h"

namespace ku {

// "/tmp/mix.wav" and 2 give "/tmp/mix.2.wav"; a path without an extension gets ".2" appended.
std::string numberedPath(const std::string& path, int32_t number);

class TeeFile {
public:
  TeeFile() = default;
  ~TeeFile() { close(); }
  TeeFile(const TeeFile&) = delete;
  TeeFile& operator=(const TeeFile&) = delete;

  // Continues the open file when path, rate and channels match; otherwise keeps the previous
  // file under a numbered name and opens a new one at `path`. False with the writer's text.
  bool open(const std::string& path, int32_t sampleRate, int32_t channels, std::string& error);
  // Appends frames; false when they did not all reach the file (then and after a failure).
  bool write(const float* data, int64_t frames);
  // Brings the header up to date; the file stays open.
  void sync() { writer.patchHeader(); }
  // Finalises the file; a later open of the same path keeps it under a numbered name.
  void close();

  bool isOpen() const { return writer.isOpen(); }
  bool failed() const { return !failure.empty(); }
  const std::string& failureText() const { return failure; }
  const std::string& path() const { return currentPath; }

private:
  void keepAside();

  WavWriter writer;
  std::string currentPath;
  int32_t rate = 0;
  std::string failure;
  std::string finishedPath;  // the last file this object finished, still under its own name
};

} // namespace ku
