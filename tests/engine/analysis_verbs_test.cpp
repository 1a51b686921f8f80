// The file analysis verbs (waveform, onsets, silence, loudness) and their result caches, on files
// written at test time. Each verb is run on a resident file (prepared, so read from the decoded
// cache) and on the same file read from disk, which must agree.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "media/loudness_meter.h"
#include "support/media_fixtures.h"
#include "support/music_material.h"
#include "support/format_fixtures.h"
#include "support/test_support.h"

namespace ku {
namespace {

constexpr int32_t kRate = 48000;

std::unique_ptr<Engine> offlineEngine() {
  auto engine = std::make_unique<Engine>();
  EngineOptions options;
  options.backend = "offline";
  EngineError error;
  EXPECT_TRUE(engine->start(options, error)) << error.message;
  return engine;
}

// Interleaved frames whose sample (frame, channel) is f(frame, channel).
template <typename F>
std::vector<float> framesOf(int64_t frames, int32_t channels, F f) {
  std::vector<float> out(static_cast<size_t>(frames * channels));
  for (int64_t i = 0; i < frames; ++i)
    for (int32_t c = 0; c < channels; ++c) out[static_cast<size_t>(i * channels + c)] = f(i, c);
  return out;
}

// Two engines: `resident` has prepared every file it analyses, `fromDisk` never has.
class AnalysisVerbs : public ::testing::Test {
protected:
  void SetUp() override {
    resident = offlineEngine();
    fromDisk = offlineEngine();
  }
  void TearDown() override {
    resident->stop();
    fromDisk->stop();
  }

  std::string write(const std::string& name, int32_t rate, int32_t channels, const std::vector<float>& samples) {
    const std::string path = dir.file(name);
    test::writeFloatWav(path, rate, channels, samples);
    return path;
  }

  void makeResident(const std::string& path) {
    PrepareDTO prepared;
    EngineError error;
    ASSERT_TRUE(resident->cues().prepare("cue", path, prepared, error)) << error.message;
    ASSERT_FALSE(prepared.streaming);
    ASSERT_TRUE(resident->core().cache().isResident(path));
  }

