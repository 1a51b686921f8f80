/*
 * Turns a real frame into bin magnitudes with a complex FFT of half its length. The constructor
 * fills the tables; magnitudes() loads the work arrays, runs transform() in place and combines
 * each bin with its mirror. Both methods overwrite the same arrays, so results read through re()
 * and im() last only until the next call.
 */
#include "media/frame_fft.h"

#include <cassert>
#include <cmath>
#include <numbers>
#include <utility>

namespace ku {

FrameFft::FrameFft(int32_t n)
    : size_(n), half_(n / 2), re_(half_), im_(half_), cosA(half_), sinA(half_), cosB(half_),
      sinB(half_), bitReverse(half_) {
  assert(n >= 4 && (n & (n - 1)) == 0);
  const double pi = std::numbers::pi;
  int32_t bits = 0;
  while ((1 << bits) < half_) ++bits;
  for (int32_t k = 0; k < half_; ++k) {
    cosA[k] = std::cos(2.0 * pi * k / half_);
    sinA[k] = -std::sin(2.0 * pi * k / half_);
    cosB[k] = std::cos(pi * k / half_);
    sinB[k] = -std::sin(pi * k / half_);
    int32_t r = 0;
    // Mirrors the low bits of k: with half_ = 8, 1 (001) maps to 4 (100).
    for (int32_t b = 0; b < bits; ++b) r |= ((k >> b) & 1) << (bits - 1 - b);
    bitReverse[k] = r;
  }
}

void FrameFft::transform() {
  double* xr = re_.data();
  double* xi = im_.data();
  const int32_t m = half_;
  for (int32_t i = 0; i < m; ++i) {
    const int32_t j = bitReverse[i];
    // Each pair is swapped once; without this test the second visit would undo the swap.
    if (i < j) {
      std::swap(xr[i], xr[j]);
      std::swap(xi[i], xi[j]);
    }
  }
  for (int32_t span = 2; span <= m; span *= 2) {
    const int32_t halfSpan = span / 2;
    // One table serves every span: with m = 8 and span = 4, j = 1 reads entry 2, a quarter turn.
    const int32_t stride = m / span;
    for (int32_t block = 0; block < m; block += span) {
      for (int32_t j = 0; j < halfSpan; ++j) {
        const double wr = cosA[stride * j];
        const double wi = sinA[stride * j];
        const int32_t top = block + j;
        const int32_t bottom = top + halfSpan;
        const double tr = wr * xr[bottom] - wi * xi[bottom];
        const double ti = wr * xi[bottom] + wi * xr[bottom];
        xr[bottom] = xr[top] - tr;
        xi[bottom] = xi[top] - ti;
        xr[top] += tr;
        xi[top] += ti;
      }
    }
  }
}

void FrameFft::magnitudes(const double* frame, double* out) {
  for (int32_t k = 0; k < half_; ++k) {
    re_[k] = frame[2 * k];
    im_[k] = frame[2 * k + 1];
  }
  transform();
  // Bin 0 is left out, as its mirror index half_ would lie past the arrays.
  for (int32_t k = 1; k < half_; ++k) {
    const double a = re_[k], b = im_[k];
    const double c = re_[half_ - k], d = im_[half_ - k];
    const double f = cosB[k], g = sinB[k];
    // h and l are the real and imaginary parts of the odd samples' spectrum, which the twiddle
    // rotates before the even samples' part is added.
    const double h = (b + d) * 0.5;
    const double l = -(a - c) * 0.5;
    const double real = (a + c) * 0.5 + f * h - g * l;
    const double imag = (b - d) * 0.5 + g * h + f * l;
    out[k - 1] = std::sqrt(real * real + imag * imag);
  }
}

} // namespace ku
