// The cue verbs on real files, mostly on the offline backend where everything is deterministic.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "support/media_fixtures.h"
#include "support/test_support.h"
#include "support/mixer_probe.h"

namespace ku {
namespace {

class CueVerbs : public ::testing::Test {
protected:
  void SetUp() override { startEngine(EngineOptions{}); }

  void startEngine(EngineOptions options) {
    if (engine) engine->stop();
    engine = std::make_unique<Engine>();
    options.backend = "offline";
    EngineError error;
    ASSERT_TRUE(engine->start(options, error)) << error.message;
  }

  // A stereo float WAV of `frames` frames of a quiet tone.
  std::string wav(const std::string& name, int64_t frames, int32_t channels = 2) {
    const std::string path = dir.file(name);
    test::writeFloatWav(path, 48000, channels,
                        test::sine(48000, channels, static_cast<double>(frames) / 48000, 440, 0.25));
    return path;
  }

  void render(int32_t frames) {
    std::vector<float> buffer(static_cast<size_t>(frames) * static_cast<size_t>(MixerProbe::channels(engine->core().mixer())));
    engine->core().renderAudio(buffer.data(), frames);
    engine->core().backgroundPass();
  }

  bool start(const std::string& cueId, StartResultDTO& out, EngineError& error, double whenMs = 0) {
    auto options = std::make_unique<StartOptions>();
    return engine->cues().startCue(cueId, whenMs, *options, out, error);
  }

