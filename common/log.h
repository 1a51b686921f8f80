#pragma once
// Diagnostic lines on standard error. Any thread; no lock beyond stderr's own.

namespace ku {

// "[ostrel-audio] " + printf text + newline, then flush.
void logLine(const char* format, ...) __attribute__((format(printf, 1, 2)));
// "[ostrel-audio][error] " + printf text + newline, then flush.
void logError(const char* format, ...) __attribute__((format(printf, 1, 2)));

} // namespace ku
