// Verbs that change running voices or the master level through one acknowledged mixer command,
// and the progress query. Request threads (stopAll also from the no-client watchdog).

#include <cmath>
#include <cstring>

#include "common/text.h"
#include "engine/engine.h"
#include "engine/start_checks.h"

namespace ku {
namespace {

constexpr const char* kCrosspointBeyondMedia = "crosspoint input channel is outside the media";

// Checks nothing itself: each verb validates whenMs before calling, then adds the fields of its
// own command type.
Command cueCommand(CommandType type, const std::string& cueId, double whenMs) {
  Command command;
  command.type = type;
  copyStr(command.cueId, cueId);
  command.whenMs = whenMs;
  return command;
}

// `applied` is tested first because the phase only counts for a seek that took effect. Any phase
// other than scheduled or fading reads as "playing".
const char* seekState(const Engine::AckResult& ack) {
  if (!ack.applied) return "stopped";
  if (ack.state == kPhaseScheduled) return "scheduled";
  if (ack.state == kPhaseFading) return "fading";
  return "playing";
}

} // namespace

// Shared tail of the verbs whose reply is only a time and a flag. False means submitCommand failed
// and filled `error`, with `out` untouched; true with `applied` false means the mixer answered but
// did not apply the command.
bool Engine::submitSimple(Command& command, CommandResultDTO& out, EngineError& error) {
  AckResult ack;
  if (!submitCommand(command, ack, error)) return false;
  // Read after the acknowledgement, so `at` is the time of the reply and not the requested whenMs.
  out.at = clockMs();
  out.applied = ack.applied;
  return true;
}

bool Engine::stopCue(const std::string& cueId, double fadeMs, double whenMs, CommandResultDTO& out,
                     EngineError& error) {
  // whenMs only has to be finite; a negative time passes this check.
  if (!nonNegativeFinite(fadeMs) || !std::isfinite(whenMs)) {
    error = {"invalid", "stop needs a non-negative fade"};
    return false;
  }
  Command command = cueCommand(kCmdStop, cueId, whenMs);
  command.fadeMs = fadeMs;
  return submitSimple(command, out, error);
}

bool Engine::stopAll(double fadeMs, CommandResultDTO& out, EngineError& error) {
  if (!nonNegativeFinite(fadeMs)) {
    error = {"invalid", "stop needs a non-negative fade"};
    return false;
  }
  // Names no cue and sets no time, so those fields keep the defaults of Command.
  Command command;
  command.type = kCmdStopAll;
  command.fadeMs = fadeMs;
  return submitSimple(command, out, error);
}

bool Engine::seekCue(const std::string& cueId, double positionMs, double whenMs, SeekResultDTO& out,
                     EngineError& error) {
  if (!nonNegativeFinite(positionMs) || !std::isfinite(whenMs)) {
    error = {"invalid", "seek needs a non-negative position"};
    return false;
  }
  Command command = cueCommand(kCmdSeek, cueId, whenMs);
  command.positionMs = positionMs;
  int32_t slot = -1;
  // Runs before the command is submitted, because the slot and pad it yields travel inside the
  // command. It is given the id as stored in the command, so the streams and the mixer look for
  // the same text.
  const int32_t pad = streams.prepareSeek(command.cueId, positionMs, slot);
  // A negative pad is not an error: the seek is still sent, with seekSlot and seekPad left at
  // their defaults.
  if (pad >= 0) {
    command.seekSlot = slot;
    command.seekPad = pad;
  }
  AckResult ack;
  if (!submitCommand(command, ack, error)) return false;
  out.at = clockMs();
  // The position comes from the mixer's answer, not from the request. It is filled in even when
  // the seek was not applied, and the state then reads "stopped".
  out.positionMs = ack.value;
  out.state = seekState(ack);
  return true;
}

bool Engine::releaseCue(const std::string& cueId, double whenMs, bool hasEnd, double endMs,
                        CommandResultDTO& out, EngineError& error, bool stopAtSliceEnd) {
  if (!std::isfinite(whenMs)) {
    error = {"invalid", "release needs a finite time"};
    return false;
  }
  // endMs is checked only when hasEnd is set, yet it is copied into the command either way.
  // Whoever reads the command must therefore look at hasEnd before endMs.
  if (hasEnd && !std::isfinite(endMs)) {
    error = {"invalid", "release needs a finite end"};
    return false;
  }
  Command command = cueCommand(kCmdRelease, cueId, whenMs);
  command.hasEnd = hasEnd;
  command.endMs = endMs;
  command.stopAtSliceEnd = stopAtSliceEnd;
  return submitSimple(command, out, error);
}

bool Engine::pauseCue(const std::string& cueId, double whenMs, CommandResultDTO& out,
                      EngineError& error) {
  if (!std::isfinite(whenMs)) {
    error = {"invalid", "pause needs a finite time"};
    return false;
  }
  Command command = cueCommand(kCmdPause, cueId, whenMs);
  return submitSimple(command, out, error);
}

bool Engine::resumeCue(const std::string& cueId, double whenMs, CommandResultDTO& out,
                       EngineError& error) {
  if (!std::isfinite(whenMs)) {
    error = {"invalid", "resume needs a finite time"};
    return false;
  }
  Command command = cueCommand(kCmdResume, cueId, whenMs);
  return submitSimple(command, out, error);
}

bool Engine::setMaster(double level, CommandResultDTO& out, EngineError& error) {
  // There is no upper limit here: a level above 1 is passed on, and 0 is accepted.
  if (!nonNegativeFinite(level)) {
    error = {"invalid", "master needs a level of zero or more"};
    return false;
  }
  Command command;
  command.type = kCmdMaster;
  command.value = level;
  return submitSimple(command, out, error);
}

bool Engine::cancelCue(const std::string& cueId, double whenMs, CancelResultDTO& out,
                       EngineError& error) {
  if (!std::isfinite(whenMs)) {
    error = {"invalid", "cancel needs a finite time"};
    return false;
  }
  Command command = cueCommand(kCmdCancel, cueId, whenMs);
  // Submits directly instead of through submitSimple because the reply carries a count. A count of
  // 0 is still a success.
  AckResult ack;
  if (!submitCommand(command, ack, error)) return false;
  out.at = clockMs();
  out.canceled = ack.count;
  return true;
}

bool Engine::fadeCue(const std::string& cueId, FadeParam param, double value, double durationMs,
                     Curve curve, double whenMs, CommandResultDTO& out, EngineError& error,
                     const CurveTable* shape) {
  // This range test relies on kFadeVolume being the first enumerator and kFadeRate the last; a
  // parameter added outside those two would be refused.
  if (param < kFadeVolume || param > kFadeRate) {
    error = {"invalid", "unknown fade parameter"};
    return false;
  }
  // Only the duration has to be non-negative here. A negative value passes for every parameter but
  // the rate, which the next check holds above zero.
  if (!std::isfinite(value) || !nonNegativeFinite(durationMs) || !std::isfinite(whenMs)) {
    error = {"invalid", "fade needs finite, non-negative arguments"};
    return false;
  }
  if (param == kFadeRate && value <= 0) {
    error = {"invalid", "rate must be greater than zero"};
    return false;
  }
  // A custom curve needs a table of at least two points. This also guarantees that `shape` is not
  // null where it is dereferenced for the command below.
  if (curve < kCurveLinear || curve > kCurveCustom || (curve == kCurveCustom && (shape == nullptr || shape->count < 2))) {
    error = {"invalid", "unknown fade curve"};
    return false;
  }
  // A table that is supplied is validated even when the curve is a built-in one, so a bad table
  // refuses a linear fade too, although only a custom curve carries it along.
  if (shape != nullptr && !validCurveTable(*shape, error)) return false;
  Command command = cueCommand(kCmdFade, cueId, whenMs);
  command.param = param;
  command.curve = curve;
  command.value = value;
  command.durationMs = durationMs;
  if (curve == kCurveCustom) command.shape = *shape;
  return submitSimple(command, out, error);
}

bool Engine::routeCue(const std::string& cueId, bool defaultRouting,
                      const std::vector<Crosspoint>& crosspoints, CommandResultDTO& out,
                      EngineError& error) {
  // Has to come first: the narrowing casts of the size and the unchecked copy into the command's
  // array below both depend on the count being within bounds.
  if (!validCrosspointCount(static_cast<int64_t>(crosspoints.size()), error)) return false;
  // What no voice can sound is refused here; an input channel the cue's voice does not have, the
  // mixer refuses against the voice itself, and the reply says which.
  if (!validCrosspoints(crosspoints.data(), static_cast<int32_t>(crosspoints.size()), kMixerChannels,
                        "crosspoint is out of range", nullptr, error)) {
    return false;
  }
  Command command = cueCommand(kCmdRouting, cueId, 0.0);
  command.defaultRouting = defaultRouting;
  command.crosspointCount = static_cast<int32_t>(crosspoints.size());
  std::copy(crosspoints.begin(), crosspoints.end(), command.crosspoints);
  AckResult ack;
  if (!submitCommand(command, ack, error)) return false;
  // For a routing command the acknowledgement's count is a refusal code, not a number of things.
  // Any refusal other than kRoutingBeyondInput is reported as lying outside the media, and `out`
  // stays unfilled.
  if (ack.count != kRoutingNotRefused) {
    error = {"invalid", ack.count == kRoutingBeyondInput ? "crosspoint input channel is outside the input"
                                                         : kCrosspointBeyondMedia};
    return false;
  }
  out.at = clockMs();
  out.applied = ack.applied;
  return true;
}

bool Engine::panic(double fadeMs, PanicResultDTO& out, EngineError& error) {
  if (!nonNegativeFinite(fadeMs)) {
    error = {"invalid", "panic needs a non-negative fade"};
    return false;
  }
  Command command;
  command.type = kCmdPanic;
  command.fadeMs = fadeMs;
  AckResult ack;
  if (!submitCommand(command, ack, error)) return false;
  out.at = clockMs();
  out.stoppedVoices = ack.voices;
  return true;
}

// Searches a copy of the mixer's snapshot, so the answer is as old as that snapshot. It returns
// true even for an unknown cue; callers must read `found`, and `out` is left as it was when that
// is false.
bool Engine::progress(const std::string& cueId, VoiceSnapshot& out, bool& found) const {
  auto snapshot = std::make_unique<MixSnapshot>();
  copySnapshot(*snapshot);
  found = false;
  // Looks at no more than 64 entries, whatever voiceCount says. When several voices carry the same
  // cue id, the first one in the snapshot is reported.
  for (int32_t i = 0; i < snapshot->voiceCount && i < 64; ++i) {
    if (cueId == snapshot->voices[i].cueId) {
      out = snapshot->voices[i];
      found = true;
      break;
    }
  }
  return true;
}

} // namespace ku
