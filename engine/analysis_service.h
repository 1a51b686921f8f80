#pragma once
// The file analysis verbs: the min/max envelope (waveform), the onsets, the bounds of the sound
// (silence) and the loudness of a media file, each answered from its result cache until the file
// changes. It needs only the decoded cache (a resident file is read from memory) and the engine's
// shutdown flag (a long scan stops with "cancelled" when it is raised).
//
// Threads: waveform, onsets and loudness run on the analysis worker, silence on a connection
// thread; any number at once. Locks: the result cache's mutex, for a lookup or an insertion only,
// and the decoded cache's for a resident file; never while reading a file.

#include <atomic>
#include <cstdint>
#include <string>

#include "engine/analysis_cache.h"
#include "engine/verb_results.h"
#include "media/region_query.h"

namespace ku {

class DecodedCache;

class AnalysisService {
public:
  AnalysisService(DecodedCache& cache, const std::atomic<bool>& stopping)
      : cache(cache), stopping(stopping) {}
  AnalysisService(const AnalysisService&) = delete;
  AnalysisService& operator=(const AnalysisService&) = delete;

  bool waveform(const std::string& filePath, int32_t points, const RegionQuery& region,
                WaveformDTO& out, EngineError& error);
  bool onsets(const std::string& filePath, double sensitivity, int32_t maxOnsets,
              const RegionQuery& region, OnsetDTO& out, EngineError& error);
  bool silence(const std::string& filePath, double thresholdDb, SilenceDTO& out, EngineError& error);
  bool loudness(const std::string& filePath, LoudnessDTO& out, EngineError& error);

  // The result caches; they guard themselves.
  AnalysisCache& results() { return resultCache; }

private:
  DecodedCache& cache;
  const std::atomic<bool>& stopping;
  AnalysisCache resultCache;
};

} // namespace ku
