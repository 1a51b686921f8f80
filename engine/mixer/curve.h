#pragma once
// Fade shapes and the timed ramp of one value. Pure; safe on the audio thread.

#include <cstdint>

namespace ku {

enum Curve : int32_t {
  kCurveLinear = 0,
  kCurveSCurve = 1,
  kCurveLogarithmic = 2,
  kCurveCustom = 3,
};

// A custom fade shape: 0 (none) or 2..65 points from 0 to 1 at equal steps of progress.
struct CurveTable {
  int32_t count = 0;
  float points[65] = {};
};

// The timed change of one value, in output frames.
struct FadeRamp {
  bool active = false;
  Curve curve = kCurveLinear;
  double from = 0.0;
  double to = 0.0;
  int64_t startFrame = 0;
  int64_t endFrame = 0;
  const CurveTable* table = nullptr;  // the shape when curve is custom; owned by the mixer's voice
};

} // namespace ku
