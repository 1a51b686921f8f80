#include "engine/backend/backend_context.h"

#include <algorithm>
#include <chrono>

#include "engine/backend/device_library_bridge.h"

namespace ku {
namespace {

// How often a waiting control thread repeats its wake-up. The library's wait can miss a wake-up
// that lands just before it starts waiting, so a waiter keeps knocking until it is answered.
constexpr auto kWakeInterval = std::chrono::milliseconds(2);

SoundIoBackend libraryBackend(AudioBackend backend) {
  switch (backend) {
    case AudioBackend::Jack: return SoundIoBackendJack;
    case AudioBackend::PulseAudio: return SoundIoBackendPulseAudio;
    case AudioBackend::Alsa: return SoundIoBackendAlsa;
    case AudioBackend::CoreAudio: return SoundIoBackendCoreAudio;
    case AudioBackend::Wasapi: return SoundIoBackendWasapi;
    case AudioBackend::Dummy: return SoundIoBackendDummy;
    default: return SoundIoBackendNone;
  }
}

// The library would print advice on thread priorities to standard error; the engine's diagnostics
// are its own lines only.
void quietPriorityWarning() {}

void addUnique(std::vector<std::string>& list, const char* text) {
  if (std::find(list.begin(), list.end(), text) == list.end()) list.emplace_back(text);
}

void describe(const SoundIoDevice* device, AudioDeviceInfo& info) {
  info.id = device->id != nullptr ? device->id : "";
  info.name = device->name != nullptr ? device->name : "";
  info.probed = device->probe_error == SoundIoErrorNone;
  info.channels = device->current_layout.channel_count;
  if (info.channels < 1 && device->layout_count > 0) info.channels = device->layouts[0].channel_count;
  info.maxChannels = std::max(info.channels, 0);
  for (int i = 0; i < device->layout_count; ++i) {
    info.maxChannels = std::max(info.maxChannels, device->layouts[i].channel_count);
  }
  info.sampleRate = device->sample_rate_current;
  std::vector<int32_t>& rates = info.sampleRates;
  rates.clear();
  for (int i = 0; i < device->sample_rate_count; ++i) {
    rates.push_back(device->sample_rates[i].min);
    rates.push_back(device->sample_rates[i].max);
  }
  rates.push_back(device->sample_rate_current);
  rates.erase(std::remove_if(rates.begin(), rates.end(), [](int32_t r) { return r <= 0; }), rates.end());
  std::sort(rates.begin(), rates.end());
  rates.erase(std::unique(rates.begin(), rates.end()), rates.end());
  info.formats.clear();
  for (int i = 0; i < device->format_count; ++i) addUnique(info.formats, sampleFormatText(device->formats[i]));
}

} // namespace

const char* audioBackendText(AudioBackend backend) {
  switch (backend) {
    case AudioBackend::Jack: return "jack";
    case AudioBackend::PulseAudio: return "pulseaudio";
    case AudioBackend::Alsa: return "alsa";
    case AudioBackend::CoreAudio: return "coreaudio";
    case AudioBackend::Wasapi: return "wasapi";
    case AudioBackend::Asio: return "asio";
    case AudioBackend::Dummy: return "silent";
    default: return "unknown";
  }
}

std::unique_ptr<BackendContext> BackendContext::connect(AudioBackend backend, std::string& error) {
  const SoundIoBackend library = libraryBackend(backend);
  if (library == SoundIoBackendNone) {
    error = soundio_strerror(SoundIoErrorBackendUnavailable);
    return nullptr;
  }
  std::unique_ptr<BackendContext> context(new BackendContext());
  SoundIo* soundio = soundio_create();
  if (soundio == nullptr) {
    error = soundio_strerror(SoundIoErrorNoMem);
    return nullptr;
  }
  soundio->app_name = "ostrel-audio";
  soundio->userdata = context.get();
  soundio->on_backend_disconnect = onBackendDisconnect;
  soundio->on_devices_change = onDevicesChange;
  soundio->emit_rtprio_warning = quietPriorityWarning;
  const int result = soundio_connect_backend(soundio, library);
  if (result != SoundIoErrorNone) {
    error = soundio_strerror(result);
    soundio_destroy(soundio);
    return nullptr;
  }
  soundio_flush_events(soundio);  // the first device list
  context->soundio = soundio;
  context->kind = backend;
  context->eventThread = std::thread([ctx = context.get()] { ctx->eventLoop(); });
  return context;
}

BackendContext::~BackendContext() {
  if (soundio == nullptr) return;  // it never connected
  {
    std::unique_lock<std::mutex> lock(jobMutex);
    closing = true;
    while (!exited) {
      lock.unlock();
      wake();
      lock.lock();
      jobCondition.wait_for(lock, kWakeInterval);
    }
  }
  if (eventThread.joinable()) eventThread.join();
  soundio_destroy(soundio);
}

void BackendContext::wake() { soundio_wakeup(soundio); }

void BackendContext::run(const std::function<void()>& work) {
  if (std::this_thread::get_id() == eventThread.get_id()) {
    work();
    return;
  }
  std::unique_lock<std::mutex> lock(jobMutex);
  jobCondition.wait(lock, [this] { return job == nullptr; });
  job = &work;
  jobTaken = false;
  jobDone = false;
  while (!jobDone) {
    if (!jobTaken) {
      lock.unlock();
      wake();
      lock.lock();
    }
    jobCondition.wait_for(lock, kWakeInterval);
  }
  job = nullptr;
  jobCondition.notify_all();
}

// Notification thread: runs jobs, reports failures and events to the streams, then waits for the
// library's next event (the wait also brings the device list up to date).
void BackendContext::eventLoop() {
  for (;;) {
    const std::function<void()>* work = nullptr;
    {
      std::lock_guard<std::mutex> lock(jobMutex);
      if (job != nullptr && !jobTaken) {
        jobTaken = true;
        work = job;
      } else if (closing) {
        break;
      }
    }
    if (work != nullptr) {
      (*work)();
      std::lock_guard<std::mutex> lock(jobMutex);
      jobDone = true;
      jobCondition.notify_all();
      continue;
    }
    deliverNotifications();
    soundio_wait_events(soundio);
  }
  std::lock_guard<std::mutex> lock(jobMutex);
  exited = true;
  jobCondition.notify_all();
}

// A stream whose device has left the list is lost even when the server carries it on elsewhere:
// PulseAudio moves the streams of a removed sink to another one, where they would go on playing
// (or listening) on a device nobody chose.
void BackendContext::deliverNotifications() {
  const bool changed = devicesChanged.exchange(false, std::memory_order_acq_rel);
  const bool lost = disconnected.load(std::memory_order_acquire);
  std::lock_guard<std::mutex> lock(streamsMutex);
  for (DeviceStream* stream : streams) {
    if (changed && !lost && !deviceListed(soundio, stream->aim, stream->streamFigures.deviceId)) {
      stream->failed.store(true, std::memory_order_release);
    }
    int32_t type = 0;
    if (!stream->stopReported && (lost || stream->failed.load(std::memory_order_acquire))) {
      stream->stopReported = true;
      type = kNotifyStopped;
    } else if (changed) {
      type = kNotifyRerouted;
    }
    if (type != 0 && stream->notify != nullptr) stream->notify(stream->user, type);
  }
}

void BackendContext::attach(DeviceStream* stream) {
  std::lock_guard<std::mutex> lock(streamsMutex);
  streams.push_back(stream);
}

void BackendContext::detach(DeviceStream* stream) {
  std::lock_guard<std::mutex> lock(streamsMutex);
  streams.erase(std::remove(streams.begin(), streams.end(), stream), streams.end());
}

// Notification thread (called from inside the library's event handling): only records.
void BackendContext::onBackendDisconnect(SoundIo* soundio, int) {
  static_cast<BackendContext*>(soundio->userdata)->disconnected.store(true, std::memory_order_release);
}

void BackendContext::onDevicesChange(SoundIo* soundio) {
  static_cast<BackendContext*>(soundio->userdata)->devicesChanged.store(true, std::memory_order_release);
}

bool BackendContext::listDevices(DeviceAim aim, std::vector<AudioDeviceInfo>& out, std::string& error) {
  out.clear();
  bool ok = true;
  run([&] {
    soundio_flush_events(soundio);
    const bool playback = aim == DeviceAim::Playback;
    const int count = playback ? soundio_output_device_count(soundio) : soundio_input_device_count(soundio);
    if (disconnected.load(std::memory_order_acquire) || count < 0) {
      error = soundio_strerror(SoundIoErrorBackendDisconnected);
      ok = false;
      return;
    }
    const int defaultIndex = playback ? soundio_default_output_device_index(soundio)
                                      : soundio_default_input_device_index(soundio);
    for (int i = 0; i < count; ++i) {
      SoundIoDevice* device = playback ? soundio_get_output_device(soundio, i) : soundio_get_input_device(soundio, i);
      if (device == nullptr) continue;
      const std::string id = device->id != nullptr ? device->id : "";
      auto same = std::find_if(out.begin(), out.end(), [&](const AudioDeviceInfo& d) { return d.id == id; });
      if (same == out.end()) {
        out.emplace_back();
        describe(device, out.back());
        out.back().hasRawVariant = device->is_raw;
        out.back().isDefault = i == defaultIndex;
      } else if (device->is_raw) {
        same->hasRawVariant = true;
      } else {
        // The shared variant describes the device better than a raw one listed before it.
        const bool raw = same->hasRawVariant;
        describe(device, *same);
        same->hasRawVariant = raw;
        same->isDefault = same->isDefault || i == defaultIndex;
      }
      soundio_device_unref(device);
    }
  });
  return ok;
}

} // namespace ku
