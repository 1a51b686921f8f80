#include "media/decoded_cache.h"

#include <algorithm>
#include <cmath>

namespace ku {
namespace {

// A frame position from outside input, clamped so that the conversion is always defined.
int64_t framesAt(double rate, double ms) {
  const double x = rate * ms / 1000.0 + 0.5;
  if (std::isnan(x)) return 0;
  return static_cast<int64_t>(std::clamp(x, -9e18, 9e18));
}

} // namespace

void DecodedCache::configure(int64_t bytes, int32_t files, int64_t fileBytes) {
  std::lock_guard<std::mutex> lock(mutex);
  maxBytes = bytes;
  maxFiles = files;
  maxFileBytes = fileBytes;
}

void DecodedCache::countResident(int32_t& count, int64_t& bytes) const {
  count = 0;
  bytes = 0;
  for (const auto& entry : entries) {
    if (!entry->resident) continue;
    ++count;
    bytes += entry->bytes;
  }
}

void DecodedCache::evictOne() {
  CacheEntry* oldest = nullptr;
  for (const auto& entry : entries) {
    if (!entry->resident || entry->pins.load(std::memory_order_acquire) > 0) continue;
    if (oldest == nullptr || entry->lastUse < oldest->lastUse) oldest = entry.get();
  }
  if (oldest == nullptr) return;
  std::vector<float>().swap(oldest->samples);
  oldest->bytes = 0;
  oldest->frames = 0;
  oldest->resident = false;
  byPath.erase(oldest->path);
  ++evictions;
}

// An emptied record nobody holds, or a new one.
CacheEntry* DecodedCache::freeRecord(const std::string& path) {
  CacheEntry* record = nullptr;
  for (const auto& entry : entries) {
    if (!entry->resident && entry->pins.load(std::memory_order_acquire) <= 0) {
      record = entry.get();
      break;
    }
  }
  if (record == nullptr) {
    entries.push_back(std::make_unique<CacheEntry>());
    record = entries.back().get();
  }
  record->path = path;
  record->pins.store(0, std::memory_order_relaxed);
  return record;
}

CacheEntry* DecodedCache::pin(const std::string& path, bool& hit, bool& bypassed, std::string& error) {
  hit = false;
  bypassed = false;
  std::lock_guard<std::mutex> lock(mutex);
  auto found = byPath.find(path);
  if (found != byPath.end() && found->second->resident) {
    CacheEntry* entry = found->second;
    entry->lastUse = ++tick;
    entry->pins.fetch_add(1, std::memory_order_acq_rel);
    ++hits;
    hit = true;
    return entry;
  }

  std::vector<float> samples;
  SourceInfo info;
  if (!decodeWholeFile(path, samples, info, error)) return nullptr;
  ++misses;
  const int32_t channels = info.channels;
  const int64_t frames = channels < 1 ? 0 : static_cast<int64_t>(samples.size()) / channels;
  const auto newBytes = static_cast<int64_t>(samples.size() * sizeof(float));
  if (channels < 1 || frames < 1 || newBytes < 1) {
    error = "media file decoded to nothing";
    return nullptr;
  }
  if (newBytes > maxFileBytes) {
    bypassed = true;
    ++bypassedCount;
    return nullptr;
  }

  CacheEntry* record = freeRecord(path);
  int32_t count = 0;
  int64_t bytes = 0;
  countResident(count, bytes);
  // Stored even when every other entry is pinned and the budgets cannot be met.
  while (bytes + newBytes > maxBytes || count >= maxFiles) {
    const int64_t before = bytes;
    evictOne();
    countResident(count, bytes);
    if (bytes == before) break;
  }
  record->info = info;
  record->frames = frames;
  record->channels = channels;
  record->sampleRate = info.sampleRate;
  record->samples = std::move(samples);
  record->bytes = newBytes;
  record->resident = true;
  record->lastUse = ++tick;
  record->pins.store(1, std::memory_order_release);
  byPath[path] = record;
  return record;
}

void DecodedCache::noteBypass() {
  std::lock_guard<std::mutex> lock(mutex);
  ++bypassedCount;
}

bool DecodedCache::isResident(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex);
  auto found = byPath.find(path);
  return found != byPath.end() && found->second->resident;
}

void DecodedCache::maintain() {
  std::lock_guard<std::mutex> lock(mutex);
  int32_t count = 0;
  int64_t bytes = 0;
  countResident(count, bytes);
  while (count > maxFiles || bytes > maxBytes) {
    const int64_t before = bytes;
    evictOne();
    countResident(count, bytes);
    if (bytes == before) break;
  }
}

bool DecodedCache::waveformFromResident(const std::string& path, int32_t points,
                                        const RegionQuery& region, ResidentEnvelope& out) {
  std::lock_guard<std::mutex> lock(mutex);
  auto found = byPath.find(path);
  if (found == byPath.end() || !found->second->resident) return false;
  CacheEntry& entry = *found->second;
  entry.lastUse = ++tick;
  out.channels = entry.channels;
  out.sampleRate = entry.sampleRate;
  out.frames = entry.frames;

  int64_t start = 0;
  int64_t end = entry.frames;
  if (region.has) {
    const double rate = std::max(entry.sampleRate, 1);
    start = framesAt(rate, region.startMs);
    end = framesAt(rate, region.endMs);
  }
  out.regionStart = std::min(std::max<int64_t>(start, 0), entry.frames);
  out.regionEnd = std::max(std::min(end, entry.frames), out.regionStart);

  const int32_t count = std::max(points, 1);
  out.pairs.assign(static_cast<size_t>(count) * 2, 0.0f);
  for (int32_t p = 0; p < count; ++p) {
    out.pairs[2 * p] = 1e30f;
    out.pairs[2 * p + 1] = -1e30f;
  }
  const int64_t n = out.regionEnd - out.regionStart;
  const auto stride = static_cast<size_t>(entry.channels);
  const int32_t used = std::min(entry.channels, 2);
  for (int64_t i = 0; i < n; ++i) {
    const int64_t bucket = std::min<int64_t>(i * count / n, count - 1);
    float& low = out.pairs[static_cast<size_t>(2 * bucket)];
    float& high = out.pairs[static_cast<size_t>(2 * bucket + 1)];
    const float* frame = entry.samples.data() + static_cast<size_t>(out.regionStart + i) * stride;
    for (int32_t c = 0; c < used; ++c) {
      low = std::min(low, frame[c]);
      high = std::max(high, frame[c]);
    }
  }
  for (int32_t p = 0; p < count; ++p) {
    if (out.pairs[2 * p] > out.pairs[2 * p + 1]) out.pairs[2 * p] = out.pairs[2 * p + 1] = 0.0f;
  }
  return true;
}

CacheStats DecodedCache::stats() const {
  std::lock_guard<std::mutex> lock(mutex);
  CacheStats out;
  out.limitBytes = maxBytes;
  out.maxFiles = maxFiles;
  out.maxFileBytes = maxFileBytes;
  out.hits = hits;
  out.misses = misses;
  out.evictions = evictions;
  out.bypassed = bypassedCount;
  for (const auto& entry : entries) {
    if (!entry->resident) continue;
    ++out.entries;
    out.bytes += entry->bytes;
    if (entry->pins.load(std::memory_order_acquire) > 0) {
      ++out.pinnedEntries;
      out.pinnedBytes += entry->bytes;
    }
  }
  return out;
}

} // namespace ku
