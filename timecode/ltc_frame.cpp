#include "timecode/ltc_frame.h"

#include <cstring>

namespace ku {
namespace {

struct RateInfo {
  const char* name;
  int32_t nominal;
  double fps;
  bool drop;
  int64_t framesPerDay;
};

constexpr double kNtscFps = 30000.0 / 1001.0;

constexpr RateInfo kRates[] = {
    {"24", 24, 24.0, false, 2073600},
    {"25", 25, 25.0, false, 2160000},
    {"29.97df", 30, kNtscFps, true, 2589408},
    {"29.97", 30, kNtscFps, false, 2592000},
    {"30", 30, 30.0, false, 2592000},
};

// Unknown values act as "30" everywhere except in their printed name.
const RateInfo& infoOf(LtcRate rate) {
  return (rate >= kLtc24 && rate <= kLtc30) ? kRates[rate] : kRates[kLtc30];
}

// Drop-frame numbering: labels 00 and 01 are skipped at the start of every minute except each
// tenth, i.e. 17982 real frames per ten minutes, 1798 in each minute after the first.
constexpr int64_t kDropTenMinutes = 17982;
constexpr int64_t kDropMinute = 1798;

// Where each field's digits sit in the frame: bit offset and width of the units and the tens.
struct DigitPlace {
  int32_t unitsAt;
  int32_t tensAt;
  int32_t tensBits;
};
constexpr DigitPlace kFramesPlace{0, 8, 2};
constexpr DigitPlace kSecondsPlace{16, 24, 3};
constexpr DigitPlace kMinutesPlace{32, 40, 3};
constexpr DigitPlace kHoursPlace{48, 56, 2};

constexpr int32_t kDropBit = 10;
constexpr int32_t kColorBit = 11;
constexpr int32_t kPolarityBit = 27;
constexpr int32_t kPolarityBit25 = 59;
constexpr int32_t kSyncAt = 64;

void putNumber(uint8_t* bits, int32_t at, int32_t width, uint32_t value) {
  for (int32_t i = 0; i < width; ++i) bits[at + i] = static_cast<uint8_t>((value >> i) & 1u);
}

int32_t getNumber(const uint8_t* bits, int32_t at, int32_t width) {
  int32_t value = 0;
  for (int32_t i = 0; i < width; ++i) value |= (bits[at + i] & 1) << i;
  return value;
}

void putDigits(uint8_t* bits, DigitPlace place, int32_t value) {
  putNumber(bits, place.unitsAt, 4, static_cast<uint32_t>(value % 10));
  putNumber(bits, place.tensAt, place.tensBits, static_cast<uint32_t>(value / 10));
}

// User bit k sits in the k/4-th four-bit group, the groups at 4, 12, 20, ..., 60.
int32_t userBitPosition(int32_t k) { return 4 + 8 * (k / 4) + (k % 4); }

} // namespace

bool ltcRateFromName(std::string_view text, LtcRate& rate) {
  for (int32_t i = 0; i <= kLtc30; ++i) {
    if (text == kRates[i].name) {
      rate = static_cast<LtcRate>(i);
      return true;
    }
  }
  return false;
}

const char* ltcRateName(LtcRate rate) {
  return (rate >= kLtc24 && rate <= kLtc30) ? kRates[rate].name : kRates[kLtc25].name;
}

double ltcFps(LtcRate rate) { return infoOf(rate).fps; }
int64_t ltcFramesPerDay(LtcRate rate) { return infoOf(rate).framesPerDay; }

LtcFields ltcFieldsFromFrames(int64_t n, LtcRate rate) {
  const RateInfo& info = infoOf(rate);
  int64_t d = ((n % info.framesPerDay) + info.framesPerDay) % info.framesPerDay;
  if (info.drop) {
    const int64_t q = d / kDropTenMinutes;
    const int64_t r = d % kDropTenMinutes;
    d += 18 * q;
    if (r >= 2) d += 2 * ((r - 2) / kDropMinute);
  }
  const int64_t e = info.nominal;
  LtcFields fields;
  fields.hours = static_cast<int32_t>(d / (3600 * e));
  fields.minutes = static_cast<int32_t>((d / (60 * e)) % 60);
  fields.seconds = static_cast<int32_t>((d / e) % 60);
  fields.frames = static_cast<int32_t>(d % e);
  fields.dropFrame = info.drop;
  return fields;
}

void ltcEncodeBits(const LtcFields& fields, bool is25, uint8_t bits[kLtcFrameBits]) {
  std::memset(bits, 0, kLtcFrameBits);
  putDigits(bits, kFramesPlace, fields.frames);
  putDigits(bits, kSecondsPlace, fields.seconds);
  putDigits(bits, kMinutesPlace, fields.minutes);
  putDigits(bits, kHoursPlace, fields.hours);
  bits[kDropBit] = fields.dropFrame ? 1 : 0;
  bits[kColorBit] = fields.colorFrame ? 1 : 0;
  for (int32_t k = 0; k < 32; ++k) bits[userBitPosition(k)] = static_cast<uint8_t>((fields.userBits >> k) & 1u);
  std::memcpy(bits + kSyncAt, kLtcSync, sizeof kLtcSync);
  // The polarity bit makes the number of ones even, so that every frame ends on the same phase.
  int32_t ones = 0;
  for (int32_t i = 0; i < kLtcFrameBits; ++i) ones += bits[i];
  bits[is25 ? kPolarityBit25 : kPolarityBit] = static_cast<uint8_t>(ones & 1);
}

bool ltcDecodeBits(const uint8_t bits[kLtcFrameBits], LtcFields& fields) {
  if (std::memcmp(bits + kSyncAt, kLtcSync, sizeof kLtcSync) != 0) return false;
  const int32_t frameUnits = getNumber(bits, kFramesPlace.unitsAt, 4);
  const int32_t frameTens = getNumber(bits, kFramesPlace.tensAt, kFramesPlace.tensBits);
  const int32_t secondUnits = getNumber(bits, kSecondsPlace.unitsAt, 4);
  const int32_t secondTens = getNumber(bits, kSecondsPlace.tensAt, kSecondsPlace.tensBits);
  const int32_t minuteUnits = getNumber(bits, kMinutesPlace.unitsAt, 4);
  const int32_t minuteTens = getNumber(bits, kMinutesPlace.tensAt, kMinutesPlace.tensBits);
  const int32_t hourUnits = getNumber(bits, kHoursPlace.unitsAt, 4);
  const int32_t hourTens = getNumber(bits, kHoursPlace.tensAt, kHoursPlace.tensBits);
  const int32_t hours = 10 * hourTens + hourUnits;
  // The bits carry no rate, so the frame limit is that of the fastest one.
  const int32_t frames = 10 * frameTens + frameUnits;
  if (frameUnits > 9 || secondUnits > 9 || minuteUnits > 9 || hourUnits > 9) return false;
  if (secondTens > 5 || minuteTens > 5 || hours >= 24 || frames >= 30) return false;

  fields.hours = hours;
  fields.minutes = 10 * minuteTens + minuteUnits;
  fields.seconds = 10 * secondTens + secondUnits;
  fields.frames = frames;
  fields.dropFrame = (bits[kDropBit] & 1) != 0;
  fields.colorFrame = (bits[kColorBit] & 1) != 0;
  uint32_t user = 0;
  for (int32_t k = 0; k < 32; ++k) user |= static_cast<uint32_t>(bits[userBitPosition(k)] & 1) << k;
  fields.userBits = user;
  return true;
}

} // namespace ku
