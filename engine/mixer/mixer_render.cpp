// Voice rendering: the decisions of each voice at each frame, reading decoded, streamed and live
// sources with linear interpolation, gains, pan law and routing, loops, slices, the crossfades that
// smooth every jump of the read position, and what a streamed voice writes back to its slot.
//
// Everything here runs on the audio thread and never allocates, locks or waits. The frame path
// (voiceFrame, mixVoiceFrame) is the rule; the block path (renderVoice, blockRun, mixRun) covers
// the runs of frames in which no decision fires, with the same arithmetic in the same order.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "common/text.h"
#include "devices/input_feeds.h"
#include "engine/mixer/mixer.h"
#include "media/stream_pool.h"

namespace ku {
namespace {

constexpr double kPi = 3.14159265358979323846;
// Two frames closer than this in every channel join without a crossfade.
constexpr double kJoinThreshold = 1.0 / 1024.0;

// floor() for the read positions: exact, and without a library call on the hot path.
inline int64_t floorToFrame(double x) {
  const auto i = static_cast<int64_t>(x);
  return static_cast<double>(i) > x ? i - 1 : i;
}

// A read position that floorToFrame can convert without overflow; anything else reads nothing.
inline bool readable(double x) { return x >= -9.0e18 && x < 9.0e18; }

inline bool padHolds(const StreamPad& pad, int64_t frame) {
  return pad.state.load(std::memory_order_acquire) == StreamPad::kReady && frame >= pad.startFrame &&
         frame < pad.startFrame + pad.filledFrames;
}

// Left and right factors of the pan law at pan p: equal power for a mono source, a balance control
// (the near side stays at full level) for every other source.
inline void panLaw(double pan, bool mono, double& left, double& right) {
  const double p = pan < -1.0 ? -1.0 : (pan > 1.0 ? 1.0 : pan);
  if (mono) {
    left = std::cos((p + 1.0) * (kPi / 4));
    right = std::sin((p + 1.0) * (kPi / 4));
  } else if (p <= 0.0) {
    left = 1.0;
    right = std::sin((p + 1.0) * (kPi / 2));
  } else {
    left = std::cos(p * (kPi / 2));
    right = 1.0;
  }
}

// One read frame of a voice added into n output channels with gain g: default routing (with the
// pan factors on the first two outputs) or the voice's crosspoints (no pan).
inline void addFrame(const Voice& voice, const float* frame, double g, double left, double right,
                     float* out, int32_t n) {
  if (voice.defaultRouting) {
    double s = frame[0];
    s *= left;
    out[0] += static_cast<float>(s * g);
    if (n >= 2) {
      double r = frame[voice.channels == 1 ? 0 : 1];
      r *= right;
      out[1] += static_cast<float>(r * g);
    }
    const int32_t plain = std::min(n, voice.channels);
    for (int32_t i = 2; i < plain; ++i) out[i] += static_cast<float>(static_cast<double>(frame[i]) * g);
    return;
  }
  for (int32_t i = 0; i < n; ++i) {
    const int32_t begin = voice.routeStart[i];
    const int32_t end = voice.routeStart[i + 1];
    if (begin == end) continue;
    double s = 0.0;
    for (int32_t r = begin; r < end; ++r) {
      s += static_cast<double>(voice.routes[r].gain) * frame[voice.routes[r].sourceChannel];
    }
    out[i] += static_cast<float>(s * g);
  }
}

// The hot loops below are compiled twice, for AVX2 and for the baseline instruction set, and the
// AVX2 build runs where the processor has it. The choice is made once at start-up rather than by
// the dynamic loader, which runs its choosers before any sanitizer runtime is ready. Both builds do
// the same IEEE operations in the same order (no fused multiply-add), so they give the same bits as
// the frame path.
#define OSTREL_LOOP_BODY inline __attribute__((always_inline))
#define OSTREL_AVX2 __attribute__((target("avx2")))

const bool g_hasAvx2 = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}();

// The linear part of a ramp: from + delta x ((first + i) / span) for i < count, stored or multiplied
// into dst. The numerators are whole numbers far below 2^53, so first + i is exact.
OSTREL_LOOP_BODY void linearRampBody(double* dst, int32_t count, double first, double span, double from,
                                     double delta, bool multiply) {
  if (multiply) {
    for (int32_t i = 0; i < count; ++i) dst[i] *= from + delta * ((first + static_cast<double>(i)) / span);
  } else {
    for (int32_t i = 0; i < count; ++i) dst[i] = from + delta * ((first + static_cast<double>(i)) / span);
  }
}

OSTREL_AVX2 void linearRampAvx2(double* dst, int32_t count, double first, double span, double from,
                                double delta, bool multiply) {
  linearRampBody(dst, count, first, span, from, delta, multiply);
}

void linearRampBase(double* dst, int32_t count, double first, double span, double from, double delta,
                    bool multiply) {
  linearRampBody(dst, count, first, span, from, delta, multiply);
}

void linearRamp(double* dst, int32_t count, double first, double span, double from, double delta,
                bool multiply) {
  (g_hasAvx2 ? linearRampAvx2 : linearRampBase)(dst, count, first, span, from, delta, multiply);
}

// The common voice: a mono or stereo source read frame after frame (rate 1 at the output rate) into
// two output channels with default routing, per-frame gains or one gain.
template <int32_t Channels, bool Varies>
OSTREL_LOOP_BODY void twoOutputLoop(const float* src, float* out, int32_t frames, const double* gains,
                                    double gain, double left, double right) {
  int32_t k = 0;
  if constexpr (Channels == 2) {
    // Two frames at a time: four consecutive samples with the factors left, right, left, right.
    for (; k + 2 <= frames; k += 2) {
      const double g0 = Varies ? gains[k] : gain;
      const double g1 = Varies ? gains[k + 1] : gain;
      const float* s = src + 2 * k;
      float* o = out + 2 * k;
      o[0] += static_cast<float>(static_cast<double>(s[0]) * left * g0);
      o[1] += static_cast<float>(static_cast<double>(s[1]) * right * g0);
      o[2] += static_cast<float>(static_cast<double>(s[2]) * left * g1);
      o[3] += static_cast<float>(static_cast<double>(s[3]) * right * g1);
    }
  }
  for (; k < frames; ++k) {
    const double g = Varies ? gains[k] : gain;
    double s = src[k * Channels];
    s *= left;
    out[2 * k] += static_cast<float>(s * g);
    double r = src[k * Channels + Channels - 1];
    r *= right;
    out[2 * k + 1] += static_cast<float>(r * g);
  }
}

template <int32_t Channels>
OSTREL_LOOP_BODY void twoOutputBody(const float* src, float* out, int32_t frames, const double* gains,
                                    double gain, double left, double right) {
  if (gains != nullptr) {
    twoOutputLoop<Channels, true>(src, out, frames, gains, gain, left, right);
  } else {
    twoOutputLoop<Channels, false>(src, out, frames, gains, gain, left, right);
  }
}

template <int32_t Channels>
OSTREL_AVX2 void twoOutputAvx2(const float* src, float* out, int32_t frames, const double* gains,
                               double gain, double left, double right) {
  twoOutputBody<Channels>(src, out, frames, gains, gain, left, right);
}

template <int32_t Channels>
void twoOutputBase(const float* src, float* out, int32_t frames, const double* gains, double gain,
                   double left, double right) {
  twoOutputBody<Channels>(src, out, frames, gains, gain, left, right);
}

template <int32_t Channels>
void twoOutputRun(const float* src, float* out, int32_t frames, const double* gains, double gain,
                  double left, double right) {
  (g_hasAvx2 ? twoOutputAvx2<Channels> : twoOutputBase<Channels>)(src, out, frames, gains, gain, left, right);
}

// Frames from `frame` on (at most count) over which an active ramp keeps the value it has at
// `frame`, written to value; 0 while the ramp is changing.
inline int64_t constantSpan(const FadeRamp& ramp, int64_t frame, int64_t count, double& value) {
  if (ramp.endFrame <= frame) {
    value = ramp.to;
    return count;
  }
  if (frame <= ramp.startFrame) {
    value = ramp.from;
    return std::min(count, std::min(ramp.startFrame, ramp.endFrame - 1) - frame + 1);
  }
  return 0;
}

// The ramp's values at frames [frame, frame + count), stored into dst or multiplied into it; the
// same arithmetic as rampAt, frame by frame.
template <bool Multiply>
void fillRamp(const FadeRamp& ramp, int64_t frame, int64_t count, double* dst) {
  auto put = [dst](int64_t k, double v) {
    if constexpr (Multiply) {
      dst[k] *= v;
    } else {
      dst[k] = v;
    }
  };
  const int64_t toFrom = std::clamp<int64_t>(ramp.endFrame - frame, 0, count);
  const int64_t fromUntil = std::clamp<int64_t>(ramp.startFrame - frame + 1, 0, toFrom);
  int64_t k = 0;
  for (; k < fromUntil; ++k) put(k, ramp.from);
  // Strictly inside the ramp: startFrame < frame + k < endFrame, so the span is at least 2.
  const double span = static_cast<double>(ramp.endFrame - ramp.startFrame);
  const double delta = ramp.to - ramp.from;
  const int64_t base = frame - ramp.startFrame;
  const bool linear = ramp.curve != kCurveSCurve && ramp.curve != kCurveLogarithmic &&
                      ramp.curve != kCurveCustom;
  if (linear) {
    if (k < toFrom) {
      linearRamp(dst + k, static_cast<int32_t>(toFrom - k), static_cast<double>(base + k), span, ramp.from,
                 delta, Multiply);
      k = toFrom;
    }
  } else {
    for (; k < toFrom; ++k) put(k, ramp.from + delta * shapeAt(ramp, static_cast<double>(base + k) / span));
  }
  for (; k < count; ++k) put(k, ramp.to);
}

enum class Layout { Mono, Stereo, Any };

// What a run needs: where the voice's frames lie and the hoisted per-run values.
struct SourceRun {
  const Voice* voice;
  const float* src;  // frame `origin` of the source; the frames up to stopAt follow it contiguously
  int64_t origin;
  int32_t channels;  // read and mixed
  int32_t stride;    // floats from one source frame to the next (at least `channels`)
  double step;
  double stopAt;  // the run ends once the position reaches it
  const double* gains;  // per frame, or null for the constant gain
  double gain;
  double left;
  double right;
  float* out;
  int32_t n;  // output channels of the target
  int64_t lastRead;  // out: the source frame read last (at the floor of the last position)
};

template <Layout L>
inline void putFrame(const SourceRun& run, const float* frame, double g, float* o) {
  if constexpr (L == Layout::Mono) {
    double s = frame[0];
    s *= run.left;
    o[0] += static_cast<float>(s * g);
    double r = frame[0];
    r *= run.right;
    o[1] += static_cast<float>(r * g);
  } else if constexpr (L == Layout::Stereo) {
    double s = frame[0];
    s *= run.left;
    o[0] += static_cast<float>(s * g);
    double r = frame[1];
    r *= run.right;
    o[1] += static_cast<float>(r * g);
    const int32_t plain = std::min(run.n, run.channels);
    for (int32_t i = 2; i < plain; ++i) o[i] += static_cast<float>(static_cast<double>(frame[i]) * g);
  } else {
    addFrame(*run.voice, frame, g, run.left, run.right, o, run.n);
  }
}

// Whole read positions and a whole step: every frame is a source frame as it stands, and the
// positions p0 + k x step are exact, so the frames before stopAt are counted up front.
template <Layout L, bool Varies>
int64_t runWhole(SourceRun& run, double& position, int64_t count) {
  const auto first = static_cast<int64_t>(position);
  const auto step = static_cast<int64_t>(run.step);
  const auto limit = static_cast<int64_t>(std::ceil(run.stopAt));
  const int64_t frames = std::min(count, (limit - first + step - 1) / step);
  run.lastRead = first + (frames - 1) * step;
  const float* a = run.src + (first - run.origin) * run.stride;
  if (L != Layout::Any && step == 1 && run.n == 2 && run.channels <= 2 && run.stride == run.channels) {
    // frames <= count, at most one block
    auto* loop = run.channels == 1 ? twoOutputRun<1> : twoOutputRun<2>;
    loop(a, run.out, static_cast<int32_t>(frames), run.gains, run.gain, run.left, run.right);
    position = static_cast<double>(first + frames);
    return frames;
  }
  const int64_t stride = step * run.stride;
  float* o = run.out;
  for (int64_t k = 0; k < frames; ++k) {
    putFrame<L>(run, a, Varies ? run.gains[k] : run.gain, o);
    a += stride;
    o += run.n;
  }
  position = static_cast<double>(first + frames * step);
  return frames;
}

// Fractional positions: each frame interpolates between two source frames (frame i + 1 exists:
// the run stops before the last frame it may read).
template <Layout L, bool Varies>
int64_t runInterpolated(SourceRun& run, double& position, int64_t count) {
  const int32_t c = run.channels;
  float frame[Mixer::kMaxChannels];
  double p = position;
  float* o = run.out;
  int64_t k = 0;
  while (k < count) {
    const auto i = static_cast<int64_t>(p);
    const double t = p - static_cast<double>(i);
    run.lastRead = i;
    const float* a = run.src + (i - run.origin) * run.stride;
    if (t > 0.0) {
      const float* b = a + run.stride;
      for (int32_t ch = 0; ch < c; ++ch) {
        frame[ch] = static_cast<float>(a[ch] + (static_cast<double>(b[ch]) - a[ch]) * t);
      }
    } else {
      std::memcpy(frame, a, sizeof(float) * static_cast<size_t>(c));
    }
    putFrame<L>(run, frame, Varies ? run.gains[k] : run.gain, o);
    o += run.n;
    p += run.step;
    ++k;
    if (p >= run.stopAt) break;
  }
  position = p;
  return k;
}

template <Layout L>
int64_t runSource(SourceRun& run, double& position, int64_t count, bool whole) {
  if (whole) {
    return run.gains != nullptr ? runWhole<L, true>(run, position, count)
                                : runWhole<L, false>(run, position, count);
  }
  return run.gains != nullptr ? runInterpolated<L, true>(run, position, count)
                              : runInterpolated<L, false>(run, position, count);
}

} // namespace

