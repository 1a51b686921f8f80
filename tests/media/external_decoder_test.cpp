#include "media/external_decoder.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <utility>
#include <gtest/gtest.h>
#include <unistd.h>

#include "media/container_probe.h"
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

std::string realFfmpeg() {
  std::string path = test::runCapture("command -v ffmpeg");
  path.erase(std::remove(path.begin(), path.end(), '\n'), path.end());
  return path;
}

// Argument vectors of every decoder started through the logging wrapper, in order.
std::vector<std::vector<std::string>> invocations(const std::string& log) {
  std::vector<std::vector<std::string>> all(1);
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line == "--")
      all.emplace_back();
    else
      all.back().push_back(line);
  }
  all.pop_back();
  return all;
}

std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> out;
  for (size_t begin = 0, end; begin < line.size(); begin = end + 1) {
    end = std::min(line.find(' ', begin), line.size());
    out.push_back(line.substr(begin, end - begin));
  }
  return out;
}

struct Opened {
  std::unique_ptr<Source> source;
  std::string error;
  SourceError kind = kSourceErrorNone;
};

// Media files shared by the tests of one process, each made when first used.
class ExternalDecoderTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() { files = new test::TempDir; }
  static void TearDownTestSuite() {
    delete files;
    files = nullptr;
  }

  // A shared media file, made on first use.
  static std::string file(const std::string& name) {
    const std::string path = files->file(name);
    if (access(path.c_str(), F_OK) == 0) return path;
    // A chord rather than noise: AAC fills noise-like bands with decoder-generated noise, which a
    // restarted decoder does not reproduce.
    const std::string chord =
        "-f lavfi -i aevalsrc='0.3*sin(2*PI*440*t)+0.2*sin(2*PI*1234*t)|0.3*sin(2*PI*660*t)"
        "+0.1*sin(2*PI*3000*t)':d=3:s=";
    const std::string video = "-f lavfi -i testsrc=size=32x32:rate=5:d=1 ";
    const std::map<std::string, std::string> made = {
        {"aac.m4a", chord + "44100 -c:a aac "},
        {"opus.webm", chord + "48000 -c:a libopus "},
        {"vorbis.webm", chord + "44100 -ac 1 -c:a libvorbis "},
        {"video.mp4", video + "-c:v mpeg4 "},
        {"video.webm", video + "-c:v libvpx "},
        // Two sound tracks: stereo 44.1 kHz first, then a mono 22.05 kHz track (the one reported).
        {"two-tracks.m4a", chord + "44100 -f lavfi -i sine=f=880:r=22050:d=3 -map 0 -map 1 -c:a aac "},
    };
    if (const auto it = made.find(name); it != made.end()) {
      EXPECT_TRUE(test::formats::ffmpeg(it->second + path));
    }
    // A Matroska audio track of a codec no decoder knows.
    if (name == "unknown.mkv") {
      test::writeFileBytes(path, cat({Bytes{0x1A, 0x45, 0xDF, 0xA3, 0x87, 0x42, 0x82, 0x84}, text("webm"),
                                      Bytes{0x18, 0x53, 0x80, 0x67, 0x97, 0x16, 0x54, 0xAE, 0x6B, 0x92, 0xAE, 0x90,
                                            0x83, 0x81, 0x02, 0x86, 0x86},
                                      text("A_NOPE"), Bytes{0xE1, 0x83, 0x9F, 0x81, 0x02}}));
    }
    if (name == "moovless.m4a") {
      test::writeFileBytes(path, cat({be(16, 4), text("ftypM4A "), be(0, 4), be(16, 4), text("mdat"), be(0, 8)}));
    }
    return path;
  }

  void SetUp() override { logPath = scratch.file("decoder.log"); }

  // An "ffmpeg" in `directory` that logs its arguments and runs the real one.
  std::string loggingDecoder(const std::string& directory) {
    const std::string path = directory + "/ffmpeg";
    test::formats::writeScript(path, "printf '%s\\n' \"$@\" >> '" + logPath + "'\necho -- >> '" + logPath + "'\nexec " +
                                         realFfmpeg() + " \"$@\"");
    return path;
  }

  static Opened open(const std::string& path) {
    Opened opened;
    const bool matroska = path.size() > 4 && (path.ends_with(".webm") || path.ends_with(".mkv"));
    opened.source = matroska ? openMatroskaSource(path, opened.error, &opened.kind)
                             : openM4aSource(path, opened.error, &opened.kind);
    return opened;
  }

  static test::TempDir* files;
  test::TempDir scratch;
  std::string logPath;
};

