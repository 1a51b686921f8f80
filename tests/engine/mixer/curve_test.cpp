/*
 * Checks how a fade gets its value, from the inside out. A curve or a table of points turns
 * progress into a share, a ramp uses that share to move between its two ends over a span of
 * frames, and the mixer reads a voice's parameter from its ramp or, without one, from its base
 * value. Each layer is called directly, so no audio is rendered.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "engine/mixer/curve.h"
#include "engine/mixer/mixer.h"

namespace ku {
namespace {

TEST(CurveShape, ValuesOfEachCurve) {
  struct Case {
    Curve curve;
    double x;
    double expected;
  };
  // The S-curve is (3 - 2x)x², so 0.25 gives 2.5 * 0.0625 = 0.15625. A curve number outside the
  // enum falls back to linear.
  const Case cases[] = {
      {kCurveLinear, 0.3, 0.3},
      {kCurveSCurve, 0.25, (3.0 - 0.5) * 0.0625},
      {kCurveSCurve, 0.5, 0.5},
      {kCurveSCurve, 1.0, 1.0},
      {kCurveLogarithmic, 0.0, 0.0},
      {kCurveLogarithmic, 0.5, (1.0 - std::exp(-2.0)) / (1.0 - std::exp(-4.0))},
      {kCurveCustom, 0.4, 0.4},  // no table: linear
      {static_cast<Curve>(7), 0.6, 0.6},
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(curveShape(c.x, c.curve), c.expected) << "curve " << c.curve << " x " << c.x;
  }
  // The logarithmic shape ends at exactly 1.
  EXPECT_EQ(curveShape(1.0, kCurveLogarithmic), 1.0);
}

TEST(CurveShape, CustomTable) {
  CurveTable none;
  CurveTable one;
  one.count = 1;
  one.points[0] = 0.9f;
  CurveTable straight;
  straight.count = 2;
  straight.points[1] = 1.0f;
  CurveTable peak;
  peak.count = 3;
  peak.points[1] = 1.0f;
  CurveTable fine;
  fine.count = 65;
  for (int k = 0; k < 65; ++k) fine.points[k] = static_cast<float>(k * k) / 4096.0f;

  EXPECT_EQ(tableShare(nullptr, 0.3), 0.3);
  EXPECT_EQ(tableShare(&none, 0.3), 0.3);
  EXPECT_EQ(tableShare(&one, 0.3), 0.3);
  EXPECT_DOUBLE_EQ(tableShare(&straight, 0.25), 0.25);
  // Points are evenly spaced over 0 to 1: with three, 0.25 lands at position 0.5, halfway between
  // 0 and 1.
  EXPECT_DOUBLE_EQ(tableShare(&peak, 0.25), 0.5);
  EXPECT_DOUBLE_EQ(tableShare(&peak, 0.75), 0.5);
  EXPECT_EQ(tableShare(&fine, 0.5), fine.points[32]);
  // Progress outside 0 to 1 takes the nearest end point, and NaN takes the first, so no index
  // leaves the table.
  EXPECT_EQ(tableShare(&peak, -1.0), 0.0);
  EXPECT_EQ(tableShare(&peak, std::numeric_limits<double>::quiet_NaN()), 0.0);
  EXPECT_EQ(tableShare(&peak, 1.0), 0.0);
  EXPECT_EQ(tableShare(&fine, 2.0), fine.points[64]);

  FadeRamp ramp{true, kCurveCustom, 0.0, 2.0, 0, 100, &peak};
  // The shape is the share alone, not yet scaled to the ramp's end of 2. At frame 25 the share is
  // 0.5, hence 0 + 2 * 0.5 = 1.
  EXPECT_DOUBLE_EQ(shapeAt(ramp, 0.5), 1.0);
  EXPECT_DOUBLE_EQ(rampValue(ramp, 25), 1.0);
}

TEST(FadeRampValue, BoundsAndProgress) {
  FadeRamp inactive;
  EXPECT_EQ(rampValue(inactive, 10), 1.0);

  const FadeRamp ramp{true, kCurveLinear, 0.2, 1.0, 100, 200, nullptr};
  EXPECT_EQ(rampValue(ramp, 50), 0.2);
  EXPECT_EQ(rampValue(ramp, 100), 0.2);
  // Halfway between frames 100 and 200: 0.2 + 0.8 * 0.5.
  EXPECT_DOUBLE_EQ(rampValue(ramp, 150), 0.6);
  EXPECT_EQ(rampValue(ramp, 200), 1.0);
  EXPECT_EQ(rampValue(ramp, 1000), 1.0);

  // A ramp without length: `from` before its frame, `to` from that frame on.
  const FadeRamp step{true, kCurveLinear, 0.5, 0.0, 300, 300, nullptr};
  EXPECT_EQ(rampValue(step, 299), 0.5);
  EXPECT_EQ(rampValue(step, 300), 0.0);
}

TEST(FadeRampValue, ParameterValueFallsBackToTheBase) {
  Voice voice;
  voice.volume = 0.7;
  EXPECT_EQ(Mixer::paramValue(voice, kFadeVolume, 10), 0.7);
  EXPECT_EQ(Mixer::paramValue(voice, kFadePan, 10), 0.0);  // pan defaults to the centre
  EXPECT_EQ(Mixer::paramValue(voice, kFadeTrim, 10), 1.0);
  voice.rate = 1.5;
  EXPECT_EQ(Mixer::paramValue(voice, kFadeRate, 10), 1.5);
  EXPECT_EQ(Mixer::paramValue(voice, static_cast<FadeParam>(9), 10), 1.5);  // any other index is the rate

  voice.params[kFadePan] = FadeRamp{true, kCurveLinear, -1.0, 1.0, 0, 100, nullptr};
  EXPECT_DOUBLE_EQ(Mixer::paramValue(voice, kFadePan, 25), -0.5);
  EXPECT_EQ(Mixer::paramValue(voice, kFadePan, 500), 1.0);  // a finished ramp keeps giving its end
}

} // namespace
} // namespace ku
