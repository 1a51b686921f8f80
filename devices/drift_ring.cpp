#include "devices/drift_ring.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace ku {
namespace {

// Errors the integral learns from are cut to this (seconds), divided by the boost gain.
constexpr double kIntegralErrorLimit = 0.005;

// The margin that leaves a lateness of `lateMs` one and a half times covered: the target already
// holds 3 ms and half a producer block of headroom above the minimum fill.
double marginFor(double lateMs, double blockMs) { return 1.5 * lateMs - 3.0 - blockMs / 2.0; }

} // namespace

int32_t DriftRing::clampChannels(int32_t requested) { return std::clamp(requested, 1, kMaxChannels); }

void DriftRing::configure(int32_t chans, int32_t rate, double target, int32_t block,
                          DriftTuning tune) {
  channelCount = clampChannels(chans);
  const auto needed = static_cast<size_t>(kFrames) * static_cast<size_t>(channelCount);
  if (samples.size() < needed) samples.assign(needed, 0.0f);
  frames.attach(samples.data(), kFrames, channelCount);
  inRate.store(rate > 0 ? rate : 48000, std::memory_order_relaxed);
  targetMs = target > 0 ? target : 0.0;  // also for NaN
  tuning = tune;
  lastPushTime.store(0.0, std::memory_order_relaxed);
  maxBlock.store(block > 0 ? block : 0, std::memory_order_relaxed);
  underruns.store(0, std::memory_order_relaxed);
  overflows.store(0, std::memory_order_relaxed);
  resyncs.store(0, std::memory_order_relaxed);
  fillMs.store(0.0, std::memory_order_relaxed);
  targetFillMs.store(0.0, std::memory_order_relaxed);
  correctionPpm.store(0.0, std::memory_order_relaxed);
  integralPpm.store(0.0, std::memory_order_relaxed);
  for (auto& peak : peaks) peak.store(0.0f, std::memory_order_relaxed);
  played = false;
  resetRequested.store(true, std::memory_order_release);
}

void DriftRing::setInRate(int32_t rate) {
  if (rate <= 0 || rate == inRate.load(std::memory_order_relaxed)) return;
  inRate.store(rate, std::memory_order_release);
  resetRequested.store(true, std::memory_order_release);
}

