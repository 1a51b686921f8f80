/*
 * Turns the names and ids a user gives into the backend layer's own values, and results back into
 * text for the user. initBackendContext resolves a name through the kBackendNames table, or walks
 * kAutoBackends, and hands each candidate to BackendContext::connect until one yields a context.
 * The remaining functions keep no state: they map device ids, inputs and notifications to strings
 * or indexes, and findInput and inputLabel both treat the id as what tells inputs of one name
 * apart.
 */
#include "backend/audio_backend.h"

#include <algorithm>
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
  // Tested before the table, which knows "asio" too: past this point it would reach connect and
  // come back as "asio: backend unavailable" instead of the sentence that explains why.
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
    // A single name becomes a range of one element over the local `named`, so the loop below
    // serves both cases.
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
    // Each failure overwrites the one before. When JACK fails and PulseAudio then connects, the
    // result is true while `error` still holds "jack: ...", so callers read it only after false.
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

int32_t findInput(const std::vector<NamedInput>& inputs, const std::string& wanted, std::string& error) {
  int32_t byName = -1;
  int32_t sharing = 0;
  for (size_t i = 0; i < inputs.size(); ++i) {
    // An id match ends the search even when an earlier input already matched by name, so names are
    // judged only after the whole list has been seen. With ids "a" and "b" both named "Mic", "b"
    // gives 1, while "Mic" counts two sharers and gives -1 with both ids in the text.
    if (inputs[i].id == wanted) return static_cast<int32_t>(i);
    if (inputs[i].name == wanted) {
      if (byName < 0) byName = static_cast<int32_t>(i);
      ++sharing;
    }
  }
  if (sharing == 1) return byName;
  if (sharing == 0) {
    error = "no input named \"" + wanted + "\"";
    return -1;
  }
  error = "several inputs are named \"" + wanted + "\"; choose one by its id:";
  const char* separator = " ";
  for (const NamedInput& input : inputs) {
    if (input.name != wanted) continue;
    error += separator + ("\"" + input.id + "\"");
    separator = ", ";
  }
  return -1;
}

std::string inputLabel(const std::vector<NamedInput>& inputs, int32_t index) {
  // The -1 of findInput may be passed straight in and gives an empty label.
  if (index < 0 || static_cast<size_t>(index) >= inputs.size()) return "";
  const NamedInput& chosen = inputs[static_cast<size_t>(index)];
  // The count includes the chosen input itself, hence more than one.
  const bool shared = std::count_if(inputs.begin(), inputs.end(),
                                    [&](const NamedInput& other) { return other.name == chosen.name; }) > 1;
  return shared ? chosen.name + " (" + chosen.id + ")" : chosen.name;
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
