#include "media/loudness_meter.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

namespace ku {
namespace {

constexpr int32_t kTaps = LoudnessMeter::kTapsPerPhase;
constexpr int64_t kChunkFrames = 1024;
// Stretch of samples over which the interpolator may be skipped as a whole.
constexpr int64_t kPeakStretch = 64;
static_assert(kPeakStretch >= LoudnessMeter::kTapsPerPhase - 1, "a stretch must cover the history");
constexpr double kAbsoluteGateLufs = -70.0;
constexpr double kRelativeGateLu = 10.0;

// The hot loops are compiled twice, for the baseline processor and for one with AVX and FMA; the
// loader picks the one this processor runs. Not under ThreadSanitizer: the loader calls the
// picking function before the sanitizer's runtime is up, and its instrumentation crashes there.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__SANITIZE_THREAD__)
#define KU_WITH_FMA_CLONE __attribute__((target_clones("fma", "default")))
#else
#define KU_WITH_FMA_CLONE
#endif

double blockLoudness(double power) { return -0.691 + 10.0 * std::log10(power); }

// The interpolator's inner loop. Eight consecutive outputs of every phase are worked on at once so
// that the additions of one output form short independent chains.
using Vec4 = double __attribute__((vector_size(32)));

template <int Phases>
[[gnu::always_inline]] inline double interpolatedPeak(const double* line, int64_t n,
                                                      const double* taps, double peak) {
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    Vec4 acc[Phases][2] = {};
    for (int32_t j = 0; j < kTaps; ++j) {
      Vec4 x0, x1;  // unaligned loads
      std::memcpy(&x0, line + i + j, sizeof x0);
      std::memcpy(&x1, line + i + j + 4, sizeof x1);
      for (int p = 0; p < Phases; ++p) {
        const double c = taps[p * kTaps + j];
        acc[p][0] += c * x0;
        acc[p][1] += c * x1;
      }
    }
    for (int p = 0; p < Phases; ++p)
      for (int h = 0; h < 2; ++h)
        for (int u = 0; u < 4; ++u) {
          const double v = std::fabs(acc[p][h][u]);
          if (v > peak) peak = v;  // a NaN never becomes the peak
        }
  }
  for (; i < n; ++i)
    for (int p = 0; p < Phases; ++p) {
      double sum = 0.0;
      for (int32_t j = 0; j < kTaps; ++j) sum += line[i + j] * taps[p * kTaps + j];
      const double v = std::fabs(sum);
      if (v > peak) peak = v;
    }
  return peak;
}

// line holds n + kTaps - 1 samples; output i is the interpolation ending at line[i + kTaps - 1].
KU_WITH_FMA_CLONE
double interpolatedPeakOf(const double* line, int64_t n, const double* taps, int32_t phases,
                          double peak) {
  switch (phases) {
    case 4: return interpolatedPeak<4>(line, n, taps, peak);
    case 2: return interpolatedPeak<2>(line, n, taps, peak);
    default: return interpolatedPeak<1>(line, n, taps, peak);
  }
}

// Both K-weighting biquads (transposed direct form II) over n frames of interleaved input, for
// one channel (T = double) or two neighbouring channels at once (T = Vec2, one per lane, so the
// two recursions overlap). z holds shelf z1, z2, high-pass z1, z2. Returns the sum of the squared
// output.
using Vec2 = double __attribute__((vector_size(16)));

template <typename T, typename Load>
[[gnu::always_inline]] inline T kWeightedEnergy(const BiquadCoefficients& s, const BiquadCoefficients& h,
                                                T (&z)[4], int64_t n, Load load) {
  T s1 = z[0], s2 = z[1], h1 = z[2], h2 = z[3];
  T sum{};
  for (int64_t i = 0; i < n; ++i) {
    const T x = load(i);
    const T y1 = s.b0 * x + s1;
    s1 = s.b1 * x - s.a1 * y1 + s2;
    s2 = s.b2 * x - s.a2 * y1;
    const T y2 = h.b0 * y1 + h1;
    h1 = h.b1 * y1 - h.a1 * y2 + h2;
    h2 = h.b2 * y1 - h.a2 * y2;
    sum += y2 * y2;
  }
  z[0] = s1;
  z[1] = s2;
  z[2] = h1;
  z[3] = h2;
  return sum;
}

KU_WITH_FMA_CLONE
double kWeightedEnergyOne(const BiquadCoefficients& s, const BiquadCoefficients& h, double (&z)[4],
                          const float* in, int32_t stride, int64_t n) {
  return kWeightedEnergy<double>(s, h, z, n, [in, stride](int64_t i) {
    return static_cast<double>(in[i * stride]);
  });
}

KU_WITH_FMA_CLONE
void kWeightedEnergyTwo(const BiquadCoefficients& s, const BiquadCoefficients& h, double (&za)[4],
                        double (&zb)[4], const float* in, int32_t stride, int64_t n, double (&sums)[2]) {
  Vec2 z[4];
  for (int k = 0; k < 4; ++k) z[k] = Vec2{za[k], zb[k]};
  const Vec2 sum = kWeightedEnergy<Vec2>(s, h, z, n, [in, stride](int64_t i) {
    return Vec2{static_cast<double>(in[i * stride]), static_cast<double>(in[i * stride + 1])};
  });
  for (int k = 0; k < 4; ++k) {
    za[k] = z[k][0];
    zb[k] = z[k][1];
  }
  sums[0] = sum[0];
  sums[1] = sum[1];
}

} // namespace

