#pragma once
// Backend names, device id texts and notification messages: how the engine names the sound systems
// and devices of the layer (backend/). Shared by the main device and the extra outputs.

#include <cstdint>
#include <memory>
#include <string>

#include "backend/backend_context.h"

namespace ku {

// Why "asio" never opens.
inline constexpr const char* kAsioUnsupportedText =
    "this engine was built without ASIO support (the Steinberg ASIO SDK was not present at build time)";

// Named backends: "jack"; "pulseaudio", "pulse" and "pipewire" (PipeWire serves the PulseAudio
// protocol); "alsa"; "coreaudio"; "wasapi"; and "asio", which is known but never opened. Exact
// comparison: "Jack" is unknown. "auto", "silent" and "offline" are not backend names here.
bool parseBackendName(const std::string& name, AudioBackend& backend);

// Any control thread; blocks while connecting. Connects a context for a backend name: "auto" tries
// JACK, then PulseAudio, then ALSA and keeps the first that connects. False with a text for the
// user: the ASIO sentence, "unknown audio backend '<name>'", or "<backend>: <reason>" of the
// last backend tried.
bool initBackendContext(const std::string& name, std::unique_ptr<BackendContext>& context,
                        AudioBackend& backend, std::string& error);

// The text by which a device is listed, chosen and named: the backend's own device name, or
// "<backend>-default" when it gives none ("pulse-default" on PulseAudio).
std::string deviceIdToString(const std::string& id, AudioBackend backend);
// The same text, under the name the extra outputs use.
std::string auxDeviceIdString(const std::string& id, AudioBackend backend);

// The loss message of a device notification, or null when it is no loss (rerouted, interruption
// ended, started, unknown types) or when the engine itself is closing the device (`closing`).
const char* auxClassifyNotification(NotificationType type, bool closing);

} // namespace ku