  test::TempDir dir;
  std::unique_ptr<Engine> engine;
};

TEST_F(CueVerbs, CueIdLengthIsCheckedByPrepareAndStart) {
  const std::string path = wav("a.wav", 4800);
  PrepareDTO prepared;
  EngineError error;
  EXPECT_TRUE(engine->cues().prepare(std::string(63, 'c'), path, prepared, error));
  for (const std::string& id : {std::string(), std::string(64, 'c')}) {
    EXPECT_FALSE(engine->cues().prepare(id, path, prepared, error));
    EXPECT_EQ(error.code, "invalid");
    EXPECT_EQ(error.message, "missing or over-long cue id");
    StartResultDTO started;
    EXPECT_FALSE(start(id, started, error));
    EXPECT_EQ(error.message, "missing or over-long cue id");
  }
}

TEST_F(CueVerbs, PrepareReportsTheFileAndWarmsTheCache) {
  const std::string path = wav("a.wav", 48000);
  PrepareDTO out;
  EngineError error;
  ASSERT_TRUE(engine->cues().prepare("a", path, out, error)) << error.message;
  EXPECT_EQ(out.format, "wav");
  EXPECT_EQ(out.sampleRate, 48000);
  EXPECT_EQ(out.channels, 2);
  EXPECT_EQ(out.frames, 48000);
  EXPECT_DOUBLE_EQ(out.durationMs, 1000.0);
  EXPECT_FALSE(out.streaming);
  EXPECT_FALSE(out.cacheHit);
  EXPECT_EQ(out.decodedBytes, 48000 * 2 * 4);
  ASSERT_TRUE(engine->cues().prepare("b", path, out, error));
  EXPECT_TRUE(out.cacheHit);
  EXPECT_EQ(engine->core().cache().stats().pinnedEntries, 0);  // prepare holds no pin

  ProbeDTO probe;
  ASSERT_TRUE(engine->cues().probe(path, probe, error));
  EXPECT_TRUE(probe.resident);
  EXPECT_EQ(probe.decodedBytes, 48000 * 2 * 4);
  EXPECT_FALSE(probe.streaming);

  EXPECT_FALSE(engine->cues().prepare("c", dir.file("missing.wav"), out, error));
  EXPECT_EQ(error.code, "decode");
}

// An AIFF header of `channels` 16-bit channels followed by `frames` frames of silence.
std::vector<unsigned char> aiffBytes(uint32_t channels, uint32_t frames) {
  auto be32 = [](std::vector<unsigned char>& b, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<unsigned char>(v >> s));
  };
  const uint32_t data = channels * 2 * frames;
  std::vector<unsigned char> b = {'F', 'O', 'R', 'M'};
  be32(b, 4 + 26 + 16 + data);
  b.insert(b.end(), {'A', 'I', 'F', 'F', 'C', 'O', 'M', 'M'});
  be32(b, 18);
  b.push_back(static_cast<unsigned char>(channels >> 8));
  b.push_back(static_cast<unsigned char>(channels));
  be32(b, frames);
  b.insert(b.end(), {0, 16, 0x40, 0x0E, 0xBB, 0x80, 0, 0, 0, 0, 0, 0});  // 16 bits, 48000 Hz
  b.insert(b.end(), {'S', 'S', 'N', 'D'});
  be32(b, 8 + data);
  be32(b, 0);
  be32(b, 0);
  b.resize(b.size() + data, 0);
  return b;
}

TEST_F(CueVerbs, PathsThatAreNotRegularFilesFailAtOnce) {
  // A FIFO without a writer would block any reader for ever; /dev/zero never ends.
  const std::string fifo = dir.file("pipe.wav");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string link = dir.file("link.wav");
  ASSERT_EQ(::symlink(fifo.c_str(), link.c_str()), 0);
  for (const std::string& path : {fifo, link, dir.path(), std::string("/dev/zero")}) {
    PrepareDTO prepared;
    EngineError error;
    EXPECT_FALSE(engine->cues().prepare("x", path, prepared, error)) << path;
    EXPECT_EQ(error.code, "decode") << path;
    EXPECT_EQ(error.message, "not a regular file") << path;
    ProbeDTO probed;
    error = {};
    EXPECT_FALSE(engine->cues().probe(path, probed, error)) << path;
    EXPECT_EQ(error.message, "not a regular file") << path;
  }
  // A link to a regular file is followed.
  const std::string target = wav("target.wav", 480);
  ASSERT_EQ(::symlink(target.c_str(), dir.file("good.wav").c_str()), 0);
  ProbeDTO probed;
  EngineError error;
  EXPECT_TRUE(engine->cues().probe(dir.file("good.wav"), probed, error)) << error.message;
}

TEST_F(CueVerbs, ChannelCountsAboveTheBoundAreRefusedBeforeAnythingIsSized) {
  // 65535 channels and 2 frames: 262 KB on disk. Scratch sized per channel for thousands of
  // frames would take gigabytes.
  test::writeFileBytes(dir.file("wide.aiff"), aiffBytes(65535, 2));
  test::writeFileBytes(dir.file("bound.aiff"), aiffBytes(kMaxMediaChannels, 2));
  test::writeFileBytes(dir.file("forty.aiff"), aiffBytes(40, 100));
  PrepareDTO out;
  EngineError error;
  EXPECT_FALSE(engine->cues().prepare("w", dir.file("wide.aiff"), out, error));
  EXPECT_EQ(error.code, "decode");
  EXPECT_EQ(error.message, "media file reports 65535 channels; the engine reads at most 1024");
  ASSERT_TRUE(engine->cues().prepare("b", dir.file("bound.aiff"), out, error)) << error.message;
  EXPECT_EQ(out.channels, kMaxMediaChannels);
  EXPECT_EQ(out.frames, 2);
  EXPECT_EQ(out.decodedBytes, 2 * kMaxMediaChannels * 4);
  ASSERT_TRUE(engine->cues().prepare("f", dir.file("forty.aiff"), out, error)) << error.message;
  EXPECT_EQ(out.channels, 40);
  StartResultDTO started;
  EXPECT_TRUE(start("f", started, error)) << error.message;
}

// A file of more channels than the mixer mixes plays its first 32, read from the file's own frames,
// whether it is cached or streamed: at rate 1 (frames as they stand) and at 0.75 (interpolated),
// through default routing and through crosspoints.
TEST_F(CueVerbs, AFileOfMoreChannelsThanTheMixerPlaysItsFirstThirtyTwo) {
  constexpr int32_t kFileChannels = 40;
  constexpr int32_t kMixed = 32;
  constexpr int64_t kFileFrames = 4800;
  constexpr int32_t kRendered = 4000;  // clear of the file's end at both rates
  std::vector<float> samples(static_cast<size_t>(kFileFrames * kFileChannels));
  for (int64_t f = 0; f < kFileFrames; ++f) {
    for (int32_t c = 0; c < kFileChannels; ++c) {
      samples[static_cast<size_t>(f * kFileChannels + c)] =
          static_cast<float>(f + 1) / 8192.0f + static_cast<float>(c) / 64.0f;
    }
  }
  const std::string path = dir.file("forty.wav");
  test::writeFloatWav(path, 48000, kFileChannels, samples);

  auto play = [&](bool streamed, double rate, bool reversed) {
    EngineOptions options;
    options.channels = kMixed;
    if (streamed) options.cacheMaxFileBytes = 1024;
    startEngine(options);
    PrepareDTO prepared;
    EngineError error;
    EXPECT_TRUE(engine->cues().prepare("wide", path, prepared, error)) << error.message;
    EXPECT_EQ(prepared.streaming, streamed);
    auto start = std::make_unique<StartOptions>();
    start->rate = rate;
    if (reversed) {  // output k plays file channel 31 - k
      start->defaultRouting = false;
      start->crosspointCount = kMixed;
      for (int32_t k = 0; k < kMixed; ++k) start->crosspoints[k] = {kMixed - 1 - k, k, 1.0f};
    }
    StartResultDTO started;
    EXPECT_TRUE(engine->cues().startCue("wide", 0, *start, started, error)) << error.message;
    std::vector<float> out(static_cast<size_t>(kRendered * kMixed));
    for (int32_t at = 0; at < kRendered; at += 500) {
      engine->core().renderAudio(out.data() + static_cast<size_t>(at * kMixed), 500);
      engine->core().backgroundPass();
    }
    return out;
  };
  for (const bool reversed : {false, true}) {
    const std::vector<float> cached = play(false, 1.0, reversed);
    const std::vector<float> streamed = play(true, 1.0, reversed);
    for (int32_t f = 0; f < kRendered; ++f) {
      for (int32_t k = 0; k < kMixed; ++k) {
        const float expected = samples[static_cast<size_t>(f * kFileChannels + (reversed ? kMixed - 1 - k : k))];
        const auto at = static_cast<size_t>(f * kMixed + k);
        ASSERT_EQ(cached[at], expected) << "cached, frame " << f << ", output " << k << ", reversed " << reversed;
        ASSERT_EQ(streamed[at], expected) << "streamed, frame " << f << ", output " << k << ", reversed " << reversed;
      }
    }
    EXPECT_EQ(play(false, 0.75, reversed), play(true, 0.75, reversed)) << "interpolated, reversed " << reversed;
  }
}

TEST_F(CueVerbs, AFileChangedOnDiskIsDecodedAgain) {
  const std::string path = dir.file("a.wav");
  auto writeLevel = [&](float level, int64_t frames) {
    test::writeFloatWav(path, 48000, 2, std::vector<float>(static_cast<size_t>(2 * frames), level));
  };
  auto residentLevel = [&] {
    CacheEntry* entry = engine->core().cache().pinResident(path, fileStampOf(path));
    const float level = entry != nullptr ? entry->samples[0] : -1.0f;
    engine->core().cache().release(entry);
    return level;
  };
  writeLevel(0.25f, 4800);
  PrepareDTO out;
  EngineError error;
  ASSERT_TRUE(engine->cues().prepare("a", path, out, error)) << error.message;
  ASSERT_TRUE(engine->cues().prepare("a", path, out, error));
  EXPECT_TRUE(out.cacheHit);
  // A playing voice holds the old copy; it keeps its samples whatever happens to the file.
  StartResultDTO started;
  ASSERT_TRUE(start("a", started, error)) << error.message;

  struct Change {
    const char* name;
    std::function<void()> apply;
    float level;
    int64_t frames;
  } changes[] = {
      // Same size, same inode, same second: only the nanoseconds of the modification time tell.
      {"rewritten in place",
       [&] { test::rewriteFloatWavWithinTheSecond(path, 48000, 2, std::vector<float>(2 * 4800, 0.5f)); }, 0.5f, 4800},
      {"longer", [&] { writeLevel(0.125f, 9600); }, 0.125f, 9600},
      // Replaced by a rename: another inode.
      {"replaced", [&] {
         test::writeFloatWav(path + ".new", 48000, 2, std::vector<float>(2 * 9600, 0.75f));
         std::rename((path + ".new").c_str(), path.c_str());
       }, 0.75f, 9600},
  };
  for (const Change& change : changes) {
    change.apply();
    EXPECT_FALSE(engine->core().cache().isResident(path)) << change.name << ": a stale copy counts as resident";
    ASSERT_TRUE(engine->cues().prepare("a", path, out, error)) << error.message;
    EXPECT_FALSE(out.cacheHit) << change.name;
    EXPECT_EQ(out.frames, change.frames) << change.name;
    EXPECT_EQ(residentLevel(), change.level) << change.name;
    ASSERT_TRUE(engine->cues().prepare("a", path, out, error));
    EXPECT_TRUE(out.cacheHit) << change.name << ": an unchanged file is a hit again";
  }
  render(512);
  EXPECT_EQ(engine->core().cache().stats().entries, 1);
  EXPECT_EQ(engine->core().cache().stats().pinnedEntries, 0) << "the voice's old copy is no longer resident";
}

// A start plays what its prepare left resident and never reads the file, whatever happened to the
// file since: it decodes nothing and cannot fail on it. A later prepare reads the file as it is
// then: a change of metadata alone keeps the resident copy, a file of new content is decoded and
// plays from then on, and a file that is gone fails that prepare and leaves the cue as it was.
TEST_F(CueVerbs, APreparedCachedCueStartsWithoutTheDisk) {
  struct Case {
    const char* name;
    std::function<void(const std::string& folder, const std::string& path)> change;
    bool preparesAgain;
    bool decodedAgain;  // the second prepare is a miss
    float levelAfter;   // what a start plays after the second prepare
  };
  auto writeLevel = [](const std::string& path, float level) {
    test::writeFloatWav(path, 48000, 2, std::vector<float>(2 * 4800, level));
  };
  const Case cases[] = {
      {"deleted", [](const std::string&, const std::string& p) { ::unlink(p.c_str()); }, false, false, 0.25f},
      {"renamed away", [](const std::string&, const std::string& p) { std::rename(p.c_str(), (p + ".old").c_str()); },
       false, false, 0.25f},
      {"folder removed", [](const std::string& f, const std::string&) { test::runShell("rm -rf '" + f + "'"); }, false,
       false, 0.25f},
      {"permissions changed", [](const std::string&, const std::string& p) { ::chmod(p.c_str(), 0400); }, true, false,
       0.25f},
      {"another link", [](const std::string&, const std::string& p) { ::link(p.c_str(), (p + ".link").c_str()); }, true,
       false, 0.25f},
      {"modification time changed",
       [](const std::string&, const std::string& p) {
         const struct timespec times[2] = {{0, UTIME_OMIT}, {1000000000, 0}};
         ::utimensat(AT_FDCWD, p.c_str(), times, 0);
       },
       true, true, 0.25f},
      {"replaced",
       [&](const std::string&, const std::string& p) {
         writeLevel(p + ".new", 0.75f);
         std::rename((p + ".new").c_str(), p.c_str());
       },
       true, true, 0.75f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    startEngine(EngineOptions{});
    const std::string folder = dir.file(std::string("case-") + std::to_string(&c - cases));
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    const std::string path = folder + "/a.wav";
    writeLevel(path, 0.25f);
    auto played = [&] {
      StartResultDTO started;
      EngineError error;
      EXPECT_TRUE(start("a", started, error)) << error.message;
      std::vector<float> out(2 * 256);
      engine->core().renderAudio(out.data(), 256);
      engine->core().backgroundPass();
      return out[0];
    };
    PrepareDTO prepared;
    EngineError error;
    ASSERT_TRUE(engine->cues().prepare("a", path, prepared, error)) << error.message;
    c.change(folder, path);
    const CacheStats before = engine->core().cache().stats();
    EXPECT_EQ(played(), 0.25f);
    EXPECT_EQ(engine->core().cache().stats().misses, before.misses) << "the start decoded the file again";
    EXPECT_EQ(engine->core().cache().stats().entries, 1);

    EXPECT_EQ(engine->cues().prepare("a", path, prepared, error), c.preparesAgain) << error.message;
    if (c.preparesAgain) {
      EXPECT_EQ(prepared.cacheHit, !c.decodedAgain);
    }
    EXPECT_EQ(engine->core().cache().stats().misses, before.misses + (c.decodedAgain ? 1 : 0));
    EXPECT_EQ(played(), c.levelAfter);
  }
}

// The first `bytes` of a file, as a new file.
std::string cutCopy(const std::string& from, const std::string& to, size_t bytes) {
  std::vector<unsigned char> data = test::readFileBytes(from);
  data.resize(std::min(bytes, data.size()));
  test::writeFileBytes(to, data);
  return to;
}

// A FLAC file's stream marker and metadata blocks without any audio frame.
size_t flacHeaderBytes(const std::vector<unsigned char>& data) {
  size_t at = 4;
  for (bool last = false; !last && at + 4 <= data.size();) {
    last = (data[at] & 0x80) != 0;
    at += 4 + ((size_t{data[at + 1]} << 16) | (size_t{data[at + 2]} << 8) | data[at + 3]);
  }
  return at;
}

// An Ogg file's pages up to the first that carries audio (a granule position above 0).
size_t oggHeaderBytes(const std::vector<unsigned char>& data) {
  size_t at = 0;
  while (at + 27 <= data.size()) {
    uint64_t granule = 0;
    for (int i = 7; i >= 0; --i) granule = (granule << 8) | data[at + 6 + static_cast<size_t>(i)];
    if (granule != 0) break;
    const size_t segments = data[at + 26];
    size_t body = 0;
    for (size_t k = 0; k < segments; ++k) body += data[at + 27 + k];
    at += 27 + segments + body;
  }
  return at;
}

// What prepare and probe tell of a file is what decoding it delivers, whatever its header
// announced, whether the cue is cached or streamed: a file cut short, a count that no file holds,
// an MP4 track's length with the encoder's priming in it, Matroska's rounded Duration. A file with
// no decodable audio is refused alike in every family.
TEST_F(CueVerbs, LengthsAreWhatDecodingDelivers) {
  const std::string flac = test::makeFixture(dir.path(), "whole.flac", 48000, 2, 48000, "-c:a flac");
  const std::vector<unsigned char> flacBytes = test::readFileBytes(flac);
  std::vector<unsigned char> huge = flacBytes;
  huge[8 + 13] |= 0x0F;  // STREAMINFO's 36-bit total: 2^36 - 1 frames
  std::fill(huge.begin() + 8 + 14, huge.begin() + 8 + 18, 0xFF);
  test::writeFileBytes(dir.file("huge.flac"), huge);
  const std::string ogg = test::makeFixture(dir.path(), "whole.ogg", 48000, 2, 48000, "-c:a libvorbis");
  const std::vector<unsigned char> oggBytes = test::readFileBytes(ogg);
  test::writeFloatWav(dir.file("empty.wav"), 48000, 2, {});
  struct Case {
    std::string path;
    bool refused;  // no decodable audio
  };
  const Case cases[] = {
      {cutCopy(flac, dir.file("cut.flac"), flacBytes.size() / 2), false},
      {dir.file("huge.flac"), false},
      {test::makeFixture(dir.path(), "primed.m4a", 44100, 2, 3 * 44100, "-c:a aac"), false},
      {test::makeFixture(dir.path(), "rounded.webm", 48000, 2, 3 * 48000 + 17, "-c:a libopus"), false},
      {test::makeFixture(dir.path(), "rounded.mkv", 44100, 1, 3 * 44100, "-c:a libvorbis"), false},
      {cutCopy(flac, dir.file("header-only.flac"), flacHeaderBytes(flacBytes)), true},
      {cutCopy(ogg, dir.file("header-only.ogg"), oggHeaderBytes(oggBytes)), true},
      {dir.file("empty.wav"), true},
  };
  for (const bool streamed : {false, true}) {
    EngineOptions options;
    if (streamed) options.cacheMaxFileBytes = 1;
    startEngine(options);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.path + (streamed ? ", streamed" : ", cached"));
      ProbeDTO probed;
      EngineError error;
      ASSERT_TRUE(engine->cues().probe(c.path, probed, error)) << error.message;
      PrepareDTO prepared;
      if (c.refused) {
        EXPECT_EQ(probed.frames, 0);
        EXPECT_FALSE(engine->cues().prepare("c", c.path, prepared, error));
        EXPECT_EQ(error.code, "decode");
        EXPECT_EQ(error.message, "media file decoded to zero frames");
        continue;
      }
      const auto decoded = static_cast<int64_t>(test::ffmpegDecode(c.path).size()) / probed.channels;
      ASSERT_GT(decoded, 0);
      EXPECT_EQ(probed.frames, decoded);
      EXPECT_DOUBLE_EQ(probed.durationMs, static_cast<double>(decoded) * 1000.0 / probed.sampleRate);
      EXPECT_EQ(probed.decodedBytes, decoded * probed.channels * 4);
      ASSERT_TRUE(engine->cues().prepare("c", c.path, prepared, error)) << error.message;
      EXPECT_EQ(prepared.streaming, streamed);
      EXPECT_EQ(prepared.frames, decoded);
      EXPECT_DOUBLE_EQ(prepared.durationMs, probed.durationMs);
    }
  }
}

