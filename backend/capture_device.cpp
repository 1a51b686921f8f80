/*
 * Adds the capture callback to the link that the base stream shares with its driver, then opens
 * it.
 */
#include "backend/capture_device.h"

#include "backend/backend_driver.h"

namespace ku {

CaptureDevice::CaptureDevice(BackendContext& ctx, const CaptureConfig& config)
    : DeviceStream(ctx, config, DeviceAim::Capture) {
  // Must precede openStream, which passes the link to the driver.
  link->capture = config.capture;
}

OpenResult CaptureDevice::open(BackendContext& context, const CaptureConfig& config,
                                std::unique_ptr<CaptureDevice>& out, std::string& libraryText) {
  std::unique_ptr<CaptureDevice> self(new CaptureDevice(context, config));
  const OpenResult result = self->openStream(config, libraryText);
  // Otherwise `out` stays untouched and `self`, holding no driver, is destroyed on return.
  if (result == OpenResult::Opened) out = std::move(self);
  return result;
}

} // namespace ku
