#pragma once
// The most frames one render pass carries: the audio core cuts a device's buffer into chunks of
// at most this many, the mixer sizes its bus regions and gain scratch by it, and a live input
// brings at most this many per pull. A fixed bound, so no table on the audio path grows with the
// device's buffer.

#include <cstdint>

namespace ku {

inline constexpr int32_t kBlockFrameLimit = 4096;

} // namespace ku