test::TempDir* ExternalDecoderTest::files = nullptr;

TEST_F(ExternalDecoderTest, PlaysWhatTheProbeDescribesAsFfmpegDecodesIt) {
  struct Case {
    const char* name;
    Format format;
    int32_t rate;
    int32_t channels;
  };
  for (const Case& c : {Case{"aac.m4a", kFormatM4a, 44100, 2}, Case{"opus.webm", kFormatMatroska, 48000, 2},
                        Case{"vorbis.webm", kFormatMatroska, 44100, 1}}) {
    SCOPED_TRACE(c.name);
    testing::internal::CaptureStderr();
    Opened opened = open(file(c.name));
    // This platform has no audio file service of its own: that it cannot open the file is no news.
    EXPECT_EQ(testing::internal::GetCapturedStderr().find("AudioToolbox"), std::string::npos);
    ASSERT_NE(opened.source, nullptr) << opened.error;
    EXPECT_EQ(opened.kind, kSourceErrorNone);
    const SourceInfo& info = opened.source->info();
    EXPECT_EQ(info.format, c.format);
    EXPECT_EQ(info.sampleRate, c.rate);
    EXPECT_EQ(info.channels, c.channels);
    EXPECT_TRUE(info.seekable);
    // As the container tells it: an MP4 track's length counts the encoder's priming frames too.
    EXPECT_NEAR(static_cast<double>(info.frames), 3.0 * c.rate, 2048.0);
    const std::vector<float> expected = test::formats::ffmpegDecode(
        file(c.name), "-ac " + std::to_string(c.channels) + " -ar " + std::to_string(c.rate));
    // Odd block sizes: the first frame comes from what opening read, the rest from the pipe.
    EXPECT_EQ(test::formats::maxDifference(test::formats::readAll(*opened.source, 999), expected), 0.0);
    float frame[2];
    EXPECT_EQ(opened.source->readFrames(frame, 1), 0) << "the end stays the end";
  }
}

// The facts reported and the audio played come from one track: the probed one (the last sound
// track), not the one the decoder would pick by itself, and its mono AAC plays as one channel.
TEST_F(ExternalDecoderTest, PlaysTheProbedTrackOfSeveral) {
  const std::string path = file("two-tracks.m4a");
  Opened opened = open(path);
  ASSERT_NE(opened.source, nullptr) << opened.error;
  EXPECT_EQ(opened.source->info().sampleRate, 22050);
  EXPECT_EQ(opened.source->info().channels, 1);
  const std::vector<float> played = test::formats::readAll(*opened.source);
  const std::vector<float> second = test::formats::ffmpegDecode(path, "-map 0:a:1");
  const std::vector<float> firstAsMono = test::formats::ffmpegDecode(path, "-map 0:a:0 -ac 1 -ar 22050");
  EXPECT_EQ(test::formats::maxDifference(played, second), 0.0);
  EXPECT_GT(test::formats::maxDifference(played, firstAsMono), 0.1) << "the two tracks differ";
}

