#pragma once
// Placeholder of the extra outputs: the real outputs replace this file. No output ever opens.

#include <cstdint>
#include <string>

namespace ku {

class AuxOutputs {
public:
  // Audio thread: hands slot i its block of the mix stamped with time t (seconds).
  void push(int32_t, const float*, int32_t, double) {}
  void advanceSimulation(double) {}
  void closeAll() {}
  void checkHealth() {}
  int32_t takeFailure(std::string&) { return -1; }
  void halt(int32_t, std::string& name) { name.clear(); }
  void setSourceRate(int32_t) {}

  bool offline = false;
  bool testOutputsOffered = false;
  std::string backend;
  std::string capturePath;
};

} // namespace ku
