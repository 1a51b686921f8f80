// JACK: a device is a JACK client that owns physical (or terminal) ports, e.g. "system"; its
// channels are those ports. A stream is a JACK client of ours with one port per channel, connected
// to the device's ports, at the server's rate and period.
//
// Everything the control threads ask of a context (port lists, rate, period) is read from the
// server's shared memory and never waits for it. Opening and activating a client does; closing
// one blocks for as long as a server is frozen, so every close runs on the closer thread.

#include <jack/jack.h>

#include <algorithm>
#include <cstring>

#include "engine/backend/backend_driver.h"

namespace ku {
namespace {

// The library would print its own diagnostics on standard error; the engine's are its own lines.
void quiet(const char*) {}

void silenceLibrary() {
  static const bool done = [] {
    jack_set_error_function(quiet);
    jack_set_info_function(quiet);
    return true;
  }();
  (void)done;
}

// A device and its ports, in the server's order.
struct JackDevice {
  std::string name;
  std::vector<std::string> ports;
};

// Playback streams feed the devices' input ports; capture streams read their output ports.
std::vector<JackDevice> jackDevices(jack_client_t* client, DeviceAim aim) {
  std::vector<JackDevice> devices;
  const unsigned long direction = aim == DeviceAim::Playback ? JackPortIsInput : JackPortIsOutput;
  const char** names = jack_get_ports(client, nullptr, JACK_DEFAULT_AUDIO_TYPE, direction);
  if (names == nullptr) return devices;
  for (const char** name = names; *name != nullptr; ++name) {
    jack_port_t* port = jack_port_by_name(client, *name);
    if (port == nullptr || (jack_port_flags(port) & (JackPortIsPhysical | JackPortIsTerminal)) == 0) continue;
    const char* colon = std::strchr(*name, ':');
    const std::string owner = colon != nullptr ? std::string(*name, colon) : std::string(*name);
    auto same = std::find_if(devices.begin(), devices.end(), [&](const JackDevice& d) { return d.name == owner; });
    if (same == devices.end()) {
      devices.push_back({owner, {}});
      same = devices.end() - 1;
    }
    same->ports.emplace_back(*name);
  }
  jack_free(names);
  return devices;
}

// What the server's threads hold: kept alive until the client is closed, which may be long after
// the stream that opened it is gone.
struct JackClientState {
  std::shared_ptr<StreamLink> link;
  std::vector<jack_port_t*> ports;
  jack_client_t* client = nullptr;
  std::atomic<bool> shutDown{false};  // the server is gone: see closeClient
};

// Closer thread. A client whose server died is left alone: the library has already torn it down
// on its own threads, and closing it then has crashed inside the library. What it still holds is
// small and dies with the process.
void closeClient(jack_client_t* client, bool serverGone) {
  if (!serverGone) jack_client_close(client);
}

// The server's process thread; never locks, allocates or waits.
int process(jack_nframes_t nframes, void* arg) {
  auto* state = static_cast<JackClientState*>(arg);
  StreamLink& link = *state->link;
  const int32_t frames = static_cast<int32_t>(nframes);
  const size_t channels = state->ports.size();
  const bool playback = link.aim == DeviceAim::Playback;
  if (!link.enter()) {
    if (playback) {
      for (jack_port_t* port : state->ports) {
        std::memset(jack_port_get_buffer(port, nframes), 0, sizeof(float) * nframes);
      }
    }
    return 0;
  }
  float* buffers[kMaxStreamChannels];
  for (size_t c = 0; c < channels; ++c) buffers[c] = static_cast<float*>(jack_port_get_buffer(state->ports[c], nframes));
  float* scratch = link.scratch.get();
  for (int32_t done = 0; done < frames;) {
    const int32_t chunk = std::min(frames - done, link.scratchFrames);
    if (playback) {
      link.render(link.user, scratch, chunk);
      const float* in = scratch;
      for (int32_t f = done; f < done + chunk; ++f) {
        for (size_t c = 0; c < channels; ++c) buffers[c][f] = *in++;
      }
    } else {
      float* out = scratch;
      for (int32_t f = done; f < done + chunk; ++f) {
        for (size_t c = 0; c < channels; ++c) *out++ = buffers[c][f];
      }
      link.capture(link.user, scratch, chunk);
    }
    done += chunk;
  }
  link.noteCallback();
  link.leave();
  return 0;
}

int onXrun(void* arg) {
  static_cast<JackClientState*>(arg)->link->noteXrun();
  return 0;
}

void onStreamShutdown(jack_status_t, const char*, void* arg) {
  auto* state = static_cast<JackClientState*>(arg);
  state->shutDown.store(true, std::memory_order_release);
  state->link->noteFailure();
}

void onContextShutdown(jack_status_t, const char*, void* arg) {
  auto* signals = static_cast<ContextSignals*>(arg);
  signals->disconnected.store(true, std::memory_order_release);
  signals->wake();
}

void onPortRegistration(jack_port_id_t, int, void* arg) {
  auto* signals = static_cast<ContextSignals*>(arg);
  signals->devicesChanged.store(true, std::memory_order_release);
  signals->wake();
}

std::string openFailure(jack_status_t status) {
  if ((status & JackServerFailed) != 0) return "cannot connect to the JACK server";
  if ((status & JackVersionError) != 0) return "the JACK server speaks another protocol version";
  return "the JACK server refused the client";
}

class JackStream final : public StreamDriver {
public:
  JackStream(std::shared_ptr<JackClientState> clientState, std::vector<std::string> devicePorts)
      : state(std::move(clientState)), targets(std::move(devicePorts)) {}

