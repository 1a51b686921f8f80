/*
 * Checks FrameFft against a direct DFT at frame sizes 4, 16 and 1024. One test fills the
 * half-length complex buffers and transforms them in place; the other passes a real frame and
 * compares its magnitudes. Fixed seeds repeat the same input.
 */
#include "media/frame_fft.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>
#include <vector>

namespace ku {
namespace {

using Complex = std::complex<double>;

std::vector<Complex> naiveDft(const std::vector<Complex>& x) {
  const size_t n = x.size();
  std::vector<Complex> out(n);
  for (size_t k = 0; k < n; ++k) {
    Complex sum = 0.0;
    // Reducing k * t modulo n keeps the angle within one turn, so large products cost no
    // precision: n = 8 and k = t = 7 give 49 % 8 = 1.
    for (size_t t = 0; t < n; ++t) sum += x[t] * std::polar(1.0, -2.0 * M_PI * double(k * t % n) / double(n));
    out[k] = sum;
  }
  return out;
}

class FrameFftTest : public ::testing::TestWithParam<int32_t> {};

TEST_P(FrameFftTest, ComplexTransformMatchesNaiveDft) {
  const int32_t n = GetParam();
  FrameFft fft(n);
  ASSERT_EQ(fft.half(), n / 2);
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> dist(-1.0, 1.0);
  std::vector<Complex> x(static_cast<size_t>(fft.half()));
  for (int32_t k = 0; k < fft.half(); ++k) {
    x[k] = {dist(rng), dist(rng)};
    fft.re()[k] = x[k].real();
    fft.im()[k] = x[k].imag();
  }
  fft.transform();
  const auto expected = naiveDft(x);
  for (int32_t k = 0; k < fft.half(); ++k) {
    EXPECT_NEAR(fft.re()[k], expected[k].real(), 1e-9) << "bin " << k;
    EXPECT_NEAR(fft.im()[k], expected[k].imag(), 1e-9) << "bin " << k;
  }
}

TEST_P(FrameFftTest, RealFrameMagnitudesMatchNaiveDft) {
  const int32_t n = GetParam();
  FrameFft fft(n);
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> dist(-1.0, 1.0);
  std::vector<double> frame(static_cast<size_t>(n));
  std::vector<Complex> x(static_cast<size_t>(n));
  for (int32_t i = 0; i < n; ++i) x[i] = frame[i] = dist(rng);
  // Slot k - 1 holds bin k, without bins 0 and n / 2: n = 4 leaves one slot. No magnitude is
  // negative, so an unwritten slot fails.
  std::vector<double> magnitudes(static_cast<size_t>(n / 2 - 1), -1.0);
  fft.magnitudes(frame.data(), magnitudes.data());
  const auto expected = naiveDft(x);
  for (int32_t k = 1; k < n / 2; ++k)
    EXPECT_NEAR(magnitudes[k - 1], std::abs(expected[k]), 1e-9) << "bin " << k;
}

INSTANTIATE_TEST_SUITE_P(Sizes, FrameFftTest, ::testing::Values(4, 16, 1024));

} // namespace
} // namespace ku
