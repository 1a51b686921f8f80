#pragma once
// The engine's own layer over the sound servers' client libraries: libjack, libpulse and alsa-lib
// (backend/). Everything that opens a device goes through it: the main device, the extra
// outputs, the live inputs and the timecode listener. Nothing outside backend/ includes a
// sound-server header.
//
// One BackendContext is one connection to one sound system. It owns a notification thread that
// reports to the streams opened on it: a stream that failed (its device went away included) or a
// server that died or dropped us as "stopped", any other change of the device list as "rerouted"
// (see device_stream.h). No call into the context waits for a frozen server past the calling
// thread's deadline (device_work.h), and releases that could block finish on threads of their own.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "backend/device_stream.h"

namespace ku {

struct ContextSignals;
class BackendDriver;

// The sound systems a backend name can select. Asio is a name only: no context is made for it;
// CoreAudio and Wasapi do not exist on this platform and fail to connect. Timer is the layer's
// backend without a sound server (streams driven by a timer, for the layer's own tests); no backend
// name selects it.
enum class AudioBackend : int32_t { None, Jack, PulseAudio, Alsa, CoreAudio, Wasapi, Timer, Asio };

// The text of a backend in messages: "jack", "pulseaudio", "alsa", "coreaudio", "wasapi", "asio";
// "timer" for the timer backend; anything else "unknown".
const char* audioBackendText(AudioBackend backend);

// One device of a list. A device that can also be opened without conversion (exclusive access,
// ALSA `hw`) has `hasRawVariant` set.
struct AudioDeviceInfo {
  std::string id;                    // the backend's own device name (may be empty)
  std::string name;
  bool isDefault = false;            // the backend's default device of this aim
  bool hasRawVariant = false;        // the device can be opened exclusively
  bool probed = false;               // its formats, rates and channels could be read
  int32_t channels = 0;              // its current channel count
  int32_t maxChannels = 0;           // the largest channel count it offers
  int32_t sampleRate = 0;            // its current rate, 0 when unknown
  std::vector<int32_t> sampleRates;  // every range bound and the current rate, ascending, no repeats
  std::vector<std::string> formats;  // "u8", "s16", "s24", "s32", "f32" or "unknown", first seen first
};

class BackendContext {
public:
  // Any control thread; blocks while the backend connects, until the thread's deadline at most.
  // Null when it does not connect, with the reason in `error` (a backend this platform lacks gives
  // "backend unavailable", a server that does not answer in time kServerTooSlowText).
  static std::unique_ptr<BackendContext> connect(AudioBackend backend, std::string& error);
  // Control thread; stops the notification thread and closes the connection without waiting for
  // the server. Every stream opened on the context must be destroyed first.
  ~BackendContext();
  BackendContext(const BackendContext&) = delete;
  BackendContext& operator=(const BackendContext&) = delete;

  AudioBackend backend() const { return kind; }

  // Any control thread; blocks while the server answers, until the thread's deadline at most. False
  // with the reason when the list cannot be read (for example after the server went away).
  bool listDevices(DeviceAim aim, std::vector<AudioDeviceInfo>& out, std::string& error);

private:
  friend class DeviceStream;

  BackendContext() = default;
  void eventLoop();              // notification thread
  void deliverNotifications();  // notification thread
  void attach(DeviceStream* stream);
  void detach(DeviceStream* stream);

  AudioBackend kind = AudioBackend::None;
  std::shared_ptr<ContextSignals> signals;
  // Shared with device work still running on it; released by whichever lets it go last.
  std::shared_ptr<BackendDriver> driver;
  std::thread eventThread;

  // Streams that receive notifications. Held while delivering, so detach waits for a delivery in
  // progress. Order: streamsMutex, then whatever a notify callback takes.
  std::mutex streamsMutex;
  std::vector<DeviceStream*> streams;
};

} // namespace ku
