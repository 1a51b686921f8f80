#pragma once
// Placeholder of the stream pool: the real pool replaces this file.

#include <cstdint>

#include "media/stream_slot.h"

namespace ku {


class StreamPool {
public:
  void setTestReadDelayUs(int64_t us) { testReadDelayUs = us; }
  StreamSlot* at(int32_t) { return nullptr; }
  void release(int32_t, bool) {}
  void fillAll() {}
  void closeAll() {}

private:
  int64_t testReadDelayUs = 0;
};

} // namespace ku
