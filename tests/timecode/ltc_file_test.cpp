/*
 * Checks that timecode is decoded from one chosen channel of an audio source, and that the outcome
 * prints as one line of JSON. Two small Source implementations feed ltcDecodeSource: one reads a
 * generated WAV from disk, the other serves samples from memory, so that a test can lay out the
 * channels itself. In both decode tests the frame rendered first is not expected back, so the runs
 * start one number later. The JSON tests decode nothing: they build LtcDecoded values by hand,
 * compare the success line byte for byte and parse the error line back.
 */
#include "timecode/ltc_file.h"

#include <cJSON.h>
#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "media/source.h"
#include "support/ltc_fixtures.h"
#include "support/test_support.h"

namespace ku {
namespace {

// Interleaved samples in memory.
class MemorySource final : public Source {
public:
  MemorySource(std::vector<float> samples, int32_t rate, int32_t channels) : data(std::move(samples)) {
    sourceInfo.format = kFormatWav;
    sourceInfo.sampleRate = rate;
    sourceInfo.channels = channels;
    // Counts from data, since samples has already been moved from. 34768 stereo samples make 17384
    // frames.
    sourceInfo.frames = static_cast<int64_t>(data.size()) / channels;
  }
  const SourceInfo& info() const override { return sourceInfo; }
  int64_t readFrames(float* out, int64_t frames) override {
    // Cut to what is left, so the last read comes back short and the one after it returns 0.
    const int64_t n = std::min(frames, sourceInfo.frames - position);
    // position counts frames while data holds single samples, hence the factor of channels in both
    // the offset and the size.
    std::memcpy(out, data.data() + position * sourceInfo.channels,
                sizeof(float) * static_cast<size_t>(n * sourceInfo.channels));
    position += n;
    return n;
  }
  bool seekToFrame(int64_t frame) override {
    position = frame;
    return true;
  }

private:
  std::vector<float> data;
  SourceInfo sourceInfo;
  int64_t position = 0;
};

// A WAV file read through libsndfile: enough to check the fixture file until the media readers
// are part of the build here.
class WavFileSource final : public Source {
public:
  explicit WavFileSource(const std::string& path) {
    SF_INFO sf{};
    file = sf_open(path.c_str(), SFM_READ, &sf);
    sourceInfo.sampleRate = sf.samplerate;
    sourceInfo.channels = sf.channels;
    sourceInfo.frames = sf.frames;
  }
  ~WavFileSource() override {
    if (file != nullptr) sf_close(file);
  }
  // A failed open leaves file null, so a test must check this before it reads or seeks.
  bool ok() const { return file != nullptr; }
  const SourceInfo& info() const override { return sourceInfo; }
  // The readf variant counts frames, as readFrames does, and libsndfile advances the position
  // itself, so this class keeps none.
  int64_t readFrames(float* out, int64_t frames) override { return sf_readf_float(file, out, frames); }
  bool seekToFrame(int64_t frame) override { return sf_seek(file, frame, SEEK_SET) >= 0; }

private:
  SNDFILE* file = nullptr;
  SourceInfo sourceInfo;
};

TEST(LtcFileDecode, GeneratorWavReadsBackFrameForFrame) {
  test::TempDir dir;
  const std::string path = dir.file("ltc-25.wav");
  // 2 s of "25" from 01:00:00:00, written as the decode mode's fixture is.
  test::writeLtcWav(path, kLtc25, 90000, 96000 + 960, 48000);
  WavFileSource source(path);
  ASSERT_TRUE(source.ok());
  std::vector<LtcDecoded> frames;
  int32_t sampleRate = 0;
  std::string error;
  ASSERT_TRUE(ltcDecodeSource(source, 0, frames, sampleRate, error)) << error;
  EXPECT_EQ(sampleRate, 48000);
  // At 1920 samples a frame, 96000 samples hold frames 90000 to 90049. The first is not reported,
  // which leaves 49. The extra 960 samples put the closing edge of 90049 inside the file.
  EXPECT_EQ(test::ltcFrameNumbers(frames, kLtc25), test::ltcRun(90001, 49));
  EXPECT_EQ(frames[0].fields.hours, 1);
  EXPECT_NEAR(static_cast<double>(frames[0].endSample), 2 * 1920, 1.0);  // the edge lies between two samples
  for (const LtcDecoded& f : frames) EXPECT_EQ(f.atMs, 0.0);
}

TEST(LtcFileDecode, PicksTheChannelAndRefusesAMissingOne) {
  // Four 4096-frame reads and a short one: frames straddle the reads.
  const int64_t samples = 4 * 4096 + 1000;
  // A frame lasts 44100 / 24 = 1837.5 samples, so 17384 samples hold nine whole frames, 10 to 18,
  // and the eight from 11 on are expected.
  const std::vector<float> ltc = test::renderLtc(kLtc24, 10, samples, 44100);
  std::vector<float> stereo(static_cast<size_t>(samples) * 2, 0.0f);
  // The timecode goes to the right channel only. The left stays silent, so decoding the wrong one
  // would yield no frames.
  for (size_t i = 0; i < ltc.size(); ++i) stereo[i * 2 + 1] = ltc[i];
  MemorySource source(stereo, 44100, 2);
  std::vector<LtcDecoded> frames;
  int32_t sampleRate = 0;
  std::string error;
  ASSERT_TRUE(ltcDecodeSource(source, 1, frames, sampleRate, error)) << error;
  EXPECT_EQ(sampleRate, 44100);
  EXPECT_EQ(test::ltcFrameNumbers(frames, kLtc24), test::ltcRun(11, 8));

  MemorySource mono(ltc, 44100, 1);
  frames.clear();
  for (const int32_t channel : {1, -1}) {
    EXPECT_FALSE(ltcDecodeSource(mono, channel, frames, sampleRate, error));
    // Channels count from 0 in the call and from 1 in the message: 1 is reported as channel 2, and
    // -1 as channel 0.
    EXPECT_EQ(error, "the file has no channel " + std::to_string(channel + 1));
  }
  EXPECT_TRUE(frames.empty());
}

TEST(LtcDecodeJson, PrintsTheExactLine) {
  LtcDecoded a;
  a.fields.hours = 1;
  a.fields.minutes = 2;
  a.fields.seconds = 3;
  a.fields.frames = 4;
  a.fields.dropFrame = true;
  a.endSample = 3840;
  a.cellSamples = 20.000049;
  LtcDecoded b = a;
  b.fields.dropFrame = false;
  b.reverse = true;
  // Needs more than 32 bits, so a narrowed sample position would show in the printed line.
  b.endSample = 5000000000LL;
  // Cell lengths print with four decimals, rounded: 24.123456 gives 24.1235, and 20.000049 above
  // gives 20.0000.
  b.cellSamples = 24.123456;
  EXPECT_EQ(ltcDecodeJson(true, 48000, {a, b}, ""),
            "{\"ok\":true,\"sampleRate\":48000,\"frames\":["
            "{\"hours\":1,\"minutes\":2,\"seconds\":3,\"frames\":4,\"dropFrame\":true,"
            "\"reverse\":false,\"endSample\":3840,\"cellSamples\":20.0000},"
            "{\"hours\":1,\"minutes\":2,\"seconds\":3,\"frames\":4,\"dropFrame\":false,"
            "\"reverse\":true,\"endSample\":5000000000,\"cellSamples\":24.1235}]}");
  EXPECT_EQ(ltcDecodeJson(true, 44100, {}, ""), "{\"ok\":true,\"sampleRate\":44100,\"frames\":[]}");
}

TEST(LtcDecodeJson, ErrorsStayValidJson) {
  // A quote, a backslash, a newline and a control character: JSON allows none of them bare inside
  // a string, so each must be escaped to survive the parse.
  const std::string message = "cannot open \"a\\b.wav\"\n\x01";
  const std::string line = ltcDecodeJson(false, 0, {}, message);
  cJSON* root = cJSON_Parse(line.c_str());
  ASSERT_NE(root, nullptr) << line;
  EXPECT_TRUE(cJSON_IsFalse(cJSON_GetObjectItemCaseSensitive(root, "ok")));
  const cJSON* error = cJSON_GetObjectItemCaseSensitive(root, "error");
  ASSERT_TRUE(cJSON_IsString(error));
  EXPECT_EQ(std::string(error->valuestring), message);
  // Only "ok" and "error" are present; a failure carries no sampleRate and no frames.
  EXPECT_EQ(cJSON_GetArraySize(root), 2);
  cJSON_Delete(root);
}

} // namespace
} // namespace ku