float* Mixer::busTarget(const Voice& voice, int64_t row, int32_t& n) {
  if (voice.bus < 0) return nullptr;
  const MixBus& bus = buses[voice.bus];
  float* data = busData.load(std::memory_order_acquire);
  if (!bus.active || bus.channels <= 0 || data == nullptr) return nullptr;
  n = bus.channels;
  return data + voice.bus * kRegionFloats + row * bus.channels;
}

void Mixer::render(float* out, int32_t frames, int32_t outChannels) {
  retryReclaims();
  if (inputs != nullptr && inputs->anyOpen()) {
    inputs->pullAll(frames, sampleRate, clock);
  }
  if (activeBuses > 0) {
    if (float* data = busData.load(std::memory_order_acquire)) {
      for (int32_t b = 0; b < kBuses; ++b) {
        if (!buses[b].active || buses[b].channels <= 0) continue;
        const auto floats = static_cast<size_t>(buses[b].channels) * static_cast<size_t>(frames);
        std::memset(data + b * kRegionFloats, 0, sizeof(float) * floats);
      }
    }
  }
  if (auxEnabled) {
    if (float* data = auxData.load(std::memory_order_acquire)) {
      for (int32_t a = 0; a < kAuxOutputs; ++a) {
        if (auxChannels[a] <= 0) continue;
        const auto floats = static_cast<size_t>(auxChannels[a]) * static_cast<size_t>(frames);
        std::memset(data + a * kRegionFloats, 0, sizeof(float) * floats);
      }
    }
  }
  for (Voice& voice : voices) {
    if (!voice.inUse || voice.streamSlot < 0) continue;
    releaseSeekHolds(voice, clock);  // their seeks have acted, or found another run
    sweepPads(voice);
  }

  const bool extendedBlock = extendedVoices > 0;
  deferring = true;
  blockLog.clear();
  if (frameByFrame) {
    for (int64_t j = clock; j < clock + frames; ++j) {
      deferFrame = j;
      for (Voice& voice : voices) {
        if (voice.inUse) voiceFrame(voice, j, out, outChannels, extendedBlock);
      }
    }
  } else {
    for (Voice& voice : voices) {
      if (voice.inUse) renderVoice(voice, out, frames, outChannels, extendedBlock);
    }
  }
  deferring = false;
  // What is left of this block's stamped commands found no run of its cue at its frame.
  stamped.dropBefore(clock + frames);
  flushLog();

  mixBuses(out, frames, outChannels);
  applyMaster(out, frames, outChannels);
  clock += frames;
}

