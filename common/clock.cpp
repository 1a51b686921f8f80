/*
 * Turns steady clock readings into fractional milliseconds.
 */
#include "common/clock.h"

#include <chrono>

namespace ku {

double steadyNowMs() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::steady_clock::now().time_since_epoch());
  // Dividing as double keeps the fraction: 1500000 ns gives 1.5.
  return static_cast<double>(ns.count()) / 1000000.0;
}

} // namespace ku
