/*
 * Passive aggregates without methods or checks, so whoever fills a record must keep its values
 * consistent with one another. Each number and flag declared here has an initializer and strings
 * and vectors start empty, so a half-filled record still holds defined values. Some quantities
 * start at -1, which no real count can be, to keep an unset one apart from a true zero.
 */
#pragma once
// Result records of the engine's verbs. Their field names are the JSON keys of the replies.

#include <cstdint>
#include <string>
#include <vector>

#include "engine/mixer/mix_snapshot.h"
#include "media/decoded_cache.h"

namespace ku {

// Why a verb refused or failed: a short code ("invalid", "device", "limit", ...) and the text the
// host shows.
struct EngineError {
  std::string code;
  std::string message;
};

struct PrepareDTO {
  std::string cueId;
  std::string filePath;
  std::string format;
  double durationMs = 0.0;
  int32_t sampleRate = 0;
  int32_t channels = 0;
  // Stays -1 until a length is filled in, which differs from a file of 0 frames.
  int64_t frames = -1;
  int64_t fileBytes = 0;
  bool streaming = false;
  bool cacheHit = false;
  int64_t decodedBytes = 0;
};

struct ProbeDTO {
  std::string filePath;
  std::string format;
  double durationMs = 0.0;
  int32_t sampleRate = 0;
  int32_t channels = 0;
  int64_t frames = -1;
  int64_t fileBytes = 0;
  // Starts at -1 where the same field of PrepareDTO starts at 0, so a test for the unset value
  // does not carry over between the two records.
  int64_t decodedBytes = -1;
  bool streaming = false;
  bool resident = false;
};

struct StartResultDTO {
  std::string cueId;
  std::string runId;
  std::string state;
  double startAtMs = 0.0;
};

struct CommandResultDTO {
  double at = 0.0;
  bool applied = false;
};

struct SeekResultDTO {
  double at = 0.0;
  double positionMs = 0.0;
  std::string state;
};

struct CancelResultDTO {
  double at = 0.0;
  int32_t canceled = 0;
};

struct PanicResultDTO {
  double at = 0.0;
  int32_t stoppedVoices = 0;
};

struct PatchResultDTO {
  double at = 0.0;
  bool applied = false;
  std::string device;
  bool fallback = false;
  std::string reason;
};

struct InfoDTO {
  std::string name;
  std::string version;
  int32_t protocol = 0;
  std::string sessionId;
  std::string backend;
  std::string deviceId;
  std::string deviceName;
  std::string format;
  int32_t sampleRate = 48000;
  int32_t channels = 2;
  bool exclusive = false;
  // Negative until filled in, like the period and the latency below: test for that before
  // computing a time from them.
  int32_t bufferFrames = -1;
  int32_t periodFrames = -1;
  double latencyMs = -1.0;
  std::string latencySource;
  bool active = false;
  int32_t activeVoices = 0;
  std::vector<VoiceSnapshot> activeCues;
  CacheStats cache;
  int32_t streamingVoices = 0;
  int64_t residentBytes = 0;
  int64_t streamBufferBytes = 0;
  int64_t streamBufferLimitBytes = 0;
  int64_t decodeQueueDepth = 0;
  uint64_t decodeUnderruns = 0;
  uint64_t xruns = 0;
  uint64_t droppedFileChunks = 0;
  uint64_t droppedEvents = 0;  // events the audio thread could not hand over: its queue was full
  std::string lastError;
  std::vector<std::string> warnings;
};

struct WaveformDTO {
  std::string filePath;
  int32_t buckets = 0;
  // Bucket b sits at indexes 2b and 2b + 1, so 3 buckets make 6 values and the last bucket is
  // values[4] and values[5].
  std::vector<float> values;  // 2 per bucket: minimum then maximum
  double durationMs = 0.0;
  int32_t sampleRate = 0;
  int32_t channels = 0;
  bool truncated = false;
  double startMs = 0.0;
  double endMs = 0.0;
  bool sampled = false;
};

struct OnsetDTO {
  std::string filePath;
  std::vector<double> onsetsMs;
  double durationMs = 0.0;
  int32_t sampleRate = 0;
  int32_t channels = 0;
  bool truncated = false;
  double startMs = 0.0;
  double endMs = 0.0;
};

struct SilenceDTO {
  std::string filePath;
  double startMs = 0.0;
  double endMs = 0.0;
  double durationMs = 0.0;
  int32_t sampleRate = 0;
  int32_t channels = 0;
  bool silent = false;
};

struct LoudnessDTO {
  std::string filePath;
  // On a decibel scale 0 is loud, so the zeros these levels start with do not mean silence;
  // `silent` says that.
  double integratedLufs = 0.0;
  double truePeakDb = 0.0;
  double samplePeakDb = 0.0;
  bool silent = false;
  double durationMs = 0.0;
  int32_t sampleRate = 0;
  int32_t channels = 0;
};

struct OutputMeterDTO {
  std::string id;
  std::vector<float> peaks;
};

} // namespace ku
