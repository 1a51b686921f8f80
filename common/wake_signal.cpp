#include "common/wake_signal.h"

#include <cerrno>
#include <cmath>
#include <ctime>

namespace ku {

WakeSignal::WakeSignal() { sem_init(&semaphore, 0, 0); }

WakeSignal::~WakeSignal() { sem_destroy(&semaphore); }

void WakeSignal::raise() noexcept {
  // acq_rel: the sleeper's exchange that clears the flag then sees everything written before it.
  if (!raised.exchange(true, std::memory_order_acq_rel)) sem_post(&semaphore);
}

bool WakeSignal::waitUntil(double deadlineMs) {
  // steadyNowMs reads the steady clock, which is CLOCK_MONOTONIC here: wait on that clock so a
  // change of the wall clock never shortens or stretches the sleep.
  const double whole = std::floor(deadlineMs / 1000.0);
  timespec deadline{};
  deadline.tv_sec = static_cast<time_t>(whole);
  deadline.tv_nsec = static_cast<long>((deadlineMs - whole * 1000.0) * 1e6);
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  } else if (deadline.tv_nsec < 0) {
    deadline.tv_nsec = 0;
  }
  int result;
  do {
    result = sem_clockwait(&semaphore, CLOCK_MONOTONIC, &deadline);
  } while (result != 0 && errno == EINTR);
  if (result != 0) return false;
  raised.exchange(false, std::memory_order_acq_rel);
  return true;
}

} // namespace ku
