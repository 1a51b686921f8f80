/*
 * Synthesises a test signal, writes it as a float WAV and has the ffmpeg command line convert it
 * to the format under test. A file can then be read back through the project's own source decoder
 * or through ffmpeg, and maxAbsDiff compares the two results. A failed ffmpeg run throws, whereas
 * the project's decoder reports failure through its return value and error text.
 */
#include "support/media_fixtures.h"

#include <cmath>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "support/test_support.h"

namespace ku::test {

bool decodeWholeFile(const std::string& path, std::vector<float>& samples, SourceInfo& info,
                     std::string& error) {
  std::unique_ptr<Source> source = openSource(path, error, nullptr);
  if (source == nullptr) return false;
  SampleVector decoded;
  if (!decodeSource(*source, decoded, info, error)) return false;
  samples.assign(decoded.begin(), decoded.end());
  return true;
}

std::vector<float> knownSignal(int32_t rate, int32_t channels, int64_t frames) {
  std::vector<float> out(static_cast<size_t>(frames) * static_cast<size_t>(channels));
  for (int64_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / rate;
    const double swell = 0.75 + 0.25 * std::sin(2.0 * M_PI * 0.5 * t);
    for (int32_t c = 0; c < channels; ++c) {
      // Channel 0 gets 220 and 1250 Hz, channel 1 gets 440 and 1360 Hz, so swapped channels
      // differ. The peak is at most (0.45 + 0.25) * 1.0 = 0.70.
      const double v = 0.45 * std::sin(2.0 * M_PI * (220.0 * (c + 1)) * t) +
                       0.25 * std::sin(2.0 * M_PI * (1250.0 + 110.0 * c) * t + c);
      out[static_cast<size_t>(i * channels + c)] = static_cast<float>(v * swell);
    }
  }
  return out;
}

std::string makeFixture(const std::string& dir, const std::string& name, int32_t rate,
                        int32_t channels, int64_t frames, const std::string& ffmpegArgs) {
  const std::string source = dir + "/" + name + ".src.wav";
  const std::string target = dir + "/" + name;
  writeFloatWav(source, rate, channels, knownSignal(rate, channels, frames));
  // The arguments stay unquoted so that the shell splits them into separate options; -y overwrites
  // a target left by an earlier run.
  const std::string command = "ffmpeg -nostdin -v error -y -i '" + source + "' " + ffmpegArgs + " '" + target + "'";
  if (runShell(command) != 0) throw std::runtime_error("ffmpeg failed: " + command);
  return target;
}

std::vector<float> ffmpegDecode(const std::string& path) {
  int status = 0;
  const std::string bytes = runCapture("ffmpeg -nostdin -v error -i '" + path + "' -f f32le -", &status);
  if (status != 0) throw std::runtime_error("ffmpeg could not decode " + path);
  // The division drops trailing bytes that do not fill a whole float.
  std::vector<float> out(bytes.size() / sizeof(float));
  if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
  return out;
}

float maxAbsDiff(const float* a, const float* b, size_t count) {
  float worst = 0.0f;
  for (size_t i = 0; i < count; ++i) worst = std::max(worst, std::fabs(a[i] - b[i]));
  return worst;
}

} // namespace ku::test
