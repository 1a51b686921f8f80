/*
 * Connects the engine to one sound system through a driver, passes stream failures and device
 * changes on to the attached streams, and holds helpers the drivers share. Drivers raise flags in
 * a shared ContextSignals and wake the event thread, which reads the device lists and calls the
 * streams' notify callbacks. Control threads call the same driver directly, so a driver must
 * accept concurrent calls. Releases that may block go through closeLater() to a separate detached
 * thread.
 */
#include "engine/backend/backend_context.h"

#include <algorithm>
#include <deque>

#include "common/descriptors.h"
#include "common/threads.h"
#include "engine/backend/backend_driver.h"

namespace ku {
namespace {

// The closer thread: releases that may wait for a frozen server (a JACK client's close) run here,
// one after another, for as long as they take. Started on first use; never destroyed: work may
// still be pending when the process ends.
struct Closer {
  std::mutex mutex;
  std::condition_variable condition;
  std::deque<std::function<void()>> jobs;
  bool started = false;  // under mutex

  void run() {
    for (;;) {
      std::function<void()> work;
      {
        std::unique_lock<std::mutex> lock(mutex);
        condition.wait(lock, [this] { return !jobs.empty(); });
        // The job is taken out under the lock but runs after it is dropped, so a release stuck on
        // a frozen server holds up later jobs but not callers of closeLater().
        work = std::move(jobs.front());
        jobs.pop_front();
      }
      work();
    }
  }
};

Closer& closer() {
  static Closer* instance = new Closer;
  return *instance;
}

} // namespace

void closeLater(std::function<void()> work) {
  Closer& c = closer();
  bool queued = false;
  {
    std::lock_guard<std::mutex> lock(c.mutex);
    if (!c.started) {
      std::thread thread;
      std::string ignored;
      // Starting under the mutex keeps two first callers from both starting a thread; the new one
      // can't pass the lock in run() until the first job is queued. When the start fails,
      // `started` stays false and the next call tries again.
      c.started = startThread(thread, "ostrel-closer", [&c] { c.run(); }, ignored);
      if (c.started) thread.detach();
    }
    if (c.started) {
      c.jobs.push_back(std::move(work));
      queued = true;
    }
  }
  if (!queued) {
    work();  // no thread to hand it to (the process is at its thread limit): release it here
    return;
  }
  c.condition.notify_one();
}

const AudioDeviceInfo* pickListed(const std::vector<AudioDeviceInfo>& list, const std::string& id,
                                  OpenResult& result, std::string& text) {
  for (const AudioDeviceInfo& info : list) {
    if (id.empty() ? info.isDefault : info.id == id) return &info;
  }
  result = id.empty() ? OpenResult::Failed : OpenResult::NoSuchDevice;
  text = "no such device";
  return nullptr;
}

bool streamChannels(int32_t requested, int32_t deviceChannels, int32_t& channels, std::string& text) {
  // With 0 requested, a device of 6 channels gives 6 and one reporting 0 gives 2. `channels` is
  // written even when the count is then refused, as for 65.
  channels = requested >= 1 ? requested : deviceChannels >= 1 ? deviceChannels : 2;
  if (channels <= kMaxStreamChannels) return true;
  text = "incompatible device";
  return false;
}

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
  auto signals = std::make_shared<ContextSignals>();
  std::unique_ptr<BackendDriver> driver;
  switch (backend) {
    case AudioBackend::Jack: driver = connectJack(signals, error); break;
    case AudioBackend::PulseAudio: driver = connectPulse(signals, error); break;
    case AudioBackend::Alsa: driver = connectAlsa(signals, error); break;
    case AudioBackend::Dummy: driver = connectDummy(signals, error); break;
    default: error = "backend unavailable"; break;
  }
  // The client libraries open sockets, pipes and shared memory; none of them belongs in a program
  // the engine starts.
  markDescriptorsCloseOnExec();
  if (!driver) return nullptr;
  std::unique_ptr<BackendContext> context(new BackendContext());
  context->kind = backend;
  context->signals = std::move(signals);
  context->driver = std::move(driver);
  BackendContext* made = context.get();
  // Signals and driver must be in place first, since the loop uses both. If the thread can't
  // start, the context is destroyed here without one, which is why the destructor checks
  // joinable().
  if (!startThread(context->eventThread, "ostrel-notify", [made] { made->eventLoop(); }, error)) return nullptr;
  return context;
}

BackendContext::~BackendContext() {
  {
    std::lock_guard<std::mutex> lock(signals->mutex);
    // Set under the mutex so the loop can't check its condition, miss the flag and then sleep
    // through the notify.
    signals->closing = true;
  }
  signals->condition.notify_one();
  if (eventThread.joinable()) eventThread.join();
  // Only after the join: until then the event thread may still be inside driver->list().
  driver.reset();
}

void BackendContext::eventLoop() {
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(signals->mutex);
      signals->condition.wait(lock, [this] { return signals->pending || signals->closing; });
      if (signals->closing) return;
      // Cleared before delivering, so a wake() that arrives during delivery causes another pass;
      // several that arrive before it collapse into one.
      signals->pending = false;
    }
    deliverNotifications();
  }
}

// A stream whose device has left the list is lost even when the server carries it on: a JACK
// stream whose device's ports went away plays into nothing.
void BackendContext::deliverNotifications() {
  const bool changed = signals->devicesChanged.exchange(false, std::memory_order_acq_rel);
  const bool lost = signals->disconnected.load(std::memory_order_acquire);
  std::vector<AudioDeviceInfo> listed[2];
  bool haveList[2] = {false, false};
  if (changed && !lost) {
    std::string ignored;
    // Read before streamsMutex is taken, so a slow server doesn't hold up attach() or detach(). A
    // list that can't be read marks no stream as failed.
    haveList[0] = driver->list(DeviceAim::Playback, listed[0], ignored);
    haveList[1] = driver->list(DeviceAim::Capture, listed[1], ignored);
  }
  std::lock_guard<std::mutex> lock(streamsMutex);
  for (DeviceStream* stream : streams) {
    const int aim = stream->link->aim == DeviceAim::Playback ? 0 : 1;
    if (haveList[aim]) {
      const std::string& id = stream->streamFigures.deviceId;
      const bool present = std::any_of(listed[aim].begin(), listed[aim].end(),
                                       [&](const AudioDeviceInfo& info) { return info.id == id; });
      if (!present) stream->link->failed.store(true, std::memory_order_release);
    }
    NotificationType type = kNotifyNone;
    // Sees the flag set just above, so a vanished device is reported in the same pass. Once a stop
    // has been reported, the stream gets no further notifications.
    if (!stream->stopReported && (lost || stream->link->failed.load(std::memory_order_acquire))) {
      stream->stopReported = true;
      type = kNotifyStopped;
    } else if (changed && !stream->stopReported) {
      type = kNotifyRerouted;
    }
    // Runs with streamsMutex held, so a callback must not attach or detach a stream of this
    // context: it would deadlock.
    if (type != kNotifyNone && stream->notify != nullptr) stream->notify(stream->user, type);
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

bool BackendContext::listDevices(DeviceAim aim, std::vector<AudioDeviceInfo>& out, std::string& error) {
  out.clear();
  if (signals->disconnected.load(std::memory_order_acquire)) {
    error = "the sound server went away";
    return false;
  }
  return driver->list(aim, out, error);
}

} // namespace ku