// A decoder that never writes (a script that sleeps in its place) fails the opening after the
// bounded wait, with the decoder's diagnosis, and is killed and reaped.
TEST_F(ExternalDecoderTest, AStalledDecoderFailsTheOpeningInBoundedTime) {
  const std::string stalled = scratch.file("ffmpeg");
  test::formats::writeScript(stalled, "exec sleep 120");
  test::formats::EnvOverride decoder("OSTREL_FFMPEG", stalled);
  const std::pair<const char*, const char*> files[] = {{"aac.m4a", "M4A"}, {"opus.webm", "Matroska"}};
  for (const auto& [name, kind] : files) {
    SCOPED_TRACE(name);
    const std::string media = file(name);
    const auto start = std::chrono::steady_clock::now();
    Opened opened = open(media);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(opened.source, nullptr);
    EXPECT_EQ(opened.kind, kSourceErrorDecoder);
    EXPECT_EQ(opened.error, std::string("the ") + kind + " decoder produced no audio within 5 seconds (is " + stalled +
                                " a working build?)");
    EXPECT_LT(seconds, 60.0);  // the stalled script itself would run for 120
    EXPECT_TRUE(test::formats::childProcesses().empty());
  }
}

// A decoder that dies in the middle of the stream is told apart from one that reached the end.
TEST_F(ExternalDecoderTest, ADecoderThatDiesIsAFailureNotTheEnd) {
  const std::string dying = scratch.file("ffmpeg");
  // Passes the first 40000 bytes of the real decoder's output on, then kills itself.
  test::formats::writeScript(dying, realFfmpeg() + " \"$@\" | head -c 40000\nkill -KILL $$");
  const std::string media = file("opus.webm");
  {
    Opened finished = open(media);
    ASSERT_NE(finished.source, nullptr) << finished.error;
    EXPECT_EQ(test::formats::readAll(*finished.source).size(), 2u * 144000u);
    EXPECT_FALSE(finished.source->failed());
  }
  test::formats::EnvOverride decoder("OSTREL_FFMPEG", dying);
  Opened opened = open(media);
  ASSERT_NE(opened.source, nullptr) << opened.error;
  EXPECT_EQ(test::formats::readAll(*opened.source).size(), 10000u);
  EXPECT_TRUE(opened.source->failed());
  EXPECT_TRUE(test::formats::childProcesses().empty());
  // A seek starts a new decoder, and with it a new chance.
  ASSERT_TRUE(opened.source->seekToFrame(100));
  EXPECT_FALSE(opened.source->failed());
  // Decoded whole (prepare, the analyses), the first part is not taken for the file.
  std::vector<float> samples;
  SourceInfo info;
  std::string error;
  EXPECT_FALSE(decodeWholeFile(media, samples, info, error));
  EXPECT_EQ(error, "the decoder stopped before the end of the file");
}

// The read that never waits (the streaming refill's) hands out only whole frames that are already
// in the pipe, keeps the bytes of a partial frame for later, and tells a decoder that is still at
// work apart from one that finished and from one that died.
TEST_F(ExternalDecoderTest, ANonWaitingReadTellsNothingYetFromTheEndAndFromAFailure) {
  const std::string media = file("opus.webm");
  const std::vector<float> expected = test::formats::ffmpegDecode(media, "-ac 2 -ar 48000");
  ASSERT_EQ(expected.size(), 2u * 144000u);
  const std::string decoded = scratch.file("decoded.raw");
  const std::string go = scratch.file("go");
  const std::string pausing = scratch.file("pausing-ffmpeg");
  // 1001 frames and half of the next, then nothing until the test says so, then the rest.
  test::formats::writeScript(pausing, realFfmpeg() + " \"$@\" > '" + decoded + "' || exit 1\nhead -c 8012 '" + decoded +
                                          "'\nwhile [ ! -e '" + go + "' ]; do sleep 0.02; done\ntail -c +8013 '" +
                                          decoded + "'");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::vector<float> block(2 * 4096);
  // Non-waiting reads of stereo frames into `played` until the end, or until it holds `frames`.
  const auto readAvailable = [&](Source& source, std::vector<float>& played, size_t frames) {
    while (played.size() < 2 * frames && std::chrono::steady_clock::now() < deadline) {
      const int64_t got = source.readAvailableFrames(block.data(), 4096);
      if (got == 0) return;
      if (got > 0) played.insert(played.end(), block.begin(), block.begin() + got * 2);
    }
  };
  const size_t all = SIZE_MAX / 4;
  {
    test::formats::EnvOverride decoder("OSTREL_FFMPEG", pausing);
    Opened opened = open(media);
    ASSERT_NE(opened.source, nullptr) << opened.error;
    Source& source = *opened.source;
    std::vector<float> played;
    readAvailable(source, played, 1001);
    ASSERT_EQ(played.size(), 2u * 1001u);
    EXPECT_EQ(source.readAvailableFrames(block.data(), 4096), Source::kNothingYet) << "half a frame is not a frame";

    test::writeFileBytes(go, text("go"));
    // A waiting read in between takes up the kept half frame; nothing is lost either way.
    ASSERT_EQ(source.readFrames(block.data(), 777), 777);
    played.insert(played.end(), block.begin(), block.begin() + 777 * 2);
    readAvailable(source, played, all);
    EXPECT_EQ(test::formats::maxDifference(played, expected), 0.0);
    EXPECT_EQ(played.size(), expected.size());
    EXPECT_FALSE(source.failed()) << "the decoder finished";
    EXPECT_EQ(source.readAvailableFrames(block.data(), 4096), 0) << "the end stays the end";
  }
  EXPECT_TRUE(test::formats::childProcesses().empty());

  // Passes the first 40000 bytes of the real decoder's output on, then kills itself.
  const std::string dying = scratch.file("dying-ffmpeg");
  test::formats::writeScript(dying, realFfmpeg() + " \"$@\" | head -c 40000\nkill -KILL $$");
  test::formats::EnvOverride decoder("OSTREL_FFMPEG", dying);
  Opened opened = open(media);
  ASSERT_NE(opened.source, nullptr) << opened.error;
  std::vector<float> played;
  readAvailable(*opened.source, played, all);
  EXPECT_EQ(played.size(), 2u * 5000u);
  EXPECT_TRUE(opened.source->failed()) << "the decoder died";
  EXPECT_TRUE(test::formats::childProcesses().empty());
}