void Mixer::voiceFrame(Voice& voice, int64_t j, float* out, int32_t outChannels, bool extendedBlock) {
  if (voice.nextStamped >= 0 && j >= voice.nextStamped) {
    runStamped(voice, j);
    if (!voice.inUse) return;
  }
  if (voice.holdFrom >= 0) {
    if (voice.resumeAt < 0 || j < voice.resumeAt) return;
    letGo(voice, j);
  }
  if (voice.pauseEnd >= 0 && j >= voice.pauseEnd) {
    voice.holdFrom = j;
    voice.pauseEnd = -1;
    return;
  }
  if (j < voice.startFrame) return;
  if (!voice.started) {
    beginVoice(voice, j);
    if (!voice.inUse) return;
  }
  if (voice.stopFrame >= 0 && j >= voice.stopFrame) {
    finishVoice(voice, j, voice.endReason);
    return;
  }
  if (voice.samples != nullptr && voice.position >= static_cast<double>(voice.frames)) {
    finishVoice(voice, j, kEndComplete);
    return;
  }
  if (voice.streamSlot >= 0 && streamAtEnd(voice)) {
    // A decoder that died before the end of its file is a failure, not the end of the media.
    if (streamOf(voice)->failed.load(std::memory_order_acquire)) {
      emitRunError(voice.cueId, voice.runId, "decode", kDecoderStoppedText, j);
      finishVoice(voice, j, kEndError);
    } else {
      finishVoice(voice, j, kEndComplete);
    }
    return;
  }
  float* at = out + (j - clock) * outChannels;
  if (voice.extended && extendedBlock) {
    mixVoiceFrame<true>(voice, j, clock, at, outChannels);
  } else {
    mixVoiceFrame<false>(voice, j, clock, at, outChannels);
  }
}

