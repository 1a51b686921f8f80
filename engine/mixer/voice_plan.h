#pragma once
// Start parameters of a cue and the plan of the region, position and slices a voice plays.
// Pure; safe on the audio thread. Used by the mixer and by the stream pool.

#include <cstdint>

#include "engine/mixer/curve.h"
#include "engine/mixer/mixer_limits.h"
#include "media/voice_slice.h"

namespace ku {

struct Crosspoint {
  int32_t inputChannel = 0;
  int32_t outputChannel = 0;
  float gain = 1.0f;
};

// What keeps a crosspoint from sounding on a voice. The one rule by which starts and routing
// refuse crosspoints and the mixer places them.
enum CrosspointFault : int32_t {
  kCrosspointSounds = 0,
  kCrosspointNegativeChannel = 1,  // an input or output channel below 0
  kCrosspointBeyondOutputs = 2,    // an output channel the mixer does not have
  kCrosspointGainNotFinite = 3,
  kCrosspointBeyondSource = 4,     // an input channel the voice does not mix
};

// `sourceChannels`: the channels of the voice's source (a file's channels, or the live input
// channels it maps), of which it mixes the first kChannelLimit. Pure; safe on the audio thread.
CrosspointFault crosspointFault(const Crosspoint& crosspoint, int32_t sourceChannels);

struct StartSlice {
  double startTime = 0.0;  // ms of media time
  double endTime = 0.0;    // ms of media time
  int32_t playCount = 1;   // 0 skip, n plays, -1 until released
};

struct StartOptions {
  double startTime = 0.0;
  double endTime = -1.0;
  int32_t loopCount = 0;
  double rate = 1.0;
  double trim = 1.0;
  double volume = 1.0;
  double pan = 0.0;
  double fadeInDuration = 0.0;
  bool defaultRouting = true;
  int32_t crosspointCount = 0;
  Crosspoint crosspoints[kMaxCrosspoints];
  int32_t patch = -1;
  CurveTable fadeInShape;
  int32_t sliceCount = 0;
  StartSlice slices[kMaxSlices];
  int32_t inputSlot = -1;
  int32_t inputChannelCount = 0;
  int32_t inputChannels[kChannelLimit] = {};
};

// The region, first read position and slices a voice plays, in source frames (ms x sourceRate /
// 1000, never rounded). `length` is the source's length in frames (1e18 when it cannot be told);
// `slices` is the caller's table of kMaxSlices entries that receives the kept slices. A live voice never
// has slices. Pure; safe on the audio thread.
VoicePlan planVoice(const StartOptions& options, int32_t sourceRate, double length, bool live,
                    VoiceSlice* slices);

// The planning a streaming voice of these options needs, for StreamPool::acquire. Keeps a reference
// to `options`: use it before they go.
StreamPlanner streamPlanner(const StartOptions& options);

} // namespace ku
