// PulseAudio (and PipeWire's PulseAudio service): one threaded mainloop per context. Devices are
// sinks and sources (a sink's monitor is a capture device), named by the server's device names.
//
// Every call from our threads holds the mainloop lock; the callbacks already run under it on the
// mainloop thread and call nothing that takes it. A request to the server is waited for at most
// kServerAnswerMs, so a frozen server is reported, not waited for: a waiter sleeps on the mainloop
// and is woken by the callback it waits for (the context's and streams' state callbacks, an
// operation's state callback) or by a time event at its deadline. Streams are opened with
// PA_STREAM_DONT_MOVE: when their sink or source goes away they fail instead of being moved to
// another device, and that failure, like a context that fails, is "stopped".

#include <pulse/pulseaudio.h>
#include <pulse/rtclock.h>

#include <algorithm>
#include <cstring>

#include "backend/backend_driver.h"

namespace ku {
namespace {

// The lowest rate a device list offers: below it nothing of ours plays.
constexpr int32_t kLowestRate = 8000;

const char* formatText(pa_sample_format_t format) {
  switch (format) {
    case PA_SAMPLE_U8: return "u8";
    case PA_SAMPLE_S16LE:
    case PA_SAMPLE_S16BE: return "s16";
    case PA_SAMPLE_S24LE:
    case PA_SAMPLE_S24BE:
    case PA_SAMPLE_S24_32LE:
    case PA_SAMPLE_S24_32BE: return "s24";
    case PA_SAMPLE_S32LE:
    case PA_SAMPLE_S32BE: return "s32";
    case PA_SAMPLE_FLOAT32LE:
    case PA_SAMPLE_FLOAT32BE: return "f32";
    default: return "unknown";
  }
}

// Holds the mainloop lock for a scope (any of our threads, never a callback).
class MainloopLock {
public:
  explicit MainloopLock(pa_threaded_mainloop* loop) : mainloop(loop) { pa_threaded_mainloop_lock(mainloop); }
  ~MainloopLock() { pa_threaded_mainloop_unlock(mainloop); }
  MainloopLock(const MainloopLock&) = delete;
  MainloopLock& operator=(const MainloopLock&) = delete;

private:
  pa_threaded_mainloop* mainloop;
};

// Mainloop thread (or ours, with the lock held): wakes whoever waits on the mainloop, to look again.
void wakeWaiters(pa_threaded_mainloop* mainloop) { pa_threaded_mainloop_signal(mainloop, 0); }

// A waiter's deadline on the mainloop's monotonic clock.
struct Deadline {
  pa_threaded_mainloop* mainloop = nullptr;
  bool passed = false;  // under the mainloop lock
};

// Mainloop thread, lock held.
void onDeadline(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* user) {
  auto* deadline = static_cast<Deadline*>(user);
  deadline->passed = true;
  wakeWaiters(deadline->mainloop);
}

// With the lock held: sleeps on the mainloop until `done` holds, at most kServerAnswerMs. Whatever
// can make `done` hold wakes the mainloop's waiters from its callback, and a time event wakes them
// at the deadline, so a frozen server costs the bound and no more.
template <typename Done>
bool awaitServer(pa_threaded_mainloop* mainloop, pa_context* context, Done done) {
  if (done()) return true;
  Deadline deadline{mainloop, false};
  pa_mainloop_api* api = pa_threaded_mainloop_get_api(mainloop);
  pa_time_event* timer = pa_context_rttime_new(
      context, pa_rtclock_now() + static_cast<pa_usec_t>(kServerAnswerMs * PA_USEC_PER_MSEC), onDeadline, &deadline);
  bool held = done();
  while (!held && !deadline.passed && timer != nullptr) {
    pa_threaded_mainloop_wait(mainloop);
    held = done();
  }
  if (timer != nullptr) api->time_free(timer);  // under the lock: its callback cannot be running
  return held;
}

// Mainloop thread, lock held: an operation finished or was cancelled.
void onOperationState(pa_operation*, void* user) { wakeWaiters(static_cast<pa_threaded_mainloop*>(user)); }

bool finished(pa_operation* op) { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; }

// With the lock held: waits for an operation (bounded) and releases it; false when it did not
// finish in time (it is cancelled: its callback never runs after this).
bool awaitOperation(pa_threaded_mainloop* mainloop, pa_context* context, pa_operation* op) {
  if (op == nullptr) return false;
  pa_operation_set_state_callback(op, onOperationState, mainloop);
  const bool done = awaitServer(mainloop, context, [op] { return finished(op); });
  pa_operation_set_state_callback(op, nullptr, nullptr);
  if (!done) pa_operation_cancel(op);
  pa_operation_unref(op);
  return done;
}

struct Listing {
  DeviceAim aim = DeviceAim::Playback;
  std::vector<AudioDeviceInfo>* out = nullptr;
  std::string defaultName;
};

template <typename Info>
void addDevice(Listing& listing, const Info* info) {
  AudioDeviceInfo device;
  device.id = info->name != nullptr ? info->name : "";
  device.name = info->description != nullptr ? info->description : device.id;
  device.probed = true;
  device.channels = info->sample_spec.channels;
  device.maxChannels = device.channels;
  device.sampleRate = static_cast<int32_t>(info->sample_spec.rate);
  // The server converts any format and rate to the device's own: its own first, then the rest of
  // what it accepts.
  device.sampleRates = {kLowestRate, device.sampleRate, static_cast<int32_t>(PA_RATE_MAX)};
  std::sort(device.sampleRates.begin(), device.sampleRates.end());
  device.sampleRates.erase(std::unique(device.sampleRates.begin(), device.sampleRates.end()), device.sampleRates.end());
  device.formats = {formatText(info->sample_spec.format)};
  for (const char* format : {"u8", "s16", "s24", "s32", "f32"}) {
    if (std::find(device.formats.begin(), device.formats.end(), format) == device.formats.end()) {
      device.formats.emplace_back(format);
    }
  }
  listing.out->push_back(std::move(device));
}

void onSinkInfo(pa_context*, const pa_sink_info* info, int eol, void* user) {
  if (eol == 0 && info != nullptr) addDevice(*static_cast<Listing*>(user), info);
}

void onSourceInfo(pa_context*, const pa_source_info* info, int eol, void* user) {
  if (eol == 0 && info != nullptr) addDevice(*static_cast<Listing*>(user), info);
}

void onServerInfo(pa_context*, const pa_server_info* info, void* user) {
  auto* listing = static_cast<Listing*>(user);
  const char* name = listing->aim == DeviceAim::Playback ? info->default_sink_name : info->default_source_name;
  if (name != nullptr) listing->defaultName = name;
}

// What the context's callbacks use: the context's signals and its mainloop. Lives as long as the
// context's callbacks are set.
struct PulseContextLink {
  std::shared_ptr<ContextSignals> signals;
  pa_threaded_mainloop* mainloop = nullptr;
};

// Mainloop thread, lock held.
void onContextState(pa_context* context, void* user) {
  auto* link = static_cast<PulseContextLink*>(user);
  const pa_context_state_t state = pa_context_get_state(context);
  if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) {
    link->signals->disconnected.store(true, std::memory_order_release);
    link->signals->wake();
  }
  wakeWaiters(link->mainloop);  // a connect waits for the state, and every wait for a dead server ends
}

void onSubscription(pa_context*, pa_subscription_event_type_t event, uint32_t, void* user) {
  const unsigned type = event & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
  if (type != PA_SUBSCRIPTION_EVENT_NEW && type != PA_SUBSCRIPTION_EVENT_REMOVE) return;
  ContextSignals* signals = static_cast<PulseContextLink*>(user)->signals.get();
  signals->devicesChanged.store(true, std::memory_order_release);
  signals->wake();
}

std::string contextText(pa_context* context) { return pa_strerror(pa_context_errno(context)); }

// What the mainloop thread's stream callbacks use; lives as long as the stream driver, which
// removes the callbacks before it lets the stream go.
struct PulseStreamState {
  std::shared_ptr<StreamLink> link;
  pa_threaded_mainloop* mainloop = nullptr;
  size_t frameBytes = 0;
};

// Mainloop thread, lock held; never waits. Writes what the server asks for, in chunks of at most
// the scratch size so that the render callback sees blocks of the usual size.
void onWrite(pa_stream* stream, size_t nbytes, void* user) {
  auto* state = static_cast<PulseStreamState*>(user);
  StreamLink& link = *state->link;
  const bool live = link.enter();
  const size_t chunkBytes = static_cast<size_t>(link.scratchFrames) * state->frameBytes;
  while (nbytes >= state->frameBytes) {
    void* data = nullptr;
    size_t size = std::min(nbytes, chunkBytes);
    if (pa_stream_begin_write(stream, &data, &size) < 0 || data == nullptr) break;
    const size_t frames = std::min(size, chunkBytes) / state->frameBytes;
    if (frames == 0) {
      pa_stream_cancel_write(stream);
      break;
    }
    if (live) {
      link.render(link.user, static_cast<float*>(data), static_cast<int32_t>(frames));
    } else {
      std::memset(data, 0, frames * state->frameBytes);
    }
    if (pa_stream_write(stream, data, frames * state->frameBytes, nullptr, 0, PA_SEEK_RELATIVE) < 0) break;
    nbytes -= frames * state->frameBytes;
  }
  if (live) {
    link.noteCallback();
    link.leave();
  }
}

// Mainloop thread, lock held; never waits. Hands over everything captured; a gap arrives as
// silence.
void onRead(pa_stream* stream, size_t, void* user) {
  auto* state = static_cast<PulseStreamState*>(user);
  StreamLink& link = *state->link;
  const bool live = link.enter();
  while (pa_stream_readable_size(stream) > 0) {
    const void* data = nullptr;
    size_t size = 0;
    if (pa_stream_peek(stream, &data, &size) < 0 || size == 0) break;
    for (size_t frames = size / state->frameBytes, done = 0; live && done < frames;) {
      const size_t chunk = std::min(frames - done, static_cast<size_t>(link.scratchFrames));
      const float* block = link.scratch.get();
      if (data != nullptr) {
        block = static_cast<const float*>(data) + done * static_cast<size_t>(link.channels);
      } else {
        std::memset(link.scratch.get(), 0, chunk * state->frameBytes);
      }
      link.capture(link.user, block, static_cast<int32_t>(chunk));
      done += chunk;
    }
    pa_stream_drop(stream);
  }
  if (live) {
    link.noteCallback();
    link.leave();
  }
}

// Mainloop thread, lock held; never waits. The server played silence because the stream's buffer
// ran dry (playback), or dropped what it captured because we did not read it in time (capture):
// a dropout the listener hears, counted with the stream's xruns.
void onDropout(pa_stream*, void* user) { static_cast<PulseStreamState*>(user)->link->noteXrun(); }

// Mainloop thread, lock held.
void onStreamState(pa_stream* stream, void* user) {
  auto* state = static_cast<PulseStreamState*>(user);
  const pa_stream_state_t now = pa_stream_get_state(stream);
  if (now == PA_STREAM_FAILED || now == PA_STREAM_TERMINATED) state->link->noteFailure();
  wakeWaiters(state->mainloop);  // an open waits for the stream to leave its creation
}

// With the lock held: the stream's callbacks are removed and it is let go, without waiting.
void releaseStream(pa_stream* stream) {
  pa_stream_set_state_callback(stream, nullptr, nullptr);
  pa_stream_set_write_callback(stream, nullptr, nullptr);
  pa_stream_set_read_callback(stream, nullptr, nullptr);
  pa_stream_set_underflow_callback(stream, nullptr, nullptr);
  pa_stream_set_overflow_callback(stream, nullptr, nullptr);
  if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) pa_stream_disconnect(stream);
  pa_stream_unref(stream);
}

