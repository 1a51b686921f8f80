// Real playback and capture devices. The backend adapter is not joined to the extra devices yet:
// every open fails and no device is ever listed; the synthetic test devices work meanwhile.

#include "devices/real_devices.h"

#include "devices/aux_outputs.h"
#include "devices/input_feeds.h"

namespace ku {
namespace {

constexpr const char* kNotAvailable = "real devices are not available yet";

} // namespace

struct RealDevice {};

void RealDeviceRelease::operator()(RealDevice* device) const { delete device; }

bool openRealOutput(const std::string&, const std::string&, int32_t, AuxOutput&,
                    RealOutputDevice&, std::string& err) {
  err = kNotAvailable;
  return false;
}

bool listRealOutputs(const std::string&, std::vector<OutputDeviceInfo>&, std::string& contextError) {
  contextError = kNotAvailable;
  return false;
}

bool openRealInput(const std::string&, InputFeed&, RealInputDevice&, std::string& err) {
  err = kNotAvailable;
  return false;
}

bool listRealInputs(std::vector<InputDeviceInfo>&) { return false; }

bool startRealDevice(RealDevice&, std::string& resultText) {
  resultText = kNotAvailable;
  return false;
}

bool realDeviceStopped(const RealDevice&) { return false; }

} // namespace ku
