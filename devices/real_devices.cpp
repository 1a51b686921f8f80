// Real playback and capture devices on the audio-backend adapter (backend/). Extra outputs
// open on the main device's backend and are chosen by their id text; live inputs open on the
// default backends ("auto": JACK, then PulseAudio, then ALSA) and are chosen by their id text too,
// or by a name that only one of them has.

#include "devices/real_devices.h"

#include "devices/aux_outputs.h"
#include "devices/input_feeds.h"
#include "backend/audio_backend.h"
#include "backend/capture_device.h"
#include "backend/device_work.h"
#include "backend/playback_device.h"

namespace ku {
namespace {

// The default backends, on which live inputs are looked for.
constexpr const char* kDefaultBackends = "auto";

// Device thread; never locks, allocates or waits.
void auxRender(void* user, float* interleaved, int32_t frames) {
  static_cast<AuxOutput*>(user)->onDeviceData(interleaved, frames);
}

// The context's notification thread. A stop the engine itself makes (closingDevice) is no loss.
void auxNotify(void* user, NotificationType type) {
  auto* slot = static_cast<AuxOutput*>(user);
  // Relaxed: a loss seen while the engine stops the device finds the slot halted, and fail() then
  // does nothing.
  if (const char* message = auxClassifyNotification(type, slot->closingOwnDevice())) {
    slot->fail(message);
  }
}

// Device thread; never locks, allocates or waits.
void inputCapture(void* user, const float* interleaved, int32_t frames) {
  static_cast<InputFeed*>(user)->onCapture(interleaved, frames);
}

// How a host names each device of `list` on `backend`.
std::vector<NamedInput> namedInputs(const std::vector<AudioDeviceInfo>& list, AudioBackend backend) {
  std::vector<NamedInput> inputs;
  inputs.reserve(list.size());
  for (const AudioDeviceInfo& info : list) inputs.push_back({deviceIdToString(info.id, backend), info.name});
  return inputs;
}

// The figures a list reports for a device: those it currently runs at, 0 when it could not be read.
void listedShape(const AudioDeviceInfo& info, int32_t& channels, int32_t& sampleRate) {
  channels = info.probed ? info.channels : 0;
  sampleRate = info.probed ? info.sampleRate : 0;
}

} // namespace

// A backend context and the one device opened on it. The device goes first: its destruction waits
// until the device thread has left our callbacks for good, and it must not outlive its context.
struct RealDevice {
  std::unique_ptr<BackendContext> context;
  std::unique_ptr<PlaybackDevice> playback;
  std::unique_ptr<CaptureDevice> capture;