class PulseStream final : public StreamDriver {
public:
  PulseStream(pa_threaded_mainloop* loop, pa_stream* opened, std::unique_ptr<PulseStreamState> streamState)
      : mainloop(loop), stream(opened), state(std::move(streamState)) {}

  ~PulseStream() override {
    MainloopLock lock(mainloop);
    releaseStream(stream);
  }

  bool start(std::string& text) override {
    MainloopLock lock(mainloop);
    if (awaitOperation(mainloop, pa_stream_get_context(stream), pa_stream_cork(stream, 0, nullptr, nullptr))) return true;
    text = "the PulseAudio server did not start the stream";
    return false;
  }

private:
  pa_threaded_mainloop* mainloop;
  pa_stream* stream;
  std::unique_ptr<PulseStreamState> state;
};

class PulseDriver final : public BackendDriver {
public:
  PulseDriver(pa_threaded_mainloop* loop, pa_context* ctx, std::unique_ptr<PulseContextLink> callbacksLink)
      : mainloop(loop), context(ctx), contextLink(std::move(callbacksLink)) {}

  ~PulseDriver() override {
    {
      MainloopLock lock(mainloop);
      pa_context_set_state_callback(context, nullptr, nullptr);
      pa_context_set_subscribe_callback(context, nullptr, nullptr);
      pa_context_disconnect(context);
      pa_context_unref(context);
    }
    pa_threaded_mainloop_stop(mainloop);
    pa_threaded_mainloop_free(mainloop);
  }