TEST_F(CueVerbs, FilesAboveThePerFileBudgetStream) {
  EngineOptions options;
  options.cacheMaxFileBytes = 4800 * 2 * 4;
  startEngine(options);
  PrepareDTO out;
  EngineError error;
  ASSERT_TRUE(engine->cues().prepare("fits", wav("fits.wav", 4800), out, error));
  EXPECT_FALSE(out.streaming);
  ASSERT_TRUE(engine->cues().prepare("over", wav("over.wav", 4801), out, error));
  EXPECT_TRUE(out.streaming);
  EXPECT_EQ(out.decodedBytes, 0);
  EXPECT_FALSE(out.cacheHit);

  StartResultDTO started;
  ASSERT_TRUE(start("over", started, error)) << error.message;
  EXPECT_EQ(engine->core().streams().activeStreams(), 1);
}

// A header that tells no length is no reason to stream: the length is counted by decoding, and a
// file that fits the cache is cached.
TEST_F(CueVerbs, AnUntoldLengthIsCounted) {
  // FLAC written to a pipe has no total length in its header.
  const std::string source = wav("src.wav", 48000);
  const std::string flac = dir.file("unknown.flac");
  ASSERT_EQ(test::runShell("ffmpeg -nostdin -v error -y -i " + source + " -f flac - > " + flac), 0);
  ProbeDTO probe;
  EngineError error;
  ASSERT_TRUE(engine->cues().probe(flac, probe, error)) << error.message;
  EXPECT_EQ(probe.frames, 48000);
  EXPECT_EQ(probe.decodedBytes, 48000 * 2 * 4);
  EXPECT_FALSE(probe.streaming);
  PrepareDTO out;
  ASSERT_TRUE(engine->cues().prepare("u", flac, out, error));
  EXPECT_FALSE(out.streaming);
  EXPECT_EQ(out.durationMs, 1000);
  EXPECT_EQ(out.decodedBytes, 48000 * 2 * 4);
}

