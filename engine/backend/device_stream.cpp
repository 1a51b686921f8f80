/*
 * Runs one library stream through open, start and stop, with the direction supplied as a `Calls`
 * type so that playback and capture share a single path. The library's create, open, start and
 * destroy calls go through `context.run`, and their results come back through variables captured
 * by reference. Once started, the callback side reports its health through atomics (a time, a
 * count, a failure flag), from which `state` works out its answer without a lock. The stream
 * pointer belongs to the derived class, and null means there is nothing to start or destroy.
 */
#include "engine/backend/device_stream.h"

#include <algorithm>

#include "common/clock.h"
#include "engine/backend/backend_context.h"
#include "engine/backend/device_library_bridge.h"

namespace ku {
namespace {

// A started stream whose callback has been silent this long reads stopped.
constexpr double kStallMs = 1000.0;
// Until its second callback a stream gets longer: a sound server may take the first buffer and come
// back only at its own next wake-up (a PulseAudio null sink sleeps up to two seconds).
constexpr double kStartupStallMs = 5000.0;
// The data callback's chunk; a JACK period larger than this widens it at open (JACK hands over one
// period at a time and wants it whole).
constexpr int32_t kMinScratchFrames = 8192;

} // namespace

DeviceStream::DeviceStream(BackendContext& ctx, const StreamRequest& request)
    : context(ctx), user(request.user), notify(request.notify) {}

// Also reached after a failed open, when the stream was never attached, and after `stopStream`,
// which has already detached it; `detach` has to accept both.
DeviceStream::~DeviceStream() { context.detach(this); }

StreamState DeviceStream::state() const {
  const auto current = static_cast<StreamState>(streamState.load(std::memory_order_acquire));
  if (current != StreamState::Started) return current;
  if (failed.load(std::memory_order_acquire) || context.disconnected.load(std::memory_order_acquire)) {
    return StreamState::Stopped;
  }
  // The count is read before the time, the reverse of `noteCallback`: a reader that sees the
  // second callback, and so applies the short limit, also sees that callback's time or a later
  // one.
  const double limit = callbacks.load(std::memory_order_acquire) < 2 ? kStartupStallMs : kStallMs;
  if (steadyNowMs() - lastCallbackMs.load(std::memory_order_acquire) > limit) return StreamState::Stopped;
  return StreamState::Started;
}

template <typename Calls>
OpenResult DeviceStream::openStream(const StreamRequest& request, typename Calls::Stream*& stream,
                                    std::string& libraryText) {
  OpenResult result = OpenResult::Opened;
  context.run([&] {
    SoundIoDevice* target = pickDevice(context.soundio, Calls::kAim, request.deviceId, request.exclusive,
                                       result, libraryText);
    if (target == nullptr) return;
    typename Calls::Stream* created = Calls::create(target);
    // From here `error` carries the first failure past the remaining steps to the single cleanup
    // branch, which destroys whatever was created.
    int error = created == nullptr ? SoundIoErrorNoMem : SoundIoErrorNone;
    if (error == SoundIoErrorNone) {
      created->format = SoundIoFormatFloat32NE;
      created->sample_rate = streamRate(target, request.sampleRate);
      if (!streamLayout(target, request.channels, created->layout)) error = SoundIoErrorIncompatibleDevice;
      const int32_t period = request.periodFrames >= 1 ? request.periodFrames : kDefaultPeriodFrames;
      // Needs the rate set above. With 512 frames at 48000 Hz, playback asks 3 * 512 / 48000 =
      // 0.032 s and capture about 0.0107 s.
      created->software_latency = static_cast<double>(Calls::kPeriods) * period / created->sample_rate;
      created->userdata = this;
      created->name = Calls::kName;
      Calls::setCallbacks(created);
    }
    if (error == SoundIoErrorNone) error = Calls::open(created);
    if (error == SoundIoErrorNone) {
      aim = Calls::kAim;
      fillFigures(target, created->sample_rate, created->layout.channel_count, created->software_latency,
                  context.kind, streamFigures);
      // Assigned only on success, so after a failed open the caller's pointer is untouched and a
      // later stop does nothing.
      stream = created;
    } else {
      result = OpenResult::Failed;
      libraryText = soundio_strerror(error);
      if (created != nullptr) Calls::destroy(created);
    }
    soundio_device_unref(target);  // the stream keeps its own reference
  });
  if (result != OpenResult::Opened) return result;
  // Callbacks before start neither read nor write the scratch, so it may be made now.
  scratchFrames = std::max(kMinScratchFrames, streamFigures.bufferFrames);
  // Counted in samples, not frames: a stereo stream with 1536 frames of buffering still gets 8192
  // * 2 = 16384 floats.
  scratch.reset(new float[static_cast<size_t>(scratchFrames) * static_cast<size_t>(streamFigures.channels)]);
  return OpenResult::Opened;
}

template <typename Calls>
bool DeviceStream::startStream(typename Calls::Stream* stream, std::string& libraryText) {
  if (stream == nullptr) {
    libraryText = soundio_strerror(SoundIoErrorInvalid);
    return false;
  }
  // Comes before the library's start because the data callback may run during that call, and it
  // delivers audio only in the Started state. If the start fails the state stays Started until the
  // caller stops the stream.
  markStarted();
  int error = SoundIoErrorNone;
  context.run([&] { error = Calls::start(stream); });
  if (error == SoundIoErrorNone) return true;
  libraryText = soundio_strerror(error);
  return false;
}

template <typename Calls>
void DeviceStream::stopStream(typename Calls::Stream*& stream) {
  // Makes a repeated stop harmless, such as the destructor's after an explicit one.
  if (stream == nullptr) return;
  markStopping();
  context.run([&] { Calls::destroy(stream); });
  stream = nullptr;
  streamState.store(static_cast<int32_t>(StreamState::Stopped), std::memory_order_release);
}

// The template bodies live in this source, so other sources link against these instantiations; a
// further `Calls` type needs its own three.
template OpenResult DeviceStream::openStream<PlaybackCalls>(const StreamRequest&, SoundIoOutStream*&, std::string&);
template OpenResult DeviceStream::openStream<CaptureCalls>(const StreamRequest&, SoundIoInStream*&, std::string&);
template bool DeviceStream::startStream<PlaybackCalls>(SoundIoOutStream*, std::string&);
template bool DeviceStream::startStream<CaptureCalls>(SoundIoInStream*, std::string&);
template void DeviceStream::stopStream<PlaybackCalls>(SoundIoOutStream*&);
template void DeviceStream::stopStream<CaptureCalls>(SoundIoInStream*&);

void DeviceStream::markStarted() {
  // Stored before Started is published: otherwise `state` could measure the silence from the
  // initial 0.0 and report a stall.
  lastCallbackMs.store(steadyNowMs(), std::memory_order_release);
  streamState.store(static_cast<int32_t>(StreamState::Started), std::memory_order_release);
  context.attach(this);
}

void DeviceStream::markStopping() {
  // Set before detaching and destroying, so callbacks that still arrive find `delivering` false
  // and stay away from the user.
  streamState.store(static_cast<int32_t>(StreamState::Stopping), std::memory_order_release);
  context.detach(this);
}

void DeviceStream::noteCallback() {
  lastCallbackMs.store(steadyNowMs(), std::memory_order_release);
  callbacks.fetch_add(1, std::memory_order_acq_rel);
}

void DeviceStream::noteFailure() {
  // Set before the wake-up, so the woken thread finds the flag.
  failed.store(true, std::memory_order_release);
  context.wake();
}

} // namespace ku
