#pragma once
// The records that extra outputs and live inputs share: the open options of either verb and one
// entry of either device list. Plain values; any thread.

#include <cstdint>
#include <string>

namespace ku {

// The outputOpen and inputOpen verbs' fields. Every field but `device` and `latencyMs` concerns
// the test devices only.
struct DeviceOpenOptions {
  std::string device;      // a device's id (outputs) or name (inputs), or a test device's name
  int32_t sampleRate = 0;  // 0 = the engine rate
  int32_t channels = 2;
  double skewPpm = 0.0;
  int32_t periodFrames = 0;  // 0 = automatic
  double latencyMs = 0.0;    // the ring's target fill; 0 = automatic
  double jitterMs = 0.0;     // simulated test devices only
};
using OutputOpenOptions = DeviceOpenOptions;
using InputOpenOptions = DeviceOpenOptions;

// One entry of the outputs or the inputs list.
struct DeviceInfo {
  std::string id;
  std::string name;
  int32_t channels = 0;
  int32_t sampleRate = 0;
  bool isDefault = false;
  bool synthetic = false;  // a test device (the wire's word for it)
};
using OutputDeviceInfo = DeviceInfo;
using InputDeviceInfo = DeviceInfo;

} // namespace ku
