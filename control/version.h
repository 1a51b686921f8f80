#pragma once
// The program's identity as the greeting, the protocol document, the version line, the usage text
// and the info object print it. Each value lives here once so that they can never disagree.

#include <cstdint>

namespace ku {

inline constexpr const char* kProgramName = "ostrel-audio";
inline constexpr const char* kVersionText = "1.0.0";
// Bumped whenever a host would need to change what it sends or expects.
inline constexpr int32_t kProtocolNumber = 4;

} // namespace ku
