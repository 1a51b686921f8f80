#pragma once
// Music-like test material for the file analysis suites and benchmarks: plucked notes with
// harmonics on half-second beats, noise bursts on the off-beats, channels mixed differently, and
// every third 4-second section 24 dB quieter (so loudness gating has something to drop).
// Deterministic for a given seed. Header-only so the benchmarks can share it.

#include <cmath>
#include <cstdint>
#include <vector>

namespace ku::test {

inline std::vector<float> musicLikeSignal(int32_t rate, int32_t channels, double seconds,
                                          uint32_t seed = 1) {
  const auto frames = static_cast<int64_t>(seconds * rate);
  std::vector<float> out(static_cast<size_t>(frames) * static_cast<size_t>(channels));
  uint32_t state = seed * 2654435761u + 1u;
  auto random = [&state] {  // uniform in [-1, 1)
    state = state * 1664525u + 1013904223u;
    return static_cast<double>(state >> 8) / 8388608.0 - 1.0;
  };
  const double twoPi = 2.0 * M_PI;
  const int64_t beat = rate / 2;
  double frequency = 220.0;
  double phase = 0.0;
  for (int64_t i = 0; i < frames; ++i) {
    const int64_t inBeat = i % beat;
    if (inBeat == 0) frequency = 110.0 * std::pow(2.0, static_cast<int>((random() + 1.0) * 18.0) / 12.0);
    const double t = static_cast<double>(inBeat) / rate;
    const double attack = std::min(1.0, t / 0.005);
    const double section = (i / (4 * static_cast<int64_t>(rate))) % 3 == 2 ? 0.063 : 1.0;
    phase += twoPi * frequency / rate;
    if (phase > twoPi) phase -= twoPi;
    const double note = attack * std::exp(-4.0 * t) *
                        (0.45 * std::sin(phase) + 0.2 * std::sin(2.0 * phase) + 0.1 * std::sin(3.0 * phase));
    const double offBeat = static_cast<double>((i + beat / 2) % beat) / rate;
    const double burst = 0.25 * std::exp(-40.0 * offBeat);
    for (int32_t c = 0; c < channels; ++c) {
      const double mix = 0.7 + 0.3 * std::cos(c * 1.3 + static_cast<double>(i / beat));
      out[static_cast<size_t>(i * channels + c)] =
          static_cast<float>(section * (mix * note + burst * random()));
    }
  }
  return out;
}

} // namespace ku::test
