// The decoded cache across threads: request threads pin, an audio-side thread reads the pinned
// samples without a lock and drops the pins, a background thread trims the cache to its budgets.
// A pinned entry must never lose its samples, and no pin may be left behind.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "media/decoded_cache.h"
#include "support/test_support.h"

namespace ku {
namespace {

TEST(DecodedCacheConcurrency, PinnedSamplesStayWhileTheCacheChurns) {
  test::TempDir dir;
  constexpr int kFiles = 5;
  std::vector<std::string> paths;
  for (int k = 0; k < kFiles; ++k) {
    paths.push_back(dir.file("f" + std::to_string(k) + ".wav"));
    test::writeFloatWav(paths.back(), 48000, 1, std::vector<float>(2000 + 100 * k, 0.1f * static_cast<float>(k + 1)));
  }
  DecodedCache cache;
  cache.configure(1 << 20, 2, 1 << 20);  // two files at a time: constant eviction

  std::mutex handoffMutex;
  std::deque<std::pair<CacheEntry*, int>> handoff;  // what the start commands would carry
  std::atomic<int> requestsLeft{3};
  std::atomic<bool> stop{false};
  std::atomic<int64_t> wrong{0};
  std::atomic<int64_t> failures{0};

  std::thread background([&] {
    while (!stop.load()) {
      cache.maintain();
      std::this_thread::yield();
    }
  });
  std::thread audio([&] {
    for (;;) {
      std::pair<CacheEntry*, int> item{nullptr, 0};
      {
        std::lock_guard<std::mutex> lock(handoffMutex);
        if (!handoff.empty()) {
          item = handoff.front();
          handoff.pop_front();
        }
      }
      if (item.first == nullptr) {
        if (requestsLeft.load() == 0) {
          std::lock_guard<std::mutex> lock(handoffMutex);
          if (handoff.empty()) break;
        }
        std::this_thread::yield();
        continue;
      }
      const float expected = 0.1f * static_cast<float>(item.second + 1);
      const CacheEntry& entry = *item.first;
      if (entry.frames != 2000 + 100 * item.second) ++wrong;
      for (int64_t i = 0; i < entry.frames; ++i) {
        if (entry.samples[static_cast<size_t>(i)] != expected) {
          ++wrong;
          break;
        }
      }
      cache.release(item.first);
    }
  });
  std::vector<std::thread> requests;
  for (int t = 0; t < 3; ++t) {
    requests.emplace_back([&, t] {
      for (int i = 0; i < 150; ++i) {
        const int k = (i * 7 + t * 3) % kFiles;
        bool hit = false;
        bool bypassed = false;
        std::string error;
        CacheEntry* entry = cache.pin(paths[k], hit, bypassed, error);
        if (entry == nullptr) {
          ++failures;
          continue;
        }
        std::lock_guard<std::mutex> lock(handoffMutex);
        handoff.emplace_back(entry, k);
      }
      --requestsLeft;
    });
  }
  for (std::thread& thread : requests) thread.join();
  audio.join();
  stop = true;
  background.join();

  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(wrong.load(), 0) << "a pinned entry changed under its holder";
  cache.maintain();
  const CacheStats stats = cache.stats();
  EXPECT_EQ(stats.pinnedEntries, 0);
  EXPECT_LE(stats.entries, 2);
  EXPECT_EQ(stats.hits + stats.misses, 450);
  EXPECT_GT(stats.evictions, 0);
}

TEST(DecodedCacheConcurrency, OneDecodePerFileAndNoLockHeldWhileDecoding) {
  test::TempDir dir;
  const std::string big = dir.file("big.wav");
  test::writeFloatWav(big, 48000, 2, std::vector<float>(2 * 48000 * 30, 0.25f));
  const std::string small = dir.file("small.wav");
  test::writeFloatWav(small, 48000, 1, std::vector<float>(480, 0.5f));
  DecodedCache cache;
  cache.configure(1 << 30, 10, 1 << 30);
  bool hit = false;
  bool bypassed = false;
  std::string error;
  cache.release(cache.pin(small, hit, bypassed, error));

  // Eight requests for the same file at once: one decode, one entry, eight pins.
  constexpr int kThreads = 8;
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::atomic<int> hitsReported{0};
  std::atomic<int> finished{0};
  std::vector<CacheEntry*> got(kThreads, nullptr);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ++ready;
      while (!go.load()) std::this_thread::yield();
      bool h = false;
      bool b = false;
      std::string e;
      got[t] = cache.pin(big, h, b, e);
      ++finished;
      if (h) ++hitsReported;
    });
  }
  while (ready.load() < kThreads) std::this_thread::yield();
  go = true;
  std::this_thread::sleep_for(std::chrono::milliseconds(10));  // let the decode begin

  // Meanwhile another file's pin is served: the decode runs without the cache mutex. When the
  // decode happened to end before this check began, there is nothing to tell.
  const bool decodingBefore = finished.load() == 0;
  CacheEntry* other = cache.pin(small, hit, bypassed, error);
  const bool decodingAfter = finished.load() == 0;
  ASSERT_NE(other, nullptr);
  EXPECT_TRUE(hit);
  cache.release(other);
  for (std::thread& thread : threads) thread.join();
  if (decodingBefore) {
    EXPECT_TRUE(decodingAfter) << "a resident file's pin waited for another file's decode";
  }

  const CacheStats stats = cache.stats();
  EXPECT_EQ(stats.misses, 2) << "the same file was decoded more than once";
  EXPECT_EQ(stats.entries, 2);
  EXPECT_LE(hitsReported.load(), kThreads - 1);
  for (CacheEntry* entry : got) {
    EXPECT_EQ(entry, got[0]);
    cache.release(entry);
  }
  ASSERT_NE(got[0], nullptr);
  EXPECT_EQ(got[0]->frames, 48000 * 30);
  EXPECT_EQ(got[0]->pins.load(), 0);
}

} // namespace
} // namespace ku
