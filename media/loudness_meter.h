#pragma once
// Integrated loudness, sample peak and true peak of a whole file.
//
// Every channel runs through the two K-weighting biquads (a high shelf, then a high-pass, designed
// for the actual rate), and the weighted mean squares of 100 ms sub-blocks are kept. Gating blocks
// are 400 ms (four sub-blocks, 75 % overlap), gated at -70 LUFS and then 10 LU below the mean of
// what passed. The true peak comes from a polyphase interpolator: 32 Blackman-windowed sinc taps
// per phase, 4 phases below 96 kHz, 2 up to 192 kHz, none from there on. The sinc is centred on a
// tap, so the phases read the signal at the samples themselves and at exact fractions between
// them; the true peak is never below the sample peak.
//
// Input is processed in chunks that never cross a sub-block boundary; the filters run over a chunk
// two channels at a time with their state in registers. The interpolator is skipped for a stretch
// of samples when the largest sample it reads times the filter's largest gain cannot beat the
// peak already found, which leaves the result exactly as if every output had been computed.
//
// All tables and histories are made at construction; feeding allocates only one double per
// completed 100 ms. Built per file and used by one thread.

#include <cstdint>
#include <vector>

namespace ku {

// One biquad, normalised so that a0 = 1.
struct BiquadCoefficients {
  double b0 = 1.0, b1 = 0.0, b2 = 0.0, a1 = 0.0, a2 = 0.0;
};

class LoudnessMeter {
public:
  static constexpr int32_t kTapsPerPhase = 32;

  // rate and channels below 1 are taken as 1.
  LoudnessMeter(int32_t rate, int32_t channels);

  // samples: frames × channels interleaved floats.
  void feed(const float* samples, int64_t frames);

  // The gated loudness in LUFS; false when fewer than four sub-blocks exist or no block passes.
  bool integrated(double& lufs) const;

  double truePeak() const { return truePeak_; }
  double samplePeak() const { return samplePeak_; }

  // The channel's share of the sum: with exactly six channels the fourth is left out and the last
  // two are weighted 1.41; every other channel counts 1.
  double weight(int32_t channel) const;


private:
  static constexpr int32_t kHistory = kTapsPerPhase - 1;

  struct ChannelState {
    double filter[4] = {};          // shelf z1, z2, then high-pass z1, z2
    double history[kHistory] = {};  // the last input samples, oldest first
  };

  // Sample peak and true peak of one channel's n frames (in: its first sample, frames apart by
  // the channel count).
  void peaksOf(ChannelState& state, const float* in, int64_t n);

  int32_t rate;
  int32_t channels;
  BiquadCoefficients shelf_;
  BiquadCoefficients highpass_;
  int32_t oversample_;
  std::vector<double> firTaps;  // per phase, newest sample's tap last
  double firGainBound = 0.0;    // the largest sum of |tap| over the phases
  std::vector<ChannelState> channelStates;
  std::vector<double> weights;
  std::vector<double> line;     // one channel's history followed by the current chunk
  int64_t blockFrames_;
  int64_t blockFill = 0;
  double blockSum = 0.0;
  std::vector<double> blockPowers;
  double truePeak_ = 0.0;
  double samplePeak_ = 0.0;
};

} // namespace ku
