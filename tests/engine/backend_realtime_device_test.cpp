// The real-time side of the device layer allocates nothing: everything a server's process thread
// runs of ours between two calls of the user's callback (port buffers, interleaving, bookkeeping),
// on JACK and on the device-free backend, in both directions.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>

#include "engine/backend/backend_context.h"
#include "engine/backend/capture_device.h"
#include "engine/backend/playback_device.h"
#include "support/device_test_support.h"
#include "support/realtime_check.h"

namespace ku {
namespace {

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
  for (AudioBackend backend : {AudioBackend::Jack, AudioBackend::Dummy}) {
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

} // namespace
} // namespace ku
