// The program's offline render with a patch to a test output: the output's tee file lands beside
// the render and holds what the patch bus played, resampled by the output's drift ring.
//
// The cue is a slow ramp (frame f carries f / 2^17 on the left and its negative on the right), so
// every tee sample tells the fractional cue frame it was read at.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "support/devices_support.h"
#include "support/engine_process.h"
#include "support/test_support.h"

namespace ku {
namespace {

constexpr int64_t kCueFrames = 96000;
constexpr double kScale = 131072.0;

class ExtraOutputTee : public ::testing::Test {
protected:
  void SetUp() override {
    std::vector<float> ramp(2 * kCueFrames);
    for (int64_t f = 0; f < kCueFrames; ++f) {
      ramp[2 * f] = static_cast<float>(f / kScale);
      ramp[2 * f + 1] = -ramp[2 * f];
    }
    test::writeFloatWav(dir.file("ramp.wav"), 48000, 2, ramp);
  }

  // Renders three seconds of `commands` (JSON objects after the prepare) into `out`.
  void render(const std::string& commands, const std::string& out) {
    const std::string script = dir.file("script.json");
    const std::string text =
        "{\"sampleRate\":48000,\"channels\":2,\"frames\":144000,\"stopWhenIdle\":false,\"commands\":["
        "{\"atMs\":0,\"verb\":\"prepare\",\"cueId\":\"r\",\"filePath\":\"" + dir.file("ramp.wav") + "\"}," +
        commands + "]}";
    test::writeFileBytes(script, std::vector<unsigned char>(text.begin(), text.end()));
    const test::CommandResult result = test::runProgram({"--offline-render", script, "--out", out});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out.find("\"ok\":false"), std::string::npos) << result.out;
  }

  test::TempDir dir;
};

TEST_F(ExtraOutputTee, APatchedCuePlaysIntoTheTeeBesideTheRender) {
  render("{\"atMs\":0,\"verb\":\"start\",\"cueId\":\"r\",\"options\":{}}", dir.file("main.wav"));
  render("{\"atMs\":0,\"verb\":\"patch\",\"slot\":0,\"outputs\":[0,1],\"device\":\"test:out-a\"},"
         "{\"atMs\":0,\"verb\":\"start\",\"cueId\":\"r\",\"options\":{\"patch\":0}}",
         dir.file("patched.wav"));

  // On the main output the cue is the ramp itself, from the first frame: the bus's audio.
  const test::FloatWavFile main = test::readFloatWavFile(dir.file("main.wav"));
  ASSERT_TRUE(main.ok);
  ASSERT_GE(main.samples.size(), static_cast<size_t>(2 * kCueFrames));
  for (int64_t f = 0; f < kCueFrames; ++f) {
    ASSERT_EQ(main.samples[2 * f], static_cast<float>(f / kScale)) << f;
    ASSERT_EQ(main.samples[2 * f + 1], -main.samples[2 * f]) << f;
  }

  // Patched, the main output stays silent and the tee beside the render has it all.
  const test::FloatWavFile patched = test::readFloatWavFile(dir.file("patched.wav"));
  ASSERT_TRUE(patched.ok);
  for (float s : patched.samples) ASSERT_EQ(s, 0.0f);
  const test::FloatWavFile tee = test::readFloatWavFile(dir.file("patched.test-out-a.wav"));
  ASSERT_TRUE(tee.ok);
  EXPECT_EQ(tee.sampleRate, 48000);
  EXPECT_EQ(tee.channels, 2);
  EXPECT_EQ(tee.dataSize, tee.samples.size() * sizeof(float));
  EXPECT_EQ(tee.riffSize, tee.dataSize + 36);
  const size_t frames = tee.samples.size() / 2;
  ASSERT_GE(frames, static_cast<size_t>(kCueFrames));

  // Silence while the ring primes, then the ramp read at one cue frame per tee frame to within the
  // drift controller's correction (and float rounding), with no jump, up to the cue's last frames;
  // then silence again. A few frames at each end are left out: there the resampler's four points
  // straddle the cue's edges.
  auto cueFrame = [&](size_t j) { return tee.samples[2 * j] * kScale; };
  size_t first = 0;
  while (first < frames && cueFrame(first) < 4.0) ++first;
  ASSERT_LT(first, static_cast<size_t>(4800)) << "the ring took over 100 ms to prime";
  size_t end = first;
  while (end < frames && cueFrame(end) < kCueFrames - 4.0) ++end;
  ASSERT_LT(end, frames) << "the tee never reached the cue's end";
  EXPECT_NEAR(static_cast<double>(end - first), kCueFrames - 8.0, 0.01 * kCueFrames);
  for (size_t j = first + 1; j <= end; ++j) {
    ASSERT_NEAR(cueFrame(j) - cueFrame(j - 1), 1.0, 0.03) << "tee frame " << j;
    ASSERT_EQ(tee.samples[2 * j + 1], -tee.samples[2 * j]) << "tee frame " << j;
  }
  for (size_t j = end + 16; j < frames; ++j) ASSERT_EQ(tee.samples[2 * j], 0.0f) << "tee frame " << j;
}

TEST_F(ExtraOutputTee, TwoRendersWithTheSameJitterWriteIdenticalTees) {
  const std::string commands =
      "{\"atMs\":0,\"verb\":\"outputOpen\",\"device\":\"test:out-b\",\"jitterMs\":7,\"latencyMs\":40},"
      "{\"atMs\":0,\"verb\":\"patch\",\"slot\":4,\"outputs\":[1,0],\"device\":\"test:out-b\"},"
      "{\"atMs\":20,\"verb\":\"start\",\"cueId\":\"r\",\"options\":{\"patch\":4}}";
  std::vector<unsigned char> tees[2];
  for (int run = 0; run < 2; ++run) {
    const std::string out = dir.file("take" + std::to_string(run));  // no extension: ".test-out-b.wav" is added
    render(commands, out);
    tees[run] = test::readFileBytes(out + ".test-out-b.wav");
  }
  ASSERT_GT(tees[0].size(), 44u + 8u * kCueFrames);
  EXPECT_TRUE(tees[0] == tees[1]);
  // The patch crossed the channels: the tee's left is the cue's right.
  const test::FloatWavFile tee = test::parseFloatWav(tees[0]);
  float lowest = 0.0f;
  for (size_t j = 0; j < tee.samples.size(); j += 2) lowest = std::min(lowest, tee.samples[j]);
  EXPECT_LT(lowest, -0.7f);
}

} // namespace
} // namespace ku
