// The real-time check sees every kind of call it promises to, on the marked thread only, and the
// calls still do their work. Also run under ThreadSanitizer, whose interceptors sit behind ours.
#include "support/realtime_check.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

namespace ku {
namespace {

using test::RealTimeCall;
using test::RealTimeReportDTO;
using test::RealTimeScope;

// Runs `work` on a fresh thread marked real-time and returns what the check saw.
RealTimeReportDTO onRealTimeThread(const std::function<void()>& work) {
  RealTimeReportDTO report;
  std::thread audio([&] {
    RealTimeScope scope;
    work();
    report = scope.end();
  });
  audio.join();
  return report;
}

struct Pipe {
  int fds[2] = {-1, -1};
  Pipe() { EXPECT_EQ(pipe(fds), 0); }
  ~Pipe() {
    close(fds[0]);
    close(fds[1]);
  }
};

struct CaughtCase {
  const char* name;
  RealTimeCall kind;
  const char* firstCall;
  std::function<void()> work;
};

TEST(RealTimeCheck, CatchesEveryKindOfCallAndTheCallsStillWork) {
  std::mutex mutex;
  std::shared_mutex shared;
  std::condition_variable condition;
  pthread_mutex_t plainMutex = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t plainCondition = PTHREAD_COND_INITIALIZER;
  Pipe pipe;

  const std::vector<CaughtCase> cases = {
      {"vector", RealTimeCall::allocation, nullptr, [] { std::vector<int> v(100); }},
      {"malloc", RealTimeCall::allocation, nullptr,
       [] {
         void* volatile p = std::malloc(10);  // volatile: the pair must not be optimised away
         std::free(p);
       }},
      {"std::mutex", RealTimeCall::lock, "pthread_mutex_lock", [&] { std::lock_guard<std::mutex> lock(mutex); }},
      {"try_lock", RealTimeCall::lock, "pthread_mutex_trylock",
       [&] {
         ASSERT_TRUE(mutex.try_lock());
         mutex.unlock();
       }},
      {"shared_mutex", RealTimeCall::lock, "pthread_rwlock_rdlock", [&] { std::shared_lock<std::shared_mutex> lock(shared); }},
      {"wait_for", RealTimeCall::conditionWait, "pthread_cond_clockwait",
       [&] {
         std::unique_lock<std::mutex> lock(mutex);
         condition.wait_for(lock, std::chrono::microseconds(1));
       }},
      {"pthread_cond_timedwait", RealTimeCall::conditionWait, "pthread_cond_timedwait",
       [&] {
         timespec past{};
         pthread_mutex_lock(&plainMutex);
         EXPECT_EQ(pthread_cond_timedwait(&plainCondition, &plainMutex, &past), ETIMEDOUT);
         pthread_mutex_unlock(&plainMutex);
       }},
      {"notify_one", RealTimeCall::wakeUp, "pthread_cond_signal", [&] { condition.notify_one(); }},
      {"notify_all", RealTimeCall::wakeUp, "pthread_cond_broadcast", [&] { condition.notify_all(); }},
      {"sleep_for", RealTimeCall::sleep, "nanosleep", [] { std::this_thread::sleep_for(std::chrono::microseconds(1)); }},
      {"usleep", RealTimeCall::sleep, "usleep", [] { usleep(1); }},
      {"clock_nanosleep", RealTimeCall::sleep, "clock_nanosleep",
       [] {
         const timespec tiny{0, 1000};
         clock_nanosleep(CLOCK_MONOTONIC, 0, &tiny, nullptr);
       }},
      {"yield", RealTimeCall::sleep, "sched_yield", [] { std::this_thread::yield(); }},
      {"pipe write and read", RealTimeCall::blockingCall, "write",
       [&] {
         ASSERT_EQ(write(pipe.fds[1], "rt", 2), 2);
         char got[2] = {};
         ASSERT_EQ(read(pipe.fds[0], got, 2), 2);
         EXPECT_EQ(std::memcmp(got, "rt", 2), 0);
       }},
      {"poll", RealTimeCall::blockingCall, "poll",
       [&] {
         pollfd readable{pipe.fds[0], POLLIN, 0};
         EXPECT_EQ(poll(&readable, 1, 0), 0);
       }},
  };
  for (const CaughtCase& c : cases) {
    SCOPED_TRACE(c.name);
    const RealTimeReportDTO report = onRealTimeThread(c.work);
    EXPECT_GE(report[c.kind], 1) << report;
    if (c.firstCall != nullptr) {
      ASSERT_NE(report.firstCalls[static_cast<size_t>(c.kind)], nullptr);
      EXPECT_STREQ(report.firstCalls[static_cast<size_t>(c.kind)], c.firstCall);
    }
  }
  EXPECT_TRUE(onRealTimeThread([] {}).clean());
}

TEST(RealTimeCheck, CountsOnlyTheMarkedThreadAndOnlyWhileMarked) {
  std::mutex mutex;
  std::condition_variable condition;
  bool busy = false;
  bool done = false;
  // Another thread locks, waits, signals and allocates all the while this thread is marked.
  std::thread neighbour([&] {
    std::unique_lock<std::mutex> lock(mutex);
    busy = true;
    condition.notify_all();
    while (!done) {
      auto noise = std::make_unique<std::string>(64, 'x');
      condition.wait_for(lock, std::chrono::milliseconds(1));
    }
  });
  {
    std::unique_lock<std::mutex> lock(mutex);
    condition.wait(lock, [&] { return busy; });
  }
  RealTimeReportDTO marked;
  std::thread audio([&] {
    RealTimeScope scope;
    std::atomic<int64_t> spins{0};  // plain work meanwhile
    while (spins.fetch_add(1, std::memory_order_relaxed) < 1000000) {}
    marked = scope.end();
    std::lock_guard<std::mutex> lock(mutex);  // after the scope's end: not counted
    done = true;
  });
  audio.join();
  neighbour.join();
  EXPECT_TRUE(marked.clean()) << marked;

  // A scope ended by its destructor leaves the thread unmarked too.
  RealTimeReportDTO afterDestruction;
  std::thread again([&] {
    { RealTimeScope scope; }
    RealTimeScope probe;
    { std::lock_guard<std::mutex> lock(mutex); }
    afterDestruction = probe.end();
  });
  again.join();
  EXPECT_EQ(afterDestruction[RealTimeCall::lock], 1) << afterDestruction;
}

} // namespace
} // namespace ku
