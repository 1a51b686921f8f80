#pragma once
// Placeholder of the mixer's published records: the real mixer replaces this file.

#include <cstdint>

namespace ku {

struct MixSnapshot {
  double clockMs = 0.0;  // must stay the first field: clock readers copy only it
  uint64_t framesRendered = 0;
};

struct OptionalMeters {
  int32_t unused = 0;
};

} // namespace ku
