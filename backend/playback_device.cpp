/*
 * Builds a playback device around the caller's render function and hands it out only once its
 * stream has opened.
 */
#include "backend/playback_device.h"

#include "backend/backend_driver.h"

namespace ku {

PlaybackDevice::PlaybackDevice(BackendContext& ctx, const PlaybackConfig& config)
    : DeviceStream(ctx, config, DeviceAim::Playback) {
  // Set before openStream runs, because the backend's audio callback calls it through the link.
  link->render = config.render;
}

OpenResult PlaybackDevice::open(BackendContext& context, const PlaybackConfig& config,
                                std::unique_ptr<PlaybackDevice>& out, std::string& libraryText) {
  std::unique_ptr<PlaybackDevice> self(new PlaybackDevice(context, config));
  const OpenResult result = self->openStream(config, libraryText);
  // On any other result `out` keeps its old value and `self` destroys the device on return.
  if (result == OpenResult::Opened) out = std::move(self);
  return result;
}

} // namespace ku
