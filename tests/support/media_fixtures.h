#pragma once
// Media fixtures for the media tests: a known signal, files of every format made from it by
// ffmpeg at test time, and ffmpeg's own decode of a file for comparison.

#include <cstdint>
#include <string>
#include <vector>

#include "media/source.h"

namespace ku::test {

// The whole file decoded as the decoded cache decodes it (openSource, then decodeSource), into a
// plain vector; false with `error` as either gives it.
bool decodeWholeFile(const std::string& path, std::vector<float>& samples, SourceInfo& info,
                     std::string& error);

// A deterministic music-like signal: per channel two sines of different pitch and a slow
// amplitude swell, peaking below 0.8 so that no integer format clips.
std::vector<float> knownSignal(int32_t rate, int32_t channels, int64_t frames);

// Writes knownSignal as a float WAV at `dir/name.src.wav`, converts it with ffmpeg using
// `ffmpegArgs` (codec and container options) into `dir/name`, and returns the new path. Throws
// when ffmpeg fails.
std::string makeFixture(const std::string& dir, const std::string& name, int32_t rate,
                        int32_t channels, int64_t frames, const std::string& ffmpegArgs);

// ffmpeg's decode of a file as interleaved floats (an independent decoder for comparisons).
std::vector<float> ffmpegDecode(const std::string& path);

// Largest absolute difference over the first `count` samples of a and b (both must hold them).
float maxAbsDiff(const float* a, const float* b, size_t count);

} // namespace ku::test
