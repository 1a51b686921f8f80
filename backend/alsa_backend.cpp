// ALSA without a server: devices from the configuration's hints ("default", every PCM the
// configuration defines, and "plughw:"/"hw:" per card and device), and "default" whenever the
// configuration defines it, hinted or not; only "default" is ever the default device. `exclusive`
// opens a device's "hw:" form, otherwise its converting "plughw:" form. One thread per stream waits
// on the device with poll and exchanges a period at a time; an xrun (-EPIPE) is counted and
// recovered, a device that went away (-ENODEV, -EBADFD) is "stopped".
//
// Some PCMs have no clock: "null" takes and gives any amount at once. Such a device never paces
// the engine: its stream thread hands periods over no faster than the wall clock.
//
// A PCM behind a plugin (PulseAudio's, JACK's) waits for that plugin's server when it opens or
// closes. A device list reads each PCM in parallel and reports one whose server does not answer as
// unreachable; closes run on a thread of their own.

#include <alsa/asoundlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstring>

#include "common/clock.h"
#include "backend/backend_driver.h"
#include "common/threads.h"

namespace ku {
namespace {

// How long the stream thread waits on the device before it looks at its own stop flag again.
constexpr int kWaitMs = 100;
// How long a device list waits for one PCM to open before it reports it unreachable.
constexpr double kProbeBoundMs = 1000.0;
constexpr const char* kUnreachableNote = " (unreachable: its sound server does not answer)";
// A device that takes (or gives) this much more than real time since it started has no clock.
constexpr double kClocklessLeadMs = 250.0;
// Only so early in a stream: later, a device clock slightly faster than the wall clock could add
// up to as much.
constexpr double kClocklessWindowMs = 2000.0;

// The library would print its own diagnostics on standard error; the engine's are its own lines.
void quiet(const char*, int, const char*, int, const char*, ...) {}

void silenceLibrary() {
  static const bool done = [] {
    snd_lib_error_set_handler(quiet);
    return true;
  }();
  (void)done;
}

std::string hintText(void* hint, const char* what) {
  char* text = snd_device_name_get_hint(hint, what);
  if (text == nullptr) return "";
  std::string result(text);
  std::free(text);
  std::replace(result.begin(), result.end(), '\n', ' ');
  return result;
}

bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

snd_pcm_stream_t direction(DeviceAim aim) {
  return aim == DeviceAim::Playback ? SND_PCM_STREAM_PLAYBACK : SND_PCM_STREAM_CAPTURE;
}

// Whether the configuration defines "default" (hinted or not).
bool defaultDefined() {
  snd_config_t* top = nullptr;
  if (snd_config_update_ref(&top) < 0 || top == nullptr) return false;
  snd_config_t* node = nullptr;
  const bool defined = snd_config_search(top, "pcm.default", &node) >= 0;
  snd_config_unref(top);
  return defined;
}

// The devices of one direction by name, without opening any.
std::vector<AudioDeviceInfo> alsaNames(DeviceAim aim) {
  std::vector<AudioDeviceInfo> devices;
  std::vector<std::string> raw;
  void** hints = nullptr;
  if (snd_device_name_hint(-1, "pcm", &hints) >= 0 && hints != nullptr) {
    const char* wanted = aim == DeviceAim::Playback ? "Output" : "Input";
    for (void** hint = hints; *hint != nullptr; ++hint) {
      const std::string name = hintText(*hint, "NAME");
      const std::string way = hintText(*hint, "IOID");
      if (name.empty() || (!way.empty() && way != wanted)) continue;
      if (startsWith(name, "hw:")) {
        raw.push_back(name);
        continue;
      }
      if (name != "default" && !startsWith(name, "plughw:") && name.find(':') != std::string::npos) continue;
      AudioDeviceInfo info;
      info.id = name;
      info.name = hintText(*hint, "DESC");
      if (info.name.empty()) info.name = name;
      devices.push_back(std::move(info));
    }
    snd_device_name_free_hint(hints);
  }
  // A "hw:" device is the raw form of its "plughw:" one; alone it is listed as itself.
  for (const std::string& name : raw) {
    auto converting = std::find_if(devices.begin(), devices.end(),
                                   [&](const AudioDeviceInfo& d) { return d.id == "plug" + name; });
    if (converting != devices.end()) {
      converting->hasRawVariant = true;
    } else {
      AudioDeviceInfo info;
      info.id = name;
      info.name = name;
      info.hasRawVariant = true;
      devices.push_back(std::move(info));
    }
  }
  const bool hinted =
      std::any_of(devices.begin(), devices.end(), [](const AudioDeviceInfo& d) { return d.id == "default"; });
  if (!hinted && defaultDefined()) {
    AudioDeviceInfo info;
    info.id = "default";
    info.name = "Default ALSA device";
    devices.insert(devices.begin(), std::move(info));
  }
  for (AudioDeviceInfo& info : devices) info.isDefault = info.id == "default";
  return devices;
}

// An opened device's figures as its configuration space reads them.
void describe(snd_pcm_t* pcm, AudioDeviceInfo& info) {
  snd_pcm_hw_params_t* params = nullptr;
  snd_pcm_hw_params_alloca(&params);
  unsigned minChannels = 0, maxChannels = 0, minRate = 0, maxRate = 0;
  const bool ok = snd_pcm_hw_params_any(pcm, params) >= 0 &&
                  snd_pcm_hw_params_get_channels_min(params, &minChannels) >= 0 &&
                  snd_pcm_hw_params_get_channels_max(params, &maxChannels) >= 0 &&
                  snd_pcm_hw_params_get_rate_min(params, &minRate, nullptr) >= 0 &&
                  snd_pcm_hw_params_get_rate_max(params, &maxRate, nullptr) >= 0;
  if (!ok) return;
  maxChannels = std::min<unsigned>(maxChannels, kMaxStreamChannels);
  minChannels = std::min(minChannels, maxChannels);
  info.maxChannels = static_cast<int32_t>(maxChannels);
  info.channels = static_cast<int32_t>(std::clamp<unsigned>(2, minChannels, maxChannels));
  for (unsigned rate : {minRate, 44100u, 48000u, maxRate}) {
    if (rate >= minRate && rate <= maxRate && rate > 0) info.sampleRates.push_back(static_cast<int32_t>(rate));
  }
  std::sort(info.sampleRates.begin(), info.sampleRates.end());
  info.sampleRates.erase(std::unique(info.sampleRates.begin(), info.sampleRates.end()), info.sampleRates.end());
  info.sampleRate = snd_pcm_hw_params_test_rate(pcm, params, 48000, 0) == 0 ? 48000 : static_cast<int32_t>(minRate);
  const struct {
    snd_pcm_format_t format;
    const char* text;
  } kFormats[] = {{SND_PCM_FORMAT_U8, "u8"},
                  {SND_PCM_FORMAT_S16, "s16"},
                  {SND_PCM_FORMAT_S24, "s24"},
                  {SND_PCM_FORMAT_S32, "s32"},
                  {SND_PCM_FORMAT_FLOAT, "f32"}};
  for (const auto& f : kFormats) {
    if (snd_pcm_hw_params_test_format(pcm, params, f.format) == 0) info.formats.emplace_back(f.text);
  }
  info.probed = true;
}

// Reads every listed device's figures, each on a thread of its own, for kProbeBoundMs at most: a
// device behind a plugin whose server does not answer keeps its name, marked unreachable, and no
// figures. A device that cannot be opened now keeps no figures either.
void probeAll(DeviceAim aim, std::vector<AudioDeviceInfo>& devices) {
  std::vector<std::shared_ptr<AudioDeviceInfo>> probes;
  std::vector<std::function<void()>> works;
  for (const AudioDeviceInfo& device : devices) {
    auto probe = std::make_shared<AudioDeviceInfo>(device);
    probes.push_back(probe);
    works.emplace_back([probe, aim] {
      snd_pcm_t* pcm = nullptr;
      if (snd_pcm_open(&pcm, probe->id.c_str(), direction(aim), SND_PCM_NONBLOCK) < 0) return;
      describe(pcm, *probe);
      snd_pcm_close(pcm);
    });
  }
  DeviceDeadline deadline(kProbeBoundMs);
  const std::vector<bool> answered = finishAllInTime(std::move(works));
  for (size_t i = 0; i < devices.size(); ++i) {
    if (answered[i]) {
      devices[i] = *probes[i];
    } else {
      devices[i].name += kUnreachableNote;
    }
  }
}

// A stream's thread and what it owns, shared by the stream and by the release that joins the thread
// and then closes the device: a device behind a plugin may hold the thread in a call that waits for
// the plugin's server.
class AlsaPump {
public:
  AlsaPump(std::shared_ptr<StreamLink> streamLink, snd_pcm_t* opened, int32_t periodFrames, int32_t bufferFrames,
           int32_t rate, bool clockless)
      : link(std::move(streamLink)), pcm(opened), period(periodFrames), buffer(bufferFrames),
        framesPerMs(rate / 1000.0), paced(clockless) {}

