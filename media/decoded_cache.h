#pragma once
// Whole media files decoded into memory, so that cues of short files start at once and play
// without touching the disk.
//
// Ownership and threads:
//  - every operation but release runs under the cache mutex, and pin holds it through the decode
//    of a miss, so misses decode one at a time;
//  - a pin keeps an entry resident: eviction skips entries with pins, so the samples, frames,
//    channels and rate of a pinned entry never change. The audio thread reads the samples of the
//    entries it holds pins on without any lock;
//  - pins are taken only under the mutex and dropped by release, a lone atomic decrement that is
//    safe on the audio thread;
//  - records are never freed while the cache lives: an evicted record is emptied and leaves the
//    path index, and a later miss refills an emptied record.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "media/region_query.h"
#include "media/source.h"

namespace ku {

struct CacheEntry {
  std::string path;                // the key, exactly as the caller gave it
  SourceInfo info;                 // frames is the decoded count when the reader could not tell
  std::vector<float> samples;      // frames x channels interleaved (possibly a few more)
  int64_t frames = 0;              // 0 after eviction
  int32_t channels = 0;
  int32_t sampleRate = 0;
  int64_t bytes = 0;               // 4 per sample; 0 after eviction
  std::atomic<int32_t> pins{0};    // holders; raised under the cache mutex, dropped lock-free
  uint64_t lastUse = 0;
  bool resident = false;           // samples present and findable by path
};

struct CacheStats {
  int32_t entries = 0;
  int64_t bytes = 0;
  int64_t limitBytes = 0;
  int32_t maxFiles = 0;
  int64_t maxFileBytes = 0;
  int64_t hits = 0;
  int64_t misses = 0;
  int64_t evictions = 0;
  int64_t bypassed = 0;
  int32_t pinnedEntries = 0;
  int64_t pinnedBytes = 0;
};

// A min/max envelope drawn from a resident file: two floats per point, minimum then maximum.
struct ResidentEnvelope {
  std::vector<float> pairs;
  int32_t channels = 0;
  int32_t sampleRate = 0;
  int64_t frames = 0;
  int64_t regionStart = 0;  // frames covered, start inclusive
  int64_t regionEnd = 0;    // end exclusive
};

class DecodedCache {
public:
  DecodedCache() = default;
  // Frees every record without looking at pins: nobody may hold one by then.
  ~DecodedCache() = default;
  DecodedCache(const DecodedCache&) = delete;
  DecodedCache& operator=(const DecodedCache&) = delete;

  // Request threads. Sets the budgets; the next pin or maintain applies them.
  void configure(int64_t maxBytes, int32_t maxFiles, int64_t maxFileBytes);

  // Request threads; holds the cache mutex, through the whole decode on a miss. Returns the entry
  // with one pin for the caller, or null: with bypassed true the file is too large to keep and
  // should be streamed (error untouched); with bypassed false error says why decoding failed.
  CacheEntry* pin(const std::string& path, bool& hit, bool& bypassed, std::string& error);

  // Any thread, the audio thread included: drops one pin; never locks or allocates.
  void release(CacheEntry* entry) {
    if (entry != nullptr) entry->pins.fetch_sub(1, std::memory_order_acq_rel);
  }

  // Request threads: counts a file sent to streaming without asking the cache.
  void noteBypass();
  // Any control thread: whether the path is resident now (no pin taken, use not counted).
  bool isResident(const std::string& path);
  // Background thread: evicts unpinned entries until both budgets hold again.
  void maintain();
  // Analysis threads: the min/max envelope of a resident file (points 1..4096) over the region,
  // from the first two channels. False when the path is not resident.
  bool waveformFromResident(const std::string& path, int32_t points, const RegionQuery& region,
                            ResidentEnvelope& out);
  // Any control thread.
  CacheStats stats() const;

private:
  // The caller holds mutex.
  void evictOne();
  void countResident(int32_t& count, int64_t& bytes) const;
  CacheEntry* freeRecord(const std::string& path);

  mutable std::mutex mutex;
  std::vector<std::unique_ptr<CacheEntry>> entries;
  std::unordered_map<std::string, CacheEntry*> byPath;  // resident entries only
  uint64_t tick = 0;
  int64_t maxBytes = 0;
  int32_t maxFiles = 0;
  int64_t maxFileBytes = 0;
  int64_t hits = 0;
  int64_t misses = 0;
  int64_t evictions = 0;
  int64_t bypassedCount = 0;
};

} // namespace ku
