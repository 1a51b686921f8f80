// The decoded-file cache: hits and misses, pins, budgets and least-recently-used eviction of
// unpinned entries, bypass of large files, statistics and envelopes drawn from memory.

#include <gtest/gtest.h>

#include <atomic>

#include "media/decoded_cache.h"
#include "support/test_support.h"

namespace ku {
namespace {

using test::TempDir;

// A mono float WAV of `frames` frames whose samples are value, value + step, ...
std::string rampWav(const TempDir& dir, const std::string& name, int64_t frames, float value = 0.0f,
                    float step = 0.0f, int32_t channels = 1) {
  // Samples are interleaved, and all channels of a frame get the same value. With the default step
  // of 0 the file is one constant, so a single sample is enough to tell which file an entry came
  // from.
  std::vector<float> samples(static_cast<size_t>(frames * channels));
  for (int64_t i = 0; i < frames; ++i) {
    for (int32_t c = 0; c < channels; ++c) samples[static_cast<size_t>(i * channels + c)] = value + step * static_cast<float>(i);
  }
  const std::string path = dir.file(name);
  test::writeFloatWav(path, 48000, channels, samples);
  return path;
}

// The outcome of one pin call. A non-null entry carries one pin that the test has to give back
// with release; entry is null when the file was bypassed or could not be decoded.
struct Pinned {
  CacheEntry* entry;
  bool hit;
  bool bypassed;
  std::string error;
};

// Both flags start out true, so a test that expects false also proves that pin wrote them. The pin
// is handed on to the caller, not released here.
Pinned pinOf(DecodedCache& cache, const std::string& path) {
  Pinned out{nullptr, true, true, ""};
  out.entry = cache.pin(path, out.hit, out.bypassed, out.error);
  return out;
}

TEST(DecodedCache, HitsShareOneEntryAndPinsCount) {
  TempDir dir;
  const std::string a = rampWav(dir, "a.wav", 1000, 0.25f);
  DecodedCache cache;
  // The arguments are the total byte budget, the number of files and the largest size of a single
  // file in bytes, as the limits read back from stats below show.
  cache.configure(1 << 20, 10, 1 << 20);
  Pinned first = pinOf(cache, a);
  ASSERT_NE(first.entry, nullptr) << first.error;
  EXPECT_FALSE(first.hit);
  EXPECT_FALSE(first.bypassed);
  Pinned second = pinOf(cache, a);
  EXPECT_EQ(second.entry, first.entry);
  EXPECT_TRUE(second.hit);
  EXPECT_EQ(first.entry->pins.load(), 2);
  EXPECT_EQ(first.entry->frames, 1000);
  EXPECT_EQ(first.entry->channels, 1);
  EXPECT_EQ(first.entry->sampleRate, 48000);
  // 1000 frames of one channel at 4 bytes per float sample.
  EXPECT_EQ(first.entry->bytes, 4000);
  EXPECT_EQ(first.entry->samples[999], 0.25f);

  CacheStats stats = cache.stats();
  EXPECT_EQ(stats.entries, 1);
  EXPECT_EQ(stats.bytes, 4000);
  EXPECT_EQ(stats.hits, 1);
  EXPECT_EQ(stats.misses, 1);
  // Two pins on one entry count as one pinned entry, and its bytes are counted once as well.
  EXPECT_EQ(stats.pinnedEntries, 1);
  EXPECT_EQ(stats.pinnedBytes, 4000);
  EXPECT_EQ(stats.limitBytes, 1 << 20);
  EXPECT_EQ(stats.maxFiles, 10);
  EXPECT_EQ(stats.maxFileBytes, 1 << 20);

  cache.release(first.entry);
  cache.release(second.entry);
  // Releasing null is accepted, which lets tests write release(pinOf(...).entry) without checking
  // the pointer first.
  cache.release(nullptr);
  EXPECT_EQ(first.entry->pins.load(), 0);
  EXPECT_EQ(cache.stats().pinnedEntries, 0);
  EXPECT_TRUE(cache.isResident(a));
  EXPECT_FALSE(cache.isResident(dir.file("./a.wav"))) << "paths are keys exactly as given";
}

TEST(DecodedCache, EvictsTheLeastRecentlyUsedUnpinnedEntry) {
  TempDir dir;
  const std::string a = rampWav(dir, "a.wav", 100), b = rampWav(dir, "b.wav", 100),
                    c = rampWav(dir, "c.wav", 100);
  DecodedCache cache;
  cache.configure(1 << 20, 2, 1 << 20);
  // Pinning and releasing at once leaves the file resident but evictable, and marks it as the most
  // recently used.
  cache.release(pinOf(cache, a).entry);
  cache.release(pinOf(cache, b).entry);
  cache.release(pinOf(cache, a).entry);  // a is now more recent than b
  // This miss brings a third file into a cache limited to two. The eviction happens within pin
  // itself, without a call to maintain, and takes b because a was touched again after it.
  Pinned third = pinOf(cache, c);
  ASSERT_NE(third.entry, nullptr);
  EXPECT_TRUE(cache.isResident(a));
  EXPECT_FALSE(cache.isResident(b));
  EXPECT_TRUE(cache.isResident(c));
  CacheStats stats = cache.stats();
  EXPECT_EQ(stats.evictions, 1);
  EXPECT_EQ(stats.entries, 2);
  EXPECT_EQ(stats.bytes, 800);
  cache.release(third.entry);

  // A byte budget works the same way: room for two files of 400 bytes, not three.
  cache.configure(1000, 10, 1 << 20);
  // Resident before this are a and c with 800 bytes. Adding b would make 1200, above the limit of
  // 1000, so a, older than c, goes and 800 bytes remain. The eviction counter runs on across
  // configure, hence 2.
  cache.release(pinOf(cache, b).entry);
  EXPECT_FALSE(cache.isResident(a));
  EXPECT_EQ(cache.stats().evictions, 2);
}

TEST(DecodedCache, PinnedEntriesAreNeverEvicted) {
  TempDir dir;
  const std::string a = rampWav(dir, "a.wav", 100, 0.5f), b = rampWav(dir, "b.wav", 100, -0.5f);
  DecodedCache cache;
  cache.configure(1 << 20, 1, 1 << 20);
  Pinned first = pinOf(cache, a);
  // With room for one file and a still pinned there is nothing to evict, yet this pin succeeds:
  // the budget gives way to pins and not the other way round.
  Pinned second = pinOf(cache, b);
  ASSERT_NE(second.entry, nullptr);
  // Over budget while both are pinned; both stay, with their samples.
  EXPECT_TRUE(cache.isResident(a));
  EXPECT_TRUE(cache.isResident(b));
  cache.maintain();
  EXPECT_TRUE(cache.isResident(a));
  EXPECT_EQ(first.entry->samples[50], 0.5f);
  EXPECT_EQ(cache.stats().evictions, 0);
  // Once a pin is gone, maintain brings the cache back within budget.
  cache.release(first.entry);
  // Only a can go here, as b is still pinned.
  cache.maintain();
  EXPECT_FALSE(cache.isResident(a));
  EXPECT_TRUE(cache.isResident(b));
  EXPECT_EQ(cache.stats().entries, 1);
  // The evicted path comes back as a fresh miss.
  cache.release(second.entry);
  // The limit is one file, so b had to be unpinned first for this miss to evict it. The returned
  // entry starts with a single pin, whatever count the path had before its eviction.
  Pinned again = pinOf(cache, a);
  ASSERT_NE(again.entry, nullptr);
  EXPECT_FALSE(again.hit);
  EXPECT_EQ(again.entry->samples[50], 0.5f);
  EXPECT_EQ(again.entry->pins.load(), 1);
  cache.release(again.entry);
}

TEST(DecodedCache, SmallerBudgetsApplyOnlyAtTheNextMaintainOrMiss) {
  TempDir dir;
  const std::string a = rampWav(dir, "a.wav", 100), b = rampWav(dir, "b.wav", 100);
  DecodedCache cache;
  cache.configure(1 << 20, 10, 1 << 20);
  cache.release(pinOf(cache, a).entry);
  cache.release(pinOf(cache, b).entry);
  // 100 bytes is less than one 400-byte file, so meeting this budget means emptying the cache.
  // Configure alone evicts nothing, which the unchanged entry count shows.
  cache.configure(100, 10, 1 << 20);
  EXPECT_EQ(cache.stats().entries, 2);
  cache.maintain();
  EXPECT_EQ(cache.stats().entries, 0);
  EXPECT_EQ(cache.stats().evictions, 2);
}

TEST(DecodedCache, BypassesFilesAboveThePerFileBudget) {
  TempDir dir;
  // The per-file limit is inclusive: 250 frames make exactly 1000 bytes and fit, while 251 frames
  // make 1004 and do not.
  const std::string fits = rampWav(dir, "fits.wav", 250), over = rampWav(dir, "over.wav", 251);
  DecodedCache cache;
  cache.configure(1 << 20, 10, 1000);
  Pinned big = pinOf(cache, over);
  EXPECT_EQ(big.entry, nullptr);
  EXPECT_TRUE(big.bypassed);
  EXPECT_EQ(big.error, "") << "a bypass is no error";
  Pinned small = pinOf(cache, fits);
  ASSERT_NE(small.entry, nullptr);
  cache.noteBypass();
  CacheStats stats = cache.stats();
  // A bypass in pin counts as a miss too, so both files add one. noteBypass raises only the bypass
  // counter, which is why that one also reaches 2.
  EXPECT_EQ(stats.misses, 2);
  EXPECT_EQ(stats.bypassed, 2);
  EXPECT_EQ(stats.entries, 1);
  cache.release(small.entry);
}

TEST(DecodedCache, DecodeFailuresStoreNothing) {
  TempDir dir;
  test::writeFileBytes(dir.file("text.wav"), std::vector<unsigned char>(64, 'x'));
  // A WAV file without a single frame: the format is recognised, but there is nothing to play.
  test::writeFloatWav(dir.file("empty.wav"), 48000, 2, {});
  DecodedCache cache;
  cache.configure(1 << 20, 10, 1 << 20);
  struct Case {
    std::string path;
    std::string error;
  } cases[] = {
      {dir.file("missing.wav"), "file not found"},
      {dir.file("text.wav"), "unrecognised media format (expected wav, mp3, ogg, flac, m4a or aiff)"},
      {dir.file("empty.wav"), "media file decoded to zero frames"},
  };
  for (const Case& c : cases) {
    Pinned failed = pinOf(cache, c.path);
    EXPECT_EQ(failed.entry, nullptr);
    EXPECT_FALSE(failed.bypassed);
    EXPECT_EQ(failed.error, c.error);
  }
  const CacheStats stats = cache.stats();
  // Unlike a bypass, a failed decode is not counted as a miss.
  EXPECT_EQ(stats.misses, 0);
  EXPECT_EQ(stats.entries, 0);
}

TEST(DecodedCache, AChangedFileIsDecodedAgainWhileHoldersKeepTheOldCopy) {
  TempDir dir;
  const std::string a = rampWav(dir, "a.wav", 100, 0.5f);
  DecodedCache cache;
  cache.configure(1 << 20, 10, 1 << 20);
  Pinned old = pinOf(cache, a);
  ASSERT_NE(old.entry, nullptr);
  // The same path now holds another length and the opposite sign, so the old and the new samples
  // cannot be mistaken for each other. The first pin is still held at this point.
  rampWav(dir, "a.wav", 300, -0.5f);
  // Residency is judged against the file on disk, so the answer is false even though the old
  // samples are still in memory.
  EXPECT_FALSE(cache.isResident(a));
  EXPECT_EQ(cache.pinResident(a, fileStampOf(a)), nullptr) << "a stale copy is never handed out";
  // ... to those who read the file anyway. A start, which never looks at the disk, plays the copy
  // resident for the path until a decode of the new version replaces it.
  CacheEntry* asPrepared = cache.pinResident(a);
  EXPECT_EQ(asPrepared, old.entry);
  cache.release(asPrepared);
  Pinned fresh = pinOf(cache, a);
  ASSERT_NE(fresh.entry, nullptr);
  EXPECT_FALSE(fresh.hit);
  EXPECT_NE(fresh.entry, old.entry);
  EXPECT_EQ(fresh.entry->frames, 300);
  EXPECT_EQ(fresh.entry->samples[0], -0.5f);
  // The holder of the old copy still reads it, until it lets go.
  EXPECT_EQ(old.entry->frames, 100);
  EXPECT_EQ(old.entry->samples[99], 0.5f);
  // The replaced copy is no longer counted, although its pin still keeps its samples alive.
  EXPECT_EQ(cache.stats().entries, 1);
  asPrepared = cache.pinResident(a);
  EXPECT_EQ(asPrepared, fresh.entry);
  cache.release(asPrepared);
  cache.release(old.entry);
  cache.maintain();
  // The entry object can still be read after its last release; it is the sample storage that
  // maintain gives back.
  EXPECT_TRUE(old.entry->samples.empty()) << "a retired copy is freed once nobody holds it";
  cache.release(fresh.entry);
  // One miss for each version of the file; the pinResident calls add none.
  EXPECT_EQ(cache.stats().misses, 2);
}

TEST(DecodedCache, CancelledAndOversizedDecodesStoreNothing) {
  TempDir dir;
  const std::string a = rampWav(dir, "a.wav", 5000, 0.5f);
  DecodedCache cache;
  cache.configure(1 << 20, 10, 1 << 20);
  const std::atomic<bool> stopping{true};
  bool hit = true;
  bool bypassed = true;
  std::string error;
  // The flag is set before the call, so the decode is given up, with an error text of its own and
  // without counting as a miss or a bypass.
  EXPECT_EQ(cache.pin(a, hit, bypassed, error, &stopping), nullptr);
  EXPECT_EQ(error, kDecodeCancelledText);
  EXPECT_FALSE(bypassed);
  EXPECT_EQ(cache.stats().misses, 0);
  EXPECT_FALSE(cache.isResident(a));
  // Only the decode that was running is cancelled; a later one runs.
  cache.cancelDecodes();
  Pinned later = pinOf(cache, a);
  ASSERT_NE(later.entry, nullptr) << later.error;
  EXPECT_EQ(later.entry->frames, 5000);
  cache.release(later.entry);

  // A header that announces more than the per-file budget is bypassed without a decode.
  cache.configure(1 << 20, 10, 4 * 4999);
  // 5000 mono frames need 20000 bytes, one sample more than the limit of 19996.
  const std::string b = rampWav(dir, "b.wav", 5000, 0.5f);
  Pinned big = pinOf(cache, b);
  EXPECT_EQ(big.entry, nullptr);
  EXPECT_TRUE(big.bypassed);
  // The two misses are the later decode of a and this bypass of b; the cancelled attempt left no
  // trace.
  EXPECT_EQ(cache.stats().misses, 2);
  EXPECT_EQ(cache.stats().bypassed, 1);
}

TEST(DecodedCache, EvictedMemoryIsReusedForTheNextDecode) {
  TempDir dir;
  const std::string a = rampWav(dir, "a.wav", 20000, 0.25f), b = rampWav(dir, "b.wav", 20000, -0.25f);
  DecodedCache cache;
  cache.configure(1 << 20, 1, 1 << 20);
  Pinned first = pinOf(cache, a);
  // The address is kept only for comparison and is not read through after the release.
  const float* memory = first.entry->samples.data();
  // The release has to come before the next pin: a pinned entry keeps its buffer, and b would need
  // memory of its own. Both files have the same size, so the buffer fits as it is.
  cache.release(first.entry);
  Pinned second = pinOf(cache, b);
  ASSERT_NE(second.entry, nullptr);
  EXPECT_FALSE(cache.isResident(a));
  EXPECT_EQ(second.entry->samples.data(), memory);
  EXPECT_EQ(second.entry->samples[19999], -0.25f);
  cache.release(second.entry);
}

TEST(DecodedCache, EnvelopeFromResidentSamples) {
  TempDir dir;
  // 1000 frames at 48 kHz rising from 0 by 0.001 per frame.
  const std::string ramp = rampWav(dir, "ramp.wav", 1000, 0.0f, 0.001f);
  std::vector<float> six(10 * 6, 0.0f);
  for (int i = 0; i < 10; ++i) {
    six[i * 6 + 0] = 0.1f * static_cast<float>(i);
    six[i * 6 + 1] = -0.1f * static_cast<float>(i);
    six[i * 6 + 2] = 0.9f;  // third and later channels do not count
  }
  test::writeFloatWav(dir.file("six.wav"), 48000, 6, six);
  DecodedCache cache;
  cache.configure(1 << 20, 10, 1 << 20);
  // An envelope needs the file to be resident, not pinned, so the pins can be dropped right away.
  cache.release(pinOf(cache, ramp).entry);
  cache.release(pinOf(cache, dir.file("six.wav")).entry);

  ResidentEnvelope env;
  // A path that is not resident gives false instead of starting a decode.
  EXPECT_FALSE(cache.waveformFromResident(dir.file("other.wav"), fileStampOf(ramp), 4, {}, env));

  // An empty region query covers the whole file. Four points over 1000 frames take 250 frames
  // each: the first spans frames 0 to 249, the last 750 to 999.
  ASSERT_TRUE(cache.waveformFromResident(ramp, fileStampOf(ramp), 4, {}, env));
  EXPECT_EQ(env.channels, 1);
  EXPECT_EQ(env.sampleRate, 48000);
  EXPECT_EQ(env.frames, 1000);
  EXPECT_EQ(env.regionStart, 0);
  EXPECT_EQ(env.regionEnd, 1000);
  // Each point yields two values, the minimum at an even index and the maximum after it.
  ASSERT_EQ(env.pairs.size(), 8u);
  EXPECT_FLOAT_EQ(env.pairs[0], 0.0f);
  EXPECT_FLOAT_EQ(env.pairs[1], 0.249f);
  EXPECT_FLOAT_EQ(env.pairs[6], 0.75f);
  EXPECT_FLOAT_EQ(env.pairs[7], 0.999f);

  struct Case {
    RegionQuery region;
    int32_t points;
    // The expected bounds are in frames while the query is in milliseconds, and the end is
    // exclusive: frames 48 to 95 split into 48 to 71 and 72 to 95.
    int64_t start, end;
    std::vector<float> pairs;
  } cases[] = {
      // 1 ms = 48 frames; 2 ms = 96 frames.
      {{true, 1.0, 2.0}, 2, 48, 96, {0.048f, 0.071f, 0.072f, 0.095f}},
      // Wholly beyond the end: an empty region at the end, every pair zero.
      {{true, 100.0, 200.0}, 2, 1000, 1000, {0, 0, 0, 0}},
      // End before start: empty at the start.
      {{true, 2.0, 1.0}, 1, 96, 96, {0, 0}},
      // More points than frames: buckets that no frame reaches stay zero.
      {{true, 0.0, 3.0 / 48.0}, 6, 0, 3, {0, 0, 0, 0, 0.001f, 0.001f, 0, 0, 0.002f, 0.002f, 0, 0}},
  };
  // The same env serves all cases, so each call has to replace the pairs of the one before. In the
  // last case three frames spread over six points, and frame f lands in point 2 * f, leaving
  // points 1, 3 and 5 at zero.
  for (const Case& c : cases) {
    ASSERT_TRUE(cache.waveformFromResident(ramp, fileStampOf(ramp), c.points, c.region, env));
    EXPECT_EQ(env.regionStart, c.start) << c.region.startMs;
    EXPECT_EQ(env.regionEnd, c.end) << c.region.startMs;
    ASSERT_EQ(env.pairs.size(), c.pairs.size());
    for (size_t i = 0; i < c.pairs.size(); ++i) EXPECT_NEAR(env.pairs[i], c.pairs[i], 1e-6) << c.region.startMs << " #" << i;
  }

  ASSERT_TRUE(cache.waveformFromResident(dir.file("six.wav"), fileStampOf(dir.file("six.wav")), 1, {}, env));
  EXPECT_EQ(env.channels, 6);
  // One point covers all ten frames and merges channels into a single pair: the minimum comes from
  // the second channel's last frame, the maximum of 0.9 is reached in the first channel's last
  // frame.
  EXPECT_NEAR(env.pairs[0], -0.9f, 1e-6);
  EXPECT_NEAR(env.pairs[1], 0.9f, 1e-6) << "only the first two channels count";
}

} // namespace
} // namespace ku
