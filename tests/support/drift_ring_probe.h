#pragma once
// The drift ring's own state, for its tests and those of the extra outputs and live inputs: the
// controller a rule is checked against, without a public field for each in the product.

#include <cstdint>

#include "devices/drift_ring.h"

namespace ku {

struct DriftRingProbe {
#define KU_DRIFT_FIELD(field) \
  static auto& field(DriftRing& r) { return r.field; } \
  static const auto& field(const DriftRing& r) { return r.field; }
  KU_DRIFT_FIELD(targetMs)
  KU_DRIFT_FIELD(tuning)
  KU_DRIFT_FIELD(inRate)
  KU_DRIFT_FIELD(samples)
  KU_DRIFT_FIELD(maxBlock)
  KU_DRIFT_FIELD(resetRequested)
  KU_DRIFT_FIELD(controlRate)
  KU_DRIFT_FIELD(primed)
  KU_DRIFT_FIELD(readPos)
  KU_DRIFT_FIELD(smoothedFill)
  KU_DRIFT_FIELD(correction)
  KU_DRIFT_FIELD(marginMs)
  KU_DRIFT_FIELD(underruns)
  KU_DRIFT_FIELD(overflows)
  KU_DRIFT_FIELD(resyncs)
  KU_DRIFT_FIELD(fillMs)
  KU_DRIFT_FIELD(targetFillMs)
  KU_DRIFT_FIELD(correctionPpm)
  KU_DRIFT_FIELD(integralPpm)
#undef KU_DRIFT_FIELD
  // Frames pushed since configure, and the oldest frame the consumer may still read.
  static uint64_t written(const DriftRing& r) { return static_cast<uint64_t>(r.frames.written()); }
  static int64_t readFloor(const DriftRing& r) { return r.frames.consumed(); }
};

} // namespace ku
