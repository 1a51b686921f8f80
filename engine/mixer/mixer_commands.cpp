// Mixer commands: what each command type does to the voices, buses and gains, and its
// acknowledgement. Runs on the audio thread (or the thread draining the ring while no block renders);
// never allocates, locks or waits.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "common/text.h"
#include "engine/mixer/mixer.h"
#include "media/stream_pool.h"

namespace ku {
namespace {

// A gain limited to 0..top; not a number gives 0.
double limitGain(double value, double top) {
  // The negated test also catches NaN, for which every comparison is false; testing `value <= 0.0`
  // instead would let it through to std::min.
  if (!(value > 0.0)) return 0.0;
  return std::min(value, top);
}

} // namespace

void Mixer::apply(Command& command) {
  bool applied = false;
  int32_t count = 0;
  int32_t voicesValue = 0;
  VoicePhase state = kPhaseEnded;
  double value = 0.0;
  const int64_t at = effectiveFrame(command.whenMs);
  const auto fadeFrames = static_cast<double>(framesOf(command.fadeMs));
  // Actions stamped for frames already reached run first, so this command meets the state they
  // leave.
  runDueNow();
  // carryOut() moves `now` to the frame of each action it runs, so it is set back before this
  // command acts; stopVoice, pauseVoice and releaseVoice read it.
  now = clock;

  switch (command.type) {
    case kCmdStart: {
      StartRefusal refusal = kStartNoVoice;
      const Voice* voice = startVoice(command, refusal);
      applied = voice != nullptr;
      voicesValue = activeVoiceCount();
      if (voice != nullptr) state = voice->phase;
      // For a start, count carries the reason of the refusal, or 0 when a voice was found.
      count = applied ? 0 : refusal;
      break;
    }
    case kCmdStop:
      if (Voice* voice = cueVoiceAt(command.cueId, at);
          voice != nullptr && !voice->waiting && !voice->started && voice->startFrame > clock) {
        // A cue whose start has not come yet never sounds: it is cancelled whatever the stop's own
        // time. (A start waiting to replace a running voice is the cue's run from its frame on:
        // the stop is kept for the cue.)
        finishVoice(*voice, clock, kEndCancelled);
        applied = true;
      } else if (at > clock) {
        // The stop waits as a stamped action and acts on whichever run the cue has at that frame;
        // with no run now it is refused.
        applied = stamp(command, at, fadeFrames);
      } else if (voice != nullptr) {
        stopVoice(*voice, at, fadeFrames, kEndStopped);
        applied = true;
      }
      break;
    case kCmdStopAll:
      // Unlike the stop of one cue, this is not stamped for a later frame: stopVoice writes the
      // coming stop frame straight into each started voice.
      for (Voice& voice : voices) {
        if (!voice.inUse) continue;
        applied = true;
        if (voice.started || voice.startFrame <= at) {
          stopVoice(voice, at, fadeFrames, kEndStopped);
        } else {
          finishVoice(voice, at, kEndCancelled);
        }
      }
      // Every run ends by then: nothing stamped for a cue outlives it to act on a later run.
      stamped.dropFrom(at);
      break;
    case kCmdSeek:
      applySeek(command, at, applied, state, value);
      break;
    case kCmdCancel:
      // The count adds up what was withdrawn: stamped fades and stops here, then whatever
      // cancelVoice finds pending in each voice of the cue.
      count += stamped.dropFadesAndStops(command.cueId);
      for (Voice& voice : voices) {
        if (ofCue(voice, command.cueId)) cancelVoice(voice, clock, count);
      }
      applied = count > 0;
      break;
    case kCmdFade:
      applied = applyFade(command, at);
      break;
    case kCmdRouting:
      if (Voice* voice = findVoice(command.cueId)) {
        // A route that would silence part of what is asked is refused whole: the voice keeps
        // sounding as it did.
        const int32_t n = std::clamp(command.crosspointCount, 0, kMaxCrosspoints);
        // Every crosspoint is checked before the voice is touched, and the loop ends at the first
        // fault because count then holds the reason.
        for (int32_t i = 0; i < n && count == kRoutingNotRefused; ++i) {
          if (crosspointFault(command.crosspoints[i], voice->channels) != kCrosspointSounds) {
            count = voice->inputSlot >= 0 ? kRoutingBeyondInput : kRoutingBeyondFile;
          }
        }
        if (count == kRoutingNotRefused) {
          voice->defaultRouting = command.defaultRouting;
          indexRouting(*voice, command.crosspoints, n);
          applied = true;
        }
      }
      break;
    case kCmdPanic:
      // Counted before the panic ends voices, so the reply tells how many it met.
      voicesValue = activeVoiceCount();
      panic(at, fadeFrames, command.reason);
      applied = true;
      break;
    case kCmdRelease:
      if (at > clock) {
        // Accepted for its time: whether it releases anything depends on the run it finds then.
        applied = stamp(command, at, 0.0);
      } else if (Voice* voice = findVoice(command.cueId)) {
        applied = releaseVoice(*voice, command.hasEnd, command.endMs, command.stopAtSliceEnd);
      }
      voicesValue = activeVoiceCount();
      break;
    case kCmdPause:
    case kCmdResume:
      if (at > clock) {
        applied = stamp(command, at, 0.0);
        // The reply gives the phase the run has now, since the pause or resume itself has not
        // acted yet.
        if (const Voice* voice = cueVoiceAt(command.cueId, at)) state = voice->phase;
      } else if (Voice* voice = findVoice(command.cueId)) {
        applied = command.type == kCmdPause ? pauseVoice(*voice, at) : resumeVoice(*voice, at);
        state = voice->phase;
      }
      break;
    case kCmdMaster:
      masterGain = limitGain(command.value, 2.0);
      applied = true;
      break;
    case kCmdPatch:
      applied = applyPatch(command);
      break;
    case kCmdOutputGains:
      for (int32_t i = 0; i < kMaxChannels; ++i) outputGains[i] = limitGain(command.gains[i], 4.0);
      outputGainsUnity = false;  // the next block ramps to the new gains
      applied = true;
      break;
    case kCmdAuxOutputSet:
      // A slot is set only once the aux buffer exists; render() clears and uses that buffer by
      // these channel counts.
      if (command.auxSlot >= 0 && command.auxSlot < kAuxOutputs &&
          auxData.load(std::memory_order_acquire) != nullptr) {
        auxChannels[command.auxSlot] = std::clamp(command.auxChannels, 0, kMaxChannels);
        std::fill(std::begin(auxPeaks[command.auxSlot]), std::end(auxPeaks[command.auxSlot]), 0.0f);
        // Worked out over all slots, because setting one slot to 0 channels may switch off the
        // last one in use; render() skips clearing the aux buffers while this is false.
        auxEnabled = std::any_of(std::begin(auxChannels), std::end(auxChannels),
                                 [](int32_t c) { return c > 0; });
        applied = true;
      }
      break;
    case kCmdAuxOutputLost:
      voicesValue = activeVoiceCount();
      if (command.auxSlot >= 0 && command.auxSlot < kAuxOutputs) {
        loseAux(command.auxSlot);
        applied = true;
      }
      break;
    default:
      break;
  }
  // A command with id 0 asks for no reply.
  if (command.id != 0) acknowledge(command, applied, count, voicesValue, state, value);
}

void Mixer::acknowledge(const Command& command, bool applied, int32_t count, int32_t voicesValue,
                        VoicePhase state, double value) {
  Event ack;
  ack.type = kEventAck;
  copyStr(ack.cueId, command.cueId);
  copyStr(ack.runId, command.runId);
  ack.hasCueId = ack.cueId[0] != '\0';
  ack.hasRunId = ack.runId[0] != '\0';
  ack.ackId = command.id;
  ack.applied = applied;
  ack.count = count;
  ack.voices = voicesValue;
  ack.state = state;
  ack.value = value;
  // Taken after the command has acted, whereas voicesValue may have been counted before it.
  ack.active = activeVoiceCount() > 0;
  ack.playing = false;
  ack.at = msOf(clock);
  // The reply is kept in one member instead of going through emit(), so the next acknowledgement
  // overwrites it.
  acked = ack;
}

// Seeks now or stamps the seek for later, filling in the reply through the three references. The
// pins are dealt with before either path, so a refused seek leaves none behind in the command.
void Mixer::applySeek(Command& command, int64_t at, bool& applied, VoicePhase& state, double& value) {
  // The pads prepared for it go to the streams they were filled on, whichever run reads them.
  holdSeekPins(command, nullptr);
  if (at > clock) {
    applied = stamp(command, at, 0.0);
    // The reply tells where the seek lands on the region of the run it would find, as it stands.
    if (const Voice* voice = cueVoiceAt(command.cueId, at)) {
      state = voice->phase;
      if (applied) value = seekLanding(*voice, command.positionMs).ms;
    }
    return;
  }
  if (Voice* voice = findVoice(command.cueId)) {
    state = voice->phase;
    applied = true;
    value = seekVoice(*voice, command.positionMs);
  }
}

// Works out where a seek would land without moving the voice, so a stamped seek can be answered
// early. At 48000 Hz, 1500 ms is frame 72000; a region of 0 to 48000 brings it back to 48000,
// reported as 1000 ms. With slices 0 to 24000 and 24000 to 96000, the first ends too early, so the
// last is chosen and frame 72000 stands.
Mixer::SeekLanding Mixer::seekLanding(const Voice& voice, double positionMs) const {
  const double target = positionMs * voice.sourceRate / 1000.0;
  SeekLanding landing;
  double start = voice.regionStart;
  double end = voice.regionEnd;
  if (voice.sliceCount > 0) {
    // The first slice, among all but the last, that ends after the target, else the last.
    const VoiceSlice* slices = voiceSlices[slotOf(voice)];
    landing.slice = voice.sliceCount - 1;
    for (int32_t k = 0; k < voice.sliceCount - 1; ++k) {
      if (slices[k].end > target) {
        landing.slice = k;
        break;
      }
    }
    start = slices[landing.slice].start;
    end = slices[landing.slice].end;
  }
  // A target in a gap before the chosen slice moves up to its start, and one past the end moves
  // back to the end.
  landing.frame = std::min(end, std::max(start, target));
  landing.ms = voice.sourceRate > 0 ? landing.frame * 1000.0 / voice.sourceRate : 0.0;
  return landing;
}

double Mixer::seekVoice(Voice& voice, double positionMs) {
  const SeekLanding landing = seekLanding(voice, positionMs);
  if (landing.slice >= 0) {
    const VoiceSlice& slice = voiceSlices[slotOf(voice)][landing.slice];
    voice.currentSlice = landing.slice;
    // The slice entered counts its passes from zero, and a release asked for in the slice left
    // behind is forgotten.
    voice.slicePass = 0;
    voice.releaseRequested = false;
    voice.regionStart = slice.start;
    voice.regionEnd = slice.end;
  }
  const double old = voice.position;
  voice.position = landing.frame;
  // beginJoin reads the new position from the voice, so it must be set first. It crossfades from
  // the old one; -1 means nothing has sounded yet, so there is no crossfade, but a streamed voice
  // still picks its pad or asks for a ring seek.
  beginJoin(voice, voice.started ? old : -1.0);
  if (voice.streamSlot >= 0) publishRegion(voice);
  return landing.ms;
}

// Lets a looping voice move on. A sliced voice only records the request, which advanceSlices
// carries out at the end of the current slice; other voices end after this pass or play out to a
// new end. Returns false when there is no loop to release.
bool Mixer::releaseVoice(Voice& voice, bool hasEnd, double endMs, bool stopAtSliceEnd) {
  if (voice.sliceCount > 0) {
    voice.releaseRequested = true;
    voice.stopAtSliceEnd = stopAtSliceEnd;
    return true;
  }
  if (stopAtSliceEnd) {
    if (voice.loopCount == 0) return false;
    // afterAdvance ends a voice when loopCount - loopsDone is less than the wraps just made: after
    // 3 loops, 3 - 3 = 0 is less than 1, so the next wrap finishes it.
    voice.loopCount = voice.loopsDone;  // ends at the end of the current pass
    return true;
  }
  if (voice.loopCount == 0 || voice.length <= 0) return false;
  int64_t end = voice.length;
  if (hasEnd) {
    const double lengthMs = static_cast<double>(voice.length) * 1000.0 / voice.sourceRate;
    const double clampedMs = endMs < 0.0 ? 0.0 : std::min(lengthMs, endMs);
    // Rounded to the nearest frame: at 44100 Hz, 10.01 ms is 441.441 frames and gives 441.
    end = clampedMs > 0.0 ? static_cast<int64_t>(voice.sourceRate * clampedMs / 1000.0 + 0.5) : 0;
  }
  // The region opens to the whole file up to `end` with no loops left, so the voice plays on from
  // where it is and finishes there.
  voice.regionStart = 0.0;
  voice.regionEnd = static_cast<double>(end);
  voice.loopCount = 0;
  voice.loopsDone = 0;
  if (voice.streamSlot >= 0) publishRegion(voice);
  // An empty region has to be finished here, because afterAdvance ignores regions without a
  // positive length and would never end the voice on it.
  if (end <= 0) finishVoice(voice, now, kEndComplete);
  return true;
}

bool Mixer::applyFade(Command& command, int64_t at) {
  const FadeParam k = command.param;
  // The parameter indexes voice.params and the table of base values in fadeVoice, so it is checked
  // before anything is stamped or written.
  if (k < kFadeVolume || k > kFadeRate) return false;
  if (at > clock) return stamp(command, at, 0.0);
  Voice* voice = findVoice(command.cueId);
  if (voice == nullptr) return false;
  fadeVoice(*voice, k, command.curve, command.shape, command.value, command.durationMs, at);
  return true;
}

void Mixer::fadeVoice(Voice& voice, FadeParam k, Curve curve, const CurveTable& shape, double value,
                      double durationMs, int64_t at) {
  // A new fade starts from where the parameter stands, so fades chain without a jump.
  const double current = paramValue(voice, k, at);
  FadeRamp& ramp = voice.params[k];
  // Switched off first so that, without a duration, the base value written below takes effect; an
  // active ramp is used in place of the base value.
  ramp.active = false;
  if (durationMs > 0.0) {
    ramp = FadeRamp{true, curve, current, value, at, at + framesOf(durationMs), nullptr};
    if (curve == kCurveCustom) {
      // The curve table is copied into storage kept per voice and parameter, since the ramp keeps
      // a pointer and the caller's table may be a local copy that ends with the call.
      voiceCurves[slotOf(voice)][k] = shape;
      ramp.table = &voiceCurves[slotOf(voice)][k];
    }
    return;
  }
  // Indexed by FadeParam, so the order here must follow its values.
  double* bases[4] = {&voice.volume, &voice.pan, &voice.trim, &voice.rate};
  *bases[k] = value;
}

bool Mixer::stamp(const Command& command, int64_t at, double fadeFrames) {
  // Accepted when the cue has a run, playing or waiting; at its frame it acts on the cue's run then.
  if (!cueHasVoice(command.cueId)) return false;
  StampedAction action;
  action.frame = at;
  copyStr(action.cueId, command.cueId);
  action.type = command.type;
  action.fadeFrames = fadeFrames;
  action.positionMs = command.positionMs;
  action.hasEnd = command.hasEnd;
  action.endMs = command.endMs;
  action.stopAtSliceEnd = command.stopAtSliceEnd;
  action.param = command.param;
  action.curve = command.curve;
  action.value = command.value;
  action.durationMs = command.durationMs;
  if (command.curve == kCurveCustom) action.shape = command.shape;
  if (!stamped.add(action)) return false;
  // Voices keep their next stamped frame cached; without this update the render paths would run
  // past the new action.
  noteStamped(action);
  return true;
}

void Mixer::noteStamped(const StampedAction& action) {
  for (Voice& voice : voices) {
    if (!voice.inUse || !StampedActions::concerns(action, takerOf(voice))) continue;
    // The cached frame only moves earlier here, and a negative one means none: with 9600 noted, an
    // action at 4800 lowers it and one at 12000 leaves it.
    if (voice.nextStamped < 0 || action.frame < voice.nextStamped) voice.nextStamped = action.frame;
  }
}

ActionTaker Mixer::takerOf(const Voice& voice) const {
  return ActionTaker{slotOf(voice), voice.cueId, voice.viewFrom, voice.viewOrder};
}

// Runs, in the middle of a block, the actions due for this voice at the given frame. Called by
// voiceFrame before it decides anything else, so the frame is rendered in the state they leave.
void Mixer::runStamped(Voice& voice, int64_t frame) {
  deferFrame = frame;
  const ActionTaker taker = takerOf(voice);
  // An action may finish the voice, after which the rest must not act on its slot.
  while (voice.inUse) {
    StampedAction* due = stamped.nextDue(taker, frame);
    if (due == nullptr) break;
    // Copied before removal, since the pointer refers to the entry being removed.
    const StampedAction action = *due;
    stamped.remove(*due);
    deferOrder = action.order;
    carryOut(action, voice);
  }
  deferOrder = BlockLog::kVoiceOrder;
  // Looks up the next frame again; a passed one left in place would send every later frame back
  // here.
  if (voice.inUse) noteNextStamped(voice);
}

// Runs what is due by the clock between blocks. Each action is removed even when no voice takes
// it, which lets the loop end. A voice's cached nextStamped may be left behind, but that only
// sends its next frame through runStamped, which looks it up again.
void Mixer::runDueNow() {
  while (StampedAction* due = stamped.firstDue(clock)) {
    const StampedAction action = *due;
    stamped.remove(*due);
    Voice* voice = action.voice >= 0 ? &voices[action.voice] : findVoice(action.cueId);
    // A slot number alone is not enough: the slot may be free or hold another run by now.
    if (voice != nullptr && voice->inUse && StampedActions::concerns(action, takerOf(*voice))) {
      carryOut(action, *voice);
    }
  }
}

void Mixer::carryOut(const StampedAction& action, Voice& voice) {
  const int64_t frame = action.frame;
  // The helpers act as of the action's own frame: with `now` equal to it, a stop without a fade
  // finishes at once rather than being scheduled.
  now = frame;
  switch (action.type) {
    case kCmdStart:
      // A start reaches two voices: without a slot number it ends the cue's running voice as
      // replaced, and with one it wakes the voice that was waiting to take over.
      if (action.voice < 0) {
        finishVoice(voice, frame, kEndReplaced);
      } else {
        voice.waiting = false;
        emitState(&voice, true, frame, true);
      }
      break;
    case kCmdStop:
      stopVoice(voice, frame, action.fadeFrames, kEndStopped);
      break;
    case kCmdSeek:
      seekVoice(voice, action.positionMs);
      break;
    case kCmdRelease:
      releaseVoice(voice, action.hasEnd, action.endMs, action.stopAtSliceEnd);
      break;
    case kCmdPause:
      pauseVoice(voice, frame);
      break;
    case kCmdResume:
      resumeVoice(voice, frame);
      break;
    case kCmdFade:
      fadeVoice(voice, action.param, action.curve, action.shape, action.value, action.durationMs, frame);
      break;
    default:
      break;
  }
}

void Mixer::noteNextStamped(Voice& voice) { voice.nextStamped = stamped.earliest(takerOf(voice)); }

// Hands each pinned pad to a voice reading its stream, or unpins it when there is no such voice or
// no free hold. A voice passed in is the only candidate; with null, the first voice of the cue on
// that stream is taken.
void Mixer::holdSeekPins(Command& command, Voice* voice) {
  for (SeekPin& pin : command.seekPins) {
    if (pin.pad.token == 0) continue;
    Voice* holder = voice;
    for (Voice& candidate : voices) {
      if (holder != nullptr) break;
      if (ofCue(candidate, command.cueId) && candidate.streamSlot == pin.pad.slot) holder = &candidate;
    }
    SeekHold* hold = nullptr;
    if (holder != nullptr && holder->streamSlot == pin.pad.slot) {
      SeekHold* free = std::find_if(std::begin(holder->seekHolds), std::end(holder->seekHolds),
                                    [](const SeekHold& h) { return h.pad.token == 0; });
      if (free != std::end(holder->seekHolds)) hold = free;
    }
    if (hold != nullptr) {
      *hold = SeekHold{pin.pad, effectiveFrame(pin.whenMs)};
    } else {
      streams.unpin(pin.pad);  // no voice of the cue reads that stream any more
    }
    // The pin now belongs to the voice or has been released, so clearing it keeps it from being
    // released twice.
    pin = SeekPin{};
  }
}

void Mixer::releaseSeekHolds(Voice& voice, int64_t frame) {
  for (SeekHold& hold : voice.seekHolds) {
    // A hold for exactly this frame stays. render() calls this with the block's first frame before
    // any voice runs, so in a block starting at 4800 a seek at 4800 still needs its pad; the next
    // block lets it go.
    if (hold.pad.token == 0 || hold.untilFrame >= frame) continue;
    streams.unpin(hold.pad);
    hold = SeekHold{};
  }
}

bool Mixer::applyPatch(const Command& command) {
  if (command.patchSlot < 0 || command.patchSlot >= kBuses) return false;
  MixBus& bus = buses[command.patchSlot];
  const bool wasActive = bus.active;
  bus.active = command.patchEnabled;
  // Adds only the change: +1 when switched on, -1 when switched off, 0 when the state stays.
  // render() clears bus buffers only while this count is above zero.
  activeBuses += (bus.active ? 1 : 0) - (wasActive ? 1 : 0);
  bus.channels = std::clamp(command.patchChannelCount, 0, kMaxChannels);
  for (int32_t k = 0; k < kMaxChannels; ++k) {
    bus.destinations[k] = k < bus.channels ? command.patchChannels[k] : -1;
  }
  bus.gain = limitGain(command.value, 4.0);
  if (!wasActive) bus.previousGain = bus.gain;  // a bus switched on starts at its gain, no fade in
  bus.aux = command.patchAux >= 0 && command.patchAux < kAuxOutputs ? command.patchAux : -1;
  return true;
}

// Ends a voice now, at a later frame or after a linear fade. Held voices and voices not yet
// started make no sound, so they finish at once whatever fade was asked.
void Mixer::stopVoice(Voice& voice, int64_t frame, double fadeFrames, EndReason reason) {
  if (voice.holdFrom >= 0) {
    finishVoice(voice, now, voice.started ? reason : kEndCancelled);
    return;
  }
  if (!voice.started) {
    // A plain stop of a voice that never sounded is reported as cancelled; other reasons are kept.
    finishVoice(voice, frame, reason == kEndStopped ? kEndCancelled : reason);
    return;
  }
  if (!(fadeFrames > 0.0)) {
    if (now >= frame) {
      finishVoice(voice, frame, reason);
    } else {
      // Only noted here: the frame path finishes the voice with this reason when it reaches the
      // frame. An earlier stop fade is dropped, so the voice stays at its level until then.
      voice.stopFrame = frame;
      voice.stopFade.active = false;
      voice.endReason = reason;
    }
    return;
  }
  // The volume stays where it stands; a second faded stop carries on from the level reached.
  voice.volume = paramValue(voice, kFadeVolume, frame);
  voice.params[kFadeVolume].active = false;
  // If a first stop fades over frames 0 to 1000 and a second one of 2000 frames comes at 500, the
  // level is 0.5 and falls to 0 at frame 2500.
  const double level = rampValue(voice.stopFade, frame);
  const int64_t end = frame + static_cast<int64_t>(fadeFrames + 0.5);
  voice.stopFade = FadeRamp{true, kCurveLinear, level, 0.0, frame, end, nullptr};
  voice.stopFrame = end;
  voice.endReason = reason;
  voice.phase = kPhaseFading;
  emitState(&voice, true, frame);
}

void Mixer::panic(int64_t frame, double fadeFrames, EndReason reason) {
  for (Voice& voice : voices) {
    if (!voice.inUse) continue;
    if (voice.started) {
      stopVoice(voice, frame, fadeFrames, reason);
    } else {
      finishVoice(voice, frame, kEndCancelled);
    }
  }
  // Commands stamped from this frame on go too, so none of them acts after the panic.
  stamped.dropFrom(frame);
  Event event;
  event.type = kEventPanic;
  event.at = msOf(frame);
  event.fadeMs = fadeFrames * 1000.0 / sampleRate;
  emit(event);
}

// Pauses with a short fade, or holds at once when nothing sounds yet. pauseEnd marks a fade under
// way and holdFrom a hold; voiceFrame turns the first into the second. Returns false if the voice
// is already pausing or held.
bool Mixer::pauseVoice(Voice& voice, int64_t frame) {
  if (voice.holdFrom >= 0) {
    if (voice.resumeAt < 0) return false;
    // A held voice waiting to resume simply loses its resume and stays held.
    voice.resumeAt = -1;
    return true;
  }
  if (voice.pauseEnd >= 0) return false;
  if (!voice.started || voice.startFrame > frame) {
    voice.holdFrom = std::max(now, frame);
    return true;
  }
  // 8 ms in whole frames: 384 at 48000 Hz, and 352.8 rounded to 353 at 44100 Hz. resumeVoice and
  // letGo use the same length.
  const int64_t fade = static_cast<int64_t>(sampleRate * 8 / 1000.0 + 0.5);
  // Starts from the present level, so pausing during a resume fade makes no jump.
  const double level = rampValue(voice.pauseFade, frame);
  voice.pauseFade = FadeRamp{true, kCurveLinear, level, 0.0, frame, frame + fade, nullptr};
  voice.pauseEnd = frame + fade;
  return true;
}

bool Mixer::resumeVoice(Voice& voice, int64_t frame) {
  const int64_t fade = static_cast<int64_t>(sampleRate * 8 / 1000.0 + 0.5);
  if (voice.pauseEnd < 0) {
    if (voice.holdFrom < 0 || voice.resumeAt >= 0) return false;
    // Never before the hold begins, so the held time letGo works out cannot be negative.
    voice.resumeAt = std::max(voice.holdFrom, frame);
    return true;
  }
  // Still fading out: turn the fade back up from where it is; the voice never holds.
  voice.pauseEnd = -1;
  const double level = rampValue(voice.pauseFade, frame);
  voice.pauseFade = FadeRamp{true, voice.pauseFade.curve, level, 1.0, frame, frame + fade, nullptr};
  return true;
}

void Mixer::letGo(Voice& voice, int64_t frame) {
  // The held time is cut out of the voice's timeline.
  const int64_t held = frame - voice.holdFrom;
  if (!voice.started) voice.startFrame += held;
  if (voice.stopFrame >= 0) voice.stopFrame += held;
  auto shift = [held](FadeRamp& ramp) {
    if (!ramp.active) return;
    ramp.startFrame += held;
    ramp.endFrame += held;
  };
  shift(voice.fadeIn);
  shift(voice.stopFade);
  for (FadeRamp& ramp : voice.params) shift(ramp);
  voice.holdFrom = -1;
  voice.resumeAt = -1;
  if (voice.started) {
    const int64_t fade = static_cast<int64_t>(sampleRate * 8 / 1000.0 + 0.5);
    voice.pauseFade = FadeRamp{true, kCurveLinear, 0.0, 1.0, frame, frame + fade, nullptr};
  } else {
    voice.pauseFade.active = false;
  }
}

void Mixer::cancelVoice(Voice& voice, int64_t frame, int32_t& count) {
  for (FadeRamp& ramp : voice.params) {
    // A fade already running is left to finish; only one still to start is withdrawn.
    if (ramp.active && ramp.startFrame > frame) {
      ramp.active = false;
      ++count;
    }
  }
  // This includes a stop already fading: switching its ramp off brings the voice back to its full
  // level.
  if (voice.stopFrame > frame) {
    voice.stopFrame = -1;
    voice.stopFade.active = false;
    ++count;
    if (voice.phase == kPhaseFading) {
      voice.phase = kPhasePlaying;
      emitState(&voice, true, frame);  // the host's last word on the cue was "fading"
    }
  }
  if (!voice.started && voice.startFrame > frame) {
    finishVoice(voice, frame, kEndCancelled);
    ++count;
  }
}

// Ends every voice still waiting for its start and leaves the sounding ones alone.
void Mixer::cancelUnstartedVoices() {
  for (Voice& voice : voices) {
    if (voice.inUse && !voice.started) finishVoice(voice, clock, kEndCancelled);
  }
}

} // namespace ku
