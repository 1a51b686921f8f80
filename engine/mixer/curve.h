#pragma once
// Fade shapes and the timed ramp of one value. Pure; safe on the audio thread (no allocation, no
// lock, no state).

#include <cmath>
#include <cstdint>

namespace ku {

enum Curve : int32_t {
  kCurveLinear = 0,
  kCurveSCurve = 1,
  kCurveLogarithmic = 2,
  kCurveCustom = 3,
};

inline constexpr int32_t kMaxCurvePoints = 65;

// A custom fade shape: 0 (none) or 2..kMaxCurvePoints points from 0 to 1 at equal steps of progress.
struct CurveTable {
  int32_t count = 0;
  float points[kMaxCurvePoints] = {};
};

// The timed change of one value, in output frames. A ramp that has run out stays active and keeps
// giving `to`.
struct FadeRamp {
  bool active = false;
  Curve curve = kCurveLinear;
  double from = 0.0;
  double to = 0.0;
  int64_t startFrame = 0;
  int64_t endFrame = 0;
  const CurveTable* table = nullptr;  // the shape when curve is custom; owned by the mixer's voice
};

// A custom shape at progress x; no table (or fewer than 2 points) is the linear shape.
double tableShare(const CurveTable* table, double x);

// The shape of `curve` at progress x (0..1). Custom without a table and unknown values are linear.
inline double curveShape(double x, Curve curve) {
  // The divisor is this exact double so that the logarithmic shape ends at exactly 1.
  static const double kLogDivisor = 1.0 - std::exp(-4.0);
  switch (curve) {
    case kCurveSCurve: return (3.0 - 2.0 * x) * x * x;
    case kCurveLogarithmic: return (1.0 - std::exp(-4.0 * x)) / kLogDivisor;
    case kCurveCustom: return tableShare(nullptr, x);
    default: return x;
  }
}

// The shape of the ramp's curve at x; a custom ramp reads its table.
inline double shapeAt(const FadeRamp& ramp, double x) {
  return ramp.curve == kCurveCustom ? tableShare(ramp.table, x) : curveShape(x, ramp.curve);
}

// The ramp's value at an output frame, whether or not it is active. A frame at or after the end
// gives `to` even when the ramp has no length.
inline double rampAt(const FadeRamp& ramp, int64_t frame) {
  if (ramp.endFrame <= frame) return ramp.to;
  if (frame <= ramp.startFrame) return ramp.from;
  const int64_t span = ramp.endFrame - ramp.startFrame;
  const double x = span < 1 ? 1.0
                            : static_cast<double>(frame - ramp.startFrame) / static_cast<double>(span);
  return ramp.from + (ramp.to - ramp.from) * shapeAt(ramp, x);
}

// A multiplicative ramp (fade-in, stop fade, pause fade) at an output frame: 1 when inactive.
inline double rampValue(const FadeRamp& ramp, int64_t frame) {
  return ramp.active ? rampAt(ramp, frame) : 1.0;
}

} // namespace ku
