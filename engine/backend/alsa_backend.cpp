// ALSA without a server: devices from the configuration's hints ("default", every PCM the
// configuration defines, and "plughw:"/"hw:" per card and device); `exclusive` opens a device's
// "hw:" form, otherwise its converting "plughw:" form. One thread per stream waits on the device
// with poll and exchanges a period at a time; an xrun (-EPIPE) is counted and recovered, a device
// that went away (-ENODEV, -EBADFD) is "stopped".

#include <alsa/asoundlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "engine/backend/backend_driver.h"
#include "common/threads.h"

namespace ku {
namespace {

// How long the stream thread waits on the device before it looks at its own stop flag again.
constexpr int kWaitMs = 100;

// ALSA allocates the returned text, so it is copied and then freed. A hint without that key gives
// null, which becomes an empty string. Descriptions may span several lines, which are joined with
// spaces into one.
std::string hintText(void* hint, const char* what) {
  char* text = snd_device_name_get_hint(hint, what);
  if (text == nullptr) return "";
  std::string result(text);
  std::free(text);
  std::replace(result.begin(), result.end(), '\n', ' ');
  return result;
}

bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// The device's figures as its configuration space reads them; false when it cannot be opened now.
bool probe(const std::string& name, DeviceAim aim, AudioDeviceInfo& info) {
  snd_pcm_t* pcm = nullptr;
  const snd_pcm_stream_t direction = aim == DeviceAim::Playback ? SND_PCM_STREAM_PLAYBACK : SND_PCM_STREAM_CAPTURE;
  // Non-blocking, so a device that is in use fails at once and does not hold up the listing.
  if (snd_pcm_open(&pcm, name.c_str(), direction, SND_PCM_NONBLOCK) < 0) return false;
  snd_pcm_hw_params_t* params = nullptr;
  snd_pcm_hw_params_alloca(&params);
  // The full configuration space is only queried from here on. The get and test calls do not
  // narrow it, so their order does not matter, and nothing is installed on the device.
  bool ok = snd_pcm_hw_params_any(pcm, params) >= 0;
  unsigned minChannels = 0, maxChannels = 0, minRate = 0, maxRate = 0;
  ok = ok && snd_pcm_hw_params_get_channels_min(params, &minChannels) >= 0 &&
       snd_pcm_hw_params_get_channels_max(params, &maxChannels) >= 0 &&
       snd_pcm_hw_params_get_rate_min(params, &minRate, nullptr) >= 0 &&
       snd_pcm_hw_params_get_rate_max(params, &maxRate, nullptr) >= 0;
  if (ok) {
    // The minimum is lowered along with the capped maximum, because std::clamp needs its low bound
    // not to exceed its high one. The default is stereo where possible: a range of 1 to 8 gives 2,
    // 1 to 1 gives 1, and 8 to 8 gives 8.
    maxChannels = std::min<unsigned>(maxChannels, kMaxStreamChannels);
    minChannels = std::min(minChannels, maxChannels);
    info.maxChannels = static_cast<int32_t>(maxChannels);
    info.channels = static_cast<int32_t>(std::clamp<unsigned>(2, minChannels, maxChannels));
    // Both ends of the range plus the two common rates inside it. A range of 44100 to 192000
    // collects 44100 twice, 48000 and 192000, and the sort and unique below leave three entries.
    for (unsigned rate : {minRate, 44100u, 48000u, maxRate}) {
      if (rate >= minRate && rate <= maxRate && rate > 0) info.sampleRates.push_back(static_cast<int32_t>(rate));
    }
    std::sort(info.sampleRates.begin(), info.sampleRates.end());
    info.sampleRates.erase(std::unique(info.sampleRates.begin(), info.sampleRates.end()), info.sampleRates.end());
    // Asks for the exact rate, since a device's space can have gaps between its minimum and
    // maximum. A device that refuses 48000 gets its lowest rate.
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
  snd_pcm_close(pcm);
  return ok;
}

// Works in two steps: the hints are sorted into listed devices and raw names, then each raw name
// is folded into its converting twin. Every listed device is probed at the end, so a listing
// briefly opens each one. One that cannot be opened stays in the list with its figures unset.
std::vector<AudioDeviceInfo> alsaDevices(DeviceAim aim) {
  std::vector<AudioDeviceInfo> devices;
  void** hints = nullptr;
  if (snd_device_name_hint(-1, "pcm", &hints) < 0 || hints == nullptr) return devices;
  const char* wanted = aim == DeviceAim::Playback ? "Output" : "Input";
  // Raw names are held back until all hints are read, because the matching "plughw:" entry may
  // come after the "hw:" one.
  std::vector<std::string> raw;
  for (void** hint = hints; *hint != nullptr; ++hint) {
    const std::string name = hintText(*hint, "NAME");
    const std::string direction = hintText(*hint, "IOID");
    // ALSA leaves IOID out for a PCM that works in both directions, so an empty direction matches
    // playback and capture alike.
    if (name.empty() || (!direction.empty() && direction != wanted)) continue;
    if (startsWith(name, "hw:")) {
      raw.push_back(name);
      continue;
    }
    // Drops the other per-card forms, such as "front:CARD=0", while a plain name from the
    // configuration without a colon stays.
    if (name != "default" && !startsWith(name, "plughw:") && name.find(':') != std::string::npos) continue;
    AudioDeviceInfo info;
    info.id = name;
    info.name = hintText(*hint, "DESC");
    if (info.name.empty()) info.name = name;
    devices.push_back(std::move(info));
  }
  snd_device_name_free_hint(hints);
  // A "hw:" device is the raw form of its "plughw:" one; alone it is listed as itself.
  for (const std::string& name : raw) {
    // "hw:CARD=0,DEV=0" looks for "plughw:CARD=0,DEV=0", so the two hints must agree in everything
    // after the prefix.
    auto converting = std::find_if(devices.begin(), devices.end(),
                                   [&](const AudioDeviceInfo& d) { return d.id == "plug" + name; });
    if (converting != devices.end()) {
      converting->hasRawVariant = true;
    } else {
      AudioDeviceInfo info;
      info.id = name;
      info.name = name;
      // Lets an exclusive open accept this entry, whose id already is the raw name.
      info.hasRawVariant = true;
      devices.push_back(std::move(info));
    }
  }
  bool haveDefault = false;
  for (AudioDeviceInfo& info : devices) {
    info.isDefault = info.id == "default";
    haveDefault = haveDefault || info.isDefault;
    probe(info.id, aim, info);
  }
  // Without a PCM called "default", the first entry takes the role, so a list that is not empty
  // has a default.
  if (!haveDefault && !devices.empty()) devices.front().isDefault = true;
  return devices;
}

// Owns the opened PCM and the thread that exchanges audio with it. Once that thread runs, it alone
// uses the handle until the destructor has joined it. The link is shared, so it outlives whichever
// side lets go first.
class AlsaStream final : public StreamDriver {
public:
  AlsaStream(std::shared_ptr<StreamLink> streamLink, snd_pcm_t* opened, int32_t period)
      : link(std::move(streamLink)), pcm(opened), period(period) {}

  ~AlsaStream() override {
    // The thread sees the flag after its current wait, at most about kWaitMs plus an exchange in
    // progress. The join must come before the close, or the thread could use a closed handle. The
    // closing task captures the handle by value because this object is gone when it runs.
    running.store(false, std::memory_order_release);
    if (thread.joinable()) thread.join();
    // Closing a device behind a plugin may wait for its server.
    closeLater([pcm = pcm] { snd_pcm_close(pcm); });
  }

  bool start(std::string& text) override {
    // Capture has to be started by hand, since waiting on a merely prepared stream would never
    // report frames. Playback starts by itself when the writes reach the start threshold set in
    // configure.
    if (link->aim == DeviceAim::Capture) {
      const int result = snd_pcm_start(pcm);
      if (result < 0) {
        text = snd_strerror(result);
        return false;
      }
    }
    // Set before the thread exists, because run leaves its loop as soon as it reads false.
    running.store(true, std::memory_order_release);
    if (startThread(thread, "ostrel-alsa", [this] { requestRealtimeScheduling(); run(); }, text)) return true;
    running.store(false, std::memory_order_release);
    return false;
  }

private:
  // Stream thread: false when the device is gone (reported as a failure).
  bool recover(int error) {
    // Nothing could be exchanged just now; the stream itself is intact and the loop simply waits
    // again.
    if (error == -EAGAIN) return true;
    if (error == -EPIPE) link->noteXrun();
    if (error == -EPIPE || error == -ESTRPIPE) {
      // A suspended stream first tries to resume where it was. If the hardware cannot, it is
      // prepared afresh like after an xrun, but not counted as one.
      if (error == -ESTRPIPE && snd_pcm_resume(pcm) == 0) return true;
      if (snd_pcm_prepare(pcm) < 0) return false;
      // A prepared stream is stopped. Playback restarts once its buffer has been refilled, while
      // capture needs the explicit start again.
      return link->aim == DeviceAim::Playback || snd_pcm_start(pcm) >= 0;
    }
    return false;
  }

  // Stream thread; the user's callbacks run only between enter() and leave() and never wait.
  void run() {
    const bool playback = link->aim == DeviceAim::Playback;
    float* block = link->scratch.get();
    const size_t frameSamples = static_cast<size_t>(link->channels);
    while (running.load(std::memory_order_acquire)) {
      const int ready = snd_pcm_wait(pcm, kWaitMs);
      if (ready == 0) continue;
      // An error from the wait takes the place of the frame count, so failures of the wait, the
      // update and the exchange all reach recover through avail.
      snd_pcm_sframes_t avail = ready < 0 ? ready : snd_pcm_avail_update(pcm);
      bool exchanged = false;
      // Playback renders whole periods only, while capture takes whatever has arrived, in blocks
      // of at most a period because the scratch buffer holds no more. With a period of 512 and
      // 1200 frames available, playback writes 512 twice and leaves 176 for the next wake; capture
      // reads 512, 512 and 176.
      while (avail > 0 && (avail >= period || !playback)) {
        const auto frames = static_cast<snd_pcm_uframes_t>(std::min<snd_pcm_sframes_t>(avail, period));
        snd_pcm_sframes_t done = 0;
        if (playback) {
          if (link->enter()) {
            link->render(link->user, block, static_cast<int32_t>(frames));
            link->leave();
          } else {
            // The device still needs its frames when the user may not be called, so it gets
            // silence rather than an underrun.
            std::memset(block, 0, frames * frameSamples * sizeof(float));
          }
          done = snd_pcm_writei(pcm, block, frames);
        } else {
          // Read even if the user cannot be called afterwards; the frames are then dropped, which
          // keeps the device's buffer from overrunning.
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
        exchanged = true;
        avail -= done;
      }
      if (avail < 0 && !recover(static_cast<int>(avail))) {
        // The thread ends here, but the handle stays open until the destructor joins and closes.
        link->noteFailure();
        return;
      }
      // Noted once per wake that moved audio, however many periods it took; timeouts and bare
      // recoveries do not count.
      if (exchanged && link->enter()) {
        link->noteCallback();
        link->leave();
      }
    }
  }

  std::shared_ptr<StreamLink> link;
  snd_pcm_t* pcm;
  const snd_pcm_sframes_t period;
  std::atomic<bool> running{false};
  std::thread thread;
};

// Negotiates 32-bit float interleaved at the asked rate, channels and period (3 periods); the
// device may round each. False with ALSA's text.
bool configure(snd_pcm_t* pcm, unsigned& rate, unsigned channels, snd_pcm_uframes_t& period,
               snd_pcm_uframes_t& buffer, std::string& text) {
  snd_pcm_hw_params_t* hw = nullptr;
  snd_pcm_hw_params_alloca(&hw);
  unsigned periods = 3;
  // Each step runs only if the ones before it succeeded, so result keeps the first error for the
  // text. Every setting narrows the space left to the next, which gives the rate precedence over
  // the period size, and the period size over their number.
  int result = snd_pcm_hw_params_any(pcm, hw);
  if (result >= 0) result = snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED);
  // A "hw:" device does no conversion, so an exclusive open fails here unless the hardware takes
  // float itself; "plughw:" converts.
  if (result >= 0) result = snd_pcm_hw_params_set_format(pcm, hw, SND_PCM_FORMAT_FLOAT);
  if (result >= 0) result = snd_pcm_hw_params_set_channels(pcm, hw, channels);
  if (result >= 0) result = snd_pcm_hw_params_set_rate_near(pcm, hw, &rate, nullptr);
  if (result >= 0) result = snd_pcm_hw_params_set_period_size_near(pcm, hw, &period, nullptr);
  if (result >= 0) result = snd_pcm_hw_params_set_periods_near(pcm, hw, &periods, nullptr);
  if (result >= 0) result = snd_pcm_hw_params(pcm, hw);
  // Read back after the parameters are installed, since the caller sizes its scratch buffer and
  // reports its figures from what was granted. A granted period of 512 with 3 periods gives a
  // buffer of 1536 frames.
  if (result >= 0) result = snd_pcm_hw_params_get_period_size(hw, &period, nullptr);
  if (result >= 0) result = snd_pcm_hw_params_get_buffer_size(hw, &buffer);
  snd_pcm_sw_params_t* sw = nullptr;
  snd_pcm_sw_params_alloca(&sw);
  if (result >= 0) result = snd_pcm_sw_params_current(pcm, sw);
  // The wait then wakes the stream thread for a full period, not for every few frames.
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
    out = alsaDevices(aim);
    return true;
  }

  OpenResult open(const StreamRequest& request, const std::shared_ptr<StreamLink>& link, StreamFigures& figures,
                  std::unique_ptr<StreamDriver>& out, std::string& text) override {
    // The devices are listed and probed anew on each open, so the choice rests on what is present
    // now.
    const std::vector<AudioDeviceInfo> devices = alsaDevices(link->aim);
    OpenResult result = OpenResult::Opened;
    const AudioDeviceInfo* device = pickListed(devices, request.deviceId, result, text);
    if (device == nullptr) return result;
    std::string name = device->id;
    if (request.exclusive) {
      // An exclusive open of a device such as "default" is refused when no "hw:" form stands
      // behind it.
      if (!device->hasRawVariant) {
        text = "no such device";
        return OpenResult::Failed;
      }
      // Cutting the four letters of "plug" turns "plughw:CARD=0" into "hw:CARD=0".
      if (startsWith(name, "plughw:")) name = name.substr(4);
    }
    int32_t channels = 0;
    if (!streamChannels(request.channels, device->channels, channels, text)) return OpenResult::Failed;
    snd_pcm_t* pcm = nullptr;
    const snd_pcm_stream_t direction =
        link->aim == DeviceAim::Playback ? SND_PCM_STREAM_PLAYBACK : SND_PCM_STREAM_CAPTURE;
    // The handle stays non-blocking for the stream's life, so a read or write returns -EAGAIN
    // instead of holding the stream thread past its stop flag.
    const int opened = snd_pcm_open(&pcm, name.c_str(), direction, SND_PCM_NONBLOCK);
    if (opened < 0) {
      text = snd_strerror(opened);
      return OpenResult::Failed;
    }
    // A request below 1 means no preference: the probed rate is used, or 48000 if the probe found
    // none.
    auto rate = static_cast<unsigned>(request.sampleRate >= 1 ? request.sampleRate
                                      : device->sampleRate > 0 ? device->sampleRate : 48000);
    auto period = static_cast<snd_pcm_uframes_t>(requestedPeriod(request));
    snd_pcm_uframes_t buffer = 0;
    if (!configure(pcm, rate, static_cast<unsigned>(channels), period, buffer, text)) {
      // No stream object owns the handle yet, so this path has to close it.
      snd_pcm_close(pcm);
      return OpenResult::Failed;
    }
    // The stream thread reads the channels and the scratch buffer without a lock, so both are
    // settled before the stream can be started, with the granted period rather than the requested
    // one.
    link->channels = channels;
    link->sizeScratch(static_cast<int32_t>(period));
    const auto givenRate = static_cast<int32_t>(rate);
    // The id is the listed one even if the raw form was opened, so it can be used to find the
    // device in the list again.
    figures = {.deviceId = device->id, .deviceName = device->name, .sampleRate = givenRate, .channels = channels,
               .nativeSampleRate = givenRate, .internalFormat = "f32", .bufferFrames = static_cast<int32_t>(buffer),
               .periodFrames = static_cast<int32_t>(period)};
    // From here the stream closes the handle. No audio moves until its start is called.
    out = std::make_unique<AlsaStream>(link, pcm, static_cast<int32_t>(period));
    return OpenResult::Opened;
  }
};

} // namespace

std::unique_ptr<BackendDriver> connectAlsa(const std::shared_ptr<ContextSignals>&, std::string& error) {
  // ALSA has no server to connect to: a configuration without a single PCM is what fails.
  void** hints = nullptr;
  if (snd_device_name_hint(-1, "pcm", &hints) < 0 || hints == nullptr) {
    error = "no ALSA configuration could be read";
    return nullptr;
  }
  snd_device_name_free_hint(hints);
  return std::make_unique<AlsaDriver>();
}

} // namespace ku