// A decoder that hangs with its pipe open (stopped, or reading a mount that no longer answers), or
// that trickles a few bytes now and then, is given up by the stall rule in a waiting read too: a
// prepare or an analysis fails instead of waiting for good. The trickle's gaps are far shorter
// than the rule's ten seconds: what counts is a second of audio per ten seconds waited.
TEST_F(ExternalDecoderTest, AWaitingReadGivesUpAStalledOrTricklingDecoder) {
  const std::string media = file("opus.webm");
  for (const char* stall : {"head -c 40000\nexec sleep 600", "while dd bs=8 count=1 status=none; do sleep 3; done"}) {
    SCOPED_TRACE(stall);
    const std::string stalling = scratch.file("ffmpeg");
    test::formats::writeScript(stalling, realFfmpeg() + " \"$@\" | " + stall);
    test::formats::EnvOverride decoder("OSTREL_FFMPEG", stalling);
    std::vector<float> samples;
    SourceInfo info;
    std::string error;
    EXPECT_FALSE(decodeWholeFile(media, samples, info, error));
    EXPECT_EQ(error, "the decoder stopped before the end of the file");
    EXPECT_TRUE(test::formats::childProcesses().empty()) << "the stalled decoder was killed and reaped";
  }
}

// MP4 counts its timestamps in the track's own units: a seek restarts the decoder shortly before the
// target and lets it drop the pre-roll.
TEST_F(ExternalDecoderTest, SeeksByRestartingTheDecoderWithAPreRoll) {
  test::formats::EnvOverride decoder("OSTREL_FFMPEG", loggingDecoder(scratch.path()));
  const std::string path = file("aac.m4a");
  Opened opened = open(path);
  ASSERT_NE(opened.source, nullptr) << opened.error;
  Source& source = *opened.source;
  EXPECT_EQ(source.seekCost(), SeekCost::kRestart);
  std::vector<float> block(2 * 1000);
  ASSERT_EQ(source.readFrames(block.data(), 1000), 1000);
  EXPECT_TRUE(source.seekToFrame(1000)) << "where it stands: no restart";
  ASSERT_TRUE(source.seekToFrame(4410));
  ASSERT_EQ(source.readFrames(block.data(), 10), 10);
  ASSERT_TRUE(source.seekToFrame(88200));
  // Everything after the target comes out, up to the end of what the decoder delivers.
  const size_t whole = test::formats::ffmpegDecode(path, "-ac 2 -ar 44100").size() / 2;
  EXPECT_EQ(test::formats::readAll(source).size() / 2, whole - 88200);
  ASSERT_TRUE(source.seekToFrame(-3));
  ASSERT_EQ(source.readFrames(block.data(), 1), 1); // the decoder has surely started and logged

  // The decoder is told which track to decode: the probed one.
  const auto runs = invocations(logPath);
  ASSERT_EQ(runs.size(), 4u);
  const auto map = std::find(runs[0].begin(), runs[0].end(), "-map");
  ASSERT_NE(map, runs[0].end());
  const std::string tail = "-map " + *(map + 1) + " -vn -sn -dn -f f32le -ac 2 -ar 44100 pipe:1";
  const auto at = [&](const std::string& seeks) { return words("-v error -nostdin " + seeks + " " + tail); };
  EXPECT_EQ(runs[0], at("-i file:" + path));
  EXPECT_EQ(runs[1], at("-i file:" + path + " -ss 0.100000"));
  EXPECT_EQ(runs[2], at("-ss 1.800000 -i file:" + path + " -ss 0.200000"));
  EXPECT_EQ(runs[3], runs[0]);
}

