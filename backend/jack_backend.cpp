// JACK: a device is a JACK client that owns physical (or terminal) ports, e.g. "system"; its
// channels are those ports. A stream is a JACK client of ours with one port per channel, connected
// to the device's ports, at the server's rate and period.
//
// Everything the control threads ask of a context (port lists, rate, period) is read from the
// server's shared memory and never waits for it. Opening, activating and connecting a client does
// (they run as device work, which the caller stops waiting for at its deadline). Closing one waits
// for the server and meanwhile holds a lock of libjack's that every open in the process takes, so a
// client is closed on a thread of its own, and only once its server runs it again or is gone
// (closeClient).

#include <jack/jack.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "common/clock.h"
#include "common/threads.h"
#include "common/wake_signal.h"
#include "backend/backend_driver.h"

namespace ku {
namespace {

// Only the client's callbacks change what a closer waits for, and both wake it: its wait needs no
// bound, only a finite deadline to hand to the signal.
constexpr double kCloserWaitMs = 3600.0 * 1000.0;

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

struct OpenClients;

// One client of ours and everything libjack's threads reach through it: the library calls into it
// until jack_client_close has returned, so it lives until then, however long after the stream or
// context that opened it is gone.
struct JackClient {
  jack_client_t* client = nullptr;
  std::shared_ptr<ContextSignals> signals;  // the context's
  std::shared_ptr<StreamLink> link;         // a stream's; null for the context's watching client
  std::shared_ptr<OpenClients> registry;    // while the client is open; under `use`
  std::vector<jack_port_t*> ports;
  bool active = false;                      // the server runs it: it has process cycles
  std::atomic<uint64_t> cycles{0};          // process cycles the server gave it
  std::atomic<bool> shutDown{false};        // the server is gone, or dropped the client
  // Its closer waits for the server's next sign of life or death (closeClient): raised by the
  // process callback (once the closer waits) and by the shutdown callback.
  std::atomic<bool> closerWaits{false};
  WakeSignal lifeOrDeath;
  // Held by every call of ours into the client from a control thread; `closed` under it: the
  // client must not be used any more.
  std::mutex use;
  bool closed = false;
};

// Every client of ours that is open. libjack cannot close a client of a dead server once the
// process has opened another client since (it crashes inside jack_client_close), so the clients of
// a dead server are closed before any new client opens, under `mutex`, which orders every open and
// close of ours. (Nor does libjack bear clients of two servers in one process: the engine only ever
// talks to the one its environment names.) Order: `mutex`, then a client's `use`.
//
// Shared by the process's own reference and every user: each open client (libjack's threads call
// into it until it is closed, the end of the process included), and each step or closer while it
// runs, so that one still waiting for a frozen server when the process ends finds it intact.
struct OpenClients {
  std::mutex mutex;
  std::vector<std::shared_ptr<JackClient>> clients;
};

std::shared_ptr<OpenClients> openClients() {
  static const std::shared_ptr<OpenClients> instance = std::make_shared<OpenClients>();
  return instance;
}

// Under the open clients' mutex: closes `jack` (once) and forgets it.
void closeLocked(OpenClients& open, const std::shared_ptr<JackClient>& jack) {
  {
    std::lock_guard<std::mutex> lock(jack->use);
    if (!jack->closed) jack_client_close(jack->client);
    jack->closed = true;
    jack->registry.reset();
  }
  open.clients.erase(std::remove(open.clients.begin(), open.clients.end(), jack), open.clients.end());
}

// Under the open clients' mutex, before a client opens: closes every client whose server is gone.
void closeDeadLocked(OpenClients& open) {
  std::vector<std::shared_ptr<JackClient>> dead;
  for (const std::shared_ptr<JackClient>& jack : open.clients) {
    if (jack->shutDown.load(std::memory_order_acquire)) dead.push_back(jack);
  }
  for (const std::shared_ptr<JackClient>& jack : dead) closeLocked(open, jack);
}

// Any control thread; never waits. The close waits on its own thread until the server shows life
// (a process cycle) or death (the shutdown callback), woken by the client's callbacks: a frozen
// server's client is not closed while it is frozen, so that the close does not hold libjack's
// process-wide lock (which every open takes) for as long as the freeze lasts, and so that a process
// that ends while the server is still frozen has no close of ours inside libjack. A client that
// never ran is closed at once: its server has just answered. The client's state goes with the close
// job, so it outlives the close.
void closeClient(std::shared_ptr<JackClient> jack) {
  std::shared_ptr<OpenClients> open;
  {
    std::lock_guard<std::mutex> lock(jack->use);
    open = jack->registry;
  }
  if (!open) return;  // closed already: its server died and a later open closed it
  closeLater([jack = std::move(jack), open = std::move(open)] {
    if (jack->active) {
      // Sequentially consistent with the process callback's count and look: either it sees the
      // closer waiting and raises the signal, or its cycle is counted before `seen` is read and
      // the next one raises it.
      jack->closerWaits.store(true, std::memory_order_seq_cst);
      const uint64_t seen = jack->cycles.load(std::memory_order_seq_cst);
      while (!jack->shutDown.load(std::memory_order_acquire) &&
             jack->cycles.load(std::memory_order_seq_cst) == seen) {
        jack->lifeOrDeath.waitUntil(steadyNowMs() + kCloserWaitMs);
      }
    }
    std::lock_guard<std::mutex> lock(open->mutex);
    closeLocked(*open, jack);
  });
}

// The server's process thread; never locks, allocates or waits.
int process(jack_nframes_t nframes, void* arg) {
  auto* jack = static_cast<JackClient*>(arg);
  jack->cycles.fetch_add(1, std::memory_order_seq_cst);
  // Only while a closer waits: one exchange, and one semaphore post until the closer wakes.
  if (jack->closerWaits.load(std::memory_order_seq_cst)) jack->lifeOrDeath.raise();
  if (!jack->link) return 0;  // the watching client only counts the server's cycles
  StreamLink& link = *jack->link;
  const int32_t frames = static_cast<int32_t>(nframes);
  const size_t channels = jack->ports.size();
  const bool playback = link.aim == DeviceAim::Playback;
  if (!link.enter()) {
    if (playback) {
      for (jack_port_t* port : jack->ports) {
        std::memset(jack_port_get_buffer(port, nframes), 0, sizeof(float) * nframes);
      }
    }
    return 0;
  }
  float* buffers[kMaxStreamChannels];
  for (size_t c = 0; c < channels; ++c) buffers[c] = static_cast<float*>(jack_port_get_buffer(jack->ports[c], nframes));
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
  auto* jack = static_cast<JackClient*>(arg);
  if (jack->link) jack->link->noteXrun();
  return 0;
}

// A stream's loss is the stream's; the watching client's is the whole context's.
void onShutdown(jack_status_t, const char*, void* arg) {
  auto* jack = static_cast<JackClient*>(arg);
  jack->shutDown.store(true, std::memory_order_release);
  jack->lifeOrDeath.raise();
  if (jack->link) {
    jack->link->noteFailure();
  } else {
    jack->signals->disconnected.store(true, std::memory_order_release);
    jack->signals->wake();
  }
}

void onPortRegistration(jack_port_id_t, int, void* arg) {
  ContextSignals& signals = *static_cast<JackClient*>(arg)->signals;
  signals.devicesChanged.store(true, std::memory_order_release);
  signals.wake();
}

// The client's process thread, once, before its first cycle: libjack's thread would otherwise carry
// the name of the thread that activated the client (a device step).
void nameProcessThread(void* arg) {
  const auto* jack = static_cast<const JackClient*>(arg);
  if (!jack->link) {
    nameThisThread("ostrel-jackmon");
  } else {
    nameThisThread(jack->link->aim == DeviceAim::Playback ? "ostrel-jackout" : "ostrel-jackin");
  }
}

std::string openFailure(jack_status_t status) {
  if ((status & JackServerFailed) != 0) return "cannot connect to the JACK server";
  if ((status & JackVersionError) != 0) return "the JACK server speaks another protocol version";
  return "the JACK server refused the client";
}

// Device work: opens a client with its callbacks and lets the server run it. Null with the text;
// a client opened but refused its ports or activation is closed.
std::shared_ptr<JackClient> openClient(const char* name, std::shared_ptr<ContextSignals> signals,
                                       std::shared_ptr<StreamLink> link, int32_t channels, std::string& text) {
  auto jack = std::make_shared<JackClient>();
  jack->signals = std::move(signals);
  jack->link = std::move(link);
  const std::shared_ptr<OpenClients> registry = openClients();
  OpenClients& open = *registry;
  std::lock_guard<std::mutex> lock(open.mutex);
  closeDeadLocked(open);
  jack_status_t status{};
  jack->client = jack_client_open(name, JackNoStartServer, &status);
  if (jack->client == nullptr) {
    text = openFailure(status);
    return nullptr;
  }
  jack->registry = registry;
  open.clients.push_back(jack);
  const bool playback = jack->link && jack->link->aim == DeviceAim::Playback;
  for (int32_t c = 0; c < channels; ++c) {
    const std::string port = (playback ? "out_" : "in_") + std::to_string(c + 1);
    jack_port_t* registered = jack_port_register(jack->client, port.c_str(), JACK_DEFAULT_AUDIO_TYPE,
                                                 playback ? JackPortIsOutput : JackPortIsInput, 0);
    if (registered == nullptr) {
      text = "the JACK server refused a port";
      closeLocked(open, jack);
      return nullptr;
    }
    jack->ports.push_back(registered);
  }
  jack_set_thread_init_callback(jack->client, nameProcessThread, jack.get());
  jack_set_process_callback(jack->client, process, jack.get());
  jack_set_xrun_callback(jack->client, onXrun, jack.get());
  jack_on_info_shutdown(jack->client, onShutdown, jack.get());
  if (!jack->link) jack_set_port_registration_callback(jack->client, onPortRegistration, jack.get());
  // A stream runs from its open on: until it starts, its ports carry silence.
  if (jack_activate(jack->client) != 0) {
    text = "the JACK server refused to activate the client";
    closeLocked(open, jack);
    return nullptr;
  }
  jack->active = true;
  return jack;
}

class JackStream final : public StreamDriver {
public:
  JackStream(std::shared_ptr<JackClient> client, std::vector<std::string> devicePorts)
      : jack(std::move(client)), targets(std::move(devicePorts)) {}

