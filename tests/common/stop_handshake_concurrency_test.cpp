// The stop handshake of every lock-free side the engine stops (extra outputs, live inputs, the
// capture tee, a stream's link to its backend). Each step touches plain data, so that under
// ThreadSanitizer a step that ran after its stop returned would show as a race, and here as a
// count that moved.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>

#include "common/stop_handshake.h"
#include "support/realtime_check.h"

namespace ku {
namespace {

constexpr int32_t kHalted = StopHandshake::kFirstOwnState;

TEST(StopHandshakeConcurrency, NoStepRunsAfterAStopReturnsAndARestartResumes) {
  StopHandshake gate;
  int64_t touched = 0;  // plain: only a step or a stopped owner touches it
  std::atomic<bool> done{false};
  std::atomic<int64_t> steps{0};
  test::RealTimeReportDTO sideSeen;
  std::thread side([&] {
    test::RealTimeScope scope;
    while (!done.load(std::memory_order_acquire)) {
      if (gate.enter()) {
        ++touched;
        gate.leave();
        steps.fetch_add(1, std::memory_order_relaxed);
      }
    }
    sideSeen = scope.end();
  });
  for (int32_t round = 0; round < 200; ++round) {
    const int64_t before = steps.load(std::memory_order_relaxed);
    gate.set(StopHandshake::kRunning);
    while (steps.load(std::memory_order_relaxed) == before) std::this_thread::yield();  // a step ran
    EXPECT_TRUE(gate.stop(kHalted));
    const int64_t atStop = touched;  // the owner's now: a step after the stop would race here
    touched = atStop + 1;
    EXPECT_FALSE(gate.enter());
    EXPECT_EQ(gate.state(), kHalted);
    EXPECT_FALSE(gate.stop(kHalted)) << "stopping a stopped side changes nothing";
  }
  done.store(true, std::memory_order_release);
  side.join();
  EXPECT_TRUE(sideSeen.clean()) << sideSeen;
}

TEST(StopHandshakeConcurrency, StoppedForGoodBeforeItStartedNeverRuns) {
  StopHandshake gate;
  gate.stopAlways(kHalted);
  EXPECT_FALSE(gate.change(StopHandshake::kIdle, StopHandshake::kRunning));
  EXPECT_FALSE(gate.enter());

  StopHandshake started;
  EXPECT_TRUE(started.change(StopHandshake::kIdle, StopHandshake::kRunning));
  EXPECT_TRUE(started.enter());
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    started.stopAlways(kHalted);
    stopped.store(true, std::memory_order_release);
  });
  // The stop waits for the step in progress; the test cannot see it waiting without a clock, but
  // it can see it return once the step leaves.
  started.leave();
  stopper.join();
  EXPECT_TRUE(stopped.load());
  EXPECT_FALSE(started.enter());
}

} // namespace
} // namespace ku