  // Deactivating and closing wait for the server: the closer thread does it, and keeps the state
  // the server's threads use alive until then.
  ~JackStream() override {
    // The context's client hears of a dead server first as often as the stream's: either counts.
    closeLater([state = std::move(state)] {
      closeClient(state->client, state->shutDown.load(std::memory_order_acquire) ||
                                     state->link->signals->disconnected.load(std::memory_order_acquire));
    });
  }

  bool start(std::string& text) override {
    if (jack_activate(state->client) != 0) {
      text = "the JACK server refused to activate the client";
      return false;
    }
    const bool playback = state->link->aim == DeviceAim::Playback;
    const size_t count = std::min(state->ports.size(), targets.size());
    for (size_t c = 0; c < count; ++c) {
      const char* ours = jack_port_name(state->ports[c]);
      const int result = playback ? jack_connect(state->client, ours, targets[c].c_str())
                                  : jack_connect(state->client, targets[c].c_str(), ours);
      if (result != 0 && result != EEXIST) {
        text = "cannot connect to the device's port " + targets[c];
        return false;
      }
    }
    return true;
  }

private:
  std::shared_ptr<JackClientState> state;
  std::vector<std::string> targets;
};

class JackDriver final : public BackendDriver {
public:
  JackDriver(jack_client_t* watching, std::shared_ptr<ContextSignals> contextSignals)
      : client(watching), signals(std::move(contextSignals)) {}

  ~JackDriver() override {
    closeLater([client = client, signals = signals] {
      closeClient(client, signals->disconnected.load(std::memory_order_acquire));
    });
  }

  bool list(DeviceAim aim, std::vector<AudioDeviceInfo>& out, std::string&) override {
    out.clear();
    const auto rate = static_cast<int32_t>(jack_get_sample_rate(client));
    for (const JackDevice& device : jackDevices(client, aim)) {
      AudioDeviceInfo info;
      info.id = device.name;
      info.name = device.name;
      info.isDefault = out.empty();
      info.probed = true;
      info.channels = static_cast<int32_t>(device.ports.size());
      info.maxChannels = info.channels;
      info.sampleRate = rate;
      info.sampleRates = {rate};
      info.formats = {"f32"};
      out.push_back(std::move(info));
    }
    return true;
  }

  OpenResult open(const StreamRequest& request, const std::shared_ptr<StreamLink>& link, StreamFigures& figures,
                  std::unique_ptr<StreamDriver>& out, std::string& text) override {
    const std::vector<JackDevice> devices = jackDevices(client, link->aim);
    const JackDevice* device = nullptr;
    for (const JackDevice& d : devices) {
      if (request.deviceId.empty() || d.name == request.deviceId) {
        device = &d;
        break;
      }
    }
    if (device == nullptr || request.exclusive) {
      text = "no such device";  // JACK has no device that opens without the server
      return device == nullptr && !request.deviceId.empty() ? OpenResult::NoSuchDevice : OpenResult::Failed;
    }
    int32_t channels = 0;
    if (!streamChannels(request.channels, static_cast<int32_t>(device->ports.size()), channels, text)) {
      return OpenResult::Failed;
    }
    const bool playback = link->aim == DeviceAim::Playback;
    jack_status_t status{};
    jack_client_t* opened =
        jack_client_open(playback ? "ostrel-audio" : "ostrel-audio-capture", JackNoStartServer, &status);
    if (opened == nullptr) {
      text = openFailure(status);
      return OpenResult::Failed;
    }
    auto state = std::make_shared<JackClientState>();
    state->link = link;
    state->client = opened;
    for (int32_t c = 0; c < channels; ++c) {
      const std::string name = (playback ? "out_" : "in_") + std::to_string(c + 1);
      jack_port_t* port = jack_port_register(opened, name.c_str(), JACK_DEFAULT_AUDIO_TYPE,
                                             playback ? JackPortIsOutput : JackPortIsInput, 0);
      if (port == nullptr) {
        text = "the JACK server refused a port";
        closeLater([opened] { jack_client_close(opened); });
        return OpenResult::Failed;
      }
      state->ports.push_back(port);
    }
    jack_set_process_callback(opened, process, state.get());
    jack_set_xrun_callback(opened, onXrun, state.get());
    jack_on_info_shutdown(opened, onStreamShutdown, state.get());

    const auto rate = static_cast<int32_t>(jack_get_sample_rate(opened));
    const auto period = static_cast<int32_t>(jack_get_buffer_size(opened));
    link->channels = channels;
    link->sizeScratch(period);
    // The server exchanges one period at a time with its clients: that is all the buffering.
    figures = {.deviceId = device->name, .deviceName = device->name, .sampleRate = rate, .channels = channels,
               .nativeSampleRate = rate, .internalFormat = "f32", .bufferFrames = period, .periodFrames = period};
    out = std::make_unique<JackStream>(std::move(state), device->ports);
    return OpenResult::Opened;
  }

private:
  jack_client_t* client;
  std::shared_ptr<ContextSignals> signals;  // the context client's callbacks use it until closed
};

} // namespace

std::unique_ptr<BackendDriver> connectJack(const std::shared_ptr<ContextSignals>& signals, std::string& error) {
  silenceLibrary();
  jack_status_t status{};
  jack_client_t* client = jack_client_open("ostrel-audio-watch", JackNoStartServer, &status);
  if (client == nullptr) {
    error = openFailure(status);
    return nullptr;
  }
  jack_on_info_shutdown(client, onContextShutdown, signals.get());
  jack_set_port_registration_callback(client, onPortRegistration, signals.get());
  if (jack_activate(client) != 0) {
    error = "the JACK server refused to activate the client";
    closeLater([client, signals] { jack_client_close(client); });
    return nullptr;
  }
  return std::make_unique<JackDriver>(client, signals);
}

} // namespace ku
