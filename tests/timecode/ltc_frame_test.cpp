/*
 * Pins down how a running frame number becomes a timecode label and how a label becomes the 80
 * bits of a frame, in both directions. Hand-worked tables fix single values and edges; round trips
 * then cover whole days and random fields. The decode tests start from what ltcEncodeBits wrote
 * and damage it, so they rest on the layout test before them. Where a name or a frame is refused,
 * the output argument must keep its old value, which the tests check by presetting it.
 */
#include "timecode/ltc_frame.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "support/ltc_fixtures.h"

namespace ku {
namespace {

using test::ltcFramesFromFields;

// Prints a label with ';' before the frames when dropFrame is set, so comparing the text checks
// the flag as well as the digits.
std::string hmsf(const LtcFields& f) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d%c%02d", f.hours, f.minutes, f.seconds,
                f.dropFrame ? ';' : ':', f.frames);
  return buf;
}

// Bits are stored one per byte, and the string lists them in the order of the array, bit 0 first.
std::string bitString(const uint8_t* bits) {
  std::string s;
  for (int i = 0; i < kLtcFrameBits; ++i) s += static_cast<char>('0' + bits[i]);
  return s;
}

void sameFields(const LtcFields& a, const LtcFields& b) {
  EXPECT_EQ(a.hours, b.hours);
  EXPECT_EQ(a.minutes, b.minutes);
  EXPECT_EQ(a.seconds, b.seconds);
  EXPECT_EQ(a.frames, b.frames);
  EXPECT_EQ(a.dropFrame, b.dropFrame);
  EXPECT_EQ(a.colorFrame, b.colorFrame);
  EXPECT_EQ(a.userBits, b.userBits);
}

// Each rate as its frame numbering shows it: the labels per second, the frames of a day, and
// whether labels are dropped.
struct RateCase {
  const char* name;
  LtcRate rate;
  const char* lastOfDay;  // the label of the day's last frame
  int64_t perDay;
  bool drop;
};
// Drop-frame skips two labels in each minute except every tenth: 54 * 2 = 108 an hour, 2592 a day,
// and 2592000 - 2592 = 2589408.
constexpr RateCase kRates[] = {
    {"24", kLtc24, "23:59:59:23", 2073600, false},
    {"25", kLtc25, "23:59:59:24", 2160000, false},
    {"29.97df", kLtc2997Drop, "23:59:59;29", 2589408, true},
    {"29.97", kLtc2997, "23:59:59:29", 2592000, false},
    {"30", kLtc30, "23:59:59:29", 2592000, false},
};

TEST(LtcRate, NamesAreExactAndRoundTrip) {
  for (const RateCase& c : kRates) {
    SCOPED_TRACE(c.name);
    LtcRate rate = kLtc24;
    ASSERT_TRUE(ltcRateFromName(c.name, rate));
    EXPECT_EQ(rate, c.rate);
    EXPECT_STREQ(ltcRateName(c.rate), c.name);
  }
  // Wrong case, stray spaces, a longer spelling and mere parts of a name: only an exact match
  // counts.
  for (const char* bad : {"29.97DF", " 25", "25 ", "25.0", "", "df", "2"}) {
    LtcRate rate = kLtc2997;
    EXPECT_FALSE(ltcRateFromName(bad, rate)) << '"' << bad << '"';
    // A refused name leaves the caller's rate as it was.
    EXPECT_EQ(rate, kLtc2997);
  }
}

TEST(LtcRate, DayLengthLabelsAndDropFlagOfEachRate) {
  for (const RateCase& c : kRates) {
    SCOPED_TRACE(c.name);
    const LtcFields last = ltcFieldsFromFrames(c.perDay - 1, c.rate);
    EXPECT_EQ(hmsf(last), c.lastOfDay);
    EXPECT_EQ(last.dropFrame, c.drop);
    // The frame after the day's last one wraps to midnight, and the drop flag stays with the rate.
    EXPECT_EQ(hmsf(ltcFieldsFromFrames(c.perDay, c.rate)), c.drop ? "00:00:00;00" : "00:00:00:00");
  }
}

