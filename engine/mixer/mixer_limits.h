#pragma once
// The fixed table sizes of the mixer that the verbs check requests against and the wire protocol
// declares; each is the size of a table the audio thread holds, so nothing it does allocates.

#include <cstdint>

#include "common/channel_limit.h"
#include "media/voice_slice.h"  // kMaxSlices, kept with the slice records: streams hold slices too

namespace ku {

inline constexpr int32_t kMaxVoices = 64;       // voice slots
inline constexpr int32_t kMaxCrosspoints = 64;  // crosspoints of one voice
inline constexpr int32_t kPatchSlots = 16;      // patches, each feeding its own bus

} // namespace ku
