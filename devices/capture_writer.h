#pragma once
// Placeholder of the capture tee: the real writer replaces this file. It never runs.

#include <cstdint>
#include <string>

namespace ku {

class CaptureWriter {
public:
  bool start(const std::string&, int32_t, int32_t, std::string& error) {
    error = "the capture tee is not available yet";
    return false;
  }
  void stop() {}
  void write(const float*, int64_t) {}
  bool isRunning() const { return false; }
};

} // namespace ku
