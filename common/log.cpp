#include "common/log.h"

#include <cstdarg>
#include <cstdio>

namespace ku {
namespace {

void writeLine(const char* prefix, const char* format, va_list args) {
  std::fputs(prefix, stderr);
  std::vfprintf(stderr, format, args);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

} // namespace

void logLine(const char* format, ...) {
  va_list args;
  va_start(args, format);
  writeLine("[ostrel-audio] ", format, args);
  va_end(args);
}

void logError(const char* format, ...) {
  va_list args;
  va_start(args, format);
  writeLine("[ostrel-audio][error] ", format, args);
  va_end(args);
}

} // namespace ku
