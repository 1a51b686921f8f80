#pragma once
// How a control thread stops lock-free work that other threads (the audio thread, a device's
// thread, a clock) do on a shared structure, and knows when it may touch the structure again.
//
// A side thread brackets every step with enter() and leave(): enter counts the step in, then tests
// the state; a step runs only while the state is running. A stop changes the state first, then
// waits until no step is counted. The count and the state are both read and changed sequentially
// consistent, so whichever comes first in that one order, a step that the stop does not see
// counted sees the state stopped: once the wait returns, no step runs and none can start until the
// state is running again. Leaving is a release, so what a step did is done for the stopper. A
// change to running is a release, and enter's test an acquire (seq_cst), so a step sees the setup
// that came before the change.
//
// The state is the owner's own: kIdle and kRunning are shared by every owner; the owner numbers its
// other stopped states (halted, failed, ended) from kFirstOwnState.

#include <atomic>
#include <cstdint>
#include <thread>

namespace ku {

class StopHandshake {
public:
  static constexpr int32_t kIdle = 0;
  static constexpr int32_t kRunning = 1;
  static constexpr int32_t kFirstOwnState = 2;

  // Side threads; never blocks. True when the step may run; then leave() after it.
  bool enter() {
    busy.fetch_add(1, std::memory_order_seq_cst);
    if (current.load(std::memory_order_seq_cst) == kRunning) return true;
    busy.fetch_sub(1, std::memory_order_release);
    return false;
  }
  void leave() { busy.fetch_sub(1, std::memory_order_release); }

  // Control threads; may wait (yielding) for a step in progress, which is short: steps never block.
  // From running to `to`, then until no step runs. True when it was running.
  bool stop(int32_t to) {
    int32_t expected = kRunning;
    const bool was = current.compare_exchange_strong(expected, to, std::memory_order_seq_cst);
    waitForSteps();
    return was;
  }
  // Control threads; may wait as stop. From any state to `to`, for good when nothing sets it
  // running again, then until no step runs.
  void stopAlways(int32_t to) {
    current.store(to, std::memory_order_seq_cst);
    waitForSteps();
  }

  // Any thread; never blocks. The state, read with `order`.
  int32_t state(std::memory_order order = std::memory_order_acquire) const { return current.load(order); }
  // Control threads; never blocks. Sets the state without waiting: to running (release, after the
  // setup the steps use), or between stopped states.
  void set(int32_t to, std::memory_order order = std::memory_order_release) { current.store(to, order); }
  // Any thread; never blocks. From `from` to `to`; true when the state was `from`.
  bool change(int32_t from, int32_t to, std::memory_order order = std::memory_order_seq_cst) {
    return current.compare_exchange_strong(from, to, order);
  }

private:
  void waitForSteps() const {
    while (busy.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
  }

  std::atomic<int32_t> current{kIdle};
  std::atomic<int32_t> busy{0};
};

} // namespace ku
