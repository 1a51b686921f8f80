// The MP3 index store under concurrent openers: one builder per path while the others wait, and
// different paths indexed in parallel.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "media/mp3_source.h"
#include "support/test_support.h"

namespace ku {
namespace {

TEST(Mp3IndexConcurrency, ConcurrentOpenersOfOneFileShareOneIndex) {
  test::TempDir dir;
  const std::string path = dir.file("a.mp3");
  ASSERT_EQ(test::runShell("ffmpeg -nostdin -v error -y -f lavfi -i 'sine=f=330:r=22050:d=20' -ac 2 "
                           "-c:a libmp3lame -b:a 64k '" + path + "'"), 0);
  constexpr int kThreads = 8;
  std::vector<std::shared_ptr<const Mp3Index>> indexes(kThreads);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread spins until all eight have arrived, so the opens start close together and
      // compete to build the index.
      ++ready;
      while (ready.load() < kThreads) std::this_thread::yield();
      std::string error;
      auto source = openSource(path, error, nullptr);
      ASSERT_NE(source, nullptr) << error;
      EXPECT_EQ(source->info().frames, 20 * 22050);
      // Each thread writes only its own slot, so no lock is needed. The shared pointer outlives
      // the source, which keeps the index alive and makes the address comparison after the joins
      // meaningful.
      indexes[t] = dynamic_cast<Mp3Source&>(*source).index();
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 1; t < kThreads; ++t) EXPECT_EQ(indexes[t], indexes[0]) << "the frames were counted more than once";
}

TEST(Mp3IndexConcurrency, OneBuilderPerPathAndPathsInParallel) {
  Mp3IndexStore store;
  std::atomic<int> buildsOfA{0};
  std::atomic<bool> buildingB{false};
  std::atomic<bool> sawParallel{false};
  // If the store made one path wait for another, B could not build while this runs: the loop would
  // give up after 10 seconds, sawParallel would be false and the test would fail instead of
  // hanging.
  auto buildA = [&] {
    ++buildsOfA;
    // Wait (bounded) until the builder of another path runs: it must not wait for this one.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!buildingB.load() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    sawParallel = buildingB.load();
    return std::make_shared<Mp3Index>();
  };
  std::vector<std::thread> threads;
  // All six ask with the same path and stamp, so one build must serve them.
  for (int t = 0; t < 6; ++t) threads.emplace_back([&] { store.obtain("/a.mp3", {1, 1}, buildA); });
  // B is requested only once a build of A has begun, so the two overlap unless the store
  // serialises them.
  threads.emplace_back([&] {
    while (buildsOfA.load() == 0) std::this_thread::yield();
    store.obtain("/b.mp3", {1, 1}, [&] {
      buildingB = true;
      return std::make_shared<Mp3Index>();
    });
  });
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(buildsOfA.load(), 1);
  EXPECT_TRUE(sawParallel.load());
}

} // namespace
} // namespace ku
