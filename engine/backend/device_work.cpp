#include "engine/backend/device_work.h"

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

DeviceDeadline::DeviceDeadline(double boundMs) : previous(t_deadlineMs) {
  const double mine = steadyNowMs() + boundMs;
  t_deadlineMs = previous > 0.0 ? std::min(previous, mine) : mine;
}

DeviceDeadline::~DeviceDeadline() { t_deadlineMs = previous; }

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
  std::unique_lock<std::mutex> lock(finishing->mutex);
  const auto until = std::chrono::steady_clock::now() +
                     std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                         std::chrono::duration<double, std::milli>(std::max(0.0, deadline - steadyNowMs())));
  finishing->changed.wait_until(lock, until, [&] {
    return std::all_of(finishing->finished.begin(), finishing->finished.end(), [](bool f) { return f; });
  });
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
