#pragma once
// Whole media files decoded into memory, so that cues of short files start at once and play
// without touching the disk.
//
// Ownership and threads:
//  - the cache mutex guards the records, the path index, the budgets and the counters; it is held
//    only for lookups and bookkeeping, never while a file is read or decoded, so a start of a
//    resident cue never waits behind another client's decode;
//  - a miss decodes on the caller's thread with the mutex released. While it runs the path is
//    marked as being decoded: a second request for the same file waits for that decode and takes
//    its result (or its failure) instead of decoding the file again;
//  - every entry carries the stamp of the file it was decoded from. The callers that read the file
//    anyway (prepare, probe, the analyses) pass the file's stamp as it is now: an entry of another
//    version is not served to them, and the next decode of the path replaces it (the old entry is
//    retired: no longer found by path, its samples kept until its last pin drops). Nothing else
//    retires an entry: a file that is unreadable for a moment keeps its resident copy;
//  - a start plays what its prepare resolved: it pins the path's resident entry as it stands and
//    never looks at the disk, so a file deleted, renamed, unreachable or changed only in its
//    metadata after its prepare still plays from memory;
//  - a pin keeps an entry's samples: eviction and retirement skip their freeing while pins are
//    held, so the samples, frames, channels and rate of a pinned entry never change. The audio
//    thread reads the samples of the entries it holds pins on without any lock;
//  - pins are taken only under the mutex and dropped by release, a lone atomic decrement that is
//    safe on the audio thread;
//  - records are never freed while the cache lives: an evicted record is emptied and leaves the
//    path index, and a later miss refills an emptied record;
//  - the memory of entries evicted to make room for a decode is handed to that decode when it
//    fits, because writing into fresh pages costs far more than the decode itself.

#include <atomic>
#include <condition_variable>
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
  SampleVector samples;            // frames x channels interleaved
  int64_t frames = 0;              // 0 after eviction
  int32_t channels = 0;
  int32_t sampleRate = 0;
  int64_t bytes = 0;               // 4 per sample; 0 after eviction
  std::atomic<int32_t> pins{0};    // holders; raised under the cache mutex, dropped lock-free
  uint64_t lastUse = 0;
  bool resident = false;           // samples present and findable by path
  FileStamp stamp;                 // the file as it was when the decode began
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
  // Frees every record without looking at pins: nobody may hold one, and no decode may run.
  ~DecodedCache() = default;
  DecodedCache(const DecodedCache&) = delete;
  DecodedCache& operator=(const DecodedCache&) = delete;

  // Request threads. Sets the budgets; the next pin or maintain applies them.
  void configure(int64_t maxBytes, int32_t maxFiles, int64_t maxFileBytes);

  // Request threads; may block for a whole decode (its own, or another thread's decode of the
  // same file), never while holding the cache mutex. Returns the entry with one pin for the
  // caller, or null: with bypassed true the file is too large to keep and should be streamed
  // (error untouched); with bypassed false error says why decoding failed (kDecodeCancelledText
  // when the decode was cancelled). `hit` is true only when the file was resident and unchanged
  // when asked. `stopping`, when given, cancels this call's decode once it reads true.
  CacheEntry* pin(const std::string& path, bool& hit, bool& bypassed, std::string& error,
                  const std::atomic<bool>* stopping = nullptr);

  // Any control thread; never decodes. Pins the entry of a file that is resident and was decoded
  // from the file version `stamp` describes; null otherwise.
  CacheEntry* pinResident(const std::string& path, const FileStamp& stamp);
  // Any control thread; never decodes and never touches the disk. Pins the path's resident entry,
  // whatever has happened to the file since it was decoded; null when the path is not resident.
  CacheEntry* pinResident(const std::string& path);

  // Any thread, the audio thread included: drops one pin; never locks or allocates.
  void release(CacheEntry* entry) {
    if (entry != nullptr) entry->pins.fetch_sub(1, std::memory_order_acq_rel);
  }

  // Any thread; never blocks. Every decode running now ends soon with kDecodeCancelledText and
  // stores nothing (the engine calls it when it stops). Decodes that begin later run normally.
  void cancelDecodes() { cancelGeneration.fetch_add(1, std::memory_order_acq_rel); }

  // Request threads: counts a file sent to streaming without asking the cache.
  void noteBypass();
  // Any control thread: whether the path is resident as the version on disk now (no pin taken, use
  // not counted). With `info`, also what the resident copy holds.
  bool isResident(const std::string& path, SourceInfo* info = nullptr);
  // Background thread: evicts unpinned entries until both budgets hold again, and frees the
  // samples of retired entries nobody holds any more.
  void maintain();
  // Analysis threads: the min/max envelope (points 1..4096) over the region, from the first two
  // channels, of the resident copy decoded from the file version `stamp`. False when there is none.
  // The envelope is drawn outside the mutex, under a pin.
  bool waveformFromResident(const std::string& path, const FileStamp& stamp, int32_t points,
                            const RegionQuery& region, ResidentEnvelope& out);
  // Any control thread.
  CacheStats stats() const;

private:
  // A decode in progress, shared with the threads waiting for it.
  struct Decoding {
    FileStamp stamp;     // the file version being decoded
    bool done = false;
    bool bypassed = false;
    std::string error;   // the failure, when done without an entry
  };

  // The caller holds mutex.
  CacheEntry* findResident(const std::string& path);
  // The resident entry of the version `stamp` describes, when that version is known.
  CacheEntry* findCurrent(const std::string& path, const FileStamp& stamp);
  // One more pin on a found entry (null passes through), counted as a hit and a use.
  CacheEntry* pinHit(CacheEntry* entry);
  void retire(CacheEntry& entry);
  void emptyRecord(CacheEntry& entry);
  // Evicts one entry; its samples are swapped into `spare` (given empty) instead of being freed.
  bool evictOne(SampleVector* spare = nullptr);
  void makeRoom(int64_t newBytes, SampleVector* spare);
  void countResident(int32_t& count, int64_t& bytes) const;
  CacheEntry* freeRecord(const std::string& path);
  CacheEntry* insert(const std::string& path, const FileStamp& stamp, const SourceInfo& info,
                     SampleVector& samples);

  mutable std::mutex mutex;
  std::condition_variable decodeDone;  // notified whenever a Decoding finishes
  std::vector<std::unique_ptr<CacheEntry>> entries;
  std::unordered_map<std::string, CacheEntry*> byPath;  // resident entries only
  std::unordered_map<std::string, std::shared_ptr<Decoding>> decoding;
  uint64_t tick = 0;
  int64_t maxBytes = 0;
  int32_t maxFiles = 0;
  int64_t maxFileBytes = 0;
  int64_t hits = 0;
  int64_t misses = 0;
  int64_t evictions = 0;
  int64_t bypassedCount = 0;
  std::atomic<uint64_t> cancelGeneration{0};
};

} // namespace ku