void DriftRing::push(const float* block, int32_t n, double time) {
  if (n <= 0 || channelCount <= 0 || samples.empty()) return;
  // Only the consumer frees room, so room seen here stays until the block is written below.
  if (n > frames.space()) {
    overflows.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  if (n > maxBlock.load(std::memory_order_relaxed)) maxBlock.store(n, std::memory_order_relaxed);
  lastPushTime.store(time, std::memory_order_relaxed);
  frames.write(block, n);  // publishes the block with the two figures above
}

void DriftRing::writeSilence(float* out, int32_t n) const {
  std::memset(out, 0, sizeof(float) * static_cast<size_t>(n) * static_cast<size_t>(channelCount));
}

bool DriftRing::pull(float* out, int32_t n, int32_t outRate, double now) {
  if (n < 1 || outRate < 1 || channelCount < 1) return false;

  const int32_t rate = inRate.load(std::memory_order_acquire);
  if (resetRequested.exchange(false, std::memory_order_acq_rel) || rate != controlRate) {
    primed = false;
    holding = false;
    integral = correction = elapsed = 0.0;
    marginMs = std::clamp(tuning.startMarginMs, 0.0, kMaxMarginMs);
    sinceRaise = 1.0;
    controlRate = rate;
  }

  // All quantities in input frames.
  const double perMs = rate / 1000.0;
  const double ratio = static_cast<double>(rate) / outRate;
  const double minFill = ratio * n * (1.0 + kMaxCorrection) + 4.0;
  const double block = std::max(maxBlock.load(std::memory_order_relaxed), 1);
  // The margin never takes more than half the ring, whatever the rate and block sizes.
  const double marginCap =
      std::clamp((kFrames / 2.0 - minFill - 2.0 * block) / perMs - 3.0, 0.0, kMaxMarginMs);
  marginMs = std::min(marginMs, marginCap);
  const double target = targetMs > 0 ? std::max(targetMs * perMs, minFill)
                                     : (marginMs + 3.0) * perMs + minFill + block;
  const double centre = target + block / 2.0;
  const double dt = static_cast<double>(n) / outRate;
  sinceRaise += dt;
  const auto written = static_cast<double>(frames.written());

  // Frames the producer has made since its last push: the fill seen at this moment is lead + fill.
  const double lead =
      std::clamp((now - lastPushTime.load(std::memory_order_relaxed)) * rate, 0.0, block);

  if (!primed) {
    if (holding) {
      // After an underrun: wait where the audio stopped until the fill is back at the target.
      // Every moment spent waiting shows the producer later still; the margin allows for it all.
      if (written - readPos < target + 2.0) {
        const double lateMs = holdLateMs + std::max(now - holdSince, 0.0) * 1000.0;
        if (targetMs <= 0) {
          marginMs = std::min(std::max(marginMs, marginFor(lateMs, block / perMs)), marginCap);
        }
        writeSilence(out, n);
        return false;
      }
      smoothedFill = centre;
      holding = false;
    } else {
      if (written < target + 2.0) {
        writeSilence(out, n);
        return false;
      }
      const double placed = std::min(written + lead - centre, written - minFill);
      // A reset (a new input rate) while audio flowed places the read position afresh: a jump.
      if (played) resyncs.fetch_add(1, std::memory_order_relaxed);
      readPos = placed;
      smoothedFill = centre;
    }
    primed = true;
  }

  double fill = written - readPos;
  if (fill < minFill) {
    underruns.fetch_add(1, std::memory_order_relaxed);
    // The producer was later than the margin allowed for: allow for this lateness with room to
    // spare (the fill seen fell this far below its centre), and at least 2 ms more than before.
    holdLateMs = (centre - (lead + fill)) / perMs;
    holdSince = now;
    if (targetMs <= 0) {
      marginMs = std::min(std::max(marginMs + 2.0, marginFor(holdLateMs, block / perMs)), marginCap);
    }
    primed = false;
    holding = true;
    writeSilence(out, n);
    return false;
  }
  if (targetMs <= 0) {
    // How far the fill seen now dips below its running level (or below the centre, while the
    // fill still climbs towards a target that grew): lateness of the producer.
    const double dipMs = (std::min(smoothedFill, centre) - (lead + fill)) / perMs;
    const double wanted = std::min(marginFor(dipMs, block / perMs), marginCap);
    if (wanted > marginMs) {
      marginMs = wanted;  // takes effect from the next pull's target
      sinceRaise = 0.0;
    } else if (fill - minFill < 0.75 * perMs && sinceRaise >= 1.0 && marginMs < marginCap) {
      marginMs = std::min(marginMs + 1.0, marginCap);
      sinceRaise = 0.0;
    }
  }
  if (fill > target + std::max(0.2 * rate, 4.0 * target)) {
    readPos = written - target;
    smoothedFill = centre;
    resyncs.fetch_add(1, std::memory_order_relaxed);
    fill = target;
  }

  elapsed += dt;
  const double gain = tuning.boost > 0 ? 1.0 + tuning.boost * std::exp(-elapsed / tuning.tau) : 1.0;
  smoothedFill += (lead + fill - smoothedFill) * std::min(dt * gain, 1.0);
  const double err = (smoothedFill - centre) / rate;  // seconds; above target reads faster
  // The integral learns the clocks' rate difference, which errors of a few milliseconds show
  // well; a late burst's large error would wind it up for seconds after the burst is gone. It
  // also stops growing while the correction is held at its limit in the same direction.
  const double learn = std::clamp(err, -kIntegralErrorLimit / gain, kIntegralErrorLimit / gain);
  const bool saturated = std::fabs(correction) >= kMaxCorrection && (learn > 0) == (correction > 0);
  if (!saturated) {
    integral = std::clamp(integral + 0.02 * gain * gain * learn * dt, -kMaxCorrection, kMaxCorrection);
  }
  correction = std::clamp(0.3 * gain * err + integral, -kMaxCorrection, kMaxCorrection);
  const double step = ratio * (1.0 + correction);
  played = true;

  const int32_t ch = channelCount;
  float peak[kMaxChannels] = {};
  double pos = readPos;
  for (int32_t k = 0; k < n; ++k) {
    const double whole = std::floor(pos);
    const auto i = static_cast<int64_t>(whole);
    const auto f = static_cast<float>(pos - whole);
    const float* pm = frames.frameAt(i - 1);
    const float* p0 = frames.frameAt(i);
    const float* p1 = frames.frameAt(i + 1);
    const float* p2 = frames.frameAt(i + 2);
    float* o = out + static_cast<size_t>(k) * static_cast<size_t>(ch);
    for (int32_t c = 0; c < ch; ++c) {
      const float a = pm[c], b = p0[c], d = p1[c], e = p2[c];
      const float y = 0.5f * (2.0f * b + f * ((d - a) + f * ((2.0f * a - 5.0f * b + 4.0f * d - e) +
                                                             f * (3.0f * b - a - 3.0f * d + e))));
      o[c] = y;
      peak[c] = std::max(peak[c], std::fabs(y));
    }
    pos += step;
  }
  readPos = pos;

  const auto floorPos = static_cast<int64_t>(std::floor(readPos));
  if (floorPos > 2) frames.releaseTo(floorPos - 2);
  for (int32_t c = 0; c < ch; ++c) {
    float seen = peaks[c].load(std::memory_order_relaxed);
    while (peak[c] > seen &&
           !peaks[c].compare_exchange_weak(seen, peak[c], std::memory_order_relaxed)) {
    }
  }
  fillMs.store(smoothedFill * 1000.0 / rate, std::memory_order_relaxed);
  targetFillMs.store(target * 1000.0 / rate, std::memory_order_relaxed);
  correctionPpm.store(correction * 1e6, std::memory_order_relaxed);
  integralPpm.store(integral * 1e6, std::memory_order_relaxed);
  return true;
}

DriftRing::StatsDTO DriftRing::stats() const {
  StatsDTO out;
  out.inRate = inRate.load(std::memory_order_relaxed);
  out.maxBlock = maxBlock.load(std::memory_order_relaxed);
  out.written = static_cast<uint64_t>(frames.written());
  out.underruns = underruns.load(std::memory_order_relaxed);
  out.overflows = overflows.load(std::memory_order_relaxed);
  out.resyncs = resyncs.load(std::memory_order_relaxed);
  out.fillMs = fillMs.load(std::memory_order_relaxed);
  out.targetFillMs = targetFillMs.load(std::memory_order_relaxed);
  out.correctionPpm = correctionPpm.load(std::memory_order_relaxed);
  out.integralPpm = integralPpm.load(std::memory_order_relaxed);
  return out;
}

float DriftRing::takePeak(int32_t c) {
  if (c < 0 || c >= kMaxChannels) return 0.0f;
  return peaks[c].exchange(0.0f, std::memory_order_relaxed);
}

} // namespace ku
