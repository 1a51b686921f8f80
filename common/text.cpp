#include "common/text.h"

#include <cstdio>
#include <cstring>

namespace ku {

void copyStr(char* dst, std::size_t capacity, const char* src) {
  if (capacity == 0) return;
  if (src == nullptr) {
    dst[0] = '\0';
    return;
  }
  // strncpy pads the rest with NULs, which keeps fixed records free of stale bytes.
  std::strncpy(dst, src, capacity - 1);
  dst[capacity - 1] = '\0';
}

void copyStr(char* dst, std::size_t capacity, const std::string& src) {
  copyStr(dst, capacity, src.c_str());
}

namespace {

constexpr const char* kReplacementEscape = "\\ufffd";

bool continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// The length of the well-formed UTF-8 sequence that starts at `at`, or 0 when the bytes there are
// none: a stray continuation byte, an overlong form, a surrogate, a code point above U+10FFFF or a
// sequence cut short.
std::size_t utf8SequenceLength(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  std::size_t length;
  unsigned char low = 0x80;   // bounds of the second byte, narrower after some lead bytes
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (text.size() - at < length) return 0;
  if (byte(1) < low || byte(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (!continuation(byte(i))) return 0;
  }
  return length;
}

// Appends the well-formed sequence at `at`, or the replacement escape for the one byte there that
// starts none; returns the position after what it took.
std::size_t appendSequenceOrReplacement(std::string& out, std::string_view text, std::size_t at) {
  const std::size_t length = utf8SequenceLength(text, at);
  if (length == 0) {
    out += kReplacementEscape;
    return at + 1;
  }
  out.append(text.substr(at, length));
  return at + length;
}

} // namespace

std::string jsonEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (std::size_t at = 0; at < text.size();) {
    const char c = text[at];
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80) {
      at = appendSequenceOrReplacement(out, text, at);
      continue;
    }
    ++at;
    switch (c) {
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (byte < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", byte);
          out += buf;
        } else {
          out += c;
        }
    }
  }
  return out;
}

void replaceInvalidUtf8(std::string& json) {
  std::size_t at = 0;
  std::size_t length = 0;
  // Most texts are plain ASCII or already well formed: leave them untouched.
  while (at < json.size() && (length = utf8SequenceLength(json, at)) != 0) at += length;
  if (at == json.size()) return;
  std::string out(json, 0, at);
  out.reserve(json.size() + 16);
  while (at < json.size()) at = appendSequenceOrReplacement(out, json, at);
  json = std::move(out);
}

} // namespace ku
