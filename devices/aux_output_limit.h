#pragma once
// The most extra outputs open at once: the slots of the extra outputs, the mixer's regions that
// feed them and the meters it publishes for them are all this many.

#include <cstdint>

namespace ku {

inline constexpr int32_t kAuxOutputLimit = 8;

} // namespace ku