  // Device work: starts the device (capture) and the stream thread. False with the text.
  bool start(std::string& text) {
    if (link->aim == DeviceAim::Capture) {
      const int result = snd_pcm_start(pcm);
      if (result < 0) {
        text = snd_strerror(result);
        return false;
      }
    }
    running.store(true, std::memory_order_release);
    if (startThread(thread, "ostrel-alsa", [this] { requestRealtimeScheduling(); run(); }, text)) return true;
    running.store(false, std::memory_order_release);
    return false;
  }

  // Any control thread; never waits: the thread ends at its next look at the flag.
  void stop() { running.store(false, std::memory_order_release); }

  // The release's own thread: waits for the stream thread, then closes the device.
  void finish() {
    if (thread.joinable()) thread.join();
    snd_pcm_close(pcm);
  }

private:
  // Stream thread: false when the device is gone (reported as a failure).
  bool recover(int error) {
    if (error == -EAGAIN) return true;
    if (error == -EPIPE || error == -ESTRPIPE) {
      link->noteXrun();  // an underrun, an overrun or a suspension: the listener hears a gap
      // The device starts over: so do its time line and its start-up allowance (a server behind a
      // plugin may take its time to pull again; the dropout is counted already, not as a stall).
      originMs = -1.0;
      link->callbacks.store(0, std::memory_order_release);
      if (error == -ESTRPIPE && snd_pcm_resume(pcm) == 0) return true;
      if (snd_pcm_prepare(pcm) < 0) return false;
      return link->aim == DeviceAim::Playback || snd_pcm_start(pcm) >= 0;
    }
    return false;
  }

