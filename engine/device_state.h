#pragma once
// The main device while it is open: its backend context, its playback stream and the figures it
// was opened with. Held by Engine::device from a successful open to the close; a lost device keeps
// its state (its stream stopped) until a reopen or the engine's stop. Guarded by deviceMutex.

#include <cstdint>
#include <memory>
#include <string>

#include "engine/backend/backend_context.h"
#include "engine/backend/playback_device.h"
#include "engine/engine.h"

namespace ku {

struct Engine::DeviceState {
  // Declared before the stream so that the stream is released first.
  std::unique_ptr<BackendContext> context;
  std::unique_ptr<PlaybackDevice> playbackDevice;
  bool contextReady = false;
  bool deviceReady = false;
  AudioBackend backend = AudioBackend::None;
  std::string backendName;
  int32_t sampleRate = 48000;
  int32_t channels = 2;
  int32_t nativeSampleRate = 0;
  bool exclusive = false;
  int32_t bufferFrames = -1;
  int32_t periodFrames = -1;
  std::string deviceName;
  std::string deviceId;
  std::string format = "f32";
  std::string internalFormat = "f32";
};

} // namespace ku
