// The device layer's work threads: a step its caller stops waiting for at the deadline, or at a
// shutdown, goes on alone and releases what it holds on its own thread; deadlines nest and follow a
// step's own steps; the drain waits for closes and gives up at its bound.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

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

} // namespace
} // namespace ku
