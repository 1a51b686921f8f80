#include "devices/drift_ring.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace ku {

void DriftRing::configure(int32_t chans, int32_t rate, double target, int32_t block,
                          DriftTuning tune) {
  channels = std::clamp(chans, 1, kMaxChannels);
  const auto needed = static_cast<size_t>(kFrames) * static_cast<size_t>(channels);
  if (samples.size() < needed) samples.assign(needed, 0.0f);
  inRate.store(rate > 0 ? rate : 48000, std::memory_order_relaxed);
  targetMs = target > 0 ? target : 0.0;  // also for NaN
  tuning = tune;
  lastPushTime.store(0.0, std::memory_order_relaxed);
  writeCount.store(0, std::memory_order_relaxed);
  readFloor.store(0, std::memory_order_relaxed);
  maxBlock.store(block > 0 ? block : 0, std::memory_order_relaxed);
  underruns.store(0, std::memory_order_relaxed);
  overflows.store(0, std::memory_order_relaxed);
  resyncs.store(0, std::memory_order_relaxed);
  fillMs.store(0.0, std::memory_order_relaxed);
  targetFillMs.store(0.0, std::memory_order_relaxed);
  correctionPpm.store(0.0, std::memory_order_relaxed);
  integralPpm.store(0.0, std::memory_order_relaxed);
  for (auto& peak : peaks) peak.store(0.0f, std::memory_order_relaxed);
  resetRequested.store(true, std::memory_order_release);
}

void DriftRing::setInRate(int32_t rate) {
  if (rate <= 0 || rate == inRate.load(std::memory_order_relaxed)) return;
  inRate.store(rate, std::memory_order_release);
  resetRequested.store(true, std::memory_order_release);
}

void DriftRing::push(const float* frames, int32_t n, double time) {
  if (n <= 0 || channels <= 0 || samples.empty()) return;
  const uint64_t w = writeCount.load(std::memory_order_relaxed);
  const int64_t floor = readFloor.load(std::memory_order_acquire);
  if (static_cast<int64_t>(w) + n - floor > kFrames) {
    overflows.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  // At most two pieces: up to the end of the storage, then from its start.
  const auto ch = static_cast<size_t>(channels);
  const auto first = static_cast<int64_t>(w & static_cast<uint64_t>(kMask));
  const int64_t head = std::min<int64_t>(n, kFrames - first);
  std::memcpy(samples.data() + static_cast<size_t>(first) * ch, frames,
              sizeof(float) * static_cast<size_t>(head) * ch);
  if (head < n) {
    std::memcpy(samples.data(), frames + static_cast<size_t>(head) * ch,
                sizeof(float) * static_cast<size_t>(n - head) * ch);
  }
  if (n > maxBlock.load(std::memory_order_relaxed)) maxBlock.store(n, std::memory_order_relaxed);
  lastPushTime.store(time, std::memory_order_relaxed);
  writeCount.store(w + static_cast<uint64_t>(n), std::memory_order_release);
}

void DriftRing::writeSilence(float* out, int32_t n) const {
  std::memset(out, 0, sizeof(float) * static_cast<size_t>(n) * static_cast<size_t>(channels));
}

bool DriftRing::pull(float* out, int32_t n, int32_t outRate, double now) {
  if (n < 1 || outRate < 1 || channels < 1) return false;

  const int32_t rate = inRate.load(std::memory_order_acquire);
  if (resetRequested.exchange(false, std::memory_order_acq_rel) || rate != controlRate) {
    primed = false;
    integral = correction = elapsed = 0.0;
    marginMs = 0.0;
    sinceRaise = 1.0;
    controlRate = rate;
  }

  // All quantities in input frames.
  const double perMs = rate / 1000.0;
  const double ratio = static_cast<double>(rate) / outRate;
  const double minFill = ratio * n * 1.005 + 4.0;
  const double block = std::max(maxBlock.load(std::memory_order_relaxed), 1);
  const double target = targetMs > 0 ? std::max(targetMs * perMs, minFill)
                                     : (marginMs + 3.0) * perMs + minFill + block;
  const double centre = target + block / 2.0;
  targetFrames = target;
  const double dt = static_cast<double>(n) / outRate;
  sinceRaise += dt;
  const auto written = static_cast<double>(writeCount.load(std::memory_order_acquire));

  // Frames the producer has made since its last push: the fill seen at this moment is lead + fill.
  const double lead =
      std::clamp((now - lastPushTime.load(std::memory_order_relaxed)) * rate, 0.0, block);

  if (!primed) {
    if (written < target + 2.0) {
      writeSilence(out, n);
      return false;
    }
    readPos = std::min(written + lead - centre, written - minFill);
    smoothedFill = centre;
    primed = true;
  }

  double fill = written - readPos;
  if (fill < minFill) {
    underruns.fetch_add(1, std::memory_order_relaxed);
    marginMs = std::min(marginMs + 2.0, 40.0);
    primed = false;
    writeSilence(out, n);
    return false;
  }
  if (targetMs <= 0 && fill - minFill < 0.75 * perMs && sinceRaise >= 1.0 && marginMs < 40.0) {
    marginMs += 1.0;  // takes effect from the next pull's target
    sinceRaise = 0.0;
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
  integral = std::clamp(integral + 0.02 * gain * gain * err * dt, -0.005, 0.005);
  correction = std::clamp(0.3 * gain * err + integral, -0.005, 0.005);
  const double step = ratio * (1.0 + correction);

  const int32_t ch = channels;
  const float* s = samples.data();
  float peak[kMaxChannels] = {};
  double pos = readPos;
  for (int32_t k = 0; k < n; ++k) {
    const double whole = std::floor(pos);
    const auto i = static_cast<int64_t>(whole);
    const auto f = static_cast<float>(pos - whole);
    const float* pm = s + ((i - 1) & kMask) * ch;
    const float* p0 = s + (i & kMask) * ch;
    const float* p1 = s + ((i + 1) & kMask) * ch;
    const float* p2 = s + ((i + 2) & kMask) * ch;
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
  if (floorPos > 2) readFloor.store(floorPos - 2, std::memory_order_release);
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

float DriftRing::takePeak(int32_t c) {
  if (c < 0 || c >= kMaxChannels) return 0.0f;
  return peaks[c].exchange(0.0f, std::memory_order_relaxed);
}

} // namespace ku
