#pragma once
// Private to engine/backend/: what one sound system (JACK, PulseAudio, ALSA, the device-free
// backend) must provide behind BackendContext and DeviceStream, and the pieces they share.
//
// The rule every driver keeps: nothing that can wait for the sound server runs under a lock that a
// verb takes or on the engine's background path. Closing a stream or a context never waits for the
// server: what might (a JACK client of a frozen server) is handed to the closer thread.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/backend/backend_context.h"
#include "engine/backend/capture_device.h"
#include "engine/backend/device_stream.h"
#include "engine/backend/playback_device.h"

namespace ku {

// The most channels a stream carries.
inline constexpr int32_t kMaxStreamChannels = 64;
// Control threads never wait longer than this for a sound server to answer a request; a server that
// does not answer in time is reported as unreachable.
inline constexpr double kServerAnswerMs = 2000.0;

// What a context's drivers report to its notification thread. Shared with streams and with work
// handed to the closer thread, which may still receive the server's callbacks after the context
// is gone. Any thread; wake() takes a short lock and never waits otherwise.
struct ContextSignals {
  std::atomic<bool> disconnected{false};   // the server died or dropped us
  std::atomic<bool> devicesChanged{false};
  std::mutex mutex;
  std::condition_variable condition;
  bool pending = false;
  bool closing = false;

  void wake() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      pending = true;
    }
    condition.notify_one();
  }
};

// What a stream's real-time side shares with the backend's callbacks. Owned jointly by the
// DeviceStream and its driver, so that a driver whose close is still pending on the closer thread
// never points at a freed stream.
//
// The device thread brackets every use of the user's callbacks with enter()/leave(); quiesce()
// (control thread) ends delivery and waits for a callback in progress, which is short: callbacks
// never block.
struct StreamLink {
  DeviceAim aim = DeviceAim::Playback;
  int32_t channels = 0;
  RenderCallback render = nullptr;
  CaptureCallback capture = nullptr;
  void* user = nullptr;
  std::atomic<uint64_t>* xruns = nullptr;
  std::shared_ptr<ContextSignals> signals;
  // One interleaved chunk for backends whose buffers are not interleaved float; sized at open.
  std::unique_ptr<float[]> scratch;
  int32_t scratchFrames = 0;

  std::atomic<bool> live{false};
  std::atomic<int32_t> busy{0};
  std::atomic<bool> failed{false};
  std::atomic<double> lastCallbackMs{0.0};
  std::atomic<uint64_t> callbacks{0};
  static_assert(std::atomic<double>::is_always_lock_free);

  // Device thread; never blocks. True when the user's callbacks may run; then leave() after them.
  bool enter() {
    busy.fetch_add(1, std::memory_order_seq_cst);
    if (live.load(std::memory_order_seq_cst)) return true;
    busy.fetch_sub(1, std::memory_order_release);
    return false;
  }
  void leave() { busy.fetch_sub(1, std::memory_order_release); }
  // Control thread: no user callback runs once this returns.
  void quiesce() {
    live.store(false, std::memory_order_seq_cst);
    while (busy.load(std::memory_order_acquire) != 0) std::this_thread::yield();
  }
  // Device thread, inside enter()/leave(); never blocks: a block was exchanged.
  void noteCallback();
  // Device thread; never blocks: the server reported an xrun. Counted only while delivering, since
  // the counter belongs to the stream's user.
  void noteXrun() {
    if (xruns == nullptr || !enter()) return;
    xruns->fetch_add(1, std::memory_order_relaxed);
    leave();
  }
  // A backend thread (not the real-time path): the stream is dead. Wakes the notification thread.
  void noteFailure() {
    failed.store(true, std::memory_order_release);
    signals->wake();
  }
  // Sizes the scratch chunk for `frames` frames or more (control thread, before start).
  void sizeScratch(int32_t frames);
};

// One opened stream of a driver. Destroyed on a control thread after the link was quiesced; the
// destructor never waits for the server (it may hand the work to the closer thread).
class StreamDriver {
public:
  virtual ~StreamDriver() = default;
  // Control thread: the server starts exchanging blocks. False with the server's text.
  virtual bool start(std::string& text) = 0;
};

// One connection to one sound system. Any control thread and the notification thread may call
// it at once. The destructor never waits for the server.
class BackendDriver {
public:
  virtual ~BackendDriver() = default;
  virtual bool list(DeviceAim aim, std::vector<AudioDeviceInfo>& out, std::string& error) = 0;
  // Opens a stream for `link` (its aim and callbacks set), not started; fills `figures` and
  // `link.channels`. NoSuchDevice when no device has the id; Failed with the server's text.
  virtual OpenResult open(const StreamRequest& request, const std::shared_ptr<StreamLink>& link,
                          StreamFigures& figures, std::unique_ptr<StreamDriver>& out, std::string& text) = 0;
};

// Null with the reason in `error` when the server cannot be reached.
std::unique_ptr<BackendDriver> connectJack(const std::shared_ptr<ContextSignals>& signals, std::string& error);
std::unique_ptr<BackendDriver> connectPulse(const std::shared_ptr<ContextSignals>& signals, std::string& error);
std::unique_ptr<BackendDriver> connectAlsa(const std::shared_ptr<ContextSignals>& signals, std::string& error);
std::unique_ptr<BackendDriver> connectDummy(const std::shared_ptr<ContextSignals>& signals, std::string& error);

// Any control thread; never waits: `work` runs later on the layer's closer thread, one job after
// another. For releases that may block on a frozen server. Only when that thread cannot be started
// (the process is at its thread limit) does `work` run at once, here.
void closeLater(std::function<void()> work);

// The device a request names among a list: `id` empty means the list's default. Null when there
// is none, with `result` set to NoSuchDevice (an id nobody has) or Failed (no default).
const AudioDeviceInfo* pickListed(const std::vector<AudioDeviceInfo>& list, const std::string& id,
                                  OpenResult& result, std::string& text);
// The channel count for a request (below 1: the device's own, else 2). False beyond what a stream
// carries.
bool streamChannels(int32_t requested, int32_t deviceChannels, int32_t& channels, std::string& text);
// The period in frames a request asks for.
inline int32_t requestedPeriod(const StreamRequest& request) {
  return request.periodFrames >= 1 ? request.periodFrames : kDefaultPeriodFrames;
}

} // namespace ku