  bool list(DeviceAim aim, std::vector<AudioDeviceInfo>& out, std::string& error) override {
    MainloopLock lock(mainloop);
    return listLocked(aim, out, error);
  }

  OpenResult open(const StreamRequest& request, const std::shared_ptr<StreamLink>& link, StreamFigures& figures,
                  std::unique_ptr<StreamDriver>& out, std::string& text) override {
    MainloopLock lock(mainloop);
    std::vector<AudioDeviceInfo> devices;
    if (!listLocked(link->aim, devices, text)) return OpenResult::Failed;
    OpenResult result = OpenResult::Opened;
    const AudioDeviceInfo* device = pickListed(devices, request.deviceId, result, text);
    if (device == nullptr) return result;
    if (request.exclusive) {
      text = "no such device";  // the server always stands between us and the device
      return OpenResult::Failed;
    }
    int32_t channels = 0;
    if (!streamChannels(request.channels, device->channels, channels, text)) return OpenResult::Failed;
    const bool playback = link->aim == DeviceAim::Playback;
    pa_sample_spec spec{};
    spec.format = PA_SAMPLE_FLOAT32NE;
    spec.rate = static_cast<uint32_t>(request.sampleRate >= 1 ? request.sampleRate : device->sampleRate);
    spec.channels = static_cast<uint8_t>(channels);
    pa_channel_map map{};
    if (!pa_sample_spec_valid(&spec) || pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT) == nullptr) {
      text = "incompatible device";
      return OpenResult::Failed;
    }
    pa_stream* stream = pa_stream_new(context, playback ? "ostrel-audio" : "ostrel-audio-capture", &spec, &map);
    if (stream == nullptr) {
      text = contextText(context);
      return OpenResult::Failed;
    }
    auto state = std::make_unique<PulseStreamState>();
    state->link = link;
    state->mainloop = mainloop;
    state->frameBytes = pa_frame_size(&spec);
    link->channels = channels;
    const int32_t period = requestedPeriod(request);
    link->sizeScratch(period);
    pa_stream_set_state_callback(stream, onStreamState, state.get());
    if (playback) {
      pa_stream_set_write_callback(stream, onWrite, state.get());
      pa_stream_set_underflow_callback(stream, onDropout, state.get());
    } else {
      pa_stream_set_read_callback(stream, onRead, state.get());
      pa_stream_set_overflow_callback(stream, onDropout, state.get());
    }
    const auto periodBytes = static_cast<uint32_t>(period * state->frameBytes);
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.tlength = playback ? 3 * periodBytes : static_cast<uint32_t>(-1);
    attr.prebuf = static_cast<uint32_t>(-1);
    attr.minreq = playback ? periodBytes : static_cast<uint32_t>(-1);
    attr.fragsize = playback ? static_cast<uint32_t>(-1) : periodBytes;
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_DONT_MOVE | PA_STREAM_ADJUST_LATENCY |
                                                      PA_STREAM_START_CORKED);
    const int connected = playback ? pa_stream_connect_playback(stream, device->id.c_str(), &attr, flags, nullptr, nullptr)
                                   : pa_stream_connect_record(stream, device->id.c_str(), &attr, flags);
    const bool ready = connected == 0 && awaitServer(mainloop, context, [stream] {
                         return pa_stream_get_state(stream) != PA_STREAM_CREATING;
                       }) && pa_stream_get_state(stream) == PA_STREAM_READY;
    if (!ready) {
      text = connected == 0 && pa_stream_get_state(stream) == PA_STREAM_CREATING
                 ? "the PulseAudio server did not answer"
                 : contextText(context);
      releaseStream(stream);
      return OpenResult::Failed;
    }
    const pa_buffer_attr* given = pa_stream_get_buffer_attr(stream);
    const auto frameBytes = static_cast<uint32_t>(state->frameBytes);
    const uint32_t bufferBytes = given == nullptr ? 0 : playback ? given->tlength : given->fragsize;
    const uint32_t periodGiven = given == nullptr ? 0 : playback ? given->minreq : given->fragsize;
    figures = {.deviceId = device->id,
               .deviceName = device->name,
               .sampleRate = static_cast<int32_t>(spec.rate),
               .channels = channels,
               .nativeSampleRate = device->sampleRate,
               .internalFormat = device->formats.empty() ? "unknown" : device->formats.front(),
               .bufferFrames = bufferBytes >= frameBytes ? static_cast<int32_t>(bufferBytes / frameBytes) : -1,
               .periodFrames = periodGiven >= frameBytes ? static_cast<int32_t>(periodGiven / frameBytes) : -1};
    out = std::make_unique<PulseStream>(mainloop, stream, std::move(state));
    return OpenResult::Opened;
  }

