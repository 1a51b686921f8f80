#include "media/decoded_cache.h"

#include <algorithm>
#include <cmath>
#include <functional>

namespace ku {
namespace {

// A frame position from outside input, clamped so that the conversion is always defined.
int64_t framesAt(double rate, double ms) {
  const double x = rate * ms / 1000.0 + 0.5;
  if (std::isnan(x)) return 0;
  return static_cast<int64_t>(std::clamp(x, -9e18, 9e18));
}

// The memory of an evicted entry is worth handing to a decode only when it is large enough and
// not much larger: the cache counts the bytes a file uses, not the capacity it holds.
bool fitsFor(const SampleVector& buffer, size_t wanted) {
  return wanted > 0 && buffer.capacity() >= wanted && buffer.capacity() - wanted <= wanted / 4;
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

void DecodedCache::emptyRecord(CacheEntry& entry) {
  SampleVector().swap(entry.samples);
  entry.bytes = 0;
  entry.frames = 0;
}

// Takes an entry replaced by a newer version of its file out of the index. Holders keep reading its
// samples until their pins drop; maintain (or the record's reuse) frees them then.
void DecodedCache::retire(CacheEntry& entry) {
  auto found = byPath.find(entry.path);
  if (found != byPath.end() && found->second == &entry) byPath.erase(found);
  entry.resident = false;
  if (entry.pins.load(std::memory_order_acquire) <= 0) emptyRecord(entry);
}

CacheEntry* DecodedCache::findResident(const std::string& path) {
  auto found = byPath.find(path);
  return found != byPath.end() && found->second->resident ? found->second : nullptr;
}

// An entry of another version stays where it is: starts prepared against it still play it, and the
// decode of the new version retires it. A version that cannot be told (the file's status could not
// be read) matches nothing.
CacheEntry* DecodedCache::findCurrent(const std::string& path, const FileStamp& stamp) {
  CacheEntry* entry = findResident(path);
  return entry != nullptr && stamp.known && entry->stamp == stamp ? entry : nullptr;
}

CacheEntry* DecodedCache::pinHit(CacheEntry* entry) {
  if (entry == nullptr) return nullptr;
  entry->lastUse = ++tick;
  entry->pins.fetch_add(1, std::memory_order_acq_rel);
  ++hits;
  return entry;
}

bool DecodedCache::evictOne(SampleVector* spare) {
  CacheEntry* oldest = nullptr;
  for (const auto& entry : entries) {
    if (!entry->resident || entry->pins.load(std::memory_order_acquire) > 0) continue;
    if (oldest == nullptr || entry->lastUse < oldest->lastUse) oldest = entry.get();
  }
  if (oldest == nullptr) return false;
  if (spare != nullptr) oldest->samples.swap(*spare);
  emptyRecord(*oldest);
  oldest->resident = false;
  byPath.erase(oldest->path);
  ++evictions;
  return true;
}

// Evicts least recently used entries until a new entry of newBytes fits both budgets, or nothing
// more can be evicted (everything left is pinned: the new entry is then stored over budget).
void DecodedCache::makeRoom(int64_t newBytes, SampleVector* spare) {
  const size_t wanted = static_cast<size_t>(newBytes) / sizeof(float);
  SampleVector evicted;
  int32_t count = 0;
  int64_t bytes = 0;
  countResident(count, bytes);
  while (bytes + newBytes > maxBytes || count >= maxFiles) {
    if (!evictOne(spare != nullptr ? &evicted : nullptr)) break;
    // Keep the best fitting buffer of those evicted; the others are freed here.
    if (spare != nullptr && fitsFor(evicted, wanted) &&
        (!fitsFor(*spare, wanted) || evicted.capacity() < spare->capacity())) {
      spare->swap(evicted);
    }
    SampleVector().swap(evicted);
    countResident(count, bytes);
  }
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

CacheEntry* DecodedCache::insert(const std::string& path, const FileStamp& stamp,
                                 const SourceInfo& info, SampleVector& samples) {
  auto found = byPath.find(path);
  if (found != byPath.end()) retire(*found->second);
  const int64_t newBytes = static_cast<int64_t>(samples.size() * sizeof(float));
  CacheEntry* record = freeRecord(path);
  makeRoom(newBytes, nullptr);
  record->info = info;
  record->channels = info.channels;
  record->frames = static_cast<int64_t>(samples.size()) / info.channels;
  record->sampleRate = info.sampleRate;
  record->samples = std::move(samples);
  record->bytes = newBytes;
  record->stamp = stamp;
  record->resident = true;
  record->lastUse = ++tick;
  record->pins.store(1, std::memory_order_release);
  byPath[path] = record;
  return record;
}

CacheEntry* DecodedCache::pin(const std::string& path, bool& hit, bool& bypassed,
                              std::string& error, const std::atomic<bool>* stopping) {
  hit = false;
  bypassed = false;
  const uint64_t generation = cancelGeneration.load(std::memory_order_acquire);
  const FileStamp stamp = fileStampOf(path);
  std::unique_lock<std::mutex> lock(mutex);
  bool waited = false;
  for (;;) {
    // Served without a decode of its own; a hit only when nothing had to be waited for.
    if (CacheEntry* entry = pinHit(findCurrent(path, stamp))) {
      hit = !waited;
      return entry;
    }
    auto running = decoding.find(path);
    if (running == decoding.end()) break;
    const std::shared_ptr<Decoding> other = running->second;
    decodeDone.wait(lock, [&] { return other->done; });
    waited = true;
    // The same file version failed for the other caller and would fail again. A cancelled decode
    // is retried, unless this call is being cancelled as well.
    const bool cancelledThere = other->error == kDecodeCancelledText;
    const bool cancelledHere = cancelGeneration.load(std::memory_order_acquire) != generation ||
                               (stopping != nullptr && stopping->load(std::memory_order_acquire));
    if (other->stamp == stamp && (other->bypassed || !other->error.empty()) &&
        (!cancelledThere || cancelledHere)) {
      bypassed = other->bypassed;
      if (!bypassed) error = other->error;
      if (bypassed) ++bypassedCount;
      return nullptr;
    }
  }

  // A miss: this thread decodes, with the mutex released; others asking for the path wait.
  auto job = std::make_shared<Decoding>();
  job->stamp = stamp;
  decoding[path] = job;
  lock.unlock();

  SampleVector samples;
  SourceInfo info;
  bool decoded = false;
  bool tooLarge = false;
  std::string text;
  if (std::unique_ptr<Source> source = openSource(path, text, nullptr)) {
    const SourceInfo& announced = source->info();
    const int64_t predicted = announced.frames > 0 ? announced.frames * announced.channels * 4 : -1;
    lock.lock();
    const int64_t limit = maxFileBytes;
    // A file that announces more than the per-file budget is never kept, whatever it decodes to:
    // decoding it would only be thrown away, and a header must not size a buffer by itself.
    tooLarge = predicted > limit;
    if (!tooLarge && predicted > 0) makeRoom(predicted, &samples);
    lock.unlock();
    if (!tooLarge) {
      samples.clear();
      const std::function<bool()> stop = [&] {
        return cancelGeneration.load(std::memory_order_acquire) != generation ||
               (stopping != nullptr && stopping->load(std::memory_order_acquire));
      };
      decoded = decodeSource(*source, samples, info, text, &stop);
    }
  }

  lock.lock();
  CacheEntry* entry = nullptr;
  if (tooLarge) {
    ++misses;
    job->bypassed = true;
  } else if (!decoded) {
    job->error = text;
  } else {
    ++misses;  // every successful decode counts, including those refused next
    const int64_t newBytes = static_cast<int64_t>(samples.size() * sizeof(float));
    if (info.channels < 1 || newBytes < 1) {
      job->error = "media file decoded to nothing";
    } else if (newBytes > maxFileBytes) {
      job->bypassed = true;
    } else {
      entry = insert(path, stamp, info, samples);
    }
  }
  if (job->bypassed) ++bypassedCount;
  bypassed = job->bypassed;
  if (entry == nullptr && !bypassed) error = job->error;
  job->done = true;
  decoding.erase(path);
  lock.unlock();
  decodeDone.notify_all();
  return entry;
}

CacheEntry* DecodedCache::pinResident(const std::string& path, const FileStamp& stamp) {
  std::lock_guard<std::mutex> lock(mutex);
  return pinHit(findCurrent(path, stamp));
}

CacheEntry* DecodedCache::pinResident(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex);
  return pinHit(findResident(path));
}

void DecodedCache::noteBypass() {
  std::lock_guard<std::mutex> lock(mutex);
  ++bypassedCount;
}

bool DecodedCache::isResident(const std::string& path, SourceInfo* info) {
  const FileStamp stamp = fileStampOf(path);
  std::lock_guard<std::mutex> lock(mutex);
  const CacheEntry* entry = findCurrent(path, stamp);
  if (entry != nullptr && info != nullptr) *info = entry->info;
  return entry != nullptr;
}

void DecodedCache::maintain() {
  std::lock_guard<std::mutex> lock(mutex);
  for (const auto& entry : entries) {
    if (!entry->resident && !entry->samples.empty() && entry->pins.load(std::memory_order_acquire) <= 0) {
      emptyRecord(*entry);
    }
  }
  int32_t count = 0;
  int64_t bytes = 0;
  countResident(count, bytes);
  while (count > maxFiles || bytes > maxBytes) {
    if (!evictOne()) break;
    countResident(count, bytes);
  }
}

bool DecodedCache::waveformFromResident(const std::string& path, const FileStamp& stamp,
                                        int32_t points, const RegionQuery& region,
                                        ResidentEnvelope& out) {
  CacheEntry* held = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex);
    held = findCurrent(path, stamp);
    if (held == nullptr) return false;
    held->lastUse = ++tick;
    held->pins.fetch_add(1, std::memory_order_acq_rel);
  }
  const CacheEntry& entry = *held;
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
  release(held);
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
