#include "media/onset_detector.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

namespace ku {
namespace {

constexpr int32_t kBins = OnsetDetector::kFrameSize / 2 - 1;  // direct current and Nyquist left out
// Room for one frame plus the largest hop and some slack, so the unread part is moved to the front
// at most once per few hops.
constexpr int32_t kFifoLen = 2304;
constexpr double kFluxFloor = 1e-6;

// The lower middle element of values[0..count) after a partial selection; reorders values.
double lowerMedian(double* values, int64_t count) {
  double* middle = values + (count - 1) / 2;
  std::nth_element(values, middle, values + count);
  return *middle;
}

} // namespace

OnsetDetector::OnsetDetector(int32_t rate_, double sensitivity_, int32_t maxOnsets_)
    : rate(std::max(rate_, 1)), hop_(rate_ >= 96000 ? 512 : 256), maxOnsets(maxOnsets_),
      sensitivity(sensitivity_), fft(kFrameSize), window(kFrameSize), frame(kFrameSize),
      spectrum(kBins), previousSpectrum(kBins), fifo(kFifoLen) {
  ringLen = static_cast<int32_t>(std::lround(0.25 * rate / hop_));
  if (ringLen < 4) ringLen = 3;
  minGap = std::max(1, static_cast<int32_t>(std::ceil(0.06 * rate / hop_)));
  fluxRing.assign(ringLen, 0.0);
  medianScratch.assign(ringLen, 0.0);
  deviationScratch.assign(ringLen, 0.0);
  for (int32_t i = 0; i < kFrameSize; ++i)
    window[i] = (1.0 - std::cos(2.0 * std::numbers::pi * i / (kFrameSize - 1))) * 0.5;
  onsets.reserve(static_cast<size_t>(std::min(std::max(maxOnsets, 1), 256)));
}

double OnsetDetector::frameTimeMs(int64_t i) const {
  return static_cast<double>(kFrameSize / 2 + hop_ * i) * 1000.0 / rate;
}

bool OnsetDetector::feed(const float* samples, int64_t frames, int32_t channels) {
  if (samples == nullptr || channels <= 0 || isCapped) return !isCapped;
  int64_t done = 0;
  while (done < frames) {
    if (fifoFill == kFifoLen) {
      const int64_t unread = fifoFill - fifoRead;
      std::memmove(fifo.data(), fifo.data() + fifoRead, static_cast<size_t>(unread) * sizeof(float));
      fifoRead = 0;
      fifoFill = unread;
    }
    const int64_t n = std::min(frames - done, kFifoLen - fifoFill);
    const float* in = samples + done * channels;
    float* out = fifo.data() + fifoFill;
    if (channels >= 2) {
      for (int64_t i = 0; i < n; ++i) out[i] = (in[i * channels] + in[i * channels + 1]) * 0.5f;
    } else {
      std::memcpy(out, in, static_cast<size_t>(n) * sizeof(float));
    }
    fifoFill += n;
    done += n;
    while (fifoFill - fifoRead >= kFrameSize) {
      analyseFrame(fifo.data() + fifoRead);
      fifoRead += hop_;
      if (isCapped) return false;
    }
  }
  return true;
}

void OnsetDetector::analyseFrame(const float* samples) {
  const int64_t i = framesAnalysed;
  for (int32_t k = 0; k < kFrameSize; ++k) frame[k] = samples[k] * window[k];
  fft.magnitudes(frame.data(), spectrum.data());
  double flux = 0.0;
  if (hasPrevious) {
    // Written as a test on the rise rather than max(0, rise) so that a NaN bin (from a non-finite
    // input sample) adds nothing: the ring then never holds NaN, which the median selections
    // could not order.
    for (int32_t k = 0; k < kBins; ++k) {
      const double rise = spectrum[k] - previousSpectrum[k];
      if (rise > 0.0) flux += rise;
    }
    flux /= kBins;
  }
  fluxRing[ringWrite] = flux;
  ringWrite = (ringWrite + 1) % ringLen;
  ringCount = std::min<int64_t>(ringLen, ringCount + 1);
  framesAnalysed = i + 1;  // decide() finds frame i as the newest in the ring
  if (nextDecide <= i - ringLen / 2) {
    decide(nextDecide);
    ++nextDecide;
  }
  spectrum.swap(previousSpectrum);
  hasPrevious = true;
}

double OnsetDetector::ringMedian() {
  const int64_t start = (ringWrite + ringLen - ringCount) % ringLen;
  for (int64_t k = 0; k < ringCount; ++k) medianScratch[k] = fluxRing[(start + k) % ringLen];
  return lowerMedian(medianScratch.data(), ringCount);
}

double OnsetDetector::ringDeviation(double centre) {
  const int64_t start = (ringWrite + ringLen - ringCount) % ringLen;
  for (int64_t k = 0; k < ringCount; ++k)
    deviationScratch[k] = std::fabs(fluxRing[(start + k) % ringLen] - centre);
  return lowerMedian(deviationScratch.data(), ringCount);
}

void OnsetDetector::decide(int64_t a) {
  // The newest analysed frame's flux sits just before ringWrite; frame a lies (newest - a) before.
  const int64_t back = (framesAnalysed - 1) - a;
  const double d = fluxRing[((ringWrite - 1 - back) % ringLen + ringLen) % ringLen];
  const double m = ringMedian();
  const double mad = ringDeviation(m);
  const bool candidate = d > kFluxFloor && d > m * (1.0 + 1.5 * sensitivity) && d >= 6.0 * mad;
  if (candidate) {
    if (!pending || d > pendingFlux) {
      pending = true;
      pendingFrame = a;
      pendingFlux = d;
    }
  } else if (pending) {
    pending = false;
    accept(pendingFrame, pendingFlux);
  }
}

void OnsetDetector::accept(int64_t frameIndex, double flux) {
  if (static_cast<int64_t>(onsets.size()) >= maxOnsets) {
    isCapped = true;
    return;
  }
  if (!onsets.empty() && frameIndex - lastFrame < minGap) {
    if (flux > lastFlux) {
      onsets.back() = frameTimeMs(frameIndex);
      lastFrame = frameIndex;
      lastFlux = flux;
    }
    return;
  }
  onsets.push_back(frameTimeMs(frameIndex));
  lastFrame = frameIndex;
  lastFlux = flux;
  if (static_cast<int64_t>(onsets.size()) >= maxOnsets) isCapped = true;
}

void OnsetDetector::finish() {
  // No frame is analysed here, so every frame still waiting keeps its value in the ring.
  for (int64_t f = nextDecide; f < framesAnalysed; ++f) decide(f);
  nextDecide = framesAnalysed;
  if (pending) {
    pending = false;
    accept(pendingFrame, pendingFlux);
  }
}

} // namespace ku