  // Stream thread: how long to hold the next period back so that a device without a clock goes no
  // faster than the wall clock (0: exchange it now). Notices such a device on the way: one that has
  // run ahead of real time by more than its buffer and kClocklessLeadMs early in its stream.
  double holdMs() {
    const double now = steadyNowMs();
    if (originMs < 0.0) {
      originMs = now;
      exchanged = 0;
    }
    const double elapsedMs = now - originMs;
    const double aheadMs = (static_cast<double>(exchanged) - buffer) / framesPerMs - elapsedMs;
    if (!paced && elapsedMs < kClocklessWindowMs && aheadMs > kClocklessLeadMs) paced = true;
    return paced ? std::max(0.0, aheadMs + period / framesPerMs) : 0.0;
  }

  // Stream thread; the user's callbacks run only between enter() and leave() and never wait.
  void run() {
    const bool playback = link->aim == DeviceAim::Playback;
    float* block = link->scratch.get();
    const size_t frameSamples = static_cast<size_t>(link->channels);
    while (running.load(std::memory_order_acquire)) {
      const int ready = snd_pcm_wait(pcm, kWaitMs);
      if (ready == 0) continue;
      snd_pcm_sframes_t avail = ready < 0 ? ready : snd_pcm_avail_update(pcm);
      bool moved = false;
      while (avail > 0 && (avail >= period || !playback) && running.load(std::memory_order_acquire)) {
        if (const double hold = holdMs(); hold > 0.0) {
          std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(std::min(hold, double{kWaitMs})));
          break;
        }
        const auto frames = static_cast<snd_pcm_uframes_t>(std::min<snd_pcm_sframes_t>(avail, period));
        snd_pcm_sframes_t done = 0;
        if (playback) {
          if (link->enter()) {
            link->render(link->user, block, static_cast<int32_t>(frames));
            link->leave();
          } else {
            std::memset(block, 0, frames * frameSamples * sizeof(float));
          }
          done = snd_pcm_writei(pcm, block, frames);
        } else {
          done = snd_pcm_readi(pcm, block, frames);
          if (done > 0 && link->enter()) {
            link->capture(link->user, block, static_cast<int32_t>(done));
            link->leave();
          }
        }
        if (done < 0) {
          avail = done;
          break;
        }
        moved = true;
        exchanged += done;
        avail -= done;
      }
      if (avail < 0 && !recover(static_cast<int>(avail))) {
        link->noteFailure();
        return;
      }
      if (moved && link->enter()) {
        link->noteCallback();
        link->leave();
      }
    }
  }