// Matroska counts its timestamps in milliseconds, so a decoder started at a time lands off the
// frame asked for. Its seeks decode from where the reader stands when the target lies ahead, else
// from the start, and drop everything before the target: a decoder is started only to go back.
TEST_F(ExternalDecoderTest, MatroskaSeeksDecodeFromAKnownFrame) {
  test::formats::EnvOverride decoder("OSTREL_FFMPEG", loggingDecoder(scratch.path()));
  const std::string path = file("opus.webm");
  Opened opened = open(path);
  ASSERT_NE(opened.source, nullptr) << opened.error;
  Source& source = *opened.source;
  EXPECT_EQ(source.seekCost(), SeekCost::kFromStart);
  std::vector<float> block(2 * 1000);
  ASSERT_EQ(source.readFrames(block.data(), 1000), 1000);
  ASSERT_TRUE(source.seekToFrame(4800));
  ASSERT_EQ(source.readFrames(block.data(), 10), 10);
  ASSERT_TRUE(source.seekToFrame(96000));
  EXPECT_EQ(test::formats::readAll(source).size() / 2, 144000u - 96000u);
  EXPECT_EQ(invocations(logPath).size(), 1u) << "forward seeks go on with the running decoder";
  ASSERT_TRUE(source.seekToFrame(1000));
  ASSERT_EQ(source.readFrames(block.data(), 1), 1);
  ASSERT_TRUE(source.seekToFrame(200000)) << "past the end: nothing follows";
  EXPECT_EQ(source.readFrames(block.data(), 1), 0);
  EXPECT_FALSE(source.failed());
  const auto runs = invocations(logPath);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[1], runs[0]) << "the way back starts a decoder at the start, with no seek of its own";
  EXPECT_EQ(std::count(runs[0].begin(), runs[0].end(), "-ss"), 0);
}

// Every seek lands on the frame a decode from the start delivers there: what follows is that
// decode's frames (MP4's restarted decoder settles within its pre-roll to within a rounding of
// them; one frame of misalignment would differ by about 0.03).
TEST_F(ExternalDecoderTest, SeeksLandOnTheRequestedFrame) {
  struct Case {
    const char* name;
    int32_t rate;
    int32_t channels;
    float tolerance;
  };
  for (const Case& c : {Case{"aac.m4a", 44100, 2, 2e-3f}, Case{"opus.webm", 48000, 2, 0.0f},
                        Case{"vorbis.webm", 44100, 1, 0.0f}}) {
    SCOPED_TRACE(c.name);
    const std::string path = file(c.name);
    const std::vector<float> whole = test::formats::ffmpegDecode(
        path, "-ac " + std::to_string(c.channels) + " -ar " + std::to_string(c.rate));
    Opened opened = open(path);
    ASSERT_NE(opened.source, nullptr) << opened.error;
    for (int64_t target : {int64_t{44100}, int64_t{5000}, int64_t{100000}, int64_t{100003}, int64_t{777}}) {
      SCOPED_TRACE(target);
      ASSERT_TRUE(opened.source->seekToFrame(target));
      std::vector<float> block(static_cast<size_t>(c.channels) * 4096);
      ASSERT_EQ(opened.source->readFrames(block.data(), 4096), 4096);
      const std::vector<float> expected(whole.begin() + target * c.channels,
                                        whole.begin() + (target + 4096) * c.channels);
      EXPECT_LE(test::formats::maxDifference(block, expected), c.tolerance);
    }
  }
}

