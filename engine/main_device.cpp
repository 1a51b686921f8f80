// The main device: opening and closing it, its callbacks, losses, the health check, the device
// list and the configure verb with its reopen and rollback.

#include "engine/main_device.h"

#include <algorithm>
#include <chrono>
#include <mutex>

#include "common/text.h"
#include "backend/audio_backend.h"
#include "backend/backend_context.h"
#include "backend/device_work.h"
#include "backend/playback_device.h"
#include "engine/audio_core.h"

namespace ku {
namespace {

bool deviceOptionsEqual(const EngineOptions& a, const EngineOptions& b) {
  return a.backend == b.backend && a.deviceId == b.deviceId && a.sampleRate == b.sampleRate &&
         a.channels == b.channels && a.exclusive == b.exclusive && a.bufferFrames == b.bufferFrames;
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

constexpr const char* kStoppingText = "the audio engine is stopping";

// The figures of a device not known yet: the engine exchanges 32-bit float with every device.
MainDevice::DeviceFiguresDTO unknownFigures() {
  MainDevice::DeviceFiguresDTO figures;
  figures.format = "f32";
  figures.internalFormat = "f32";
  return figures;
}

} // namespace

// From a successful open to the close; a lost device keeps its state (its stream stopped) until a
// reopen or the engine's stop, and a device being reopened keeps its figures until the new one is
// in.
struct MainDevice::State {
  // Declared before the stream so that the stream is released first. Shared with a device list in
  // progress, which reads it with no lock held.
  std::shared_ptr<BackendContext> context;
  std::unique_ptr<PlaybackDevice> playbackDevice;
  AudioBackend backend = AudioBackend::None;
  DeviceFiguresDTO figures = unknownFigures();
};

MainDevice::MainDevice(AudioCore& owner) : core(owner) {}

MainDevice::~MainDevice() = default;

void MainDevice::render(void* user, float* out, int32_t frames) {
  static_cast<MainDevice*>(user)->core.renderAudio(out, frames);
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
  uint64_t openedIn = 0;
  EngineOptions options;
  {
    std::lock_guard<std::mutex> lock(mutex);
    openedIn = closes;
    options = core.options();
  }
  return openDevice(options, openedIn, error);
}

bool MainDevice::openDevice(const EngineOptions& options, uint64_t openedIn, EngineError& error) {
  // One bound for every step of the open; a shutdown stops the wait at once.
  DeviceDeadline deadline(kDeviceOpenBoundMs, &core.shutdownFlag());
  auto opened = std::make_unique<State>();
  std::string text;
  std::unique_ptr<BackendContext> context;
  if (!initBackendContext(options.backend, context, opened->backend, text)) {
    error = {"device", "no audio backend could be initialised (" + text + ")"};
    return false;
  }
  opened->context = std::move(context);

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
    } else if (text == kServerTooSlowText) {
      error = {"device", "cannot open audio device: " + text};
      return false;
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
  config.xruns = &core.xrunCounter();  // the server's own xruns and the stalls count with the engine's
  config.stalls = &stallCounts;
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

  const StreamFigures& figures = opened->playbackDevice->figures();
  DeviceFiguresDTO& own = opened->figures;
  own.backend = audioBackendText(opened->backend);
  own.deviceName = figures.deviceName.empty() ? "(default output)" : figures.deviceName;
  own.deviceId = deviceIdToString(figures.deviceId, opened->backend);
  own.sampleRate = figures.sampleRate;
  own.channels = figures.channels;
  own.nativeSampleRate = figures.nativeSampleRate;
  own.internalFormat = figures.internalFormat;
  own.exclusive = options.exclusive;
  own.periodFrames = figures.periodFrames;
  own.bufferFrames = figures.bufferFrames;

  {
    std::lock_guard<std::mutex> lock(mutex);
    if (closes != openedIn) {
      error = {"device", kStoppingText};
      return false;
    }
    // No audio thread runs: the old device is gone and this one has not started.
    core.configureMixer(own.channels, own.sampleRate);
    core.outputs().setSourceRate(own.sampleRate);
    starting = opened->playbackDevice.get();
  }
  const bool started = opened->playbackDevice->start(text);
  std::lock_guard<std::mutex> lock(mutex);
  starting = nullptr;
  if (closes != openedIn) {
    error = {"device", kStoppingText};
  } else if (!started) {
    error = {"device", "cannot start audio device: " + text};
  } else {
    state = std::move(opened);
    running.store(true, std::memory_order_release);
    core.setDeviceLost(false);
    return true;
  }
  return false;  // `opened` goes after the lock: its stream renders no more (silenced or not started)
}

void MainDevice::close() {
  std::unique_ptr<State> gone;
  {
    std::lock_guard<std::mutex> lock(mutex);
    ++closes;
    if (starting != nullptr) starting->silence();
    running.store(false, std::memory_order_release);
    closing.store(true, std::memory_order_release);
    gone = std::move(state);
  }
  gone.reset();  // never waits for the server: the layer closes what might on threads of its own
  closing.store(false, std::memory_order_release);
}

void MainDevice::recordLoss(const char* message) {
  {
    std::lock_guard<std::mutex> lock(errorMutex);
    errorText = message;
    hasError = true;
  }
  running.store(false, std::memory_order_release);
  // Raised last, so that the background pass that sees it reads the text written above.
  failed.store(true, std::memory_order_release);
  core.backgroundWake().raise();
}

void MainDevice::simulateNotification(NotificationType type, bool deliberate) {
  const char* message = auxClassifyNotification(type, deliberate);
  if (message != nullptr) recordLoss(message);
}

void MainDevice::fail(const std::string& text) {
  {
    std::lock_guard<std::mutex> lock(errorMutex);
    errorText = text;
    hasError = true;
  }
  Event event;
  event.type = kEventError;
  copyStr(event.code, "device");
  copyStr(event.message, text);
  event.at = core.clockMs();
  core.deliverEvent(event);
}

void MainDevice::reportLoss() {
  if (!failed.exchange(false, std::memory_order_acq_rel)) return;
  std::string text;
  {
    std::lock_guard<std::mutex> lock(errorMutex);
    text = errorText;
  }
  if (text.empty()) text = "audio device failed";
  fail(text);
  core.stopEveryVoice(CommandRing::kStopForLoss);
  drainLost();
}

void MainDevice::checkHealth() {
  if (!running.load(std::memory_order_acquire) || closing.load(std::memory_order_acquire)) return;
  std::unique_lock<std::mutex> lock(mutex, std::try_to_lock);
  if (!lock.owns_lock() || !state || !state->playbackDevice) return;
  if (state->playbackDevice->state() != StreamState::Started &&
      running.exchange(false, std::memory_order_acq_rel)) {
    recordLoss("audio device stopped unexpectedly");
  }
}

void MainDevice::drainLost() {
  std::unique_lock<std::mutex> lock(mutex, std::try_to_lock);
  // The options are read under the device mutex: a configure rewrites them under it. The silent
  // and offline backends' audio goes on; a reopen in progress drains the ring itself.
  if (lock.owns_lock() && core.options().backend != "silent" && !core.isOffline() &&
      !running.load(std::memory_order_acquire) && !reopening.load(std::memory_order_acquire)) {
    if (state && state->playbackDevice) {
      closing.store(true, std::memory_order_release);
      state->playbackDevice->stop();  // never waits for the server; it stays open until a reopen or stop
      closing.store(false, std::memory_order_release);
    }
    // No audio thread runs now: this thread stands in for it once, and what waits for the audio
    // thread fails from now on until a device opens.
    core.setDeviceLost(true);
    core.applyQueuedCommands();
    core.mixer().cancelUnstartedVoices();
    core.publishSnapshots();
  }
  lostPending.store(!lock.owns_lock(), std::memory_order_release);
}

void MainDevice::clearError() {
  std::lock_guard<std::mutex> lock(errorMutex);
  if (running.load(std::memory_order_acquire) && hasError) {
    errorText.clear();
    hasError = false;
  }
}

std::string MainDevice::lastError() const {
  std::lock_guard<std::mutex> lock(errorMutex);
  return errorText;
}

std::string MainDevice::backendOption() const {
  std::lock_guard<std::mutex> lock(mutex);
  return core.options().backend;
}

MainDevice::StallsDTO MainDevice::stalls() const {
  return {stallCounts.count.load(std::memory_order_relaxed), stallCounts.longestMs.load(std::memory_order_relaxed)};
}

std::optional<MainDevice::DeviceFiguresDTO> MainDevice::currentFigures() const {
  std::lock_guard<std::mutex> lock(mutex);
  if (!state) return std::nullopt;
  return state->figures;
}

bool MainDevice::exists() const {
  std::lock_guard<std::mutex> lock(mutex);
  return state != nullptr;
}

bool MainDevice::list(std::vector<DeviceDTO>& out, EngineError& error) {
  out.clear();
  std::string backendOption;
  std::shared_ptr<BackendContext> context;
  AudioBackend backend = AudioBackend::None;
  {
    std::lock_guard<std::mutex> lock(mutex);
    backendOption = core.options().backend;
    if (state && state->context) {
      context = state->context;
      backend = state->backend;
    }
  }
  if (backendOption == "silent" || backendOption == "offline") {
    error = {"device", "device enumeration is unavailable with the " + backendOption + " backend"};
    return false;
  }
  DeviceDeadline deadline(kDeviceOpenBoundMs, &core.shutdownFlag());
  std::string text;
  if (!context) {
    std::unique_ptr<BackendContext> temporary;
    if (!initBackendContext(backendOption, temporary, backend, text)) {
      error = {"device", "no audio backend could be initialised (" + text + ")"};
      return false;
    }
    context = std::move(temporary);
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
  {
    std::unique_lock<std::mutex> lock(configureMutex);
    if (!configureDone.wait_for(lock, std::chrono::duration<double, std::milli>(kDeviceOpenBoundMs),
                                [this] { return !configuring; })) {
      error = {"device", "another configure is still opening the audio device"};
      return false;
    }
    configuring = true;
  }
  struct Done {
    MainDevice& device;
    ~Done() {
      {
        std::lock_guard<std::mutex> lock(device.configureMutex);
        device.configuring = false;
      }
      device.configureDone.notify_one();
    }
  } done{*this};
  EngineOptions next;
  EngineOptions previous;
  uint64_t openedIn = 0;
  std::unique_ptr<PlaybackDevice> oldStream;
  std::shared_ptr<BackendContext> oldContext;
  {
    std::lock_guard<std::mutex> lock(mutex);
    const EngineOptions& options = core.options();
    if (!state) {
      error = {"device", "device configuration is unavailable with the " + options.backend + " backend"};
      return false;
    }
    if (request.hasBackend && (request.backend == "silent" || request.backend == "offline")) {
      error = {"device", "the " + request.backend + " backend has no device to configure"};
      return false;
    }
    next = options;
    previous = options;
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
    if (running.load(std::memory_order_acquire) && deviceOptionsEqual(next, options)) {
      clearError();
      return true;
    }
    // Voices do not survive a reopen: started ones stop without a fade, waiting ones are cancelled.
    core.stopEveryVoice(CommandRing::kStopForReopen);
    core.capture().stop();
    running.store(false, std::memory_order_release);
    closing.store(true, std::memory_order_release);
    reopening.store(true, std::memory_order_release);
    openedIn = closes;
    // The old device's figures stay until the new one is in.
    oldStream = std::move(state->playbackDevice);
    oldContext = std::move(state->context);
  }
  oldStream.reset();  // never waits for the server
  oldContext.reset();
  const bool ok = reopen(next, previous, openedIn, error);
  reopening.store(false, std::memory_order_release);
  if (ok) clearError();
  return ok;
}

bool MainDevice::reopen(const EngineOptions& next, const EngineOptions& previous, uint64_t openedIn,
                        EngineError& error) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    closing.store(false, std::memory_order_release);
    if (closes != openedIn) {
      error = {"device", kStoppingText};
      return false;
    }
    // No audio thread runs: the stop and everything queued before it apply here, and what is left
    // is published at once, so that the reply and whoever asks before the new device's first
    // callback see no voice the reopen ended.
    core.applyQueuedCommands();
    core.publishSnapshots();
    core.takeDeviceOptions(next);
  }
  if (openDevice(next, openedIn, error)) {
    std::lock_guard<std::mutex> lock(mutex);
    if (closes == openedIn) {
      core.restartCapture();
      core.outputs().setBackend(core.options().backend);  // under the outputs' mutex: their list reads it
    }
    return true;
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (closes != openedIn) return false;
    core.takeDeviceOptions(previous);
  }
  EngineError second;
  const bool rolledBack = openDevice(previous, openedIn, second);
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (closes != openedIn) return false;
    if (!rolledBack && state) {
      // A server that is down now may be back later: the old device's figures (its streams gone)
      // keep configure open for the reopen that follows, instead of refusing every configure
      // until the process restarts.
      AudioBackend named = AudioBackend::None;
      state->figures = unknownFigures();
      state->figures.backend = parseBackendName(core.options().backend, named) ? audioBackendText(named)
                                                                               : core.options().backend;
      core.setDeviceLost(true);
    }
    core.restartCapture();
  }
  if (!rolledBack) fail("cannot reopen the previous audio device: " + second.message);
  return false;
}

} // namespace ku
