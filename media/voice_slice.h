#pragma once
// The plan of what a voice plays, in source frames: the records that the voice planner (mixer)
// writes and that both the mixer and the stream pool read. Plain data; safe on the audio thread.

#include <cstdint>
#include <functional>

namespace ku {

// The most slices one cue plays: the size of every table of slices (a voice's, a stream's, a
// start request's).
inline constexpr int32_t kMaxSlices = 128;

struct VoiceSlice {
  double start = 0.0;  // source frames
  double end = 0.0;    // source frames, exclusive
  int32_t plays = 1;   // -1 until released
  int32_t index = 0;   // position in the request's slice list
};

struct VoicePlan {
  double regionStart = 0.0;
  double regionEnd = 0.0;
  double position = 0.0;
  int32_t sliceCount = 0;
  int32_t currentSlice = 0;
};

// What a stream needs from its cue's start options, handed in by whoever owns the planner: the
// stream pool only learns the source's rate and length once it has opened the file.
struct StreamPlanner {
  // Called once inside StreamPool::acquire (request thread) with the source's rate and length in
  // frames (1e18 when it cannot be told); writes the kept slices into `slices` (kMaxSlices entries).
  // Empty: the whole file.
  std::function<VoicePlan(int32_t sourceRate, double length, VoiceSlice* slices)> plan;
  // How often the region plays when the plan keeps no slices; -1 until released.
  int32_t regionPlays = 1;
};

} // namespace ku
