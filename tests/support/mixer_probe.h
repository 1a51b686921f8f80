#pragma once
// The mixer's own state, for its tests: the tables a rule is checked against, without a public
// field for each in the product.

#include <cstdint>

#include "engine/mixer/mixer.h"

namespace ku {

// The mixer's tables, for the mixer's own tests: each call gives the field of that name.
struct MixerProbe {
#define KU_MIXER_FIELD(field) \
  static auto& field(Mixer& m) { return m.field; } \
  static const auto& field(const Mixer& m) { return m.field; }
  KU_MIXER_FIELD(voices)
  KU_MIXER_FIELD(buses)
  KU_MIXER_FIELD(clock)
  KU_MIXER_FIELD(channels)
  KU_MIXER_FIELD(sampleRate)
  KU_MIXER_FIELD(underruns)
  KU_MIXER_FIELD(pendingCount)
  KU_MIXER_FIELD(pendingReclaims)
  KU_MIXER_FIELD(overflowReclaims)
  KU_MIXER_FIELD(masterGain)
  KU_MIXER_FIELD(meterChannels)
  KU_MIXER_FIELD(outputPeaks)
  KU_MIXER_FIELD(outputGains)
  KU_MIXER_FIELD(outputGainsUnity)
  KU_MIXER_FIELD(auxChannels)
  KU_MIXER_FIELD(auxPeaks)
  KU_MIXER_FIELD(extendedVoices)
  KU_MIXER_FIELD(activeBuses)
  KU_MIXER_FIELD(voiceCurves)
  KU_MIXER_FIELD(inputMaps)
  KU_MIXER_FIELD(joinFrames)
  KU_MIXER_FIELD(auxEnabled)
#undef KU_MIXER_FIELD
  static Voice* findVoice(Mixer& m, const char* cueId) { return m.findVoice(cueId); }
  static Voice* freeVoice(Mixer& m) { return m.freeVoice(); }
  static void indexRouting(Mixer& m, Voice& voice, const Crosspoint* points, int32_t count) {
    m.indexRouting(voice, points, count);
  }
};

} // namespace ku
