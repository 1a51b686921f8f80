#include "common/threads.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "common/log.h"

namespace ku {
namespace {

// Low in the real-time range: above every ordinary thread, and below what a system gives its own
// urgent work (interrupt threads run at 50).
constexpr int kRealtimePriority = 10;

bool setFifo(int priority) {
  sched_param param{};
  param.sched_priority = priority;
  // Only the calling thread (pid 0); a process started from it would not inherit the policy.
  return sched_setscheduler(0, SCHED_FIFO | SCHED_RESET_ON_FORK, &param) == 0;
}

} // namespace

void nameThisThread(const char* name) {
  char shortName[16];
  std::strncpy(shortName, name, sizeof shortName - 1);
  shortName[sizeof shortName - 1] = '\0';
  pthread_setname_np(pthread_self(), shortName);
}

bool startThread(std::thread& thread, const char* name, std::function<void()> body, std::string& error) {
  try {
    thread = std::thread([name, body = std::move(body)] {
      nameThisThread(name);
      body();
    });
    return true;
  } catch (const std::system_error& failure) {
    error = std::string("cannot start a thread: ") + failure.what();
    return false;
  }
}

bool requestRealtimeScheduling() {
  const int priority = std::min(kRealtimePriority, sched_get_priority_max(SCHED_FIFO));
  if (setFifo(priority)) return true;
  int failure = errno;
  // Without the privilege a process may still have a real-time allowance below our priority.
  rlimit allowance{};
  if (failure == EPERM && getrlimit(RLIMIT_RTPRIO, &allowance) == 0 && allowance.rlim_cur >= 1 &&
      allowance.rlim_cur < static_cast<rlim_t>(priority)) {
    if (setFifo(static_cast<int>(allowance.rlim_cur))) return true;
    failure = errno;
  }
  static std::atomic<bool> logged{false};
  if (!logged.exchange(true, std::memory_order_relaxed)) {
    logLine("real-time scheduling is not allowed here (%s); the engine's clock and stream threads run at normal priority",
            std::strerror(failure));
  }
  return false;
}

} // namespace ku
