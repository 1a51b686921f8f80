/*
 * Answers repeated analysis requests from four lists that work alike, through two templates: one
 * finds an entry, the other stores one. Each public method takes the mutex, then hands its list,
 * the shared tick and a comparison of its own key to a template. Lookups compare the file stamp as
 * well, while the comparisons for storing leave it out, so a result for a changed file takes the
 * place of the outdated one. Loudness is the exception and only appends.
 */
#include "engine/analysis_cache.h"

#include <algorithm>
#include <cmath>

namespace ku {
namespace {

// Doubles of a key are equal only when neither is NaN.
bool sameNumber(double a, double b) { return !std::isnan(a) && !std::isnan(b) && a == b; }

// Two requests without a region are equal whatever their bounds hold. A NaN bound matches nothing,
// not even itself, so such a request misses each time and its entries stay until they age out.
bool sameRegion(const RegionQuery& a, const RegionQuery& b) {
  if (a.has != b.has) return false;
  return !a.has || (sameNumber(a.startMs, b.startMs) && sameNumber(a.endMs, b.endMs));
}

// The caller holds the mutex.

template <typename Entry, typename Matches, typename Record>
bool findEntry(std::vector<Entry>& list, int64_t& tick, Matches matches, Record& out) {
  for (Entry& entry : list) {
    if (!matches(entry)) continue;
    // Each use takes a fresh tick, so no two entries in a list share a lastUse. With A stored at 1
    // and B at 2, a hit on A moves it to 3 and B becomes the next to leave.
    entry.lastUse = ++tick;
    out = entry.record;
    return true;
  }
  return false;
}

// Replaces the entry of the same request, appends, and drops the least recently used (the
// first of equals) while the list is over its size.
template <typename Entry, typename SameRequest>
void storeEntry(std::vector<Entry>& list, int64_t& tick, Entry entry, SameRequest sameRequest) {
  // Removing one match is enough, since each earlier store of that request did the same.
  const auto same = std::find_if(list.begin(), list.end(), sameRequest);
  if (same != list.end()) list.erase(same);
  entry.lastUse = ++tick;
  list.push_back(std::move(entry));
  // The new entry holds the highest tick, so it is never the one dropped: the 65th entry pushes
  // out the smallest lastUse among the other 64.
  while (list.size() > AnalysisCache::kEntries) {
    list.erase(std::min_element(list.begin(), list.end(),
                                [](const Entry& a, const Entry& b) { return a.lastUse < b.lastUse; }));
  }
}

} // namespace

bool AnalysisCache::waveformCached(const std::string& path, int32_t points, const RegionQuery& region,
                            const FileStamp& stamp, WaveformDTO& out) {
  std::lock_guard<std::mutex> lock(mutex);
  return findEntry(waveformCache, tick, [&](const WaveformCacheEntry& e) {
    // The path is compared as text, so two spellings of one file get separate entries.
    return e.path == path && e.points == points && sameRegion(e.region, region) && e.stamp == stamp;
  }, out);
}

bool AnalysisCache::onsetsCached(const std::string& path, double sensitivity, int32_t maxOnsets,
                          const RegionQuery& region, const FileStamp& stamp, OnsetDTO& out) {
  std::lock_guard<std::mutex> lock(mutex);
  return findEntry(onsetCache, tick, [&](const OnsetCacheEntry& e) {
    return e.path == path && sameNumber(e.sensitivity, sensitivity) && e.maxOnsets == maxOnsets &&
           sameRegion(e.region, region) && e.stamp == stamp;
  }, out);
}

bool AnalysisCache::silenceCached(const std::string& path, double thresholdDb, const FileStamp& stamp,
                           SilenceDTO& out) {
  std::lock_guard<std::mutex> lock(mutex);
  return findEntry(silenceCache, tick, [&](const SilenceCacheEntry& e) {
    return e.path == path && sameNumber(e.thresholdDb, thresholdDb) && e.stamp == stamp;
  }, out);
}

bool AnalysisCache::loudnessCached(const std::string& path, const FileStamp& stamp, LoudnessDTO& out) {
  std::lock_guard<std::mutex> lock(mutex);
  return findEntry(loudnessCache, tick,
                   [&](const LoudnessCacheEntry& e) { return e.path == path && e.stamp == stamp; }, out);
}

void AnalysisCache::cacheWaveform(const std::string& path, int32_t points, const RegionQuery& region,
                           const FileStamp& stamp, const WaveformDTO& record) {
  std::lock_guard<std::mutex> lock(mutex);
  // The trailing 0 is lastUse, which storeEntry overwrites with the next tick.
  storeEntry(waveformCache, tick, WaveformCacheEntry{path, points, region, stamp, record, 0},
             [&](const WaveformCacheEntry& e) {
               return e.path == path && e.points == points && sameRegion(e.region, region);
             });
}

void AnalysisCache::cacheOnsets(const std::string& path, double sensitivity, int32_t maxOnsets,
                         const RegionQuery& region, const FileStamp& stamp, const OnsetDTO& record) {
  std::lock_guard<std::mutex> lock(mutex);
  storeEntry(onsetCache, tick,
             OnsetCacheEntry{path, sensitivity, maxOnsets, region, stamp, record, 0},
             [&](const OnsetCacheEntry& e) {
               return e.path == path && sameNumber(e.sensitivity, sensitivity) &&
                      e.maxOnsets == maxOnsets && sameRegion(e.region, region);
             });
}

void AnalysisCache::cacheSilence(const std::string& path, double thresholdDb, const FileStamp& stamp,
                          const SilenceDTO& record) {
  std::lock_guard<std::mutex> lock(mutex);
  storeEntry(silenceCache, tick, SilenceCacheEntry{path, thresholdDb, stamp, record, 0},
             [&](const SilenceCacheEntry& e) {
               return e.path == path && sameNumber(e.thresholdDb, thresholdDb);
             });
}

void AnalysisCache::cacheLoudness(const std::string& path, const FileStamp& stamp, const LoudnessDTO& record) {
  std::lock_guard<std::mutex> lock(mutex);
  storeEntry(loudnessCache, tick, LoudnessCacheEntry{path, stamp, record, 0},
             [](const LoudnessCacheEntry&) { return false; });
}

} // namespace ku
