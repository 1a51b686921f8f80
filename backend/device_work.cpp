#include "backend/device_work.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "common/clock.h"
#include "common/threads.h"

namespace ku {
namespace {

// 0: no scope on this thread.
thread_local double t_deadlineMs = 0.0;
// Null: nothing ends the wait before the deadline. Never handed to the work's own threads, which may
// outlive the flag's owner.
thread_local const std::atomic<bool>* t_stopping = nullptr;
// How often a wait looks at the stopping flag.
constexpr double kStoppingLookMs = 50.0;

// The threads of the layer's work that run now. Never destroyed: work may still run when the
// process ends.
struct Running {
  std::mutex mutex;
  std::condition_variable idle;
  int32_t count = 0;
};

Running& running() {
  static Running* instance = new Running;
  return *instance;
}

// Runs `body` on a new detached thread named `name`, counted while it runs; what `body` captured is
// released on that thread before it counts as ended. False when no thread could start: `body` is
// then left as it was, not run.
bool startCounted(const char* name, std::function<void()>& body) {
  Running& r = running();
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    ++r.count;
  }
  auto work = std::make_shared<std::function<void()>>(std::move(body));
  std::thread thread;
  std::string ignored;
  if (startThread(thread, name, [&r, work] {
        (*work)();
        *work = nullptr;
        std::lock_guard<std::mutex> lock(r.mutex);
        if (--r.count == 0) r.idle.notify_all();
      }, ignored)) {
    thread.detach();
    return true;
  }
  body = std::move(*work);
  std::lock_guard<std::mutex> lock(r.mutex);
  if (--r.count == 0) r.idle.notify_all();
  return false;
}

// What the caller of finishAllInTime and its works share.
struct Finishing {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<bool> finished;
};

} // namespace

DeviceDeadline::DeviceDeadline(double boundMs, const std::atomic<bool>* stopping)
    : previousDeadline(t_deadlineMs), previousStopping(t_stopping) {
  const double mine = steadyNowMs() + boundMs;
  t_deadlineMs = previousDeadline > 0.0 ? std::min(previousDeadline, mine) : mine;
  if (stopping != nullptr) t_stopping = stopping;
}

DeviceDeadline::~DeviceDeadline() {
  t_deadlineMs = previousDeadline;
  t_stopping = previousStopping;
}

double DeviceDeadline::current() {
  return t_deadlineMs > 0.0 ? t_deadlineMs : steadyNowMs() + kDeviceOpenBoundMs;
}

std::vector<bool> finishAllInTime(std::vector<std::function<void()>> works) {
  const double deadline = DeviceDeadline::current();
  auto finishing = std::make_shared<Finishing>();
  finishing->finished.assign(works.size(), false);
  for (size_t i = 0; i < works.size(); ++i) {
    std::function<void()>& job = works[i];
    std::function<void()> body = [finishing, i, deadline, work = std::move(job)]() mutable {
      // Steps the work asks for keep its caller's deadline.
      const double outer = t_deadlineMs;
      t_deadlineMs = deadline;
      work();
      t_deadlineMs = outer;
      work = nullptr;
      std::lock_guard<std::mutex> lock(finishing->mutex);
      finishing->finished[i] = true;
      finishing->changed.notify_all();
    };
    if (!startCounted("ostrel-devopen", body)) body();
  }
  const std::atomic<bool>* stopping = t_stopping;
  const auto allFinished = [&] {
    return std::all_of(finishing->finished.begin(), finishing->finished.end(), [](bool f) { return f; });
  };
  std::unique_lock<std::mutex> lock(finishing->mutex);
  for (double now = steadyNowMs(); now < deadline && !allFinished(); now = steadyNowMs()) {
    if (stopping != nullptr && stopping->load(std::memory_order_acquire)) break;
    const double waitMs = stopping != nullptr ? std::min(deadline - now, kStoppingLookMs) : deadline - now;
    finishing->changed.wait_for(lock, std::chrono::duration<double, std::milli>(waitMs));
  }
  return finishing->finished;
}

bool finishInTime(std::function<void()> work) {
  std::vector<std::function<void()>> works;
  works.push_back(std::move(work));
  return finishAllInTime(std::move(works)).front();
}

void closeLater(std::function<void()> work) {
  if (!startCounted("ostrel-closer", work)) work();
}

bool drainDeviceWork(double boundMs) {
  Running& r = running();
  std::unique_lock<std::mutex> lock(r.mutex);
  return r.idle.wait_for(lock, std::chrono::duration<double, std::milli>(boundMs), [&r] { return r.count == 0; });
}

int32_t deviceWorkRunning() {
  Running& r = running();
  std::lock_guard<std::mutex> lock(r.mutex);
  return r.count;
}

} // namespace ku
