// The cue verbs: prepare, probe and start bring a media file to sound; the others change running
// voices or the master level through one acknowledged mixer command each.

#include "engine/cue_service.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

#include "common/text.h"
#include "engine/audio_core.h"
#include "engine/start_checks.h"

namespace ku {
namespace {


// startCue hands this one text to validCrosspoints for both message arguments, so the wording has
// to fit either side of a crosspoint.
constexpr const char* kCrosspointBeyondMedia = "crosspoint is outside the media or device channel range";

// Length in milliseconds from frames and rate: 441000 frames at 44100 Hz give 10000.0. A negative
// frame count (length unknown) or a missing rate gives 0.0, so a zero duration alone doesn't tell
// an empty file from one of unknown length; the frame count reported beside it does.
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
  // Computed from info as passed in, so a caller with a truer length has to put it into info
  // before calling, as prepare and probe both do.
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
  // Copied out while the reader still exists, since it is destroyed on return. On the failure path
  // above, info stays as the caller left it.
  info = source->info();
  return true;
}

// A decode that the engine's stop cut short is no fault of the file.
void pinFailure(const std::string& text, const char* fallback, EngineError& error) {
  if (text == kDecodeCancelledText) error = {"cancelled", text};
  else error = {"decode", text.empty() ? fallback : text};
}


// Used both when the mixer refuses against a playing voice and when routeCue checks the prepared
// file itself, so the client reads the same answer either way.
constexpr const char* kRoutingBeyondMedia = "crosspoint input channel is outside the media";

// Fills only what the cue-addressed verbs share; the remaining fields keep Command's defaults
// until the verb sets its own.
Command cueCommand(CommandType type, const std::string& cueId, double whenMs) {
  Command command;
  command.type = type;
  copyStr(command.cueId, cueId);
  command.whenMs = whenMs;
  return command;
}

// The order of the tests matters: a seek that was not applied is reported as stopped whatever
// phase the acknowledgement carries. Phases other than scheduled and fading come out as playing.
const char* seekState(const AudioCore::AckResult& ack) {
  if (!ack.applied) return "stopped";
  if (ack.state == kPhaseScheduled) return "scheduled";
  if (ack.state == kPhaseFading) return "fading";
  return "playing";
}

} // namespace

