/*
 * Opens AIFF and AIFF-C files through openAiffSource and checks the reported format, the decoded
 * samples, seeking and the text of each refusal. Hand-made files are built from the inside out:
 * comm and ssnd go through chunk, which adds size and padding, and form wraps the result, so a
 * case can spoil one field while the rest stays valid. The fixture writes each of these to a
 * numbered file of its own before opening it. Files written by ffmpeg are compared with ffmpeg's
 * own decoding, with no tolerance, while hand-made ones are compared with values worked out in the
 * tables.
 */
#include "media/aiff_source.h"

#include <cmath>
#include <cstring>
#include <gtest/gtest.h>

#include "support/format_fixtures.h"
#include "support/test_support.h"

namespace ku {
namespace {

using test::formats::be;
using test::formats::Bytes;
using test::formats::cat;
using test::formats::text;

// The 80-bit extended encoding of a finite positive rate.
Bytes extended(double rate) {
  // frexp and the 80-bit format normalise differently: frexp gives a fraction in [0.5, 1), the
  // format wants a mantissa in [1, 2). The exponent below is therefore one less than the one frexp
  // returns.
  int exponent = 0;
  const double fraction = std::frexp(rate, &exponent); // rate = fraction × 2^exponent, fraction in [0.5, 1)
  // A fraction of at least 0.5 sets the top bit, which this format stores explicitly, and one
  // below 1 keeps the product within 64 bits.
  const auto mantissa = static_cast<uint64_t>(std::ldexp(fraction, 64));
  // 16383 is the exponent bias. For 8000 = 0.9765625 × 2^13 the exponent field is 16383 + 12 =
  // 0x400B and the mantissa is 0xFA followed by seven zero bytes.
  return cat({be(static_cast<uint64_t>(16383 + exponent - 1), 2), be(mantissa, 8)});
}

// The size field counts the body without the pad byte. A body of 3 bytes says 3 but takes 12 bytes
// in the file, header included.
Bytes chunk(const char* id, const Bytes& body) {
  Bytes out = cat({text(id), be(body.size(), 4), body});
  if (body.size() % 2 == 1) out.push_back(0);
  return out;
}

// Without a tag the body has the 18 bytes of plain AIFF. With one it grows to 24: four tag bytes,
// then an empty compression name padded to two bytes. The tag is copied by length, not as a C
// string, so "ab\0\0" keeps its zero bytes.
Bytes comm(int channels, uint32_t frames, int bits, const Bytes& rate, const char* tag = nullptr) {
  Bytes body = cat({be(static_cast<uint64_t>(channels), 2), be(frames, 4), be(static_cast<uint64_t>(bits), 2), rate});
  if (tag != nullptr) body = cat({body, Bytes(tag, tag + 4), Bytes{0, 0}});
  return chunk("COMM", body);
}

// The offset field says how many bytes lie between the 8-byte prefix and the first sample. That
// gap is filled with a non-zero value, so a reader that ignores the offset returns a wrong first
// sample instead of silence.
Bytes ssnd(const Bytes& samples, uint32_t offset = 0) {
  return chunk("SSND", cat({be(offset, 4), be(0, 4), Bytes(offset, 0xEE), samples}));
}

// The FORM size counts the four type bytes and the chunks, but not its own 8-byte header.
Bytes form(const char* type, const Bytes& chunks) {
  return cat({text("FORM"), be(4 + chunks.size(), 4), text(type), chunks});
}

// Either source is set, or it is null and error holds the reason.
struct Opened {
  std::unique_ptr<Source> source;
  std::string error;
};

// Gives each test a temporary directory and a way to turn bytes into an opened source.
class AiffSourceTest : public ::testing::Test {
protected:
  // Works for files that open and for files that are refused; the caller checks source. The check
  // inside is an EXPECT because an ASSERT can't be used in a function that returns a value.
  Opened open(const Bytes& bytes) {
    const std::string path = dir.file("case" + std::to_string(++count) + ".aif");
    test::writeFileBytes(path, bytes);
    Opened opened;
    // Starts at a value other than the expected one, so the check below passes only if
    // openAiffSource has written to it.
    SourceError kind = kSourceErrorOpen;
    opened.source = openAiffSource(path, opened.error, &kind);
    EXPECT_EQ(kind, kSourceErrorNone) << "AIFF failures are decoder-level ones";
    return opened;
  }

