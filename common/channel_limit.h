#pragma once
// The most audio channels anything in the engine carries: the mixer's outputs, the source channels
// one voice mixes, a patch, an output gain table, a live input's map and an extra device's ring.
// Every fixed table of channels is sized by it, so the audio path never allocates per channel.

#include <cstdint>

namespace ku {

inline constexpr int32_t kChannelLimit = 32;

} // namespace ku
