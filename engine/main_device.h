#pragma once
// The main device: the playback stream the audio core renders into, its backend context, the
// figures it was opened with, the flags of its life (running, closing, failed, a drain pending)
// and the last failure text. One per engine, built over its audio core, never copied or moved; the
// core's start opens it and its background pass drives its loss and health duties.
//
// Threads that touch it:
//  - request threads: open (start), configure (reopen), close (stop), list, currentFigures (info);
//  - the device's callback thread renders through the core and touches nothing here;
//  - the device context's notification thread, the health check and simulated notifications
//    record a loss (recordLoss);
//  - the background thread reports a recorded loss, drains the lost device and runs the health
//    check; it only try-locks `mutex`.
//
// No lock is held while a sound server is waited for. A device is opened and started with no lock
// held, within the device layer's deadline (backend/device_work.h), and swapped in under
// `mutex`; an old one is taken out under `mutex` and released after. So `mutex` is only ever held
// for short steps: info, the health check, loss reports and the engine's stop never wait behind
// an open. Configures run one at a time (`configureMutex`). A stop does not wait for an open in
// progress either: it silences the stream being started and the open installs nothing.
//
// Lock order: `mutex` -> (`errorMutex`, the extra outputs' mutex, the command ring's producer
// lock, the core's `ackMutex`, the LTC generator's locks); `configureMutex` is taken alone. The
// routing service's patch mutex comes before `mutex`.
//
// A loss is only recorded where it is noticed; the background thread reports it on its next pass,
// asks for the device-lost stop of every voice (cues and timecode generators alike, a stop that
// nothing can refuse) and drains the ring once (reportLoss). The device stays stopped until a
// configure reopens it. A server that only stalls is no loss: the stream counts the stall as a
// dropout (DeviceStream's rule, the same for every stream) and the cues go on.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "backend/device_stream.h"

namespace ku {

class AudioCore;
struct EngineError;
struct EngineOptions;

class MainDevice {
public:
  // One entry of the device list.
  struct DeviceDTO {
    std::string id;                    // the device's id text (deviceIdToString)
    std::string name;
    bool isDefault = false;
    int32_t channels = 0;              // the largest channel count it offers
    int32_t defaultSampleRate = 0;     // the upper middle of sampleRates, 0 when there is none
    int32_t minSampleRate = 0;
    int32_t maxSampleRate = 0;
    std::vector<int32_t> sampleRates;  // ascending, no repeats
    std::vector<std::string> formats;  // "u8", "s16", "s24", "s32", "f32", "unknown"; first seen first
    bool exclusive = false;            // the device can be opened exclusively
  };
  // The configure verb's options; only the present ones change the device.
  struct DeviceRequest {
    bool hasDeviceId = false;
    std::string deviceId;  // "default" means the system default
    bool hasSampleRate = false;
    int32_t sampleRate = 0;
    bool hasChannels = false;
    int32_t channels = 0;
    bool hasExclusive = false;
    bool exclusive = false;
    bool hasBufferFrames = false;
    int32_t bufferFrames = 0;
    bool hasBackend = false;
    std::string backend;
  };
  // The open (or lost) main device, as info reports it.
  struct DeviceFiguresDTO {
    std::string backend;           // "jack", "pulseaudio", ...
    std::string deviceId;          // id text
    std::string deviceName;
    std::string format;            // what the engine exchanges with the device: "f32"
    std::string internalFormat;    // the device's own format
    int32_t sampleRate = 48000;    // the engine's rate on this device
    int32_t channels = 2;
    int32_t nativeSampleRate = 0;  // the device's own rate; differs when the server resamples
    bool exclusive = false;
    int32_t bufferFrames = -1;     // -1: the device did not say
    int32_t periodFrames = -1;
  };

  explicit MainDevice(AudioCore& core);
  ~MainDevice();
  MainDevice(const MainDevice&) = delete;
  MainDevice& operator=(const MainDevice&) = delete;

