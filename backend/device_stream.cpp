#include "backend/device_stream.h"

#include <algorithm>

#include "common/clock.h"
#include "backend/backend_context.h"
#include "backend/backend_driver.h"

namespace ku {
namespace {

// Until its second callback a stream gets longer: a sound server may take the first buffer and come
// back only at its own next wake-up (a PulseAudio null sink sleeps up to two seconds).
constexpr double kStartupStallMs = 5000.0;
// The smallest scratch chunk; a larger server period widens it at open.
constexpr int32_t kMinScratchFrames = 8192;

} // namespace

void StreamLink::noteCallback() {
  const double now = steadyNowMs();
  // Relaxed: past the start-up, whose silences are not judged here, only this thread stores it.
  const double silent = now - lastCallbackMs.load(std::memory_order_relaxed);
  lastCallbackMs.store(now, std::memory_order_release);
  // A pending stall is settled before a new one is noted: the silence that makes the new one is
  // longer than the wait.
  settleStall(now, false);
  // A silence counts from the third callback, as state() judges it: before its second a server may
  // take its time.
  if (callbacks.fetch_add(1, std::memory_order_acq_rel) >= 2 && silent > stallNoticeMs) noteStall(silent, now);
  if (xruns != nullptr) xrunsSeen = xruns->load(std::memory_order_relaxed);
}

void StreamLink::noteStall(double silentMs, double nowMs) {
  if (xruns != nullptr) {
    // The server's report of this stall may be on its way still (a PulseAudio server sends its
    // underflow after the request that resumes the callbacks; JACK reports on another thread):
    // the stall waits for it before it counts as a dropout of its own.
    stallResumedMs = nowMs;
    xrunsBeforeStall = xrunsSeen;
    stallPending.store(true, std::memory_order_release);
  }
  // Relaxed: counters for a reader.
  if (stalls == nullptr) return;
  stalls->count.fetch_add(1, std::memory_order_relaxed);
  double longest = stalls->longestMs.load(std::memory_order_relaxed);
  while (silentMs > longest &&
         !stalls->longestMs.compare_exchange_weak(longest, silentMs, std::memory_order_relaxed)) {
  }
}

void StreamLink::settleStall(double nowMs, bool deliveryEnded) {
  // Relaxed looks first: on the device thread the flag is its own, and the wait is its own figure.
  if (!stallPending.load(std::memory_order_relaxed)) return;
  if (!deliveryEnded && nowMs - stallResumedMs < stallNoticeMs) return;
  // Acquire: the figures come with the flag; the exchange settles the stall once, whoever else
  // tries. Relaxed counts: figures for a reader.
  if (!stallPending.exchange(false, std::memory_order_acquire)) return;
  if (xruns->load(std::memory_order_relaxed) == xrunsBeforeStall) xruns->fetch_add(1, std::memory_order_relaxed);
}

void StreamLink::quiesce() {
  delivery.stopAlways(kEnded);
  settleStall(0.0, true);
}

void StreamLink::sizeScratch(int32_t frames) {
  scratchFrames = std::max(kMinScratchFrames, frames);
  scratch.reset(new float[static_cast<size_t>(scratchFrames) * static_cast<size_t>(std::max(channels, 1))]);
}

DeviceStream::DeviceStream(BackendContext& ctx, const StreamRequest& request, DeviceAim aim)
    : context(ctx), link(std::make_shared<StreamLink>()), notify(request.notify), user(request.user) {
  link->aim = aim;
  link->user = request.user;
  link->xruns = request.xruns;
  link->stalls = request.stalls;
  link->signals = ctx.signals;
}

DeviceStream::~DeviceStream() { stop(); }

StreamState DeviceStream::state() const {
  const auto current = static_cast<StreamState>(streamState.load(std::memory_order_acquire));
  if (current != StreamState::Started) return current;
  if (link->failed.load(std::memory_order_acquire) ||
      context.signals->disconnected.load(std::memory_order_acquire)) {
    return StreamState::Stopped;
  }
  const double limit = link->callbacks.load(std::memory_order_acquire) < 2 ? kStartupStallMs : kSilentLossMs;
  if (steadyNowMs() - link->lastCallbackMs.load(std::memory_order_acquire) > limit) return StreamState::Stopped;
  return StreamState::Started;
}

void DeviceStream::silence() { link->quiesce(); }

OpenResult DeviceStream::openStream(const StreamRequest& request, std::string& libraryText) {
  // Shared with the opening work: a stream the server opens after we stopped waiting is released
  // on the work's own thread, never started.
  struct Opening {
    StreamFigures figures;
    std::unique_ptr<StreamDriver> driver;
    std::string text;
    OpenResult result = OpenResult::Failed;
  };
  auto opening = std::make_shared<Opening>();
  const bool inTime = finishInTime([opening, backend = context.driver, request, shared = link] {
    opening->result = backend->open(request, shared, opening->figures, opening->driver, opening->text);
  }, context.kind);
  if (!inTime) {
    libraryText = kServerTooSlowText;
    return OpenResult::Failed;
  }
  libraryText = opening->text;
  if (opening->result != OpenResult::Opened) return opening->result;
  streamFigures = opening->figures;
  driver = std::move(opening->driver);
  // Before the stream starts: the device thread reads it only while delivering.
  const StreamFigures& figures = streamFigures;
  link->stallNoticeMs = std::max(kStallNoticeMs, figures.bufferFrames > 0 && figures.sampleRate > 0
                                                     ? figures.bufferFrames * 1000.0 / figures.sampleRate
                                                     : 0.0);
  return OpenResult::Opened;
}

bool DeviceStream::start(std::string& libraryText) {
  if (!driver) {
    libraryText = "the stream is not open";
    return false;
  }
  link->lastCallbackMs.store(steadyNowMs(), std::memory_order_release);
  streamState.store(static_cast<int32_t>(StreamState::Started), std::memory_order_release);
  context.attach(this);
  link->begin();
  struct Starting {
    std::string text;
    bool started = false;
  };
  auto starting = std::make_shared<Starting>();
  if (!finishInTime([starting, shared = driver] { starting->started = shared->start(starting->text); },
                    context.kind)) {
    libraryText = kServerTooSlowText;
    stop();
    return false;
  }
  libraryText = starting->text;
  if (!starting->started) stop();
  return starting->started;
}

void DeviceStream::stop() {
  if (!driver) return;
  streamState.store(static_cast<int32_t>(StreamState::Stopping), std::memory_order_release);
  context.detach(this);
  link->quiesce();
  driver.reset();
  streamState.store(static_cast<int32_t>(StreamState::Stopped), std::memory_order_release);
}

} // namespace ku