TEST_F(ExternalDecoderTest, DecoderNeverOutlivesItsSource) {
  ASSERT_TRUE(test::formats::childProcesses().empty());
  {
    Opened opened = open(file("aac.m4a"));
    ASSERT_NE(opened.source, nullptr) << opened.error;
    std::vector<float> block(2 * 256);
    for (int64_t target : {40000, 100, 90000}) {
      ASSERT_TRUE(opened.source->seekToFrame(target));
      ASSERT_EQ(opened.source->readFrames(block.data(), 256), 256);
      EXPECT_EQ(test::formats::childProcesses().size(), 1u) << "each seek replaces the child and reaps the old one";
    }
    // Destroyed in the middle of the stream, while the decoder still has output to write.
  }
  EXPECT_TRUE(test::formats::childProcesses().empty());

  {
    Opened opened = open(file("vorbis.webm"));
    ASSERT_NE(opened.source, nullptr) << opened.error;
    test::formats::readAll(*opened.source);
  }
  EXPECT_TRUE(test::formats::childProcesses().empty()) << "a decoder that finished is reaped too";

  test::formats::EnvOverride broken("OSTREL_FFMPEG", "/bin/false");
  EXPECT_EQ(open(file("opus.webm")).source, nullptr);
  EXPECT_TRUE(test::formats::childProcesses().empty()) << "a failed opening leaves no child";
}

TEST_F(ExternalDecoderTest, AFileNameNeverSelectsAnotherProtocol) {
  // Read as a protocol, "pipe:0" would be this process's standard input.
  test::runShell("cp " + file("vorbis.webm") + " '" + scratch.file("pipe:0") + "'");
  char previous[4096];
  ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
  ASSERT_EQ(chdir(scratch.path().c_str()), 0);
  Opened opened;
  opened.source = openMatroskaSource("pipe:0", opened.error, &opened.kind);
  ASSERT_EQ(chdir(previous), 0);
  ASSERT_NE(opened.source, nullptr) << opened.error;
  EXPECT_EQ(test::formats::readAll(*opened.source),
            test::formats::ffmpegDecode(file("vorbis.webm"), "-ac 1 -ar 44100"));
}

