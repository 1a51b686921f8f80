#pragma once
// Counts the heap allocations the calling thread makes while a probe is alive, for checking that
// real-time paths (the timecode render and capture callback) never allocate. It listens to the
// sanitizer runtime's allocator hooks, so it works in the sanitizer builds the suites run in;
// available() is false elsewhere.

#include <cstdint>

namespace ku::test {

class AllocationProbe {
public:
  AllocationProbe();
  ~AllocationProbe();
  AllocationProbe(const AllocationProbe&) = delete;
  AllocationProbe& operator=(const AllocationProbe&) = delete;

  int64_t count() const;
  static bool available();
};

} // namespace ku::test
