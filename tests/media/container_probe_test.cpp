/*
 * Runs parseMp4AudioInfo and parseMatroskaAudioInfo over hand-built and ffmpeg-made files and
 * checks rate, channels, frame count, duration, codec and failure text. Both parsers fill an
 * Mp4AudioInfo, but the MP4 one returns a bool and flags a missing sound track in the info, while
 * the Matroska one returns a graded result code. The files are composed from the inside out: box
 * and element put type and length before a payload, and the larger builders nest them, so lengths
 * agree unless a case writes a header by hand. High-rate MP4 files are also decoded in full and
 * compared with ffmpeg's output.
 */
#include "media/container_probe.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <gtest/gtest.h>

#include "media/source.h"
#include "support/format_fixtures.h"
#include "support/media_fixtures.h"
#include "support/test_support.h"

namespace ku {
namespace {

using test::decodeWholeFile;
using test::formats::be;
using test::formats::Bytes;
using test::formats::cat;
using test::formats::text;

// ---------------------------------------------------------------------------------------------
// MP4 boxes

Bytes box(const char* type, const Bytes& payload) { return cat({be(8 + payload.size(), 4), text(type), payload}); }
// A 32-bit size of 1 says that the real size follows the type as 64 bits. That size counts the
// longer header too, hence 16 instead of 8.
Bytes largeBox(const char* type, const Bytes& payload) {
  return cat({be(1, 4), text(type), be(16 + payload.size(), 8), payload});
}

// Version 1 widens the two time stamps from 4 to 8 bytes each and the duration from 4 to 8, which
// moves the timescale from offset 12 to 20 of the body. The version is the top byte of the first
// word. The duration counts in the given timescale: 5000 at 1000 is five seconds.
Bytes mvhd(uint32_t timescale, uint64_t duration, int version = 0) {
  if (version == 1)
    return box("mvhd", cat({be(0x01000000, 4), be(0, 16), be(timescale, 4), be(duration, 8), Bytes(80, 0)}));
  return box("mvhd", cat({be(0, 4), be(0, 8), be(timescale, 4), be(duration, 4), Bytes(80, 0)}));
}

// Has the same two layouts as mvhd up to the duration, but the timescale is the track's own and
// needn't match the movie's.
Bytes mdhd(uint32_t timescale, uint64_t duration, int version = 0) {
  if (version == 1)
    return box("mdhd", cat({be(0x01000000, 4), be(0, 16), be(timescale, 4), be(duration, 8), be(0, 4)}));
  return box("mdhd", cat({be(0, 4), be(0, 8), be(timescale, 4), be(duration, 4), be(0, 4)}));
}

// The handler type stands after 8 bytes of version, flags and a reserved field. The 13 zeros after
// it are 12 reserved bytes and an empty name.
Bytes hdlr(const char* handler) { return box("hdlr", cat({be(0, 8), text(handler), Bytes(13, 0)})); }

// A version 0 sound sample entry (36 bytes), padded to `length` when asked.
Bytes entryV0(const char* format, uint16_t channels, uint16_t rate, size_t length = 36) {
  // Puts the version at offset 16, the channels at 24 and the rate at 32. The rate is 16.16 fixed
  // point, so its integer part has only 16 bits and can't express more than 65535 Hz.
  Bytes entry = cat({be(length, 4), text(format), Bytes(6, 0), be(1, 2), be(0, 2), be(0, 6), be(channels, 2), be(16, 2),
                     be(0, 4), be(rate, 2), be(0, 2)});
  // Also shortens: a length of 30 cuts off the rate field, while the size written at the front
  // still matches the bytes.
  entry.resize(length, 0);
  return entry;
}

// A version 2 sound sample entry: rate as a 64-bit float at 40, channels at 48.
Bytes entryV2(const char* format, double rate, uint32_t channels) {
  // The bit pattern is copied, so a NaN reaches the file unchanged.
  uint64_t bits;
  std::memcpy(&bits, &rate, 8);
  return cat({be(72, 4), text(format), Bytes(6, 0), be(1, 2), be(2, 2), Bytes(22, 0), be(bits, 8), be(channels, 4),
              Bytes(20, 0)});
}

// A sample entry with child boxes after its sound description; its length counts them.
Bytes withChildren(Bytes entry, const Bytes& children) {
  // entry is a copy that already carries its own length, so the children are appended first and
  // the length is then rewritten over its first four bytes.
  entry.insert(entry.end(), children.begin(), children.end());
  const Bytes length = be(entry.size(), 4);
  std::copy(length.begin(), length.end(), entry.begin());
  return entry;
}

// An esds box holding an AudioSpecificConfig of the given bytes.
Bytes esds(const Bytes& config) {
  // Three descriptors nested in one another, tags 5 in 4 in 3, each with a length of one byte.
  // That form holds up to 127, which is ample for the short configs used here.
  const Bytes specific = cat({be(0x05, 1), be(config.size(), 1), config});
  // The 13 bytes before the nested descriptor are the object type, 0x40 for MPEG-4 audio, and 12
  // zeros.
  const Bytes decoder = cat({be(0x04, 1), be(13 + specific.size(), 1), be(0x40, 1), Bytes(12, 0), specific});
  // The 3 bytes counted besides the decoder part are a 2-byte stream id and a flags byte.
  const Bytes stream = cat({be(0x03, 1), be(3 + decoder.size(), 1), be(1, 2), be(0, 1), decoder});
  return box("esds", cat({be(0, 4), stream}));
}

// An ALAC magic cookie: frame length, compatible version, bit depth, tuning, channels, maximum run,
// maximum frame bytes, average bit rate, rate.
Bytes alacCookie(uint8_t channels, uint32_t rate) {
  // The box starts with 4 bytes of version and flags, then the 24-byte cookie. The rate is a full
  // 32-bit field, so it can hold 192000 where the sample entry can't.
  return box("alac", cat({be(0, 4), be(4096, 4), be(0, 1), be(16, 1), be(0x280A0E, 3), be(channels, 1), be(255, 2),
                          be(0, 4), be(0, 4), be(rate, 4)}));
}

// Nests the entry as trak, mdia, minf, stbl, stsd, with one entry announced in stsd. An empty
// mediaHeader leaves the mdhd box out altogether.
Bytes trak(const char* handler, const Bytes& mediaHeader, const Bytes& entry) {
  const Bytes stsd = box("stsd", cat({be(0, 4), be(1, 4), entry}));
  return box("trak", box("mdia", cat({mediaHeader, hdlr(handler), box("minf", box("stbl", stsd))})));
}

// The timescale equals the rate, so the duration is also the frame count: 441000 at 44100 is ten
// seconds.
Bytes soundTrak(uint16_t channels = 2, uint16_t rate = 44100, uint64_t duration = 441000) {
  return trak("soun", mdhd(rate, duration), entryV0("mp4a", channels, rate));
}

// The file type box that opens nearly all of the hand-built MP4 files.
const Bytes kFtyp = box("ftyp", cat({text("M4A "), be(0, 4), text("isomM4A ")}));

// Keeps the return value beside the two outputs, so a case can check what was filled in on failure
// as well.
struct Probed {
  bool ok = false;
  Mp4AudioInfo info;
  std::string error;
};

// Writes bytes to files in a temporary directory; the MP4 and the Matroska tests share it.
class ContainerProbeTest : public ::testing::Test {
protected:
  // The names have no extension, so the parsers get no hint of the format from the path.
  std::string write(const Bytes& bytes) {
    const std::string path = dir.file("case" + std::to_string(++count));
    test::writeFileBytes(path, bytes);
    return path;
  }
  Probed mp4(const std::string& path) {
    Probed probed;
    probed.ok = parseMp4AudioInfo(path, probed.info, probed.error);
    return probed;
  }

