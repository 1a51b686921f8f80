#pragma once
// The program's version text and wire protocol number: printed by the greeting, the declaration
// document, the version line, the usage text and the info object.

namespace ku {

inline constexpr const char* kEngineVersion = "1.0.0";
inline constexpr int kProtocolVersion = 4;

} // namespace ku
