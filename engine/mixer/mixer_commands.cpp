// Mixer commands: what each command type does to the voices, buses and gains, and its
// acknowledgement. Runs on the audio thread (or the thread draining the ring while no block renders);
// never allocates, locks or waits.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>

#include "common/text.h"
#include "engine/mixer/mixer.h"
#include "media/stream_pool.h"

namespace ku {
namespace {

// A gain limited to 0..top; not a number gives 0.
double limitGain(double value, double top) {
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
  now = clock;

  switch (command.type) {
    case kCmdStart: {
      StartRefusal refusal = kStartNoVoice;
      const Voice* voice = startVoice(command, refusal);
      applied = voice != nullptr;
      voicesValue = activeVoiceCount();
      if (voice != nullptr) state = voice->phase;
      count = applied ? 0 : refusal;
      break;
    }
    case kCmdStop:
      if (Voice* voice = cueVoiceAt(command.cueId, at)) {
        applied = true;
        // A cue whose start has not come yet never sounds: it is cancelled whatever the stop's own
        // time. (A start waiting to replace a running voice is the cue's run from its frame on:
        // the stop is kept for it.)
        if (!voice->waiting && !voice->started && voice->startFrame > clock) {
          finishVoice(*voice, clock, kEndCancelled);
        } else if (at > clock) {
          applied = stamp(*voice, command, at, fadeFrames);
        } else {
          stopVoice(*voice, at, fadeFrames, kEndStopped);
        }
      }
      break;
    case kCmdStopAll:
      for (Voice& voice : voices) {
        if (!voice.inUse) continue;
        applied = true;
        if (voice.started || voice.startFrame <= at) {
          stopVoice(voice, at, fadeFrames, kEndStopped);
        } else {
          finishVoice(voice, at, kEndCancelled);
        }
      }
      break;
    case kCmdSeek:
      applySeek(command, at, applied, state, value);
      break;
    case kCmdCancel:
      for (Voice& voice : voices) {
        if (voice.inUse && std::strncmp(voice.cueId, command.cueId, sizeof voice.cueId - 1) == 0) {
          cancelVoice(voice, clock, count);
        }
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
      voicesValue = activeVoiceCount();
      panic(at, fadeFrames, command.reason);
      applied = true;
      break;
    case kCmdRelease:
      applied = applyRelease(command, at);
      voicesValue = activeVoiceCount();
      break;
    case kCmdPause:
      if (Voice* voice = cueVoiceAt(command.cueId, at)) {
        applied = at > clock ? stamp(*voice, command, at, fadeFrames) : pauseVoice(*voice, at);
        state = voice->phase;
      }
      break;
    case kCmdResume:
      if (Voice* voice = cueVoiceAt(command.cueId, at)) {
        applied = at > clock ? stamp(*voice, command, at, fadeFrames) : resumeVoice(*voice, at);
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
      if (command.auxSlot >= 0 && command.auxSlot < kAuxOutputs &&
          auxData.load(std::memory_order_acquire) != nullptr) {
        auxChannels[command.auxSlot] = std::clamp(command.auxChannels, 0, kMaxChannels);
        std::fill(std::begin(auxPeaks[command.auxSlot]), std::end(auxPeaks[command.auxSlot]), 0.0f);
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
  ack.active = activeVoiceCount() > 0;
  ack.playing = false;
  ack.at = msOf(clock);
  acked = ack;
}

void Mixer::applySeek(Command& command, int64_t at, bool& applied, VoicePhase& state, double& value) {
  if (Voice* voice = cueVoiceAt(command.cueId, at)) {
    state = voice->phase;
    if (at > clock) {
      // The reply tells where the seek lands on the region as it stands; the pad prepared for it
      // stays reserved until the seek is carried out.
      applied = stamp(*voice, command, at, 0.0);
      if (applied) {
        value = seekLanding(*voice, command.positionMs).ms;
        return;
      }
    } else {
      applied = true;
      value = seekVoice(*voice, command.positionMs);
    }
  }
  // The pad prepared for this seek is no longer reserved, whether or not the voice still exists.
  unpinSeekPad(streams, command);
}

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
  landing.frame = std::min(end, std::max(start, target));
  landing.ms = voice.sourceRate > 0 ? landing.frame * 1000.0 / voice.sourceRate : 0.0;
  return landing;
}

double Mixer::seekVoice(Voice& voice, double positionMs) {
  const SeekLanding landing = seekLanding(voice, positionMs);
  if (landing.slice >= 0) {
    const VoiceSlice& slice = voiceSlices[slotOf(voice)][landing.slice];
    voice.currentSlice = landing.slice;
    voice.slicePass = 0;
    voice.releaseRequested = false;
    voice.regionStart = slice.start;
    voice.regionEnd = slice.end;
  }
  const double old = voice.position;
  voice.position = landing.frame;
  beginJoin(voice, voice.started ? old : -1.0);
  if (voice.streamSlot >= 0) publishRegion(voice);
  return landing.ms;
}

bool Mixer::applyRelease(Command& command, int64_t at) {
  Voice* voice = cueVoiceAt(command.cueId, at);
  if (voice == nullptr) return false;
  if (at <= clock) return releaseVoice(*voice, command.hasEnd, command.endMs, command.stopAtSliceEnd);
  // What a release can do depends on how the voice loops, which nothing but a release changes: the
  // reply tells now whether it will act.
  const bool acts = voice->sliceCount > 0 ||
                    (command.stopAtSliceEnd ? voice->loopCount != 0
                                            : voice->loopCount != 0 && voice->length > 0);
  return acts && stamp(*voice, command, at, 0.0);
}

bool Mixer::releaseVoice(Voice& voice, bool hasEnd, double endMs, bool stopAtSliceEnd) {
  if (voice.sliceCount > 0) {
    voice.releaseRequested = true;
    voice.stopAtSliceEnd = stopAtSliceEnd;
    return true;
  }
  if (stopAtSliceEnd) {
    if (voice.loopCount == 0) return false;
    voice.loopCount = voice.loopsDone;  // ends at the end of the current pass
    return true;
  }
  if (voice.loopCount == 0 || voice.length <= 0) return false;
  int64_t end = voice.length;
  if (hasEnd) {
    const double lengthMs = static_cast<double>(voice.length) * 1000.0 / voice.sourceRate;
    const double clampedMs = endMs < 0.0 ? 0.0 : std::min(lengthMs, endMs);
    end = clampedMs > 0.0 ? static_cast<int64_t>(voice.sourceRate * clampedMs / 1000.0 + 0.5) : 0;
  }
  voice.regionStart = 0.0;
  voice.regionEnd = static_cast<double>(end);
  voice.loopCount = 0;
  voice.loopsDone = 0;
  if (voice.streamSlot >= 0) publishRegion(voice);
  if (end <= 0) finishVoice(voice, now, kEndComplete);
  return true;
}

bool Mixer::applyFade(Command& command, int64_t at) {
  Voice* voice = cueVoiceAt(command.cueId, at);
  const FadeParam k = command.param;
  if (voice == nullptr || k < kFadeVolume || k > kFadeRate) return false;
  if (at > clock) return stamp(*voice, command, at, 0.0);
  fadeVoice(*voice, k, command.curve, command.shape, command.value, command.durationMs, at);
  return true;
}

void Mixer::fadeVoice(Voice& voice, FadeParam k, Curve curve, const CurveTable& shape, double value,
                      double durationMs, int64_t at) {
  // A new fade starts from where the parameter stands, so fades chain without a jump.
  const double current = paramValue(voice, k, at);
  FadeRamp& ramp = voice.params[k];
  ramp.active = false;
  if (durationMs > 0.0) {
    ramp = FadeRamp{true, curve, current, value, at, at + framesOf(durationMs), nullptr};
    if (curve == kCurveCustom) {
      voiceCurves[slotOf(voice)][k] = shape;
      ramp.table = &voiceCurves[slotOf(voice)][k];
    }
    return;
  }
  double* bases[4] = {&voice.volume, &voice.pan, &voice.trim, &voice.rate};
  *bases[k] = value;
}

bool Mixer::stamp(Voice& voice, const Command& command, int64_t at, double fadeFrames) {
  StampedAction action;
  action.frame = at;
  action.voice = slotOf(voice);
  action.type = command.type;
  action.fadeFrames = fadeFrames;
  action.positionMs = command.positionMs;
  action.seekSlot = command.seekSlot;
  action.seekPad = command.seekPad;
  action.hasEnd = command.hasEnd;
  action.endMs = command.endMs;
  action.stopAtSliceEnd = command.stopAtSliceEnd;
  action.param = command.param;
  action.curve = command.curve;
  action.value = command.value;
  action.durationMs = command.durationMs;
  if (command.curve == kCurveCustom) action.shape = command.shape;
  return keep(action);
}

bool Mixer::keep(const StampedAction& action) {
  if (!stamped.add(action)) return false;
  Voice& voice = voices[action.voice];
  if (voice.nextStamped < 0 || action.frame < voice.nextStamped) voice.nextStamped = action.frame;
  return true;
}

void Mixer::runStamped(Voice& voice, int64_t frame) {
  const int32_t slot = slotOf(voice);
  deferFrame = frame;
  while (voice.inUse) {
    StampedAction* due = stamped.nextDue(slot, frame);
    if (due == nullptr) break;
    const StampedAction action = *due;
    stamped.remove(*due);
    now = frame;
    deferOrder = action.order;
    switch (action.type) {
      case kCmdStart:
        if (action.successor >= 0) {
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
        unpinPad(action.seekSlot, action.seekPad);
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
  deferOrder = BlockLog::kVoiceOrder;
  if (voice.inUse) noteNextStamped(voice);
}

int32_t Mixer::dropStamped(Voice& voice, bool fadesAndStopsOnly) {
  const int32_t slot = slotOf(voice);
  int32_t dropped = 0;
  for (StampedAction& action : stamped) {
    if (action.frame < 0 || action.voice != slot) continue;
    if (fadesAndStopsOnly && action.type != kCmdFade && action.type != kCmdStop) continue;
    if (action.type == kCmdSeek) unpinPad(action.seekSlot, action.seekPad);
    stamped.remove(action);
    ++dropped;
  }
  noteNextStamped(voice);
  return dropped;
}

void Mixer::noteNextStamped(Voice& voice) { voice.nextStamped = stamped.earliest(slotOf(voice)); }

void Mixer::unpinPad(int32_t slot, int32_t pad) {
  constexpr int32_t kPads = static_cast<int32_t>(std::extent_v<decltype(StreamSlot::pads)>);
  if (pad < 0 || pad >= kPads) return;
  if (StreamSlot* stream = streams.at(slot)) stream->pads[pad].pinned.store(false, std::memory_order_release);
}

bool Mixer::applyPatch(const Command& command) {
  if (command.patchSlot < 0 || command.patchSlot >= kBuses) return false;
  MixBus& bus = buses[command.patchSlot];
  const bool wasActive = bus.active;
  bus.active = command.patchEnabled;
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

void Mixer::stopVoice(Voice& voice, int64_t frame, double fadeFrames, EndReason reason) {
  if (voice.holdFrom >= 0) {
    finishVoice(voice, now, voice.started ? reason : kEndCancelled);
    return;
  }
  if (!voice.started) {
    finishVoice(voice, frame, reason == kEndStopped ? kEndCancelled : reason);
    return;
  }
  if (!(fadeFrames > 0.0)) {
    if (now >= frame) {
      finishVoice(voice, frame, reason);
    } else {
      voice.stopFrame = frame;
      voice.stopFade.active = false;
      voice.endReason = reason;
    }
    return;
  }
  // The volume stays where it stands; a second faded stop carries on from the level reached.
  voice.volume = paramValue(voice, kFadeVolume, frame);
  voice.params[kFadeVolume].active = false;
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
  Event event;
  event.type = kEventPanic;
  event.at = msOf(frame);
  event.fadeMs = fadeFrames * 1000.0 / sampleRate;
  emit(event);
}

bool Mixer::pauseVoice(Voice& voice, int64_t frame) {
  if (voice.holdFrom >= 0) {
    if (voice.resumeAt < 0) return false;
    voice.resumeAt = -1;
    return true;
  }
  if (voice.pauseEnd >= 0) return false;
  if (!voice.started || voice.startFrame > frame) {
    voice.holdFrom = std::max(now, frame);
    return true;
  }
  const int64_t fade = static_cast<int64_t>(sampleRate * 8 / 1000.0 + 0.5);
  const double level = rampValue(voice.pauseFade, frame);
  voice.pauseFade = FadeRamp{true, kCurveLinear, level, 0.0, frame, frame + fade, nullptr};
  voice.pauseEnd = frame + fade;
  return true;
}

bool Mixer::resumeVoice(Voice& voice, int64_t frame) {
  const int64_t fade = static_cast<int64_t>(sampleRate * 8 / 1000.0 + 0.5);
  if (voice.pauseEnd < 0) {
    if (voice.holdFrom < 0 || voice.resumeAt >= 0) return false;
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
    if (ramp.active && ramp.startFrame > frame) {
      ramp.active = false;
      ++count;
    }
  }
  if (voice.stopFrame > frame) {
    voice.stopFrame = -1;
    voice.stopFade.active = false;
    ++count;
    if (voice.phase == kPhaseFading) {
      voice.phase = kPhasePlaying;
      emitState(&voice, true, frame);  // the host's last word on the cue was "fading"
    }
  }
  if (voice.nextStamped >= 0) count += dropStamped(voice, true);
  if (!voice.started && voice.startFrame > frame) {
    finishVoice(voice, frame, kEndCancelled);
    ++count;
  }
}

void Mixer::cancelUnstartedVoices() {
  for (Voice& voice : voices) {
    if (voice.inUse && !voice.started) finishVoice(voice, clock, kEndCancelled);
  }
}

} // namespace ku
