// The device layer's work threads: a step its caller stops waiting for at the deadline, or at a
// shutdown, goes on alone and releases what it holds on its own thread; deadlines nest and follow a
// step's own steps; one step runs per server, and a server held past its deadline starts no more;
// the drain waits for closes, joins them and gives up at its bound.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <dirent.h>

#include "common/clock.h"
#include "backend/device_work.h"

namespace ku {
namespace {

// A step that blocks until released, as a call to a frozen server does.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;

  void wait() {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [this] { return open; });
  }
  void release() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      open = true;
    }
    changed.notify_all();
  }
};

// Records on which thread a step's capture was released.
struct Released {
  std::mutex mutex;
  std::condition_variable changed;
  std::thread::id by;
  bool done = false;

  std::shared_ptr<int> token() {
    return std::shared_ptr<int>(new int(0), [this](int* p) {
      delete p;
      std::lock_guard<std::mutex> lock(mutex);
      by = std::this_thread::get_id();
      done = true;
      changed.notify_all();
    });
  }
  std::thread::id await() {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [this] { return done; });
    return by;
  }
};

// A flag one thread raises and another waits for.
struct Latch {
  std::mutex mutex;
  std::condition_variable changed;
  bool raised = false;

  void raise() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      raised = true;
    }
    changed.notify_all();
  }
  bool isRaised() {
    std::lock_guard<std::mutex> lock(mutex);
    return raised;
  }
  bool await(double boundMs) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::duration<double, std::milli>(boundMs), [this] { return raised; });
  }
};

// The threads of this process now.
int threadsNow() {
  int count = 0;
  if (DIR* tasks = opendir("/proc/self/task")) {
    while (const dirent* entry = readdir(tasks)) count += entry->d_name[0] != '.' ? 1 : 0;
    closedir(tasks);
  }
  return count;
}

TEST(DeviceWork, AStepPastTheDeadlineGoesOnAloneAndReleasesWhatItHoldsOnItsOwnThread) {
  auto gate = std::make_shared<Gate>();
  Released released;
  std::vector<std::function<void()>> works;
  works.emplace_back([] {});
  works.emplace_back([gate, token = released.token()] { gate->wait(); });
  std::vector<bool> finished;
  {
    DeviceDeadline deadline(2000.0);  // ample for the step that does not wait
    finished = finishAllInTime(std::move(works));
  }
  EXPECT_EQ(finished, (std::vector<bool>{true, false}));
  EXPECT_GE(deviceWorkRunning(), 1);
  gate->release();
  EXPECT_NE(released.await(), std::this_thread::get_id());
  EXPECT_TRUE(drainDeviceWork(kDeviceWorkDrainMs));
}

TEST(DeviceWork, DeadlinesNestWithoutGrowingAndFollowAStepsOwnSteps) {
  DeviceDeadline outer(5000.0);
  const double outerDeadline = DeviceDeadline::current();
  {
    DeviceDeadline inner(60000.0);
    EXPECT_EQ(DeviceDeadline::current(), outerDeadline) << "an inner scope extended the deadline";
  }
  EXPECT_EQ(DeviceDeadline::current(), outerDeadline);
  auto seenInside = std::make_shared<double>(0.0);
  EXPECT_TRUE(finishInTime([seenInside] { *seenInside = DeviceDeadline::current(); }));
  EXPECT_EQ(*seenInside, outerDeadline) << "a step's own steps got a deadline of their own";
}

TEST(DeviceWork, AShutdownEndsTheWaitBeforeTheDeadline) {
  auto gate = std::make_shared<Gate>();
  std::atomic<bool> stopping{false};
  std::thread stopper([&stopping] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stopping.store(true);
    wakeDeviceWaiters();
  });
  DeviceDeadline deadline(60000.0, &stopping);
  const double until = DeviceDeadline::current();
  EXPECT_FALSE(finishInTime([gate] { gate->wait(); }));
  EXPECT_LT(steadyNowMs(), until) << "the wait went on to the deadline";
  stopper.join();
  gate->release();
  EXPECT_TRUE(drainDeviceWork(kDeviceWorkDrainMs));
}

