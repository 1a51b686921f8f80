#pragma once
// The readers under fuzzing take a path: each input is written into one anonymous in-memory file
// that they open through /proc, so no fuzz run touches the disk. A harness that writes a file
// (the offline render) writes into one the same way.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

namespace ku::fuzz {

// An anonymous in-memory file and the path by which it opens as a regular file.
struct MemoryFile {
  explicit MemoryFile(const char* name) : fd(memfd_create(name, 0)), path("/proc/self/fd/" + std::to_string(fd)) {
    if (fd < 0) __builtin_trap();
  }
  int fd;
  std::string path;
};

inline const std::string& pathWithBytes(const uint8_t* data, size_t size) {
  static const MemoryFile file("fuzz-input");
  if (ftruncate(file.fd, 0) != 0 || pwrite(file.fd, data, size, 0) != static_cast<ssize_t>(size)) __builtin_trap();
  return file.path;
}

} // namespace ku::fuzz
