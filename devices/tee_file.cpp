/*
 * Records audio frames to one file at a time, moving an earlier recording to a numbered name when
 * its path is opened again. An open with unchanged path and format continues the running file;
 * otherwise that file is finished first. After a close, the remembered path lets the next open
 * find the recording to move.
 */
#include "devices/tee_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <sys/stat.h>

#include "common/log.h"

namespace ku {
namespace {

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

} // namespace

std::string numberedPath(const std::string& path, int32_t number) {
  const std::string suffix = "." + std::to_string(number);
  const size_t dot = path.rfind('.');
  const size_t separator = path.find_last_of("/\\");
  // A dot before the last separator belongs to a directory: with number 2, "a.b/tee" becomes
  // "a.b/tee.2", while "a/tee.wav" becomes "a/tee.2.wav".
  if (dot == std::string::npos || (separator != std::string::npos && dot < separator)) {
    return path + suffix;
  }
  return path.substr(0, dot) + suffix + path.substr(dot);
}

// Renames the finished file at `currentPath` (or `finishedPath`) to the first free numbered name.
void TeeFile::keepAside() {
  // Chosen before finalize, while the writer's open state still tells which path applies.
  const std::string from = writer.isOpen() ? currentPath : finishedPath;
  writer.finalize();
  finishedPath.clear();
  if (from.empty() || !exists(from)) return;
  for (int32_t n = 1; n < 100000; ++n) {
    const std::string to = numberedPath(from, n);
    if (exists(to)) continue;
    if (std::rename(from.c_str(), to.c_str()) != 0) {
      logError("could not keep %s as %s: %s", from.c_str(), to.c_str(), std::strerror(errno));
    }
    return;
  }
}

bool TeeFile::open(const std::string& path, int32_t sampleRate, int32_t channels,
                   std::string& error) {
  if (writer.isOpen() && path == currentPath && sampleRate == rate &&
      channels == writer.channelCount()) {
    return true;
  }
  if (writer.isOpen()) {
    if (path == currentPath) {
      keepAside();
    } else {
      writer.finalize();
    }
  } else if (path == finishedPath) {
    keepAside();
  }
  failure.clear();
  if (!writer.open(path, sampleRate, channels, error)) return false;
  currentPath = path;
  rate = sampleRate;
  return true;
}

bool TeeFile::write(const float* data, int64_t frames) {
  if (!writer.isOpen() || failed()) return false;
  if (writer.writeFrames(data, frames)) return true;
  // Saved before patchHeader, whose own file calls could change errno.
  const int code = errno;
  failure = code != 0 ? std::strerror(code) : "the write failed";
  writer.patchHeader();
  return false;
}

void TeeFile::close() {
  if (!writer.isOpen()) return;
  writer.finalize();
  // Lets a later open of this path keep the recording aside.
  finishedPath = currentPath;
}

} // namespace ku
