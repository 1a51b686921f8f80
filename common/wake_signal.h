#pragma once
// A wake-up for one sleeping thread that any other thread may raise, the audio thread included.
//
// Raising never blocks, locks or allocates: it is an atomic exchange, and only the first raise
// after the sleeper last woke posts the semaphore (one system call at most, and none at all while
// the sleeper is awake and busy). The sleeper clears the raised state as it wakes, before it looks
// for work, so a raise that comes while it works is never lost: the next wait returns at once.

#include <atomic>
#include <semaphore.h>

namespace ku {

class WakeSignal {
public:
  WakeSignal();
  ~WakeSignal();
  WakeSignal(const WakeSignal&) = delete;
  WakeSignal& operator=(const WakeSignal&) = delete;

  // Any thread, the audio thread included; never blocks.
  void raise() noexcept;

  // The one sleeping thread: sleeps until raised or until `deadlineMs` on the steadyNowMs clock
  // has passed. True when it was raised. A deadline already past returns at once.
  bool waitUntil(double deadlineMs);

private:
  std::atomic<bool> raised{false};
  sem_t semaphore;
};

} // namespace ku
