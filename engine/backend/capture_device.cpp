#include "engine/backend/capture_device.h"

#include <algorithm>
#include <cstring>

#include "engine/backend/device_library_bridge.h"

namespace ku {
namespace {

CaptureDevice* deviceOf(SoundIoInStream* stream) {
  return static_cast<CaptureDevice*>(static_cast<DeviceStream*>(stream->userdata));
}

float sampleAt(const SoundIoChannelArea& area, int frame) {
  return *reinterpret_cast<const float*>(area.ptr + static_cast<ptrdiff_t>(area.step) * frame);
}

} // namespace

void CaptureCalls::setCallbacks(SoundIoInStream* stream) {
  stream->read_callback = CaptureDevice::readCallback;
  stream->error_callback = CaptureDevice::errorCallback;
}

CaptureDevice::CaptureDevice(BackendContext& ctx, const CaptureConfig& config)
    : DeviceStream(ctx, config), capture(config.capture) {}

CaptureDevice::~CaptureDevice() { stop(); }

OpenResult CaptureDevice::open(BackendContext& context, const CaptureConfig& config,
                               std::unique_ptr<CaptureDevice>& out, std::string& libraryText) {
  std::unique_ptr<CaptureDevice> self(new CaptureDevice(context, config));
  const OpenResult result = self->openStream<CaptureCalls>(config, self->stream, libraryText);
  if (result == OpenResult::Opened) out = std::move(self);
  return result;
}

bool CaptureDevice::start(std::string& libraryText) {
  if (startStream<CaptureCalls>(stream, libraryText)) return true;
  stop();
  return false;
}

void CaptureDevice::stop() { stopStream<CaptureCalls>(stream); }

// Device thread; never locks, allocates or waits. Reads everything the server has (JACK delivers
// exactly one period, which must be read whole). Before start and while stopping it drops what it
// reads and calls nobody.
void CaptureDevice::readCallback(SoundIoInStream* stream, int, int frameCountMax) {
  CaptureDevice* self = deviceOf(stream);
  const int channels = stream->layout.channel_count;
  const bool live = self->delivering();
  int left = frameCountMax;
  while (left > 0) {
    int frames = live ? std::min(left, self->scratchFrames) : left;
    SoundIoChannelArea* areas = nullptr;
    if (soundio_instream_begin_read(stream, &areas, &frames) != SoundIoErrorNone || frames <= 0) break;
    if (live) {
      float* out = self->scratch.get();
      if (areas == nullptr) {
        std::memset(out, 0, sizeof(float) * static_cast<size_t>(frames) * static_cast<size_t>(channels));
      } else {
        for (int f = 0; f < frames; ++f) {
          for (int c = 0; c < channels; ++c) *out++ = sampleAt(areas[c], f);
        }
      }
      self->capture(self->user, self->scratch.get(), frames);
    }
    if (soundio_instream_end_read(stream) != SoundIoErrorNone) break;
    left -= frames;
  }
  if (live) self->noteCallback();
}

// A library thread: the stream is dead and must be destroyed; the notification thread reports it.
void CaptureDevice::errorCallback(SoundIoInStream* stream, int) { deviceOf(stream)->noteFailure(); }

} // namespace ku
