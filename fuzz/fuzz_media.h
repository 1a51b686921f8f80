#pragma once
// A short stereo tone at a fixed path for the control harnesses, so that seed requests and scripts
// can prepare and play a real cue. Written once per process.

#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "common/wav_writer.h"

namespace ku::fuzz {

inline constexpr const char* kToneFolder = "/tmp/ostrel-fuzz-media";
inline constexpr const char* kTonePath = "/tmp/ostrel-fuzz-media/tone.wav";

inline void writeTone() {
  ::mkdir(kToneFolder, 0700);
  WavWriter writer;
  std::string error;
  if (!writer.open(kTonePath, 48000, 2, error)) std::abort();
  std::vector<float> frames(4800 * 2);
  for (size_t i = 0; i < frames.size(); ++i) frames[i] = static_cast<float>((i / 2) % 96) / 96.0f - 0.5f;
  writer.writeFrames(frames.data(), 4800);
  writer.finalize();
}

} // namespace ku::fuzz