// What start adds to the start checks (tests/engine/start_checks_test.cpp): they run before the
// prepared record is looked up, and the crosspoints are judged against the media it takes.
TEST_F(CueVerbs, StartChecksRunBeforeTheLookupAndCrosspointsMeetTheMedia) {
  const std::string path = wav("a.wav", 4800);
  struct Case {
    const char* name;
    void (*edit)(StartOptions&);
    const char* message;
  } cases[] = {
      {"crosspoint input",
       [](StartOptions& o) {
         o.defaultRouting = false;
         o.crosspointCount = 1;
         o.crosspoints[0] = {2, 0, 1.0f};
       },
       "crosspoint is outside the media or device channel range"},
      {"crosspoint output",
       [](StartOptions& o) {
         o.defaultRouting = false;
         o.crosspointCount = 1;
         o.crosspoints[0] = {0, 32, 1.0f};
       },
       "crosspoint is outside the media or device channel range"},
  };
  EngineError error;
  StartResultDTO out;
  // Invalid options are refused before the prepared record is looked up.
  auto options = std::make_unique<StartOptions>();
  options->rate = -1;
  EXPECT_FALSE(engine->cues().startCue("never", 0, *options, out, error));
  EXPECT_EQ(error.message, "playback rate must be greater than zero");
  *options = StartOptions{};
  EXPECT_FALSE(engine->cues().startCue("never", 0, *options, out, error));
  EXPECT_EQ(error.code, "not-prepared");
  EXPECT_EQ(error.message, "cue has no prepared media (call prepare first)");

  PrepareDTO prepared;
  ASSERT_TRUE(engine->cues().prepare("a", path, prepared, error));
  for (const Case& c : cases) {
    *options = StartOptions{};
    c.edit(*options);
    EXPECT_FALSE(engine->cues().startCue("a", 0, *options, out, error)) << c.name;
    EXPECT_EQ(error.code, "invalid") << c.name;
    EXPECT_EQ(error.message, c.message) << c.name;
    EXPECT_EQ(engine->core().cache().stats().pinnedEntries, 0) << c.name << ": the refused start kept its pin";
  }
  // The bound itself passes: output channel 31 of the file's second channel.
  *options = StartOptions{};
  options->defaultRouting = false;
  options->crosspointCount = 1;
  options->crosspoints[0] = {1, 31, 1.0f};
  EXPECT_TRUE(engine->cues().startCue("a", 0, *options, out, error)) << error.message;
  EXPECT_EQ(engine->core().cache().stats().pinnedEntries, 1);
}