  // Request threads; take `mutex` for short steps only and wait for a sound server no longer than
  // the device layer's deadline. `list` also works on an engine that was built but not started
  // (the device-listing mode). `configure` may reopen the device (voices end) and then rolls back
  // to the previous one when the new one fails: it answers within two open bounds.
  bool list(std::vector<DeviceDTO>& out, EngineError& error);
  bool configure(const DeviceRequest& request, EngineError& error);
  // Any thread but the audio thread; takes `mutex`: the figures, none when no device state exists.
  std::optional<DeviceFiguresDTO> currentFigures() const;
  // Any thread but the audio thread; takes `mutex`: whether a device state exists (open, being
  // reopened, or lost and not yet closed).
  bool exists() const;
  // Request thread (start): opens and starts the device from the engine's options.
  bool open(EngineError& error);
  // Request thread (stop); takes `mutex` briefly: stops and releases the device and its context,
  // and makes an open in progress install nothing. Never waits for a sound server.
  void close();
  // Background thread; try-locks `mutex`: stops a lost device and stands in once for the audio
  // thread. Leaves `lostPending` raised when the lock was busy, for the next pass to retry.
  void drainLost();
  // Background thread: when a loss was recorded since the last pass, reports it (fail), asks for
  // the device-lost stop of every voice and drains the device once.
  void reportLoss();
  // Background thread, or the configuring thread when a rollback fails: records the failure text
  // and sends the "device" error event to the engine's event callback on the calling thread.
  void fail(const std::string& text);
  // Background thread, with the periodic health checks; try-locks `mutex`. A stream that reads
  // stopped (failed, or its callbacks silent for DeviceStream::kSilentLossMs) is lost; a silence
  // that ends sooner is a stall, which the stream counts itself.
  void checkHealth();
  // Request thread (simulateDeviceNotification on the silent and offline backends): what the
  // device's notification callback does for a notification of that type; `deliberate`: as if the
  // engine itself were stopping the stream, so a stop is no loss.
  void simulateNotification(NotificationType type, bool deliberate);
  // Any thread but the audio thread; takes `errorMutex`: forgets the recorded failure while the
  // device runs.
  void clearError();
  // Notification thread, health check, simulated notifications; takes `errorMutex`: records a
  // loss with its message and wakes the background thread, which reports it on its next pass.
  void recordLoss(const char* message);

  // Any thread; never blocks: the stream runs (opened, started and not lost).
  bool isRunning() const { return running.load(std::memory_order_acquire); }
  // Any thread; never blocks: a lost device still waits to be drained (the background thread found
  // the device mutex busy and retries on its next pass).
  bool drainPending() const { return lostPending.load(std::memory_order_acquire); }
  // Any thread but the audio thread; takes `errorMutex`: the last failure text, empty when none
  // is recorded (info reports it as its last error).
  std::string lastError() const;
  // Any thread but the audio thread; takes `mutex`: the engine's backend option, which a configure
  // rewrites under it.
  std::string backendOption() const;
  // Stalls of the sound server that the device survived: its callbacks went silent for longer than
  // DeviceStream::kStallNoticeMs (or its buffer) and came back before DeviceStream::kSilentLossMs.
  struct StallsDTO {
    uint64_t count = 0;
    double longestMs = 0.0;
  };
  // Any thread; never blocks.
  StallsDTO stalls() const;

private:
  struct State;  // the open (or lost) device: context, stream and figures

  // No lock held: opens and starts a device with `options` within one open bound and installs it,
  // unless the engine stopped since `openedIn` (the close count when the caller began).
  bool openDevice(const EngineOptions& options, uint64_t openedIn, EngineError& error);
  // No lock held, the old device taken out (configure): drains the ring on this thread, then opens
  // the device with `next`, else with `previous`.
  bool reopen(const EngineOptions& next, const EngineOptions& previous, uint64_t openedIn, EngineError& error);
  // Device thread; never locks, allocates or waits: the core renders, nothing else.
  static void render(void* user, float* out, int32_t frames);
  // The device context's notification thread: records a loss, nothing else.
  static void notify(void* user, NotificationType type);

  // Guards the device state and the fields said to be under it; held for short steps only.
  mutable std::mutex mutex;
  // The stream runs. Raised by open; lowered by close and reopen (under `mutex`) and by the loss
  // paths, which exchange it so that one loss is reported once. Read lock-free by any thread.
  std::atomic<bool> running{false};
  // The engine itself is stopping the stream (close, reopen, drain, a simulated deliberate stop):
  // a stop notification then is no loss.
  std::atomic<bool> closing{false};
  // A recorded loss waits for the background thread (recordLoss raises it, reportLoss clears it).
  std::atomic<bool> failed{false};
  // Background thread only (read by drainPending): a lost device still has to be drained.
  std::atomic<bool> lostPending{false};
  // Guards errorText and hasError; taken alone, or under `mutex`.
  mutable std::mutex errorMutex;
  std::string errorText;  // the last failure text
  bool hasError = false;

  // Counted by every stream this device opens, on its device thread; read by any (info).
  StreamStalls stallCounts;

  AudioCore& core;               // built before this, stopped before this goes
  std::unique_ptr<State> state;  // under `mutex`
  // Closes so far (under `mutex`): an open begun before the last close installs nothing.
  uint64_t closes = 0;
  // The stream an open is starting now, with no lock held (under `mutex`): close silences it.
  DeviceStream* starting = nullptr;
  // A configure is between taking the old device out and installing the new one: it, not the
  // background thread, stands in for the audio thread meanwhile.
  std::atomic<bool> reopening{false};
  // One configure at a time (`configuring`, under `configureMutex`); a second waits one open bound
  // for it, then gives up.
  std::mutex configureMutex;
  std::condition_variable configureDone;
  bool configuring = false;
};

} // namespace ku
