// The verbs that bring a media file to sound: prepare, probe and start. Request threads.

#include <cinttypes>
#include <cmath>
#include <cstdio>

#include "common/text.h"
#include "engine/engine.h"
#include "engine/start_checks.h"
#include "media/source.h"

namespace ku {
namespace {

// Prepare decodes a file into the cache or marks it for streaming, and records the choice under
// the cue id. Start copies that record, takes a cache pin or a stream slot for it, and hands both
// over in a command that submitStart sends and waits on. Probe reports the same kind of figures
// but records nothing. The record map is shared between request threads under preparedMutex, and a
// cue without a record cannot start. A verb that fails fills the error and returns false.
constexpr const char* kCrosspointBeyondMedia = "crosspoint is outside the media or device channel range";

// Milliseconds: 96000 frames at 48000 Hz give 2000. An unknown length (negative frames) gives 0.0,
// the same as an empty file.
double durationOf(const SourceInfo& info) {
  return info.frames >= 0 && info.sampleRate > 0
             ? static_cast<double>(info.frames) * 1000.0 / info.sampleRate
             : 0.0;
}

// The file figures that prepare and probe both report.
template <typename Result>
void describeFile(const std::string& filePath, const SourceInfo& info, Result& out) {
  out.filePath = filePath;
  out.format = formatName(info.format);
  out.sampleRate = info.sampleRate;
  out.channels = info.channels;
  out.frames = info.frames;
  out.fileBytes = info.fileBytes;
  out.durationMs = durationOf(info);
}

// What the file's reader tells of it; the file is closed again at once.
bool fileInfo(const std::string& filePath, SourceInfo& info, EngineError& error) {
  std::string text;
  SourceError kind = kSourceErrorNone;
  const std::unique_ptr<Source> source = openSource(filePath, text, &kind);
  if (!source) {
    openFailure(text, kind, error);
    return false;
  }
  info = source->info();
  return true;
}

// A decode that the engine's stop cut short is no fault of the file.
void pinFailure(const std::string& text, const char* fallback, EngineError& error) {
  // The cancelled case is recognised by its exact text, so the decoder must pass that text through
  // unchanged.
  if (text == kDecodeCancelledText) error = {"cancelled", text};
  else error = {"decode", text.empty() ? fallback : text};
}

} // namespace

// Preparing a cue id again replaces its record; a prepare that fails returns before the map is
// touched, so an earlier record stays usable.
bool Engine::prepare(const std::string& cueId, const std::string& filePath, PrepareDTO& out,
                     EngineError& error) {
  if (!validCueId(cueId, error)) return false;
  SourceInfo info;
  if (!fileInfo(filePath, info, error)) return false;
  // Four bytes per sample: 480000 stereo frames make 3840000 bytes. An unknown length stays -1 and
  // is streamed; a size exactly at the limit still goes to the cache.
  int64_t decodedBytes = info.frames < 0 ? -1 : info.frames * info.channels * 4;
  bool streaming = false;
  bool cacheHit = false;
  if (decodedBytes < 0 || decodedBytes > options.cacheMaxFileBytes) {
    cache.noteBypass();
    streaming = true;
    decodedBytes = 0;
  } else {
    bool bypassed = false;
    std::string text;
    // A null entry has two meanings: with bypassed set the cache declined the file and it is
    // streamed, otherwise the decode failed. The shutdown flag lets a stop cut a long decode
    // short.
    CacheEntry* entry = cache.pin(filePath, cacheHit, bypassed, text, &shuttingDown);
    if (entry != nullptr) {
      info = entry->info;
      decodedBytes = entry->bytes;
      // The pin lasts just long enough to copy the figures, so the entry may be evicted before the
      // cue starts; startCue allows for that.
      cache.release(entry);
    } else if (bypassed) {
      streaming = true;
      decodedBytes = 0;
    } else {
      pinFailure(text, "could not decode media file", error);
      return false;
    }
  }
  {
    // Locked after the decode, so a slow file does not hold up requests for other cues.
    std::lock_guard<std::mutex> lock(preparedMutex);
    PreparedFile& record = prepared[cueId];
    record.path = filePath;
    record.info = info;
    record.streaming = streaming;
  }
  out.cueId = cueId;
  describeFile(filePath, info, out);
  out.streaming = streaming;
  out.cacheHit = cacheHit;
  out.decodedBytes = decodedBytes;
  return true;
}

bool Engine::probe(const std::string& filePath, ProbeDTO& out, EngineError& error) {
  SourceInfo info;
  if (!fileInfo(filePath, info, error)) return false;
  // A resident copy of this very file knows its real length, which a cut-short file's header
  // overstates.
  SourceInfo residentInfo;
  out.resident = cache.isResident(filePath, &residentInfo);
  if (out.resident) info.frames = residentInfo.frames;
  describeFile(filePath, info, out);
  out.decodedBytes = info.frames >= 0 && info.channels > 0 ? info.frames * info.channels * 4 : -1;
  // Prepare's size rule applied without decoding; an unknown size (-1) counts as streaming.
  out.streaming = out.decodedBytes == -1 || out.decodedBytes > options.cacheMaxFileBytes;
  return true;
}

bool Engine::startCue(const std::string& cueId, double whenMs, const StartOptions& startOptions,
                      StartResultDTO& out, EngineError& error) {
  const StartOptions& o = startOptions;
  if (!validStart(StartKind::mediaFile, cueId, whenMs, o, 0, error)) return false;

  PreparedFile file;
  {
    std::lock_guard<std::mutex> lock(preparedMutex);
    auto it = prepared.find(cueId);
    if (it == prepared.end()) {
      error = {"not-prepared", "cue has no prepared media (call prepare first)"};
      return false;
    }
    // Copied so that the lock is gone before a file may have to be read or a stream opened.
    file = it->second;
  }

  // The command is large: keep it off the request thread's stack.
  auto command = std::make_unique<Command>();
  command->type = kCmdStart;
  copyStr(command->cueId, cueId);
  command->whenMs = whenMs;
  command->options = o;

  bool streaming = file.streaming;
  if (!streaming) {
    bool hit = false;
    bool bypassed = false;
    std::string text;
    // What the prepare left resident plays without a look at the disk; only a copy evicted since
    // is read again.
    CacheEntry* entry = cache.pinResident(file.path);
    if (entry == nullptr) entry = cache.pin(file.path, hit, bypassed, text, &shuttingDown);
    if (entry != nullptr) {
      // The command now carries the pin, and releaseCommandResources is what gives it back if the
      // start is abandoned.
      command->entry = entry;
      command->sourceFrames = entry->frames;
      command->sourceChannels = entry->channels;
      command->sourceRate = entry->sampleRate;
    } else if (!bypassed) {
      pinFailure(text, "could not open media file", error);
      return false;
    } else {
      // The cache declined a file that prepare had meant for it: this start streams instead of
      // failing, and the cue's record is left as it was.
      streaming = true;
    }
  }
  if (streaming) {
    StreamRefusal refusal;
    std::string text;
    SourceInfo info;
    const int32_t slot = streams.acquire(file.path, options.streamPrerollMs,
                                         options.streamMaxBytesPerVoice, options.streamMaxTotalBytes,
                                         refusal, text, info, streamPlanner(o), cueId);
    if (slot < 0) {
      // A full stream budget is reported as a limit, any other refusal as a decode error.
      error = {refusal.kind == kRefusalBudgetFull ? "limit" : "decode", text};
      return false;
    }
    command->streamSlot = slot;
    command->sourceFrames = info.frames;
    command->sourceChannels = info.channels;
    command->sourceRate = info.sampleRate;
  }
  // Against the channels the voice will have: those of the media just taken for it.
  if (!validCrosspoints(o.crosspoints, o.crosspointCount, command->sourceChannels, kCrosspointBeyondMedia,
                        kCrosspointBeyondMedia, error)) {
    // The command has not been submitted yet, so the pin or slot it holds must be given back here.
    releaseCommandResources(*command);
    return false;
  }

  return submitStart(*command, cueId, whenMs, out, error);
}

bool Engine::submitStart(Command& command, const std::string& cueId, double whenMs,
                         StartResultDTO& out, EngineError& error) {
  // Relaxed order is enough because the number needs to be unique and orders nothing else. A start
  // that fails later still uses its number up.
  const auto run = static_cast<unsigned long long>(runCounter.fetch_add(1, std::memory_order_relaxed));
  char runId[32];
  std::snprintf(runId, sizeof runId, "run-%llu", run);
  copyStr(command.runId, runId);

  AckResult ack;
  // No release on failure: submitCommand gives the resources back itself when it cannot queue the
  // command, and after a timeout the command is already in the ring.
  if (!submitCommand(command, ack, error)) return false;
  if (!ack.applied) {
    error = {"limit", "no free voice for this cue"};
    return false;
  }
  out.cueId = cueId;
  out.runId = runId;
  out.state = ack.state == kPhaseScheduled ? "scheduled" : "playing";
  // A start time already past is reported as the current clock: asked for 1000 at clock 1500, the
  // result is 1500.
  out.startAtMs = std::max(clockMs(), whenMs);
  return true;
}

} // namespace ku
