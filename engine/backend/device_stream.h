#pragma once
// What playback and capture streams share: the state the health checks read, the figures the
// stream was opened with, and the link to their context's notification thread.
//
// A stream moves Stopped -> Started -> Stopping -> Stopped and is never restarted: after a loss or
// a device change it is destroyed and a new one is opened (pausing a stream of the library from
// its own callback can deadlock, so we never pause).
//
// Threads: a control thread opens, starts and stops it; the library's callback thread runs the
// data callback; the context's notification thread delivers notifications; `state` may be read
// from any thread.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace ku {

class BackendContext;

enum class StreamState : int32_t { Stopped = 0, Started = 1, Stopping = 2 };

enum class DeviceAim { Playback, Capture };

// Notification types handed to a stream's notify callback. A stream error, a disconnected backend
// or the stream's device leaving the device list is "stopped"; any other change of the device
// list is "rerouted". "Interruption began" (3), "interruption
// ended" (4) and "unlocked" have no source on this platform: they exist only as simulated
// notifications.
inline constexpr int32_t kNotifyStopped = 1;
inline constexpr int32_t kNotifyRerouted = 2;
inline constexpr int32_t kNotifyInterruptionBegan = 3;
inline constexpr int32_t kNotifyUnlocked = 5;

// Notification thread of the stream's context. May take short locks; must not call back into the
// adapter (no stop, no open) and must not block for long.
using NotifyCallback = void (*)(void* user, int32_t type);

// The period asked for when the caller leaves it to us. Sound servers pick huge buffers when no
// latency is asked for (seconds on PulseAudio), so we always ask.
inline constexpr int32_t kDefaultPeriodFrames = 512;

// How opening a stream ended. NoSuchDevice: no device has the requested id. Failed: the library
// refused, with its text.
enum class OpenResult { Opened, NoSuchDevice, Failed };

// An opened stream as the device actually gives it.
struct StreamFigures {
  std::string deviceId;          // the library's id of the opened device (may be empty)
  std::string deviceName;
  int32_t sampleRate = 0;        // the stream's rate: the rate of the frames we exchange
  int32_t channels = 0;          // channels of the frames we exchange
  int32_t nativeSampleRate = 0;  // the device's own rate; differs when the server resamples
  std::string internalFormat;    // the device's own sample format ("f32", "s16", ...)
  int32_t bufferFrames = -1;     // frames of buffering the stream gives, -1 when it says none
  int32_t periodFrames = -1;     // frames per period, -1 when the backend has no fixed period
};

// What a stream of either direction asks of its device.
struct StreamRequest {
  std::string deviceId;      // the library's id; empty: the backend's default device
  bool exclusive = false;    // open the device's raw variant (fails when it has none)
  int32_t sampleRate = 0;    // below 1: the device's own; an unsupported rate moves to the nearest
  int32_t channels = 0;      // below 1: the device's own
  int32_t periodFrames = 0;  // below 1: kDefaultPeriodFrames
  NotifyCallback notify = nullptr;
  void* user = nullptr;      // handed to every callback of the stream
};

class DeviceStream {
public:
  DeviceStream(const DeviceStream&) = delete;
  DeviceStream& operator=(const DeviceStream&) = delete;

  // Any thread; never blocks. A started stream reads Stopped once it failed (its device left the
  // list included), once its backend disconnected, or when its callback has not run for a whole second (a hung server). Until its
  // second callback it is given five seconds: a server may take the first buffer and come back
  // only at its own next wake-up.
  StreamState state() const;
  const StreamFigures& figures() const { return streamFigures; }

protected:
  DeviceStream(BackendContext& context, const StreamRequest& request);
  ~DeviceStream();

  // Control thread; blocks while the notification thread opens a 32-bit float stream of the
  // direction `Calls` describes (device_library_bridge.h: its library calls, callbacks and the periods of
  // buffering it asks). The library's callbacks get `this` as their user data. Sizes the scratch
  // chunk on success.
  template <typename Calls>
  OpenResult openStream(const StreamRequest& request, typename Calls::Stream*& stream,
                        std::string& libraryText);
  // Control thread: Started, then the library starts the stream; false with the library's text
  // (the caller then stops it).
  template <typename Calls>
  bool startStream(typename Calls::Stream* stream, std::string& libraryText);
  // Control thread: Stopping (no notification is delivered from now on), then the stream is
  // destroyed, which waits for the device thread to leave its callback; then Stopped.
  template <typename Calls>
  void stopStream(typename Calls::Stream*& stream);
  // Callback thread; never blocks: the data callback ran.
  void noteCallback();
  // Callback thread: the data callback may hand audio to its user.
  bool delivering() const {
    return streamState.load(std::memory_order_acquire) == static_cast<int32_t>(StreamState::Started);
  }
  // Library thread reporting a stream error: the stream is dead. Wakes the notification thread,
  // which reports it (this path is a failure, not the data path: the wake-up may lock briefly).
  void noteFailure();

  BackendContext& context;
  DeviceAim aim = DeviceAim::Playback;  // set by openStream
  StreamFigures streamFigures;
  std::unique_ptr<float[]> scratch;  // one interleaved chunk for the data callback, sized at open
  int32_t scratchFrames = 0;
  void* user;

private:
  friend class BackendContext;

  void markStarted();
  void markStopping();

  NotifyCallback notify;
  bool stopReported = false;  // notification thread only: "stopped" is delivered once
  std::atomic<int32_t> streamState{static_cast<int32_t>(StreamState::Stopped)};
  std::atomic<bool> failed{false};
  std::atomic<double> lastCallbackMs{0.0};
  std::atomic<uint64_t> callbacks{0};
  static_assert(std::atomic<double>::is_always_lock_free);
};

} // namespace ku
