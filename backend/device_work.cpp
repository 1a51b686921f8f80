#include "backend/device_work.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <list>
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
// The server whose step this thread runs; None: none.
thread_local AudioBackend t_server = AudioBackend::None;

constexpr size_t kServers = static_cast<size_t>(AudioBackend::Asio) + 1;

// One thread of the layer's work, kept until it is joined.
struct Worker {
  std::thread thread;
  bool ended = false;  // its work and everything the work captured are gone
};

// The layer's work: its threads, which server a step holds, and the one event every waiter of the
// layer waits on. Shared by the layer's owner and by each of its threads, so that a thread that
// outlives the owner (at the end of the process) still finds it.
struct Workforce {
  std::mutex mutex;
  // Raised (notify_all) when a work ends, a server is let go, or a shutdown begins.
  std::condition_variable changed;
  std::list<Worker> workers;  // started and not joined yet
  int32_t running = 0;        // workers whose work has not ended
  bool ownerGone = false;     // the process is ending: a thread started now is let go at once
  struct Hold {
    bool held = false;
    double deadlineMs = 0.0;  // the holding step's caller stopped waiting then
  } servers[kServers];
};

// Under the mutex: the threads of the workers that ended, taken from the list to be joined.
std::vector<std::thread> takeEndedLocked(Workforce& force) {
  std::vector<std::thread> ended;
  for (auto worker = force.workers.begin(); worker != force.workers.end();) {
    if (worker->ended) {
      ended.push_back(std::move(worker->thread));
      worker = force.workers.erase(worker);
    } else {
      ++worker;
    }
  }
  return ended;
}

// Not under the mutex. Each of these threads has ended its work: the join is at once.
void joinAll(std::vector<std::thread>& threads) {
  for (std::thread& thread : threads) {
    if (thread.joinable()) thread.join();
  }
}

// Raised when the owner below has gone, at the end of the process. Constant-initialised and trivially
// destroyed, so that an object of static storage destroyed after the owner (an engine kept for the
// life of a process) can still read it: it then finds no layer, its steps run on its own thread and
// nothing is left to drain.
constinit std::atomic<bool> g_ownerGone{false};

// The owner of the layer's threads for the life of the process. When the process ends it joins
// those that ended and lets go of those still waiting for a frozen server, which keep the shared
// state alive until they end, without holding up the exit.
class WorkOwner {
public:
  ~WorkOwner() {
    std::vector<std::thread> ended;
    {
      std::lock_guard<std::mutex> lock(force->mutex);
      ended = takeEndedLocked(*force);
      for (Worker& worker : force->workers) worker.thread.detach();
      force->ownerGone = true;
    }
    joinAll(ended);
    g_ownerGone.store(true, std::memory_order_release);
  }

  const std::shared_ptr<Workforce> force = std::make_shared<Workforce>();
};

// The workforce of the thread that runs a work; null elsewhere. Work that ends while the process
// ends may start a close: it finds the workforce through its own thread, not through the owner.
thread_local std::shared_ptr<Workforce> t_force;

// Null once the owner has gone.
std::shared_ptr<Workforce> workforce() {
  if (t_force) return t_force;
  if (g_ownerGone.load(std::memory_order_acquire)) return nullptr;
  static WorkOwner owner;
  return owner.force;
}

// Runs `body` on a new thread named `name`, owned by the workforce and counted while its work runs;
// what `body` captured is released on that thread before the work counts as ended. `whenEnded`
// runs under the workforce's mutex in the same hold that marks the work ended, so that whoever it
// wakes finds the thread ready to be joined. Joins the threads that ended meanwhile. False when no
// thread could start: `body` is then left as it was, not run.
bool startWorker(const char* name, std::function<void()>& body, std::function<void()> whenEnded = {}) {
  const std::shared_ptr<Workforce> force = workforce();
  if (!force) return false;
  auto work = std::make_shared<std::function<void()>>(std::move(body));
  std::vector<std::thread> ended;
  bool started = false;
  {
    // The thread is made under the mutex, so that it cannot mark itself ended (and be taken) before
    // it is in its record.
    std::lock_guard<std::mutex> lock(force->mutex);
    ended = takeEndedLocked(*force);
    const auto me = force->workers.emplace(force->workers.end());
    std::string ignored;
    started = startThread(me->thread, name, [force, me, work, whenEnded = std::move(whenEnded)] {
      t_force = force;
      (*work)();
      *work = nullptr;
      std::lock_guard<std::mutex> lock(force->mutex);
      if (whenEnded) whenEnded();
      me->ended = true;
      --force->running;
      force->changed.notify_all();
    }, ignored);
    if (started) {
      ++force->running;
      if (force->ownerGone) me->thread.detach();
    } else {
      force->workers.erase(me);
    }
  }
  joinAll(ended);
  if (!started) body = std::move(*work);
  return started;
}

