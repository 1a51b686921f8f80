#pragma once
// The part of a media file that an analysis request covers.

namespace ku {

struct RegionQuery {
  bool has = false;     // false: the whole file
  double startMs = 0.0; // media time
  double endMs = 0.0;
};

} // namespace ku
