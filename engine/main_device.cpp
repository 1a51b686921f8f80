// The main device: opening and closing it, its callbacks, losses, the health check, the device
// list and the configure verb with its reopen and rollback.

#include "engine/main_device.h"

#include <mutex>

#include "common/text.h"
#include "engine/backend/audio_backend.h"
#include "engine/backend/backend_context.h"
#include "engine/backend/playback_device.h"
#include "engine/engine.h"

namespace ku {
namespace {

bool deviceOptionsEqual(const EngineOptions& a, const EngineOptions& b) {
  return a.backend == b.backend && a.deviceId == b.deviceId && a.sampleRate == b.sampleRate &&
         a.channels == b.channels && a.exclusive == b.exclusive && a.bufferFrames == b.bufferFrames;
}

// Takes the device fields of `from` (the only ones a configure changes). A text is rewritten only
// when it changes, so threads that read the backend name without the device mutex are not
// disturbed by a reopen that keeps it.
void takeDeviceOptions(EngineOptions& to, const EngineOptions& from) {
  if (to.backend != from.backend) to.backend = from.backend;
  if (to.deviceId != from.deviceId) to.deviceId = from.deviceId;
  to.sampleRate = from.sampleRate;
  to.channels = from.channels;
  to.exclusive = from.exclusive;
  to.bufferFrames = from.bufferFrames;
}

void fillDeviceDTO(const AudioDeviceInfo& info, AudioBackend backend, MainDevice::DeviceDTO& dto) {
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

// From a successful open to the close; a lost device keeps its state (its stream stopped) until a
// reopen or the engine's stop.
struct MainDevice::State {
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

MainDevice::MainDevice(Engine& owner) : engine(owner) {}

MainDevice::~MainDevice() = default;

void MainDevice::render(void* user, float* out, int32_t frames) {
  static_cast<MainDevice*>(user)->engine.renderAudio(out, frames);
}

// A device that no longer runs was already lost or is being opened or closed; a stream error and
// the server's shutdown arrive together, and one loss is reported once.
void MainDevice::notify(void* user, NotificationType type) {
  auto* device = static_cast<MainDevice*>(user);
  const char* message = auxClassifyNotification(type, device->closing.load(std::memory_order_acquire));
  if (message != nullptr && device->running.exchange(false, std::memory_order_acq_rel)) {
    device->recordLoss(message);
  }
}

bool MainDevice::open(EngineError& error) {
  const EngineOptions& options = engine.options;
  auto opened = std::make_unique<State>();
  std::string text;
  if (!initBackendContext(options.backend, opened->context, opened->backend, text)) {
    error = {"device", "no audio backend could be initialised (" + text + ")"};
    return false;
  }
  opened->backendName = audioBackendText(opened->backend);
  opened->contextReady = true;

  const std::string notFound = "requested audio device '" + options.deviceId + "' was not found";
  PlaybackConfig config;
  if (!options.deviceId.empty() && options.deviceId != "default") {
    std::vector<AudioDeviceInfo> list;
    const AudioDeviceInfo* match = nullptr;
    if (opened->context->listDevices(DeviceAim::Playback, list, text)) {
      for (const AudioDeviceInfo& info : list) {
        if (deviceIdToString(info.id, opened->backend) == options.deviceId) {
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
  config.render = render;
  config.notify = notify;
  config.user = this;
  config.xruns = &engine.xruns;  // the server's own xruns count with the engine's
  switch (PlaybackDevice::open(*opened->context, config, opened->playbackDevice, text)) {
    case OpenResult::Opened: break;
    case OpenResult::NoSuchDevice:  // it went away between the list and the open
      error = {"device", notFound};
      return false;
    case OpenResult::Failed:
      error = {"device", std::string("cannot open audio device") + (options.exclusive ? " in exclusive mode" : "") +
                             ": " + text};
      return false;
  }
  opened->deviceReady = true;

  const StreamFigures& figures = opened->playbackDevice->figures();
  opened->deviceName = figures.deviceName.empty() ? "(default output)" : figures.deviceName;
  opened->deviceId = deviceIdToString(figures.deviceId, opened->backend);
  opened->sampleRate = figures.sampleRate;
  opened->channels = figures.channels;
  opened->nativeSampleRate = figures.nativeSampleRate;
  opened->internalFormat = figures.internalFormat;
  opened->exclusive = options.exclusive;
  opened->periodFrames = figures.periodFrames;
  opened->bufferFrames = figures.bufferFrames;

  engine.mixer.configure(opened->channels, opened->sampleRate);
  engine.outputs.setSourceRate(opened->sampleRate);
  if (!opened->playbackDevice->start(text)) {
    error = {"device", "cannot start audio device: " + text};
    return false;
  }
  state = std::move(opened);
  running.store(true, std::memory_order_release);
  return true;
}

void MainDevice::close() {
  std::lock_guard<std::mutex> lock(mutex);
  if (!state) return;
  running.store(false, std::memory_order_release);
  closing.store(true, std::memory_order_release);
  if (state->deviceReady) state->playbackDevice.reset();
  if (state->contextReady) state->context.reset();
  state.reset();
  closing.store(false, std::memory_order_release);
}

void MainDevice::recordLoss(const char* message) {
  {
    std::lock_guard<std::mutex> lock(errorMutex);
    lastError = message;
    hasError = true;
  }
  running.store(false, std::memory_order_release);
  // Raised last, so that the background pass that sees it reads the text written above.
  failed.store(true, std::memory_order_release);
  engine.backgroundWake.raise();
}

void MainDevice::simulateNotification(NotificationType type) {
  const char* message = auxClassifyNotification(type, closing.load(std::memory_order_acquire));
  if (message != nullptr) recordLoss(message);
}

void MainDevice::fail(const std::string& text) {
  {
    std::lock_guard<std::mutex> lock(errorMutex);
    lastError = text;
    hasError = true;
  }
  Event event;
  event.type = kEventError;
  copyStr(event.code, "device");
  copyStr(event.message, text);
  event.at = engine.clockMs();
  engine.deliverEvent(event);
}

void MainDevice::reportLoss() {
  if (!failed.exchange(false, std::memory_order_acq_rel)) return;
  std::string text;
  {
    std::lock_guard<std::mutex> lock(errorMutex);
    text = lastError;
  }
  if (text.empty()) text = "audio device failed";
  fail(text);
  Command panic;
  panic.type = kCmdPanic;
  panic.whenMs = 0;
  panic.fadeMs = 0;
  panic.reason = kEndDeviceLost;
  engine.submitInternalCommand(panic);
  drainLost();
}

void MainDevice::checkHealth() {
  if (!running.load(std::memory_order_acquire) || closing.load(std::memory_order_acquire)) return;
  std::unique_lock<std::mutex> lock(mutex, std::try_to_lock);
  if (!lock.owns_lock()) return;
  if (state && state->deviceReady && state->playbackDevice->state() != StreamState::Started &&
      running.exchange(false, std::memory_order_acq_rel)) {
    recordLoss("audio device stopped unexpectedly");
  }
}

void MainDevice::drainLost() {
  std::unique_lock<std::mutex> lock(mutex, std::try_to_lock);
  // The options are read under the device mutex: a configure rewrites them under it. The silent
  // and offline backends' audio goes on.
  if (lock.owns_lock() && engine.options.backend != "silent" && !engine.isOffline() &&
      !running.load(std::memory_order_acquire)) {
    if (state) {
      closing.store(true, std::memory_order_release);
      if (state->deviceReady) state->playbackDevice->stop();  // it stays open until a reopen or stop
      closing.store(false, std::memory_order_release);
    }
    // No audio thread runs now: this thread stands in for it once.
    engine.applyQueuedCommands();
    engine.mixer.cancelUnstartedVoices();
    engine.publishSnapshots();
  }
  lostPending.store(!lock.owns_lock(), std::memory_order_release);
}

void MainDevice::clearError() {
  std::lock_guard<std::mutex> lock(errorMutex);
  if (running.load(std::memory_order_acquire) && hasError) {
    lastError.clear();
    hasError = false;
  }
}

bool MainDevice::figures(DeviceFiguresDTO& out) const {
  if (!state) return false;
  out.backend = state->backendName;
  out.deviceId = state->deviceId;
  out.deviceName = state->deviceName;
  out.format = state->format;
  out.internalFormat = state->internalFormat;
  out.sampleRate = state->sampleRate;
  out.channels = state->channels;
  out.nativeSampleRate = state->nativeSampleRate;
  out.exclusive = state->exclusive;
  out.bufferFrames = state->bufferFrames;
  out.periodFrames = state->periodFrames;
  return true;
}

std::optional<MainDevice::DeviceFiguresDTO> MainDevice::currentFigures() const {
  std::lock_guard<std::mutex> lock(mutex);
  DeviceFiguresDTO out;
  if (!figures(out)) return std::nullopt;
  return out;
}

bool MainDevice::exists() const {
  std::lock_guard<std::mutex> lock(mutex);
  return state != nullptr;
}

bool MainDevice::list(std::vector<DeviceDTO>& out, EngineError& error) {
  out.clear();
  std::lock_guard<std::mutex> lock(mutex);
  const EngineOptions& options = engine.options;
  if (options.backend == "silent" || options.backend == "offline") {
    error = {"device", "device enumeration is unavailable with the " + options.backend + " backend"};
    return false;
  }
  BackendContext* context = nullptr;
  AudioBackend backend = AudioBackend::None;
  std::unique_ptr<BackendContext> temporary;
  std::string text;
  if (state && state->contextReady) {
    context = state->context.get();
    backend = state->backend;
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

bool MainDevice::configure(const DeviceRequest& request, EngineError& error) {
  std::lock_guard<std::mutex> lock(mutex);
  const EngineOptions& options = engine.options;
  if (!state) {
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
  if (!running.load(std::memory_order_acquire) || !deviceOptionsEqual(next, options)) {
    if (!reopenLocked(next, previous, error)) return false;
  }
  clearError();
  return true;
}

bool MainDevice::reopenLocked(const EngineOptions& next, const EngineOptions& previous, EngineError& error) {
  // Voices do not survive a reopen: started ones stop without a fade, waiting ones are cancelled.
  Command stopAll;
  stopAll.type = kCmdStopAll;
  stopAll.fadeMs = 0;
  stopAll.whenMs = 0;
  engine.submitInternalCommand(stopAll);
  engine.capture.stop();

  running.store(false, std::memory_order_release);
  closing.store(true, std::memory_order_release);
  if (state) {
    if (state->deviceReady) {
      state->playbackDevice.reset();
      state->deviceReady = false;
    }
    if (state->contextReady) {
      state->context.reset();
      state->contextReady = false;
    }
  }
  engine.applyQueuedCommands();  // no audio thread runs: the stop and everything before it apply here
  state.reset();
  closing.store(false, std::memory_order_release);

  takeDeviceOptions(engine.options, next);
  if (open(error)) {
    engine.restartCapture();
    engine.outputs.setBackend(engine.options.backend);  // under the outputs' mutex: their list reads it
    return true;
  }
  takeDeviceOptions(engine.options, previous);
  EngineError second;
  if (!open(second)) {
    // A server that is down now may be back later: an empty state keeps configure open for the
    // reopen that follows, instead of refusing every configure until the process restarts.
    state = std::make_unique<State>();
    AudioBackend named = AudioBackend::None;
    state->backendName = parseBackendName(engine.options.backend, named) ? audioBackendText(named)
                                                                         : engine.options.backend;
    fail("cannot reopen the previous audio device: " + second.message);
  }
  engine.restartCapture();
  return false;
}

} // namespace ku