TEST_F(ExternalDecoderTest, FindsTheDecoderInItsOrder) {
  test::TempDir preferred, onPath, empty;
  loggingDecoder(preferred.path());
  loggingDecoder(onPath.path());
  const std::string notExecutable = scratch.file("not-executable");
  test::writeFileBytes(notExecutable, text("#!/bin/sh\n"));
  const std::string failing = scratch.file("failing");
  test::formats::writeScript(failing, "exit 1");
  const std::string missingSentence =
      "M4A/AAC decoding needs the packaged decoder (or ffmpeg on PATH) on this platform; run apt-get install ffmpeg";
  const std::string realPath = std::getenv("PATH");

  struct Case {
    const char* name;
    std::optional<std::string> ffmpeg, decoderDir, path;
    const char* media;
    std::string error; // empty: opens through the logging decoder
    SourceError kind;
  };
  const std::vector<Case> cases = {
      {"forced decoder without execute permission", notExecutable, std::nullopt, realPath, "opus.webm",
       "M4A/AAC decoder not found: " + notExecutable, kSourceErrorDecoder},
      {"forced decoder missing", scratch.file("nowhere/ffmpeg"), std::nullopt, realPath, "aac.m4a",
       "M4A/AAC decoder not found: " + scratch.file("nowhere/ffmpeg"), kSourceErrorDecoder},
      {"broken decoder, Matroska", failing, std::nullopt, realPath, "opus.webm",
       "the Matroska decoder produced no audio (is " + failing + " a working build?)", kSourceErrorDecoder},
      {"broken decoder, MP4: the decoder's text, not the platform reader's", failing, std::nullopt, realPath,
       "aac.m4a", "the M4A decoder produced no audio (is " + failing + " a working build?)", kSourceErrorDecoder},
      {"decoder directory before PATH", std::string(), preferred.path(), realPath, "opus.webm", "", kSourceErrorNone},
      {"empty PATH elements are skipped", std::nullopt, std::nullopt, "::" + onPath.path(), "aac.m4a", "",
       kSourceErrorNone},
      {"no decoder anywhere", std::nullopt, empty.path(), empty.path(), "opus.webm", missingSentence,
       kSourceErrorDecoder},
      {"no PATH at all", std::nullopt, std::nullopt, std::nullopt, "aac.m4a", missingSentence, kSourceErrorDecoder},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove(logPath.c_str());
    const std::string media = file(c.media); // made while PATH still finds ffmpeg
    test::formats::EnvOverride ffmpeg("OSTREL_FFMPEG", c.ffmpeg);
    test::formats::EnvOverride decoderDir("OSTREL_DECODER_DIR", c.decoderDir);
    test::formats::EnvOverride path("PATH", c.path);
    Opened opened = open(media);
    EXPECT_EQ(opened.kind, c.kind);
    if (c.error.empty()) {
      ASSERT_NE(opened.source, nullptr) << opened.error;
      EXPECT_EQ(invocations(logPath).size(), 1u) << "the logging decoder was the one started";
    } else {
      EXPECT_EQ(opened.source, nullptr);
      EXPECT_EQ(opened.error, c.error);
    }
  }
}

TEST_F(ExternalDecoderTest, RefusesFilesWithoutUsableSoundBeforeStartingADecoder) {
  test::formats::EnvOverride decoder("OSTREL_FFMPEG", loggingDecoder(scratch.path()));
  const std::string notMatroska = scratch.file("mka.mkv");
  test::writeFileBytes(notMatroska, Bytes{0x1A, 0x45, 0xDF, 0xA3, 0x86, 0x42, 0x82, 0x83, 'm', 'k', 'a'});
  const std::string garbage = scratch.file("garbage.mkv");
  test::writeFileBytes(garbage, text("this is not a container at all"));
  struct Case {
    std::string path;
    std::string error;
    SourceError kind;
  };
  for (const Case& c : {Case{file("video.mp4"), "this video has no sound track", kSourceErrorNoAudio},
                        Case{file("video.webm"), "this video has no sound track", kSourceErrorNoAudio},
                        Case{file("moovless.m4a"), "MP4 container has no moov box", kSourceErrorOpen},
                        Case{notMatroska, "an EBML file that is not Matroska or WebM (mka)", kSourceErrorOpen},
                        Case{garbage, "not a Matroska file", kSourceErrorOpen},
                        Case{scratch.file("missing.m4a"), "cannot open file", kSourceErrorOpen}}) {
    SCOPED_TRACE(c.path);
    Opened opened = open(c.path);
    EXPECT_EQ(opened.source, nullptr);
    EXPECT_EQ(opened.error, c.error);
    EXPECT_EQ(opened.kind, c.kind);
  }
  EXPECT_TRUE(invocations(logPath).empty());

  // A sound track the decoder cannot handle is only found out by starting it.
  Opened unknown = open(file("unknown.mkv"));
  EXPECT_EQ(unknown.source, nullptr);
  EXPECT_EQ(unknown.error, "the Matroska decoder produced no audio (is " + scratch.file("ffmpeg") + " a working build?)");
  EXPECT_EQ(unknown.kind, kSourceErrorDecoder);
  EXPECT_EQ(invocations(logPath).size(), 1u);
}

} // namespace
} // namespace ku