// A streamed voice has played all there is: the reader hit the end of the file, no seek is on its
// way and the position is past the last frame written, unless the pad it reads still holds it.
bool Mixer::streamAtEnd(Voice& voice) {
  StreamSlot* slot = streamOf(voice);
  if (slot == nullptr) return false;
  // A file of known length ends there, as a decoded one does, even while a ring seek is pending.
  if (voice.length >= 0 && voice.position >= static_cast<double>(voice.length)) return true;
  if (!slot->eof.load(std::memory_order_acquire)) return false;
  if (slot->ring.seekRequest.load(std::memory_order_acquire) >= 0) return false;
  if (voice.position < static_cast<double>(slot->ring.written())) return false;
  if (voice.padHint >= 0 && voice.padHint <= 3 && readable(voice.position) &&
      padHolds(slot->pads[voice.padHint], floorToFrame(voice.position))) {
    return false;
  }
  return true;
}

template <bool Full>
void Mixer::mixVoiceFrame(Voice& voice, int64_t frame, int64_t blockStart, float* out,
                          int32_t outChannels) {
  float* target = out;
  int32_t n = outChannels;
  if constexpr (Full) {
    if (float* bus = busTarget(voice, frame - blockStart, n)) target = bus;
  }

  float read[kMaxChannels];
  double step = 1.0;
  const bool live = Full && voice.inputSlot >= 0;
  if (live) {
    const float* block = inputs != nullptr ? inputs->block(voice.inputSlot) : nullptr;
    const int32_t inputChannels = inputs != nullptr ? inputs->channels(voice.inputSlot) : 0;
    if (block == nullptr || inputChannels <= 0) {
      voice.position += 1.0;
      return;
    }
    const float* row = block + (frame - blockStart) * inputChannels;
    const int32_t* map = inputMaps[slotOf(voice)];
    for (int32_t c = 0; c < voice.channels; ++c) {
      read[c] = map[c] >= 0 && map[c] < inputChannels ? row[map[c]] : 0.0f;
    }
  } else {
    const double r = paramValue(voice, kFadeRate, frame);
    int32_t hint = voice.padHint;
    if (!readSample(voice, voice.position, hint, read)) {
      // An underrun: silence, and the voice waits where it is for its data.
      if (voice.streamSlot >= 0) {
        if (StreamSlot* slot = streamOf(voice)) slot->underrunCount.fetch_add(1, std::memory_order_relaxed);
        underruns.fetch_add(1, std::memory_order_relaxed);
      }
      return;
    }
    step = (r > 0.0 ? r : 1.0) * voice.sourceRate / sampleRate;
    if (voice.streamSlot >= 0) afterStreamRead(voice, hint, floorToFrame(voice.position), step);
    if (voice.joinLeft > 0) blendOutgoing(voice, read, step);
  }

  const double g = paramValue(voice, kFadeVolume, frame) * paramValue(voice, kFadeTrim, frame) *
                   rampValue(voice.fadeIn, frame) * rampValue(voice.stopFade, frame) *
                   rampValue(voice.pauseFade, frame);
  double left = 1.0;
  double right = 1.0;
  if (n >= 2) panFactors(voice, paramValue(voice, kFadePan, frame), left, right);
  addFrame(voice, read, g, left, right, target, n);
  voice.position += step;
  if (live) return;
  afterAdvance(voice, frame, Full);
}