  std::shared_ptr<StreamLink> link;
  snd_pcm_t* pcm;
  const snd_pcm_sframes_t period;
  const int32_t buffer;
  const double framesPerMs;
  std::atomic<bool> running{false};
  std::thread thread;
  // The stream thread's time line: when it began (-1: not yet), the frames exchanged since, and
  // whether the device has shown it has no clock.
  double originMs = -1.0;
  int64_t exchanged = 0;
  bool paced;
};

class AlsaStream final : public StreamDriver {
public:
  explicit AlsaStream(std::shared_ptr<AlsaPump> streamPump) : pump(std::move(streamPump)) {}

  ~AlsaStream() override {
    pump->stop();
    closeLater([pump = std::move(pump)] { pump->finish(); });
  }

  bool start(std::string& text) override { return pump->start(text); }

private:
  std::shared_ptr<AlsaPump> pump;
};

// Negotiates 32-bit float interleaved at the asked rate, channels and period (3 periods); the
// device may round each. False with ALSA's text.
bool configure(snd_pcm_t* pcm, unsigned& rate, unsigned channels, snd_pcm_uframes_t& period,
               snd_pcm_uframes_t& buffer, std::string& text) {
  snd_pcm_hw_params_t* hw = nullptr;
  snd_pcm_hw_params_alloca(&hw);
  unsigned periods = 3;
  int result = snd_pcm_hw_params_any(pcm, hw);
  if (result >= 0) result = snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED);
  if (result >= 0) result = snd_pcm_hw_params_set_format(pcm, hw, SND_PCM_FORMAT_FLOAT);
  if (result >= 0) result = snd_pcm_hw_params_set_channels(pcm, hw, channels);
  if (result >= 0) result = snd_pcm_hw_params_set_rate_near(pcm, hw, &rate, nullptr);
  if (result >= 0) result = snd_pcm_hw_params_set_period_size_near(pcm, hw, &period, nullptr);
  if (result >= 0) result = snd_pcm_hw_params_set_periods_near(pcm, hw, &periods, nullptr);
  if (result >= 0) result = snd_pcm_hw_params(pcm, hw);
  if (result >= 0) result = snd_pcm_hw_params_get_period_size(hw, &period, nullptr);
  if (result >= 0) result = snd_pcm_hw_params_get_buffer_size(hw, &buffer);
  snd_pcm_sw_params_t* sw = nullptr;
  snd_pcm_sw_params_alloca(&sw);
  if (result >= 0) result = snd_pcm_sw_params_current(pcm, sw);
  if (result >= 0) result = snd_pcm_sw_params_set_avail_min(pcm, sw, period);
  // Playback starts once its buffer is full, so that the first periods cannot underrun.
  if (result >= 0) result = snd_pcm_sw_params_set_start_threshold(pcm, sw, buffer);
  if (result >= 0) result = snd_pcm_sw_params(pcm, sw);
  if (result >= 0) result = snd_pcm_prepare(pcm);
  if (result < 0) text = snd_strerror(result);
  return result >= 0;
}

