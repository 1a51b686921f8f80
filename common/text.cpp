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

std::string jsonEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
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

} // namespace ku
