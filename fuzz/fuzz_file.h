#pragma once
// The readers under fuzzing take a path: each input is written into one anonymous in-memory file
// that they open through /proc, so no fuzz run touches the disk.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

namespace ku::fuzz {

inline const std::string& pathWithBytes(const uint8_t* data, size_t size) {
  static const int fd = memfd_create("fuzz-input", 0);
  static const std::string path = "/proc/self/fd/" + std::to_string(fd);
  if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) __builtin_trap();
  return path;
}

} // namespace ku::fuzz