  test::TempDir dir;
  int count = 0;
};

// Shows which source wins when several give the same fact: the duration comes from the movie
// header before the track, and the rate from a codec config or cookie before the entry's 16-bit
// field.
TEST_F(ContainerProbeTest, Mp4ReportsTheSoundTrack) {
  struct Case {
    const char* name;
    Bytes file;
    int32_t rate;
    int32_t channels;
    // In frames at the reported rate; -1 when no length is known, in which case durationMs is 0.
    int64_t frames;
    double durationMs;
    const char* codec;
  };
  // A ten-second video track whose entry has neither channels nor rate. It must be passed over
  // without spoiling the result of the sound track.
  const Bytes videoTrak = trak("vide", mdhd(90000, 900000), entryV0("avc1", 0, 0));
  // Frames are the media duration converted from timescale to rate: 72192 / 24000 × 48000 =
  // 144384. Without a track length they come from the movie: 1500 ms × 44.1 = 66150. Of several
  // sound tracks the last that parses gives rate, channels and frames, here 64000 at 32000, while
  // the duration stays at the first one's 10 s. The AAC configs are bit fields: 10 10 holds object
  // type 2, rate index 0 for 96000 and 2 channels; index 15 means that the rate follows in 24
  // bits, 0x02B110 = 176400.
  const std::vector<Case> cases = {
      {"track length without movie header", cat({kFtyp, box("moov", soundTrak())}), 44100, 2, 441000, 10000.0, "mp4a"},
      {"movie header duration comes first", cat({kFtyp, box("moov", cat({mvhd(1000, 5000), soundTrak()}))}), 44100, 2,
       441000, 5000.0, "mp4a"},
      {"64-bit movie header", cat({kFtyp, box("moov", cat({mvhd(1000, 7000, 1), soundTrak()}))}), 44100, 2, 441000,
       7000.0, "mp4a"},
      {"64-bit media header", cat({kFtyp, box("moov", trak("soun", mdhd(48000, 96000, 1), entryV0("mp4a", 1, 48000)))}),
       48000, 1, 96000, 2000.0, "mp4a"},
      {"version 2 entry", cat({kFtyp, box("moov", trak("soun", mdhd(96000, 96000), entryV2("lpcm", 96000.0, 6)))}),
       96000, 6, 96000, 1000.0, "lpcm"},
      {"version 2 rate rounds", cat({kFtyp, box("moov", trak("soun", mdhd(0, 0), entryV2("lpcm", 44099.6, 1)))}), 44100,
       1, -1, 0.0, "lpcm"},
      {"video track then sound track",
       cat({kFtyp, box("moov", cat({mvhd(600, 1200), videoTrak, soundTrak(1, 22050, 44100)}))}), 22050, 1, 44100,
       2000.0, "mp4a"},
      {"last parsable sound track wins",
       cat({kFtyp, box("moov", cat({soundTrak(2, 44100), trak("soun", mdhd(32000, 64000), entryV0("alac", 4, 32000)),
                                    trak("soun", mdhd(8000, 8000), entryV0("bad!", 0, 8000))}))}),
       32000, 4, 64000, 10000.0, "alac"},
      {"no track length: from the movie duration",
       cat({kFtyp, box("moov", cat({mvhd(1000, 1500), trak("soun", mdhd(0, 5), entryV0("mp4a", 2, 44100))}))}), 44100,
       2, 66150, 1500.0, "mp4a"},
      {"no duration at all", cat({kFtyp, box("moov", trak("soun", Bytes{}, entryV0("mp4a", 2, 44100)))}), 44100, 2, -1,
       0.0, "mp4a"},
      {"moov after a 64-bit mdat", cat({kFtyp, largeBox("mdat", Bytes(3000, 0x55)), box("moov", soundTrak())}), 44100,
       2, 441000, 10000.0, "mp4a"},
      {"moov as a last box of size 0", cat({kFtyp, be(0, 4), text("moov"), soundTrak()}), 44100, 2, 441000, 10000.0,
       "mp4a"},
      // Rates above 65535 do not fit the entry's 16-bit field: muxers write 0 there.
      {"AAC rate from its config",
       cat({kFtyp, box("moov", trak("soun", mdhd(96000, 96000),
                                    withChildren(entryV0("mp4a", 2, 0), esds({0x10, 0x10}))))}),
       96000, 2, 96000, 1000.0, "mp4a"},
      {"AAC rate written out in 24 bits",
       cat({kFtyp, box("moov", trak("soun", mdhd(1000, 1000),
                                    withChildren(entryV0("mp4a", 2, 0), esds({0x17, 0x81, 0x58, 0x88, 0x10}))))}),
       176400, 2, 176400, 1000.0, "mp4a"},
      {"AAC with SBR plays at its output rate",
       cat({kFtyp, box("moov", trak("soun", mdhd(96000, 96000),
                                    withChildren(entryV0("mp4a", 2, 0), esds({0x29, 0x90, 0x08}))))}),
       96000, 2, 96000, 1000.0, "mp4a"},
      {"ALAC rate from its cookie",
       cat({kFtyp, box("moov", trak("soun", mdhd(1000, 500),
                                    withChildren(entryV0("alac", 2, 0), alacCookie(2, 192000))))}),
       192000, 2, 96000, 500.0, "alac"},
      {"ALAC rate beyond what is left in the field",
       cat({kFtyp, box("moov", trak("soun", mdhd(88200, 88200),
                                    withChildren(entryV0("alac", 2, 88200 & 0xFFFF), alacCookie(2, 88200))))}),
       88200, 2, 88200, 1000.0, "alac"},
      {"rate from the media timescale",
       cat({kFtyp, box("moov", trak("soun", mdhd(192000, 384000), entryV0("lpcm", 2, 0)))}), 192000, 2, 384000,
       2000.0, "lpcm"},
      // The media duration counts in the track's own timescale.
      {"timescale below the rate",
       cat({kFtyp, box("moov", trak("soun", mdhd(24000, 72192), entryV0("mp4a", 2, 48000)))}), 48000, 2, 144384,
       3008.0, "mp4a"},
      {"timescale of milliseconds",
       cat({kFtyp, box("moov", trak("soun", mdhd(1000, 2500), entryV0("mp4a", 1, 44100)))}), 44100, 1, 110250, 2500.0,
       "mp4a"},
      {"longest entry allowed",
       cat({kFtyp, box("moov", trak("soun", mdhd(8000, 8000), entryV0("mp4a", 1, 8000, 4096)))}), 8000, 1, 8000, 1000.0,
       "mp4a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Probed probed = mp4(write(c.file));
    // Stops the test at the first file that isn't parsed, since the fields below would then mean
    // nothing.
    ASSERT_TRUE(probed.ok) << probed.error;
    EXPECT_TRUE(probed.info.found);
    EXPECT_FALSE(probed.info.noSoundTrack);
    EXPECT_EQ(probed.info.sampleRate, c.rate);
    EXPECT_EQ(probed.info.channels, c.channels);
    EXPECT_EQ(probed.info.frames, c.frames);
    EXPECT_DOUBLE_EQ(probed.info.durationMs, c.durationMs);
    EXPECT_STREQ(probed.info.codec, c.codec);
  }
}

// Failures fall into two kinds. A well-formed movie without a sound track sets noSoundTrack; a
// broken file, or a sound track that can't be read, leaves it false.
TEST_F(ContainerProbeTest, Mp4FailuresSayWhy) {
  struct Case {
    const char* name;
    Bytes file;
    std::string error;
    bool noSoundTrack;
  };
  const Bytes videoTrak = trak("vide", mdhd(90000, 900000), entryV0("avc1", 0, 0));
  // The cut moov announces 0x1000 = 4096 bytes and has far fewer. An entry of 4097 bytes is one
  // over the limit that the longest allowed entry just meets. With a rate field of 0 the timescale
  // is believed only if it is too large for the field: 48000 would have fitted, so that case is
  // refused, whereas 192000 is accepted in the test above.
  const std::vector<Case> cases = {
      {"empty file", {}, "cannot read file size", false},
      {"no moov", cat({kFtyp, box("mdat", Bytes(100, 0))}), "MP4 container has no moov box", false},
      {"moov cut short", cat({kFtyp, Bytes{0, 0, 0x10, 0}, text("moov"), soundTrak()}), "MP4 container has no moov box",
       false},
      {"video only", cat({kFtyp, box("moov", cat({mvhd(600, 600), videoTrak}))}), "this video has no sound track",
       true},
      {"empty moov", cat({kFtyp, box("moov", {})}), "this video has no sound track", true},
      {"sample entry over 4096 bytes",
       cat({kFtyp, box("moov", trak("soun", mdhd(8000, 8000), entryV0("mp4a", 1, 8000, 4097)))}),
       "MP4 container has no decodable audio sample entry", false},
      {"sample entry without channels",
       cat({kFtyp, box("moov", trak("soun", mdhd(8000, 8000), entryV0("mp4a", 0, 8000)))}),
       "MP4 container has no decodable audio sample entry", false},
      {"rate field empty, nothing else telling a rate it could not hold",
       cat({kFtyp, box("moov", trak("soun", mdhd(48000, 48000), entryV0("lpcm", 2, 0)))}),
       "MP4 container has no decodable audio sample entry", false},
      {"sample entry under 36 bytes",
       cat({kFtyp, box("moov", trak("soun", mdhd(8000, 8000), entryV0("mp4a", 1, 8000, 30)))}),
       "MP4 container has no decodable audio sample entry", false},
      {"version 2 entry with NaN rate",
       cat({kFtyp, box("moov", trak("soun", mdhd(8000, 8000), entryV2("lpcm", std::nan(""), 2)))}),
       "MP4 container has no decodable audio sample entry", false},
      {"no sample description",
       cat({kFtyp, box("moov", box("trak", box("mdia", cat({mdhd(8000, 8000), hdlr("soun")}))))}),
       "MP4 container has no decodable audio sample entry", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Probed probed = mp4(write(c.file));
    EXPECT_FALSE(probed.ok);
    // A failure must not leave a half-filled info marked as found.
    EXPECT_FALSE(probed.info.found);
    EXPECT_EQ(probed.error, c.error);
    EXPECT_EQ(probed.info.noSoundTrack, c.noSoundTrack);
  }
  // A path that was not written gives a message of its own, unlike the empty file, which opens but
  // has no size.
  const Probed missing = mp4(dir.file("missing.m4a"));
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.error, "cannot open file");
}

TEST_F(ContainerProbeTest, Mp4SkipsAMediaDataBoxBeyondFourGigabytes) {
  // Sparse: ftyp, an mdat of 5 GiB with a 64-bit size, then the movie.
  const std::string path = dir.file("huge.mp4");
  // The LL suffix matters: 5 << 30 doesn't fit a 32-bit int.
  const int64_t mdatSize = 5LL << 30;
  // Only the 16-byte mdat header is written. Its size counts those 16 bytes, so the next box
  // starts exactly mdatSize after the end of ftyp.
  test::formats::writeAt(path, 0, cat({kFtyp, be(1, 4), text("mdat"), be(static_cast<uint64_t>(mdatSize), 8)}));
  // Placed past the 4 GiB mark, so the parser finds it only if it keeps size and position in 64
  // bits.
  test::formats::writeAt(path, static_cast<int64_t>(kFtyp.size()) + mdatSize, box("moov", soundTrak(2, 48000, 480000)));
  const Probed probed = mp4(path);
  ASSERT_TRUE(probed.ok) << probed.error;
  EXPECT_EQ(probed.info.sampleRate, 48000);
  EXPECT_EQ(probed.info.frames, 480000);
}

// Real muxer output is less regular than the built boxes, so lengths are checked within a margin,
// while rate, channels and codec must be exact.
TEST_F(ContainerProbeTest, Mp4FilesMadeByFfmpeg) {
  const std::string audio = dir.file("aac.m4a");
  const std::string both = dir.file("both.mp4");
  const std::string video = dir.file("video.mp4");
  ASSERT_TRUE(test::formats::ffmpeg("-f lavfi -i sine=f=440:d=1:r=44100 -ac 2 -c:a aac " + audio));
  ASSERT_TRUE(
      test::formats::ffmpeg("-f lavfi -i testsrc=size=32x32:rate=5:d=1 -f lavfi -i sine=f=440:d=1:r=22050 -c:v mpeg4 "
                            "-c:a aac -shortest " +
                            both));
  // No audio input at all: the file for the refusal further down.
  ASSERT_TRUE(test::formats::ffmpeg("-f lavfi -i testsrc=size=32x32:rate=5:d=1 -c:v mpeg4 " + video));

  for (const std::string& path : {audio, both}) {
    SCOPED_TRACE(path);
    const Probed probed = mp4(path);
    ASSERT_TRUE(probed.ok) << probed.error;
    EXPECT_STREQ(probed.info.codec, "mp4a");
    // AAC is coded in whole packets, so the length isn't exactly one second.
    EXPECT_NEAR(probed.info.durationMs, 1000.0, 100.0);
    // The track length counts the encoder's priming frames as well.
    EXPECT_GE(probed.info.frames, probed.info.sampleRate);
    // One second is the lower bound; the 4096 frames above it leave room for priming and for
    // padding at the end.
    EXPECT_LE(probed.info.frames, probed.info.sampleRate + 4096);
  }
  EXPECT_EQ(mp4(audio).info.sampleRate, 44100);
  EXPECT_EQ(mp4(audio).info.channels, 2);
  EXPECT_EQ(mp4(both).info.sampleRate, 22050);
  // The sample entry of an AAC track in an MP4 file says 2 channels even for this mono stream; the
  // channels reported are those of the stream the decoder delivers.
  EXPECT_EQ(mp4(both).info.channels, 1);

  // The noSoundTrack flag must also be set for a real video, not just for the empty moov built by
  // hand.
  const Probed silent = mp4(video);
  EXPECT_FALSE(silent.ok);
  EXPECT_TRUE(silent.info.noSoundTrack);
  EXPECT_EQ(silent.error, "this video has no sound track");

  // ffmpeg reserves 8 bytes before mdat; turning them into a 64-bit mdat size keeps every offset.
  Bytes bytes = test::readFileBytes(audio);
  // Steps over the top-level boxes by their 32-bit sizes until it stands on the "free" box.
  size_t at = 0;
  while (std::memcmp(bytes.data() + at + 4, "free", 4) != 0)
    at += (bytes[at] << 24) | (bytes[at + 1] << 16) | (bytes[at + 2] << 8) | bytes[at + 3];
  // The free box is 8 bytes long, so the mdat header starts at at + 8, with its size first and its
  // type at at + 12. The check below confirms this before anything is overwritten.
  const size_t mdatSize = (bytes[at + 8] << 24) | (bytes[at + 9] << 16) | (bytes[at + 10] << 8) | bytes[at + 11];
  ASSERT_EQ(std::memcmp(bytes.data() + at + 12, "mdat", 4), 0);
  // The 16-byte header replaces the free box and the old 8-byte mdat header. mdat now begins 8
  // bytes earlier, so its size grows by 8 and its end stays where it was.
  const Bytes large = cat({be(1, 4), text("mdat"), be(mdatSize + 8, 8)});
  std::copy(large.begin(), large.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
  const std::string rewritten = write(bytes);
  const Probed probed = mp4(rewritten);
  ASSERT_TRUE(probed.ok) << probed.error;
  EXPECT_EQ(probed.info.sampleRate, 44100);
  // Equal decoding proves that the edit moved no sample data, so the probe was tested on a file
  // that really plays.
  EXPECT_EQ(test::formats::ffmpegDecode(rewritten), test::formats::ffmpegDecode(audio))
      << "the rewritten file is still valid";
}

// The offset of the body of the first box of each type along `path`, from the top of an MP4 file.
size_t bodyAt(const Bytes& bytes, std::initializer_list<const char*> path) {
  // from and to bound the box being searched. Each name on the path narrows them to the body of
  // the box found, so a box of the same type outside the parent can't match.
  size_t from = 0;
  size_t to = bytes.size();
  for (const char* type : path) {
    for (;;) {
      // Fewer than 8 bytes left means no further header fits; the exception fails the test instead
      // of giving a wrong offset.
      if (from + 8 > to) throw std::runtime_error(std::string("no box ") + type);
      const size_t length = (bytes[from] << 24) | (bytes[from + 1] << 16) | (bytes[from + 2] << 8) | bytes[from + 3];
      if (std::memcmp(bytes.data() + from + 4, type, 4) == 0) {
        // Set before from moves on, because the length counts from the start of the header.
        to = from + length;
        from += 8;
        break;
      }
      from += length;
    }
  }
  return from;
}

// The counterpart of putBe32, for fields that are read, changed and written back.
uint32_t be32At(const Bytes& bytes, size_t at) {
  return (bytes[at] << 24) | (bytes[at + 1] << 16) | (bytes[at + 2] << 8) | bytes[at + 3];
}
// Overwrites four bytes in place. The file keeps its length, so no box size or chunk offset needs
// adjusting.
void putBe32(Bytes& bytes, size_t at, uint32_t value) {
  const Bytes b = be(value, 4);
  std::copy(b.begin(), b.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
}

// An ffmpeg AAC file rewritten with its sound track counted in a timescale of half its rate: the
// media header, the sample durations and the edit list's start all in the new unit, as a muxer
// that picks its own timescale writes them.
Bytes withHalfRateTimescale(Bytes bytes) {
  // The offsets below hold for version 0 boxes: in mdhd the timescale is at 12 and the duration at
  // 16.
  const size_t mdhd = bodyAt(bytes, {"moov", "trak", "mdia", "mdhd"});
  // Timescale and duration are halved together, so the length in seconds stays the same: 48000 /
  // 48000 becomes 24000 / 24000.
  putBe32(bytes, mdhd + 12, be32At(bytes, mdhd + 12) / 2);
  putBe32(bytes, mdhd + 16, be32At(bytes, mdhd + 16) / 2);
  const size_t stts = bodyAt(bytes, {"moov", "trak", "mdia", "minf", "stbl", "stts"});
  // The entry count is at 4 and the entries, of 8 bytes each, start at 8. Each holds a sample
  // count and then a duration, so the first duration is at 12. A full AAC packet goes from 1024 to
  // 512 units.
  for (uint32_t i = 0; i < be32At(bytes, stts + 4); ++i) {
    const size_t delta = stts + 12 + 8 * i;
    putBe32(bytes, delta, be32At(bytes, delta) / 2);
  }
  const size_t elst = bodyAt(bytes, {"moov", "trak", "edts", "elst"});
  // Offset 12 is the first edit's start in the media, which counts in the track's timescale. The
  // edit's length at offset 8 counts in the movie's timescale and is left alone.
  putBe32(bytes, elst + 12, be32At(bytes, elst + 12) / 2);
  return bytes;
}

// Rates above 65535, for which the sample entry has no room, and a track counted in a timescale
// other than its rate: the probe tells what ffmpeg decodes, and the whole file plays as ffmpeg
// decodes it.
TEST_F(ContainerProbeTest, Mp4HighRatesAndForeignTimescalesPlayAsFfmpegDecodesThem) {
  // The last case is an ordinary 48000 Hz file that gets its unusual timescale only after ffmpeg
  // has written it.
  struct Case {
    const char* name;
    const char* codec;
    int32_t rate;
  } cases[] = {{"aac-96000.m4a", "aac", 96000},
               {"alac-88200.m4a", "alac", 88200},
               {"alac-96000.m4a", "alac", 96000},
               {"alac-192000.m4a", "alac", 192000},
               {"aac-timescale.m4a", "aac", 48000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file(c.name);
    ASSERT_TRUE(test::formats::ffmpeg("-f lavfi -i sine=f=997:d=1:r=" + std::to_string(c.rate) + " -ac 2 -c:a " +
                                      c.codec + " " + path));
    // Rewritten in place before the probe, so probe, decoder and ffmpeg all read the changed file.
    if (std::string(c.name) == "aac-timescale.m4a") {
      test::writeFileBytes(path, withHalfRateTimescale(test::readFileBytes(path)));
    }
    const Probed probed = mp4(path);
    ASSERT_TRUE(probed.ok) << probed.error;
    EXPECT_EQ(probed.info.sampleRate, c.rate);
    EXPECT_EQ(probed.info.channels, 2);
    EXPECT_NEAR(probed.info.durationMs, 1000.0, 50.0);
    // The track's length counts an AAC encoder's priming frames as well.
    EXPECT_GE(probed.info.frames, c.rate);
    // Two AAC packets of 1024 frames are allowed on top of the second of sound.
    EXPECT_LE(probed.info.frames, c.rate + 2048);

    std::vector<float> decoded;
    SourceInfo info;
    std::string error;
    // The probe reads only headers. Decoding the whole file shows that the rate it reports is the
    // one the samples really have.
    ASSERT_TRUE(decodeWholeFile(path, decoded, info, error)) << error;
    EXPECT_EQ(info.sampleRate, c.rate);
    const std::vector<float> expected = test::formats::ffmpegDecode(path);
    // Sizes are compared first, so a track that is cut short or has priming frames left in fails
    // here and not as a sample difference.
    ASSERT_EQ(decoded.size(), expected.size()) << "frames: " << info.frames;
    EXPECT_EQ(test::formats::maxDifference(decoded, expected), 0.0);
  }
}

// ---------------------------------------------------------------------------------------------
// Matroska elements

Bytes id(uint32_t value) {
  // Matroska ids carry their own length marker in the leading bits, so they are written as they
  // stand in the fewest bytes: 0xAE takes one, 0x4286 two, 0x2AD7B1 three and 0x1A45DFA3 four.
  const int bytes = value > 0xFFFFFF ? 4 : value > 0xFFFF ? 3 : value > 0xFF ? 2 : 1;
  return be(value, bytes);
}
// Sizes written in 8 bytes, as some muxers do; short ones in 1 byte.
Bytes element(uint32_t elementId, const Bytes& data) {
  // The top bit marks a one-byte size and seven bits remain for the value: 20 bytes are written as
  // 0x94. The value 127 would set all seven bits, which means an unknown size, so it takes the
  // long form.
  if (data.size() < 127) return cat({id(elementId), be(0x80 | data.size(), 1), data});
  // A leading byte of 0x01 marks an 8-byte size with 56 bits for the value.
  return cat({id(elementId), be(0x0100000000000000ull | data.size(), 8), data});
}
// All 56 value bits set means that the length is unknown. The element then has no stated end, so a
// parser has to work that out from what follows.
Bytes unknownSize(uint32_t elementId, const Bytes& data) {
  return cat({id(elementId), be(0x01FFFFFFFFFFFFFFull, 8), data});
}
// Uses one byte up to 255 and four above that, enough for the default timecode scale of 1000000.
Bytes uintElement(uint32_t elementId, uint64_t value) { return element(elementId, be(value, value > 0xFF ? 4 : 1)); }
// Matroska floats are 4 or 8 bytes long and only the element size tells which; this writes the
// long form.
Bytes floatElement(uint32_t elementId, double value) {
  uint64_t bits;
  std::memcpy(&bits, &value, 8);
  return element(elementId, be(bits, 8));
}
// The 4-byte form, for the case where a parser must choose by element size.
Bytes float32Element(uint32_t elementId, float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, 4);
  return element(elementId, be(bits, 4));
}

// 0x4286 is the EBML version and 0x4282 the document type, by which the probe tells WebM and
// Matroska from other EBML files.
Bytes ebmlHeader(const char* docType) {
  return element(0x1A45DFA3, cat({uintElement(0x4286, 1), element(0x4282, text(docType))}));
}
Bytes segment(const Bytes& children) { return element(0x18538067, children); }
// The scale is in nanoseconds per tick. With the default of 1000000 the duration is in
// milliseconds, so 5000.0 is five seconds.
Bytes info(double duration, uint64_t scale = 1000000) {
  return element(0x1549A966, cat({uintElement(0x2AD7B1, scale), floatElement(0x4489, duration)}));
}
Bytes tracks(std::initializer_list<Bytes> entries) { return element(0x1654AE6B, cat(entries)); }
// 0xD7 is the track number, 0x83 the track type with 2 for audio, 0x86 the codec id and 0xE1 the
// group that holds the rate and channels passed in.
Bytes audioEntry(const char* codec, const Bytes& audio) {
  return element(0xAE,
                 cat({uintElement(0xD7, 1), uintElement(0x83, 2), element(0x86, text(codec)), element(0xE1, audio)}));
}
// The usual audio settings: 0xB5 is the sampling frequency and 0x9F the channel count.
Bytes stereo48k() { return cat({floatElement(0xB5, 48000.0), uintElement(0x9F, 2)}); }
// Track type 1 is video. The entry has no audio group, so it can only be skipped.
Bytes videoEntry() { return element(0xAE, cat({uintElement(0x83, 1), element(0x86, text("V_VP9"))})); }
// Empty Void elements.
Bytes voids(size_t count) {
  // Each one is two bytes, the id 0xEC and a size of 0, so thousands of them cost little and count
  // only as elements to step over.
  Bytes out;
  for (size_t i = 0; i < count; ++i) out.insert(out.end(), {0xEC, 0x80});
  return out;
}
// The start of the media data: a time stamp of 0 and one block with 20 bytes of content. The track
// list is expected before it.
Bytes cluster() { return element(0x1F43B675, cat({uintElement(0xE7, 0), element(0xA3, Bytes(20, 1))})); }

// The same record as for MP4, but with a result code in place of the bool.
struct MatroskaProbed {
  int result = -1;
  Mp4AudioInfo info;
  std::string error;
};

// Unlike the MP4 probe, which takes the last parsable sound track, this one takes the first.
TEST_F(ContainerProbeTest, MatroskaReportsTheFirstAudioTrack) {
  struct Case {
    const char* name;
    Bytes file;
    int32_t rate;
    int32_t channels;
    int64_t frames;
    double durationMs;
    const char* codec;
  };
  // Missing values fall back to the format's defaults, 8000 Hz and one channel. Frames are
  // duration × rate: 5000 ticks at a scale of 100000 are 500 ms, or 24000 frames at 48000. Without
  // a duration they are -1. Codec names are cut to seven characters, so A_VORBIS is reported as
  // A_VORBI. The last case puts the track list at the 8192nd element, the furthest that is still
  // found.
  const std::vector<Case> cases = {
      {"video first, then audio",
       cat({ebmlHeader("webm"),
            segment(cat({info(5000.0), tracks({videoEntry(), audioEntry("A_OPUS", stereo48k())}), cluster()}))}),
       48000, 2, 240000, 5000.0, "A_OPUS"},
      {"two audio tracks: the first",
       cat({ebmlHeader("matroska"),
            segment(cat({tracks({audioEntry("A_VORBIS", cat({floatElement(0xB5, 44100.0), uintElement(0x9F, 1)})),
                                 audioEntry("A_OPUS", stereo48k())})}))}),
       44100, 1, -1, 0.0, "A_VORBI"},
      {"no sampling frequency: 8000 Hz",
       cat({ebmlHeader("webm"), segment(tracks({audioEntry("A_PCM/INT/LIT", uintElement(0x9F, 2))}))}), 8000, 2, -1,
       0.0, "A_PCM/I"},
      {"no channels: mono",
       cat({ebmlHeader("webm"), segment(tracks({audioEntry("A_OPUS", floatElement(0xB5, 48000.0))}))}), 48000, 1, -1,
       0.0, "A_OPUS"},
      {"32-bit float rate",
       cat({ebmlHeader("webm"),
            segment(tracks({audioEntry("A_AAC", cat({float32Element(0xB5, 22050.0f), uintElement(0x9F, 6)}))}))}),
       22050, 6, -1, 0.0, "A_AAC"},
      {"timecode scale 0 keeps the default",
       cat({ebmlHeader("webm"), segment(cat({info(5000.0, 0), tracks({audioEntry("A_OPUS", stereo48k())})}))}), 48000,
       2, 240000, 5000.0, "A_OPUS"},
      {"timecode scale scales the duration",
       cat({ebmlHeader("webm"), segment(cat({info(5000.0, 100000), tracks({audioEntry("A_OPUS", stereo48k())})}))}),
       48000, 2, 24000, 500.0, "A_OPUS"},
      {"no DocType means matroska",
       cat({element(0x1A45DFA3, uintElement(0x4286, 1)), segment(tracks({audioEntry("A_OPUS", stereo48k())}))}), 48000,
       2, -1, 0.0, "A_OPUS"},
      {"unknown sizes, as live streams write them",
       cat({ebmlHeader("webm"), unknownSize(0x18538067, cat({info(1000.0), tracks({audioEntry("A_OPUS", stereo48k())}),
                                                             unknownSize(0x1F43B675, Bytes(10, 0))}))}),
       48000, 2, 48000, 1000.0, "A_OPUS"},
      {"8191 elements before the track list",
       cat({ebmlHeader("webm"), segment(cat({voids(8191), tracks({audioEntry("A_OPUS", stereo48k())})}))}), 48000, 2,
       -1, 0.0, "A_OPUS"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MatroskaProbed probed;
    probed.result = parseMatroskaAudioInfo(write(c.file), probed.info, probed.error);
    ASSERT_EQ(probed.result, kMatroskaAudioFound) << probed.error;
    EXPECT_TRUE(probed.info.found);
    EXPECT_EQ(probed.info.sampleRate, c.rate);
    EXPECT_EQ(probed.info.channels, c.channels);
    EXPECT_EQ(probed.info.frames, c.frames);
    EXPECT_DOUBLE_EQ(probed.info.durationMs, c.durationMs);
    EXPECT_STREQ(probed.info.codec, c.codec);
  }
}

// The code says how far the parser got: not a Matroska file at all, a Matroska file that can't be
// used, or a sound one without an audio track.
TEST_F(ContainerProbeTest, MatroskaFailuresSayWhyAndHowBadly) {
  struct Case {
    const char* name;
    Bytes file;
    int result;
    std::string error;
  };
  const Bytes audio = tracks({audioEntry("A_OPUS", stereo48k())});
  // The overlong header claims 16 bytes and has 4; the overlong segment claims 64 and has 36. With
  // 8192 elements in front, the track list is one further than the limit. A channel element that
  // is present but empty counts as no channels, not as the default of one.
  const std::vector<Case> cases = {
      {"empty file", {}, kMatroskaNotMatroska, "not a Matroska file"},
      {"not EBML", cat({text("RIFF"), be(100, 4), text("WAVE")}), kMatroskaNotMatroska, "not a Matroska file"},
      {"EBML header passing the end", cat({id(0x1A45DFA3), be(0x90, 1), Bytes(4, 0)}), kMatroskaNotMatroska,
       "not a Matroska file"},
      {"other document type", cat({ebmlHeader("mka"), segment(audio)}), kMatroskaNotMatroska,
       "an EBML file that is not Matroska or WebM (mka)"},
      {"no segment", cat({ebmlHeader("webm"), element(0x1549A966, Bytes{})}), kMatroskaUnusable,
       "Matroska file has no segment"},
      {"segment passing the end", cat({ebmlHeader("webm"), id(0x18538067), be(0xC0, 1), audio}), kMatroskaUnusable,
       "Matroska file has no segment"},
      {"no track list", cat({ebmlHeader("webm"), segment(info(1000.0))}), kMatroskaUnusable,
       "Matroska file has no track list"},
      {"track list after the first cluster", cat({ebmlHeader("webm"), segment(cat({info(1000.0), cluster(), audio}))}),
       kMatroskaUnusable, "Matroska file has no track list"},
      {"track list after 8192 elements", cat({ebmlHeader("webm"), segment(cat({voids(8192), audio}))}),
       kMatroskaUnusable, "Matroska file has no track list"},
      {"zero-length channels",
       cat({ebmlHeader("webm"),
            segment(tracks({audioEntry("A_OPUS", cat({floatElement(0xB5, 48000.0), element(0x9F, {})}))}))}),
       kMatroskaUnusable, "Matroska audio track has no rate or channel count"},
      {"zero rate", cat({ebmlHeader("webm"), segment(tracks({audioEntry("A_OPUS", floatElement(0xB5, 0.0))}))}),
       kMatroskaUnusable, "Matroska audio track has no rate or channel count"},
      {"absurd rate", cat({ebmlHeader("webm"), segment(tracks({audioEntry("A_OPUS", floatElement(0xB5, 1e300))}))}),
       kMatroskaUnusable, "Matroska audio track has no rate or channel count"},
      {"video only", cat({ebmlHeader("webm"), segment(cat({info(1000.0), tracks({videoEntry()})}))}),
       kMatroskaNoSoundTrack, "this video has no sound track"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MatroskaProbed probed;
    probed.result = parseMatroskaAudioInfo(write(c.file), probed.info, probed.error);
    EXPECT_EQ(probed.result, c.result);
    EXPECT_EQ(probed.error, c.error);
    EXPECT_FALSE(probed.info.found);
  }
  Mp4AudioInfo info;
  std::string error;
  // A file that can't be opened gets the same code as a foreign one, so only the message tells
  // them apart.
  EXPECT_EQ(parseMatroskaAudioInfo(dir.file("missing.webm"), info, error), kMatroskaNotMatroska);
  EXPECT_EQ(error, "cannot open file");
}

// Checks the hand-written element ids and sizes against what a real muxer writes.
TEST_F(ContainerProbeTest, MatroskaFilesMadeByFfmpeg) {
  struct Case {
    const char* name;
    // The last word is the output name. It is replaced by a full path before the command runs, so
    // it must come last and contain no space.
    std::string args;
    int result;
    int32_t rate;
    int32_t channels;
    const char* codec;
  };
  const std::vector<Case> cases = {
      {"webm opus", "-f lavfi -i sine=f=440:d=1:r=48000 -ac 2 -c:a libopus out.webm", kMatroskaAudioFound, 48000, 2,
       "A_OPUS"},
      {"webm vorbis", "-f lavfi -i sine=f=440:d=1:r=44100 -c:a libvorbis out.webm", kMatroskaAudioFound, 44100, 1,
       "A_VORBI"},
      {"mkv video first, then flac",
       "-f lavfi -i testsrc=size=32x32:rate=5:d=1 -f lavfi -i sine=f=440:d=1:r=32000 -map 0 -map 1 -c:v mpeg4 -c:a "
       "flac "
       "-shortest out.mkv",
       kMatroskaAudioFound, 32000, 1, "A_FLAC"},
      {"webm video only", "-f lavfi -i testsrc=size=32x32:rate=5:d=1 -c:v libvpx out.webm", kMatroskaNoSoundTrack, 0, 0,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own directory, because several of them use the same output name.
    test::TempDir here;
    const std::string out = c.args.substr(c.args.rfind(' ') + 1);
    // The prefix is kept up to and including the last space, so the path can be appended directly.
    ASSERT_TRUE(test::formats::ffmpeg(c.args.substr(0, c.args.rfind(' ') + 1) + here.file(out)));
    MatroskaProbed probed;
    probed.result = parseMatroskaAudioInfo(here.file(out), probed.info, probed.error);
    ASSERT_EQ(probed.result, c.result) << probed.error;
    EXPECT_EQ(probed.info.sampleRate, c.rate);
    EXPECT_EQ(probed.info.channels, c.channels);
    EXPECT_STREQ(probed.info.codec, c.codec);
    // Without a sound track there is no length to check, and the table expects zeros and an empty
    // codec.
    if (c.result == kMatroskaAudioFound) {
      EXPECT_NEAR(probed.info.durationMs, 1000.0, 100.0);
      // Within a tenth of a second: at 48000 Hz, 43200 to 52800 frames pass.
      EXPECT_NEAR(static_cast<double>(probed.info.frames), c.rate, c.rate / 10.0);
    }
  }
}

} // namespace
} // namespace ku