LoudnessMeter::LoudnessMeter(int32_t rate_, int32_t channels_)
    : rate(std::max(rate_, 1)), channels(std::max(channels_, 1)) {
  // Bilinear transforms of the two analogue prototypes; the constants are pi times the corner
  // frequencies.
  {
    const double k = std::tan(5284.078578647628 / rate);
    const double q = 0.7071752369554196;
    const double vh = 1.5848647011308556;
    const double vb = 1.2587209302325617;
    const double a0 = 1.0 + k / q + k * k;
    shelf_.b0 = (vh + vb * k / q + k * k) / a0;
    shelf_.b1 = 2.0 * (k * k - vh) / a0;
    shelf_.b2 = (vh - vb * k / q + k * k) / a0;
    shelf_.a1 = 2.0 * (k * k - 1.0) / a0;
    shelf_.a2 = (1.0 - k / q + k * k) / a0;
  }
  {
    const double k = std::tan(119.8061151453059 / rate);
    const double q = 0.5003270373238773;
    const double a0 = 1.0 + k / q + k * k;
    highpass_.b0 = 1.0;
    highpass_.b1 = -2.0;
    highpass_.b2 = 1.0;
    highpass_.a1 = 2.0 * (k * k - 1.0) / a0;
    highpass_.a2 = (1.0 - k / q + k * k) / a0;
  }

  oversample_ = rate < 96000 ? 4 : rate < 192000 ? 2 : 1;
  if (oversample_ > 1) {
    // A Blackman-windowed sinc centred on a tap, not between two: phase 0 then passes the input
    // samples through unchanged and the others interpolate at exact quarter (or half) sample
    // offsets. Centred between taps, every phase interpolated at an offset of an eighth and the
    // sample points themselves were never looked at, so the true peak could read below the sample
    // peak, and near the band edge the interpolated points could overshoot the signal's peak. The
    // window spans total + 1 points; its last one is 0 and needs no tap.
    const int32_t total = kTaps * oversample_;
    const double span = total;
    const double pi = std::numbers::pi;
    std::vector<double> c(total);
    for (int32_t i = 0; i < total; ++i) {
      const double x = (i - span / 2.0) / oversample_;
      const double sinc = x == 0.0 ? 1.0 : std::sin(pi * x) / (pi * x);
      c[i] = sinc * (0.42 - 0.5 * std::cos(2.0 * pi * i / span) + 0.08 * std::cos(4.0 * pi * i / span));
    }
    // Each phase is normalised to a DC gain of 1 and stored oldest-sample-first, so that it lines
    // up with the history as it lies in memory.
    firTaps.assign(static_cast<size_t>(total), 0.0);
    for (int32_t p = 0; p < oversample_; ++p) {
      double sum = 0.0;
      for (int32_t j = 0; j < kTaps; ++j) sum += c[p + j * oversample_];
      if (sum == 0.0) sum = 1.0;
      double gain = 0.0;
      for (int32_t j = 0; j < kTaps; ++j) {
        const double tap = c[p + j * oversample_] / sum;
        firTaps[p * kTaps + (kTaps - 1 - j)] = tap;
        gain += std::fabs(tap);
      }
      firGainBound = std::max(firGainBound, gain);
    }
    // Room for the rounding of a 32-term sum, so that a skipped stretch could never have won.
    firGainBound *= 1.0 + 1e-9;
  }

  channelStates.resize(static_cast<size_t>(channels));
  weights.resize(static_cast<size_t>(channels));
  for (int32_t c = 0; c < channels; ++c) weights[c] = weight(c);
  line.assign(static_cast<size_t>(kHistory + kChunkFrames), 0.0);
  blockFrames_ = std::max<int64_t>(1, std::llround(0.1 * rate));
}

double LoudnessMeter::weight(int32_t channel) const {
  if (channels != 6) return 1.0;
  if (channel == 3) return 0.0;
  return channel >= 4 ? 1.41 : 1.0;
}

