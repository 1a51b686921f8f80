#pragma once
// Reads linear timecode from the samples of one channel: a DC blocker and a decaying envelope give
// a threshold; level changes across it are transitions, timed at the interpolated zero crossing;
// the intervals between transitions are classified as full bit cells (a 0) or pairs of half cells
// (a 1) against a tracked cell length; the bits enter an 80-bit register, and whenever the sync
// word stands at its end (forward) or its start (reversed tape) the frame is decoded.
//
// One thread at a time; step() allocates nothing and is cheap enough to run on a capture callback.

#include <cmath>
#include <cstdint>

#include "timecode/ltc_frame.h"

namespace ku {

class LtcDecoder {
public:
  explicit LtcDecoder(int32_t sampleRate);

  // One sample; true when it completed a frame, which is written into decoded.
  bool step(float x, LtcDecoded& decoded) {
    // A sample that is not a finite number counts as silence: it would otherwise poison the
    // filter memory for the rest of the stream.
    const double in = std::isfinite(x) ? x : 0.0;
    // DC blocker at about 10 Hz.
    const double y = pole * filterY + (in - prevX);
    filterY = y;
    prevX = in;
    // Envelope with a 20 ms decay; the threshold follows it.
    const float magnitude = static_cast<float>(std::fabs(y));
    const float decayed = envelope * envelopeDecay;
    envelope = decayed > magnitude ? decayed : magnitude;
    bool completed = false;
    if (envelope > kSilence) {
      const double threshold = 0.3 * static_cast<double>(envelope);
      const int32_t next = y > threshold ? 1 : (y < -threshold ? -1 : level);
      if (next != level) {
        if (level != 0) completed = transitionAt(y, decoded);
        level = next;
      }
    }
    prevY = y;
    ++sampleCount;
    return completed;
  }

  // A transition at time t (in samples); completed says whether it finished a frame.
  void transition(double t, LtcDecoded& decoded, bool& completed);
  // Shifts one bit into the register and looks for a frame.
  void pushBit(uint8_t bit, double t, LtcDecoded& decoded, bool& completed);
  // Back to the initial tracking state; the register keeps its bits.
  void reset();

  int32_t rate() const { return sampleRate; }
  double minCellSamples() const { return minCell; }
  double maxCellSamples() const { return maxCell; }

private:
  static constexpr float kSilence = 0.0001f;

  bool transitionAt(double y, LtcDecoded& decoded);
  // Out of lock with the cell length to be measured again.
  void loseCell();

  int32_t sampleRate;
  double minCell;
  double maxCell;
  int64_t sampleCount = 0;
  double prevY = 0.0;
  double prevX = 0.0;
  double filterY = 0.0;
  double pole;
  float envelope = 0.0f;
  float envelopeDecay;
  int32_t level = 0;
  double lastTransition = -1.0;
  double cell = 0.0;
  bool halfPending = false;
  double pendingHalf = 0.0;  // length of the pending half cell
  uint8_t bits[kLtcFrameBits] = {};
  int32_t bitCount = 0;
};

} // namespace ku