class AlsaDriver final : public BackendDriver {
public:
  bool list(DeviceAim aim, std::vector<AudioDeviceInfo>& out, std::string&) override {
    out = alsaNames(aim);
    probeAll(aim, out);
    return true;
  }

  OpenResult open(const StreamRequest& request, const std::shared_ptr<StreamLink>& link, StreamFigures& figures,
                  std::unique_ptr<StreamDriver>& out, std::string& text) override {
    const std::vector<AudioDeviceInfo> devices = alsaNames(link->aim);
    OpenResult result = OpenResult::Opened;
    const AudioDeviceInfo* device = pickListed(devices, request.deviceId, result, text);
    if (device == nullptr) return result;
    std::string name = device->id;
    if (request.exclusive) {
      if (!device->hasRawVariant) {
        text = "no such device";
        return OpenResult::Failed;
      }
      if (startsWith(name, "plughw:")) name = name.substr(4);
    }
    snd_pcm_t* pcm = nullptr;
    const int opened = snd_pcm_open(&pcm, name.c_str(), direction(link->aim), SND_PCM_NONBLOCK);
    if (opened < 0) {
      text = snd_strerror(opened);
      return OpenResult::Failed;
    }
    AudioDeviceInfo own = *device;
    describe(pcm, own);
    int32_t channels = 0;
    if (!streamChannels(request.channels, own.channels, channels, text)) {
      snd_pcm_close(pcm);
      return OpenResult::Failed;
    }
    auto rate = static_cast<unsigned>(request.sampleRate >= 1 ? request.sampleRate
                                      : own.sampleRate > 0    ? own.sampleRate
                                                              : 48000);
    auto period = static_cast<snd_pcm_uframes_t>(requestedPeriod(request));
    snd_pcm_uframes_t buffer = 0;
    if (!configure(pcm, rate, static_cast<unsigned>(channels), period, buffer, text)) {
      snd_pcm_close(pcm);
      return OpenResult::Failed;
    }
    link->channels = channels;
    link->sizeScratch(static_cast<int32_t>(period));
    const auto givenRate = static_cast<int32_t>(rate);
    figures = {.deviceId = device->id, .deviceName = device->name, .sampleRate = givenRate, .channels = channels,
               .nativeSampleRate = givenRate, .internalFormat = "f32", .bufferFrames = static_cast<int32_t>(buffer),
               .periodFrames = static_cast<int32_t>(period)};
    const bool clockless = snd_pcm_type(pcm) == SND_PCM_TYPE_NULL;
    out = std::make_unique<AlsaStream>(std::make_shared<AlsaPump>(link, pcm, static_cast<int32_t>(period),
                                                                  static_cast<int32_t>(buffer), givenRate, clockless));
    return OpenResult::Opened;
  }
};

} // namespace

std::unique_ptr<BackendDriver> connectAlsa(const std::shared_ptr<ContextSignals>&, std::string& error) {
  silenceLibrary();
  // ALSA has no server to connect to: a configuration that names no device at all is what fails.
  if (alsaNames(DeviceAim::Playback).empty() && alsaNames(DeviceAim::Capture).empty()) {
    error = "the ALSA configuration defines no device";
    return nullptr;
  }
  return std::make_unique<AlsaDriver>();
}

} // namespace ku
