#pragma once
// Start parameters of a cue and the plan of the region, position and slices a voice plays.
// Pure; safe on the audio thread. Used by the mixer and by the stream pool.

#include <cstdint>

#include "engine/mixer/curve.h"

namespace ku {

struct Crosspoint {
  int32_t inputChannel = 0;
  int32_t outputChannel = 0;  // entries above 31 are ignored by the mixer
  float gain = 1.0f;
};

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
  Crosspoint crosspoints[64];
  int32_t patch = -1;
  CurveTable fadeInShape;
  int32_t sliceCount = 0;
  StartSlice slices[128];
  int32_t inputSlot = -1;
  int32_t inputChannelCount = 0;
  int32_t inputChannels[32] = {};
};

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

// The region, first read position and slices (written into `slices`, 128 entries) of a voice
// over a source of `length` frames (1e18 when unknown) at sourceRate. Media times become source
// frames as ms x rate / 1000, unrounded. A live voice never has slices. Pure; any thread, the
// audio thread included.
VoicePlan planVoice(const StartOptions& options, int32_t sourceRate, double length, bool live,
                    VoiceSlice* slices);

} // namespace ku