TEST(LtcRate, UnknownValueActsAsThirtyButPrintsAsTwentyFive) {
  const auto odd = static_cast<LtcRate>(7);
  EXPECT_STREQ(ltcRateName(odd), "25");
  EXPECT_STREQ(ltcRateName(static_cast<LtcRate>(-1)), "25");
  // 1800 frames make one minute at 30 a second with no label dropped; by the 25 that the name
  // suggests they would read 00:01:12:00.
  EXPECT_EQ(hmsf(ltcFieldsFromFrames(1800, odd)), "00:01:00:00");
  EXPECT_EQ(hmsf(ltcFieldsFromFrames(2592000 - 1, odd)), "23:59:59:29");
  EXPECT_EQ(hmsf(ltcFieldsFromFrames(2592000, odd)), "00:00:00:00");
  EXPECT_EQ(ltcFramesFromFields(ltcFieldsFromFrames(1800, odd), odd), 1800);
}

TEST(LtcFrameNumbers, KnownFrames) {
  // Numbers outside the day wrap, negative ones too: -2160000 - 25 is 25 frames before midnight,
  // 23:59:59:00. At drop-frame, minute 0 holds 1800 frames and the next nine 1798 each, so frame
  // 1800 reads 00:01:00;02 and minute 10 starts at 1800 + 9 * 1798 = 17982 with no label skipped.
  const struct {
    int64_t n;
    LtcRate rate;
    const char* expected;
  } cases[] = {
      {-1, kLtc25, "23:59:59:24"},
      {2160000, kLtc25, "00:00:00:00"},
      {2160000 * 3 + 26, kLtc25, "00:00:01:01"},
      {-2160000 - 25, kLtc25, "23:59:59:00"},
      {1799, kLtc2997Drop, "00:00:59;29"},
      {1800, kLtc2997Drop, "00:01:00;02"},
      {1801, kLtc2997Drop, "00:01:00;03"},
      {3597, kLtc2997Drop, "00:01:59;29"},
      {3598, kLtc2997Drop, "00:02:00;02"},
      {17981, kLtc2997Drop, "00:09:59;29"},
      {17982, kLtc2997Drop, "00:10:00;00"},
      {17982 + 1800, kLtc2997Drop, "00:11:00;02"},
      {2589407, kLtc2997Drop, "23:59:59;29"},
      {2589408, kLtc2997Drop, "00:00:00;00"},
      {-1, kLtc2997Drop, "23:59:59;29"},
      {1800, kLtc2997, "00:01:00:00"},
      {86399 * 24 + 23, kLtc24, "23:59:59:23"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.n) + " at " + ltcRateName(c.rate));
    const LtcFields f = ltcFieldsFromFrames(c.n, c.rate);
    EXPECT_EQ(hmsf(f), c.expected);
    EXPECT_FALSE(f.colorFrame);
    EXPECT_EQ(f.userBits, 0u);
  }
}

TEST(LtcFrameNumbers, FieldsBackToFrames) {
  LtcFields f;
  f.minutes = 1;
  f.frames = 2;
  // 1 * 1800 + 2 = 1802 labels, less the two dropped at minute 1, gives 1800. The fields'
  // dropFrame is not set here, so the rate passed in decides.
  EXPECT_EQ(ltcFramesFromFields(f, kLtc2997Drop), 1800);
  f = LtcFields{};
  f.minutes = 10;
  // 18000 labels less two for each of the minutes 1 to 9 gives 17982; minute 10 drops none.
  EXPECT_EQ(ltcFramesFromFields(f, kLtc2997Drop), 17982);
  f = LtcFields{};
  f.hours = 1;
  EXPECT_EQ(ltcFramesFromFields(f, kLtc25), 90000);
}

// Every frame of the day at drop-frame (the intricate rate), a sweep of the others.
TEST(LtcFrameNumbers, WholeDayRoundTrips) {
  for (const RateCase& c : kRates) {
    SCOPED_TRACE(c.name);
    // 7 shares no factor with 24, 25 or 30, so the sweep still meets every frame number within a
    // second.
    const int64_t stride = c.rate == kLtc2997Drop ? 1 : 7;
    for (int64_t n = 0; n < c.perDay; n += stride) {
      const LtcFields f = ltcFieldsFromFrames(n, c.rate);
      if (ltcFramesFromFields(f, c.rate) != n) {
        // FAIL leaves the test at the first mismatch, where an EXPECT in this loop could print
        // millions.
        FAIL() << "frame " << n << " reads " << hmsf(f);
      }
    }
  }
}

