#pragma once
// Placeholder of the live inputs: the real inputs replace this file. No input ever opens.

#include <atomic>
#include <cstdint>

namespace ku {

class InputFeeds {
public:
  void closeAll() {}

  // Audio thread: brings every running input's block up to date; nothing runs here.
  void pullAll(int32_t, int32_t, int64_t) {}
  // Audio thread: a running input's block of the current render, or null.
  const float* block(int32_t) const { return nullptr; }
  int32_t channels(int32_t) const { return 0; }

  std::atomic<int32_t> openCount{0};
  bool offline = false;
  bool testInputsOffered = false;
};

} // namespace ku