  ~JackStream() override { closeClient(std::move(jack)); }

  bool start(std::string& text) override {
    std::lock_guard<std::mutex> lock(jack->use);
    if (jack->closed) {
      text = "the JACK server went away";
      return false;
    }
    const bool playback = jack->link->aim == DeviceAim::Playback;
    const size_t count = std::min(jack->ports.size(), targets.size());
    for (size_t c = 0; c < count; ++c) {
      const char* ours = jack_port_name(jack->ports[c]);
      const int result = playback ? jack_connect(jack->client, ours, targets[c].c_str())
                                  : jack_connect(jack->client, targets[c].c_str(), ours);
      if (result != 0 && result != EEXIST) {
        text = "cannot connect to the device's port " + targets[c];
        return false;
      }
    }
    return true;
  }

private:
  std::shared_ptr<JackClient> jack;
  std::vector<std::string> targets;
};

class JackDriver final : public BackendDriver {
public:
  explicit JackDriver(std::shared_ptr<JackClient> watching) : watch(std::move(watching)) {}

  ~JackDriver() override { closeClient(std::move(watch)); }

  bool list(DeviceAim aim, std::vector<AudioDeviceInfo>& out, std::string& error) override {
    out.clear();
    std::lock_guard<std::mutex> lock(watch->use);
    if (watch->closed) {
      error = "the sound server went away";
      return false;
    }
    const auto rate = static_cast<int32_t>(jack_get_sample_rate(watch->client));
    for (const JackDevice& device : jackDevices(watch->client, aim)) {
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
    JackDevice device;
    int32_t period = 0;
    int32_t rate = 0;
    {
      std::lock_guard<std::mutex> lock(watch->use);  // released before a client opens: see OpenClients
      if (watch->closed) {
        text = "the sound server went away";
        return OpenResult::Failed;
      }
      const std::vector<JackDevice> devices = jackDevices(watch->client, link->aim);
      const auto found = std::find_if(devices.begin(), devices.end(), [&](const JackDevice& d) {
        return request.deviceId.empty() || d.name == request.deviceId;
      });
      if (found == devices.end() || request.exclusive) {
        text = "no such device";  // JACK has no device that opens without the server
        return found == devices.end() && !request.deviceId.empty() ? OpenResult::NoSuchDevice : OpenResult::Failed;
      }
      device = *found;
      period = static_cast<int32_t>(jack_get_buffer_size(watch->client));
      rate = static_cast<int32_t>(jack_get_sample_rate(watch->client));
    }
    int32_t channels = 0;
    if (!streamChannels(request.channels, static_cast<int32_t>(device.ports.size()), channels, text)) {
      return OpenResult::Failed;
    }
    // The link is sized before the server runs the client: its process callback reads the scratch.
    link->channels = channels;
    link->sizeScratch(period);
    const bool playback = link->aim == DeviceAim::Playback;
    std::shared_ptr<JackClient> jack =
        openClient(playback ? "ostrel-audio" : "ostrel-audio-capture", watch->signals, link, channels, text);
    if (!jack) return OpenResult::Failed;
    // The server exchanges one period at a time with its clients: that is all the buffering.
    figures = {.deviceId = device.name, .deviceName = device.name, .sampleRate = rate, .channels = channels,
               .nativeSampleRate = rate, .internalFormat = "f32", .bufferFrames = period, .periodFrames = period};
    out = std::make_unique<JackStream>(std::move(jack), std::move(device.ports));
    return OpenResult::Opened;
  }

private:
  std::shared_ptr<JackClient> watch;  // the context's own client: device lists, the server's life
};

} // namespace

std::unique_ptr<BackendDriver> connectJack(const std::shared_ptr<ContextSignals>& signals, std::string& error) {
  silenceLibrary();
  std::shared_ptr<JackClient> watch = openClient("ostrel-audio-watch", signals, nullptr, 0, error);
  if (!watch) return nullptr;
  return std::make_unique<JackDriver>(std::move(watch));
}

} // namespace ku
