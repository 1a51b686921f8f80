// File analysis verbs. A file is read in chunks of 8192 frames and the shutdown flag is checked
// before each, so a draining server is never held up by a long file. A resident file is read from
// memory, without checks: it is quick.

#include "engine/analysis_service.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include "engine/start_checks.h"
#include "media/decoded_cache.h"
#include "media/loudness_meter.h"
#include "media/onset_detector.h"
#include "media/source.h"

namespace ku {
namespace {

constexpr int64_t kChunkFrames = 8192;
constexpr int64_t kMaxChunkSamples = kChunkFrames * 32;
constexpr int32_t kMaxPoints = 4096;
constexpr int32_t kMaxOnsets = 20000;
constexpr int64_t kSampledAfterSeconds = 1500;  // longer regions are sampled, not read whole
constexpr int64_t kMinSampleWindow = 64;
constexpr double kNoPeakDb = -200.0;
constexpr double kSilentLufs = -70.0;

bool cancelledScan(EngineError& error) {
  error = {"cancelled", "the engine is stopping; the scan was not finished"};
  return false;
}

bool unpositioned(EngineError& error) {
  error = {"decode", "media file cannot be positioned"};
  return false;
}

double msOf(int64_t frames, int32_t rate) {
  if (frames < 1 || rate < 1) return 0.0;
  return static_cast<double>(frames) * 1000.0 / rate;
}

// Frames from request milliseconds, bounded so that any number converts safely.
int64_t framesOf(double ms, int32_t rate) {
  if (!(ms > 0.0)) return 0;
  return static_cast<int64_t>(std::min(ms * rate / 1000.0 + 0.5, 9e18));
}

// floor(k × n / parts) and ceil(k × n / parts) for n >= 0 and 0 <= k <= parts, without the
// overflow of the plain product on long files.
int64_t floorShare(int64_t n, int64_t k, int64_t parts) { return n / parts * k + n % parts * k / parts; }
int64_t ceilShare(int64_t n, int64_t k, int64_t parts) {
  return n / parts * k + (n % parts * k + parts - 1) / parts;
}

struct Span {
  int64_t start = 0;  // first frame
  int64_t end = 0;    // one past the last
};

// The region inside a file of `frames` (>= 0) frames; the whole file without one.
Span clampedSpan(const RegionQuery& region, int32_t rate, int64_t frames) {
  if (!region.has) return {0, frames};
  Span span;
  span.start = std::min(framesOf(region.startMs, rate), frames);
  span.end = std::clamp(framesOf(region.endMs, rate), span.start, frames);
  return span;
}

// A result is stored under the stamp taken when its request began. A file that changed while it
// was read gave data of no single version, so such a result is answered but not stored.
bool unchangedSince(const std::string& path, const FileStamp& stamp) { return fileStampOf(path) == stamp; }

// ---- reading ----

// Opens a file for a scan (telling its length may read the whole file, and stops with the scan).
// Only waveform tells a missing decoder or a file without sound apart; the other verbs report every
// failure as "decode".
std::unique_ptr<Source> openForScan(const std::string& path, bool kindCodes, const std::atomic<bool>& stopping,
                                    EngineError& error) {
  std::string text;
  SourceError kind = kSourceErrorNone;
  std::unique_ptr<Source> source = openSource(path, text, &kind, &stopping);
  if (source == nullptr) {
    if (stopping.load(std::memory_order_acquire)) cancelledScan(error);
    else if (kindCodes) openFailure(text, kind, error);
    else error = {"decode", text};
    return nullptr;
  }
  if (source->info().channels < 1 || source->info().sampleRate < 1) {
    error = {"decode", "media file reports an invalid format"};
    return nullptr;
  }
  return source;
}

// A source read in chunks into one scratch buffer, sized from what the file can fill: never more
// frames than the file announces, and never more than kMaxChunkSamples samples, so a header with
// many channels or a tiny file cannot make a scan allocate much. The chunk size only changes how
// often the stop flag is read, never a result.
class ChunkReader {
public:
  ChunkReader(Source& source, const std::atomic<bool>& stopping)
      : source(source), stopping(stopping), channels(source.info().channels),
        chunkFrames(chunkFramesFor(source.info())),
        scratch(static_cast<size_t>(channels) * static_cast<size_t>(chunkFrames)) {}

