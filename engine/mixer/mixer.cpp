// Mixer voices: configuration, the start and end of a voice, events and the hand-back of cache pins
// and stream slots.

#include "engine/mixer/mixer.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "common/text.h"
#include "media/decoded_cache.h"
#include "media/stream_pool.h"

namespace ku {

Mixer::Mixer(DecodedCache& cache, StreamPool& streams, SpscQueue<Event, 1024>& events,
             SpscQueue<ReclaimItem, 512>& reclaims)
    : cache(cache), streams(streams), events(events), reclaims(reclaims) {
  std::fill(std::begin(outputGains), std::end(outputGains), 1.0);
  std::fill(std::begin(outputGainsPrevious), std::end(outputGainsPrevious), 1.0);
}

void Mixer::configure(int32_t outChannels, int32_t rate) {
  channels = std::min(outChannels, kMaxChannels);
  if (channels < 2) channels = 1;
  const int32_t newRate = rate > 0 ? rate : 48000;
  // The clock keeps its time in ms across a rate change.
  if (newRate != sampleRate && sampleRate > 0 && clock > 0) {
    clock = std::llround(static_cast<double>(clock) * newRate / sampleRate);
  }
  sampleRate = newRate;
  joinFrames = static_cast<int32_t>(std::lround(sampleRate * 3 / 1000.0));
}

void Mixer::reset() {
  for (Voice& voice : voices) voice = Voice{};
  extendedVoices = 0;
  stamped.clear();
}

int64_t Mixer::framesOf(double ms) const {
  const double frames = ms * sampleRate / 1000.0 + 0.5;
  if (!(ms > 0.0)) return 0;
  // Far beyond any show; keeps frame arithmetic clear of int64 overflow.
  constexpr double kFarFrames = 4.0e18;
  if (frames >= kFarFrames) return static_cast<int64_t>(kFarFrames);
  return static_cast<int64_t>(frames);
}

int64_t Mixer::effectiveFrame(double whenMs) const { return std::max(clock, framesOf(whenMs)); }

double Mixer::paramValue(const Voice& voice, FadeParam param, int64_t frame) {
  const int32_t k = param >= kFadeVolume && param <= kFadeTrim ? param : kFadeRate;
  if (voice.params[k].active) return rampAt(voice.params[k], frame);
  switch (k) {
    case kFadeVolume: return voice.volume;
    case kFadePan: return voice.pan;
    case kFadeTrim: return voice.trim;
    default: return voice.rate;
  }
}

int32_t Mixer::activeVoiceCount() const {
  int32_t count = 0;
  for (const Voice& voice : voices) count += voice.inUse && !voice.waiting ? 1 : 0;
  return count;
}

Voice* Mixer::findVoice(const char* cueId) {
  for (Voice& voice : voices) {
    if (ofCue(voice, cueId) && !voice.waiting) return &voice;
  }
  return nullptr;
}

Voice* Mixer::cueVoiceAt(const char* cueId, int64_t frame) {
  // Each waiting start takes over at its frame; of two for one frame the later to come wins.
  Voice* found = findVoice(cueId);
  for (Voice& voice : voices) {
    if (!ofCue(voice, cueId) || !voice.waiting || voice.startFrame > frame) continue;
    if (found == nullptr || !found->waiting || voice.startFrame > found->startFrame ||
        (voice.startFrame == found->startFrame && voice.viewOrder > found->viewOrder)) {
      found = &voice;
    }
  }
  return found;
}

bool Mixer::cueHasVoice(const char* cueId) const {
  for (const Voice& voice : voices) {
    if (ofCue(voice, cueId)) return true;
  }
  return false;
}

Voice* Mixer::freeVoice() {
  for (Voice& voice : voices) {
    if (!voice.inUse) return &voice;
  }
  return nullptr;
}

StreamSlot* Mixer::streamOf(const Voice& voice) const {
  return voice.streamSlot >= 0 ? streams.at(voice.streamSlot) : nullptr;
}

// The error event of one run of a cue: its cue and run ids, a code and a sentence, at `frame`.
void Mixer::emitRunError(const char* cueId, const char* runId, const char* code, const char* message,
                         int64_t frame) {
  Event error;
  error.type = kEventError;
  copyStr(error.cueId, cueId);
  copyStr(error.runId, runId);
  error.hasCueId = true;
  error.hasRunId = true;
  copyStr(error.code, code);
  copyStr(error.message, message);
  error.at = msOf(frame);
  emit(error);
}

Voice* Mixer::startVoice(Command& command, StartRefusal& refusal) {
  refusal = kStartNoVoice;
  const int64_t at = effectiveFrame(command.whenMs);
  // A start stamped ahead while its cue has a voice waits, and at its frame replaces whatever run
  // of the cue plays then; a start due now replaces the cue's run at once.
  const bool waits = at > clock && cueHasVoice(command.cueId);
  Voice* previous = waits ? nullptr : findVoice(command.cueId);
  // Chosen while the cue's voice is still in use, as a start that waits chooses: a start sent
  // early and one sent on time take the same slot, so the voices sum in the same order.
  Voice* found = freeVoice();
  if (previous != nullptr) {
    finishVoice(*previous, clock, kEndReplaced);
    if (found == nullptr) found = previous;  // the one slot free is the one it left
  }
  if (found == nullptr) {
    emitRunError(command.cueId, command.runId, "limit", "no free voice", clock);
    reclaimResourcesForCommand(command);
    return nullptr;
  }

  Voice& voice = *found;
  const int32_t slot = slotOf(voice);
  const StartOptions& options = command.options;
  voice = Voice{};
  copyStr(voice.cueId, command.cueId);
  copyStr(voice.runId, command.runId);
  voice.inUse = true;
  voice.phase = kPhaseScheduled;
  voice.viewFrom = clock;
  voice.viewOrder = stamped.takeOrder();
  noteNextStamped(voice);  // what was stamped for the cue while it had a voice is this run's

  // Bind the source; the first match wins and whatever the command carries beyond it goes back.
  if (command.entry != nullptr) {
    voice.entry = command.entry;
    voice.samples = command.entry->samples.data();
    voice.frames = command.sourceFrames;
    voice.frameStride = command.entry->channels;
    voice.channels = std::min(command.sourceChannels, command.entry->channels);
    voice.sourceRate = command.sourceRate;
    voice.length = voice.frames;
    command.entry = nullptr;
  } else if (options.inputSlot >= 0) {
    voice.inputSlot = options.inputSlot;
    voice.channels = std::clamp(options.inputChannelCount, 0, kMaxChannels);
    std::copy(options.inputChannels, options.inputChannels + voice.channels, inputMaps[slot]);
    voice.sourceRate = sampleRate;
    voice.length = -1;
  } else if (command.streamSlot >= 0) {
    voice.streamSlot = command.streamSlot;
    command.streamSlot = -1;
    if (StreamSlot* stream = streams.at(voice.streamSlot)) {
      voice.streamBytes = stream->bytes();
      // Frames are read with the slot's layout: a voice never reads more channels than it holds.
      voice.channels = command.sourceChannels > 0 ? std::min(command.sourceChannels, stream->channels)
                                                  : stream->channels;
      voice.sourceRate = command.sourceRate > 0 ? command.sourceRate : stream->sampleRate;
    } else {
      voice.channels = command.sourceChannels > 0 ? command.sourceChannels : 2;
      voice.sourceRate = command.sourceRate > 0 ? command.sourceRate : sampleRate;
    }
    voice.length = command.sourceFrames;
  }
  voice.channels = std::min(voice.channels, kMaxChannels);
  holdSeekPins(command, &voice);
  reclaimResourcesForCommand(command);

  if (voice.channels < 1 || voice.sourceRate < 1) {
    emitRunError(command.cueId, command.runId, "decode", "start had no usable source", clock);
    releaseSeekHolds(voice, std::numeric_limits<int64_t>::max());
    reclaim(voice);
    voice.inUse = false;
    return nullptr;
  }

  const VoicePlan plan =
      planVoice(options, voice.sourceRate, voice.length >= 0 ? static_cast<double>(voice.length) : 1e18,
                voice.inputSlot >= 0, voiceSlices[slot]);
  voice.regionStart = plan.regionStart;
  voice.regionEnd = plan.regionEnd;
  voice.position = plan.position;
  voice.sliceCount = plan.sliceCount;
  voice.currentSlice = plan.currentSlice;

  if (StreamSlot* stream = streamOf(voice)) {
    publishRegion(voice);
    const auto first = static_cast<int64_t>(std::floor(voice.position));
    const int64_t read = stream->ring.consumed();
    if (first < read || first >= read + stream->ring.capacity()) requestStreamSeek(voice, first);
  }

  voice.loopCount = options.loopCount;
  voice.volume = options.volume;
  voice.pan = options.pan;
  voice.trim = options.trim;
  voice.rate = options.rate > 0.0 ? options.rate : 1.0;
  voice.defaultRouting = options.defaultRouting;
  voice.bus = options.patch >= 0 && options.patch < kBuses ? options.patch : -1;
  indexRouting(voice, options.crosspoints, options.crosspointCount);
  voice.startFrame = at;

  if (options.fadeInDuration > 0.0) {
    voice.fadeIn = FadeRamp{true, kCurveLinear, 0.0, 1.0, voice.startFrame,
                            voice.startFrame + framesOf(options.fadeInDuration), nullptr};
    if (options.fadeInShape.count >= 2) {
      voiceCurves[slot][4] = options.fadeInShape;
      voice.fadeIn.curve = kCurveCustom;
      voice.fadeIn.table = &voiceCurves[slot][4];
    }
  }

  if (waits && !waitToReplace(voice, at)) {
    // No room to keep the replacement: the start fails and the cue's voice plays on.
    emitRunError(command.cueId, command.runId, "limit", kStampedTableFullText, clock);
    refusal = kStartStampedFull;
    releaseSeekHolds(voice, std::numeric_limits<int64_t>::max());
    reclaim(voice);
    voice.inUse = false;
    return nullptr;
  }
  voice.extended = voice.bus >= 0 || voice.inputSlot >= 0 || voice.sliceCount > 0;
  if (voice.extended) ++extendedVoices;
  if (!voice.waiting) emitState(&voice, true, clock);
  return &voice;
}

bool Mixer::waitToReplace(Voice& voice, int64_t at) {
  if (stamped.freeRecords() < 2) return false;
  const int32_t slot = slotOf(voice);
  StampedAction replacement;
  replacement.frame = at;
  replacement.type = kCmdStart;
  replacement.successor = slot;
  copyStr(replacement.cueId, voice.cueId);
  StampedAction intoView;
  intoView.frame = at;
  intoView.type = kCmdStart;
  intoView.voice = slot;
  // In this order: the run of that moment ends before the new one comes into view, and what
  // the two raise is sent in that order.
  stamped.add(replacement);
  stamped.add(intoView);
  voice.waiting = true;
  voice.viewFrom = at;
  voice.viewOrder = intoView.order;
  noteStamped(replacement);
  noteNextStamped(voice);
  return true;
}

void Mixer::beginVoice(Voice& voice, int64_t frame) {
  voice.started = true;
  if (voice.regionStart >= voice.regionEnd) {
    finishVoice(voice, frame, kEndComplete);
    return;
  }
  voice.phase = kPhasePlaying;
  emitState(&voice, true, frame);
}

void Mixer::finishVoice(Voice& voice, int64_t frame, EndReason reason) {
  if (voice.waiting) {
    // Ending before its frame: it replaces nothing; what was stamped for the cue stays the cue's.
    stamped.dropWaitingStart(slotOf(voice));
    voice.waiting = false;
  }
  voice.nextStamped = -1;
  // Before the hand-back: the pads held for seeks are let go while the slot is still this voice's.
  releaseSeekHolds(voice, std::numeric_limits<int64_t>::max());
  Event ended;
  ended.type = kEventEnded;
  copyStr(ended.cueId, voice.cueId);
  copyStr(ended.runId, voice.runId);
  ended.hasCueId = true;
  ended.hasRunId = true;
  ended.reason = reason;
  ended.loopsCompleted = voice.loopsDone;
  ended.at = msOf(frame);
  emit(ended);

  reclaim(voice);
  voice.inUse = false;
  voice.phase = kPhaseEnded;
  voice.samples = nullptr;
  voice.entry = nullptr;
  voice.streamSlot = -1;
  voice.endReason = reason;
  if (voice.extended) {
    voice.extended = false;
    --extendedVoices;
  }

  BlockLog::Item item;
  item.event.type = kEventState;
  item.event.at = msOf(frame);
  item.event.active = activeVoiceCount() > 0;
  item.event.playing = false;
  item.event.state = kPhaseNone;
  // Which voices are still in view depends on the frame order: settled when the log is sent.
  item.endState = true;
  log(item);
}

void Mixer::emit(const Event& event) {
  BlockLog::Item item;
  item.event = event;
  log(item);
}

void Mixer::log(BlockLog::Item& item) {
  if (deferring) {
    item.frame = deferFrame;
    item.order = deferOrder;
    // The log has room for the worst block; were it ever full, the item goes out at once rather
    // than not at all.
    if (blockLog.add(item)) return;
  }
  if (!item.isEvent) {
    pushReclaim(item.handBack.streamSlot, item.handBack.entry);
  } else if (!events.push(item.event)) {
    eventsDropped.fetch_add(1, std::memory_order_relaxed);  // a full queue drops it
  }
}

void Mixer::emitState(const Voice* voice, bool playing, int64_t frame, bool intoView) {
  Event state;
  state.type = kEventState;
  if (voice != nullptr) {
    copyStr(state.cueId, voice->cueId);
    copyStr(state.runId, voice->runId);
    state.hasCueId = true;
    state.hasRunId = true;
    state.state = voice->phase;
  }
  state.playing = playing;
  state.active = activeVoiceCount() > 0;
  state.at = msOf(frame);
  BlockLog::Item item;
  item.event = state;
  item.intoView = intoView;
  log(item);
}

void Mixer::reclaim(Voice& voice) {
  handBack(voice.streamSlot, voice.entry);
  voice.streamSlot = -1;
  voice.entry = nullptr;
}

void Mixer::reclaimResourcesForCommand(Command& command) {
  unpinSeekPads(streams, command);  // a refused start's pads for the seeks of its cue
  handBack(command.streamSlot, command.entry);
  command.streamSlot = -1;
  command.entry = nullptr;
}

void Mixer::handBack(int32_t slot, CacheEntry* entry) {
  if (slot < 0 && entry == nullptr) return;
  BlockLog::Item item;
  item.isEvent = false;
  item.handBack = ReclaimItem{slot, entry};
  log(item);
}

void Mixer::pushReclaim(int32_t slot, CacheEntry* entry) {
  static_assert(StreamPool::kSlots <= static_cast<int32_t>(sizeof(overflowReclaims) * 8),
                "the overflow mask has a bit for every stream slot");
  if (reclaims.push(ReclaimItem{slot, entry})) return;
  if (slot >= 0) {
    if (pendingCount < kVoices) {
      pendingReclaims[pendingCount++] = slot;
    } else if (slot < StreamPool::kSlots) {
      overflowReclaims |= 1u << slot;
    }
  }
  // Dropping a pin only decrements a counter: safe here, and the entry must not wait.
  if (entry != nullptr) cache.release(entry);
}

void Mixer::retryReclaims() {
  int32_t sent = 0;
  while (sent < pendingCount && reclaims.push(ReclaimItem{pendingReclaims[sent], nullptr})) ++sent;
  if (sent > 0) {
    std::copy(pendingReclaims + sent, pendingReclaims + pendingCount, pendingReclaims);
    pendingCount -= sent;
  }
  // The overflow slots ended after every slot of the list.
  while (pendingCount == 0 && overflowReclaims != 0) {
    const int32_t slot = __builtin_ctz(overflowReclaims);
    if (!reclaims.push(ReclaimItem{slot, nullptr})) break;
    overflowReclaims &= overflowReclaims - 1;
  }
}

void Mixer::flushLog() {
  blockLog.sort();
  // Voices in view after each voice-less state event, in frame order: those in view after the
  // block, plus the ends still to come, less the voices still to come into view.
  int32_t endsLeft = 0;
  int32_t viewsLeft = 0;
  for (int32_t i = 0; i < blockLog.size(); ++i) {
    endsLeft += blockLog.at(i).endState ? 1 : 0;
    viewsLeft += blockLog.at(i).intoView ? 1 : 0;
  }
  const int32_t inViewAfter = activeVoiceCount();
  for (int32_t i = 0; i < blockLog.size(); ++i) {
    BlockLog::Item& item = blockLog.at(i);
    if (!item.isEvent) {
      pushReclaim(item.handBack.streamSlot, item.handBack.entry);
      continue;
    }
    if (item.intoView) --viewsLeft;
    if (item.endState) item.event.active = inViewAfter + --endsLeft - viewsLeft > 0;
    if (!events.push(item.event)) eventsDropped.fetch_add(1, std::memory_order_relaxed);
  }
  blockLog.clear();
}

void Mixer::indexRouting(Voice& voice, const Crosspoint* crosspoints, int32_t count) {
  const int32_t n = std::clamp(count, 0, kMaxCrosspoints);
  auto valid = [&voice](const Crosspoint& c) { return crosspointFault(c, voice.channels) == kCrosspointSounds; };
  int32_t perOutput[kMaxChannels] = {};
  for (int32_t i = 0; i < n; ++i) {
    if (valid(crosspoints[i])) ++perOutput[crosspoints[i].outputChannel];
  }
  voice.routeStart[0] = 0;
  for (int32_t k = 0; k < kMaxChannels; ++k) voice.routeStart[k + 1] = voice.routeStart[k] + perOutput[k];
  int32_t next[kMaxChannels];
  std::copy(voice.routeStart, voice.routeStart + kMaxChannels, next);
  for (int32_t i = 0; i < n; ++i) {
    const Crosspoint& c = crosspoints[i];
    if (valid(c)) voice.routes[next[c.outputChannel]++] = VoiceRoute{c.inputChannel, c.gain};
  }
}

} // namespace ku