TEST(LtcBits, LayoutOfAFullFrame) {
  LtcFields f;
  f.hours = 12;
  f.minutes = 34;
  f.seconds = 56;
  f.frames = 27;
  f.dropFrame = true;
  f.colorFrame = true;
  uint8_t bits[kLtcFrameBits];
  // Digits go out with the lowest bit first: 27 frames become units 7 as "1110" and tens 2 as
  // "01".
  ltcEncodeBits(f, false, bits);
  // frames units 7, user, frames tens 2, drop, colour, user, seconds units 6, user, seconds tens
  // 5, polarity, user, minutes units 4, user, minutes tens 3, 0, user, hours units 2, user, hours
  // tens 1, 0, 0, user, sync. The frame holds 28 ones without the polarity bit: it stays 0.
  const std::string expected = std::string("1110") + "0000" + "01" + "1" + "1" + "0000" + "0110" +
                               "0000" + "101" + "0" + "0000" + "0010" + "0000" + "110" + "0" +
                               "0000" + "0100" + "0000" + "10" + "0" + "0" + "0000" +
                               "0011111111111101";
  EXPECT_EQ(bitString(bits), expected);

  // One 1 fewer (frame units 6) makes the polarity bit 1, at 27, or at 59 for "25".
  f.frames = 26;
  ltcEncodeBits(f, false, bits);
  EXPECT_EQ(bits[27], 1);
  EXPECT_EQ(bits[59], 0);
  // The flag only moves the polarity bit; the place it leaves goes back to 0.
  ltcEncodeBits(f, true, bits);
  EXPECT_EQ(bits[27], 0);
  EXPECT_EQ(bits[59], 1);
}

TEST(LtcBits, PolarityOfTheZeroFrame) {
  uint8_t bits[kLtcFrameBits];
  ltcEncodeBits(LtcFields{}, false, bits);
  // With all fields zero only the 13 ones of the sync word remain, an odd count, so the polarity
  // bit is set to make it 14.
  EXPECT_EQ(bits[27], 1);
  EXPECT_EQ(bits[59], 0);
  ltcEncodeBits(LtcFields{}, true, bits);
  EXPECT_EQ(bits[27], 0);
  EXPECT_EQ(bits[59], 1);
}

TEST(LtcBits, UserBitPositions) {
  // User bits sit in eight groups of four, one after every four other bits: bit k lands at 8 * (k
  // / 4) + 4 + k % 4. Bit 5 goes to 8 + 4 + 1 = 13, and bit 31 to 56 + 4 + 3 = 63.
  const struct {
    int k;
    int position;
  } cases[] = {{0, 4}, {3, 7}, {4, 12}, {5, 13}, {8, 20}, {12, 28}, {16, 36}, {20, 44}, {24, 52},
               {28, 60}, {31, 63}};
  for (const auto& c : cases) {
    LtcFields f;
    f.userBits = 1u << c.k;
    uint8_t bits[kLtcFrameBits];
    ltcEncodeBits(f, true, bits);
    EXPECT_EQ(bits[c.position], 1) << "user bit " << c.k;
    int ones = 0;
    // Stops at 64, where the sync word begins.
    for (int i = 0; i < 64; ++i) ones += bits[i];
    // With the 13 ones of the sync word the count is even already: no polarity bit.
    EXPECT_EQ(ones, 1) << "user bit " << c.k << " and nothing else";
  }
}

