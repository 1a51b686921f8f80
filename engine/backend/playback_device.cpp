#include "engine/backend/playback_device.h"

#include <algorithm>

#include "engine/backend/device_library_bridge.h"

namespace ku {
namespace {

PlaybackDevice* deviceOf(SoundIoOutStream* stream) {
  return static_cast<PlaybackDevice*>(static_cast<DeviceStream*>(stream->userdata));
}

float& sampleAt(const SoundIoChannelArea& area, int frame) {
  return *reinterpret_cast<float*>(area.ptr + static_cast<ptrdiff_t>(area.step) * frame);
}

} // namespace

void PlaybackCalls::setCallbacks(SoundIoOutStream* stream) {
  stream->write_callback = PlaybackDevice::writeCallback;
  stream->error_callback = PlaybackDevice::errorCallback;
}

PlaybackDevice::PlaybackDevice(BackendContext& ctx, const PlaybackConfig& config)
    : DeviceStream(ctx, config), render(config.render) {}

PlaybackDevice::~PlaybackDevice() { stop(); }

OpenResult PlaybackDevice::open(BackendContext& context, const PlaybackConfig& config,
                                std::unique_ptr<PlaybackDevice>& out, std::string& libraryText) {
  std::unique_ptr<PlaybackDevice> self(new PlaybackDevice(context, config));
  const OpenResult result = self->openStream<PlaybackCalls>(config, self->stream, libraryText);
  if (result == OpenResult::Opened) out = std::move(self);
  return result;
}

bool PlaybackDevice::start(std::string& libraryText) {
  if (startStream<PlaybackCalls>(stream, libraryText)) return true;
  stop();
  return false;
}

void PlaybackDevice::stop() { stopStream<PlaybackCalls>(stream); }

// Device thread; never locks, allocates or waits. Writes every frame the server asks for (JACK
// wants exactly that many; PulseAudio and ALSA take up to their buffer). Before start and while
// stopping it writes silence and calls nobody.
void PlaybackDevice::writeCallback(SoundIoOutStream* stream, int, int frameCountMax) {
  PlaybackDevice* self = deviceOf(stream);
  const int channels = stream->layout.channel_count;
  const bool live = self->delivering();
  int left = frameCountMax;
  while (left > 0) {
    int frames = live ? std::min(left, self->scratchFrames) : left;
    SoundIoChannelArea* areas = nullptr;
    if (soundio_outstream_begin_write(stream, &areas, &frames) != SoundIoErrorNone || frames <= 0) break;
    if (live) {
      self->render(self->user, self->scratch.get(), frames);
      const float* in = self->scratch.get();
      for (int f = 0; f < frames; ++f) {
        for (int c = 0; c < channels; ++c) sampleAt(areas[c], f) = *in++;
      }
    } else {
      for (int f = 0; f < frames; ++f) {
        for (int c = 0; c < channels; ++c) sampleAt(areas[c], f) = 0.0f;
      }
    }
    if (soundio_outstream_end_write(stream) != SoundIoErrorNone) break;
    left -= frames;
  }
  if (live) self->noteCallback();
}

// A library thread: the stream is dead and must be destroyed; the notification thread reports it.
void PlaybackDevice::errorCallback(SoundIoOutStream* stream, int) { deviceOf(stream)->noteFailure(); }

} // namespace ku
