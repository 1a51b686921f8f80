// The main device: opening and closing it, its callbacks, losses and the health check.
//
// A loss is only recorded where it is noticed (the device's notification thread, the health
// check, a simulated notification); the background thread reports it on its next pass, queues the
// device-lost panic and drains the ring once (drainLostDevice). The device stays stopped until a
// configure reopens it.

#include <mutex>

#include "common/text.h"
#include "engine/backend/audio_backend.h"
#include "engine/device_state.h"
#include "engine/engine.h"

namespace ku {
namespace {

// Device thread; never locks, allocates or waits: the engine renders, nothing else.
void deviceDataCallback(void* user, float* out, int32_t frames) {
  static_cast<Engine*>(user)->renderAudio(out, frames);
}

// The device context's notification thread: records a loss, nothing else. A device that no longer
// runs was already lost or is being opened or closed; a stream error and the server's shutdown
// arrive together, and one loss is reported once.
void deviceNotificationCallback(void* user, int32_t type) {
  auto* engine = static_cast<Engine*>(user);
  const char* message = auxClassifyNotification(type, engine->closingDevice.load(std::memory_order_acquire));
  if (message != nullptr && engine->deviceRunning.exchange(false, std::memory_order_acq_rel)) {
    engine->recordDeviceLoss(message);
  }
}

} // namespace

bool Engine::startDevice(EngineError& error) {
  auto state = std::make_unique<DeviceState>();
  std::string text;
  if (!initBackendContext(options.backend, state->context, state->backend, text)) {
    error = {"device", "no audio backend could be initialised (" + text + ")"};
    return false;
  }
  state->backendName = audioBackendText(state->backend);
  state->contextReady = true;

  const std::string notFound = "requested audio device '" + options.deviceId + "' was not found";
  PlaybackConfig config;
  if (!options.deviceId.empty() && options.deviceId != "default") {
    std::vector<AudioDeviceInfo> list;
    const AudioDeviceInfo* match = nullptr;
    if (state->context->listDevices(DeviceAim::Playback, list, text)) {
      for (const AudioDeviceInfo& info : list) {
        if (deviceIdToString(info.id, state->backend) == options.deviceId) {
          match = &info;
          break;
        }
      }
    }
    if (match == nullptr) {
      error = {"device", notFound};
      return false;
    }
    config.deviceId = match->id;
  }
  config.exclusive = options.exclusive;
  config.sampleRate = options.sampleRate;
  config.channels = options.channels;
  config.periodFrames = options.bufferFrames;
  config.render = deviceDataCallback;
  config.notify = deviceNotificationCallback;
  config.user = this;
  config.xruns = &xruns;  // the server's own xruns count with the engine's
  switch (PlaybackDevice::open(*state->context, config, state->playbackDevice, text)) {
    case OpenResult::Opened: break;
    case OpenResult::NoSuchDevice:  // it went away between the list and the open
      error = {"device", notFound};
      return false;
    case OpenResult::Failed:
      error = {"device", std::string("cannot open audio device") + (options.exclusive ? " in exclusive mode" : "") +
                             ": " + text};
      return false;
  }
  state->deviceReady = true;

  const StreamFigures& figures = state->playbackDevice->figures();
  state->deviceName = figures.deviceName.empty() ? "(default output)" : figures.deviceName;
  state->deviceId = deviceIdToString(figures.deviceId, state->backend);
  state->sampleRate = figures.sampleRate;
  state->channels = figures.channels;
  state->nativeSampleRate = figures.nativeSampleRate;
  state->internalFormat = figures.internalFormat;
  state->exclusive = options.exclusive;
  state->periodFrames = figures.periodFrames;
  state->bufferFrames = figures.bufferFrames;

  mixer.configure(state->channels, state->sampleRate);
  outputs.setSourceRate(state->sampleRate);
  if (!state->playbackDevice->start(text)) {
    error = {"device", "cannot start audio device: " + text};
    return false;
  }
  device = std::move(state);
  deviceRunning.store(true, std::memory_order_release);
  return true;
}

void Engine::stopAudioThreads() {
  std::lock_guard<std::mutex> lock(deviceMutex);
  if (!device) return;
  deviceRunning.store(false, std::memory_order_release);
  closingDevice.store(true, std::memory_order_release);
  if (device->deviceReady) device->playbackDevice.reset();
  if (device->contextReady) device->context.reset();
  device.reset();
  closingDevice.store(false, std::memory_order_release);
}

void Engine::recordDeviceLoss(const char* message) {
  {
    std::lock_guard<std::mutex> lock(deviceErrorMutex);
    lastDeviceError = message;
    hasDeviceError = true;
  }
  deviceRunning.store(false, std::memory_order_release);
  // Raised last, so that the background pass that sees it reads the text written above.
  deviceFailed.store(true, std::memory_order_release);
  backgroundWake.raise();
}

void Engine::handleSimulatedNotification(int32_t type) {
  const char* message = auxClassifyNotification(type, closingDevice.load(std::memory_order_acquire));
  if (message != nullptr) recordDeviceLoss(message);
}

void Engine::failDevice(const std::string& text) {
  {
    std::lock_guard<std::mutex> lock(deviceErrorMutex);
    lastDeviceError = text;
    hasDeviceError = true;
  }
  Event event;
  event.type = kEventError;
  copyStr(event.code, "device");
  copyStr(event.message, text);
  event.at = clockMs();
  deliverEvent(event);
}

void Engine::checkDeviceHealth() {
  if (!deviceRunning.load(std::memory_order_acquire) || closingDevice.load(std::memory_order_acquire)) return;
  std::unique_lock<std::mutex> lock(deviceMutex, std::try_to_lock);
  if (!lock.owns_lock()) return;
  if (device && device->deviceReady && device->playbackDevice->state() != StreamState::Started &&
      deviceRunning.exchange(false, std::memory_order_acq_rel)) {
    recordDeviceLoss("audio device stopped unexpectedly");
  }
}

bool Engine::drainLostDevice() {
  std::unique_lock<std::mutex> lock(deviceMutex, std::try_to_lock);
  if (!lock.owns_lock()) return false;
  // The options are read under deviceMutex: a configure rewrites them under it.
  if (options.backend == "silent" || isOffline()) return true;  // their audio goes on
  if (!deviceRunning.load(std::memory_order_acquire)) {
    if (device) {
      closingDevice.store(true, std::memory_order_release);
      if (device->deviceReady) device->playbackDevice->stop();  // it stays open until a reopen or stop
      closingDevice.store(false, std::memory_order_release);
    }
    // No audio thread runs now: this thread stands in for it once.
    applyQueuedCommands();
    mixer.cancelUnstartedVoices();
    publishSnapshots();
  }
  return true;
}

void Engine::clearDeviceError() {
  std::lock_guard<std::mutex> lock(deviceErrorMutex);
  if (deviceRunning.load(std::memory_order_acquire) && hasDeviceError) {
    lastDeviceError.clear();
    hasDeviceError = false;
  }
}

bool Engine::deviceFigures(DeviceFiguresDTO& out) const {
  if (!device) return false;
  out.backend = device->backendName;
  out.deviceId = device->deviceId;
  out.deviceName = device->deviceName;
  out.format = device->format;
  out.internalFormat = device->internalFormat;
  out.sampleRate = device->sampleRate;
  out.channels = device->channels;
  out.nativeSampleRate = device->nativeSampleRate;
  out.exclusive = device->exclusive;
  out.bufferFrames = device->bufferFrames;
  out.periodFrames = device->periodFrames;
  return true;
}

} // namespace ku
