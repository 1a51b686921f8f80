#pragma once
// Private to backend/: what one sound system (JACK, PulseAudio, ALSA, the timer
// backend) must provide behind BackendContext and DeviceStream, and the pieces they share.
//
// The rule every driver keeps: nothing that can wait for the sound server runs under a lock that a
// verb takes or on the engine's background path. Connecting, listing, opening and starting run as
// device work (device_work.h) that the caller stops waiting for at its deadline, so a driver's
// calls may block; closing a stream or a context never waits for the server: what might (a JACK
// client of a frozen server, an ALSA device behind a plugin) is handed to closeLater.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/stop_handshake.h"
#include "backend/backend_context.h"
#include "backend/capture_device.h"
#include "backend/device_stream.h"
#include "backend/device_work.h"
#include "backend/playback_device.h"

namespace ku {

// The most channels a stream carries.
inline constexpr int32_t kMaxStreamChannels = 64;
// A driver's own calls give up on a request the server has not answered in this long, so that a
// step left to finish alone ends too.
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
// DeviceStream and its driver, so that a driver whose close is still pending never points at a
// freed stream.
//
// The device thread brackets every use of the user's callbacks with enter()/leave(). Delivery
// begins when the stream starts and ends for good at quiesce() (any control thread), which waits
// for a callback in progress; that is short: callbacks never block. A link quiesced before its
// stream started never delivers.
struct StreamLink {
  DeviceAim aim = DeviceAim::Playback;
  int32_t channels = 0;
  RenderCallback render = nullptr;
  CaptureCallback capture = nullptr;
  void* user = nullptr;
  std::atomic<uint64_t>* xruns = nullptr;
  StreamStalls* stalls = nullptr;
  // A callback silence longer than this that ends is a stall (DeviceStream::kStallNoticeMs, or
  // the stream's buffer when longer); set at open, before delivery begins. A stall also waits this
  // long after the callbacks resume for the server's own report of it.
  double stallNoticeMs = DeviceStream::kStallNoticeMs;
  // Device thread only: the xruns count at the last callback.
  uint64_t xrunsSeen = 0;
  // A stall that waits for its server's report: set by the device thread, taken (exchanged) by
  // whoever settles it, the device thread or, once delivery has ended, the control thread that
  // ended it. The two figures are the device thread's, published by the flag (release/acquire):
  // when the callbacks resumed, and the xruns count at the last callback before the silence.
  std::atomic<bool> stallPending{false};
  double stallResumedMs = 0.0;
  uint64_t xrunsBeforeStall = 0;
  std::shared_ptr<ContextSignals> signals;
  // One interleaved chunk for backends whose buffers are not interleaved float; sized at open.
  std::unique_ptr<float[]> scratch;
  int32_t scratchFrames = 0;

  static constexpr int32_t kEnded = StopHandshake::kFirstOwnState;
  // Idle until the stream starts, running while it delivers, ended for good at quiesce.
  StopHandshake delivery;
  std::atomic<bool> failed{false};
  std::atomic<double> lastCallbackMs{0.0};
  std::atomic<uint64_t> callbacks{0};
  static_assert(std::atomic<double>::is_always_lock_free);

  // Device thread; never blocks. True when the user's callbacks may run; then leave() after them.
  bool enter() { return delivery.enter(); }
  void leave() { delivery.leave(); }
  // Control thread, as the stream starts: delivery begins, unless the link was quiesced already.
  void begin() { delivery.change(StopHandshake::kIdle, StopHandshake::kRunning); }
  // Any control thread: no user callback runs once this returns, ever again (see StopHandshake).
  // A stall still waiting for its server's report is counted now: none will come any more.
  void quiesce();
  // Device thread, inside enter()/leave(); never blocks: a block was exchanged. The silence since
  // the last one, when longer than stallNoticeMs, was a stall the stream survived: counted in
  // `stalls` at once, and in `xruns` once it is settled, unless a dropout was counted meanwhile.
  void noteCallback();
  // Device thread, inside enter()/leave(): a survived stall of `silentMs` that ended at `nowMs`.
  void noteStall(double silentMs, double nowMs);
  // The device thread inside enter()/leave() (`deliveryEnded` false: once the wait is over), or
  // a control thread after delivery ended (`deliveryEnded` true): a pending stall counts in
  // `xruns` unless a dropout was counted since the last callback before it (its server's report,
  // which may come after the callbacks resume, or the user's own count).
  void settleStall(double nowMs, bool deliveryEnded);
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

// One opened stream of a driver. Destroyed on any thread (the one of a step left to finish alone
// included) after the link was quiesced; the destructor never waits for the server (it may hand
// the work to closeLater).
class StreamDriver {
public:
  virtual ~StreamDriver() = default;
  // Device work: the server starts exchanging blocks. False with the server's text. May block.
  virtual bool start(std::string& text) = 0;
};

// One connection to one sound system, shared by its context and the device work running on it.
// Any thread may call it, several at once. The destructor never waits for the server.
class BackendDriver {
public:
  virtual ~BackendDriver() = default;
  // Device work; may block.
  virtual bool list(DeviceAim aim, std::vector<AudioDeviceInfo>& out, std::string& error) = 0;
  // Device work; may block. Opens a stream for `link` (its aim and callbacks set), not started;
  // fills `figures` and `link.channels`. NoSuchDevice when no device has the id; Failed with the
  // server's text.
  virtual OpenResult open(const StreamRequest& request, const std::shared_ptr<StreamLink>& link,
                          StreamFigures& figures, std::unique_ptr<StreamDriver>& out, std::string& text) = 0;
};

// Device work; may block. Null with the reason in `error` when the server cannot be reached.
std::unique_ptr<BackendDriver> connectJack(const std::shared_ptr<ContextSignals>& signals, std::string& error);
std::unique_ptr<BackendDriver> connectPulse(const std::shared_ptr<ContextSignals>& signals, std::string& error);
std::unique_ptr<BackendDriver> connectAlsa(const std::shared_ptr<ContextSignals>& signals, std::string& error);
std::unique_ptr<BackendDriver> connectTimer(const std::shared_ptr<ContextSignals>& signals, std::string& error);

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
