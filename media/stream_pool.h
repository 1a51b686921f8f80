#pragma once
// Placeholder of the stream pool: the real pool replaces this file.

#include <cstdint>

#include "media/stream_slot.h"

namespace ku {

class StreamPool {
public:
  void setTestReadDelayUs(int64_t us) { testReadDelayUs = us; }
  // Any thread, the audio thread included: the slot, or null for an index outside 0..31.
  StreamSlot* at(int32_t index) { return index >= 0 && index < 32 ? &slots[index] : nullptr; }
  void release(int32_t, bool) {}
  void fillAll() {}
  void closeAll() {}

private:
  StreamSlot slots[32];
  int64_t testReadDelayUs = 0;
};

} // namespace ku