template void Mixer::mixVoiceFrame<true>(Voice&, int64_t, int64_t, float*, int32_t);
template void Mixer::mixVoiceFrame<false>(Voice&, int64_t, int64_t, float*, int32_t);

// After the read position moved: the end of a slice, or a loop wrap (or the end of the last pass).
void Mixer::afterAdvance(Voice& voice, int64_t frame, bool full) {
  if (full && voice.sliceCount > 0) {
    if (voice.position >= voice.regionEnd) advanceSlices(voice, frame);
    return;
  }
  const double length = voice.regionEnd - voice.regionStart;
  if (!(length > 0.0) || voice.position < voice.regionEnd) return;
  const double before = voice.position;
  const double wraps = std::floor((voice.position - voice.regionStart) / length);
  if (voice.loopCount >= 0 && voice.loopCount - voice.loopsDone < wraps) {
    finishVoice(voice, frame + 1, kEndComplete);
  } else {
    voice.loopsDone = static_cast<int32_t>(std::min<double>(INT32_MAX, voice.loopsDone + wraps));
    voice.position -= wraps * length;
  }
  if (voice.inUse) beginJoin(voice, before);
}

const float* Mixer::frameAt(Voice& voice, int64_t frame, int32_t& hint) {
  if (frame < 0) return nullptr;
  if (voice.samples != nullptr) {
    return frame < voice.frames ? voice.samples + frame * voice.frameStride : nullptr;
  }
  if (voice.streamSlot < 0) return nullptr;
  StreamSlot* slot = streamOf(voice);
  if (slot == nullptr || !slot->active.load(std::memory_order_acquire)) return nullptr;
  if (hint >= 0 && hint <= 3) {
    const StreamPad& pad = slot->pads[hint];
    if (padHolds(pad, frame)) return pad.samples.data() + (frame - pad.startFrame) * slot->channels;
  }
  StreamRing& ring = slot->ring;
  if (ring.seekRequest.load(std::memory_order_acquire) < 0 &&
      frame >= ring.consumed() &&
      frame < ring.written()) {
    hint = -1;
    return ring.frameAt(frame);
  }
  for (int32_t k = 0; k < 4; ++k) {
    const StreamPad& pad = slot->pads[k];
    if (padHolds(pad, frame)) {
      hint = k;
      return pad.samples.data() + (frame - pad.startFrame) * slot->channels;
    }
  }
  return nullptr;
}

int64_t Mixer::sourceEnd(Voice& voice) {
  if (voice.samples != nullptr) return voice.frames;
  if (voice.streamSlot < 0) return -1;
  // Where the ring's reader met the end of the data, nothing follows, whatever length the file
  // was told to have: a decoder that died there leaves the voice its last frame to hold and then
  // to end on, not a next frame to wait for.
  StreamSlot* slot = streamOf(voice);
  if (slot != nullptr && slot->eof.load(std::memory_order_acquire) &&
      slot->ring.seekRequest.load(std::memory_order_acquire) < 0) {
    const int64_t written = slot->ring.written();
    return voice.length >= 0 ? std::min(voice.length, written) : written;
  }
  // A streamed file of known length has nothing after it whatever state its ring is in: while a
  // ring seek is pending (a whole block, offline) a pad holding the file's end must not wait for a
  // frame that cannot come.
  return voice.length;
}

bool Mixer::readSample(Voice& voice, double position, int32_t& hint, float* out) {
  if (!readable(position)) return false;
  const int64_t i = floorToFrame(position);
  const float* a = frameAt(voice, i, hint);
  if (a == nullptr) return false;
  const double t = position - static_cast<double>(i);
  if (!(t > 0.0)) {
    std::memcpy(out, a, sizeof(float) * static_cast<size_t>(voice.channels));
    return true;
  }
  int32_t nextHint = hint;
  const float* b = frameAt(voice, i + 1, nextHint);
  if (b == nullptr) {
    // The last frame of the media is held rather than read past.
    const int64_t end = sourceEnd(voice);
    if (end < 0 || i + 1 < end) return false;
    b = a;
  }
  for (int32_t c = 0; c < voice.channels; ++c) {
    out[c] = static_cast<float>(a[c] + (static_cast<double>(b[c]) - a[c]) * t);
  }
  return true;
}

