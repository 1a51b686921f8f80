#pragma once
// What the test devices (test outputs and test inputs) share: their name space, the checks of their
// clock options and their two clocks.
//
// A live test device runs a thread of its own that sleeps in steps of at most 20 ms until its next
// period is due on the steady clock. A simulated one (offline rendering) is advanced by the
// engine's frame clock and may be given a delivery jitter drawn from a seeded generator, so that
// the same settings always give the same delivery times.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string_view>

#include "common/clock.h"
#include "common/threads.h"

namespace ku {

// Draws the next jitter in seconds, uniform in [0, jitterMs / 1000), advancing `rng` by one step
// of a 64-bit linear congruential generator. Any thread; never allocates.
double drawJitterSeconds(uint64_t& rng, double jitterMs);

// Clock threads only: sleeps in steps of at most 20 ms until the steady clock reaches
// `dueSeconds`. Returns false as soon as `stop` is seen set (the period must not be delivered).
bool sleepUntilDue(double dueSeconds, const std::atomic<bool>& stop);

// Open checks and settings of a test device. Request threads; pure.
// Test devices are named in their own space: a device id or input name that begins with "test:".
inline bool inTestDeviceSpace(std::string_view id) { return id.rfind("test:", 0) == 0; }
// The clock error is within ±10000 ppm (not a number fails).
inline bool testSkewInRange(double skewPpm) { return std::fabs(skewPpm) <= 10000.0; }
// A test device runs between 8 and 384 kHz.
inline bool testRateInRange(int32_t rate) { return rate >= 8000 && rate <= 384000; }
// Frames per period when none is asked for: a hundredth of a second, 1 below 200 Hz.
inline int32_t automaticPeriodFrames(int32_t rate) { return rate < 200 ? 1 : rate / 100; }

// The body of a live test device's clock thread: `deliver(now)` runs each time the steady clock
// reaches `dueFrames()` frames at `effectiveRate` after the thread started, until `stop` is set.
// The thread asks for real-time scheduling first, as a device's own clock would run.
template <typename DueFrames, typename Deliver>
void runLiveClock(double effectiveRate, const std::atomic<bool>& stop, DueFrames dueFrames,
                  Deliver deliver) {
  requestRealtimeScheduling();
  const double t0 = steadyNowMs() / 1000.0;
  while (sleepUntilDue(t0 + static_cast<double>(dueFrames()) / effectiveRate, stop)) {
    deliver(steadyNowMs() / 1000.0);
  }
}

// The simulated clock of a test device: each period falls due at its nominal time plus a jitter
// drawn for it, and never before the period delivered last. Owned by the thread that renders
// offline (the audio thread there); never locks or allocates.
struct SimulatedClock {
  // How many periods one advance may deliver: a test output stops at 4096, a test input delivers
  // every period that is due.
  static constexpr int32_t kOutputMaxPeriods = 4096;
  static constexpr int32_t kInputMaxPeriods = std::numeric_limits<int32_t>::max();

  double jitterMs = 0.0;  // 0..100
  uint64_t rng = 0;
  bool jitterDrawn = false;
  double pendingJitter = 0.0;  // seconds, drawn for the next period and not yet used
  double lastDelivery = 0.0;   // seconds

  // Request thread, at open: the jitter option clamped to 0..100 (not a number: 0), the
  // generator restarted from `seed`.
  void reset(double requestedJitterMs, uint64_t seed) {
    jitterMs = std::clamp(requestedJitterMs, 0.0, 100.0);
    if (!(jitterMs >= 0.0)) jitterMs = 0.0;  // NaN
    rng = seed;
    jitterDrawn = false;
    pendingJitter = 0.0;
    lastDelivery = 0.0;
  }

  // Delivers, up to `maxPeriods`, every period due by time t (seconds): `nominalDue()` is the
  // next period's time without jitter, `deliver(time)` delivers it and says whether the device
  // still runs. Returns the last delivery time computed (t when none was).
  template <typename NominalDue, typename Deliver>
  double advance(double t, int32_t maxPeriods, NominalDue nominalDue, Deliver deliver) {
    double due = t;
    for (int32_t delivered = 0; delivered < maxPeriods; ++delivered) {
      if (!jitterDrawn) {
        pendingJitter = drawJitterSeconds(rng, jitterMs);
        jitterDrawn = true;
      }
      due = std::max(nominalDue() + pendingJitter, lastDelivery);
      if (t < due) return due;
      const bool running = deliver(due);
      lastDelivery = due;
      jitterDrawn = false;
      if (!running) break;
    }
    return due;
  }
};

} // namespace ku