// Opens the file for its figures, decides between cache and stream, and decodes a cacheable file
// now so that a later start finds it resident. The registry is written last: a failure on the way
// leaves an earlier record of the same cue as it was.
bool CueService::prepare(const std::string& cueId, const std::string& filePath, PrepareDTO& out,
                     EngineError& error) {
  if (!validCueId(cueId, error)) return false;
  SourceInfo info;
  if (!fileInfo(filePath, info, error)) return false;
  // Four bytes per sample: 48000 stereo frames make 48000 * 2 * 4 = 384000 bytes. -1 marks an
  // unknown length.
  int64_t decodedBytes = info.frames < 0 ? -1 : info.frames * info.channels * 4;
  bool streaming = false;
  bool cacheHit = false;
  // An unknown length can't be held against the limit, so it streams. A file of exactly the limit
  // is still cached.
  if (decodedBytes < 0 || decodedBytes > core.options().cacheMaxFileBytes) {
    core.cache().noteBypass();
    streaming = true;
    // Nothing was decoded, so zero is reported; probe differs here and gives the computed size of
    // a streaming file too.
    decodedBytes = 0;
  } else {
    bool bypassed = false;
    std::string text;
    // Three outcomes: an entry; null with bypassed set, which means stream instead; null without
    // it, which is a failure explained by text. The shutdown flag lets the engine's stop end a
    // decode that is under way.
    CacheEntry* entry = core.cache().pin(filePath, cacheHit, bypassed, text, &core.shutdownFlag());
    if (entry != nullptr) {
      // The decoded copy's figures replace those of the header, which may overstate the length of
      // a cut-short file.
      info = entry->info;
      decodedBytes = entry->bytes;
      // Prepare wants the copy resident, not held: once released it may be evicted, and startCue
      // copes with that. The entry's fields are read before this call because the pin ends here.
      core.cache().release(entry);
    } else if (bypassed) {
      streaming = true;
      decodedBytes = 0;
    } else {
      pinFailure(text, "could not decode media file", error);
      return false;
    }
  }
  {
    std::lock_guard<std::mutex> lock(preparedMutex);
    // Preparing a cue again overwrites its record. The lock covers just these assignments; the
    // decode above ran without it.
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

// Reports what prepare would meet without decoding or touching the registry. The file is opened
// first, so one that can't be opened fails even if a copy of it is resident.
bool CueService::probe(const std::string& filePath, ProbeDTO& out, EngineError& error) {
  SourceInfo info;
  if (!fileInfo(filePath, info, error)) return false;
  // A resident copy of this very file knows its real length, which a cut-short file's header
  // overstates.
  SourceInfo residentInfo;
  out.resident = core.cache().isResident(filePath, &residentInfo);
  // Has to come before describeFile, which derives the duration from these frames, and before the
  // size is computed below.
  if (out.resident) info.frames = residentInfo.frames;
  describeFile(filePath, info, out);
  out.decodedBytes = info.frames >= 0 && info.channels > 0 ? info.frames * info.channels * 4 : -1;
  // The same limit as in prepare, so the forecast agrees with its choice; -1 needs its own test
  // because it would otherwise compare as small.
  out.streaming = out.decodedBytes == -1 || out.decodedBytes > core.options().cacheMaxFileBytes;
  return true;
}

// Validates, copies the prepared record, takes the media (a pinned cache entry or a stream slot),
// checks the crosspoints against it and submits. From the moment media is taken, a return before
// the submission has to give it back.
bool CueService::startCue(const std::string& cueId, double whenMs, const StartOptions& startOptions,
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
    // Copied so that the lock is free before a decode or a stream's preroll. A prepare running
    // meanwhile affects later starts, not this one.
    file = it->second;
  }

  // The command is large: keep it off the request thread's stack.
  auto command = std::make_unique<Command>();
  command->type = kCmdStart;
  copyStr(command->cueId, cueId);
  command->whenMs = whenMs;
  command->options = o;

  // A local choice that may still turn to true below when the cache declines the file; the
  // prepared record is not changed by that.
  bool streaming = file.streaming;
  if (!streaming) {
    bool hit = false;
    bool bypassed = false;
    std::string text;
    // What the prepare left resident plays without a look at the disk; only a copy evicted since
    // is read again.
    CacheEntry* entry = core.cache().pinResident(file.path);
    if (entry == nullptr) entry = core.cache().pin(file.path, hit, bypassed, text, &core.shutdownFlag());
    if (entry != nullptr) {
      // The pin stays held and travels with the command, so the samples can't be evicted under the
      // voice.
      command->entry = entry;
      // Taken from the entry and not from the prepared record, so the crosspoint check below
      // measures the media that will sound.
      command->sourceFrames = entry->frames;
      command->sourceChannels = entry->channels;
      command->sourceRate = entry->sampleRate;
    } else if (!bypassed) {
      pinFailure(text, "could not open media file", error);
      return false;
    } else {
      // No entry and no failure: the cache declined the file, so this run streams although prepare
      // had planned otherwise.
      streaming = true;
    }
  }
  if (streaming) {
    StreamRefusal refusal;
    std::string text;
    SourceInfo info;
    const int32_t slot = core.streams().acquire(file.path, core.options().streamPrerollMs,
                                         core.options().streamMaxBytesPerVoice, core.options().streamMaxTotalBytes,
                                         refusal, text, info, streamPlanner(o), cueId);
    if (slot < 0) {
      // Only a full stream budget is a limit; other refusals are blamed on the media. Nothing is
      // held at this point, neither slot nor pin, so a plain return is enough.
      error = {refusal.kind == kRefusalBudgetFull ? "limit" : "decode", text};
      return false;
    }
    command->streamSlot = slot;
    command->sourceFrames = info.frames;
    command->sourceChannels = info.channels;
    command->sourceRate = info.sampleRate;
    // Needs the slot, because a run reads only pads of its own stream. A run from the cache skips
    // this.
    padStampedSeeks(cueId, whenMs, slot, *command);
  }
  // Against the channels the voice will have: those of the media just taken for it.
  if (!validCrosspoints(o.crosspoints, o.crosspointCount, command->sourceChannels, kCrosspointBeyondMedia,
                        kCrosspointBeyondMedia, error)) {
    // The command never reached the ring, so its entry or its slot and pads still belong to this
    // call.
    core.releaseCommandResources(*command);
    return false;
  }

  return core.submitStart(*command, cueId, whenMs, out, error);
}


bool CueService::stopCue(const std::string& cueId, double fadeMs, double whenMs, CommandResultDTO& out,
                     EngineError& error) {
  // Only the fade has to be non-negative. whenMs may be negative or past, but NaN and infinity are
  // refused.
  if (!nonNegativeFinite(fadeMs) || !std::isfinite(whenMs)) {
    error = {"invalid", "stop needs a non-negative fade"};
    return false;
  }
  Command command = cueCommand(kCmdStop, cueId, whenMs);
  command.fadeMs = fadeMs;
  return core.submitSimple(command, out, error);
}

bool CueService::stopAll(double fadeMs, CommandResultDTO& out, EngineError& error) {
  if (!nonNegativeFinite(fadeMs)) {
    error = {"invalid", "stop needs a non-negative fade"};
    return false;
  }
  Command command;
  command.type = kCmdStopAll;
  command.fadeMs = fadeMs;
  return core.submitSimple(command, out, error);
}

bool CueService::seekCue(const std::string& cueId, double positionMs, double whenMs, SeekResultDTO& out,
                     EngineError& error) {
  if (!nonNegativeFinite(positionMs) || !std::isfinite(whenMs)) {
    error = {"invalid", "seek needs a non-negative position"};
    return false;
  }
  Command command = cueCommand(kCmdSeek, cueId, whenMs);
  command.positionMs = positionMs;
  // Decided once, before submitting, so that the pads and the note below rest on the same answer
  // even if the clock passes whenMs while the acknowledgement is awaited.
  const bool stampedAhead = whenMs > core.clockMs();
  PadPin pads[kSeekPins];
  // Pads are prepared before the command is queued, since the consumer that applies it may not
  // wait for data.
  const int32_t padCount = core.streams().prepareSeek(command.cueId, positionMs, stampedAhead, pads, kSeekPins);
  for (int32_t i = 0; i < padCount; ++i) command.seekPins[i] = SeekPin{pads[i], whenMs};
  AudioCore::AckResult ack;
  if (!core.submitCommand(command, ack, error)) return false;
  // Remembered only when the mixer applied it; padStampedSeeks then serves runs of this cue
  // started before whenMs.
  if (stampedAhead && ack.applied) noteStampedSeek(command.cueId, whenMs, positionMs);
  out.at = core.clockMs();
  // The position the mixer answered with, not the one requested.
  out.positionMs = ack.value;
  out.state = seekState(ack);
  return true;
}

void CueService::noteStampedSeek(const std::string& cueId, double whenMs, double positionMs) {
  const double now = core.clockMs();
  std::lock_guard<std::mutex> lock(seekMutex);
  // Past seeks are cleared only here, when another is noted: with the clock at 5000, a seek at
  // 5000 goes and one at 5001 stays. Clearing first makes room under the bound.
  std::erase_if(stampedSeeks, [now](const StampedSeek& seek) { return seek.whenMs <= now; });
  // Beyond the bound a seek still acts; only a run started after it may then land it late.
  if (stampedSeeks.size() < kStampedSeeks) stampedSeeks.push_back({cueId, whenMs, positionMs});
}

void CueService::padStampedSeeks(const std::string& cueId, double whenMs, int32_t slot, Command& command) {
  // A start stamped in the past counts from now: whenMs 0 at clock 8000 looks for seeks after
  // 8000, whenMs 12000 for those after 12000.
  const double after = std::max(whenMs, core.clockMs());
  // Matches are copied out so that seekMutex is released before the pads are filled.
  std::vector<StampedSeek> due;
  {
    std::lock_guard<std::mutex> lock(seekMutex);
    for (const StampedSeek& seek : stampedSeeks) {
      if (seek.cueId == cueId && seek.whenMs > after) due.push_back(seek);
    }
  }
  // The seeks coming first are the likeliest to find this run.
  std::sort(due.begin(), due.end(), [](const StampedSeek& a, const StampedSeek& b) { return a.whenMs < b.whenMs; });
  int32_t held = 0;
  for (const StampedSeek& seek : due) {
    if (held == kSeekPins) break;
    PadPin pad;
    // held grows only on success, so a seek whose pad can't be prepared leaves its place to the
    // next one.
    if (core.streams().prepareSeekOn(slot, seek.positionMs, pad)) command.seekPins[held++] = SeekPin{pad, seek.whenMs};
  }
}

bool CueService::releaseCue(const std::string& cueId, double whenMs, bool hasEnd, double endMs,
                        CommandResultDTO& out, EngineError& error, bool stopAtSliceEnd) {
  if (!std::isfinite(whenMs)) {
    error = {"invalid", "release needs a finite time"};
    return false;
  }
  // endMs matters only with hasEnd; without it the value is passed on unchecked, and the command's
  // hasEnd tells that it doesn't count.
  if (hasEnd && !std::isfinite(endMs)) {
    error = {"invalid", "release needs a finite end"};
    return false;
  }
  Command command = cueCommand(kCmdRelease, cueId, whenMs);
  command.hasEnd = hasEnd;
  command.endMs = endMs;
  command.stopAtSliceEnd = stopAtSliceEnd;
  return core.submitSimple(command, out, error);
}

bool CueService::pauseCue(const std::string& cueId, double whenMs, CommandResultDTO& out,
                      EngineError& error) {
  if (!std::isfinite(whenMs)) {
    error = {"invalid", "pause needs a finite time"};
    return false;
  }
  Command command = cueCommand(kCmdPause, cueId, whenMs);
  return core.submitSimple(command, out, error);
}

bool CueService::resumeCue(const std::string& cueId, double whenMs, CommandResultDTO& out,
                       EngineError& error) {
  if (!std::isfinite(whenMs)) {
    error = {"invalid", "resume needs a finite time"};
    return false;
  }
  Command command = cueCommand(kCmdResume, cueId, whenMs);
  return core.submitSimple(command, out, error);
}

bool CueService::setMaster(double level, CommandResultDTO& out, EngineError& error) {
  if (!nonNegativeFinite(level)) {
    error = {"invalid", "master needs a level of zero or more"};
    return false;
  }
  Command command;
  command.type = kCmdMaster;
  command.value = level;
  return core.submitSimple(command, out, error);
}

bool CueService::cancelCue(const std::string& cueId, double whenMs, CancelResultDTO& out,
                       EngineError& error) {
  if (!std::isfinite(whenMs)) {
    error = {"invalid", "cancel needs a finite time"};
    return false;
  }
  Command command = cueCommand(kCmdCancel, cueId, whenMs);
  AudioCore::AckResult ack;
  // Submitted directly rather than through submitSimple because the reply needs the
  // acknowledgement's count. A count of zero is still a success.
  if (!core.submitCommand(command, ack, error)) return false;
  out.at = core.clockMs();
  out.canceled = ack.count;
  return true;
}

bool CueService::fadeCue(const std::string& cueId, FadeParam param, double value, double durationMs,
                     Curve curve, double whenMs, CommandResultDTO& out, EngineError& error,
                     const CurveTable* shape) {
  // Relies on the enum's order: a new parameter has to lie between these two or be refused. The
  // curve test below leans on its enum in the same way.
  if (param < kFadeVolume || param > kFadeRate) {
    error = {"invalid", "unknown fade parameter"};
    return false;
  }
  if (!std::isfinite(value) || !nonNegativeFinite(durationMs) || !std::isfinite(whenMs)) {
    error = {"invalid", "fade needs finite, non-negative arguments"};
    return false;
  }
  // A fade value may be zero or negative as far as this method is concerned, except for the rate.
  if (param == kFadeRate && value <= 0) {
    error = {"invalid", "rate must be greater than zero"};
    return false;
  }
  if (curve < kCurveLinear || curve > kCurveCustom || (curve == kCurveCustom && (shape == nullptr || shape->count < 2))) {
    error = {"invalid", "unknown fade curve"};
    return false;
  }
  // A table is checked whenever one is given, even with a built-in curve, though only a custom
  // curve copies it into the command.
  if (shape != nullptr && !validCurveTable(*shape, error)) return false;
  Command command = cueCommand(kCmdFade, cueId, whenMs);
  command.param = param;
  command.curve = curve;
  command.value = value;
  command.durationMs = durationMs;
  if (curve == kCurveCustom) command.shape = *shape;
  return core.submitSimple(command, out, error);
}

bool CueService::routeCue(const std::string& cueId, bool defaultRouting,
                      const std::vector<Crosspoint>& crosspoints, CommandResultDTO& out,
                      EngineError& error) {
  // Has to precede the narrowing casts and the copy into the command's own array below, which has
  // no bound of its own.
  if (!validCrosspointCount(static_cast<int64_t>(crosspoints.size()), error)) return false;
  // What no voice can sound is refused here; an input channel the cue's voice does not have, the
  // mixer refuses against the voice itself, and the reply says which.
  if (!validCrosspoints(crosspoints.data(), static_cast<int32_t>(crosspoints.size()), kChannelLimit,
                        "crosspoint is out of range", nullptr, error)) {
    return false;
  }
  Command command = cueCommand(kCmdRouting, cueId, 0.0);
  command.defaultRouting = defaultRouting;
  command.crosspointCount = static_cast<int32_t>(crosspoints.size());
  std::copy(crosspoints.begin(), crosspoints.end(), command.crosspoints);
  AudioCore::AckResult ack;
  if (!core.submitCommand(command, ack, error)) return false;
  // For a routing command, count carries the mixer's refusal reason, not a number of things. It is
  // tested before applied, so that a refusal isn't mistaken for a cue without a voice.
  if (ack.count != kRoutingNotRefused) {
    error = {"invalid", ack.count == kRoutingBeyondInput ? "crosspoint input channel is outside the input"
                                                         : kRoutingBeyondMedia};
    return false;
  }
  // No voice plays the cue: the prepared file is what a start would play, so its channels bound
  // the crosspoints. A cue never prepared has no bound here.
  if (!ack.applied) {
    int32_t fileChannels = 0;
    {
      std::lock_guard<std::mutex> lock(preparedMutex);
      const auto found = prepared.find(cueId);
      if (found != prepared.end()) fileChannels = found->second.info.channels;
    }
    // Input channels count from zero: for a stereo file 0 and 1 pass and 2 is refused. Zero
    // fileChannels means the cue has no prepared record, or one without a channel count, and skips
    // the check.
    const bool beyond = fileChannels > 0 &&
                        std::any_of(crosspoints.begin(), crosspoints.end(), [fileChannels](const Crosspoint& c) {
                          return c.inputChannel >= fileChannels;
                        });
    if (beyond) {
      error = {"invalid", kRoutingBeyondMedia};
      return false;
    }
  }
  out.at = core.clockMs();
  // False with a successful return means that the crosspoints were acceptable but no voice took
  // them.
  out.applied = ack.applied;
  return true;
}

bool CueService::panic(double fadeMs, PanicResultDTO& out, EngineError& error) {
  if (!nonNegativeFinite(fadeMs)) {
    error = {"invalid", "panic needs a non-negative fade"};
    return false;
  }
  Command command;
  command.type = kCmdPanic;
  command.fadeMs = fadeMs;
  AudioCore::AckResult ack;
  if (!core.submitCommand(command, ack, error)) return false;
  out.at = core.clockMs();
  out.stoppedVoices = ack.voices;
  return true;
}

bool CueService::withinHorizon(const std::string& verb, double whenMs, EngineError& error) const {
  const int64_t horizon = core.options().scheduleHorizonMs;
  // The bound itself passes: with the clock at 5000 and a horizon of 60000, 65000 is accepted and
  // 65001 refused. NaN compares false and passes here; the verbs' own finite checks refuse it.
  if (whenMs > core.clockMs() + static_cast<double>(horizon)) {
    error = {"limit", verb + " is scheduled beyond the engine horizon (" + std::to_string(horizon) + " ms)"};
    return false;
  }
  return true;
}

bool CueService::progress(const std::string& cueId, VoiceSnapshot& out, bool& found) const {
  auto snapshot = std::make_unique<MixSnapshot>();
  core.snapshot().read(*snapshot);
  found = false;
  // The second bound keeps the index inside the voice array whatever count the snapshot holds.
  for (int32_t i = 0; i < snapshot->voiceCount && i < kMaxVoices; ++i) {
    // The first match wins, so a cue with several voices is reported by the one that comes first
    // in the snapshot.
    if (cueId == snapshot->voices[i].cueId) {
      out = snapshot->voices[i];
      found = true;
      break;
    }
  }
  // Finding no voice is no error: found tells, and out is then left as the caller passed it.
  return true;
}

} // namespace ku