void Mixer::beginJoin(Voice& voice, double oldPosition) {
  voice.joinLeft = 0;
  const bool streamed = voice.streamSlot >= 0;
  const int32_t oldHint = streamed ? voice.padHint : kJoinDecoded;
  const int64_t f = readable(voice.position) ? floorToFrame(voice.position) : -1;
  int32_t hint = -1;
  const float* incoming = frameAt(voice, f, hint);

  if (streamed) {
    if (incoming == nullptr) {
      requestStreamSeek(voice, f);
      return;
    }
    voice.padHint = hint;
    voice.ringTarget = -1;
    if (hint >= 0) {
      // Leaving the pad later: the ring should by then hold what follows the pad.
      const StreamSlot* slot = streamOf(voice);
      const StreamPad& pad = slot->pads[hint];
      voice.ringTarget = std::max(f, pad.startFrame + pad.filledFrames - slot->guardFrames);
    }
  }

  if (oldPosition >= 0.0 && incoming != nullptr && readable(oldPosition)) {
    const int64_t o = floorToFrame(oldPosition);
    int32_t prevHint = oldHint;
    const float* prev = frameAt(voice, o, prevHint);
    double compared[kMaxChannels];
    if (prev != nullptr) {
      for (int32_t c = 0; c < voice.channels; ++c) compared[c] = prev[c];
    } else {
      // Nothing left to read at the old position: extrapolate the last two frames and hold the last.
      int32_t h1 = oldHint;
      int32_t h2 = oldHint;
      const float* p1 = frameAt(voice, o - 1, h1);
      const float* p2 = frameAt(voice, o - 2, h2);
      float* tail = joinTails[slotOf(voice)];
      for (int32_t c = 0; c < voice.channels; ++c) {
        const double v1 = p1 != nullptr ? p1[c] : 0.0;
        const double v2 = p2 != nullptr ? p2[c] : v1;
        compared[c] = 2.0 * v1 - v2;
        tail[c] = static_cast<float>(v1);
      }
    }
    double difference = 0.0;
    for (int32_t c = 0; c < voice.channels; ++c) {
      difference = std::max(difference, std::fabs(compared[c] - incoming[c]));
    }
    if (difference > kJoinThreshold) {
      int32_t length = joinFrames;
      const double regionFrames =
          (voice.regionEnd - voice.regionStart) / (static_cast<double>(voice.sourceRate) / sampleRate);
      if (regionFrames > 0.0 && 2.0 * length > regionFrames) {
        length = std::max(1, static_cast<int32_t>(regionFrames / 2));
      }
      voice.joinLeft = length;
      voice.joinLength = length;
      voice.joinPosition = oldPosition;
      voice.joinSource = prev != nullptr ? prevHint : kJoinFrozenTail;
    }
  }
  if (voice.joinLeft == 0) postRingTarget(voice);
}

void Mixer::blendOutgoing(Voice& voice, float* frame, double step) {
  float outgoing[kMaxChannels];
  if (voice.joinSource == kJoinFrozenTail) {
    std::memcpy(outgoing, joinTails[slotOf(voice)], sizeof(float) * static_cast<size_t>(voice.channels));
  } else {
    int32_t hint = voice.joinSource;
    bool read = readSample(voice, voice.joinPosition, hint, outgoing);
    if (!read) {
      // A loop that ends just before the end of the file fades out past it: the outgoing side
      // holds the file's last frame there, as a read between the last frame and the end does,
      // rather than dropping to silence while its weight is still high.
      const int64_t end = sourceEnd(voice);
      hint = voice.joinSource;
      read = end > 0 && voice.joinPosition >= static_cast<double>(end) &&
             readSample(voice, static_cast<double>(end - 1), hint, outgoing);
    }
    if (read) {
      voice.joinSource = hint;
    } else {
      std::fill(outgoing, outgoing + voice.channels, 0.0f);
    }
  }
  // Equal power; the half-frame offset keeps both ends strictly inside the fade.
  const double a = ((voice.joinLength - voice.joinLeft) + 0.5) / voice.joinLength * (kPi / 2);
  const double in = std::sin(a);
  const double away = std::cos(a);
  for (int32_t c = 0; c < voice.channels; ++c) {
    frame[c] = static_cast<float>(frame[c] * in + outgoing[c] * away);
  }
  voice.joinPosition += step;
  if (--voice.joinLeft == 0) postRingTarget(voice);
}

void Mixer::publishRegion(Voice& voice) {
  StreamSlot* slot = streamOf(voice);
  if (slot == nullptr) return;
  slot->regionStart.store(static_cast<int64_t>(std::floor(voice.regionStart)), std::memory_order_release);
  slot->regionEnd.store(static_cast<int64_t>(std::ceil(std::min(9e18, voice.regionEnd))),
                        std::memory_order_release);
  slot->currentSlice.store(voice.sliceCount > 0 ? voice.currentSlice : 0, std::memory_order_release);
}

void Mixer::requestStreamSeek(Voice& voice, int64_t frame) {
  if (StreamSlot* slot = streamOf(voice)) slot->ring.seekRequest.store(frame, std::memory_order_release);
  voice.padHint = -1;
  voice.ringTarget = -1;
}

void Mixer::postRingTarget(Voice& voice) {
  if (voice.ringTarget < 0) return;
  const int64_t target = voice.ringTarget;
  voice.ringTarget = -1;
  StreamSlot* slot = streamOf(voice);
  if (slot == nullptr) return;
  StreamRing& ring = slot->ring;
  const int64_t seek = ring.seekRequest.load(std::memory_order_acquire);
  const int64_t read = ring.consumed();
  const int64_t base = seek >= 0 ? seek : read;
  if (target >= base && target < base + ring.capacity()) {
    if (seek < 0) {
      const int64_t moved = std::min(target, ring.written());
      if (moved > read) ring.releaseTo(moved);
      return;
    }
    if (seek == target) return;
  }
  ring.seekRequest.store(target, std::memory_order_release);
}