TEST_F(CueVerbs, RunsAreNumberedAndTheSixtyFifthVoiceIsRefused) {
  PrepareDTO prepared;
  EngineError error;
  const std::string path = wav("a.wav", 48000);
  StartResultDTO out;
  // A start of a playing cue replaces its voice: 64 different cues fill the mixer.
  for (int i = 1; i <= 64; ++i) {
    ASSERT_TRUE(engine->cues().prepare("c" + std::to_string(i), path, prepared, error));
    ASSERT_TRUE(start("c" + std::to_string(i), out, error)) << i << " " << error.message;
    EXPECT_EQ(out.runId, "run-" + std::to_string(i));
    EXPECT_EQ(out.state, "scheduled");
  }
  ASSERT_TRUE(engine->cues().prepare("a", path, prepared, error));
  EXPECT_FALSE(start("a", out, error));
  EXPECT_EQ(error.code, "limit");
  EXPECT_EQ(error.message, "no free voice for this cue");
  engine->core().backgroundPass();  // the refused pin comes back through the reclaim queue
  EXPECT_EQ(engine->core().cache().stats().pinnedEntries, 1);
  CommandResultDTO stopped;
  ASSERT_TRUE(engine->cues().stopAll(0, stopped, error));
  render(512);
  EXPECT_EQ(engine->core().cache().stats().pinnedEntries, 0);
  ASSERT_TRUE(start("a", out, error));
  EXPECT_EQ(out.runId, "run-66");  // the refused start used up run 65
  ASSERT_TRUE(start("a", out, error));  // replaces the playing voice
  render(512);
  EXPECT_EQ(engine->info().activeVoices, 1);
}