  bool stopRequested() const { return stopping.load(std::memory_order_acquire); }
  // Up to `frames` (at most one chunk) frames into data(): the count read, 0 at the end of the
  // data, or -1 when the scan cannot go on (the engine is stopping, or an external decoder died,
  // which its reader shows as the end); interrupted() then says why.
  int64_t next(int64_t frames) {
    if (stopRequested()) return -1;
    const int64_t got = source.readFrames(scratch.data(), std::min(frames, chunkFrames));
    if (got <= 0 && source.failed()) return -1;
    return std::max<int64_t>(got, 0);
  }
  // The error of a scan that next() ended: figures of part of a file are never kept as the file's.
  bool interrupted(EngineError& error) const {
    if (stopRequested()) return cancelledScan(error);
    error = {"decode", kDecoderStoppedText};
    return false;
  }
  const float* data() const { return scratch.data(); }

  Source& source;
  const std::atomic<bool>& stopping;
  const int32_t channels;
  const int64_t chunkFrames;

private:
  static int64_t chunkFramesFor(const SourceInfo& info) {
    int64_t frames = std::clamp<int64_t>(kMaxChunkSamples / std::max(info.channels, 1), 1, kChunkFrames);
    // A file that announces its length holds no more than that; a little room past it lets a
    // reader that ends later than announced still be read in few calls.
    if (info.frames >= 0) frames = std::min(frames, info.frames + 64);
    return frames;
  }

  std::vector<float> scratch;
};

// A resident file decoded from the file version `stamp`, held in the decoded cache for one
// analysis so that eviction cannot empty it while it is read; holds nothing when there is none. A
// copy of an older version of the file is never used: its figures would be stored as the new
// file's.
class ResidentPin {
public:
  ResidentPin(DecodedCache& cache, const std::string& path, const FileStamp& stamp) : cache(cache) {
    held = cache.pinResident(path, stamp);
    if (held != nullptr && (held->channels < 1 || held->sampleRate < 1)) {
      cache.release(held);
      held = nullptr;
    }
  }
  ~ResidentPin() { cache.release(held); }
  ResidentPin(const ResidentPin&) = delete;
  ResidentPin& operator=(const ResidentPin&) = delete;