void Mixer::afterStreamRead(Voice& voice, int32_t hint, int64_t frame, double step) {
  voice.padHint = hint;
  StreamSlot* slot = streamOf(voice);
  if (slot == nullptr) return;
  StreamRing& ring = slot->ring;
  if (hint == -1) {
    // The ring keeps what the outgoing side of a crossfade still reads.
    int64_t consumed = frame;
    if (voice.joinLeft > 0 && voice.joinSource == kJoinRing && readable(voice.joinPosition)) {
      consumed = std::min(frame, floorToFrame(voice.joinPosition));
    }
    if (consumed > ring.consumed()) {
      ring.releaseTo(consumed);
    }
    return;
  }
  if (hint < 0 || hint > 3) return;
  // Near the end of a pad, move over to the ring once it holds the same frames.
  const StreamPad& pad = slot->pads[hint];
  const int64_t padEnd = pad.startFrame + pad.filledFrames;
  if (padEnd - slot->guardFrames > frame) return;
  if (ring.seekRequest.load(std::memory_order_acquire) >= 0) return;
  const int64_t read = ring.consumed();
  const int64_t write = ring.written();
  if (frame < read || frame + 1 >= write) return;
  const float* fromPad = pad.samples.data() + (frame - pad.startFrame) * slot->channels;
  const float* fromRing = ring.frameAt(frame);
  bool differs = false;
  for (int32_t c = 0; c < voice.channels; ++c) {
    differs = differs || std::fabs(static_cast<double>(fromPad[c]) - fromRing[c]) > kJoinThreshold;
  }
  if (differs && voice.joinLeft == 0) {
    const double left = static_cast<double>(padEnd - frame - 2) / std::max(step, 1e-9);
    const auto length = static_cast<int32_t>(std::min<double>(joinFrames, left));
    if (length >= 1) {
      voice.joinLeft = length;
      voice.joinLength = length;
      voice.joinPosition = voice.position;
      voice.joinSource = hint;
    }
  }
  voice.padHint = -1;
}

void Mixer::sweepPads(Voice& voice) {
  StreamSlot* slot = streamOf(voice);
  if (slot == nullptr) return;
  for (int32_t k = 0; k < 4; ++k) {
    if (k == voice.padHint || (voice.joinLeft > 0 && k == voice.joinSource)) continue;
    StreamPad& pad = slot->pads[k];
    if (pad.state.load(std::memory_order_acquire) == StreamPad::kReady &&
        pad.stale.load(std::memory_order_acquire) && pad.pinToken.load(std::memory_order_acquire) == 0) {
      pad.state.store(StreamPad::kSpent, std::memory_order_release);
    }
  }
}

void Mixer::advanceSlices(Voice& voice, int64_t frame) {
  const double entry = voice.position;
  const int32_t firstSlice = voice.currentSlice;
  const VoiceSlice* slices = voiceSlices[slotOf(voice)];
  bool jump = false;
  for (int32_t steps = 0; steps < 512 && voice.inUse && voice.position >= voice.regionEnd; ++steps) {
    voice.position -= voice.regionEnd;
    const double overshoot = voice.position;
    ++voice.slicePass;
    const VoiceSlice& current = slices[voice.currentSlice];
    bool next = false;
    if (voice.releaseRequested) {
      voice.releaseRequested = false;
      if (voice.stopAtSliceEnd) {
        finishVoice(voice, frame + 1, kEndComplete);
        break;
      }
      next = true;
    } else if (current.plays == -1 || voice.slicePass < current.plays) {
      ++voice.loopsDone;
      voice.position = current.start + overshoot;
      jump = true;
      continue;
    } else {
      next = true;
    }
    if (next) {
      ++voice.currentSlice;
      if (voice.currentSlice >= voice.sliceCount) {
        finishVoice(voice, frame + 1, kEndComplete);
        break;
      }
      voice.slicePass = 0;
      const VoiceSlice& following = slices[voice.currentSlice];
      voice.regionStart = following.start;
      voice.regionEnd = following.end;
      voice.position = following.start + overshoot;
      // Adjacent slices play straight on.
      if (following.start != current.end) jump = true;
    }
  }
  if (!voice.inUse) return;
  if (voice.streamSlot >= 0 && voice.currentSlice != firstSlice) publishRegion(voice);
  if (jump) beginJoin(voice, entry);
}

// ---- The block path ----------------------------------------------------------------------------

void Mixer::renderVoice(Voice& voice, float* out, int32_t frames, int32_t outChannels,
                        bool extendedBlock) {
  const int64_t end = clock + frames;
  const bool full = voice.extended && extendedBlock;
  int64_t j = clock;
  while (j < end && voice.inUse) {
    const int64_t done = blockRun(voice, j, end, out, outChannels, full);
    if (done > 0) {
      j += done;
      continue;
    }
    deferFrame = j;
    voiceFrame(voice, j, out, outChannels, extendedBlock);
    ++j;
  }
}

// Frames from j that need no decision of their own: frames the voice skips, or a run of a decoded
// voice or of a streamed voice reading its ring. 0 sends frame j down the frame path.
int64_t Mixer::blockRun(Voice& voice, int64_t j, int64_t end, float* out, int32_t outChannels,
                        bool full) {
  int64_t limit = end;
  if (voice.nextStamped >= 0) {
    if (j >= voice.nextStamped) return 0;
    limit = std::min(limit, voice.nextStamped);
  }
  if (voice.holdFrom >= 0) {
    if (voice.resumeAt >= 0 && j >= voice.resumeAt) return 0;
    return (voice.resumeAt >= 0 ? std::min(voice.resumeAt, limit) : limit) - j;
  }
  if (voice.pauseEnd >= 0) {
    if (j >= voice.pauseEnd) return 0;
    limit = std::min(limit, voice.pauseEnd);
  }
  if (j < voice.startFrame) return std::min(limit, voice.startFrame) - j;
  if (!voice.started) return 0;
  if (voice.stopFrame >= 0) {
    if (j >= voice.stopFrame) return 0;
    limit = std::min(limit, voice.stopFrame);
  }
  if (voice.joinLeft > 0 || !(voice.position >= 0.0)) return 0;
  if (voice.samples != nullptr) {
    return mixRun(voice, j, limit - j, out, outChannels, full, voice.samples, 0,
                  static_cast<double>(voice.frames - 1), nullptr);
  }
  if (voice.streamSlot < 0 || voice.padHint != -1) return 0;
  // A streamed voice reading its ring: the frames already written from the position up to the
  // ring's wrap are there and stay put (the disk side writes only past `write`).
  StreamSlot* slot = streamOf(voice);
  if (slot == nullptr || !slot->active.load(std::memory_order_acquire)) return 0;
  StreamRing& ring = slot->ring;
  if (ring.channels() != voice.channels || ring.seekRequest.load(std::memory_order_acquire) >= 0) return 0;
  const auto first = static_cast<int64_t>(voice.position);
  if (first < ring.consumed()) return 0;
  const int64_t origin = first - ring.slotOf(first);
  const int64_t last = std::min(ring.written(), origin + ring.capacity());
  return mixRun(voice, j, limit - j, out, outChannels, full, ring.data(), origin,
                static_cast<double>(last - 1), &ring);
}

