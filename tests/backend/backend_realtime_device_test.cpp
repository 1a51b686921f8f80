// The real-time side of the device layer: what a server's callback thread runs of ours (port
// buffers, interleaving, bookkeeping, the user's callback) never allocates, locks, waits or makes a
// system call, on JACK, PulseAudio and ALSA against the fixture's private servers and on the
// timer backend, in both directions. What the client libraries' own entry points do inside
// the callbacks is held to the allowances of support/realtime_callbacks.h.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/backend_context.h"
#include "backend/capture_device.h"
#include "backend/playback_device.h"
#include "support/device_test_support.h"
#include "support/realtime_callbacks.h"
#include "support/realtime_check.h"

namespace ku {
namespace {

using test::CheckedCallback;

// Counts, on the device thread, what was allocated between the end of one callback and the start
// of the next (the first interval, which includes the thread's own start, is not counted).
// The server's own wait for the next cycle blocks by design, so only allocations count here.
struct Between {
  std::atomic<int64_t> calls{0};
  std::atomic<int64_t> allocations{0};
  std::optional<test::RealTimeScope> scope;  // device thread only

  void enter() {
    int64_t counted = 0;
    if (scope) {
      counted = scope->end()[test::RealTimeCall::allocation];
      scope.reset();
    }
    if (calls.fetch_add(1) > 0) allocations.fetch_add(counted);
  }
  void leave() { scope.emplace(); }
};

void render(void* user, float* out, int32_t frames) {
  auto* between = static_cast<Between*>(user);
  between->enter();
  for (int32_t i = 0; i < frames * 2; ++i) out[i] = 0.0f;
  between->leave();
}

void capture(void* user, const float*, int32_t) {
  auto* between = static_cast<Between*>(user);
  between->enter();
  between->leave();
}

TEST(JackRealtimeTest, CallbacksOfEachBackendAllocateNothing) {
  for (AudioBackend backend : {AudioBackend::Jack, AudioBackend::Timer}) {
    SCOPED_TRACE(audioBackendText(backend));
    if (backend == AudioBackend::Jack) {
      test::requireSoundServer(test::SoundServer::Jack);
      if (::testing::Test::IsSkipped() || ::testing::Test::HasFatalFailure()) return;
    }
    std::string error;
    auto context = BackendContext::connect(backend, error);
    ASSERT_NE(context, nullptr) << error;
    Between played;
    Between captured;
    PlaybackConfig out;
    out.channels = 2;
    out.render = render;
    out.user = &played;
    CaptureConfig in;
    in.capture = capture;
    in.user = &captured;
    std::unique_ptr<PlaybackDevice> playback;
    std::unique_ptr<CaptureDevice> recording;
    ASSERT_EQ(PlaybackDevice::open(*context, out, playback, error), OpenResult::Opened) << error;
    ASSERT_EQ(CaptureDevice::open(*context, in, recording, error), OpenResult::Opened) << error;
    ASSERT_TRUE(playback->start(error)) << error;
    ASSERT_TRUE(recording->start(error)) << error;
    EXPECT_TRUE(test::waitUntil([&] { return played.calls.load() > 50 && captured.calls.load() > 50; }, 10000));
    playback.reset();
    recording.reset();
    EXPECT_EQ(played.allocations.load(), 0);
    EXPECT_EQ(captured.allocations.load(), 0);
  }
}

// The user's side of a checked stream: a tone out, the frames in counted, and the server's xruns.
struct Stub {
  std::atomic<int64_t> rendered{0};
  std::atomic<int64_t> captured{0};
  std::atomic<uint64_t> xruns{0};
  int32_t channels = 2;
  float phase = 0.0f;
};

void renderTone(void* user, float* out, int32_t frames) {
  auto* stub = static_cast<Stub*>(user);
  for (int32_t f = 0; f < frames; ++f) {
    stub->phase += 0.05f;
    if (stub->phase > 1.0f) stub->phase -= 2.0f;
    for (int32_t c = 0; c < stub->channels; ++c) *out++ = 0.1f * stub->phase;
  }
  stub->rendered.fetch_add(frames, std::memory_order_relaxed);
}

void countCaptured(void* user, const float*, int32_t frames) {
  static_cast<Stub*>(user)->captured.fetch_add(frames, std::memory_order_relaxed);
}

// Opens a playback and a capture stream on `backend`, runs them for a few seconds under the
// check, and holds each kind of checked callback to a clean record outside the library's entry
// points but `oursAllowed` (each at most once a callback), and to the libraries' allowances inside
// them.
void expectCallbacksStayRealTimeSafe(AudioBackend backend, const std::vector<CheckedCallback>& kinds,
                                     const std::vector<std::string_view>& oursAllowed = {}) {
  test::CallbackCheck check;  // before the streams open: their callbacks are registered then
  std::string error;
  auto context = BackendContext::connect(backend, error);
  ASSERT_NE(context, nullptr) << error;
  Stub played;
  Stub recorded;
  PlaybackConfig out;
  out.channels = played.channels;
  out.render = renderTone;
  out.user = &played;
  out.xruns = &played.xruns;
  CaptureConfig in;
  in.capture = countCaptured;
  in.user = &recorded;
  in.xruns = &recorded.xruns;
  std::unique_ptr<PlaybackDevice> playback;
  std::unique_ptr<CaptureDevice> recording;
  ASSERT_EQ(PlaybackDevice::open(*context, out, playback, error), OpenResult::Opened) << error;
  ASSERT_EQ(CaptureDevice::open(*context, in, recording, error), OpenResult::Opened) << error;
  ASSERT_EQ(playback->figures().channels, played.channels);
  ASSERT_TRUE(playback->start(error)) << error;
  ASSERT_TRUE(recording->start(error)) << error;
  const int64_t enough = 3 * 48000;  // about three seconds each way
  const bool ran = test::waitUntil(
      [&] {
        for (CheckedCallback kind : kinds) {
          if (check.report(kind).callbacks < 50) return false;
        }
        return played.rendered.load() >= enough && recorded.captured.load() >= enough;
      },
      20000);
  playback.reset();
  recording.reset();
  EXPECT_TRUE(ran) << "rendered " << played.rendered.load() << ", captured " << recorded.captured.load();

  for (CheckedCallback kind : kinds) EXPECT_GE(check.report(kind).callbacks, 50);
  const auto xruns = static_cast<int64_t>(played.xruns.load() + recorded.xruns.load());
  test::expectCallbacksRealTimeSafe(check, kinds, 2 + xruns, oursAllowed);
}

TEST(JackRealtimeTest, ProcessCallbacksStayRealTimeSafe) {
  test::requireSoundServer(test::SoundServer::Jack);
  if (IsSkipped() || HasFatalFailure()) return;
  // A JACK client's close waits for one more cycle of its process callback, which wakes the closer
  // (one semaphore post, never a wait). The streams close before the check is read, and their
  // closers run on the layer's own thread, so whether the check saw those cycles is chance.
  expectCallbacksStayRealTimeSafe(AudioBackend::Jack, {CheckedCallback::jack}, {"sem_post"});
}

TEST(PulseRealtimeTest, StreamCallbacksStayRealTimeSafe) {
  test::requireSoundServer(test::SoundServer::PulseAudio);
  if (IsSkipped() || HasFatalFailure()) return;
  expectCallbacksStayRealTimeSafe(AudioBackend::PulseAudio, {CheckedCallback::pulseWrite, CheckedCallback::pulseRead});
}

// ALSA through its PulseAudio plugin, aimed at the fixture's server.
TEST(AlsaOnPulseRealtimeTest, StreamCyclesStayRealTimeSafe) {
  test::requireSoundServer(test::SoundServer::PulseAudio);
  if (IsSkipped() || HasFatalFailure()) return;
  test::AlsaOnPulse alsa;
  expectCallbacksStayRealTimeSafe(AudioBackend::Alsa, {CheckedCallback::alsaCycle});
}

} // namespace
} // namespace ku
