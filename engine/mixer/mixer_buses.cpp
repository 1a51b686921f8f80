// Closing a block: the patch buses, the master gain and the output-channel gains with their ramps,
// peak meters; the extra outputs' buffers; the published snapshots.

#include <algorithm>
#include <cmath>

#include "engine/mixer/mixer.h"

namespace ku {
namespace {

// A gain going from `from` to `to` across an n-frame block, at frame k: the last frame has the
// target exactly, and an unchanged gain is used as it is.
inline double rampGain(double from, double to, int32_t k, int32_t n) {
  // The step counts from k + 1, so the block opens one step past `from`, the gain the previous
  // block ended on. From 0 to 1 over 4 frames gives 0.25, 0.5, 0.75, and then exactly 1 through
  // this return, free of rounding.
  if (from == to || k + 1 == n) return to;
  return from + (to - from) * (k + 1) / n;
}

// Scales an interleaved block by the master ramp (skipping frames whose gain is exactly 1) and
// records the peaks of its first `metered` channels.
void scaleAndMeter(float* data, int32_t frames, int32_t stride, double from, double to,
                   float* peaks, int32_t metered) {
  for (int32_t k = 0; k < frames; ++k) {
    float* frame = data + static_cast<int64_t>(k) * stride;
    const double g = rampGain(from, to, k, frames);
    if (g != 1.0) {
      for (int32_t i = 0; i < stride; ++i) frame[i] = static_cast<float>(frame[i] * g);
    }
    // Peaks are taken after the gain and only ever rise here, so the caller clears them before
    // each block.
    for (int32_t i = 0; i < metered; ++i) peaks[i] = std::max(peaks[i], std::fabs(frame[i]));
  }
}

} // namespace

void Mixer::prepareBuses() {
  // Request threads may race to get here; call_once lets one allocate while the others wait for
  // it.
  std::call_once(busPrepared, [this] {
    busBuffer.assign(static_cast<size_t>(kBuses * kRegionFloats), 0.0f);
    // Stored last, with release: a reader that loads a non-null pointer with acquire also sees the
    // zeroed buffer. Resizing the vector after this would leave the pointer dangling.
    busData.store(busBuffer.data(), std::memory_order_release);
  });
}

void Mixer::prepareAux() {
  std::call_once(auxPrepared, [this] {
    auxBuffer.assign(static_cast<size_t>(kAuxOutputs * kRegionFloats), 0.0f);
    auxData.store(auxBuffer.data(), std::memory_order_release);
  });
}

float* Mixer::auxBlock(int32_t index) const {
  float* data = auxData.load(std::memory_order_acquire);
  if (data == nullptr || index < 0 || index >= kAuxOutputs) return nullptr;
  // Blocks start at a fixed spacing of kRegionFloats whatever the output's channel count. Within a
  // block the frames are packed at that output's own count.
  return data + index * kRegionFloats;
}

void Mixer::mixBuses(float* out, int32_t frames, int32_t outChannels) {
  if (activeBuses == 0) return;
  float* data = busData.load(std::memory_order_acquire);
  if (data == nullptr) return;
  for (int32_t b = 0; b < kBuses; ++b) {
    MixBus& bus = buses[b];
    const int32_t c = bus.channels;
    if (!bus.active || c <= 0) continue;
    std::fill(bus.peaks, bus.peaks + c, 0.0f);
    // A bus whose extra output has gone plays to the main output.
    float* target = out;
    int32_t stride = outChannels;
    // The stride changes together with the target, because the extra output's frames are as wide
    // as its own channel count.
    if (bus.aux >= 0 && auxChannels[bus.aux] > 0 && auxBlock(bus.aux) != nullptr) {
      target = auxBlock(bus.aux);
      stride = auxChannels[bus.aux];
    }
    const float* source = data + b * kRegionFloats;
    for (int32_t k = 0; k < frames; ++k) {
      const double g = rampGain(bus.previousGain, bus.gain, k, frames);
      const float* in = source + static_cast<int64_t>(k) * c;
      float* to = target + static_cast<int64_t>(k) * stride;
      for (int32_t i = 0; i < c; ++i) {
        const auto v = static_cast<float>(in[i] * g);
        // Metered after the bus gain but before the destination is looked up, so a bus channel
        // that goes nowhere still shows its level.
        bus.peaks[i] = std::max(bus.peaks[i], std::fabs(v));
        const int32_t d = bus.destinations[i];
        // Destinations are checked against the target really used: channel 5 is dropped when the
        // target has only 2 channels. The sum lets several bus channels, or several buses, share
        // one destination.
        if (d >= 0 && d < stride) to[d] += v;
      }
    }
    // The next block's ramp starts from here, so an unchanged gain is then applied flat.
    bus.previousGain = bus.gain;
  }
}

void Mixer::masterAux(int32_t frames, double from, double to) {
  for (int32_t a = 0; a < kAuxOutputs; ++a) {
    const int32_t c = auxChannels[a];
    float* block = auxBlock(a);
    if (c <= 0 || block == nullptr) continue;
    std::fill(auxPeaks[a], auxPeaks[a] + c, 0.0f);
    scaleAndMeter(block, frames, c, from, to, auxPeaks[a], c);
  }
}

void Mixer::applyMaster(float* out, int32_t frames, int32_t outChannels) {
  // Kept in a member because writeSnapshot reads it later. Output channels past kMaxChannels are
  // still scaled, but not metered.
  meterChannels = std::min(outChannels, kMaxChannels);
  std::fill(outputPeaks, outputPeaks + meterChannels, 0.0f);
  // Output-channel gains apply to the main output only.
  if (auxEnabled) masterAux(frames, masterPrevious, masterGain);
  if (outputGainsUnity) {
    scaleAndMeter(out, frames, outChannels, masterPrevious, masterGain, outputPeaks, meterChannels);
    // Moves on only once the extra outputs and the main output are both scaled, since both ramp
    // from the old value.
    masterPrevious = masterGain;
    return;
  }
  for (int32_t k = 0; k < frames; ++k) {
    float* frame = out + static_cast<int64_t>(k) * outChannels;
    const double m = rampGain(masterPrevious, masterGain, k, frames);
    for (int32_t i = 0; i < outChannels; ++i) {
      // The two ramps multiply frame by frame. With the master going 1 to 0.5 and a channel 0 to 1
      // over 4 frames, frame 1 gets 0.75 x 0.5 = 0.375.
      const double g =
          i >= kMaxChannels ? m : m * rampGain(outputGainsPrevious[i], outputGains[i], k, frames);
      frame[i] = static_cast<float>(frame[i] * g);
      if (i < meterChannels) outputPeaks[i] = std::max(outputPeaks[i], std::fabs(frame[i]));
    }
  }
  masterPrevious = masterGain;
  std::copy(std::begin(outputGains), std::end(outputGains), outputGainsPrevious);
  // Judged after the ramp, so a block that brings the gains back to 1 still ramps here and the
  // next one takes the short path. Code that changes `outputGains` has to clear this flag, or the
  // change is not heard.
  outputGainsUnity = std::all_of(std::begin(outputGains), std::end(outputGains),
                                 [](double g) { return g == 1.0; });
}

void Mixer::loseAux(int32_t index) {
  if (index < 0 || index >= kAuxOutputs || auxChannels[index] <= 0) return;
  for (Voice& voice : voices) {
    // Runs before the channel count is cleared below. Voices waiting out of view are in use too,
    // so they are ended as well.
    if (voice.inUse && voice.bus >= 0 && buses[voice.bus].aux == index) {
      finishVoice(voice, clock, voice.started ? kEndDeviceLost : kEndCancelled);
    }
  }
  // From here on mixBuses finds no channels for this output and sends its buses to the main one.
  auxChannels[index] = 0;
  std::fill(std::begin(auxPeaks[index]), std::end(auxPeaks[index]), 0.0f);
  auxEnabled = std::any_of(std::begin(auxChannels), std::end(auxChannels), [](int32_t c) { return c > 0; });
}

void Mixer::snapshotVoice(const Voice& voice, VoiceSnapshot& snapshot) const {
  std::copy(std::begin(voice.cueId), std::end(voice.cueId), snapshot.cueId);
  std::copy(std::begin(voice.runId), std::end(voice.runId), snapshot.runId);
  snapshot.phase = voice.phase;
  // Guards the divisions by the source rate below.
  const bool timed = voice.sourceRate >= 1;
  snapshot.elapsedMs = timed ? voice.position * 1000.0 / voice.sourceRate : 0.0;
  // An unknown length (-1) is reported as duration 0, which also makes the fraction 0.
  snapshot.durationMs =
      timed && voice.length >= 0 ? static_cast<double>(voice.length) * 1000.0 / voice.sourceRate : 0.0;
  snapshot.fraction =
      snapshot.durationMs > 0.0 ? std::min(1.0, snapshot.elapsedMs / snapshot.durationMs) : 0.0;
  snapshot.runFraction = snapshot.fraction;
  const double length = voice.regionEnd - voice.regionStart;
  // Sliced voices and voices without repeats keep the plain fraction of the file.
  if (voice.sliceCount == 0 && voice.loopCount != 0 && length > 0.0) {
    const double played = voice.position - voice.regionStart;
    if (voice.loopCount < 0) {
      // An endless loop has no total, so this shows progress through the current pass.
      snapshot.runFraction = std::clamp(played / length, 0.0, 1.0);
    } else {
      // The first pass counts too: with loopCount 2, a region of 1000 frames, one loop done and
      // 500 frames played, the result is (1000 + 500) / 3000 = 0.5.
      const double total = (voice.loopCount + 1.0) * length;
      snapshot.runFraction =
          total > 0.0 ? std::clamp((voice.loopsDone * length + played) / total, 0.0, 1.0) : 1.0;
    }
  }
  snapshot.startedAtMs = msOf(voice.startFrame);
  snapshot.loopsCompleted = voice.loopsDone;
  snapshot.playing = voice.inUse;
  snapshot.streamBytes = voice.streamBytes;
  const bool sliced = voice.sliceCount > 0;
  snapshot.sliceIndex = sliced ? voiceSlices[slotOf(voice)][voice.currentSlice].index : -1;
  // Counted from 1 for the host, leaving 0 to mean that the voice has no slices.
  snapshot.slicePass = sliced ? voice.slicePass + 1 : 0;
}

void Mixer::writeSnapshot(MixSnapshot& scratch, SnapshotCell<MixSnapshot>& cell, double clockMs,
                          uint64_t framesRendered) {
  scratch.clockMs = clockMs;
  scratch.framesRendered = framesRendered;
  scratch.activeVoices = 0;
  scratch.streamingVoices = 0;
  scratch.voiceCount = 0;
  scratch.anyVoice = false;
  for (const Voice& voice : voices) {
    if (!voice.inUse) continue;
    // A start waiting to replace its cue's voice is not listed until it does, but the engine is
    // not idle while it waits.
    scratch.anyVoice = true;
    if (voice.waiting) continue;
    // Entries are packed in slot order, so an index in the snapshot is not a voice slot.
    snapshotVoice(voice, scratch.voices[scratch.voiceCount++]);
    ++scratch.activeVoices;
    if (voice.streamSlot >= 0) ++scratch.streamingVoices;
  }
  scratch.underruns = underruns.load(std::memory_order_relaxed);
  scratch.outputChannels = meterChannels;
  for (int32_t i = 0; i < kMaxChannels; ++i) {
    // The scratch is reused, so unmetered channels are zeroed rather than left with old peaks.
    scratch.outputPeaks[i] = i < meterChannels ? outputPeaks[i] : 0.0f;
  }
  scratch.masterGain = masterGain;
  cell.publish(scratch);
}

void Mixer::writeOptionalMeters(OptionalMeters& scratch, SnapshotCell<OptionalMeters>& cell) {
  const bool on = activeBuses > 0 || auxEnabled;
  // After the last bus and extra output go, one more publish replaces the old meters with cleared
  // ones; after that nothing is sent until something is active again.
  if (!on && !metersWereActive) return;
  for (int32_t b = 0; b < kBuses; ++b) {
    const MixBus& bus = buses[b];
    scratch.busChannels[b] = bus.active ? bus.channels : 0;
    for (int32_t i = 0; i < kMaxChannels; ++i) {
      scratch.busPeaks[b][i] = bus.active && i < bus.channels ? bus.peaks[i] : 0.0f;
    }
  }
  for (int32_t a = 0; a < kAuxOutputs; ++a) {
    scratch.auxChannels[a] = auxChannels[a];
    for (int32_t i = 0; i < kMaxChannels; ++i) {
      scratch.auxPeaks[a][i] = i < auxChannels[a] ? auxPeaks[a][i] : 0.0f;
    }
  }
  cell.publish(scratch);
  metersWereActive = on;
}

} // namespace ku