private:
  bool listLocked(DeviceAim aim, std::vector<AudioDeviceInfo>& out, std::string& error) {
    out.clear();
    if (pa_context_get_state(context) != PA_CONTEXT_READY) {
      error = "the PulseAudio server went away";
      return false;
    }
    Listing listing;
    listing.aim = aim;
    listing.out = &out;
    const bool server = awaitOperation(mainloop, context, pa_context_get_server_info(context, onServerInfo, &listing));
    const bool devices =
        server && awaitOperation(mainloop, context, aim == DeviceAim::Playback
                                               ? pa_context_get_sink_info_list(context, onSinkInfo, &listing)
                                               : pa_context_get_source_info_list(context, onSourceInfo, &listing));
    if (!devices) {
      out.clear();
      error = pa_context_get_state(context) == PA_CONTEXT_READY ? "the PulseAudio server did not answer"
                                                               : "the PulseAudio server went away";
      return false;
    }
    for (AudioDeviceInfo& device : out) device.isDefault = device.id == listing.defaultName;
    return true;
  }

  pa_threaded_mainloop* mainloop;
  pa_context* context;
  std::unique_ptr<PulseContextLink> contextLink;  // the context's callbacks use it
};

} // namespace

std::unique_ptr<BackendDriver> connectPulse(const std::shared_ptr<ContextSignals>& signals, std::string& error) {
  pa_threaded_mainloop* mainloop = pa_threaded_mainloop_new();
  if (mainloop == nullptr) {
    error = "out of memory";
    return nullptr;
  }
  pa_context* context = pa_context_new(pa_threaded_mainloop_get_api(mainloop), "ostrel-audio");
  auto contextLink = std::make_unique<PulseContextLink>(PulseContextLink{signals, mainloop});
  bool ready = false;
  if (context != nullptr && pa_threaded_mainloop_start(mainloop) >= 0) {
    MainloopLock lock(mainloop);
    pa_context_set_state_callback(context, onContextState, contextLink.get());
    if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0) {
      awaitServer(mainloop, context, [context] {
        const pa_context_state_t state = pa_context_get_state(context);
        return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
      });
      ready = pa_context_get_state(context) == PA_CONTEXT_READY;
    }
    if (ready) {
      pa_context_set_subscribe_callback(context, onSubscription, contextLink.get());
      pa_operation* op = pa_context_subscribe(
          context, static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE),
          nullptr, nullptr);
      if (op != nullptr) pa_operation_unref(op);
    } else {
      error = PA_CONTEXT_IS_GOOD(pa_context_get_state(context)) ? "the PulseAudio server did not answer"
                                                                 : contextText(context);
      pa_context_set_state_callback(context, nullptr, nullptr);
      pa_context_disconnect(context);
    }
  } else {
    error = "cannot start the PulseAudio client";
  }
  if (ready) return std::make_unique<PulseDriver>(mainloop, context, std::move(contextLink));
  pa_threaded_mainloop_stop(mainloop);
  if (context != nullptr) pa_context_unref(context);
  pa_threaded_mainloop_free(mainloop);
  return nullptr;
}

} // namespace ku