  const DeviceStream* stream() const {
    return playback ? static_cast<const DeviceStream*>(playback.get()) : capture.get();
  }
};

void RealDeviceRelease::operator()(RealDevice* device) const {
  device->playback.reset();
  device->capture.reset();
  device->context.reset();
  delete device;
}

bool openRealOutput(const std::string& backend, const std::string& id, int32_t engineRate,
                    AuxOutput& slot, std::atomic<uint64_t>& dropouts, RealOutputDevice& out,
                    std::string& err) {
  DeviceDeadline deadline;
  RealDeviceHandle handle(new RealDevice);
  AudioBackend kind = AudioBackend::None;
  std::string text;
  if (!initBackendContext(backend, handle->context, kind, text)) {
    err = "no audio system to open " + id + " on (" + text + ")";
    return false;
  }
  const std::string notConnected = id + " is not connected to this machine";
  std::vector<AudioDeviceInfo> list;
  const AudioDeviceInfo* chosen = nullptr;
  if (handle->context->listDevices(DeviceAim::Playback, list, text)) {
    for (const AudioDeviceInfo& info : list) {
      if (auxDeviceIdString(info.id, kind) == id) {
        chosen = &info;
        break;
      }
    }
  } else if (text == kServerTooSlowText) {
    err = "could not open " + id + ": " + text;
    return false;
  }
  if (chosen == nullptr) {
    err = notConnected;
    return false;
  }

  PlaybackConfig config;
  config.deviceId = chosen->id;
  config.sampleRate = engineRate;  // channels and period stay the device's and the adapter's own
  config.render = auxRender;
  config.notify = auxNotify;
  config.user = &slot;
  config.xruns = &dropouts;
  switch (PlaybackDevice::open(*handle->context, config, handle->playback, text)) {
    case OpenResult::Opened: break;
    case OpenResult::NoSuchDevice:  // it went away between the list and the open
      err = notConnected;
      return false;
    case OpenResult::Failed:
      err = "could not open " + chosen->name + ": " + text;
      return false;
  }
  const StreamFigures& figures = handle->playback->figures();
  out.name = chosen->name;
  out.channels = figures.channels;
  out.sampleRate = figures.sampleRate;
  out.latencyMs = figures.bufferFrames > 0 && figures.sampleRate > 0
                      ? figures.bufferFrames * 1000.0 / figures.sampleRate
                      : 0.0;
  out.handle = std::move(handle);
  return true;
}

bool listRealOutputs(const std::string& backend, std::vector<OutputDeviceInfo>& out,
                     std::string& contextError) {
  DeviceDeadline deadline;
  std::unique_ptr<BackendContext> context;
  AudioBackend kind = AudioBackend::None;
  if (!initBackendContext(backend, context, kind, contextError)) return false;
  std::vector<AudioDeviceInfo> list;
  std::string text;
  if (!context->listDevices(DeviceAim::Playback, list, text)) return true;
  for (const AudioDeviceInfo& info : list) {
    OutputDeviceInfo entry;
    entry.id = auxDeviceIdString(info.id, kind);
    entry.name = info.name;
    entry.isDefault = info.isDefault;
    listedShape(info, entry.channels, entry.sampleRate);
    out.push_back(std::move(entry));
  }
  return true;
}

bool findRealInput(const std::string& name, RealInputChoice& out, std::string& err) {
  DeviceDeadline deadline;
  RealDeviceHandle handle(new RealDevice);
  AudioBackend kind = AudioBackend::None;
  std::string text;
  if (!initBackendContext(kDefaultBackends, handle->context, kind, text)) {
    err = "no audio system to capture from";
    return false;
  }
  out.id = "default";
  out.label = "the default input";
  out.backendId.clear();
  if (!name.empty() && name != "default") {
    std::vector<AudioDeviceInfo> list;
    if (!handle->context->listDevices(DeviceAim::Capture, list, text)) {
      if (text == kServerTooSlowText) {
        err = "could not open " + name + ": " + text;
        return false;
      }
      list.clear();  // a failed enumeration finds no input
    }
    const std::vector<NamedInput> inputs = namedInputs(list, kind);
    const int32_t index = findInput(inputs, name, err);
    if (index < 0) return false;
    out.id = inputs[static_cast<size_t>(index)].id;
    out.label = inputLabel(inputs, index);
    out.backendId = list[static_cast<size_t>(index)].id;
  }
  out.handle = std::move(handle);
  return true;
}

bool openRealInput(RealInputChoice& choice, InputFeed& slot, std::atomic<uint64_t>& dropouts,
                   RealInputDevice& out, std::string& err) {
  DeviceDeadline deadline;
  RealDeviceHandle handle = std::move(choice.handle);
  CaptureConfig config;
  config.deviceId = choice.backendId;
  config.capture = inputCapture;  // rate and channels stay the device's own
  config.user = &slot;
  config.xruns = &dropouts;
  std::string text;
  if (CaptureDevice::open(*handle->context, config, handle->capture, text) != OpenResult::Opened) {
    err = "could not open " + choice.label + (text == kServerTooSlowText ? ": " + text : "");
    return false;
  }
  out.channels = handle->capture->figures().channels;
  out.sampleRate = handle->capture->figures().sampleRate;
  out.handle = std::move(handle);
  return true;
}

bool listRealInputs(std::vector<InputDeviceInfo>& out) {
  DeviceDeadline deadline;
  std::unique_ptr<BackendContext> context;
  AudioBackend kind = AudioBackend::None;
  std::string text;
  if (!initBackendContext(kDefaultBackends, context, kind, text)) return false;
  std::vector<AudioDeviceInfo> list;
  if (!context->listDevices(DeviceAim::Capture, list, text)) return true;
  for (const AudioDeviceInfo& info : list) {
    InputDeviceInfo entry;
    entry.id = deviceIdToString(info.id, kind);
    entry.name = info.name;
    entry.isDefault = info.isDefault;
    listedShape(info, entry.channels, entry.sampleRate);
    out.push_back(std::move(entry));
  }
  return true;
}

bool startRealDevice(RealDevice& device, std::string& resultText) {
  if (device.playback) return device.playback->start(resultText);
  if (device.capture) return device.capture->start(resultText);
  resultText = "no device is open";
  return false;
}

bool realDeviceStopped(const RealDevice& device) {
  const DeviceStream* stream = device.stream();
  return stream != nullptr && stream->state() != StreamState::Started;
}

} // namespace ku