  const CacheEntry* entry() const { return held; }

private:
  DecodedCache& cache;
  CacheEntry* held = nullptr;
};

// ---- waveform ----

// Widens one bucket (minimum, maximum) by channels 0 and 1 of n interleaved frames; further
// channels are not looked at. A NaN sample leaves the bucket as it is, as on the resident path.
void widen(float* bucket, const float* frames, int64_t n, int32_t channels) {
  const int32_t used = std::min(channels, 2);
  float low = bucket[0];
  float high = bucket[1];
  for (int64_t i = 0; i < n; ++i) {
    const float* frame = frames + i * channels;
    for (int32_t c = 0; c < used; ++c) {
      low = std::min(low, frame[c]);
      high = std::max(high, frame[c]);
    }
  }
  bucket[0] = low;
  bucket[1] = high;
}

// Every frame of the span, each into the bucket of its place in the span.
bool readWhole(ChunkReader& reader, const Span& span, int32_t points, std::vector<float>& values,
               EngineError& error) {
  if (span.start > 0 && !reader.source.seekToFrame(span.start)) return unpositioned(error);
  const int64_t n = span.end - span.start;
  int64_t done = 0;
  int64_t bucket = 0;
  int64_t bucketEnd = ceilShare(n, 1, points);  // first frame of the next bucket
  while (done < n) {
    const int64_t got = reader.next(n - done);
    if (got < 0) return reader.interrupted(error);
    if (got == 0) break;
    for (int64_t i = 0; i < got;) {
      while (done + i >= bucketEnd) bucketEnd = ceilShare(n, ++bucket + 1, points);
      const int64_t run = std::min(got - i, bucketEnd - done - i);
      widen(&values[static_cast<size_t>(2 * bucket)], reader.data() + i * reader.channels, run,
            reader.channels);
      i += run;
    }
    done += got;
  }
  return true;
}

// One window from the middle of each bucket; a bucket whose seek fails stays empty.
bool readSampled(ChunkReader& reader, const Span& span, int32_t rate, int32_t points,
                 std::vector<float>& values, EngineError& error) {
  const int64_t n = span.end - span.start;
  const int64_t share = std::min(std::max<int64_t>(n / points, 1), int64_t{rate});
  const int64_t window = std::max(share, kMinSampleWindow);
  for (int32_t k = 0; k < points; ++k) {
    if (reader.stopRequested()) return cancelledScan(error);
    const int64_t a = floorShare(n, k, points);
    const int64_t b = floorShare(n, k + 1, points);
    const int64_t mid = span.start + a + (b - a) / 2;
    int64_t wanted = std::min(span.end - mid, window);
    if (!reader.source.seekToFrame(mid)) continue;
    while (wanted > 0) {
      const int64_t got = reader.next(wanted);
      if (got < 0) return reader.interrupted(error);
      if (got == 0) break;
      widen(&values[static_cast<size_t>(2 * k)], reader.data(), got, reader.channels);
      wanted -= got;
    }
  }
  return true;
}

bool scanWaveform(const std::string& path, int32_t points, const RegionQuery& region,
                  const std::atomic<bool>& stopping, WaveformDTO& out, EngineError& error) {
  std::unique_ptr<Source> source = openForScan(path, true, stopping, error);
  if (source == nullptr) return false;
  const SourceInfo info = source->info();
  ChunkReader reader(*source, stopping);

  int64_t frames = info.frames;
  if (frames < 1) {
    frames = 0;
    for (;;) {
      const int64_t got = reader.next(kChunkFrames);
      if (got < 0) return reader.interrupted(error);
      if (got == 0) break;
      frames += got;
    }
    source->seekToFrame(0);  // a reader that cannot go back just gives empty buckets
  }

  const Span span = clampedSpan(region, info.sampleRate, frames);
  const int64_t regionFrames = span.end - span.start;
  // Sampling jumps once per point. Where a jump restarts an external decoder or decodes from the
  // start, that would cost far more than reading the file once, which the whole read does.
  out.sampled = regionFrames > info.sampleRate * kSampledAfterSeconds && info.seekable &&
                source->seekCost() == SeekCost::kCheap;
  out.values.resize(static_cast<size_t>(points) * 2);
  for (int32_t k = 0; k < points; ++k) {
    out.values[2 * k] = 1e30f;
    out.values[2 * k + 1] = -1e30f;
  }
  const bool read = out.sampled ? readSampled(reader, span, info.sampleRate, points, out.values, error)
                                : readWhole(reader, span, points, out.values, error);
  if (!read) return false;
  for (int32_t k = 0; k < points; ++k) {
    if (out.values[2 * k] > out.values[2 * k + 1]) out.values[2 * k] = out.values[2 * k + 1] = 0.0f;
  }
  out.buckets = points;
  out.durationMs = msOf(frames, info.sampleRate);
  out.sampleRate = info.sampleRate;
  out.channels = info.channels;
  out.startMs = msOf(span.start, info.sampleRate);
  out.endMs = msOf(span.end, info.sampleRate);
  return true;
}

// ---- onsets ----

// Finishes the detector and fills the record; the detector heard the file from `span.start`.
void takeOnsets(OnsetDetector& detector, const Span& span, int32_t rate, OnsetDTO& out) {
  detector.finish();
  const double offsetMs = msOf(span.start, rate);
  out.onsetsMs = detector.onsetsMs();
  for (double& t : out.onsetsMs) t += offsetMs;
  out.truncated = detector.capped();
  out.startMs = offsetMs;
  out.endMs = msOf(span.end, rate);
}

void residentOnsets(const CacheEntry& entry, double sensitivity, int32_t maxOnsets,
                    const RegionQuery& region, OnsetDTO& out) {
  const Span span = clampedSpan(region, entry.sampleRate, entry.frames);
  OnsetDetector detector(entry.sampleRate, sensitivity, maxOnsets);
  detector.feed(entry.samples.data() + span.start * entry.channels, span.end - span.start,
                entry.channels);
  takeOnsets(detector, span, entry.sampleRate, out);
  out.durationMs = msOf(entry.frames, entry.sampleRate);
  out.sampleRate = entry.sampleRate;
  out.channels = entry.channels;
}

bool scanOnsets(const std::string& path, double sensitivity, int32_t maxOnsets,
                const RegionQuery& region, const std::atomic<bool>& stopping, OnsetDTO& out,
                EngineError& error) {
  std::unique_ptr<Source> source = openForScan(path, false, stopping, error);
  if (source == nullptr) return false;
  const SourceInfo info = source->info();
  const bool lengthKnown = info.frames >= 1;

  // Without a region the file is read to the end of its data, whatever length it announced.
  Span span{0, std::max<int64_t>(info.frames, 0)};
  if (region.has) {
    span.start = framesOf(region.startMs, info.sampleRate);
    const int64_t end = framesOf(region.endMs, info.sampleRate);
    if (lengthKnown) {
      span.start = std::min(span.start, info.frames);
      span.end = std::max(span.start, std::min(end, info.frames));
    } else {
      span.end = region.endMs > 0.0 ? std::max(span.start, end) : span.start;
    }
  }
  if (span.start != 0 && !source->seekToFrame(span.start)) return unpositioned(error);

  ChunkReader reader(*source, stopping);
  OnsetDetector detector(info.sampleRate, sensitivity, maxOnsets);
  for (int64_t position = span.start;;) {
    const int64_t wanted = region.has ? span.end - position : kChunkFrames;
    if (wanted <= 0) break;
    const int64_t got = reader.next(wanted);
    if (got < 0) return reader.interrupted(error);
    if (got == 0) break;
    position += got;
    if (!detector.feed(reader.data(), got, reader.channels)) break;  // the cap is reached
  }
  takeOnsets(detector, span, info.sampleRate, out);
  out.durationMs = msOf(info.frames, info.sampleRate);
  out.sampleRate = info.sampleRate;
  out.channels = info.channels;
  return true;
}

// ---- silence ----

// Widens [first, last] by the frames of a block that hold sound: some sample whose magnitude is
// not at most the level, so a NaN sample is sound. offset: the block's first frame in the file.
void findSound(const float* samples, int64_t n, int32_t channels, double level, int64_t offset,
               int64_t& first, int64_t& last) {
  auto sounds = [&](int64_t i) {
    const float* frame = samples + i * channels;
    for (int32_t c = 0; c < channels; ++c) {
      if (!(std::fabs(static_cast<double>(frame[c])) <= level)) return true;
    }
    return false;
  };
  int64_t i = 0;
  if (first < 0) {
    while (i < n && !sounds(i)) ++i;
    if (i == n) return;
    first = offset + i;
  }
  for (int64_t j = n - 1; j >= i; --j) {
    if (sounds(j)) {
      last = offset + j;
      return;
    }
  }
}

// Fills the record from the sound found in `total` frames.
void takeSilence(int64_t first, int64_t last, int64_t total, int32_t rate, SilenceDTO& out) {
  out.durationMs = msOf(total, rate);
  out.silent = first < 0;
  out.startMs = out.silent ? 0.0 : msOf(first, rate);
  out.endMs = out.silent ? out.durationMs : msOf(last + 1, rate);
}

bool scanSilence(const std::string& path, double level, const std::atomic<bool>& stopping,
                 SilenceDTO& out, EngineError& error) {
  std::unique_ptr<Source> source = openForScan(path, false, stopping, error);
  if (source == nullptr) return false;
  const SourceInfo info = source->info();
  ChunkReader reader(*source, stopping);
  int64_t first = -1;
  int64_t last = -1;
  int64_t read = 0;
  for (;;) {
    const int64_t got = reader.next(kChunkFrames);
    if (got < 0) return reader.interrupted(error);
    if (got == 0) break;
    findSound(reader.data(), got, reader.channels, level, read, first, last);
    read += got;
  }
  takeSilence(first, last, info.frames >= 1 ? info.frames : read, info.sampleRate, out);
  out.sampleRate = info.sampleRate;
  out.channels = info.channels;
  return true;
}

// ---- loudness ----

double peakDb(double linear) { return linear > 0.0 ? 20.0 * std::log10(linear) : kNoPeakDb; }

void takeLoudness(const LoudnessMeter& meter, int64_t total, int32_t rate, int32_t channels,
                  LoudnessDTO& out) {
  double lufs = 0.0;
  out.silent = !meter.integrated(lufs);
  out.integratedLufs = out.silent ? kSilentLufs : lufs;
  out.truePeakDb = peakDb(meter.truePeak());
  out.samplePeakDb = peakDb(meter.samplePeak());
  out.durationMs = msOf(total, rate);
  out.sampleRate = rate;
  out.channels = channels;
}

bool scanLoudness(const std::string& path, const std::atomic<bool>& stopping, LoudnessDTO& out,
                  EngineError& error) {
  std::unique_ptr<Source> source = openForScan(path, false, stopping, error);
  if (source == nullptr) return false;
  const SourceInfo info = source->info();
  ChunkReader reader(*source, stopping);
  LoudnessMeter meter(info.sampleRate, info.channels);
  int64_t read = 0;
  for (;;) {
    const int64_t got = reader.next(kChunkFrames);
    if (got < 0) return reader.interrupted(error);
    if (got == 0) break;
    meter.feed(reader.data(), got);
    read += got;
  }
  takeLoudness(meter, info.frames >= 1 ? info.frames : read, info.sampleRate, info.channels, out);
  return true;
}

} // namespace

// ---- verbs ----

bool AnalysisService::waveform(const std::string& filePath, int32_t points, const RegionQuery& region,
                      WaveformDTO& out, EngineError& error) {
  if (points <= 0) {
    error = {"invalid", "waveform needs at least one point"};
    return false;
  }
  // Requests over the limit share the entry of the limit, so the flag is the request's own.
  const bool truncated = points > kMaxPoints;
  points = std::min(points, kMaxPoints);
  const FileStamp stamp = fileStampOf(filePath);
  if (resultCache.waveformCached(filePath, points, region, stamp, out)) {
    out.truncated = truncated;
    return true;
  }

  WaveformDTO result;
  result.filePath = filePath;
  ResidentEnvelope envelope;
  if (cache.waveformFromResident(filePath, stamp, points, region, envelope)) {
    result.buckets = points;
    result.values = std::move(envelope.pairs);
    result.durationMs = msOf(envelope.frames, envelope.sampleRate);
    result.sampleRate = envelope.sampleRate;
    result.channels = envelope.channels;
    result.startMs = msOf(envelope.regionStart, envelope.sampleRate);
    result.endMs = msOf(envelope.regionEnd, envelope.sampleRate);
  } else if (!scanWaveform(filePath, points, region, stopping, result, error)) {
    return false;
  }
  result.truncated = truncated;
  if (unchangedSince(filePath, stamp)) resultCache.cacheWaveform(filePath, points, region, stamp, result);
  out = std::move(result);
  return true;
}

bool AnalysisService::onsets(const std::string& filePath, double sensitivity, int32_t maxOnsets,
                    const RegionQuery& region, OnsetDTO& out, EngineError& error) {
  if (!std::isfinite(sensitivity)) {
    error = {"invalid", "sensitivity must be a finite number"};
    return false;
  }
  sensitivity = std::clamp(sensitivity, 0.1, 10.0);
  const bool requestedOver = maxOnsets > kMaxOnsets;
  maxOnsets = maxOnsets >= 1 && maxOnsets < kMaxOnsets ? maxOnsets : kMaxOnsets;
  const FileStamp stamp = fileStampOf(filePath);
  if (resultCache.onsetsCached(filePath, sensitivity, maxOnsets, region, stamp, out)) {
    // Requests of 0, 20000 and above share one entry: the flag is worked out for this one.
    out.truncated = requestedOver || static_cast<int64_t>(out.onsetsMs.size()) >= maxOnsets;
    return true;
  }

  OnsetDTO result;
  result.filePath = filePath;
  const ResidentPin pin(cache, filePath, stamp);
  if (pin.entry() != nullptr) {
    residentOnsets(*pin.entry(), sensitivity, maxOnsets, region, result);
  } else if (!scanOnsets(filePath, sensitivity, maxOnsets, region, stopping, result, error)) {
    return false;
  }
  result.truncated = requestedOver || result.truncated;
  if (unchangedSince(filePath, stamp)) resultCache.cacheOnsets(filePath, sensitivity, maxOnsets, region, stamp, result);
  out = std::move(result);
  return true;
}

bool AnalysisService::silence(const std::string& filePath, double thresholdDb, SilenceDTO& out,
                     EngineError& error) {
  if (!std::isfinite(thresholdDb)) {
    error = {"invalid", "thresholdDb must be a finite number"};
    return false;
  }
  thresholdDb = std::clamp(thresholdDb, -120.0, 0.0);
  const double level = std::pow(10.0, thresholdDb / 20.0);
  const FileStamp stamp = fileStampOf(filePath);
  if (resultCache.silenceCached(filePath, thresholdDb, stamp, out)) return true;

  SilenceDTO result;
  result.filePath = filePath;
  const ResidentPin pin(cache, filePath, stamp);
  if (const CacheEntry* entry = pin.entry()) {
    int64_t first = -1;
    int64_t last = -1;
    findSound(entry->samples.data(), entry->frames, entry->channels, level, 0, first, last);
    takeSilence(first, last, entry->frames, entry->sampleRate, result);
    result.sampleRate = entry->sampleRate;
    result.channels = entry->channels;
  } else if (!scanSilence(filePath, level, stopping, result, error)) {
    return false;
  }
  if (unchangedSince(filePath, stamp)) resultCache.cacheSilence(filePath, thresholdDb, stamp, result);
  out = std::move(result);
  return true;
}

bool AnalysisService::loudness(const std::string& filePath, LoudnessDTO& out, EngineError& error) {
  const FileStamp stamp = fileStampOf(filePath);
  if (resultCache.loudnessCached(filePath, stamp, out)) return true;

  LoudnessDTO result;
  result.filePath = filePath;
  const ResidentPin pin(cache, filePath, stamp);
  if (const CacheEntry* entry = pin.entry()) {
    LoudnessMeter meter(entry->sampleRate, entry->channels);
    meter.feed(entry->samples.data(), entry->frames);
    takeLoudness(meter, entry->frames, entry->sampleRate, entry->channels, result);
  } else if (!scanLoudness(filePath, stopping, result, error)) {
    return false;
  }
  // An infinite sample has no level in decibels, and everything measured after it is lost in the
  // filters: the file is damaged, and saying so beats a number that means nothing.
  if (!std::isfinite(result.truePeakDb) || !std::isfinite(result.samplePeakDb)) {
    error = {"decode", "media file holds samples that are not finite numbers"};
    return false;
  }
  if (unchangedSince(filePath, stamp)) resultCache.cacheLoudness(filePath, stamp, result);
  out = std::move(result);
  return true;
}

} // namespace ku
