#pragma once
// The part of a file that an analysis verb looks at.

namespace ku {

struct RegionQuery {
  bool has = false;     // false: the whole file
  double startMs = 0.0;
  double endMs = 0.0;
};

} // namespace ku