TEST_F(CueVerbs, StartTimesAreTheLaterOfTheClockAndTheRequest) {
  PrepareDTO prepared;
  EngineError error;
  ASSERT_TRUE(engine->cues().prepare("a", wav("a.wav", 48000), prepared, error));
  render(4800);  // the clock stands at 100 ms
  StartResultDTO out;
  ASSERT_TRUE(start("a", out, error, 50));
  EXPECT_DOUBLE_EQ(out.startAtMs, 100.0);
  ASSERT_TRUE(start("a", out, error, 250));
  EXPECT_DOUBLE_EQ(out.startAtMs, 250.0);
  EXPECT_EQ(out.state, "scheduled");
}

TEST_F(CueVerbs, StreamingPoolAndBudgetRefusals) {
  EngineOptions options;
  options.cacheMaxFileBytes = 1024;  // everything streams
  startEngine(options);
  const std::string path = wav("a.wav", 48000);
  PrepareDTO prepared;
  EngineError error;
  ASSERT_TRUE(engine->cues().prepare("a", path, prepared, error));
  ASSERT_TRUE(prepared.streaming);
  StartResultDTO out;
  for (int i = 0; i < 32; ++i) {
    ASSERT_TRUE(engine->cues().prepare("s" + std::to_string(i), path, prepared, error));
    ASSERT_TRUE(start("s" + std::to_string(i), out, error)) << i << " " << error.message;
  }
  EXPECT_FALSE(start("a", out, error));
  EXPECT_EQ(error.code, "decode");
  EXPECT_EQ(error.message, "no free streaming slot (limit is 32)");

  options.streamMaxTotalBytes = 1;  // no room for even one ring
  startEngine(options);
  ASSERT_TRUE(engine->cues().prepare("a", path, prepared, error));
  EXPECT_FALSE(start("a", out, error));
  EXPECT_EQ(error.code, "limit");
  EXPECT_EQ(engine->core().streams().activeStreams(), 0);
}

TEST_F(CueVerbs, AcknowledgedVerbsCheckTheirArguments) {
  CommandResultDTO out;
  EngineError error;
  EXPECT_FALSE(engine->cues().stopCue("x", -1, 0, out, error));
  EXPECT_EQ(error.message, "stop needs a non-negative fade");
  ASSERT_TRUE(engine->cues().stopCue("x", -0.0, 0, out, error));
  EXPECT_FALSE(out.applied);  // no voice: no error
  EXPECT_FALSE(engine->cues().setMaster(-0.5, out, error));
  EXPECT_EQ(error.message, "master needs a level of zero or more");
  EXPECT_TRUE(engine->cues().setMaster(3.0, out, error));
  EXPECT_TRUE(out.applied);
  EXPECT_FALSE(engine->cues().fadeCue("x", kFadeRate, 0, 10, kCurveLinear, 0, out, error, nullptr));
  EXPECT_EQ(error.message, "rate must be greater than zero");
  EXPECT_TRUE(engine->cues().fadeCue("x", kFadeVolume, 0, 0, kCurveLinear, 0, out, error, nullptr));
  EXPECT_FALSE(engine->cues().fadeCue("x", kFadeVolume, 1, 10, kCurveCustom, 0, out, error, nullptr));
  EXPECT_EQ(error.message, "unknown fade curve");
  CurveTable one;
  one.count = 1;
  EXPECT_FALSE(engine->cues().fadeCue("x", kFadeVolume, 1, 10, kCurveCustom, 0, out, error, &one));
  EXPECT_EQ(error.message, "unknown fade curve");
  EXPECT_FALSE(engine->cues().fadeCue("x", kFadeVolume, 1, 10, kCurveLinear, 0, out, error, &one));
  EXPECT_EQ(error.message, "a fade shape has 2 to 65 points");
  EXPECT_FALSE(engine->cues().releaseCue("x", 0, true, std::nan(""), out, error, false));
  EXPECT_EQ(error.message, "release needs a finite end");
  EXPECT_TRUE(engine->cues().releaseCue("x", 0, false, std::nan(""), out, error, false));

  std::vector<Crosspoint> crosspoints(65);
  EXPECT_FALSE(engine->cues().routeCue("x", false, crosspoints, out, error));
  EXPECT_EQ(error.message, "too many crosspoints");
  // Without a voice nothing is routed: not applied. A cue never prepared has no channels to judge
  // by (a prepared one is judged by its file, CrosspointsAreJudgedAgainstTheVoicesChannels).
  crosspoints = {{2, 0, 1.0f}};
  EXPECT_TRUE(engine->cues().routeCue("never-prepared", false, crosspoints, out, error));
  EXPECT_FALSE(out.applied);
  // What no voice can sound is refused before any voice is asked.
  crosspoints = {{0, 32, 1.0f}};
  EXPECT_FALSE(engine->cues().routeCue("stereo", false, crosspoints, out, error));
  EXPECT_EQ(error.message, "crosspoint is out of range");

  SeekResultDTO seek;
  ASSERT_TRUE(engine->cues().seekCue("nobody", 10, 0, seek, error));
  EXPECT_EQ(seek.state, "stopped");
  VoiceSnapshot voice;
  bool found = true;
  engine->cues().progress("nobody", voice, found);
  EXPECT_FALSE(found);
}