  test::TempDir dir;
  // Raised before use, so the cases of a table get case1.aif, case2.aif and so on, and none
  // overwrites another's file.
  int count = 0;
};

// A deterministic, full-scale 3-channel signal that exercises every bit of every sample size.
std::vector<float> noise(size_t frames, int channels) {
  // Samples are interleaved, so the vector holds frames × channels values.
  std::vector<float> out(frames * static_cast<size_t>(channels));
  uint32_t state = 12345;
  for (float& v : out) {
    // Unsigned arithmetic wraps at 2^32, which is well defined and gives the same sequence on
    // every run.
    state = state * 1664525u + 1013904223u;
    // Reading the state as signed and dividing by 2^31 spreads the values over -1 to 1, so both
    // signs and the high bits are exercised.
    v = static_cast<float>(static_cast<int32_t>(state)) / 2147483648.0f;
  }
  return out;
}

// ffmpeg is both writer and reference here. Three channels give frame sizes that are not powers of
// two, so an error in the frame arithmetic shows up as shifted samples.
TEST_F(AiffSourceTest, ReadsEveryCodingThatFfmpegWritesAsFfmpegDecodesIt) {
  const std::string wav = dir.file("source.wav");
  test::writeFloatWav(wav, 44100, 3, noise(20000, 3));
  // pcm_s16le is written as AIFF-C "sowt", pcm_u8 as "raw ", the floats as "fl32"/"fl64".
  for (const char* codec :
       {"pcm_s8", "pcm_s16be", "pcm_s16le", "pcm_s24be", "pcm_s32be", "pcm_f32be", "pcm_f64be", "pcm_u8"}) {
    SCOPED_TRACE(codec);
    const std::string path = dir.file(std::string(codec) + ".aif");
    ASSERT_TRUE(test::formats::ffmpeg("-i " + wav + " -c:a " + codec + " -f aiff " + path));
    std::string error;
    auto source = openAiffSource(path, error, nullptr);
    ASSERT_NE(source, nullptr) << error;
    EXPECT_EQ(source->info().format, kFormatAiff);
    EXPECT_EQ(source->info().sampleRate, 44100);
    EXPECT_EQ(source->info().channels, 3);
    // 20000 frames need three loads, of 8192, 8192 and 3616 frames. Read in blocks of 1000, the
    // ninth block covers frames 8000 to 8999 and so spans the first boundary.
    EXPECT_EQ(source->info().frames, 20000);
    EXPECT_TRUE(source->info().seekable);
    // Blocks that do not divide the 8192-frame loads cross every load boundary.
    EXPECT_EQ(test::formats::maxDifference(test::formats::readAll(*source, 1000), test::formats::ffmpegDecode(path)),
              0.0);
  }
}

// Every position is checked against one decoding of the whole file, so a seek that lands even one
// frame off fails on the first sample.
TEST_F(AiffSourceTest, SeeksAnywhereWithoutTouchingTheFileUntilTheNextRead) {
  const std::string wav = dir.file("source.wav");
  test::writeFloatWav(wav, 48000, 2, noise(30000, 2));
  const std::string path = dir.file("s24.aif");
  ASSERT_TRUE(test::formats::ffmpeg("-i " + wav + " -c:a pcm_s24be -f aiff " + path));
  const std::vector<float> reference = test::formats::ffmpegDecode(path);
  std::string error;
  auto source = openAiffSource(path, error, nullptr);
  ASSERT_NE(source, nullptr) << error;
  // Room for 3000 stereo frames, the largest read below.
  std::vector<float> block(2 * 3000);

  // Back and forth across loads, including a jump into the middle of the buffered load.
  for (int64_t target : {int64_t{12345}, int64_t{100}, int64_t{8191}, int64_t{29000}}) {
    SCOPED_TRACE(target);
    ASSERT_TRUE(source->seekToFrame(target));
    const int64_t got = source->readFrames(block.data(), 3000);
    // Near the end a read comes back short: from frame 29000 only 1000 of the 3000 requested
    // frames are left.
    ASSERT_EQ(got, std::min<int64_t>(3000, 30000 - target));
    for (int64_t i = 0; i < got * 2; ++i) {
      // The target is in frames and the reference is interleaved stereo, hence the factor 2.
      // ASSERT stops at the first difference rather than reporting thousands.
      ASSERT_EQ(block[i], reference[target * 2 + i]) << i;
    }
  }
  // A negative target is accepted and lands on frame 0.
  ASSERT_TRUE(source->seekToFrame(-5));
  ASSERT_EQ(source->readFrames(block.data(), 1), 1);
  EXPECT_EQ(block[0], reference[0]);
  // Beyond the end lands on the end.
  ASSERT_TRUE(source->seekToFrame(1 << 30));
  // Such a seek still succeeds; the end shows as a read of 0 frames.
  EXPECT_EQ(source->readFrames(block.data(), 10), 0);
  // Having reached the end doesn't block the source: going back to the last frame, 29999, gives
  // exactly that one frame.
  ASSERT_TRUE(source->seekToFrame(29999));
  EXPECT_EQ(source->readFrames(block.data(), 10), 1);
}

// Each case stores a few mono samples whose value depends on the coding, so a wrong byte order,
// sign rule or sample width changes the result.
TEST_F(AiffSourceTest, CompressionTagDecidesCodingAndByteOrder) {
  const Bytes rate = extended(8000);
  // Copies the bit pattern and writes it big-endian; the little-endian cases pass the result
  // through reversed.
  auto float32 = [](float v) {
    uint32_t bits;
    std::memcpy(&bits, &v, 4);
    return be(bits, 4);
  };
  auto float64 = [](double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, 8);
    return be(bits, 8);
  };
  // Turns round the whole vector, so it must be applied to one sample at a time. Reversing two
  // joined samples would also swap their order.
  auto reversed = [](Bytes b) { return Bytes(b.rbegin(), b.rend()); };
  struct Case {
    const char* name;
    const char* formType;
    const char* tag; // null: an AIFF COMM without tag
    int bits;
    Bytes samples;
    std::vector<float> expected;
  };
  // Examples: bytes 40 00 are 0x4000 = 16384 / 32768 = 0.5 in big-endian, but 0x0040 = 64 / 32768
  // under "sowt". Offset binary 0xC0 is (192 - 128) / 128 = 0.5. For the float tags the letter
  // case sets the byte order and the bit count sets the width, so "fl32" with 64 bits holds
  // doubles. Sizes that fit no coding still open and give zeros.
  const std::vector<Case> cases = {
      {"aiff 8-bit signed", "AIFF", nullptr, 8, {0x80, 0x40, 0x00, 0xFF}, {-1.0f, 0.5f, 0.0f, -1.0f / 128}},
      {"aiff 16-bit", "AIFF", nullptr, 16, {0x40, 0x00, 0xC0, 0x00}, {0.5f, -0.5f}},
      {"aiff 24-bit sign extension",
       "AIFF",
       nullptr,
       24,
       {0x80, 0x00, 0x00, 0x7F, 0xFF, 0xFF},
       {-1.0f, static_cast<float>(8388607.0 / 8388608.0)}},
      {"aiff 32-bit", "AIFF", nullptr, 32, {0x80, 0, 0, 0, 0x20, 0, 0, 0}, {-1.0f, 0.25f}},
      {"twos is big-endian", "AIFC", "twos", 16, {0x40, 0x00, 0x00, 0x40}, {0.5f, 64.0f / 32768}},
      {"sowt is little-endian", "AIFC", "sowt", 16, {0x40, 0x00, 0x00, 0x40}, {64.0f / 32768, 0.5f}},
      {"sowt 24-bit", "AIFC", "sowt", 24, {0x00, 0x00, 0x80}, {-1.0f}},
      {"raw 8-bit is offset binary", "AIFC", "raw ", 8, {0x80, 0xC0, 0x00, 0xFF}, {0.0f, 0.5f, -1.0f, 127.0f / 128}},
      {"raw 16-bit is signed big-endian", "AIFC", "raw ", 16, {0xC0, 0x00}, {-0.5f}},
      {"fl32 big-endian float", "AIFC", "fl32", 32, cat({float32(0.25f), float32(-3.5f)}), {0.25f, -3.5f}},
      {"FL32 little-endian float",
       "AIFC",
       "FL32",
       32,
       cat({reversed(float32(0.25f)), reversed(float32(-3.5f))}),
       {0.25f, -3.5f}},
      {"fl64 big-endian double", "AIFC", "fl64", 64, float64(0.1), {0.1f}},
      {"FL64 little-endian double", "AIFC", "FL64", 64, reversed(float64(-0.75)), {-0.75f}},
      {"fl32 with 64 bits reads doubles", "AIFC", "fl32", 64, float64(0.3), {0.3f}},
      {"FL64 with 32 bits reads floats", "AIFC", "FL64", 32, reversed(float32(0.125f)), {0.125f}},
      {"float tag of 16 bits is silent", "AIFC", "fl32", 16, {0x40, 0x00, 0x40, 0x00}, {0.0f, 0.0f}},
      {"12-bit is silent", "AIFF", nullptr, 12, {0x40, 0x00, 0x7F, 0xF0}, {0.0f, 0.0f}},
      {"NONE tag", "AIFC", "NONE", 16, {0x20, 0x00}, {0.25f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Rounds up to whole bytes, so a 12-bit sample takes 2 bytes and the silent case has two
    // frames, not more.
    const int bytesPerSample = (c.bits + 7) / 8;
    const auto frames = static_cast<uint32_t>(c.samples.size() / static_cast<size_t>(bytesPerSample));
    Opened opened = open(form(c.formType, cat({comm(1, frames, c.bits, rate, c.tag), ssnd(c.samples)})));
    ASSERT_NE(opened.source, nullptr) << opened.error;
    EXPECT_EQ(opened.source->info().frames, frames);
    // Reads one frame at a time. The values must match exactly; doubles are narrowed to float, so
    // a stored 0.1 comes out as 0.1f.
    EXPECT_EQ(test::formats::readAll(*opened.source, 1), c.expected);
  }
}

// Each entry spoils one thing in an otherwise valid file, or two where the order of the checks
// matters: a frame size of zero is reported before an unknown compression tag.
TEST_F(AiffSourceTest, RefusesMalformedFilesWithTheirReason) {
  const Bytes rate = extended(44100);
  // Eight bytes are exactly the four 16-bit mono frames that most headers here announce.
  const Bytes sound = ssnd(Bytes(8, 0));
  // An exponent of all ones with only the top mantissa bit set is infinity in the 80-bit format.
  Bytes infinite = cat({be(0x7FFF, 2), be(0x8000000000000000ull, 8)});
  Bytes negative = extended(44100);
  // The sign is the top bit of the first byte, so this makes the rate -44100.
  negative[0] |= 0x80;
  struct Case {
    const char* name;
    Bytes bytes;
    std::string error;
  };
  // "under 20 bytes" is 16 bytes long: it passes the form check and fails for lack of chunks. A
  // tag is quoted only up to its first zero byte, hence 'ab'.
  const std::vector<Case> cases = {
      {"eleven bytes", cat({text("FORM"), be(0, 4), text("AIF")}), "not an AIFF file"},
      {"no FORM", cat({text("RIFF"), be(100, 4), text("AIFF"), comm(1, 4, 16, rate), sound}), "not an AIFF file"},
      {"other form type", form("WAVE", cat({comm(1, 4, 16, rate), sound})), "not an AIFF file"},
      {"under 20 bytes", form("AIFF", text("ABCD")), "AIFF file is missing COMM or SSND"},
      {"no sound chunk", form("AIFF", comm(1, 4, 16, rate)), "AIFF file is missing COMM or SSND"},
      {"no COMM", form("AIFF", sound), "AIFF file is missing COMM or SSND"},
      {"COMM under 18 bytes", form("AIFF", cat({chunk("COMM", Bytes(16, 1)), sound})),
       "AIFF file is missing COMM or SSND"},
      {"no channels", form("AIFF", cat({comm(0, 4, 16, rate), sound})), "AIFF file is missing COMM or SSND"},
      {"zero rate", form("AIFF", cat({comm(1, 4, 16, Bytes(10, 0)), sound})), "AIFF file is missing COMM or SSND"},
      {"infinite rate", form("AIFF", cat({comm(1, 4, 16, infinite), sound})), "AIFF file is missing COMM or SSND"},
      {"negative rate", form("AIFF", cat({comm(1, 4, 16, negative), sound})), "AIFF file is missing COMM or SSND"},
      {"sound chunk truncated", cat({form("AIFF", comm(1, 4, 16, rate)), text("SSND"), be(1000, 4), Bytes(20, 0)}),
       "AIFF file is missing COMM or SSND"},
      {"zero bits per sample", form("AIFF", cat({comm(2, 4, 0, rate), sound})), "AIFF file has an invalid frame size"},
      {"ulaw", form("AIFC", cat({comm(1, 4, 16, rate, "ulaw"), sound})), "unsupported AIFF compression 'ulaw'"},
      {"tag with zero bytes", form("AIFC", cat({comm(1, 4, 16, rate, "ab\0\0"), sound})),
       "unsupported AIFF compression 'ab'"},
      {"bad frame size reported before the tag", form("AIFC", cat({comm(1, 4, 0, rate, "ulaw"), sound})),
       "AIFF file has an invalid frame size"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Opened opened = open(c.bytes);
    EXPECT_EQ(opened.source, nullptr);
    EXPECT_EQ(opened.error, c.error);
  }
  std::string error;
  // Called directly because the fixture's open would create the file first.
  EXPECT_EQ(openAiffSource(dir.file("missing.aif"), error, nullptr), nullptr);
  EXPECT_EQ(error, "cannot open file");
}

// Covers files that are unusual but still open. The frame count is the smaller of what COMM claims
// and what the sound data holds.
TEST_F(AiffSourceTest, WalksChunksAndClampsTheFrameCountToTheData) {
  const Bytes rate = extended(22050);
  // The first sample is 0x1000 = 4096 / 32768 = 0.125. A reader that starts at the wrong byte
  // would give another value.
  const Bytes samples = {0x10, 0x00, 0x20, 0x00, 0x30, 0x00, 0x40, 0x00}; // four 16-bit mono frames
  struct Case {
    const char* name;
    Bytes bytes;
    int32_t rate;
    int64_t frames;
    float first;
  };
  // A claim of 1000000 frames is cut to 8 bytes / 2 = 4. An offset of 64 lies beyond the 8 sample
  // bytes, which leaves an open source with 0 frames. Rates round to the nearest integer, so
  // 44100.5 gives 44101 and 0.3 gives 0; 1e12 doesn't fit 32 bits and is also reported as 0.
  const std::vector<Case> cases = {
      {"plain", form("AIFF", cat({comm(1, 4, 16, rate), ssnd(samples)})), 22050, 4, 0.125f},
      {"header claims more frames than the data holds", form("AIFF", cat({comm(1, 1000000, 16, rate), ssnd(samples)})),
       22050, 4, 0.125f},
      {"header claims fewer", form("AIFF", cat({comm(1, 2, 16, rate), ssnd(samples)})), 22050, 2, 0.125f},
      {"odd-sized chunk is padded",
       form("AIFF", cat({chunk("ANNO", text("abc")), comm(1, 4, 16, rate), ssnd(samples)})), 22050, 4, 0.125f},
      {"sound data after the offset field's gap", form("AIFF", cat({comm(1, 4, 16, rate), ssnd(samples, 6)})), 22050, 4,
       0.125f},
      {"offset field beyond the chunk",
       form("AIFF", cat({comm(1, 4, 16, rate), chunk("SSND", cat({be(64, 4), be(0, 4), samples}))})), 22050, 0, 0.0f},
      {"sound before COMM", form("AIFF", cat({ssnd(samples), comm(1, 4, 16, rate)})), 22050, 4, 0.125f},
      {"later COMM replaces the earlier",
       form("AIFF", cat({comm(2, 4, 8, extended(8000)), comm(1, 4, 16, rate), ssnd(samples)})), 22050, 4, 0.125f},
      {"truncated last chunk is ignored",
       cat({form("AIFF", cat({comm(1, 4, 16, rate), ssnd(samples)})), text("APPL"), be(5000, 4), Bytes(10, 0)}), 22050,
       4, 0.125f},
      {"AIFF-C COMM of 18 bytes keeps NONE", form("AIFC", cat({comm(1, 4, 16, rate), ssnd(samples)})), 22050, 4,
       0.125f},
      {"fractional rate rounds", form("AIFF", cat({comm(1, 4, 16, extended(44100.5)), ssnd(samples)})), 44101, 4,
       0.125f},
      {"rate rounding to nothing is left to the caller",
       form("AIFF", cat({comm(1, 4, 16, extended(0.3)), ssnd(samples)})), 0, 4, 0.125f},
      {"rate beyond 32 bits", form("AIFF", cat({comm(1, 4, 16, extended(1e12)), ssnd(samples)})), 0, 4, 0.125f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Opened opened = open(c.bytes);
    ASSERT_NE(opened.source, nullptr) << opened.error;
    EXPECT_EQ(opened.source->info().sampleRate, c.rate);
    EXPECT_EQ(opened.source->info().frames, c.frames);
    EXPECT_EQ(opened.source->info().channels, 1);
    // The size of the whole file, including headers and any trailing bytes that are ignored.
    EXPECT_EQ(opened.source->info().fileBytes, static_cast<int64_t>(c.bytes.size()));
    const std::vector<float> all = test::formats::readAll(*opened.source);
    ASSERT_EQ(all.size(), static_cast<size_t>(c.frames));
    // With no frames the vector is empty and has no first element.
    if (c.frames > 0) {
      EXPECT_EQ(all[0], c.first);
    }
  }
}

TEST_F(AiffSourceTest, OpensAFourGigabyteSoundChunkWithoutReadingIt) {
  // A sparse file: a sound chunk of almost 4 GiB of 16-bit stereo whose last two frames are set.
  const std::string path = dir.file("huge.aif");
  // Held in 64 bits because it is above the signed 32-bit range. It is a multiple of the 4-byte
  // frame, and with the 8 prefix bytes added it still fits the chunk's 32-bit size field.
  const int64_t dataBytes = 0xFFFFFF00;
  // The FORM size is 0 and COMM claims 0xFFFFFFFF frames, so the frame count must come from the
  // sound chunk: 4294967040 / 4 = 1073741760.
  const Bytes header = cat({text("FORM"), be(0, 4), text("AIFF"), comm(2, 0xFFFFFFFF, 16, extended(48000)),
                            text("SSND"), be(static_cast<uint64_t>(dataBytes + 8), 4), be(0, 8)});
  test::formats::writeAt(path, 0, header);
  const int64_t dataOffset = static_cast<int64_t>(header.size());
  // Writing only the last 8 bytes leaves a hole before them, which keeps the file cheap on file
  // systems with sparse files. They hold two stereo frames.
  test::formats::writeAt(path, dataOffset + dataBytes - 8, {0x40, 0x00, 0xC0, 0x00, 0x20, 0x00, 0xE0, 0x00});
  std::string error;
  auto source = openAiffSource(path, error, nullptr);
  ASSERT_NE(source, nullptr) << error;
  const int64_t frames = dataBytes / 4;
  EXPECT_EQ(source->info().frames, frames);
  ASSERT_TRUE(source->seekToFrame(frames - 2));
  // Room for the three frames requested below, though only two are left.
  float last[6] = {};
  ASSERT_EQ(source->readFrames(last, 3), 2);
  EXPECT_EQ(std::vector<float>(last, last + 4), (std::vector<float>{0.5f, -0.5f, 0.25f, -0.25f}));
}

} // namespace
} // namespace ku