// Mixes frames [j, j + count) of a voice whose frames lie contiguously from `src` (frame `origin`)
// as long as the rate and pan hold still and the position stays below both the region's end and
// `lastFrame` (the last frame that may be read: a frame is read with the one after it); stops after
// the frame whose step reaches either. A streamed voice then records what it consumed, and the
// loop or slice step of that frame follows, as in the frame path.
int64_t Mixer::mixRun(Voice& voice, int64_t j, int64_t count, float* out, int32_t outChannels,
                      bool full, const float* src, int64_t origin, double lastFrame, StreamRing* ring) {
  const double stopAt = std::min(voice.regionEnd, lastFrame);
  if (!(voice.position < stopAt)) return 0;
  count = std::min<int64_t>(count, kMaxBlockFrames);  // the size of the gain scratch
  double rate = voice.rate;
  if (voice.params[kFadeRate].active) {
    count = constantSpan(voice.params[kFadeRate], j, count, rate);
    if (count == 0) return 0;
  }
  double pan = voice.pan;
  if (voice.params[kFadePan].active) {
    count = constantSpan(voice.params[kFadePan], j, count, pan);
    if (count == 0) return 0;
  }

  SourceRun run{};
  run.voice = &voice;
  run.src = src;
  run.origin = origin;
  run.channels = voice.channels;
  run.stride = ring != nullptr ? ring->channels() : voice.frameStride;
  run.step = (rate > 0.0 ? rate : 1.0) * voice.sourceRate / sampleRate;
  run.stopAt = stopAt;
  run.n = outChannels;
  float* bus = full ? busTarget(voice, j - clock, run.n) : nullptr;
  run.out = bus != nullptr ? bus : out + (j - clock) * outChannels;
  run.left = 1.0;
  run.right = 1.0;
  if (run.n >= 2) panFactors(voice, pan, run.left, run.right);
  run.gains = gainRun(voice, j, count, gainScratch, run.gain) ? gainScratch : nullptr;

  const bool whole = run.step >= 1.0 && run.step <= 65536.0 && run.step == std::floor(run.step) &&
                     voice.position == std::floor(voice.position);
  int64_t mixed;
  if (voice.defaultRouting && run.n >= 2) {
    mixed = voice.channels == 1 ? runSource<Layout::Mono>(run, voice.position, count, whole)
                                : runSource<Layout::Stereo>(run, voice.position, count, whole);
  } else {
    mixed = runSource<Layout::Any>(run, voice.position, count, whole);
  }
  if (ring != nullptr && run.lastRead > ring->consumed()) {
    ring->releaseTo(run.lastRead);
  }
  if (voice.position >= voice.regionEnd) {
    deferFrame = j + mixed - 1;
    afterAdvance(voice, j + mixed - 1, full);
  }
  return mixed;
}

void Mixer::panFactors(const Voice& voice, double pan, double& left, double& right) {
  PanFactors& cached = panCache[slotOf(voice)];
  const bool mono = voice.channels == 1;
  if (!(cached.pan == pan && cached.mono == mono)) {
    cached.pan = pan;
    cached.mono = mono;
    panLaw(pan, mono, cached.left, cached.right);
  }
  left = cached.left;
  right = cached.right;
}

// The gain product of frames [j, j + count): true with per-frame values in `gains` when a factor
// changes within the run, else false with the one value in `constant`. Same factors, same order as
// the frame path (a factor of exactly 1 is left out: multiplying by it changes nothing).
bool Mixer::gainRun(const Voice& voice, int64_t j, int64_t count, double* gains, double& constant) {
  const FadeRamp* ramps[5] = {&voice.params[kFadeVolume], &voice.params[kFadeTrim], &voice.fadeIn,
                              &voice.stopFade, &voice.pauseFade};
  double values[5] = {voice.volume, voice.trim, 1.0, 1.0, 1.0};
  bool varies = false;
  for (int32_t i = 0; i < 5; ++i) {
    if (ramps[i]->active && constantSpan(*ramps[i], j, count, values[i]) < count) varies = true;
  }
  if (!varies) {
    constant = values[0] * values[1] * values[2] * values[3] * values[4];
    return false;
  }
  if (ramps[0]->active) {
    fillRamp<false>(*ramps[0], j, count, gains);
  } else {
    std::fill(gains, gains + count, values[0]);
  }
  for (int32_t i = 1; i < 5; ++i) {
    if (ramps[i]->active) {
      fillRamp<true>(*ramps[i], j, count, gains);
    } else if (values[i] != 1.0) {
      for (int64_t k = 0; k < count; ++k) gains[k] *= values[i];
    }
  }
  return true;
}

} // namespace ku
