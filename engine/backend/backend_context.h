#pragma once
// The adapter between the engine and the audio device library (libsoundio). Everything that opens
// a device goes through it: the main device, the extra outputs, the live inputs and the timecode
// listener. Nothing outside engine/backend/ includes the library.
//
// One BackendContext is one connection to one sound system (JACK, PulseAudio, ALSA, ...). It owns
// a notification thread that waits for the library's events and is the only thread that touches the
// library's context: device lists, opening, starting and destroying streams all run on it (the
// library swaps and frees its device list while it handles events, so a list read on another
// thread could read freed memory). Control threads hand it a job and wait; the wait is short.
//
// What the notification thread reports to streams: a stream error, a disconnected backend or a
// device list that no longer holds the stream's device as "stopped", any other change of the
// device list as "rerouted" (see device_stream.h).

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/backend/device_stream.h"

struct SoundIo;

namespace ku {

// The sound systems a backend name can select. Asio is a name only: no context is made for it.
// Dummy is the library's device-free backend; no backend name selects it.
enum class AudioBackend : int32_t { None, Jack, PulseAudio, Alsa, CoreAudio, Wasapi, Dummy, Asio };

// The text of a backend in messages: "jack", "pulseaudio", "alsa", "coreaudio", "wasapi", "asio";
// the device-free backend is "silent"; anything else "unknown".
const char* audioBackendText(AudioBackend backend);

// One device of a list. A device that the library offers both shared and raw (exclusive access,
// ALSA `hw`) appears once, with `hasRawVariant` set.
struct AudioDeviceInfo {
  std::string id;                    // the library's id (may be empty)
  std::string name;
  bool isDefault = false;            // the backend's default device of this aim
  bool hasRawVariant = false;        // the device can be opened exclusively
  bool probed = false;               // the library could read its formats, rates and layouts
  int32_t channels = 0;              // its current channel count (its first layout's when unknown)
  int32_t maxChannels = 0;           // the largest channel count it offers
  int32_t sampleRate = 0;            // its current rate, 0 when unknown
  std::vector<int32_t> sampleRates;  // every range bound and the current rate, ascending, no repeats
  std::vector<std::string> formats;  // "u8", "s16", "s24", "s32", "f32" or "unknown", first seen first
};

class BackendContext {
public:
  // Any control thread; blocks while the backend connects. Null when it does not connect, with the
  // library's result text in `error` (a backend this build lacks gives "backend unavailable").
  static std::unique_ptr<BackendContext> connect(AudioBackend backend, std::string& error);
  // Control thread; stops the notification thread and closes the connection. Every stream opened
  // on the context must be destroyed first.
  ~BackendContext();
  BackendContext(const BackendContext&) = delete;
  BackendContext& operator=(const BackendContext&) = delete;

  AudioBackend backend() const { return kind; }

  // Any control thread; blocks while the notification thread reads the list. False with the
  // library's text when the list cannot be read (for example after the server went away).
  bool listDevices(DeviceAim aim, std::vector<AudioDeviceInfo>& out, std::string& error);

private:
  friend class DeviceStream;
  friend class PlaybackDevice;
  friend class CaptureDevice;

  BackendContext() = default;
  // Control thread: runs `job` on the notification thread and waits for it (inline when called on
  // the notification thread itself).
  void run(const std::function<void()>& job);
  // Any thread; never blocks for long: the notification thread looks at jobs, failures and events.
  void wake();
  void eventLoop();
  void deliverNotifications();  // notification thread
  void attach(DeviceStream* stream);
  void detach(DeviceStream* stream);
  static void onBackendDisconnect(SoundIo* soundio, int error);
  static void onDevicesChange(SoundIo* soundio);

  SoundIo* soundio = nullptr;
  AudioBackend kind = AudioBackend::None;
  std::thread eventThread;

  // The job hand-over. One job at a time; `jobMutex` also guards `closing` and `exited`.
  std::mutex jobMutex;
  std::condition_variable jobCondition;
  const std::function<void()>* job = nullptr;
  bool jobTaken = false;
  bool jobDone = false;
  bool closing = false;
  bool exited = false;

  // Set by the library's callbacks on the notification thread, read by streams on any thread.
  std::atomic<bool> disconnected{false};
  std::atomic<bool> devicesChanged{false};

  // Streams that receive notifications. Held while delivering, so detach waits for a delivery in
  // progress. Order: streamsMutex, then whatever a notify callback takes.
  std::mutex streamsMutex;
  std::vector<DeviceStream*> streams;
};

} // namespace ku
