#pragma once
// Private to the adapter's own sources: the pieces of the library that the context, playback and
// capture devices share. Everything here runs on a context's notification thread unless it says
// otherwise.

#include <soundio/soundio.h>

#include <cstdint>
#include <string>

#include "engine/backend/backend_context.h"
#include "engine/backend/device_stream.h"

namespace ku {

// "u8", "s16", "s24", "s32", "f32" or "unknown".
const char* sampleFormatText(SoundIoFormat format);

// Picks the device to open: `id` empty means the backend's default device of that aim. With
// `exclusive`, the raw variant of that id. Returns a referenced device (the caller unrefs it), or
// null with NoSuchDevice (no device has that id) or Failed (no default, no raw variant) and the
// library's text.
SoundIoDevice* pickDevice(SoundIo* soundio, DeviceAim aim, const std::string& id, bool exclusive,
                          OpenResult& result, std::string& libraryText);

// Whether the device list holds a device of that aim and id (either variant). Notification thread.
bool deviceListed(SoundIo* soundio, DeviceAim aim, const std::string& id);

// The stream rate for a requested rate (below 1: the device's own), moved to the nearest rate the
// device offers: the library does not resample, so an unsupported rate would fail the open.
int32_t streamRate(const SoundIoDevice* device, int32_t requested);

// The layout for a requested channel count (below 1: the device's own). False when the count cannot
// be expressed (more channels than the library carries).
bool streamLayout(const SoundIoDevice* device, int32_t requested, SoundIoChannelLayout& layout);

// Figures common to both directions, from the device and the opened stream's rate, channels and
// actual software latency.
void fillFigures(const SoundIoDevice* device, int32_t rate, int32_t channels, double latencySeconds,
                 AudioBackend backend, StreamFigures& figures);

// The library's calls for each direction of stream, for DeviceStream's shared open, start and stop.
// Playback asks three periods of buffering; capture one, so that blocks arrive a period apart.
struct PlaybackCalls {
  using Stream = SoundIoOutStream;
  static constexpr DeviceAim kAim = DeviceAim::Playback;
  static constexpr int32_t kPeriods = 3;
  static constexpr const char* kName = "ostrel-audio";  // JACK's client name, PulseAudio's stream name
  static Stream* create(SoundIoDevice* device) { return soundio_outstream_create(device); }
  static void setCallbacks(Stream* stream);  // defined beside PlaybackDevice
  static int open(Stream* stream) { return soundio_outstream_open(stream); }
  static int start(Stream* stream) { return soundio_outstream_start(stream); }
  static void destroy(Stream* stream) { soundio_outstream_destroy(stream); }
};

struct CaptureCalls {
  using Stream = SoundIoInStream;
  static constexpr DeviceAim kAim = DeviceAim::Capture;
  static constexpr int32_t kPeriods = 1;
  static constexpr const char* kName = "ostrel-audio-capture";
  static Stream* create(SoundIoDevice* device) { return soundio_instream_create(device); }
  static void setCallbacks(Stream* stream);  // defined beside CaptureDevice
  static int open(Stream* stream) { return soundio_instream_open(stream); }
  static int start(Stream* stream) { return soundio_instream_start(stream); }
  static void destroy(Stream* stream) { soundio_instream_destroy(stream); }
};

} // namespace ku
