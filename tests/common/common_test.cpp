/*
 * Exercises the text helpers (bounded copy, JSON escaping, UTF-8 repair) and the WAV writer
 * against exact bytes. The text tests compare whole strings, while most of the WAV checks write
 * into a temporary directory, read the file back and decode its header fields by offset. The size
 * fields are followed through the writer's life: 0xFFFFFFFF while the file is open, real sizes
 * once finalize has run.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/text.h"
#include "common/wav_writer.h"
#include "support/test_support.h"

namespace ku {
namespace {

// WAV stores numbers low byte first. The top byte is cast before its shift because an unsigned
// char promotes to int, where 0x80 or more shifted by 24 would not fit. Indexing is unchecked, so
// at + 3 must lie inside b.
uint32_t le32(const std::vector<unsigned char>& b, size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

TEST(CopyStr, BoundsAndTermination) {
  char dst[64];
  std::memset(dst, 'x', sizeof dst);
  // Of 100 characters, 63 fit and the 64th byte takes the terminator. The 'x' fill keeps a
  // leftover zero from hiding a missing one.
  copyStr(dst, std::string(100, 'a'));
  EXPECT_EQ(std::string(dst), std::string(63, 'a'));

  std::memset(dst, 'x', sizeof dst);
  copyStr(dst, "");
  // The whole array must be zero, not only its first byte: the copy also clears the tail of the
  // old contents.
  for (char c : dst) EXPECT_EQ(c, '\0');

  copyStr(dst, static_cast<const char*>(nullptr));
  EXPECT_EQ(dst[0], '\0');

  char untouched = 'q';
  // With a size of 0 there is no room even for a terminator, so nothing may be written.
  copyStr(&untouched, 0, "abc");
  EXPECT_EQ(untouched, 'q');
}

TEST(JsonEscape, ControlBytesQuotesAndUtf8) {
  const std::string in = std::string("a\tb\"c\\d") + '\x01' + "\xc3\xa9" + '\x08' + "\n\r\x7f";
  EXPECT_EQ(jsonEscape(in), "a\\tb\\\"c\\\\d\\u0001\xc3\xa9\\u0008\\n\\r\x7f");
}

// Every byte outside a well-formed UTF-8 sequence becomes \ufffd; well-formed ones pass, up to the
// last code point.
TEST(JsonEscape, BytesThatAreNotUtf8BecomeReplacementCharacters) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"\xe2\x82\xac \xf4\x8f\xbf\xbf \xef\xbf\xbf", "\xe2\x82\xac \xf4\x8f\xbf\xbf \xef\xbf\xbf"},
      {"a\xff" "b", "a\\ufffdb"},
      {"\x80", "\\ufffd"},                              // stray continuation byte
      {"\xc0\xaf", "\\ufffd\\ufffd"},                    // overlong '/'
      {"\xe0\x80\xaf", "\\ufffd\\ufffd\\ufffd"},          // overlong three-byte form
      {"\xed\xa0\x80", "\\ufffd\\ufffd\\ufffd"},          // surrogate
      {"\xf4\x90\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},  // above U+10FFFF
      {"\xc3", "\\ufffd"},                              // cut short at the end
      {"\xe2\x82" "x", "\\ufffd\\ufffdx"},                // cut short before the next character
  };
  for (const auto& c : cases) {
    EXPECT_EQ(jsonEscape(c.in), c.out);
    // Printed JSON from elsewhere gets the same replacement and nothing else changes.
    std::string printed = "{\"m\":\"" + c.in + "\"}";
    // Here a cut-short \xc3 is followed by the closing quote instead of the end of the string, and
    // that quote must survive.
    replaceInvalidUtf8(printed);
    EXPECT_EQ(printed, "{\"m\":\"" + c.out + "\"}");
  }
}

TEST(WavWriter, HeaderSizesAfterFinalize) {
  test::TempDir dir;
  // The RIFF size leaves out the file's first 8 bytes: 1000 frames * 2 channels * 4 bytes = 8000
  // of data, plus 36 of remaining header, gives 8036.
  struct Case {
    int64_t frames;
    uint32_t riff;
    uint32_t data;
  } cases[] = {{0, 36, 0}, {1000, 8036, 8000}};
  for (const auto& c : cases) {
    const std::string path = dir.file("out.wav");
    WavWriter writer;
    std::string error;
    ASSERT_TRUE(writer.open(path, 48000, 2, error)) << error;
    std::vector<float> samples(static_cast<size_t>(c.frames) * 2, 0.25f);
    // For zero frames the vector is empty and data() may be null, yet the write must still
    // succeed.
    ASSERT_TRUE(writer.writeFrames(samples.data(), c.frames));
    writer.finalize();
    writer.finalize();  // harmless when closed
    const auto bytes = test::readFileBytes(path);
    ASSERT_EQ(bytes.size(), 44 + c.data);
    EXPECT_EQ(std::memcmp(bytes.data(), "RIFF", 4), 0);
    EXPECT_EQ(le32(bytes, 4), c.riff);
    EXPECT_EQ(std::memcmp(bytes.data() + 8, "WAVEfmt ", 8), 0);
    EXPECT_EQ(le32(bytes, 16), 16u);
    EXPECT_EQ(bytes[20] | (bytes[21] << 8), 3);      // IEEE float
    EXPECT_EQ(bytes[22] | (bytes[23] << 8), 2);      // channels
    EXPECT_EQ(le32(bytes, 24), 48000u);
    // Bytes per second: a frame is 2 channels * 4 bytes = 8, the block size checked next.
    EXPECT_EQ(le32(bytes, 28), 48000u * 8);
    EXPECT_EQ(bytes[32] | (bytes[33] << 8), 8);
    EXPECT_EQ(bytes[34] | (bytes[35] << 8), 32);
    EXPECT_EQ(std::memcmp(bytes.data() + 36, "data", 4), 0);
    EXPECT_EQ(le32(bytes, 40), c.data);
  }
}

TEST(WavWriter, UnpatchedHeaderKeepsUnknownSizes) {
  test::TempDir dir;
  std::string error;
  const std::vector<float> block(20000, 0.5f);  // more than the stream buffer: reaches the disk
  WavWriter fresh;
  ASSERT_TRUE(fresh.open(dir.file("crash.wav"), 44100, 1, error));
  fresh.writeFrames(block.data(), 20000);
  // Reading the file while open (buffered, never patched) shows 0xFFFFFFFF in both fields.
  std::FILE* f = std::fopen(dir.file("crash.wav").c_str(), "rb");
  unsigned char head[44];
  ASSERT_EQ(std::fread(head, 1, 44, f), 44u);
  std::fclose(f);
  EXPECT_EQ(le32(std::vector<unsigned char>(head, head + 44), 4), 0xFFFFFFFFu);
  EXPECT_EQ(le32(std::vector<unsigned char>(head, head + 44), 40), 0xFFFFFFFFu);
  fresh.finalize();
}

TEST(WavWriter, OpenFailures) {
  test::TempDir dir;
  WavWriter writer;
  std::string error;
  EXPECT_FALSE(writer.open(dir.file("a.wav"), 48000, 65, error));
  EXPECT_EQ(error, "invalid WAV format");
  EXPECT_FALSE(writer.open(dir.file("a.wav"), 0, 2, error));
  EXPECT_EQ(error, "invalid WAV format");
  const std::string missing = dir.file("no/such/dir/a.wav");
  EXPECT_FALSE(writer.open(missing, 48000, 2, error));
  EXPECT_EQ(error, "cannot create " + missing);
  // No open succeeded, so the writer has no file and must refuse the frame.
  EXPECT_FALSE(writer.writeFrames(nullptr, 1));
}

} // namespace
} // namespace ku