  test::TempDir dir;
  std::unique_ptr<Engine> resident;
  std::unique_ptr<Engine> fromDisk;
};

// ---- waveform ----------------------------------------------------------------------------------

TEST_F(AnalysisVerbs, WaveformIsTheSameFromMemoryAndFromDiskForEveryRegion) {
  // Channel 0 a sine, channel 1 a ramp, further channels at full scale: only the first two count.
  auto signal = [](int64_t i, int32_t c) {
    if (c == 0) return static_cast<float>(0.5 * std::sin(2.0 * M_PI * 50.0 * double(i) / kRate));
    if (c == 1) return static_cast<float>(-0.75 + 0.5 * double(i) / 24000.0);
    return c % 2 == 0 ? 1.0f : -1.0f;
  };
  struct RegionCase {
    const char* name;
    RegionQuery region;
    double startMs, endMs;  // the region as analysed
  };
  const RegionCase regions[] = {
      {"whole file", {}, 0.0, 500.0},
      {"inside", {true, 100.0, 400.0}, 100.0, 400.0},
      {"clamped to the file", {true, -50.0, 1e12}, 0.0, 500.0},
      {"end not above zero", {true, 300.0, 0.0}, 300.0, 300.0},
      {"end before start", {true, 300.0, 200.0}, 300.0, 300.0},
  };
  for (int32_t channels : {1, 2, 5}) {
    const std::string path = write("w" + std::to_string(channels) + ".wav", kRate, channels,
                                   framesOf(24000, channels, signal));
    makeResident(path);
    for (const RegionCase& rc : regions) {
      for (int32_t points : {1, 64, 4096}) {
        SCOPED_TRACE(std::string(rc.name) + ", channels " + std::to_string(channels) + ", points " +
                     std::to_string(points));
        WaveformDTO memory, disk;
        EngineError error;
        ASSERT_TRUE(resident->analysis().waveform(path, points, rc.region, memory, error)) << error.message;
        ASSERT_TRUE(fromDisk->analysis().waveform(path, points, rc.region, disk, error)) << error.message;
        EXPECT_EQ(disk.values, memory.values);
        for (const WaveformDTO* w : {&memory, &disk}) {
          EXPECT_EQ(w->filePath, path);
          EXPECT_EQ(w->buckets, points);
          ASSERT_EQ(w->values.size(), static_cast<size_t>(points) * 2);
          EXPECT_DOUBLE_EQ(w->durationMs, 500.0);
          EXPECT_EQ(w->sampleRate, kRate);
          EXPECT_EQ(w->channels, channels);
          EXPECT_DOUBLE_EQ(w->startMs, rc.startMs);
          EXPECT_DOUBLE_EQ(w->endMs, rc.endMs);
          EXPECT_FALSE(w->sampled);
          EXPECT_FALSE(w->truncated);
        }
        // The full-scale channels 2 to 4 never show; an empty region gives only (0, 0) pairs.
        for (float v : disk.values) {
          EXPECT_LE(std::fabs(v), 0.75f);
          if (rc.startMs == rc.endMs) {
            EXPECT_EQ(v, 0.0f);
          }
        }
      }
    }
  }
}

TEST_F(AnalysisVerbs, WaveformPointsAreCheckedClampedAndBucketsWithoutFramesAreZero) {
  const std::string path = write("short.wav", kRate, 1, {0.5f, -0.25f, 0.75f});
  WaveformDTO out;
  EngineError error;
  for (int32_t points : {0, -3}) {
    EXPECT_FALSE(fromDisk->analysis().waveform(path, points, {}, out, error));
    EXPECT_EQ(error.code, "invalid");
    EXPECT_EQ(error.message, "waveform needs at least one point");
  }

  // Three frames over six buckets: buckets 0, 2 and 4 hold one frame each.
  ASSERT_TRUE(fromDisk->analysis().waveform(path, 6, {}, out, error)) << error.message;
  EXPECT_EQ(out.values, (std::vector<float>{0.5f, 0.5f, 0, 0, -0.25f, -0.25f, 0, 0, 0.75f, 0.75f, 0, 0}));

  // Over the limit: 4096 buckets and the flag. A request for exactly 4096 shares the entry but is
  // not truncated.
  ASSERT_TRUE(fromDisk->analysis().waveform(path, 5000, {}, out, error));
  EXPECT_EQ(out.buckets, 4096);
  EXPECT_EQ(out.values.size(), 8192u);
  EXPECT_TRUE(out.truncated);
  ASSERT_TRUE(fromDisk->analysis().waveform(path, 4096, {}, out, error));
  EXPECT_FALSE(out.truncated);
  ASSERT_TRUE(fromDisk->analysis().waveform(path, 5000, {}, out, error));
  EXPECT_TRUE(out.truncated);
  EXPECT_EQ(fromDisk->analysis().results().waveformCache.size(), 2u);  // 6 points, and 4096 for all three requests
}

TEST_F(AnalysisVerbs, RegionsLongerThanTwentyFiveMinutesAreSampledFromTheMiddleOfEachBucket) {
  // 26 minutes at 200 Hz. The signal is constant within each of 100 buckets of the whole file,
  // with one spike at every bucket's first frame: a window from the middle never sees the spike.
  constexpr int32_t rate = 200;
  constexpr int64_t frames = 26 * 60 * rate;
  constexpr int32_t points = 100;
  auto level = [](int64_t k) { return static_cast<float>(k) / points - 0.5f; };
  const std::string path = write("long.wav", rate, 1, framesOf(frames, 1, [&](int64_t i, int32_t) {
    const int64_t k = i * points / frames;
    return i == k * frames / points + (k * frames % points != 0) ? 0.9f : level(k);
  }));

  WaveformDTO out;
  EngineError error;
  ASSERT_TRUE(fromDisk->analysis().waveform(path, points, {}, out, error)) << error.message;
  EXPECT_TRUE(out.sampled);
  EXPECT_DOUBLE_EQ(out.durationMs, 26 * 60 * 1000.0);
  for (int32_t k = 0; k < points; ++k) {
    EXPECT_EQ(out.values[2 * k], level(k)) << k;
    EXPECT_EQ(out.values[2 * k + 1], level(k)) << k;
  }

  // The limit is on the region: exactly 25 minutes is read whole.
  struct Case {
    double endMs;
    bool sampled;
  };
  for (const Case& c : {Case{1500000.0, false}, Case{1500005.0, true}}) {
    ASSERT_TRUE(fromDisk->analysis().waveform(path, points, {true, 0.0, c.endMs}, out, error)) << error.message;
    EXPECT_EQ(out.sampled, c.sampled) << c.endMs;
  }
}

// Where a seek starts an external decoder (MP4) or decodes from the start (Matroska), sampling a
// window per point would start thousands of decoders: such a file is read once in order, and its
// envelope is the whole one. Also when its header claims 2^31 frames: its length is what decodes.
TEST_F(AnalysisVerbs, LongExternalFilesAreReadOnceInOrder) {
  constexpr int32_t rate = 200;
  constexpr int64_t frames = 26 * 60 * rate;
  constexpr int32_t points = 4096;
  const std::string sine = "-f lavfi -i sine=f=13:r=200:d=1560 ";
  const std::string m4a = dir.file("long.m4a");
  const std::string mkv = dir.file("long.mkv");
  ASSERT_TRUE(test::formats::ffmpeg(sine + "-c:a alac " + m4a));
  ASSERT_TRUE(test::formats::ffmpeg(sine + "-c:a pcm_s16le " + mkv));
  // The same MP4 with its track's duration (32 bits at 16 into the media header's body) claiming
  // 2^31 - 1 frames.
  std::vector<unsigned char> bytes = test::readFileBytes(m4a);
  const std::string box = "mdhd";
  const auto found = std::search(bytes.begin(), bytes.end(), box.begin(), box.end());
  ASSERT_NE(found, bytes.end());
  const auto duration = found + 4 + 16;
  ASSERT_EQ(found[4], 0) << "a version 0 header";
  std::copy_n(test::formats::be(0x7FFFFFFF, 4).begin(), 4, duration);
  const std::string huge = dir.file("huge.m4a");
  test::writeFileBytes(huge, bytes);

  const std::string log = dir.file("starts.log");
  const std::string counting = dir.file("ffmpeg");
  std::string ffmpeg = test::runCapture("command -v ffmpeg");
  ffmpeg.erase(ffmpeg.find_last_not_of('\n') + 1);
  test::formats::writeScript(counting, "echo start >> '" + log + "'\nexec " + ffmpeg + " \"$@\"");
  test::formats::EnvOverride decoder("OSTREL_FFMPEG", counting);
  struct Case {
    std::string path;
    int32_t maxStarts;  // opening, telling the length, reading
  };
  for (const Case& c : {Case{m4a, 3}, Case{mkv, 2}, Case{huge, 24}}) {
    SCOPED_TRACE(c.path);
    const std::vector<float> decoded = test::ffmpegDecode(c.path);
    ASSERT_EQ(static_cast<int64_t>(decoded.size()), frames);
    std::vector<float> expected(2 * points);
    for (int32_t k = 0; k < points; ++k) {
      expected[2 * k] = 1e30f;
      expected[2 * k + 1] = -1e30f;
    }
    for (int64_t i = 0; i < frames; ++i) {
      float* bucket = &expected[static_cast<size_t>(2 * (i * points / frames))];
      bucket[0] = std::min(bucket[0], decoded[static_cast<size_t>(i)]);
      bucket[1] = std::max(bucket[1], decoded[static_cast<size_t>(i)]);
    }
    std::remove(log.c_str());
    WaveformDTO out;
    EngineError error;
    ASSERT_TRUE(fromDisk->analysis().waveform(c.path, points, {}, out, error)) << error.message;
    EXPECT_FALSE(out.sampled);
    EXPECT_DOUBLE_EQ(out.durationMs, 26 * 60 * 1000.0);
    EXPECT_EQ(out.values, expected);
    const std::vector<unsigned char> starts = test::readFileBytes(log);
    EXPECT_LE(std::count(starts.begin(), starts.end(), '\n'), c.maxStarts);
  }
}

// ---- onsets ------------------------------------------------------------------------------------

// Single-sample clicks placed so that the analysis frame that reports each is unambiguous (hop
// 256 at 48 kHz: a click 640 samples into a frame; the onset is the frame's centre).
struct ClickTrack {
  std::vector<float> samples;
  std::vector<double> onsetsMs;
};

ClickTrack clickTrack(const std::vector<int64_t>& analysisFrames, int64_t totalFrames) {
  ClickTrack track;
  track.samples.assign(static_cast<size_t>(totalFrames), 0.0f);
  for (int64_t f : analysisFrames) {
    track.samples[static_cast<size_t>(256 * f + 640)] = 0.8f;
    track.onsetsMs.push_back(static_cast<double>(512 + 256 * f) * 1000.0 / kRate);
  }
  return track;
}

void expectTimes(const std::vector<double>& got, const std::vector<double>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-6) << i;
}

TEST_F(AnalysisVerbs, OnsetsOfAClickTrackWithRegionsAndTheCap) {
  const ClickTrack track = clickTrack({20, 60, 100, 140, 180, 220, 260, 300}, 2 * kRate);
  const std::string path = write("clicks.wav", kRate, 1, track.samples);
  makeResident(path);
  const std::vector<double>& all = track.onsetsMs;

  struct Case {
    const char* name;
    RegionQuery region;
    int32_t maxOnsets;
    std::vector<double> onsets;
    bool truncated;
    double startMs, endMs;
  };
  const double regionStart = 256 * 80 * 1000.0 / kRate;  // on an analysis frame of the file
  const std::vector<Case> cases = {
      {"whole file", {}, 0, all, false, 0.0, 2000.0},
      {"cap 20000", {}, 20000, all, false, 0.0, 2000.0},
      {"over the cap", {}, 30000, all, true, 0.0, 2000.0},
      {"cap 2", {}, 2, {all[0], all[1]}, true, 0.0, 2000.0},
      {"region", {true, regionStart, 1600.0}, 0, {all[2], all[3], all[4], all[5], all[6]}, false,
       regionStart, 1600.0},
      {"empty region", {true, 500.0, -1.0}, 0, {}, false, 500.0, 500.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (Engine* engine : {resident.get(), fromDisk.get()}) {
      OnsetDTO out;
      EngineError error;
      ASSERT_TRUE(engine->analysis().onsets(path, 1.0, c.maxOnsets, c.region, out, error)) << error.message;
      expectTimes(out.onsetsMs, c.onsets);
      EXPECT_EQ(out.truncated, c.truncated);
      EXPECT_NEAR(out.startMs, c.startMs, 1e-9);
      EXPECT_NEAR(out.endMs, c.endMs, 1e-9);
      EXPECT_DOUBLE_EQ(out.durationMs, 2000.0);
      EXPECT_EQ(out.sampleRate, kRate);
      EXPECT_EQ(out.channels, 1);
      EXPECT_EQ(out.filePath, path);
    }
  }
  // Caps 0, 20000 and 30000 are one entry; the empty region and the region are two more.
  EXPECT_EQ(fromDisk->analysis().results().onsetCache.size(), 4u);
}

TEST_F(AnalysisVerbs, OnsetSensitivityIsCheckedAndClamped) {
  const std::string path = write("clicks.wav", kRate, 1, clickTrack({20, 60}, kRate).samples);
  OnsetDTO out;
  EngineError error;
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    EXPECT_FALSE(fromDisk->analysis().onsets(path, bad, 0, {}, out, error));
    EXPECT_EQ(error.code, "invalid");
    EXPECT_EQ(error.message, "sensitivity must be a finite number");
  }
  for (double s : {0.01, 0.1, 50.0, 10.0}) ASSERT_TRUE(fromDisk->analysis().onsets(path, s, 0, {}, out, error));
  ASSERT_EQ(fromDisk->analysis().results().onsetCache.size(), 2u);
  EXPECT_EQ(fromDisk->analysis().results().onsetCache[0].sensitivity, 0.1);
  EXPECT_EQ(fromDisk->analysis().results().onsetCache[1].sensitivity, 10.0);
}

// ---- silence -----------------------------------------------------------------------------------

TEST_F(AnalysisVerbs, SilenceFindsTheFirstAndLastSoundAboveTheThreshold) {
  // 0.5 s of nothing but one sample at 1e-8; 1 s of a -20 dB square wave at the highest pitch on
  // channel 1 only, with one 1.5 sample at 1.25 s; 0.5 s of the same at -50 dB on both channels;
  // 0.5 s of nothing.
  const double quiet = std::pow(10.0, -50.0 / 20.0);
  const std::vector<float> samples = framesOf(2 * kRate + kRate / 2, 2, [&](int64_t i, int32_t c) {
    const double s = i % 2 == 0 ? 1.0 : -1.0;
    if (i == 100) return 1e-8f;
    if (i == 60000 && c == 0) return 1.5f;
    if (i >= kRate / 2 && i < kRate * 3 / 2) return c == 1 ? static_cast<float>(0.1 * s) : 0.0f;
    if (i >= kRate * 3 / 2 && i < 2 * kRate) return static_cast<float>(quiet * s);
    return 0.0f;
  });
  const std::string path = write("sound.wav", kRate, 2, samples);
  makeResident(path);

  struct Case {
    double thresholdDb;
    double startMs, endMs;
  };
  const Case cases[] = {
      {-60.0, 500.0, 2000.0},
      {-40.0, 500.0, 1500.0},
      {-200.0, 500.0, 2000.0},                 // used as -120: the 1e-8 sample stays silent
      {6.0, 1250.0, 60001 * 1000.0 / kRate},  // used as 0 dB: only the 1.5 sample sounds
  };
  for (const Case& c : cases) {
    for (Engine* engine : {resident.get(), fromDisk.get()}) {
      SCOPED_TRACE(c.thresholdDb);
      SilenceDTO out;
      EngineError error;
      ASSERT_TRUE(engine->analysis().silence(path, c.thresholdDb, out, error)) << error.message;
      EXPECT_FALSE(out.silent);
      EXPECT_NEAR(out.startMs, c.startMs, 1e-9);
      EXPECT_NEAR(out.endMs, c.endMs, 1e-9);
      EXPECT_DOUBLE_EQ(out.durationMs, 2500.0);
      EXPECT_EQ(out.sampleRate, kRate);
      EXPECT_EQ(out.channels, 2);
    }
  }

  SilenceDTO out;
  EngineError error;
  EXPECT_FALSE(fromDisk->analysis().silence(path, std::nan(""), out, error));
  EXPECT_EQ(error.code, "invalid");
  EXPECT_EQ(error.message, "thresholdDb must be a finite number");
}

TEST_F(AnalysisVerbs, SilenceOfAQuietFileAndOfANanSample) {
  std::vector<float> samples(9600, 0.0f);
  const std::string quiet = write("quiet.wav", kRate, 1, samples);
  samples[4800] = std::nanf("");
  const std::string nan = write("nan.wav", kRate, 1, samples);
  makeResident(quiet);
  for (Engine* engine : {resident.get(), fromDisk.get()}) {
    SilenceDTO out;
    EngineError error;
    ASSERT_TRUE(engine->analysis().silence(quiet, -60.0, out, error)) << error.message;
    EXPECT_TRUE(out.silent);
    EXPECT_EQ(out.startMs, 0.0);
    EXPECT_DOUBLE_EQ(out.endMs, 200.0);
    EXPECT_DOUBLE_EQ(out.durationMs, 200.0);
  }
  SilenceDTO out;
  EngineError error;
  ASSERT_TRUE(fromDisk->analysis().silence(nan, 0.0, out, error)) << error.message;
  EXPECT_FALSE(out.silent);
  EXPECT_DOUBLE_EQ(out.startMs, 100.0);
  EXPECT_DOUBLE_EQ(out.endMs, 4801 * 1000.0 / kRate);
}

// ---- loudness ----------------------------------------------------------------------------------

TEST_F(AnalysisVerbs, LoudnessIsWhatTheMeterReadsOnTheSameSamples) {
  const std::vector<float> music = test::musicLikeSignal(kRate, 2, 6.0, 3);
  const std::string path = write("music.wav", kRate, 2, music);
  makeResident(path);
  LoudnessMeter meter(kRate, 2);
  meter.feed(music.data(), static_cast<int64_t>(music.size()) / 2);
  double lufs = 0.0;
  ASSERT_TRUE(meter.integrated(lufs));

  for (Engine* engine : {resident.get(), fromDisk.get()}) {
    LoudnessDTO out;
    EngineError error;
    ASSERT_TRUE(engine->analysis().loudness(path, out, error)) << error.message;
    EXPECT_EQ(out.filePath, path);
    EXPECT_NEAR(out.integratedLufs, lufs, 1e-9);
    EXPECT_NEAR(out.truePeakDb, 20.0 * std::log10(meter.truePeak()), 1e-9);
    EXPECT_NEAR(out.samplePeakDb, 20.0 * std::log10(meter.samplePeak()), 1e-9);
    EXPECT_FALSE(out.silent);
    EXPECT_DOUBLE_EQ(out.durationMs, 6000.0);
    EXPECT_EQ(out.sampleRate, kRate);
    EXPECT_EQ(out.channels, 2);
  }
}

TEST_F(AnalysisVerbs, LoudnessOfSilenceAndOfAnInfiniteSample) {
  std::vector<float> samples(2 * kRate, 0.0f);
  const std::string silent = write("silent.wav", kRate, 1, samples);
  samples[kRate] = std::numeric_limits<float>::infinity();
  const std::string broken = write("inf.wav", kRate, 1, samples);
  makeResident(silent);
  for (Engine* engine : {resident.get(), fromDisk.get()}) {
    LoudnessDTO out;
    EngineError error;
    ASSERT_TRUE(engine->analysis().loudness(silent, out, error)) << error.message;
    EXPECT_TRUE(out.silent);
    EXPECT_EQ(out.integratedLufs, -70.0);
    EXPECT_EQ(out.truePeakDb, -200.0);
    EXPECT_EQ(out.samplePeakDb, -200.0);
  }
  // An infinite sample has no level: the file is refused rather than reported with an infinite
  // peak (which no reply could carry), and nothing is cached.
  LoudnessDTO out;
  EngineError error;
  EXPECT_FALSE(fromDisk->analysis().loudness(broken, out, error));
  EXPECT_EQ(error.code, "decode");
  EXPECT_EQ(error.message, "media file holds samples that are not finite numbers");
  EXPECT_TRUE(out.filePath.empty());
  ASSERT_EQ(fromDisk->analysis().results().loudnessCache.size(), 1u);
  EXPECT_EQ(fromDisk->analysis().results().loudnessCache[0].path, silent);
}

// ---- failures common to the verbs --------------------------------------------------------------

// Every verb on a file, as the error code it gives (empty: success).
std::vector<std::string> codesOf(Engine& engine, const std::string& path) {
  std::vector<std::string> codes;
  EngineError error;
  WaveformDTO w;
  OnsetDTO o;
  SilenceDTO s;
  LoudnessDTO l;
  codes.push_back(engine.analysis().waveform(path, 16, {}, w, error) ? "" : error.code);
  codes.push_back(engine.analysis().onsets(path, 1.0, 0, {}, o, error) ? "" : error.code);
  codes.push_back(engine.analysis().silence(path, -60.0, s, error) ? "" : error.code);
  codes.push_back(engine.analysis().loudness(path, l, error) ? "" : error.code);
  return codes;
}

TEST_F(AnalysisVerbs, OnlyWaveformTellsOpenFailuresApart) {
  const std::string text = dir.file("notes.txt");
  test::writeFileBytes(text, {'h', 'e', 'l', 'l', 'o', '\n'});
  EXPECT_EQ(codesOf(*fromDisk, dir.file("missing.wav")),
            (std::vector<std::string>{"decode", "decode", "decode", "decode"}));
  EXPECT_EQ(codesOf(*fromDisk, text), (std::vector<std::string>{"decode", "decode", "decode", "decode"}));

  // An MP4 file whose external decoder cannot be run.
  const std::string m4a = test::makeFixture(dir.path(), "a.m4a", kRate, 2, 4800, "-c:a aac -f mp4");
  const char* saved = std::getenv("OSTREL_FFMPEG");
  const std::string savedValue = saved != nullptr ? saved : "";
  ::setenv("OSTREL_FFMPEG", dir.file("no-such-ffmpeg").c_str(), 1);
  const std::vector<std::string> codes = codesOf(*fromDisk, m4a);
  if (saved != nullptr) ::setenv("OSTREL_FFMPEG", savedValue.c_str(), 1);
  else ::unsetenv("OSTREL_FFMPEG");
  EXPECT_EQ(codes, (std::vector<std::string>{"format-unavailable", "decode", "decode", "decode"}));
}

// An external decoder that dies in the middle of a file ends its reader early, as the end of the
// file would: no verb may take the part it read for the file, nor keep figures of it.
TEST_F(AnalysisVerbs, ADecoderThatDiesMidFileFailsEveryVerbAndLeavesNoFigures) {
  const std::string m4a = test::makeFixture(dir.path(), "long.m4a", kRate, 2, 3 * kRate, "-c:a aac -f mp4");
  std::string ffmpeg = test::runCapture("command -v ffmpeg");
  ffmpeg.erase(ffmpeg.find_last_not_of('\n') + 1);
  const std::string dying = dir.file("ffmpeg");
  // Passes the first 40000 bytes (5000 stereo frames) of the real decoder's output on, then dies.
  test::formats::writeScript(dying, ffmpeg + " \"$@\" | head -c 40000\nkill -KILL $$");
  {
    test::formats::EnvOverride decoder("OSTREL_FFMPEG", dying);
    EXPECT_EQ(codesOf(*fromDisk, m4a), (std::vector<std::string>{"decode", "decode", "decode", "decode"}));
    EngineError error;
    LoudnessDTO loudness;
    EXPECT_FALSE(fromDisk->analysis().loudness(m4a, loudness, error));
    EXPECT_EQ(error.message, "the decoder stopped before the end of the file");
    PrepareDTO prepared;
    EXPECT_FALSE(resident->cues().prepare("cue", m4a, prepared, error)) << "prepare kept part of the file";
    EXPECT_EQ(error.message, "the decoder stopped before the end of the file");
  }
  EXPECT_EQ(codesOf(*fromDisk, m4a), (std::vector<std::string>{"", "", "", ""}));
  SilenceDTO silence;
  EngineError error;
  ASSERT_TRUE(fromDisk->analysis().silence(m4a, -60.0, silence, error)) << error.message;
  EXPECT_GT(silence.durationMs, 2500.0) << "the whole file, not the part the dying decoder passed on";
}

// ---- result caches -----------------------------------------------------------------------------

TEST_F(AnalysisVerbs, ResultsComeFromMemoryUntilTheFileChanges) {
  const std::string path = write("tone.wav", kRate, 2, test::sine(kRate, 2, 1.0, 440.0, 0.5));
  const RegionQuery region{true, 0.0, 1000.0};
  EngineError error;
  // Each engine once: `fromDisk` reads the file, `resident` its decoded copy.
  for (Engine* engine : {fromDisk.get(), resident.get()}) {
    WaveformDTO w;
    OnsetDTO o;
    SilenceDTO s;
    LoudnessDTO l;
    auto runAll = [&] {
      ASSERT_TRUE(engine->analysis().waveform(path, 8, region, w, error)) << error.message;
      ASSERT_TRUE(engine->analysis().onsets(path, 1.0, 0, region, o, error)) << error.message;
      ASSERT_TRUE(engine->analysis().silence(path, -60.0, s, error)) << error.message;
      ASSERT_TRUE(engine->analysis().loudness(path, l, error)) << error.message;
    };
    runAll();
    ASSERT_FALSE(s.silent);
    ASSERT_FALSE(l.silent);

    // A repeated request is answered from the stored record: mark the stored records to see it.
    engine->analysis().results().waveformCache.back().record.sampleRate = 1;
    engine->analysis().results().onsetCache.back().record.sampleRate = 1;
    engine->analysis().results().silenceCache.back().record.sampleRate = 1;
    engine->analysis().results().loudnessCache.back().record.sampleRate = 1;
    runAll();
    EXPECT_EQ(w.sampleRate + o.sampleRate + s.sampleRate + l.sampleRate, 4);

    // Rewritten with silence in place, same size, within the same second: every figure is the new
    // file's, the decoded copy of the old content included.
    test::rewriteFloatWavWithinTheSecond(path, kRate, 2, std::vector<float>(2 * kRate, 0.0f));
    runAll();
    EXPECT_EQ(w.sampleRate, kRate);
    EXPECT_EQ(w.values, std::vector<float>(16, 0.0f));
    EXPECT_TRUE(o.onsetsMs.empty());
    EXPECT_TRUE(s.silent);
    EXPECT_TRUE(l.silent);
    // Stored under the stamp of what was read: asked again, the same answer from memory.
    EXPECT_EQ(engine->analysis().results().loudnessCache.back().stamp, fileStampOf(path));
    LoudnessDTO again;
    ASSERT_TRUE(engine->analysis().loudness(path, again, error));
    EXPECT_TRUE(again.silent);

    // A new size: recomputed, and the entry of the same request replaced (loudness only appends).
    test::writeFloatWav(path, kRate, 2, std::vector<float>(3 * kRate, 0.0f));
    runAll();
    EXPECT_DOUBLE_EQ(w.durationMs, 1500.0);
    EXPECT_DOUBLE_EQ(o.durationMs, 1500.0);
    EXPECT_DOUBLE_EQ(s.durationMs, 1500.0);
    EXPECT_DOUBLE_EQ(l.durationMs, 1500.0);
    EXPECT_EQ(engine->analysis().results().waveformCache.size(), 1u);
    EXPECT_EQ(engine->analysis().results().onsetCache.size(), 1u);
    EXPECT_EQ(engine->analysis().results().silenceCache.size(), 1u);
    EXPECT_EQ(engine->analysis().results().loudnessCache.size(), 3u);
    // Back to the tone for the next engine.
    test::writeFloatWav(path, kRate, 2, test::sine(kRate, 2, 1.0, 440.0, 0.5));
    if (engine == fromDisk.get()) makeResident(path);
  }
}

TEST_F(AnalysisVerbs, TheSixtyFifthDistinctRequestEvictsTheLeastRecentlyUsed) {
  // Peaks near -0.4 dB: sound for every threshold from -1 to -65 dB.
  const std::string path = write("tone.wav", kRate, 1, test::sine(kRate, 1, 0.1, 440.0, 0.95));
  SilenceDTO out;
  EngineError error;
  for (int32_t t = 1; t <= 64; ++t) ASSERT_TRUE(fromDisk->analysis().silence(path, -t, out, error));
  ASSERT_TRUE(fromDisk->analysis().silence(path, -1, out, error));  // a hit: -2 is now the least recent
  ASSERT_TRUE(fromDisk->analysis().silence(path, -65, out, error));
  ASSERT_EQ(fromDisk->analysis().results().silenceCache.size(), 64u);
  std::set<double> kept;
  for (const auto& entry : fromDisk->analysis().results().silenceCache) kept.insert(entry.thresholdDb);
  EXPECT_EQ(kept.count(-2.0), 0u);
  EXPECT_EQ(kept.count(-1.0), 1u);
  EXPECT_EQ(kept.count(-65.0), 1u);
  // What that means to a client: -1 is still answered from memory (the stored record, marked
  // here), -2 is read again.
  for (auto& entry : fromDisk->analysis().results().silenceCache) entry.record.sampleRate = 1;
  ASSERT_TRUE(fromDisk->analysis().silence(path, -1, out, error));
  EXPECT_EQ(out.sampleRate, 1);
  ASSERT_TRUE(fromDisk->analysis().silence(path, -2, out, error));
  EXPECT_EQ(out.sampleRate, kRate);

  // Loudness keys are files.
  std::vector<std::string> paths;
  for (int32_t i = 0; i < 65; ++i) {
    paths.push_back(write("f" + std::to_string(i) + ".wav", kRate, 1, std::vector<float>(480, 0.0f)));
  }
  LoudnessDTO loud;
  for (int32_t i = 0; i < 64; ++i) ASSERT_TRUE(fromDisk->analysis().loudness(paths[i], loud, error));
  ASSERT_TRUE(fromDisk->analysis().loudness(paths[0], loud, error));
  ASSERT_TRUE(fromDisk->analysis().loudness(paths[64], loud, error));
  ASSERT_EQ(fromDisk->analysis().results().loudnessCache.size(), 64u);
  std::set<std::string> files;
  for (const auto& entry : fromDisk->analysis().results().loudnessCache) files.insert(entry.path);
  EXPECT_EQ(files.count(paths[1]), 0u);
  EXPECT_EQ(files.count(paths[0]), 1u);
  EXPECT_EQ(files.count(paths[64]), 1u);
}

} // namespace
} // namespace ku
