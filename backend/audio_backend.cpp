#include "backend/audio_backend.h"

#include <iterator>

namespace ku {
namespace {

struct NamedBackend {
  const char* name;
  AudioBackend backend;
};

constexpr NamedBackend kBackendNames[] = {
    {"coreaudio", AudioBackend::CoreAudio}, {"wasapi", AudioBackend::Wasapi},
    {"alsa", AudioBackend::Alsa},           {"pulseaudio", AudioBackend::PulseAudio},
    {"pulse", AudioBackend::PulseAudio},    {"pipewire", AudioBackend::PulseAudio},
    {"jack", AudioBackend::Jack},           {"asio", AudioBackend::Asio},
};

// The platform's own candidates for "auto", in order of preference.
constexpr AudioBackend kAutoBackends[] = {AudioBackend::Jack, AudioBackend::PulseAudio, AudioBackend::Alsa};

} // namespace

bool parseBackendName(const std::string& name, AudioBackend& backend) {
  for (const NamedBackend& entry : kBackendNames) {
    if (name == entry.name) {
      backend = entry.backend;
      return true;
    }
  }
  return false;
}

bool initBackendContext(const std::string& name, std::unique_ptr<BackendContext>& context,
                        AudioBackend& backend, std::string& error) {
  if (name == "asio") {
    error = kAsioUnsupportedText;
    return false;
  }
  AudioBackend named = AudioBackend::None;
  const AudioBackend* first = std::begin(kAutoBackends);
  const AudioBackend* last = std::end(kAutoBackends);
  if (name != "auto") {
    if (!parseBackendName(name, named)) {
      error = "unknown audio backend '" + name + "'";
      return false;
    }
    first = &named;
    last = first + 1;
  }
  for (const AudioBackend* candidate = first; candidate != last; ++candidate) {
    std::string text;
    context = BackendContext::connect(*candidate, text);
    if (context) {
      backend = *candidate;
      return true;
    }
    error = std::string(audioBackendText(*candidate)) + ": " + text;
  }
  return false;
}

std::string deviceIdToString(const std::string& id, AudioBackend backend) {
  if (!id.empty()) return id;
  switch (backend) {
    case AudioBackend::CoreAudio: return "coreaudio-default";
    case AudioBackend::Wasapi: return "wasapi-default";
    case AudioBackend::PulseAudio: return "pulse-default";
    case AudioBackend::Alsa: return "alsa-default";
    case AudioBackend::Jack: return "jack-default";
    case AudioBackend::Asio: return "asio-default";
    default: return "device-default";
  }
}

std::string auxDeviceIdString(const std::string& id, AudioBackend backend) {
  return deviceIdToString(id, backend);
}

const char* auxClassifyNotification(NotificationType type, bool closing) {
  if (closing) return nullptr;
  switch (type) {
    case kNotifyStopped: return "audio device stopped unexpectedly";
    case kNotifyInterruptionBegan: return "audio device was interrupted (exclusive access or format change)";
    case kNotifyUnlocked: return "exclusive device access was lost";
    default: return nullptr;
  }
}

} // namespace ku
