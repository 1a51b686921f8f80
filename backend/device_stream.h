#pragma once
// What playback and capture streams share: the state the health checks read, the figures the
// stream was opened with, and the link to their context's notification thread.
//
// A stream moves Stopped -> Started -> Stopping -> Stopped and is never restarted: after a loss or
// a device change it is destroyed and a new one is opened.
//
// Threads: a control thread opens, starts and stops it; the server's callback thread runs the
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

// Notification types handed to a stream's notify callback, in the device library's numbering,
// which simulated notifications keep on their way from the dispatcher. A stream error, a
// disconnected backend or the stream's device leaving the device list is "stopped"; any other
// change of the device list is "rerouted". "Interruption began", "interruption ended" and
// "unlocked" have no source on this platform: they exist only as simulated notifications.
enum NotificationType : int32_t {
  kNotifyNone = 0,  // nothing to deliver; also what an unknown simulated type maps to
  kNotifyStopped = 1,
  kNotifyRerouted = 2,
  kNotifyInterruptionBegan = 3,
  kNotifyInterruptionEnded = 4,
  kNotifyUnlocked = 5,
};

// Notification thread of the stream's context. May take short locks; must not call back into the
// adapter (no stop, no open) and must not block for long.
using NotifyCallback = void (*)(void* user, NotificationType type);

// The period asked for when the caller leaves it to us. Sound servers pick huge buffers when no
// latency is asked for (seconds on PulseAudio), so we always ask.
inline constexpr int32_t kDefaultPeriodFrames = 512;

// How opening a stream ended. NoSuchDevice: no device has the requested id. Failed: the server
// refused, with its text.
enum class OpenResult { Opened, NoSuchDevice, Failed };

// An opened stream as the device actually gives it.
struct StreamFigures {
  std::string deviceId;          // the backend's id of the opened device (may be empty)
  std::string deviceName;
  int32_t sampleRate = 0;        // the stream's rate: the rate of the frames we exchange
  int32_t channels = 0;          // channels of the frames we exchange
  int32_t nativeSampleRate = 0;  // the device's own rate; differs when the server resamples
  std::string internalFormat;    // the device's own sample format ("f32", "s16", ...)
  int32_t bufferFrames = -1;     // frames of buffering the stream gives, -1 when it says none
  int32_t periodFrames = -1;     // frames per period, -1 when the backend has no fixed period
};

// The stalls a stream survived (see DeviceStream::kStallNoticeMs). Written by the stream's device
// thread, read by any thread; relaxed: figures for a reader.
struct StreamStalls {
  std::atomic<uint64_t> count{0};
  std::atomic<double> longestMs{0.0};
};

// What a stream of either direction asks of its device.
struct StreamRequest {
  std::string deviceId;      // the backend's id; empty: the backend's default device
  bool exclusive = false;    // open the device without conversion (ALSA "hw:"; fails elsewhere)
  int32_t sampleRate = 0;    // below 1: the device's own; JACK always runs at the server's
  int32_t channels = 0;      // below 1: the device's own
  int32_t periodFrames = 0;  // below 1: kDefaultPeriodFrames
  NotifyCallback notify = nullptr;
  void* user = nullptr;      // handed to every callback of the stream
  // Counts the dropouts of the stream while it is started: each one the server reports (JACK's
  // xruns, ALSA's underruns, overruns and suspensions, PulseAudio's underflows and overflows) and
  // each stall it survives that the server did not report (see kStallNoticeMs); may be null. Must
  // outlive the stream.
  std::atomic<uint64_t>* xruns = nullptr;
  // Counts the stalls the stream survives; may be null. Must outlive the stream.
  StreamStalls* stalls = nullptr;
};

struct StreamLink;
class StreamDriver;

class DeviceStream {
public:
  DeviceStream(const DeviceStream&) = delete;
  DeviceStream& operator=(const DeviceStream&) = delete;

  // Any thread; never blocks. A started stream reads Stopped once it failed (its device went
  // away included), once its server disconnected, or when its callback has not run for
  // kSilentLossMs (a frozen server). Until its second callback it is given five seconds: a server
  // may take the first buffer and come back only at its own next wake-up.
  StreamState state() const;
  const StreamFigures& figures() const { return streamFigures; }

  // Any control thread, even while another one starts the stream: its callbacks never reach the
  // user again (a callback in progress is waited for). The stream itself is released only by stop
  // or destruction. For an owner that must be sure nothing renders for it any more while the
  // thread that opened the stream is still busy with it.
  void silence();

  // Control thread: the user's callback starts running, the server starting the stream until the
  // thread's deadline at most (device_work.h). False with the server's text, the stream then
  // stopped.
  bool start(std::string& libraryText);
  // Control thread: Stopping (no notification is delivered from now on), waits for a callback in
  // progress to return (short: callbacks never block), releases the stream without waiting for
  // the server; then Stopped, and the callback never runs again. Safe to repeat; destruction
  // stops a stream that still runs.
  void stop();

  // The one rule by which the health of every stream the engine keeps open is judged (the main
  // device, extra outputs, live inputs, the LTC listener). A silence of its callbacks longer than
  // kStallNoticeMs (or than the stream's buffer, when that is longer) that ends is a stall, and the
  // stream plays on. The stall is a dropout of its own, counted with the stream's xruns, unless
  // one was counted from the silence's start until as long again after the callbacks resumed: the
  // server's own report of the stall, which may come after them. A silence of kSilentLossMs is a
  // lost stream: its server is frozen for good; a health check passing every 100 ms reports it
  // within about 2.1 s.
  static constexpr double kStallNoticeMs = 250.0;
  static constexpr double kSilentLossMs = 2000.0;

protected:
  DeviceStream(BackendContext& context, const StreamRequest& request, DeviceAim aim);
  ~DeviceStream();

  // Control thread; blocks while the server opens the stream, until the thread's deadline at most
  // (device_work.h). `link` holds the direction and the user's callback.
  OpenResult openStream(const StreamRequest& request, std::string& libraryText);

  BackendContext& context;
  StreamFigures streamFigures;
  std::shared_ptr<StreamLink> link;

private:
  friend class BackendContext;

  // Shared with a start left to finish alone.
  std::shared_ptr<StreamDriver> driver;
  NotifyCallback notify;
  void* user;
  bool stopReported = false;  // notification thread only: "stopped" is delivered once
  std::atomic<int32_t> streamState{static_cast<int32_t>(StreamState::Stopped)};
};

} // namespace ku