// One crosspoint rule for starts and routing, judged against the channels of the cue's voice: a
// file's channels (of which the first 32 are mixed) or the live input channels it maps. What
// cannot sound is refused with the verb's own words and changes nothing; what is accepted is
// placed on the voice and sounds.
TEST_F(CueVerbs, CrosspointsAreJudgedAgainstTheVoicesChannels) {
  // kPreparedStereo: a stereo file prepared and not started, so no voice plays it.
  enum Voice { kStereoFile, kFortyChannelFile, kLiveOneChannel, kLiveTwoChannels, kPreparedStereo };
  struct Case {
    const char* name;
    Voice voice;
    bool byStart;  // given with the start; otherwise by routing a voice started with default routing
    Crosspoint crosspoint;
    const char* refusal;  // null: it sounds
  };
  constexpr const char* kStartFile = "crosspoint is outside the media or device channel range";
  constexpr const char* kStartLive = "crosspoint is outside the input or device channel range";
  constexpr const char* kRouteFile = "crosspoint input channel is outside the media";
  constexpr const char* kRouteLive = "crosspoint input channel is outside the input";
  constexpr const char* kRouteOutput = "crosspoint is out of range";
  const Case cases[] = {
      {"start: a stereo file's second channel", kStereoFile, true, {1, 0, 1.0f}, nullptr},
      {"start: a stereo file's third channel", kStereoFile, true, {2, 0, 1.0f}, kStartFile},
      {"start: output 32", kStereoFile, true, {0, 32, 1.0f}, kStartFile},
      {"start: the 32nd channel of 40", kFortyChannelFile, true, {31, 1, 1.0f}, nullptr},
      {"start: the 33rd channel of 40, beyond what is mixed", kFortyChannelFile, true, {32, 1, 1.0f}, kStartFile},
      {"start: a live input's mapped channel", kLiveOneChannel, true, {0, 1, 1.0f}, nullptr},
      {"start: a live input's unmapped channel", kLiveOneChannel, true, {1, 0, 1.0f}, kStartLive},
      {"start: the second of two mapped channels", kLiveTwoChannels, true, {1, 0, 1.0f}, nullptr},
      {"routing: a stereo file's second channel", kStereoFile, false, {1, 0, 1.0f}, nullptr},
      {"routing: a stereo file's third channel", kStereoFile, false, {2, 0, 1.0f}, kRouteFile},
      {"routing: output 32", kStereoFile, false, {0, 32, 1.0f}, kRouteOutput},
      {"routing: a gain that is not a number", kStereoFile, false, {0, 0, std::nanf("")}, kRouteOutput},
      {"routing: the 32nd channel of 40", kFortyChannelFile, false, {31, 1, 1.0f}, nullptr},
      {"routing: the 33rd channel of 40", kFortyChannelFile, false, {32, 1, 1.0f}, kRouteFile},
      {"routing: a live input's mapped channel", kLiveOneChannel, false, {0, 1, 1.0f}, nullptr},
      {"routing: a live input's unmapped channel", kLiveOneChannel, false, {1, 0, 1.0f}, kRouteLive},
      {"routing: the second of two mapped channels", kLiveTwoChannels, false, {1, 0, 1.0f}, nullptr},
      {"routing: beyond two mapped channels", kLiveTwoChannels, false, {2, 0, 1.0f}, kRouteLive},
      {"routing: a prepared stereo cue's second channel, not playing", kPreparedStereo, false, {1, 0, 1.0f}, nullptr},
      {"routing: a prepared stereo cue's third channel, not playing", kPreparedStereo, false, {2, 0, 1.0f}, kRouteFile},
  };
  // Channel c of a file holds (c + 1) / 64 throughout.
  auto levels = [&](const std::string& name, int32_t channels) {
    std::vector<float> samples(static_cast<size_t>(4800 * channels));
    for (size_t i = 0; i < samples.size(); ++i) {
      samples[i] = static_cast<float>(i % static_cast<size_t>(channels) + 1) / 64.0f;
    }
    test::writeFloatWav(dir.file(name), 48000, channels, samples);
    return dir.file(name);
  };
  const std::string stereo = levels("stereo.wav", 2);
  const std::string forty = levels("forty.wav", 40);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    startEngine(EngineOptions{});
    const bool live = c.voice == kLiveOneChannel || c.voice == kLiveTwoChannels;
    auto options = std::make_unique<StartOptions>();
    if (c.byStart) {
      options->defaultRouting = false;
      options->crosspointCount = 1;
      options->crosspoints[0] = c.crosspoint;
    }
    StartResultDTO started;
    EngineError error;
    bool ok = false;
    if (live) {
      InputOpenOptions input;
      input.device = "test:tone";
      const std::vector<int32_t> mapped = c.voice == kLiveOneChannel ? std::vector<int32_t>{0}
                                                                     : std::vector<int32_t>{1, 0};
      ok = engine->routing().startInput("c", 0, input, mapped, *options, started, error);
    } else {
      PrepareDTO prepared;
      ASSERT_TRUE(engine->cues().prepare("c", c.voice == kFortyChannelFile ? forty : stereo, prepared, error)) << error.message;
      ok = c.voice == kPreparedStereo || engine->cues().startCue("c", 0, *options, started, error);
    }
    if (!c.byStart) {
      ASSERT_TRUE(ok) << error.message;
      CommandResultDTO routed;
      ok = engine->cues().routeCue("c", false, {c.crosspoint}, routed, error);
      if (ok) {
        EXPECT_EQ(routed.applied, c.voice != kPreparedStereo);
      }
      if (c.voice == kPreparedStereo) {
        if (c.refusal != nullptr) {
          EXPECT_FALSE(ok);
          EXPECT_EQ(error.message, c.refusal);
        } else {
          EXPECT_TRUE(ok) << error.message;
        }
        continue;
      }
    }
    if (c.refusal != nullptr) {
      EXPECT_FALSE(ok);
      EXPECT_EQ(error.code, "invalid");
      EXPECT_EQ(error.message, c.refusal);
      if (c.byStart) {
        EXPECT_EQ(engine->core().mixer().activeVoiceCount(), 0);
        EXPECT_EQ(engine->core().cache().stats().pinnedEntries, 0) << "the refused start kept its pin";
      } else {
        const ku::Voice* voice = MixerProbe::findVoice(engine->core().mixer(), "c");
        ASSERT_NE(voice, nullptr);
        EXPECT_TRUE(voice->defaultRouting) << "a refused routing changed the voice";
      }
      continue;
    }
    ASSERT_TRUE(ok) << error.message;
    const ku::Voice* voice = MixerProbe::findVoice(engine->core().mixer(), "c");
    ASSERT_NE(voice, nullptr);
    EXPECT_FALSE(voice->defaultRouting);
    ASSERT_EQ(voice->routeStart[32], 1) << "the accepted crosspoint was not placed";
    EXPECT_EQ(voice->routes[0].sourceChannel, c.crosspoint.inputChannel);
    if (!live) {
      std::vector<float> out(2 * 256);
      engine->core().renderAudio(out.data(), 256);
      const size_t other = c.crosspoint.outputChannel == 0 ? 1 : 0;
      EXPECT_EQ(out[static_cast<size_t>(c.crosspoint.outputChannel)],
                static_cast<float>(c.crosspoint.inputChannel + 1) / 64.0f);
      EXPECT_EQ(out[other], 0.0f);
    }
  }
}

