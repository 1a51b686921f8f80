// Format detection, the failure texts and kinds of openSource, and every reader's decode checked
// against the known signal or an independent decode.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>
#include <vorbis/codec.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "media/format_detect.h"
#include "media/source.h"
#include "support/format_fixtures.h"
#include "support/media_fixtures.h"
#include "support/test_support.h"

namespace ku {
namespace {

using test::TempDir;
using test::decodeWholeFile;

using namespace std::string_literals;

// The parts back to back, zero-padded to at least `pad` bytes.
std::vector<unsigned char> bytesOf(std::initializer_list<std::string> parts, size_t pad = 16) {
  // Parts are std::string built with the s suffix, so NUL bytes inside them survive. From a plain
  // char pointer, "\x00\x00\x00\x20" would come out empty and move the tag after it to offset 0.
  std::vector<unsigned char> out;
  for (const std::string& part : parts) out.insert(out.end(), part.begin(), part.end());
  // Taking the larger of the two sizes means the padding never cuts off a part. The 25 characters
  // of "hello world, this is text" stay whole, while the 4 bytes of "fLaC" grow to 16, the
  // shortest header that detectFormat will match.
  out.resize(std::max(out.size(), pad), 0);
  return out;
}

// Each header is passed straight to detectFormat, with no file involved. The last sync cases mark
// a boundary: 0xff 0xe0 has its first eleven bits set and counts as MP3, while 0xff 0xdf has the
// eleventh bit clear and does not.
TEST(FormatDetection, FirstMatchingTestPicksTheReader) {
  // Wave64 opens with a 16-byte GUID whose first four bytes spell "riff" in lower case, so the
  // upper-case RIFF test cannot match it. The GUID fills the whole 16-byte minimum.
  const unsigned char wave64[16] = {0x72, 0x69, 0x66, 0x66, 0x2E, 0x91, 0xCF, 0x11,
                                    0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00};
  struct Case {
    std::vector<unsigned char> header;
    Format expected;
  } cases[] = {
      {bytesOf({"RIFF"s, "\x10\x00\x00\x00"s, "WAVE"s}), kFormatWav},
      {bytesOf({"RF64"s, "\xff\xff\xff\xff"s, "WAVE"s}), kFormatWav},
      {bytesOf({"RIFF"s, "\x10\x00\x00\x00"s, "AVI "s}), kFormatUnknown},
      {{wave64, wave64 + 16}, kFormatWav},
      {bytesOf({"fLaC"s}), kFormatFlac},
      {bytesOf({"OggS"s}), kFormatOgg},
      {bytesOf({"FORM"s, "\x00\x00\x00\x10"s, "AIFF"s}), kFormatAiff},
      {bytesOf({"FORM"s, "\x00\x00\x00\x10"s, "AIFC"s}), kFormatAiff},
      // Another form type goes on to the later tests and normally ends unrecognised.
      {bytesOf({"FORM"s, "\x00\x00\x00\x10"s, "8SVX"s}), kFormatUnknown},
      {bytesOf({"\x00\x00\x00\x20"s, "ftyp"s, "M4A "s}), kFormatM4a},
      {bytesOf({"\x00\x00\x00\x20"s, "moov"s}), kFormatM4a},
      {bytesOf({"\x00\x00\x00\x20"s, "pnot"s}), kFormatM4a},
      {bytesOf({"\x1a\x45\xdf\xa3"s}), kFormatMatroska},
      {bytesOf({"ID3"s, "\x04"s}), kFormatMp3},
      {bytesOf({"\xff\xfb\x90\x64"s}), kFormatMp3},
      {bytesOf({"\xff\xe0"s}), kFormatMp3},
      {bytesOf({"\xff\xdf"s}), kFormatUnknown},
      {bytesOf({"hello world, this is text"s}), kFormatUnknown},
  };
  for (const Case& c : cases) {
    // The failure message prints the first 12 header bytes. That range is valid because bytesOf
    // pads to 16 here and the Wave64 array is 16 bytes long.
    EXPECT_EQ(detectFormat(c.header.data(), c.header.size()), c.expected)
        << std::string(c.header.begin(), c.header.begin() + 12);
  }
  // Fewer than 16 bytes never match, whatever they hold.
  const auto riff = bytesOf({"RIFF"s, "\x10\x00\x00\x00"s, "WAVE"s});
  // The buffer really holds 16 bytes and is the one recognised as WAV in the first case, so the
  // length argument alone causes the different answer.
  EXPECT_EQ(detectFormat(riff.data(), 15), kFormatUnknown);
}

TEST(FormatNames, WireWords) {
  EXPECT_STREQ(formatName(kFormatWav), "wav");
  EXPECT_STREQ(formatName(kFormatMp3), "mp3");
  EXPECT_STREQ(formatName(kFormatOgg), "ogg");
  EXPECT_STREQ(formatName(kFormatFlac), "flac");
  EXPECT_STREQ(formatName(kFormatM4a), "m4a");
  EXPECT_STREQ(formatName(kFormatAiff), "aiff");
  EXPECT_STREQ(formatName(kFormatMatroska), "matroska");
  // Values 0 and 8 are forced in by a cast to check that formatName returns a printable word for
  // numbers outside the named formats.
  EXPECT_STREQ(formatName(static_cast<Format>(0)), "unknown");
  EXPECT_STREQ(formatName(static_cast<Format>(8)), "unknown");
}

// Two stages of failure are told apart here. A path that cannot be opened or a header that matches
// no format gives kSourceErrorOpen, while a recognised format whose reader then refuses the
// content gives kSourceErrorNone.
TEST(OpenSource, FailureTextsAndKinds) {
  TempDir dir;
  const std::string fifteen = dir.file("fifteen.wav");
  // The three parts come to 12 bytes and the pad of 15 adds three zeros. The start is a proper
  // RIFF/WAVE one, but the file is one byte short of what detection needs, so it ends as
  // unrecognised.
  test::writeFileBytes(fifteen, bytesOf({"RIFF"s, "\x10\x00\x00\x00"s, "WAVE"s}, 15));
  const std::string text = dir.file("notes.mp3");
  test::writeFileBytes(text, bytesOf({"just some words in a text file"s}));
  const std::string form = dir.file("other.aiff");
  // At 64 bytes this file is long enough for detection, so the 8SVX form type is what gets it
  // refused, not its length.
  test::writeFileBytes(form, bytesOf({"FORM"s, "\x00\x00\x00\x40"s, "8SVXVHDR"s}, 64));
  const std::string badWav = dir.file("bad.wav");
  // The RIFF and WAVE tags are in place, so detection chooses the WAV reader. Junk follows where
  // the reader needs a format chunk, which moves the failure to the second stage.
  test::writeFileBytes(badWav, bytesOf({"RIFF"s, "\x40\x00\x00\x00"s, "WAVEjunkjunkjunk"s}, 72));
  const std::string badFlac = dir.file("bad.flac");
  // The block header after the marker announces a stream info block of 0x22 = 34 bytes. The file
  // ends at 40 bytes, which leaves 40 - 8 = 32 for it, so the block is cut short.
  test::writeFileBytes(badFlac, bytesOf({"fLaC"s, "\x00\x00\x00\x22"s}, 40));
  const std::string badOgg = dir.file("bad.ogg");
  test::writeFileBytes(badOgg, bytesOf({"OggS"s, "garbage garbage garbage"s}, 64));
  const std::string badMp3 = dir.file("bad.mp3");
  // "ID3" and the seven bytes after it form a complete 10-byte tag header with a size of zero. The
  // tag is therefore empty, and plain text stands where the first MPEG frame would be.
  test::writeFileBytes(badMp3, bytesOf({"ID3"s, "\x03\x00\x00\x00\x00\x00\x00"s, "not audio at all"s}, 64));

  struct Case {
    std::string path;
    std::string text;
    SourceError kind;
  } cases[] = {
      {dir.file("missing.wav"), "file not found", kSourceErrorOpen},
      // A path through a regular file fails with a system error other than "not found", even as root.
      {fifteen + "/inside.wav", "cannot open file: Not a directory", kSourceErrorOpen},
      {fifteen, "unrecognised media format (expected wav, mp3, ogg, flac, m4a or aiff)", kSourceErrorOpen},
      {text, "unrecognised media format (expected wav, mp3, ogg, flac, m4a or aiff)", kSourceErrorOpen},
      {form, "unrecognised media format (expected wav, mp3, ogg, flac, m4a or aiff)", kSourceErrorOpen},
      {badWav, "not a readable WAV file", kSourceErrorNone},
      {badFlac, "not a readable FLAC file", kSourceErrorNone},
      {badMp3, "not a readable MP3 file", kSourceErrorNone},
  };
  for (const Case& c : cases) {
    // Both outputs start with values that no case expects. A match therefore proves that
    // openSource wrote them, including when the kind it reports is kSourceErrorNone.
    std::string error = "stale";
    SourceError kind = kSourceErrorDecoder;
    EXPECT_EQ(openSource(c.path, error, &kind), nullptr) << c.path;
    EXPECT_EQ(error, c.text) << c.path;
    EXPECT_EQ(kind, c.kind) << c.path;
  }
  std::string error;
  SourceError kind = kSourceErrorDecoder;
  EXPECT_EQ(openSource(badOgg, error, &kind), nullptr);
  // rfind with position 0 is a starts-with test. It leaves the library's error number open, which
  // is why this file is checked apart from the table, where texts must match in full.
  EXPECT_EQ(error.rfind("not a readable Ogg Vorbis file (error ", 0), 0u) << error;
  EXPECT_EQ(kind, kSourceErrorNone);
  // A null kind pointer is allowed.
  EXPECT_EQ(openSource(dir.file("missing.wav"), error, nullptr), nullptr);
  // The string still held the Ogg text from the call before, so this also shows that a new failure
  // replaces an old message.
  EXPECT_EQ(error, "file not found");
}

// A hand-made 16-bit PCM WAV header with the given rate and channel count and `dataBytes` of zeros.
std::vector<unsigned char> pcmWav(uint32_t rate, uint16_t channels, uint32_t dataBytes) {
  // The header built here is 44 bytes long, with fixed offsets that other tests rely on when they
  // patch it: byte rate at 28, block align at 32, bits per sample at 34 and sample data from 44.
  std::vector<unsigned char> out;
  // WAV numbers are little-endian, so the lowest byte is pushed first: 48000 is 0xBB80 and goes
  // out as 80 BB 00 00.
  auto u32 = [&](uint32_t v) { for (int i = 0; i < 4; ++i) out.push_back(static_cast<unsigned char>(v >> (8 * i))); };
  auto u16 = [&](uint16_t v) { out.push_back(static_cast<unsigned char>(v)); out.push_back(static_cast<unsigned char>(v >> 8)); };
  auto tag = [&](const char* t) { out.insert(out.end(), t, t + 4); };
  // The RIFF size leaves out its own tag and size field, so it is 44 - 8 = 36 plus the data.
  tag("RIFF"); u32(36 + dataBytes); tag("WAVE");
  tag("fmt "); u32(16); u16(1); u16(channels); u32(rate);
  // Byte rate and block align both follow from 2 bytes per sample. Stereo at 48000 gives 192000
  // bytes per second and 4 bytes per frame.
  u32(rate * channels * 2); u16(static_cast<uint16_t>(channels * 2)); u16(16);
  tag("data"); u32(dataBytes);
  out.resize(out.size() + dataBytes, 0);
  return out;
}

// An empty file is treated differently at two levels: openSource accepts it and reports zero
// frames, whereas decodeWholeFile turns the same file into an error.
TEST(OpenSource, EmptyDataChunkOpensButDecodesToNothing) {
  TempDir dir;
  const std::string path = dir.file("empty.wav");
  test::writeFileBytes(path, pcmWav(48000, 2, 0));
  std::string error;
  auto source = openSource(path, error, nullptr);
  ASSERT_NE(source, nullptr) << error;
  EXPECT_EQ(source->info().frames, 0);
  float frame[2];
  // Zero here means the end of the stream, the same answer a longer file gives once it has been
  // read through.
  EXPECT_EQ(source->readFrames(frame, 1), 0);

  std::vector<float> samples;
  SourceInfo info;
  EXPECT_FALSE(decodeWholeFile(path, samples, info, error));
  EXPECT_EQ(error, "media file decoded to zero frames");
}

// Two files carry the extension of another format, one in each direction, and the reported format
// must follow the bytes.
TEST(OpenSource, ContentDecidesNotTheName) {
  TempDir dir;
  const std::string wavNamedMp3 = dir.file("song.mp3");
  test::writeFileBytes(wavNamedMp3, pcmWav(44100, 1, 400));
  // The fixture is made under a name ending in .flac and gets its misleading .wav name only
  // afterwards, through the rename.
  const std::string flacNamedWav = test::makeFixture(dir.path(), "song.wav.flac", 44100, 1, 1000, "-f flac");
  std::rename(flacNamedWav.c_str(), dir.file("really-flac.wav").c_str());
  std::string error;
  auto wav = openSource(wavNamedMp3, error, nullptr);
  ASSERT_NE(wav, nullptr) << error;
  EXPECT_EQ(wav->info().format, kFormatWav);
  // 400 data bytes at 2 bytes per mono frame make 200 frames, and the 44-byte header brings the
  // file to 444 bytes.
  EXPECT_EQ(wav->info().frames, 200);
  EXPECT_EQ(wav->info().fileBytes, 444);
  auto flac = openSource(dir.file("really-flac.wav"), error, nullptr);
  ASSERT_NE(flac, nullptr) << error;
  EXPECT_EQ(flac->info().format, kFormatFlac);
}

// One lossless encoding of the known signal and how close its decode must come.
struct LosslessCase {
  // Serves both as the fixture's file name, whose extension lets ffmpeg choose a container, and as
  // the test name once its dots are replaced. It must therefore be unique within the suite.
  const char* name;
  const char* ffmpegArgs;
  Format format;
  // Largest absolute difference allowed for a single sample, on the -1 to 1 scale.
  float tolerance;
};

class LosslessDecode : public ::testing::TestWithParam<LosslessCase> {};

// The whole-file decode is first checked against the generated signal and then becomes the
// reference for the seeks, so a wrong decode is reported before any seek is judged.
TEST_P(LosslessDecode, MatchesTheKnownSignalAndSeeksExactly) {
  const LosslessCase& c = GetParam();
  TempDir dir;
  const int32_t rate = 44100;
  const int32_t channels = 2;
  const int64_t frames = 30000;
  const std::string path = test::makeFixture(dir.path(), c.name, rate, channels, frames, c.ffmpegArgs);
  const std::vector<float> expected = test::knownSignal(rate, channels, frames);

  std::vector<float> samples;
  SourceInfo info;
  std::string error;
  ASSERT_TRUE(decodeWholeFile(path, samples, info, error)) << error;
  EXPECT_EQ(info.format, c.format);
  EXPECT_EQ(info.sampleRate, rate);
  EXPECT_EQ(info.channels, channels);
  EXPECT_EQ(info.frames, frames);
  EXPECT_EQ(info.fileBytes, test::readFileBytes(path).size());
  EXPECT_TRUE(info.seekable);
  // The sizes must agree before the comparison below, which walks both buffers for expected.size()
  // samples. ASSERT stops the test here if they differ.
  ASSERT_EQ(samples.size(), expected.size());
  EXPECT_LE(test::maxAbsDiff(samples.data(), expected.data(), expected.size()), c.tolerance);

  // A seek lands on exactly the frame a straight read gives, backwards and forwards.
  auto source = openSource(path, error, nullptr);
  ASSERT_NE(source, nullptr) << error;
  std::vector<float> block(1000 * channels);
  // The order matters: the first seek jumps ahead, the next two go back, and the last goes to 10
  // frames before the end.
  for (int64_t target : {int64_t{20000}, int64_t{1234}, int64_t{0}, frames - 10}) {
    ASSERT_TRUE(source->seekToFrame(target)) << target;
    // Near the end a read comes up short. For target 29990 it is min(1000, 30000 - 29990) = 10
    // frames, and for the other targets the full 1000.
    const int64_t want = std::min<int64_t>(1000, frames - target);
    ASSERT_EQ(source->readFrames(block.data(), 1000), want) << target;
    // The comparison is bit for bit, with no tolerance, because both sides come from the same
    // decoder. The target is multiplied by the channel count since samples are interleaved.
    EXPECT_EQ(std::memcmp(block.data(), samples.data() + target * channels, want * channels * sizeof(float)), 0) << target;
  }
  // This relies on the loop's last target having read up to the final frame. Reordering the
  // targets would leave frames to read and break the check.
  EXPECT_EQ(source->readFrames(block.data(), 1000), 0);
  EXPECT_FALSE(source->seekToFrame(-1));
}

// The first three are one quantisation step at each width: 1/2^7, 1/2^15 and 1/2^23. A 32-bit step
// is finer than a float can resolve near full scale, so k32 sits close to the float's own spacing
// there.
const float k8 = 1.0f / 128, k16 = 1.0f / 32768, k24 = 1.0f / 8388608, k32 = 1e-7f;
// The float cases allow no difference at all, since a double holds any float exactly. The 24-bit
// FLAC case asks for s32 because ffmpeg's FLAC encoder takes its 24-bit input in that sample
// format.
INSTANTIATE_TEST_SUITE_P(
    Formats, LosslessDecode,
    ::testing::Values(LosslessCase{"u8.wav", "-c:a pcm_u8", kFormatWav, k8},
                      LosslessCase{"s16.wav", "-c:a pcm_s16le", kFormatWav, k16},
                      LosslessCase{"s24.wav", "-c:a pcm_s24le", kFormatWav, k24},
                      LosslessCase{"s32.wav", "-c:a pcm_s32le", kFormatWav, k32},
                      LosslessCase{"f32.wav", "-c:a pcm_f32le", kFormatWav, 0.0f},
                      LosslessCase{"f64.wav", "-c:a pcm_f64le", kFormatWav, 0.0f},
                      LosslessCase{"rf64.wav", "-c:a pcm_s16le -rf64 always", kFormatWav, k16},
                      LosslessCase{"wave64.w64", "-c:a pcm_s24le -f w64", kFormatWav, k24},
                      LosslessCase{"s16.flac", "-c:a flac -sample_fmt s16", kFormatFlac, k16},
                      LosslessCase{"s24.flac", "-c:a flac -sample_fmt s32", kFormatFlac, k24}),
    [](const ::testing::TestParamInfo<LosslessCase>& info) {
      std::string name = info.param.name;
      // GoogleTest accepts only letters, digits and underscores in parameter names, so "s16.wav"
      // becomes "s16_wav".
      for (char& ch : name) if (ch == '.') ch = '_';
      return name;
    });

TEST(IntegerScaling, SixteenAndEightBitSamplesScaleExactly) {
  // A few exact sample values: the normalisation is x / 32768 and (x - 128) / 128.
  TempDir dir;
  // Eight data bytes hold four 16-bit mono samples. They are overwritten from offset 44, right
  // after the header.
  std::vector<unsigned char> wav = pcmWav(8000, 1, 8);
  const int16_t values[4] = {-32768, -1, 1, 32767};
  std::memcpy(wav.data() + 44, values, sizeof values);
  test::writeFileBytes(dir.file("s16.wav"), wav);
  std::vector<float> samples;
  SourceInfo info;
  std::string error;
  ASSERT_TRUE(decodeWholeFile(dir.file("s16.wav"), samples, info, error)) << error;
  ASSERT_EQ(samples.size(), 4u);
  // Exact equality is sound because the divisor is a power of two, so each quotient fits a float
  // without rounding. The range is lopsided: -32768 reaches -1.0, but 32767 stops one step below
  // 1.0.
  EXPECT_EQ(samples[0], -1.0f);
  EXPECT_EQ(samples[1], -1.0f / 32768);
  EXPECT_EQ(samples[2], 1.0f / 32768);
  EXPECT_EQ(samples[3], 32767.0f / 32768);

  // 8-bit: bits per sample 8, block align 1, unsigned.
  std::vector<unsigned char> u8 = pcmWav(8000, 1, 3);
  // Turns the 16-bit header into an 8-bit one by offset. The byte rate becomes 0x1f40 = 8000, that
  // is 8000 frames of one byte each, to agree with the new block align.
  u8[32] = 1; u8[34] = 8; u8[28] = 0x40; u8[29] = 0x1f; u8[30] = 0; u8[31] = 0;
  // The lowest, middle and highest unsigned values: (0 - 128) / 128 = -1, (128 - 128) / 128 = 0
  // and (255 - 128) / 128 = 127/128.
  u8[44] = 0; u8[45] = 128; u8[46] = 255;
  test::writeFileBytes(dir.file("u8.wav"), u8);
  samples.clear();
  ASSERT_TRUE(decodeWholeFile(dir.file("u8.wav"), samples, info, error)) << error;
  ASSERT_EQ(samples.size(), 3u);
  EXPECT_EQ(samples[0], -1.0f);
  EXPECT_EQ(samples[1], 0.0f);
  EXPECT_EQ(samples[2], 127.0f / 128);
}

TEST(FlacSource, AnUntoldLengthIsCountedByDecoding) {
  TempDir dir;
  // Written to a pipe, the encoder cannot go back and store the length in the stream header.
  const std::string src = dir.file("src.wav");
  test::writeFloatWav(src, 48000, 1, test::knownSignal(48000, 1, 5000));
  const std::string path = dir.file("piped.flac");
  // A pipe has no file name to infer a container from, so -f flac names it. The quotes keep a path
  // with spaces as one shell word.
  ASSERT_EQ(test::runShell("ffmpeg -nostdin -v error -i '" + src + "' -f flac - > '" + path + "'"), 0);
  std::string error;
  auto source = openSource(path, error, nullptr);
  ASSERT_NE(source, nullptr) << error;
  EXPECT_EQ(source->info().frames, 5000);
  // Finding the length takes a pass through the stream. Getting all 5000 samples afterwards shows
  // that the source was put back at its start.
  EXPECT_EQ(test::formats::readAll(*source).size(), 5000u) << "counted, then read again from the start";
  std::vector<float> samples;
  SourceInfo info;
  ASSERT_TRUE(decodeWholeFile(path, samples, info, error)) << error;
  EXPECT_EQ(info.frames, 5000);
  EXPECT_EQ(samples.size(), 5000u);
}

// Ogg Vorbis comment headers whose lengths lie (beyond the packet, overflowing a size computation)
// are refused like any broken header, with the library's code, and nothing is read out of bounds.
TEST(VorbisSource, CommentHeadersThatLieAreRefused) {
  TempDir dir;
  const std::string good = test::makeFixture(dir.path(), "good.ogg", 8000, 1, 4000, "-c:a libvorbis");
  const std::vector<unsigned char> bytes = test::readFileBytes(good);
  // A Vorbis comment header starts with packet type 3 followed by "vorbis". The type byte sets it
  // apart from the identification header, which starts with 1.
  const std::string marker = "\x03vorbis";
  const auto found = std::search(bytes.begin(), bytes.end(), marker.begin(), marker.end());
  ASSERT_NE(found, bytes.end());
  // Skips the 7 marker bytes, one for the type and six for the letters, to reach the 4-byte vendor
  // length.
  const size_t vendorAt = static_cast<size_t>(found - bytes.begin()) + 7;
  uint32_t vendorLength = 0;
  std::memcpy(&vendorLength, &bytes[vendorAt], 4);
  // The vendor text has no terminator, so its length alone tells where the comment count starts:
  // past the 4-byte length field and the text itself.
  const size_t countAt = vendorAt + 4 + vendorLength;
  uint32_t count = 0;
  std::memcpy(&count, &bytes[countAt], 4);
  // With at least one comment, the four bytes at countAt + 4 are the first comment's length, which
  // the last case overwrites.
  ASSERT_GE(count, 1u) << "the encoder writes at least one comment";

  struct Case {
    const char* what;
    size_t at;
    uint32_t value;
  } cases[] = {
      {"vendor longer than the packet", vendorAt, 0x7fffff00},
      {"vendor length negative as an int", vendorAt, 0xffffffff},
      {"comment count whose list size overflows", countAt, 0x10000001},
      {"comment count beyond the packet", countAt, 5000},
      {"comment longer than the packet", countAt + 4, 0x01000000},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh copy of the good file, so exactly one field is false at a
    // time.
    std::vector<unsigned char> lie = bytes;
    std::memcpy(&lie[c.at], &c.value, 4);
    const std::string path = dir.file("lie.ogg");
    test::writeFileBytes(path, lie);
    std::string error;
    SourceError kind = kSourceErrorDecoder;
    EXPECT_EQ(openSource(path, error, &kind), nullptr) << c.what;
    EXPECT_EQ(error, "not a readable Ogg Vorbis file (error " + std::to_string(OV_EBADHEADER) + ")") << c.what;
    EXPECT_EQ(kind, kSourceErrorNone) << c.what;
  }
  std::string error;
  // The untouched file must still open, which ties the refusals above to the changed fields and
  // not to the fixture.
  EXPECT_NE(openSource(good, error, nullptr), nullptr) << error;
}

// Chained Ogg Vorbis (one stream after another in one file) plays on as one while the links share
// rate and channel count; a link that changes them ends the file there, since its frames would not
// fit what the source reports.
TEST(VorbisSource, ChainedStreams) {
  TempDir dir;
  const std::string first = test::makeFixture(dir.path(), "a.ogg", 44100, 2, 30000, "-c:a libvorbis");
  const std::string second = test::makeFixture(dir.path(), "b.ogg", 44100, 2, 20000, "-c:a libvorbis");
  const std::string mono = test::makeFixture(dir.path(), "m.ogg", 44100, 1, 20000, "-c:a libvorbis");
  // Joins whole files byte for byte, which is all that chaining Ogg streams takes, and returns the
  // path of the result.
  auto chain = [&](const std::string& name, std::initializer_list<std::string> parts) {
    std::vector<unsigned char> bytes;
    for (const std::string& part : parts) {
      const std::vector<unsigned char> more = test::readFileBytes(part);
      bytes.insert(bytes.end(), more.begin(), more.end());
    }
    test::writeFileBytes(dir.file(name), bytes);
    return dir.file(name);
  };
  std::vector<float> a, b, both, cut;
  SourceInfo info;
  std::string error;
  // Each link is decoded alone first, to serve as the reference for the chained files.
  ASSERT_TRUE(decodeWholeFile(first, a, info, error)) << error;
  ASSERT_TRUE(decodeWholeFile(second, b, info, error)) << error;

  ASSERT_TRUE(decodeWholeFile(chain("same.ogg", {first, second}), both, info, error)) << error;
  EXPECT_EQ(info.frames, 50000);
  std::vector<float> expected = a;
  expected.insert(expected.end(), b.begin(), b.end());
  EXPECT_EQ(both, expected);
  auto source = openSource(dir.file("same.ogg"), error, nullptr);
  ASSERT_NE(source, nullptr) << error;
  std::vector<float> block(2 * 100);
  ASSERT_TRUE(source->seekToFrame(40000));
  ASSERT_EQ(source->readFrames(block.data(), 100), 100);
  // Frame 40000 lies beyond the 30000 of the first link, so it is frame 10000 of the second. With
  // two channels its samples start at index 2 * 10000.
  EXPECT_LE(test::maxAbsDiff(block.data(), b.data() + 2 * 10000, block.size()), 1e-6f);

  ASSERT_TRUE(decodeWholeFile(chain("changes.ogg", {first, mono}), cut, info, error)) << error;
  EXPECT_EQ(info.channels, 2);
  EXPECT_EQ(info.frames, 30000);
  // Being equal to the first link alone shows that no mono sample slipped into the stereo output.
  EXPECT_EQ(cut, a);
}

// Lossy formats: compared with ffmpeg's own decode of the same file, sample for sample.
struct LossyCase {
  const char* name;
  const char* ffmpegArgs;
  Format format;
  int32_t rate;
  int32_t channels;
  // Allowed difference from ffmpeg's decode. It is looser for MP3 than for Vorbis in the table
  // below.
  float tolerance;
};

class LossyDecode : public ::testing::TestWithParam<LossyCase> {};

TEST_P(LossyDecode, AgreesWithAnIndependentDecode) {
  const LossyCase& c = GetParam();
  TempDir dir;
  // Three seconds of signal, whatever the rate.
  const std::string path = test::makeFixture(dir.path(), c.name, c.rate, c.channels, c.rate * 3, c.ffmpegArgs);
  const std::vector<float> reference = test::ffmpegDecode(path);
  std::vector<float> samples;
  SourceInfo info;
  std::string error;
  ASSERT_TRUE(decodeWholeFile(path, samples, info, error)) << error;
  EXPECT_EQ(info.format, c.format);
  EXPECT_EQ(info.sampleRate, c.rate);
  EXPECT_EQ(info.channels, c.channels);
  // Ties the declared length to the samples delivered, since the seek targets below are worked out
  // from info.frames.
  EXPECT_EQ(static_cast<size_t>(info.frames) * c.channels, samples.size());
  ASSERT_EQ(samples.size(), reference.size());
  EXPECT_LE(test::maxAbsDiff(samples.data(), reference.data(), samples.size()), c.tolerance);

  // A streamed play reads exactly what the cached decode holds and nothing past the declared end.
  auto streamed = openSource(path, error, nullptr);
  ASSERT_NE(streamed, nullptr) << error;
  std::vector<float> read;
  std::vector<float> chunk(1000 * c.channels);
  // The loop ends on zero or a negative count. The last chunk may be partly filled, so only got *
  // channels samples are copied and leftovers from the previous read stay out.
  for (int64_t got; (got = streamed->readFrames(chunk.data(), 1000)) > 0;)
    read.insert(read.end(), chunk.begin(), chunk.begin() + got * c.channels);
  ASSERT_EQ(read.size(), samples.size());
  EXPECT_EQ(read, samples);

  // Seeks backwards and forwards land where a straight read would.
  auto source = openSource(path, error, nullptr);
  ASSERT_NE(source, nullptr) << error;
  const int64_t frames = info.frames;
  std::vector<float> block(512 * c.channels);
  // The last target leaves exactly 100 frames, so the full read of 100 must still succeed right up
  // to the declared end.
  for (int64_t target : {frames / 2, int64_t{777}, int64_t{0}, frames - 100}) {
    ASSERT_TRUE(source->seekToFrame(target)) << target;
    ASSERT_EQ(source->readFrames(block.data(), 100), 100) << target;
    // Unlike the lossless test, a small difference from the straight read is allowed after a seek.
    EXPECT_LE(test::maxAbsDiff(block.data(), samples.data() + target * c.channels, 100 * c.channels), 1e-4f) << target;
  }
}

// For three channels Vorbis stores left, centre, right where WAV has left, right, centre, so a
// missing reorder shows up as a large difference. The noid3 case has neither an ID3v2 tag nor a
// Xing header: detection must go by the frame sync, and no stored frame count is there to help.
INSTANTIATE_TEST_SUITE_P(
    Formats, LossyDecode,
    ::testing::Values(LossyCase{"stereo.ogg", "-c:a libvorbis -q:a 4", kFormatOgg, 44100, 2, 1e-4f},
                      LossyCase{"mono.ogg", "-c:a libvorbis -q:a 2", kFormatOgg, 48000, 1, 1e-4f},
                      // Vorbis orders 3 to 8 channels its own way; they must come out in WAV order.
                      LossyCase{"three.ogg", "-c:a libvorbis", kFormatOgg, 48000, 3, 1e-4f},
                      LossyCase{"five.ogg", "-c:a libvorbis", kFormatOgg, 48000, 5, 1e-4f},
                      LossyCase{"surround51.ogg", "-c:a libvorbis", kFormatOgg, 48000, 6, 1e-4f},
                      LossyCase{"surround61.ogg", "-c:a libvorbis", kFormatOgg, 44100, 7, 1e-4f},
                      LossyCase{"surround71.ogg", "-c:a libvorbis", kFormatOgg, 48000, 8, 1e-4f},
                      LossyCase{"stereo.mp3", "-c:a libmp3lame -b:a 192k", kFormatMp3, 44100, 2, 1e-3f},
                      LossyCase{"mono.mp3", "-c:a libmp3lame -b:a 64k", kFormatMp3, 48000, 1, 1e-3f},
                      LossyCase{"noid3.mp3", "-c:a libmp3lame -b:a 128k -id3v2_version 0 -write_xing 0", kFormatMp3, 32000, 2, 1e-3f}),
    [](const ::testing::TestParamInfo<LossyCase>& info) {
      std::string name = info.param.name;
      for (char& ch : name) if (ch == '.') ch = '_';
      return name;
    });

} // namespace
} // namespace ku
