/*
 * Connects a sound system's driver within a time limit and watches over the streams opened on it.
 * The driver and the context share a ContextSignals, whose flags wake one notification thread.
 * That thread lists the devices again after a change, marks streams whose device is missing as
 * failed, and calls each affected stream's notify function. Connecting and listing run as work
 * that may outlast the wait for it, so everything such work touches is held by shared pointers.
 */
#include "backend/backend_context.h"

#include <algorithm>

#include "common/descriptors.h"
#include "common/threads.h"
#include "backend/backend_driver.h"

namespace ku {
namespace {

// How long the notification thread waits for the device lists that tell whether a stream's device
// is still there.
constexpr double kListingBoundMs = 1000.0;

} // namespace

// The result points into `list` and is valid only while that vector lives unchanged. `result` and
// `text` are written only when nothing matches, so the caller sets `result` beforehand.
const AudioDeviceInfo* pickListed(const std::vector<AudioDeviceInfo>& list, const std::string& id,
                                  OpenResult& result, std::string& text) {
  for (const AudioDeviceInfo& info : list) {
    if (id.empty() ? info.isDefault : info.id == id) return &info;
  }
  result = id.empty() ? OpenResult::Failed : OpenResult::NoSuchDevice;
  text = id.empty() ? "there is no default device" : "no such device";
  return nullptr;
}

bool streamChannels(int32_t requested, int32_t deviceChannels, int32_t& channels, std::string& text) {
  // The request wins, then the device's own figure, then stereo: a request of 0 on a device whose
  // figures could not be read (0) gives 2.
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
    case AudioBackend::Timer: return "timer";
    default: return "unknown";
  }
}

std::unique_ptr<BackendContext> BackendContext::connect(AudioBackend backend, std::string& error) {
  // Shared with the connecting work, which may finish after we stopped waiting for it: a driver
  // that connects late is released on its own thread.
  struct Connecting {
    std::shared_ptr<ContextSignals> signals = std::make_shared<ContextSignals>();
    std::shared_ptr<BackendDriver> driver;
    std::string error;
  };
  auto connecting = std::make_shared<Connecting>();
  const bool inTime = finishInTime([connecting, backend] {
    Connecting& c = *connecting;
    switch (backend) {
      case AudioBackend::Jack: c.driver = connectJack(c.signals, c.error); break;
      case AudioBackend::PulseAudio: c.driver = connectPulse(c.signals, c.error); break;
      case AudioBackend::Alsa: c.driver = connectAlsa(c.signals, c.error); break;
      case AudioBackend::Timer: c.driver = connectTimer(c.signals, c.error); break;
      default: c.error = "backend unavailable"; break;
    }
    // The client libraries open sockets, pipes and shared memory; none of them belongs in a
    // program the engine starts.
    markDescriptorsCloseOnExec();
  }, backend);
  // After a timeout the work may still be writing to `connecting`, so its driver and error are
  // read only once it has finished in time.
  if (!inTime) {
    error = kServerTooSlowText;
    return nullptr;
  }
  if (!connecting->driver) {
    error = connecting->error;
    return nullptr;
  }
  std::unique_ptr<BackendContext> context(new BackendContext());
  context->kind = backend;
  context->signals = connecting->signals;
  context->driver = connecting->driver;
  BackendContext* made = context.get();
  // Started last, because the loop uses the signals and the driver set above. The raw pointer
  // holds because the destructor joins this thread before the members go.
  if (!startThread(context->eventThread, "ostrel-notify", [made] { made->eventLoop(); }, error)) return nullptr;
  return context;
}

BackendContext::~BackendContext() {
  {
    // Set under the mutex, so that the change cannot fall between the event thread's look at the
    // flags and its sleep, which would leave the join below waiting.
    std::lock_guard<std::mutex> lock(signals->mutex);
    signals->closing = true;
  }
  signals->condition.notify_one();
  if (eventThread.joinable()) eventThread.join();
  // Only after the join: a delivery still under way lists devices through this driver.
  driver.reset();
}

void BackendContext::eventLoop() {
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(signals->mutex);
      signals->condition.wait(lock, [this] { return signals->pending || signals->closing; });
      if (signals->closing) return;
      // Cleared before delivering, so a signal that arrives meanwhile causes another round;
      // several that arrive before the thread wakes share one. Delivery runs outside this lock
      // because listing may wait for a server.
      signals->pending = false;
    }
    deliverNotifications();
  }
}

// A stream whose device has left the list is lost even when the server carries it on: a JACK
// stream whose device's ports went away plays into nothing.
void BackendContext::deliverNotifications() {
  // The change flag is consumed before listing, so a later change is not swallowed by this round.
  // The disconnected flag is only read here and stays set.
  const bool changed = signals->devicesChanged.exchange(false, std::memory_order_acq_rel);
  const bool lost = signals->disconnected.load(std::memory_order_acquire);
  std::vector<AudioDeviceInfo> listed[2];
  bool haveList[2] = {false, false};
  if (changed && !lost) {
    // A list the server does not give in time checks nothing: the next change lists again.
    DeviceDeadline deadline(kListingBoundMs);
    std::string ignored;
    haveList[0] = listDevices(DeviceAim::Playback, listed[0], ignored);
    haveList[1] = listDevices(DeviceAim::Capture, listed[1], ignored);
  }
  // Taken after the listing, so attach and detach do not wait for the server. It is held through
  // the callbacks: once detach returns, no notification for that stream is running, and a callback
  // must not itself call attach or detach, which would deadlock.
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
    // The failure stored just above counts in this same pass. After a change, a stream whose
    // device is missing gets "stopped" once and nothing afterwards, while one whose device is
    // still listed gets "rerouted", which says only that the devices changed.
    if (!stream->stopReported && (lost || stream->link->failed.load(std::memory_order_acquire))) {
      stream->stopReported = true;
      type = kNotifyStopped;
    } else if (changed && !stream->stopReported) {
      type = kNotifyRerouted;
    }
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
  struct Listing {
    std::vector<AudioDeviceInfo> devices;
    std::string error;
    bool listed = false;
  };
  auto listing = std::make_shared<Listing>();
  // The work holds its own reference to the driver and writes into `listing`, not into `out`, so a
  // list that comes too late touches neither this context nor the caller's vector, which stays
  // empty.
  const bool inTime = finishInTime([listing, shared = driver, aim] {
    listing->listed = shared->list(aim, listing->devices, listing->error);
  }, kind);
  if (!inTime) {
    error = kServerTooSlowText;
    return false;
  }
  if (!listing->listed) {
    error = listing->error;
    return false;
  }
  out = std::move(listing->devices);
  return true;
}

} // namespace ku