TEST_F(CueVerbs, SeekOfAStreamedCueUsesAPreparedPad) {
  EngineOptions options;
  options.cacheMaxFileBytes = 1024;
  startEngine(options);
  PrepareDTO prepared;
  EngineError error;
  ASSERT_TRUE(engine->cues().prepare("s", wav("long.wav", 48000 * 20), prepared, error));
  StartResultDTO out;
  ASSERT_TRUE(start("s", out, error));
  render(4800);
  SeekResultDTO seek;
  ASSERT_TRUE(engine->cues().seekCue("s", 15000, 0, seek, error)) << error.message;
  EXPECT_EQ(seek.state, "playing");
  EXPECT_NEAR(seek.positionMs, 15000, 1);
  render(4800);
  VoiceSnapshot voice;
  bool found = false;
  engine->cues().progress("s", voice, found);
  ASSERT_TRUE(found);
  EXPECT_NEAR(voice.elapsedMs, 15100, 5);
  EXPECT_EQ(engine->info().decodeUnderruns, 0u);
}

TEST_F(CueVerbs, InfoAndMeters) {
  InfoDTO info = engine->info();
  EXPECT_EQ(info.name, "ostrel-audio");
  EXPECT_EQ(info.version, "1.0.0");
  EXPECT_EQ(info.protocol, 4);
  EXPECT_EQ(info.backend, "none");
  EXPECT_TRUE(info.deviceName.empty());
  EXPECT_TRUE(info.warnings.empty());

  PrepareDTO prepared;
  EngineError error;
  ASSERT_TRUE(engine->cues().prepare("a", wav("a.wav", 48000), prepared, error));
  StartResultDTO out;
  ASSERT_TRUE(start("a", out, error));
  render(512);
  info = engine->info();
  EXPECT_TRUE(info.active);
  EXPECT_EQ(info.activeVoices, 1);
  ASSERT_EQ(info.activeCues.size(), 1u);
  EXPECT_STREQ(info.activeCues[0].cueId, "a");
  EXPECT_EQ(info.cache.pinnedEntries, 1);

  int32_t channels = 0;
  float peaks[32] = {};
  double master = 0;
  double clock = 0;
  engine->routing().meters(channels, peaks, master, clock);
  EXPECT_EQ(channels, 2);
  EXPECT_GT(peaks[0], 0.1f);
  EXPECT_DOUBLE_EQ(master, 1.0);
  int32_t busChannels[16];
  std::vector<float> busPeaks(16 * 32);
  engine->routing().busMeters(busChannels, busPeaks.data());
  for (int32_t c : busChannels) EXPECT_EQ(c, 0);
  std::vector<OutputMeterDTO> outputs;
  engine->routing().outputMeters(outputs);
  EXPECT_TRUE(outputs.empty());

  Engine silent;
  EngineOptions options;
  options.backend = "silent";
  ASSERT_TRUE(silent.start(options, error));
  info = silent.info();
  EXPECT_EQ(info.backend, "silent");
  EXPECT_EQ(info.deviceName, "(silent backend - no device I/O)");
  EXPECT_EQ(info.bufferFrames, -1);
  EXPECT_EQ(info.latencySource, "unknown");
  ASSERT_FALSE(info.warnings.empty());
  EXPECT_EQ(info.warnings[0], "no audio device: the silent backend is running (explicit opt-in)");
  for (const std::string& w : info.warnings) EXPECT_NE(w, "audio engine has no device");
}

} // namespace
} // namespace ku
