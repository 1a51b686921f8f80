#pragma once
// Reads linear timecode from the samples of one channel: a DC blocker and a decaying envelope give
// a threshold; level changes across it are transitions, timed at the interpolated zero crossing;
// the intervals between transitions are classified as full bit cells (a 0) or pairs of half cells
// (a 1) against a tracked cell length; the bits enter an 80-bit register, and whenever the sync
// word stands at its end (forward) or its start (reversed tape) the frame is decoded.
//
// One thread at a time. Decoding allocates nothing and is cheap enough for a capture callback.

#include <cmath>
#include <cstdint>

#include "timecode/ltc_frame.h"

namespace ku {

class LtcDecoder {
public:
  explicit LtcDecoder(int32_t sampleRate);

  // One sample; true when it completed a frame, which is written into decoded.
  bool step(float x, LtcDecoded& decoded) {
    bool completed = false;
    process(&x, 1, 1, [&](const LtcDecoded& frame, int64_t) {
      decoded = frame;
      completed = true;
    });
    return completed;
  }

  // Steps `count` samples lying `stride` apart, exactly as step() would, calling
  // onFrame(decoded, index of the sample within this call) for every completed frame. The
  // tracking state stays in registers between transitions: this is the fast path.
  template <class OnFrame>
  void process(const float* samples, int64_t count, int64_t stride, OnFrame&& onFrame) {
    int64_t i = 0;
    while (i < count) {
      // The scan holds the whole tracking state in registers and calls nothing; it stops at the
      // sample after a level flip, and the flip's transition is handled out here.
      double y = 0.0;
      double previous = 0.0;
      i = scan(samples, i, count, stride, y, previous);
      if (i < 0) return;
      // The transition lies at the zero crossing between the previous sample and the flipping
      // one, when they straddle zero.
      double t = static_cast<double>(sampleCount - 1);
      if ((y < 0.0) != (previous < 0.0) && y != previous) t -= y / (y - previous);
      LtcDecoded decoded;
      bool completed = false;
      transition(t, decoded, completed);
      if (completed) onFrame(decoded, i - 1);
    }
  }

  // A transition at time t (in samples); completed says whether it finished a frame.
  void transition(double t, LtcDecoded& decoded, bool& completed);
  // Shifts one bit into the register and looks for a frame.
  void pushBit(uint8_t bit, double t, LtcDecoded& decoded, bool& completed);
  // Back to the initial tracking state; the register keeps its bits.
  void reset();

  int32_t rate() const { return sampleRate; }

  // The bit-cell rates the tracked cell length stays between, in cells per second (80 cells make
  // a frame: from 120 frames a second down to 6). Transitions far outside them drop the lock.
  static constexpr double kFastestCellsPerSecond = 9600.0;
  static constexpr double kSlowestCellsPerSecond = 480.0;

private:
  static constexpr float kSilence = 0.0001f;

  // Steps samples from index `from` until one flips the level between high and low; returns the
  // index after it, with that sample's filtered value and the previous one, or -1 when the
  // samples end without a flip. The state is stored back either way.
  int64_t scan(const float* samples, int64_t from, int64_t count, int64_t stride, double& flipY,
               double& flipPrevious) {
    const double p = pole;
    const float decay = envelopeDecay;
    double fy = filterY;
    double px = prevX;
    double py = prevY;
    float env = envelope;
    int32_t lvl = level;
    int64_t i = from;
    const float* sample = samples + from * stride;
    bool flipped = false;
    for (; i < count; ++i, sample += stride) {
      // A sample that is not a finite number counts as silence: it would otherwise poison the
      // filter memory for the rest of the stream.
      const float raw = *sample;
      const double x = std::isfinite(raw) ? static_cast<double>(raw) : 0.0;
      // DC blocker at about 10 Hz.
      const double y = p * fy + (x - px);
      fy = y;
      px = x;
      // Envelope with a 20 ms decay, in single precision; the threshold follows it.
      const float magnitude = static_cast<float>(std::fabs(y));
      const float decayed = env * decay;
      env = decayed > magnitude ? decayed : magnitude;
      const double previous = py;
      py = y;
      if (env <= kSilence) continue;
      const double threshold = 0.3 * static_cast<double>(env);
      const int32_t next = y > threshold ? 1 : (y < -threshold ? -1 : lvl);
      if (next == lvl) continue;
      flipped = lvl != 0;
      lvl = next;
      if (flipped) {
        flipY = y;
        flipPrevious = previous;
        ++i;
        break;
      }
    }
    filterY = fy;
    prevX = px;
    prevY = py;
    envelope = env;
    level = lvl;
    sampleCount += i - from;
    return flipped ? i : -1;
  }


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
