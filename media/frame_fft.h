#pragma once
// Real FFT of one frame of N samples through an N/2-point complex radix-2 FFT: the frame is packed
// as complex pairs, transformed, then split into the N-point spectrum with a second set of
// twiddles. All tables and work arrays are made at construction; transform and magnitudes never
// allocate. One thread at a time.

#include <cstdint>
#include <vector>

namespace ku {

class FrameFft {
public:
  // n: the real frame length, a power of two of at least 4.
  explicit FrameFft(int32_t n);

  int32_t size() const { return size_; }
  int32_t half() const { return half_; }

  // Work arrays of the complex FFT, half() values each.
  double* re() { return re_.data(); }
  double* im() { return im_.data(); }

  // In-place complex FFT of re()/im() (no scaling).
  void transform();

  // Magnitudes of bins 1 .. N/2 - 1 of the real frame (N values) into out (N/2 - 1 values).
  // Uses re()/im() as scratch.
  void magnitudes(const double* frame, double* out);

private:
  int32_t size_;
  int32_t half_;
  std::vector<double> re_, im_;
  std::vector<double> cosA, sinA;  // twiddles of the half-length FFT
  std::vector<double> cosB, sinB;  // twiddles that split the packed result
  std::vector<int32_t> bitReverse;
};

} // namespace ku