// What the caller of finishAllInTime and its works share; under the workforce's mutex.
struct Step {
  std::vector<bool> finished;
  size_t left = 0;                          // works not ended yet
  AudioBackend held = AudioBackend::None;  // the server the step holds until they have
};

size_t serverIndex(AudioBackend server) { return static_cast<size_t>(server); }

// Takes `server` for a step whose caller waits until `deadline`. False when the step must not run:
// the server is held by a step past its deadline, or the caller's deadline or stop came first.
bool holdServer(Workforce& force, AudioBackend server, double deadline, const std::atomic<bool>* stopping) {
  std::unique_lock<std::mutex> lock(force.mutex);
  Workforce::Hold& hold = force.servers[serverIndex(server)];
  for (;;) {
    if (stopping != nullptr && stopping->load(std::memory_order_acquire)) return false;
    const double now = steadyNowMs();
    if (now >= deadline) return false;
    if (!hold.held) break;
    if (now >= hold.deadlineMs) return false;
    force.changed.wait_for(lock, std::chrono::duration<double, std::milli>(std::min(hold.deadlineMs, deadline) - now));
  }
  hold.held = true;
  hold.deadlineMs = deadline;
  return true;
}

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

void wakeDeviceWaiters() {
  const std::shared_ptr<Workforce> force = workforce();
  if (!force) return;
  std::lock_guard<std::mutex> lock(force->mutex);
  force->changed.notify_all();
}

std::vector<bool> finishAllInTime(std::vector<std::function<void()>> works, AudioBackend server) {
  if (works.empty()) return {};
  const double deadline = DeviceDeadline::current();
  const std::atomic<bool>* stopping = t_stopping;
  if (server == AudioBackend::None) server = t_server;
  const std::shared_ptr<Workforce> force = workforce();
  if (!force) {
    // The process is ending: no thread of the layer starts any more, so each work runs here.
    for (std::function<void()>& work : works) work();
    return std::vector<bool>(works.size(), true);
  }
  auto step = std::make_shared<Step>();
  step->finished.assign(works.size(), false);
  step->left = works.size();
  // A step's own steps run inside the hold of the step.
  if (server != AudioBackend::None && server != t_server) {
    if (!holdServer(*force, server, deadline, stopping)) return step->finished;
    step->held = server;
  }
  for (size_t i = 0; i < works.size(); ++i) {
    std::function<void()>& job = works[i];
    std::function<void()> body = [step, deadline, server, work = std::move(job)]() mutable {
      // Steps the work asks for keep its caller's deadline and run inside its hold.
      const double outerDeadline = t_deadlineMs;
      const AudioBackend outerServer = t_server;
      t_deadlineMs = deadline;
      t_server = server;
      work();
      t_deadlineMs = outerDeadline;
      t_server = outerServer;
      work = nullptr;
    };
    // Under the workforce's mutex, once the work and what it captured are gone.
    auto markEnded = [force, step, i] {
      step->finished[i] = true;
      if (--step->left == 0 && step->held != AudioBackend::None) {
        force->servers[serverIndex(step->held)].held = false;
      }
    };
    if (!startWorker("ostrel-devopen", body, markEnded)) {
      body();
      std::lock_guard<std::mutex> lock(force->mutex);
      markEnded();
      force->changed.notify_all();
    }
  }
  std::vector<bool> finished;
  std::vector<std::thread> ended;
  {
    std::unique_lock<std::mutex> lock(force->mutex);
    for (double now = steadyNowMs(); now < deadline && step->left > 0; now = steadyNowMs()) {
      if (stopping != nullptr && stopping->load(std::memory_order_acquire)) break;
      force->changed.wait_for(lock, std::chrono::duration<double, std::milli>(deadline - now));
    }
    finished = step->finished;
    ended = takeEndedLocked(*force);
  }
  joinAll(ended);
  return finished;
}

bool finishInTime(std::function<void()> work, AudioBackend server) {
  std::vector<std::function<void()>> works;
  works.push_back(std::move(work));
  return finishAllInTime(std::move(works), server).front();
}

void closeLater(std::function<void()> work) {
  if (!startWorker("ostrel-closer", work)) work();
}

bool drainDeviceWork(double boundMs) {
  const std::shared_ptr<Workforce> owned = workforce();
  if (!owned) return true;  // the owner has let go of whatever still ran
  Workforce& force = *owned;
  std::vector<std::thread> ended;
  bool idle = false;
  {
    std::unique_lock<std::mutex> lock(force.mutex);
    idle = force.changed.wait_for(lock, std::chrono::duration<double, std::milli>(boundMs),
                                  [&force] { return force.running == 0; });
    ended = takeEndedLocked(force);
  }
  joinAll(ended);
  return idle;
}

int32_t deviceWorkRunning() {
  const std::shared_ptr<Workforce> force = workforce();
  if (!force) return 0;
  std::lock_guard<std::mutex> lock(force->mutex);
  return force->running;
}

} // namespace ku
