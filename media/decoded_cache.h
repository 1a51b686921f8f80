#pragma once
// Placeholder of the decoded-file cache: the real cache replaces this file.

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "media/source.h"

namespace ku {

struct CacheEntry {
  std::string path;
  SourceInfo info;
  std::vector<float> samples;
  int64_t frames = 0;
  int32_t channels = 0;
  int32_t sampleRate = 0;
  int64_t bytes = 0;
  std::atomic<int32_t> pins{0};
  uint64_t lastUse = 0;
  bool resident = false;
};

class DecodedCache {
public:
  void configure(int64_t, int32_t, int64_t) {}
  // Any thread, the audio thread included: drops one pin without a lock.
  void release(CacheEntry* entry) {
    if (entry != nullptr) entry->pins.fetch_sub(1, std::memory_order_acq_rel);
  }
  void maintain() {}
};

} // namespace ku
