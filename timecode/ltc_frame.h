#pragma once
// Linear timecode frames: the five frame rates, the conversion between a running frame number and
// the fields of a frame (drop-frame numbering at 29.97 fps), and the packing of those fields into
// the 80 bits sent on the line. Pure functions without state; safe on any thread, the audio thread
// included (nothing here allocates).
//
// An 80-bit frame is held as 80 bytes, one per bit with the value 0 or 1, index 0 being the first
// bit on the line; multi-bit numbers are least significant bit first.

#include <cstdint>
#include <string_view>

namespace ku {

enum LtcRate : int32_t {
  kLtc24 = 0,
  kLtc25 = 1,
  kLtc2997Drop = 2,
  kLtc2997 = 3,
  kLtc30 = 4,
};

// One frame's content.
struct LtcFields {
  int32_t hours = 0;
  int32_t minutes = 0;
  int32_t seconds = 0;
  int32_t frames = 0;
  bool dropFrame = false;
  bool colorFrame = false;
  uint32_t userBits = 0;
};

// One frame read from audio.
struct LtcDecoded {
  LtcFields fields;
  int64_t endSample = 0;     // sample (from the start of decoding) of the transition ending the frame
  double atMs = 0.0;         // steady-clock time that sample was captured; 0 when decoding a file
  double cellSamples = 0.0;  // bit-cell length in samples at that moment
  bool reverse = false;      // the frame was read backwards
};

inline constexpr int32_t kLtcFrameBits = 80;
// The sync word in bits 64-79, in line order.
inline constexpr uint8_t kLtcSync[16] = {0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 1};

// True and the rate for exactly "24", "25", "29.97df", "29.97" or "30"; false with rate untouched.
bool ltcRateFromName(std::string_view text, LtcRate& rate);
// The wire name; a value outside the enumeration prints as "25".
const char* ltcRateName(LtcRate rate);

// The real frame rate (30000/1001 at both 29.97 rates) and the frames in a day. A value outside
// the enumeration behaves as "30" in each of these and in the conversions below.
double ltcFps(LtcRate rate);
int64_t ltcFramesPerDay(LtcRate rate);

// Fields of frame number n, wrapped into the day (negative numbers count back from its end).
LtcFields ltcFieldsFromFrames(int64_t n, LtcRate rate);

// Packs the fields into 80 bits with even parity; the polarity bit is bit 59 when is25, else 27.
void ltcEncodeBits(const LtcFields& fields, bool is25, uint8_t bits[kLtcFrameBits]);
// True and the fields when the 80 bytes hold a valid frame; false with fields untouched otherwise.
bool ltcDecodeBits(const uint8_t bits[kLtcFrameBits], LtcFields& fields);

} // namespace ku
