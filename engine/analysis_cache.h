#pragma once
// The result caches of the file analysis verbs (waveform, onsets, silence, loudness).
//
// One list per verb, at most 64 entries each, keyed by the path, the clamped parameters, the
// region and the file's stamp taken when the request began, so a repeated request is answered
// from memory until the file changes. The least recently used entry leaves first. `mutex` guards
// the four lists and `tick`; it is held only for a lookup or an insertion, never during a scan.
// Failed and cancelled scans are never stored (the verbs decide that).

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "engine/verb_results.h"
#include "media/region_query.h"
#include "media/source.h"

namespace ku {

class AnalysisCache {
public:
  struct WaveformCacheEntry {
    std::string path;
    int32_t points = 0;  // after clamping
    RegionQuery region;
    FileStamp stamp;
    WaveformDTO record;
    int64_t lastUse = 0;
  };
  struct OnsetCacheEntry {
    std::string path;
    double sensitivity = 0.0;  // after clamping
    int32_t maxOnsets = 0;     // after clamping
    RegionQuery region;
    FileStamp stamp;
    OnsetDTO record;
    int64_t lastUse = 0;
  };
  struct SilenceCacheEntry {
    std::string path;
    double thresholdDb = 0.0;  // after clamping
    FileStamp stamp;
    SilenceDTO record;
    int64_t lastUse = 0;
  };
  struct LoudnessCacheEntry {
    std::string path;
    FileStamp stamp;
    LoudnessDTO record;
    int64_t lastUse = 0;
  };
  static constexpr size_t kEntries = 64;

  // Any request thread; each takes the mutex. The lookups return true on a hit, with the
  // stored record copied out and the entry marked as used. An insertion replaces the entry of the
  // same request (whatever its stamp) and then drops the least recently used beyond 64.
  bool waveformCached(const std::string& path, int32_t points, const RegionQuery& region,
                      const FileStamp& stamp, WaveformDTO& out);
  bool onsetsCached(const std::string& path, double sensitivity, int32_t maxOnsets,
                    const RegionQuery& region, const FileStamp& stamp, OnsetDTO& out);
  bool silenceCached(const std::string& path, double thresholdDb, const FileStamp& stamp,
                     SilenceDTO& out);
  bool loudnessCached(const std::string& path, const FileStamp& stamp, LoudnessDTO& out);
  void cacheWaveform(const std::string& path, int32_t points, const RegionQuery& region,
                     const FileStamp& stamp, const WaveformDTO& record);
  void cacheOnsets(const std::string& path, double sensitivity, int32_t maxOnsets,
                   const RegionQuery& region, const FileStamp& stamp, const OnsetDTO& record);
  void cacheSilence(const std::string& path, double thresholdDb, const FileStamp& stamp,
                    const SilenceDTO& record);
  // Loudness entries are never replaced: at 64 entries the least recently used leaves first.
  void cacheLoudness(const std::string& path, const FileStamp& stamp, const LoudnessDTO& record);

  std::mutex mutex;
  std::vector<WaveformCacheEntry> waveformCache;  // oldest insertion first
  std::vector<OnsetCacheEntry> onsetCache;
  std::vector<SilenceCacheEntry> silenceCache;
  std::vector<LoudnessCacheEntry> loudnessCache;
  int64_t tick = 0;  // shared use counter of the four lists
};

} // namespace ku
