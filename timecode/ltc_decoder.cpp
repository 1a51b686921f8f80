#include "timecode/ltc_decoder.h"

#include <algorithm>
#include <cstring>

namespace ku {
namespace {

// The sync word as it arrives when the tape runs backwards.
constexpr uint8_t kSyncReversed[16] = {1, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0};

} // namespace

LtcDecoder::LtcDecoder(int32_t rate)
    : sampleRate(rate),
      minCell(rate / kFastestCellsPerSecond),
      maxCell(rate / kSlowestCellsPerSecond),
      pole(1.0 - 2.0 * M_PI * 10.0 / rate),
      envelopeDecay(static_cast<float>(1.0 - 1.0 / (0.02 * rate))) {}

void LtcDecoder::reset() {
  sampleCount = 0;
  prevY = 0.0;
  prevX = 0.0;
  filterY = 0.0;
  envelope = 0.0f;
  level = 0;
  lastTransition = -1.0;
  cell = 0.0;
  halfPending = false;
  pendingHalf = 0.0;
  bitCount = 0;
}

void LtcDecoder::transition(double t, LtcDecoded& decoded, bool& completed) {
  const double d = t - lastTransition;
  const bool first = lastTransition < 0.0;
  lastTransition = t;
  if (first) return;

  if (d < 0.4 * minCell || d > 1.2 * maxCell) {
    halfPending = false;  // out of lock; the cell estimate stays
    bitCount = 0;
    return;
  }
  if (cell == 0.0) cell = d;
  if (d > 1.5 * cell) {
    // The signal slowed down, or we had locked onto half cells: start over at this length.
    // (Or a dropout shorter than the longest cell: then the length is wrong, dealt with below.)
    cell = d;
    halfPending = false;
    bitCount = 0;
    return;
  }
  if (d > 0.75 * cell) {
    if (halfPending) {
      // A lone half cell before a full one cannot be a 1 bit: the bits so far are suspect.
      halfPending = false;
      bitCount = 0;
    }
    cell += 0.1 * (d - cell);
    cell = std::clamp(cell, minCell, maxCell);
    pushBit(0, t, decoded, completed);
    return;
  }
  // A dropout between 1.5 cells and the longest cell leaves `cell` far too long (see above); from
  // there a real half cell looks too short, or two of them too short for a bit. Either way the
  // estimate is wrong, not the signal: it is forgotten and measured again, else the decoder would
  // stay deaf until the next dropout.
  if (d < 0.25 * cell) {
    loseCell();
    return;
  }
  if (halfPending) {
    halfPending = false;
    if (pendingHalf + d < 0.75 * cell) {
      loseCell();
      return;
    }
    cell += 0.05 * (2.0 * d - cell);
    cell = std::clamp(cell, minCell, maxCell);
    pushBit(1, t, decoded, completed);
  } else {
    halfPending = true;
    pendingHalf = d;
    cell = std::clamp(cell, minCell, maxCell);
  }
}

void LtcDecoder::loseCell() {
  halfPending = false;
  bitCount = 0;
  cell = 0.0;
}

void LtcDecoder::pushBit(uint8_t bit, double t, LtcDecoded& decoded, bool& completed) {
  std::memmove(bits, bits + 1, kLtcFrameBits - 1);
  bits[kLtcFrameBits - 1] = bit;
  if (bitCount < kLtcFrameBits) ++bitCount;
  if (bitCount < kLtcFrameBits) return;

  bool reverse = false;
  LtcFields fields;
  if (std::memcmp(bits + kLtcFrameBits - 16, kLtcSync, 16) == 0) {
    if (!ltcDecodeBits(bits, fields)) return;
  } else if (std::memcmp(bits, kSyncReversed, 16) == 0) {
    uint8_t backward[kLtcFrameBits];
    for (int32_t i = 0; i < kLtcFrameBits; ++i) backward[i] = bits[kLtcFrameBits - 1 - i];
    if (!ltcDecodeBits(backward, fields)) return;
    reverse = true;
  } else {
    return;
  }
  decoded.fields = fields;
  decoded.endSample = std::llround(t);
  decoded.atMs = 0.0;
  decoded.cellSamples = cell;
  decoded.reverse = reverse;
  completed = true;
  bitCount = 0;
}

} // namespace ku
