#pragma once
// A capture stream of a backend context: the device's thread hands each block it captured to a
// callback of ours as interleaved 32-bit float frames. Used by the live inputs and the timecode
// listener; both open capture devices on the default backends ("auto") and name them by the
// device's name, so they list the devices first and open the chosen one by its id.
//
// Use: open (control thread), start, then stop or destroy. After stop returns the capture callback
// never runs again and no notification arrives. A stopped stream is not restarted: open a new one.

#include <cstdint>
#include <memory>
#include <string>

#include "backend/device_stream.h"

namespace ku {

class BackendContext;

// Device thread; must not lock, allocate or wait. `frames` interleaved frames of the stream's
// channel count; a gap the server reports arrives as silence.
using CaptureCallback = void (*)(void* user, const float* interleaved, int32_t frames);

struct CaptureConfig : StreamRequest {
  CaptureCallback capture = nullptr;
};

class CaptureDevice : public DeviceStream {
public:
  // Control thread; blocks while the stream opens. Opened: `out` holds the stream, not started.
  // NoSuchDevice: no device has the id. Failed: the server's text is in `libraryText`.
  static OpenResult open(BackendContext& context, const CaptureConfig& config,
                         std::unique_ptr<CaptureDevice>& out, std::string& libraryText);

private:
  CaptureDevice(BackendContext& context, const CaptureConfig& config);
};

} // namespace ku
