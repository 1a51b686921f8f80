#include "common/log.h"

#include <cstdarg>
#include <cstdio>

namespace ku {
namespace {

// One line whole: lines that threads log at the same moment never interleave.
void writeLine(const char* prefix, const char* format, va_list args) {
  flockfile(stderr);
  std::fputs(prefix, stderr);
  std::vfprintf(stderr, format, args);
  std::fputc('\n', stderr);
  std::fflush(stderr);
  funlockfile(stderr);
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
