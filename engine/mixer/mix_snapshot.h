#pragma once
// What the mixer publishes after each render call, for lock-free readers on any thread (status,
// progress and meter verbs). Both records travel through a SnapshotCell.

#include <cstdint>

#include "devices/aux_output_limit.h"
#include "engine/mixer/command.h"
#include "engine/mixer/mixer_limits.h"

namespace ku {

// One voice in use, as published.
struct VoiceSnapshot {
  char cueId[64] = {};
  char runId[32] = {};
  VoicePhase phase = kPhaseNone;
  double elapsedMs = 0.0;   // media time of the read position
  double durationMs = 0.0;  // 0 when the length cannot be told
  double fraction = 0.0;    // elapsed over duration, at most 1
  double runFraction = 0.0; // share of the whole run, loops included
  double startedAtMs = 0.0;
  int32_t loopsCompleted = 0;
  bool playing = false;
  int64_t streamBytes = 0;
  int32_t sliceIndex = -1;  // request index of the current slice; -1 without slices
  int32_t slicePass = 0;    // pass being played, counting from 1; 0 without slices
};

struct MixSnapshot {
  double clockMs = 0.0;  // must stay the first field: clock readers copy only its 8 bytes
  uint64_t framesRendered = 0;
  int32_t activeVoices = 0;
  int32_t streamingVoices = 0;
  bool anyVoice = false;
  int64_t underruns = 0;
  int32_t voiceCount = 0;
  VoiceSnapshot voices[kMaxVoices];
  int32_t outputChannels = 0;
  float outputPeaks[kChannelLimit] = {};
  double masterGain = 1.0;
};

// Meters of the patch buses and extra outputs; published only while some are on, plus once after
// they all turn off.
struct OptionalMeters {
  int32_t busChannels[kPatchSlots] = {};
  float busPeaks[kPatchSlots][kChannelLimit] = {};
  int32_t auxChannels[kAuxOutputLimit] = {};
  float auxPeaks[kAuxOutputLimit][kChannelLimit] = {};
};

} // namespace ku
