#pragma once
// A playback stream of a backend context: interleaved 32-bit float frames, pulled by the device's
// own thread through a render callback of ours.
//
// The stream always runs in 32-bit float; the server converts to its own format. Three periods of buffering are asked of the server; JACK keeps its
// own period, PulseAudio may give more than asked: figures() tells what the stream gives.
//
// Use: open (control thread), start, then stop or destroy. After stop returns the render callback
// never runs again and no notification arrives. A stopped stream is not restarted: open a new one.

#include <cstdint>
#include <memory>
#include <string>

#include "backend/device_stream.h"

namespace ku {

class BackendContext;

// Device thread; must not lock, allocate or wait. Fills `frames` interleaved frames of the
// stream's channel count.
using RenderCallback = void (*)(void* user, float* interleaved, int32_t frames);

struct PlaybackConfig : StreamRequest {
  RenderCallback render = nullptr;
};

class PlaybackDevice : public DeviceStream {
public:
  // Control thread; blocks while the stream opens. Opened: `out` holds the stream, not started.
  // NoSuchDevice: no device has the id. Failed: the server's text is in `libraryText`.
  static OpenResult open(BackendContext& context, const PlaybackConfig& config,
                         std::unique_ptr<PlaybackDevice>& out, std::string& libraryText);

private:
  PlaybackDevice(BackendContext& context, const PlaybackConfig& config);
};

} // namespace ku
