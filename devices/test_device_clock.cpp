/*
 * Two clock primitives: a generator step that turns caller-held state into a jitter, and a
 * stoppable wait on the steady clock.
 */
#include "devices/test_device_clock.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "common/clock.h"

namespace ku {

double drawJitterSeconds(uint64_t& rng, double jitterMs) {
  rng = rng * 6364136223846793005ull + 1442695040888963407ull;
  // Dropping 11 bits leaves 53, which a double holds exactly, so u stays below 1.
  const double u = static_cast<double>(rng >> 11) * 0x1p-53;
  return u * jitterMs / 1000.0;
}

bool sleepUntilDue(double dueSeconds, const std::atomic<bool>& stop) {
  for (;;) {
    if (stop.load(std::memory_order_acquire)) return false;
    const double now = steadyNowMs() / 1000.0;
    if (dueSeconds <= now) return true;
    const auto us = static_cast<int64_t>(std::min(0.020, dueSeconds - now) * 1e6);
    if (us > 0) std::this_thread::sleep_for(std::chrono::microseconds(us));
  }
}

} // namespace ku
