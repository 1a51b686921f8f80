#pragma once
// Finds where new sounds begin in a stream of interleaved float frames.
//
// The stream is folded to mono, cut into Hann-windowed frames of 1024 samples every `hop` samples,
// and each frame's spectral flux (the mean rise of the bin magnitudes over the previous frame) is
// kept in a ring of about a quarter second. A frame is decided half a ring after it was analysed,
// so its threshold (ring median scaled by the sensitivity, and six median absolute deviations)
// sees frames on both sides. Each run of consecutive frames over the threshold yields its strongest
// frame; onsets closer than 60 ms keep the stronger; the list stops at a cap.
//
// All storage is made at construction; feeding never allocates, except to grow the onset list past
// the 256 times reserved up front. Built per scan and used by one thread.

#include <cstdint>
#include <vector>

#include "media/frame_fft.h"

namespace ku {

class OnsetDetector {
public:
  static constexpr int32_t kFrameSize = 1024;

  // sensitivity 0.1..10 and maxOnsets 1..20000, clamped by the caller.
  OnsetDetector(int32_t rate, double sensitivity, int32_t maxOnsets);

  // Feeds interleaved frames; only channels 0 and 1 are heard. Returns false once the list has
  // reached its cap (the rest of the input is then ignored), true otherwise. A null pointer or
  // channels <= 0 changes nothing.
  bool feed(const float* samples, int64_t frames, int32_t channels);

  // Decides the frames still waiting and settles a held peak. Call once at the end of the input.
  void finish();

  // Onset times in ms from the first frame fed, ascending.
  const std::vector<double>& onsetsMs() const { return onsets; }
  bool capped() const { return isCapped; }

  // Time of analysis frame i's centre, in ms from the first frame fed.
  double frameTimeMs(int64_t i) const;

private:
  void analyseFrame(const float* samples);
  void decide(int64_t a);
  void accept(int64_t frameIndex, double flux);
  double ringMedian();
  double ringDeviation(double centre);

  int32_t rate;
  int32_t hop_;
  int32_t ringLen;
  int32_t minGap;
  int32_t maxOnsets;
  double sensitivity;
  FrameFft fft;
  std::vector<double> window;
  std::vector<double> frame;
  std::vector<double> spectrum, previousSpectrum;
  std::vector<float> fifo;
  int64_t fifoRead = 0;
  int64_t fifoFill = 0;
  int64_t framesAnalysed = 0;
  bool hasPrevious = false;
  std::vector<double> fluxRing;
  int64_t ringWrite = 0;
  int64_t ringCount = 0;
  int64_t nextDecide = 0;
  std::vector<double> medianScratch, deviationScratch;
  bool pending = false;
  int64_t pendingFrame = 0;
  double pendingFlux = 0.0;
  bool isCapped = false;
  std::vector<double> onsets;
  int64_t lastFrame = 0;
  double lastFlux = 0.0;
};

} // namespace ku
