/*
 * Translates between the engine's stream requests and libsoundio's devices, formats, rates and
 * channel layouts. pickDevice() finds the device for a request and hands its reference to the
 * caller; streamRate() and streamLayout() fit the wanted rate and channel count to a device, and
 * fillFigures() describes the outcome. Lookups go by index, so the device list must not change
 * between reading a count or default index and fetching the device.
 */
#include "engine/backend/device_library_bridge.h"

#include <cmath>
#include <cstdlib>

namespace ku {

const char* sampleFormatText(SoundIoFormat format) {
  switch (format) {
    // Byte order is dropped from the name, and so is the sign of 8-bit samples.
    case SoundIoFormatS8:
    case SoundIoFormatU8: return "u8";
    case SoundIoFormatS16LE:
    case SoundIoFormatS16BE: return "s16";
    case SoundIoFormatS24LE:
    case SoundIoFormatS24BE: return "s24";
    case SoundIoFormatS32LE:
    case SoundIoFormatS32BE: return "s32";
    case SoundIoFormatFloat32LE:
    case SoundIoFormatFloat32BE: return "f32";
    default: return "unknown";
  }
}

namespace {

SoundIoDevice* deviceAt(SoundIo* soundio, DeviceAim aim, int index) {
  return aim == DeviceAim::Playback ? soundio_get_output_device(soundio, index)
                                    : soundio_get_input_device(soundio, index);
}

// The first device of that id and rawness, referenced; null when there is none.
SoundIoDevice* findDevice(SoundIo* soundio, DeviceAim aim, const std::string& id, bool raw) {
  const int count = aim == DeviceAim::Playback ? soundio_output_device_count(soundio)
                                               : soundio_input_device_count(soundio);
  for (int i = 0; i < count; ++i) {
    SoundIoDevice* device = deviceAt(soundio, aim, i);
    if (device == nullptr) continue;
    // A match is returned still holding the reference taken by deviceAt(); the others are released
    // as the scan passes them. A device without an id matches an empty one.
    if (device->is_raw == raw && id == (device->id != nullptr ? device->id : "")) return device;
    soundio_device_unref(device);
  }
  return nullptr;
}

} // namespace

SoundIoDevice* pickDevice(SoundIo* soundio, DeviceAim aim, const std::string& id, bool exclusive,
                          OpenResult& result, std::string& libraryText) {
  // Brings the library's device list up to date; the indexes used below refer to that list.
  soundio_flush_events(soundio);
  std::string wanted = id;
  if (wanted.empty()) {
    const int index = aim == DeviceAim::Playback ? soundio_default_output_device_index(soundio)
                                                 : soundio_default_input_device_index(soundio);
    SoundIoDevice* fallback = index >= 0 ? deviceAt(soundio, aim, index) : nullptr;
    if (fallback == nullptr) {
      result = OpenResult::Failed;
      libraryText = soundio_strerror(SoundIoErrorNoSuchDevice);
      return nullptr;
    }
    if (!exclusive) return fallback;
    // The default entry may be the shared variant, so only its id is kept and the raw variant is
    // searched for below.
    wanted = fallback->id != nullptr ? fallback->id : "";
    soundio_device_unref(fallback);
  }
  if (SoundIoDevice* device = findDevice(soundio, aim, wanted, exclusive)) return device;
  // A shared open may use a device that only has a raw variant; an exclusive one needs the raw one.
  SoundIoDevice* other = findDevice(soundio, aim, wanted, !exclusive);
  if (other != nullptr && !exclusive) return other;
  if (other != nullptr) soundio_device_unref(other);
  // An id that exists only as a shared device makes an exclusive open end in Failed, while an id
  // found in neither form gives NoSuchDevice. With an empty id it is Failed either way, as the
  // caller named no device.
  result = other != nullptr || id.empty() ? OpenResult::Failed : OpenResult::NoSuchDevice;
  libraryText = soundio_strerror(SoundIoErrorNoSuchDevice);
  return nullptr;
}

bool deviceListed(SoundIo* soundio, DeviceAim aim, const std::string& id) {
  // Either variant counts as present, so a device offered only raw is still listed.
  for (bool raw : {false, true}) {
    if (SoundIoDevice* device = findDevice(soundio, aim, id, raw)) {
      soundio_device_unref(device);
      return true;
    }
  }
  return false;
}

int32_t streamRate(const SoundIoDevice* device, int32_t requested) {
  int32_t rate = requested >= 1 ? requested : device->sample_rate_current;
  if (rate < 1) rate = 48000;
  if (device->sample_rate_count < 1) return rate;
  int32_t best = rate;
  int64_t bestDistance = -1;
  for (int i = 0; i < device->sample_rate_count; ++i) {
    const SoundIoSampleRateRange& range = device->sample_rates[i];
    if (rate >= range.min && rate <= range.max) return rate;
    // Outside a range its nearer bound is the candidate: 44100 against fixed rates of 48000 and
    // 96000 compares distances 3900 and 51900 and picks 48000. On a tie the earlier range wins.
    const int32_t edge = rate < range.min ? range.min : range.max;
    const int64_t distance = std::llabs(static_cast<int64_t>(edge) - rate);
    if (bestDistance < 0 || distance < bestDistance) {
      bestDistance = distance;
      best = edge;
    }
  }
  return best;
}

bool streamLayout(const SoundIoDevice* device, int32_t requested, SoundIoChannelLayout& layout) {
  int32_t channels = requested;
  if (channels < 1) channels = device->current_layout.channel_count;
  if (channels < 1 && device->layout_count > 0) channels = device->layouts[0].channel_count;
  if (channels < 1) channels = 2;
  // layout.channels has room for SOUNDIO_MAX_CHANNELS entries, so the fill loop at the end depends
  // on this bound.
  if (channels > SOUNDIO_MAX_CHANNELS) return false;
  // The device's own layout of that size first: JACK only accepts the ports it has.
  if (device->current_layout.channel_count == channels) {
    layout = device->current_layout;
    return true;
  }
  for (int i = 0; i < device->layout_count; ++i) {
    if (device->layouts[i].channel_count == channels) {
      layout = device->layouts[i];
      return true;
    }
  }
  if (const SoundIoChannelLayout* standard = soundio_channel_layout_get_default(channels)) {
    layout = *standard;
    return true;
  }
  // No ready layout of that size was found: channels are numbered from Aux0, so each gets its own
  // id without claiming a speaker position.
  layout = SoundIoChannelLayout{};
  layout.channel_count = channels;
  for (int32_t c = 0; c < channels; ++c) layout.channels[c] = static_cast<SoundIoChannelId>(SoundIoChannelIdAux0 + c);
  return true;
}

void fillFigures(const SoundIoDevice* device, int32_t rate, int32_t channels, double latencySeconds,
                 AudioBackend backend, StreamFigures& figures) {
  figures.deviceId = device->id != nullptr ? device->id : "";
  figures.deviceName = device->name != nullptr ? device->name : "";
  figures.sampleRate = rate;
  figures.channels = channels;
  figures.nativeSampleRate = device->sample_rate_current > 0 ? device->sample_rate_current : rate;
  // A raw device has no format of its own until opened: it runs in ours.
  figures.internalFormat = device->is_raw ? "f32" : sampleFormatText(device->current_format);
  // Rounded to the nearest frame: 0.01 s at 48000 gives 480. A result of 0 or less is stored as
  // -1.
  const auto latencyFrames = static_cast<int32_t>(std::lround(latencySeconds * rate));
  figures.bufferFrames = latencyFrames > 0 ? latencyFrames : -1;
  // JACK's latency is exactly one period of the server; the other backends have no fixed period.
  figures.periodFrames = backend == AudioBackend::Jack ? figures.bufferFrames : -1;
}

} // namespace ku