void LoudnessMeter::feed(const float* samples, int64_t frames) {
  if (samples == nullptr) return;
  int64_t done = 0;
  while (done < frames) {
    const int64_t n = std::min({frames - done, blockFrames_ - blockFill, kChunkFrames});
    const float* in = samples + done * channels;

    for (int32_t c = 0; c < channels; c += 2) {
      double sums[2] = {0.0, 0.0};
      if (c + 1 < channels) {
        kWeightedEnergyTwo(shelf_, highpass_, channelStates[c].filter, channelStates[c + 1].filter,
                           in + c, channels, n, sums);
      } else {
        sums[0] = kWeightedEnergyOne(shelf_, highpass_, channelStates[c].filter, in + c, channels, n);
      }
      for (int32_t k = 0; k < 2 && c + k < channels; ++k)
        if (weights[c + k] != 0.0) blockSum += weights[c + k] * sums[k];
    }

    for (int32_t c = 0; c < channels; ++c) peaksOf(channelStates[c], in + c, n);

    blockFill += n;
    done += n;
    if (blockFill == blockFrames_) {
      blockPowers.push_back(blockSum / static_cast<double>(blockFrames_));
      blockFill = 0;
      blockSum = 0.0;
    }
  }
}

void LoudnessMeter::peaksOf(ChannelState& state, const float* in, int64_t n) {
  std::memcpy(line.data(), state.history, sizeof state.history);
  double* chunk = line.data() + kHistory;
  // The largest magnitude of each stretch of the chunk, and of the history before it.
  double stretchPeaks[kChunkFrames / kPeakStretch + 1];
  double previous = 0.0;
  for (double h : state.history) previous = std::max(previous, std::fabs(h));
  const int64_t stretches = (n + kPeakStretch - 1) / kPeakStretch;
  double peak = 0.0;
  for (int64_t k = 0; k < stretches; ++k) {
    double stretchPeak = 0.0;
    const int64_t end = std::min(n, (k + 1) * kPeakStretch);
    for (int64_t i = k * kPeakStretch; i < end; ++i) {
      const double x = in[i * channels];
      chunk[i] = x;
      const double a = std::fabs(x);
      if (a > stretchPeak) stretchPeak = a;  // a NaN never becomes the peak
    }
    stretchPeaks[k] = stretchPeak;
    peak = std::max(peak, stretchPeak);
  }
  if (peak > samplePeak_) samplePeak_ = peak;

  if (oversample_ == 1) {
    truePeak_ = samplePeak_;
  } else {
    for (int64_t k = 0; k < stretches; ++k) {
      // A stretch's outputs read its own samples and the kHistory before it, all within the
      // previous stretch (or the history): their magnitudes bound what the stretch can reach.
      const double reach = std::max(previous, stretchPeaks[k]);
      previous = stretchPeaks[k];
      if (reach * firGainBound <= truePeak_) continue;
      const int64_t start = k * kPeakStretch;
      truePeak_ = interpolatedPeakOf(line.data() + start, std::min(kPeakStretch, n - start),
                                     firTaps.data(), oversample_, truePeak_);
    }
  }
  // Whatever the filter makes of a stretch, the signal reaches at least its own samples.
  truePeak_ = std::max(truePeak_, samplePeak_);
  std::memcpy(state.history, line.data() + n, sizeof state.history);
}

bool LoudnessMeter::integrated(double& lufs) const {
  const size_t n = blockPowers.size();
  if (n < 4) return false;
  double keptSum = 0.0;
  int64_t kept = 0;
  for (size_t i = 3; i < n; ++i) {
    const double p =
        (blockPowers[i - 3] + blockPowers[i - 2] + blockPowers[i - 1] + blockPowers[i]) / 4.0;
    if (p > 0.0 && blockLoudness(p) > kAbsoluteGateLufs) {
      keptSum += p;
      ++kept;
    }
  }
  if (kept == 0) return false;
  const double gate = blockLoudness(keptSum / static_cast<double>(kept)) - kRelativeGateLu;
  double passedSum = 0.0;
  int64_t passed = 0;
  for (size_t i = 3; i < n; ++i) {
    const double p =
        (blockPowers[i - 3] + blockPowers[i - 2] + blockPowers[i - 1] + blockPowers[i]) / 4.0;
    if (p > 0.0 && blockLoudness(p) > kAbsoluteGateLufs && blockLoudness(p) > gate) {
      passedSum += p;
      ++passed;
    }
  }
  if (passed == 0) return false;
  lufs = blockLoudness(passedSum / static_cast<double>(passed));
  return true;
}

} // namespace ku