TEST(DeviceWork, TheDrainWaitsForClosesAndGivesUpAtItsBound) {
  auto gate = std::make_shared<Gate>();
  Released released;
  closeLater([gate, token = released.token()] { gate->wait(); });
  EXPECT_FALSE(drainDeviceWork(50.0)) << "the drain did not see the close still running";
  gate->release();
  EXPECT_TRUE(drainDeviceWork(kDeviceWorkDrainMs));
  EXPECT_NE(released.await(), std::this_thread::get_id());
  EXPECT_EQ(deviceWorkRunning(), 0);
}

// A frozen server as the layer sees it: a step that never returns. Eight more steps on that server
// start nothing and answer before their own deadline; another server is not held; once the stuck
// step ends its server takes steps again, and the drain leaves no thread of the layer behind.
TEST(DeviceWork, AServerHeldPastItsDeadlineStartsNoMoreStepsUntilTheStuckOneEnds) {
  auto gate = std::make_shared<Gate>();
  auto entered = std::make_shared<Latch>();
  {
    DeviceDeadline deadline(1000.0);
    EXPECT_FALSE(finishInTime([gate, entered] {
      entered->raise();
      gate->wait();
    }, AudioBackend::Timer));
  }
  ASSERT_TRUE(entered->await(kDeviceWorkDrainMs)) << "the first step never ran";
  // Counted once a thread of the layer runs: a sanitizer's runtime starts its own with the first.
  const int threadsWithTheStuckStep = threadsNow();

  auto ran = std::make_shared<std::atomic<int>>(0);
  DeviceDeadline deadline(60000.0);
  const double until = DeviceDeadline::current();
  for (int i = 0; i < 8; ++i) {
    EXPECT_FALSE(finishInTime([ran] { ++*ran; }, AudioBackend::Timer));
  }
  EXPECT_LT(steadyNowMs(), until) << "a step waited out its deadline behind the stuck one";
  EXPECT_EQ(ran->load(), 0) << "a step ran on a server held by a stuck step";
  EXPECT_EQ(deviceWorkRunning(), 1);
  EXPECT_LE(threadsNow(), threadsWithTheStuckStep);
  EXPECT_TRUE(finishInTime([ran] { ++*ran; }, AudioBackend::Jack)) << "another server was held too";

  gate->release();
  EXPECT_TRUE(drainDeviceWork(kDeviceWorkDrainMs));
  EXPECT_TRUE(finishInTime([ran] { ++*ran; }, AudioBackend::Timer));
  EXPECT_EQ(ran->load(), 2);
  // The step has finished; its thread ends just after, and the drain waits for that.
  EXPECT_TRUE(drainDeviceWork(kDeviceWorkDrainMs));
  EXPECT_EQ(deviceWorkRunning(), 0);
  EXPECT_LT(threadsNow(), threadsWithTheStuckStep) << "the stuck step's thread is still there";
}

// A step that finds its server held by one within its deadline waits for it and then runs; a
// step's own steps run inside its hold.
TEST(DeviceWork, StepsOnOneServerRunOneAfterAnotherAndAStepsOwnStepsInside) {
  auto gate = std::make_shared<Gate>();
  auto entered = std::make_shared<Latch>();
  auto firstEnded = std::make_shared<Latch>();
  auto ownStep = std::make_shared<bool>(false);
  std::thread first([gate, entered, firstEnded, ownStep] {
    DeviceDeadline deadline(60000.0);
    EXPECT_TRUE(finishInTime([gate, entered, firstEnded, ownStep] {
      *ownStep = finishInTime([] {});
      entered->raise();
      gate->wait();
      firstEnded->raise();
    }, AudioBackend::PulseAudio));
  });
  ASSERT_TRUE(entered->await(60000.0));
  std::thread opener([gate] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the second step is waiting by then, mostly
    gate->release();
  });
  auto secondSawFirstEnded = std::make_shared<bool>(false);
  {
    DeviceDeadline deadline(60000.0);
    EXPECT_TRUE(finishInTime([firstEnded, secondSawFirstEnded] { *secondSawFirstEnded = firstEnded->isRaised(); },
                             AudioBackend::PulseAudio));
  }
  opener.join();
  first.join();
  EXPECT_TRUE(*ownStep) << "a step's own step did not run inside it";
  EXPECT_TRUE(*secondSawFirstEnded) << "two steps ran on one server at once";
  EXPECT_TRUE(drainDeviceWork(kDeviceWorkDrainMs));
}

} // namespace
} // namespace ku
