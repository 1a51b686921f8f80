#pragma once
// Backend names, device id texts and notification messages: how the engine names the sound systems
// and devices of the layer (backend/). Shared by the main device and the extra outputs.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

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

// A capture device as a host sees it: `id`, its id text, unique on its backend, and `name`, the
// backend's description of it, which several devices may share (PulseAudio describes the monitor of
// every sink called alike the same way; two interfaces of one model read the same).
struct NamedInput {
  std::string id;
  std::string name;
};

// Any thread; never blocks. The index in `inputs` (enumeration order) of the input a host asked
// for: the one whose id is `wanted`, else the only one whose name is. -1 when there is none, with
// "no input named \"<wanted>\"" in `error`, and when several share that name and none has it as
// its id, with a sentence naming their ids.
int32_t findInput(const std::vector<NamedInput>& inputs, const std::string& wanted, std::string& error);
// Any thread; never blocks. The label of inputs[index] for the user: its name, followed by its id
// in brackets when another input has the same name.
std::string inputLabel(const std::vector<NamedInput>& inputs, int32_t index);

// The loss message of a device notification, or null when it is no loss (rerouted, interruption
// ended, started, unknown types) or when the engine itself is closing the device (`closing`).
const char* auxClassifyNotification(NotificationType type, bool closing);

} // namespace ku