TEST(LtcBits, EncodeThenDecodeReturnsEveryField) {
  // A fixed seed, so a failure comes back with the same fields on the next run.
  std::mt19937 random(12);
  for (int i = 0; i < 20000; ++i) {
    LtcFields f;
    f.hours = static_cast<int32_t>(random() % 24);
    f.minutes = static_cast<int32_t>(random() % 60);
    f.seconds = static_cast<int32_t>(random() % 60);
    // Up to 29 whatever is25 says: the bits do not tell the decoder the rate, so it accepts the
    // widest range.
    f.frames = static_cast<int32_t>(random() % 30);
    f.dropFrame = (random() & 1) != 0;
    f.colorFrame = (random() & 1) != 0;
    f.userBits = static_cast<uint32_t>(random());
    const bool is25 = (random() & 1) != 0;
    uint8_t bits[kLtcFrameBits];
    ltcEncodeBits(f, is25, bits);
    int ones = 0;
    for (uint8_t b : bits) ones += b;
    // The polarity bit makes the ones of all 80 bits even, whichever of its two places it takes.
    ASSERT_EQ(ones % 2, 0) << hmsf(f);
    LtcFields back;
    ASSERT_TRUE(ltcDecodeBits(bits, back)) << hmsf(f);
    sameFields(back, f);
  }
}

TEST(LtcBits, DecodeRefusesInvalidFrames) {
  const auto encode = [](int32_t h, int32_t m, int32_t s, int32_t fr, uint8_t* bits) {
    LtcFields f;
    f.hours = h;
    f.minutes = m;
    f.seconds = s;
    f.frames = fr;
    ltcEncodeBits(f, false, bits);
  };
  LtcFields untouched;
  // A marker: a refused decode must not write to its output, so the 7 has to survive.
  untouched.hours = 7;
  uint8_t bits[kLtcFrameBits];

  // The highest frame number accepted, next to the refused 30 below.
  encode(0, 0, 0, 29, bits);
  LtcFields f = untouched;
  ASSERT_TRUE(ltcDecodeBits(bits, f));
  EXPECT_EQ(f.frames, 29);

  // Each value still fits the bits of its digits, such as tens 6 in three bits, so the encoder can
  // write it and the refusal must come from the decoder's range check.
  const struct {
    const char* what;
    int32_t h, m, s, fr;
  } refused[] = {
      {"frames 30", 0, 0, 0, 30},
      {"hours 24", 24, 0, 0, 0},
      {"seconds tens 6", 0, 0, 60, 0},
      {"minutes tens 6", 0, 60, 0, 0},
  };
  for (const auto& c : refused) {
    encode(c.h, c.m, c.s, c.fr, bits);
    f = untouched;
    EXPECT_FALSE(ltcDecodeBits(bits, f)) << c.what;
    EXPECT_EQ(f.hours, 7) << c.what;
  }

  // Units digits above 9, written straight into the bits.
  for (const int unitsAt : {0, 16, 32, 48}) {
    encode(0, 0, 0, 0, bits);
    // Offsets 1 and 3 weigh 2 and 8. Four bits can hold up to 15, but a decimal digit ends at 9.
    bits[unitsAt + 1] = 1;
    bits[unitsAt + 3] = 1;  // 10
    f = untouched;
    EXPECT_FALSE(ltcDecodeBits(bits, f)) << "units at " << unitsAt;
  }

  // Each of the 16 sync bits is flipped alone, so a decoder that compares only part of the word
  // would be caught.
  for (int i = 64; i < 80; ++i) {
    encode(1, 2, 3, 4, bits);
    bits[i] ^= 1;
    EXPECT_FALSE(ltcDecodeBits(bits, f)) << "sync bit " << i;
    encode(1, 2, 3, 4, bits);
    // Where a 1 belongs, a byte of 2 must not pass as merely nonzero: the sync word is compared by
    // exact value.
    if (bits[i] == 1) {
      bits[i] = 2;
      EXPECT_FALSE(ltcDecodeBits(bits, f)) << "sync byte " << i << " holding 2";
    }
  }
  // f was last reset before this loop, so one check covers all its refused calls.
  EXPECT_EQ(f.hours, 7);

  // Bits that carry nothing are ignored, and parity is not checked.
  encode(1, 2, 3, 4, bits);
  // 27 and 59 are the two places of the polarity bit; 43 and 58 are the constant zeros after the
  // minutes and hours tens.
  for (const int ignored : {27, 43, 58, 59}) bits[ignored] ^= 1;
  ASSERT_TRUE(ltcDecodeBits(bits, f));
  EXPECT_EQ(hmsf(f), "01:02:03:04");
}

} // namespace
} // namespace ku
