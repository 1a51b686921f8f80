#pragma once
// Text helpers shared by every subsystem. Pure and thread-safe; copyStr is used on the audio
// thread and never allocates.

#include <cstddef>
#include <string>
#include <string_view>

namespace ku {

// Bounded copy into a fixed char array: at most capacity-1 bytes, the rest of the array zeroed,
// always terminated. Capacity 0 writes nothing; a null source gives an empty string.
void copyStr(char* dst, std::size_t capacity, const char* src);
void copyStr(char* dst, std::size_t capacity, const std::string& src);

template <std::size_t N>
void copyStr(char (&dst)[N], const char* src) { copyStr(dst, N, src); }
template <std::size_t N>
void copyStr(char (&dst)[N], const std::string& src) { copyStr(dst, N, src); }

// Escapes a text for use inside a JSON string literal. Well-formed UTF-8 passes unchanged; every
// byte that is not part of a well-formed sequence becomes \ufffd, so the result is always valid
// UTF-8 and valid inside a JSON string whatever a file or a peer handed us.
std::string jsonEscape(std::string_view text);
// For JSON text printed by a library that copies string bytes as they are: replaces every byte
// that is not part of a well-formed UTF-8 sequence with the escape \ufffd. Outside its strings
// printed JSON is ASCII, so the result stays valid JSON.
void replaceInvalidUtf8(std::string& json);

} // namespace ku
