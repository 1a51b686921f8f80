#pragma once
// The timecode listener: decodes one channel of a capture device on the device's callback thread
// and queues the frames for readers.
//
// Threads:
//  - request threads call listen(), close(), description() (under `mutex`) and drain();
//  - the capture device's thread runs the capture callback, which never locks or allocates.
// The frames travel in an SpscQueue: the callback is its producer, drain() its consumer.
// Requests from several connections may drain at once, so drain() serialises its callers on its
// own `drainMutex`: the ring keeps exactly one consumer at a time, and the callback (the
// producer) never touches that mutex. listen() and close() release a device only after its
// callbacks have stopped, and replace the decoder only while no device runs, so the callback
// reads the decoder and the channel layout without a lock; `listening` is cleared first.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "common/spsc_queue.h"
#include "backend/audio_backend.h"
#include "timecode/ltc_decoder.h"
#include "timecode/ltc_frame.h"

namespace ku {

// The device layer under the listener: one context on the system's default backends and at most
// one capture device opened on it. Request threads; may block.
class LtcCaptureDevice {
public:
  // Device thread: n interleaved 32-bit float frames of the device's channel count.
  using Callback = void (*)(void* user, const float* interleaved, int32_t frames);

  virtual ~LtcCaptureDevice() = default;
  // Connects the context; false when no backend connects.
  virtual bool connect() = 0;
  // The capture devices by id text and name, in enumeration order; false when the enumeration
  // fails.
  virtual bool captureDevices(std::vector<NamedInput>& devices) = 0;
  // Opens the capture device at `index` of captureDevices (-1: the default input) in 32-bit float
  // at its native channel count and sample rate, delivering blocks to callback(user, ...).
  virtual bool open(int32_t index, Callback callback, void* user, int32_t& channels,
                    int32_t& sampleRate) = 0;
  virtual bool start() = 0;
  // Stops the callbacks (no callback runs once this returns), then releases the device and the
  // context. Safe to call in any state.
  virtual void release() = 0;
  // Any thread; never blocks: a started device stopped on its own (its source or its server went
  // away). It delivers nothing more until it is opened again.
  virtual bool stopped() const { return false; }
};

// Makes an unconnected device layer on the system's default backends.
using LtcCaptureFactory = std::unique_ptr<LtcCaptureDevice> (*)();
std::unique_ptr<LtcCaptureDevice> makeSystemCaptureDevice();
// The clock that stamps captured frames, in milliseconds (the steady clock); called on the
// device's thread, so it never locks, allocates or waits.
using LtcClock = double (*)();

class LtcInput {
public:
  static constexpr uint64_t kQueueSize = 256;

  explicit LtcInput(LtcCaptureFactory factory = makeSystemCaptureDevice, LtcClock clock = steadyNowMs);
  ~LtcInput();
  LtcInput(const LtcInput&) = delete;
  LtcInput& operator=(const LtcInput&) = delete;

  // Request threads; takes the mutex and may block while a device opens, one device open bound
  // at most (backend/device_work.h).
  // Opens the capture device whose id text is `name`, or the only one whose name it is (empty:
  // the default input), and listens to `channel`.
  bool listen(const std::string& name, int32_t channel, std::string& error);
  // Request threads; takes the mutex. Stops listening; decoded frames stay queued.
  void close();
  // Request threads; takes drainMutex only. Removes and returns the oldest queued frames, at
  // most `limit`, in decoding order.
  std::vector<LtcDecoded> drain(int32_t limit);
  // Request threads; takes the mutex. The device label and channel, empty when closed; when the
  // device stopped on its own, followed by why.
  std::string description() const;
  // Request threads; never waits (a listen in progress answers from the flag alone). False once
  // the device stopped on its own.
  bool isListening() const;

  // Device thread; never locks or allocates. The capture callback handed to the device layer.
  static void captureCallback(void* user, const float* interleaved, int32_t frames);

private:
  void capture(const float* interleaved, int32_t frames);
  void releaseDevice();

  LtcCaptureFactory factory;
  LtcClock clock;
  std::unique_ptr<LtcCaptureDevice> device;
  std::unique_ptr<LtcDecoder> decoder;

  SpscQueue<LtcDecoded, kQueueSize> frames;

  std::atomic<bool> listening{false};
  int32_t channel = 0;
  int32_t deviceChannels = 0;
  int32_t rate = 48000;
  // The capture callback's time line (`clock`, ms): where the last chunk ended (-1: none yet),
  // and the smallest recent lag of a chunk's arrival behind it.
  double timelineEndMs = -1.0;
  double lagFloorMs = 0.0;
  std::string descriptionText;  // the label and the channel; empty when closed

  mutable std::mutex mutex;
  std::mutex drainMutex;
};

// Request threads; may block. The capture devices of the system's default backends as (id, name)
// pairs: the id text that listen opens by, and the device's name. False only when no backend
// connects.
bool ltcCaptureDevices(std::vector<std::pair<std::string, std::string>>& devices,
                       std::string& error, LtcCaptureFactory factory = makeSystemCaptureDevice);

} // namespace ku
