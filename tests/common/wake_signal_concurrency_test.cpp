// The wake-up between the audio thread and the background thread: a raise is never lost, however
// it falls against the sleeper's wake-up, and raises while the sleeper works fold into one.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>

#include "common/clock.h"
#include "common/wake_signal.h"

namespace ku {
namespace {

TEST(WakeSignal, RaisesBeforeTheWaitFoldIntoOneWakeUp) {
  WakeSignal wake;
  EXPECT_FALSE(wake.waitUntil(steadyNowMs()));  // nothing raised: a past deadline returns at once
  wake.raise();
  wake.raise();
  wake.raise();
  EXPECT_TRUE(wake.waitUntil(steadyNowMs()));   // raised: no wait even with a past deadline
  EXPECT_FALSE(wake.waitUntil(steadyNowMs() + 20.0));  // the three raises were one wake-up
  wake.raise();  // raised again after the wake-up: heard
  EXPECT_TRUE(wake.waitUntil(steadyNowMs() + 20.0));
}

TEST(WakeSignal, EveryHandOverIsHeard) {
  // The producer hands over one item at a time and raises; it hands over the next only when the
  // sleeper has taken the last, so every raise meets the sleeper in a different phase (asleep,
  // waking, clearing, working). A lost raise would leave the sleeper waiting out its deadline.
  WakeSignal wake;
  std::atomic<uint64_t> produced{0};
  std::atomic<uint64_t> consumed{0};
  constexpr uint64_t kItems = 20000;
  std::atomic<int32_t> timeouts{0};
  std::thread sleeper([&] {
    while (consumed.load(std::memory_order_relaxed) < kItems) {
      const uint64_t available = produced.load(std::memory_order_acquire);
      if (available > consumed.load(std::memory_order_relaxed)) {
        consumed.store(available, std::memory_order_release);
        continue;
      }
      if (!wake.waitUntil(steadyNowMs() + 5000.0)) timeouts.fetch_add(1);
    }
  });
  for (uint64_t i = 1; i <= kItems; ++i) {
    produced.store(i, std::memory_order_release);
    wake.raise();
    while (consumed.load(std::memory_order_acquire) < i) std::this_thread::yield();
  }
  sleeper.join();
  EXPECT_EQ(timeouts.load(), 0);
}

} // namespace
} // namespace ku
