#include "timecode/ltc_input.h"

#include <algorithm>

#include "common/clock.h"

namespace ku {
namespace {

// TODO(lead): wire this device layer to the engine's audio-backend adapter (engine/backend/)
// when it is merged. The adapter gives everything needed:
//   connect()      - a fresh context on the system's default backends ("auto": JACK, then
//                    PulseAudio, then ALSA; the first that connects wins);
//   captureNames() - the input devices of that context, by name, in enumeration order;
//   open()         - the input device at that index (or the default input for -1) as a 32-bit
//                    float capture stream at the device's native channel count and sample rate,
//                    its read callback handing each block interleaved to callback(user, ...);
//   start()        - starts the stream;
//   release()      - destroys the stream (its callbacks stop), then the context.
// Until then no backend connects, so listening and listing fail with their "no audio system"
// texts.
class SystemCaptureDevice final : public LtcCaptureDevice {
public:
  bool connect() override { return false; }
  bool captureNames(std::vector<std::string>&) override { return false; }
  bool open(int32_t, Callback, void*, int32_t&, int32_t&) override { return false; }
  bool start() override { return false; }
  void release() override {}
};

std::string channelText(int32_t channel) { return std::to_string(static_cast<int64_t>(channel) + 1); }

} // namespace

std::unique_ptr<LtcCaptureDevice> makeSystemCaptureDevice() {
  return std::make_unique<SystemCaptureDevice>();
}

LtcInput::LtcInput(LtcCaptureFactory makeDevice) : factory(makeDevice) {}

LtcInput::~LtcInput() { close(); }

void LtcInput::releaseDevice() {
  listening.store(false, std::memory_order_release);
  if (device) {
    device->release();  // no callback runs once this returns
    device.reset();
  }
}

void LtcInput::close() {
  std::lock_guard<std::mutex> lock(mutex);
  releaseDevice();
  descriptionText.clear();
}

bool LtcInput::listen(const std::string& name, int32_t wantedChannel, std::string& error) {
  std::lock_guard<std::mutex> lock(mutex);
  releaseDevice();
  descriptionText.clear();

  std::unique_ptr<LtcCaptureDevice> opened = factory();
  if (!opened->connect()) {
    opened->release();
    error = "no audio system to listen on";
    return false;
  }

  std::string deviceLabel = "the default input";
  int32_t index = -1;
  if (!name.empty()) {
    std::vector<std::string> names;
    if (opened->captureNames(names)) {
      // Several devices may share a name; the last one listed wins.
      for (size_t i = 0; i < names.size(); ++i) {
        if (names[i] == name) index = static_cast<int32_t>(i);
      }
    }
    if (index < 0) {
      opened->release();
      error = "no input named \"" + name + "\"";
      return false;
    }
    deviceLabel = name;
  }

  int32_t channels = 0;
  int32_t sampleRate = 0;
  if (!opened->open(index, &LtcInput::captureCallback, this, channels, sampleRate)) {
    opened->release();
    error = "could not open " + deviceLabel;
    return false;
  }
  if (wantedChannel < 0 || wantedChannel >= channels) {
    opened->release();
    error = deviceLabel + " has no channel " + channelText(wantedChannel);
    return false;
  }

  // No device runs here, so the callback's state can change without a lock.
  channel = wantedChannel;
  deviceChannels = channels;
  rate = sampleRate;
  decoder = std::make_unique<LtcDecoder>(sampleRate);
  descriptionText = deviceLabel + ", channel " + channelText(wantedChannel);
  device = std::move(opened);
  listening.store(true, std::memory_order_release);

  if (!device->start()) {
    releaseDevice();
    error = "could not start " + deviceLabel;
    return false;
  }
  return true;
}

std::vector<LtcDecoded> LtcInput::drain(int32_t limit) {
  std::vector<LtcDecoded> out;
  if (limit <= 0) return out;
  std::lock_guard<std::mutex> lock(drainMutex);
  uint64_t read = readCount.load(std::memory_order_relaxed);
  const uint64_t waiting = writeCount.load(std::memory_order_acquire) - read;
  const uint64_t count = std::min<uint64_t>(waiting, static_cast<uint64_t>(limit));
  out.reserve(count);
  for (uint64_t i = 0; i < count; ++i) out.push_back(frames[(read + i) % kQueueSize]);
  read += count;
  readCount.store(read, std::memory_order_release);
  return out;
}

std::string LtcInput::description() const {
  std::lock_guard<std::mutex> lock(mutex);
  return descriptionText;
}

void LtcInput::captureCallback(void* user, const float* interleaved, int32_t frameCount) {
  if (user == nullptr) return;
  static_cast<LtcInput*>(user)->capture(interleaved, frameCount);
}

void LtcInput::capture(const float* interleaved, int32_t frameCount) {
  if (interleaved == nullptr || frameCount < 1 || !listening.load(std::memory_order_acquire) ||
      deviceChannels < 1 || !decoder) {
    return;
  }
  // The block is taken to end at the moment of the callback.
  const double now = steadyNowMs();
  const double msPerFrame = 1000.0 / rate;
  uint64_t write = writeCount.load(std::memory_order_relaxed);
  decoder->process(interleaved + channel, frameCount, deviceChannels,
                   [&](const LtcDecoded& decoded, int64_t k) {
                     // A full queue drops the new frame: readers see the oldest ones.
                     if (write - readCount.load(std::memory_order_acquire) >= kQueueSize) return;
                     LtcDecoded& slot = frames[write % kQueueSize];
                     slot = decoded;
                     slot.atMs = now - static_cast<double>(frameCount - 1 - k) * msPerFrame;
                     ++write;
                     writeCount.store(write, std::memory_order_release);
                   });
}

bool ltcCaptureDevices(std::vector<std::pair<std::string, std::string>>& devices, std::string& error,
                       LtcCaptureFactory factory) {
  devices.clear();
  std::unique_ptr<LtcCaptureDevice> context = factory();
  if (!context->connect()) {
    context->release();
    error = "no audio system to list inputs on";
    return false;
  }
  std::vector<std::string> names;
  if (context->captureNames(names)) {
    for (const std::string& name : names) devices.emplace_back(name, name);
  }
  context->release();
  return true;
}

} // namespace ku
