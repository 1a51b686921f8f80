#include "timecode/ltc_input.h"

#include <algorithm>

#include "common/clock.h"
#include "backend/audio_backend.h"
#include "backend/capture_device.h"
#include "backend/device_work.h"

namespace ku {
namespace {

// The device layer on the engine's audio-backend adapter: a context on the "auto" list (JACK, then
// PulseAudio, then ALSA; the first that connects wins) and one capture stream on it. The adapter
// already hands each block over as interleaved 32-bit float on the device's thread, so the
// listener's callback is passed straight through. Request threads; may block.
class SystemCaptureDevice final : public LtcCaptureDevice {
public:
  bool connect() override {
    std::string text;
    return initBackendContext("auto", context, backend, text);
  }

  bool captureDevices(std::vector<NamedInput>& devices) override {
    devices.clear();
    ids.clear();
    std::vector<AudioDeviceInfo> list;
    std::string text;
    if (!context || !context->listDevices(DeviceAim::Capture, list, text)) return false;
    for (AudioDeviceInfo& info : list) {
      devices.push_back({deviceIdToString(info.id, backend), info.name});
      ids.push_back(std::move(info.id));
    }
    return true;
  }

  bool open(int32_t index, Callback callback, void* user, int32_t& channels, int32_t& sampleRate) override {
    if (!context || index >= static_cast<int32_t>(ids.size())) return false;
    CaptureConfig config;
    if (index >= 0) config.deviceId = ids[static_cast<size_t>(index)];  // else the default input
    config.capture = callback;  // rate and channels stay 0: the device's own
    config.user = user;
    std::string text;
    if (CaptureDevice::open(*context, config, stream, text) != OpenResult::Opened) return false;
    channels = stream->figures().channels;
    sampleRate = stream->figures().sampleRate;
    return true;
  }

  bool start() override {
    std::string text;
    return stream && stream->start(text);
  }

  bool stopped() const override { return stream && stream->state() != StreamState::Started; }

  void release() override {
    stream.reset();  // waits until the device thread has left the callback for good
    context.reset();
    ids.clear();
  }

private:
  std::unique_ptr<BackendContext> context;
  AudioBackend backend = AudioBackend::None;
  std::unique_ptr<CaptureDevice> stream;  // declared after the context: destroyed before it
  std::vector<std::string> ids;  // the library's ids of the last captureDevices, in its order
};

// How fast the smallest recent lag of the chunks behind their time line forgets (per ms of audio),
// the largest steady move of the line (per ms of audio), and the lag that moves it at once.
constexpr double kLagFloorRise = 0.01;
constexpr double kMaxDriftStep = 0.005;
constexpr double kCatchUpMs = 200.0;
constexpr double kMaxAheadMs = 5.0;  // how far a stamp may run ahead of its chunk's arrival

std::string channelText(int32_t channel) { return std::to_string(static_cast<int64_t>(channel) + 1); }

} // namespace

std::unique_ptr<LtcCaptureDevice> makeSystemCaptureDevice() {
  return std::make_unique<SystemCaptureDevice>();
}

LtcInput::LtcInput(LtcCaptureFactory makeDevice, LtcClock stampClock) : factory(makeDevice), clock(stampClock) {}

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
  DeviceDeadline deadline;  // one bound for the device's connect, list, open and start

  std::unique_ptr<LtcCaptureDevice> opened = factory();
  if (!opened->connect()) {
    opened->release();
    error = "no audio system to listen on";
    return false;
  }

  std::string deviceLabel = "the default input";
  int32_t index = -1;
  if (!name.empty()) {
    std::vector<NamedInput> devices;
    if (!opened->captureDevices(devices)) devices.clear();  // a failed enumeration finds no input
    index = findInput(devices, name, error);
    if (index < 0) {
      opened->release();
      return false;
    }
    deviceLabel = inputLabel(devices, index);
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
  timelineEndMs = -1.0;
  lagFloorMs = 0.0;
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
  out.reserve(std::min<uint64_t>(frames.size(), static_cast<uint64_t>(limit)));
  LtcDecoded frame;
  while (out.size() < static_cast<size_t>(limit) && frames.pop(frame)) out.push_back(frame);
  return out;
}

std::string LtcInput::description() const {
  std::lock_guard<std::mutex> lock(mutex);
  if (listening.load(std::memory_order_acquire) && device && device->stopped()) {
    return descriptionText + " (stopped: the input or its sound server went away)";
  }
  return descriptionText;
}

bool LtcInput::isListening() const {
  if (!listening.load(std::memory_order_acquire)) return false;
  std::unique_lock<std::mutex> lock(mutex, std::try_to_lock);
  return !lock.owns_lock() || !(device && device->stopped());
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
  // Stamps follow the samples, not the callbacks: a device may hand one block over in several
  // chunks back to back, and stamping each chunk as ending "now" would put later frames before
  // earlier ones. Each chunk ends where the previous one ended plus its own length. The time line
  // is kept on the earliest arrivals seen lately (the chunks that came without delay), moving by
  // at most 0.5 % of each chunk either way, at once when it is far behind (samples were lost), and
  // never more than a few milliseconds after the moment a chunk arrives (audio cannot arrive
  // before it was heard: such a chunk has its frames drawn closer together).
  const double now = clock();
  const double chunkMs = static_cast<double>(frameCount) * 1000.0 / rate;
  double end = now;
  if (timelineEndMs >= 0.0) {
    end = timelineEndMs + chunkMs;
    lagFloorMs = std::min(now - end, lagFloorMs + chunkMs * kLagFloorRise);
    if (lagFloorMs > kCatchUpMs) {
      end += lagFloorMs;
      lagFloorMs = 0.0;
    } else {
      const double step = std::clamp(lagFloorMs, -chunkMs * kMaxDriftStep, chunkMs * kMaxDriftStep);
      end += step;
      lagFloorMs -= step;
    }
    end = std::min(end, now + kMaxAheadMs);
  }
  const double start = timelineEndMs >= 0.0 ? std::max(timelineEndMs, end - chunkMs) : end - chunkMs;
  const double spacing = (end - start) / frameCount;
  timelineEndMs = end;
  decoder->process(interleaved + channel, frameCount, deviceChannels,
                   [&](const LtcDecoded& decoded, int64_t k) {
                     LtcDecoded stamped = decoded;
                     stamped.atMs = end - static_cast<double>(frameCount - 1 - k) * spacing;
                     frames.push(stamped);  // a full queue drops the new frame: readers see the oldest
                   });
}

bool ltcCaptureDevices(std::vector<std::pair<std::string, std::string>>& devices, std::string& error,
                       LtcCaptureFactory factory) {
  devices.clear();
  DeviceDeadline deadline;
  std::unique_ptr<LtcCaptureDevice> context = factory();
  if (!context->connect()) {
    context->release();
    error = "no audio system to list inputs on";
    return false;
  }
  std::vector<NamedInput> named;
  if (context->captureDevices(named)) {
    for (NamedInput& input : named) devices.emplace_back(std::move(input.id), std::move(input.name));
  }
  context->release();
  return true;
}

} // namespace ku
