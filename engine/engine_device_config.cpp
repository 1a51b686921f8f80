// The device verbs: the device list and the configure verb with its reopen and rollback.

#include <mutex>

#include "engine/backend/audio_backend.h"
#include "engine/device_state.h"
#include "engine/engine.h"

namespace ku {
namespace {

bool deviceOptionsEqual(const EngineOptions& a, const EngineOptions& b) {
  return a.backend == b.backend && a.deviceId == b.deviceId && a.sampleRate == b.sampleRate &&
         a.channels == b.channels && a.exclusive == b.exclusive && a.bufferFrames == b.bufferFrames;
}

// Takes the device fields of `from` (the only ones a configure changes). A text is rewritten only
// when it changes, so threads that read the backend name without deviceMutex are not disturbed by a
// reopen that keeps it.
void takeDeviceOptions(EngineOptions& to, const EngineOptions& from) {
  if (to.backend != from.backend) to.backend = from.backend;
  if (to.deviceId != from.deviceId) to.deviceId = from.deviceId;
  to.sampleRate = from.sampleRate;
  to.channels = from.channels;
  to.exclusive = from.exclusive;
  to.bufferFrames = from.bufferFrames;
}

void fillDeviceDTO(const AudioDeviceInfo& info, AudioBackend backend, Engine::DeviceDTO& dto) {
  dto.id = deviceIdToString(info.id, backend);
  dto.name = info.name;
  dto.isDefault = info.isDefault;
  dto.exclusive = info.hasRawVariant;
  if (!info.probed) return;  // its formats and rates could not be read: numbers 0, lists empty
  dto.channels = info.maxChannels;
  dto.formats = info.formats;
  dto.sampleRates = info.sampleRates;
  if (!dto.sampleRates.empty()) {
    dto.minSampleRate = dto.sampleRates.front();
    dto.maxSampleRate = dto.sampleRates.back();
    dto.defaultSampleRate = dto.sampleRates[dto.sampleRates.size() / 2];
  }
}

} // namespace

bool Engine::devices(std::vector<DeviceDTO>& out, EngineError& error) {
  out.clear();
  std::lock_guard<std::mutex> lock(deviceMutex);
  if (options.backend == "silent" || options.backend == "offline") {
    error = {"device", "device enumeration is unavailable with the " + options.backend + " backend"};
    return false;
  }
  BackendContext* context = nullptr;
  AudioBackend backend = AudioBackend::None;
  std::unique_ptr<BackendContext> temporary;
  std::string text;
  if (device && device->contextReady) {
    context = device->context.get();
    backend = device->backend;
  } else if (initBackendContext(options.backend, temporary, backend, text)) {
    context = temporary.get();
  } else {
    error = {"device", "no audio backend could be initialised (" + text + ")"};
    return false;
  }
  std::vector<AudioDeviceInfo> list;
  if (!context->listDevices(DeviceAim::Playback, list, text)) {
    error = {"device", "cannot enumerate devices: " + text};
    return false;
  }
  out.resize(list.size());
  for (size_t i = 0; i < list.size(); ++i) fillDeviceDTO(list[i], backend, out[i]);
  return true;
}

bool Engine::configureDevice(const DeviceRequest& request, EngineError& error) {
  std::lock_guard<std::mutex> lock(deviceMutex);
  if (!device) {
    error = {"device", "device configuration is unavailable with the " + options.backend + " backend"};
    return false;
  }
  if (request.hasBackend && (request.backend == "silent" || request.backend == "offline")) {
    error = {"device", "the " + request.backend + " backend has no device to configure"};
    return false;
  }
  EngineOptions next = options;
  const EngineOptions previous = options;
  if (request.hasBackend) next.backend = request.backend;
  if (request.hasDeviceId) next.deviceId = request.deviceId == "default" ? std::string() : request.deviceId;
  if (request.hasSampleRate) next.sampleRate = request.sampleRate;
  if (request.hasChannels) next.channels = request.channels;
  if (request.hasExclusive) next.exclusive = request.exclusive;
  if (request.hasBufferFrames) next.bufferFrames = request.bufferFrames;

  if (request.hasBackend && request.backend != "auto" && request.backend != options.backend) {
    AudioBackend parsed = AudioBackend::None;
    if (request.backend == "asio") {
      error = {"device", kAsioUnsupportedText};
      return false;
    }
    if (!parseBackendName(request.backend, parsed)) {
      error = {"device", "unknown audio backend '" + request.backend + "'"};
      return false;
    }
  }
  // A running device with the same options keeps playing; a lost one is reopened whatever the
  // options.
  if (!deviceRunning.load(std::memory_order_acquire) || !deviceOptionsEqual(next, options)) {
    if (!reopenDeviceLocked(next, previous, error)) return false;
  }
  clearDeviceError();
  return true;
}

bool Engine::reopenDeviceLocked(const EngineOptions& next, const EngineOptions& previous, EngineError& error) {
  // Voices do not survive a reopen: started ones stop without a fade, waiting ones are cancelled.
  Command stopAll;
  stopAll.type = kCmdStopAll;
  stopAll.fadeMs = 0;
  stopAll.whenMs = 0;
  submitInternalCommand(stopAll);
  capture.stop();

  deviceRunning.store(false, std::memory_order_release);
  closingDevice.store(true, std::memory_order_release);
  if (device) {
    if (device->deviceReady) {
      device->playbackDevice.reset();
      device->deviceReady = false;
    }
    if (device->contextReady) {
      device->context.reset();
      device->contextReady = false;
    }
  }
  applyQueuedCommands();  // no audio thread runs: the stop and everything before it apply here
  device.reset();
  closingDevice.store(false, std::memory_order_release);

  takeDeviceOptions(options, next);
  if (startDevice(error)) {
    restartCapture();
    outputs.setBackend(options.backend);  // under the outputs' mutex: their list reads it
    return true;
  }
  takeDeviceOptions(options, previous);
  EngineError second;
  if (!startDevice(second)) {
    // A server that is down now may be back later: an empty state keeps configure open for the
    // reopen that follows, instead of refusing every configure until the process restarts.
    device = std::make_unique<DeviceState>();
    AudioBackend named = AudioBackend::None;
    device->backendName = parseBackendName(options.backend, named) ? audioBackendText(named) : options.backend;
    failDevice("cannot reopen the previous audio device: " + second.message);
  }
  restartCapture();
  return false;
}

} // namespace ku
