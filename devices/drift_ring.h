#pragma once
// A ring that joins two audio clocks running at nominally known but never exactly equal rates.
// The producer pushes interleaved float frames at the input rate; the consumer pulls blocks at its
// own output rate and the ring resamples on the way out (four-point Catmull-Rom), correcting the
// read step by at most ±0.5 % so that the fill stays near a target.
//
// Live clocks are not steady: a producer thread that is scheduled late delivers nothing for a
// while and then catches up. The automatic target keeps a margin for the lateness the ring has
// actually seen (how far the fill seen at a pull dips below its running level) and never lowers it
// until the next reset; an underrun grows it further, and the ring then holds its read position
// and plays silence until the fill is back at the grown target, so the audio continues where it
// stopped instead of replaying what was already heard. The drift estimate (the integral) only
// learns from small errors: a late burst moves the fill far for a moment but says nothing about
// the clocks' rates. Every silence after the ring first played counts as an underrun, every jump
// of the read position as a resync.
//
// Ownership (one producer thread and one consumer thread at a time; no lock, no allocation while
// audio runs): the samples travel in a SampleRing, whose producer and consumer the ring's are.
//  - the producer owns `maxBlock` and `lastPushTime`, stored before the block is published;
//  - the consumer owns the controller state; it reads around fractional positions and, after
//    reading, releases the frames before the oldest one it may still read (two before its read
//    position), which is what the producer's overflow test sees;
//  - control threads only call setInRate (stores the rate, raises `resetRequested`); configure runs
//    while neither side runs;
//  - status readers read the counters and the published statistics and exchange the peaks with 0;
//    all are atomics, so a reader may see a slightly stale value, which is harmless.

#include <atomic>
#include <cstdint>
#include <vector>

#include "common/channel_limit.h"
#include "common/sample_ring.h"

namespace ku {

// The controller's start-up boost: gain 1 + boost × exp(−t / tau), decaying with the output time
// since the last reset. Extra outputs use {3, 10}, live inputs {0, 1}. `startMarginMs` is the
// automatic target's margin right after a reset: rings between live clocks start with
// kLiveStartMarginMs, so that the first scheduling delay does not cost a block; rings on the
// simulated (offline) clock with 0.
struct DriftTuning {
  double boost = 0.0;
  double tau = 1.0;
  double startMarginMs = 0.0;
};

class DriftRing {
public:
  // A power of two, so the ring finds a slot by a mask, for positions before 0 too.
  static constexpr int64_t kFrames = 65536;
  static constexpr int32_t kMaxChannels = kChannelLimit;
  static constexpr double kMaxCorrection = 0.005;  // ±0.5 %: at most 5 ms of drift per second
  static constexpr double kMaxMarginMs = 200.0;
  static constexpr double kLiveStartMarginMs = 10.0;

  // A device's channel count as the ring takes it: 1 to kMaxChannels. Pure.
  static int32_t clampChannels(int32_t requested);

  // Control thread, while neither side runs. May allocate (only when the storage must grow).
  void configure(int32_t channels, int32_t inRate, double targetMs, int32_t maxBlock,
                 DriftTuning tuning);
  // Any control thread; never blocks. A new rate resets the controller at the next pull.
  void setInRate(int32_t rate);
  // Producer thread; never allocates or locks. A block that would overrun the reader is dropped
  // whole and counted in `overflows`. `time` in seconds on the clock the consumer's pulls use.
  void push(const float* frames, int32_t n, double time);
  // Consumer thread; never allocates or locks. Writes n frames at outRate into `out`: true with
  // audio, false with silence (not primed yet, or an underrun). With n < 1, outRate < 1 or no
  // channels it returns false and leaves `out` as it was. `now` on the producer's clock.
  bool pull(float* out, int32_t n, int32_t outRate, double now);

  // Any thread: the channel count configured last.
  int32_t channels() const { return channelCount; }
  // Any thread; never blocks. The controller's figures and counters, each read relaxed: a reader
  // may see a slightly stale value, which is harmless.
  struct StatsDTO {
    int32_t inRate = 0;
    int32_t maxBlock = 0;     // the largest block pushed since configure, in input frames
    uint64_t written = 0;     // input frames pushed since configure
    uint64_t underruns = 0;
    uint64_t overflows = 0;
    uint64_t resyncs = 0;
    double fillMs = 0.0;
    double targetFillMs = 0.0;
    double correctionPpm = 0.0;
    double integralPpm = 0.0;
  };
  StatsDTO stats() const;
  // Any thread: the largest absolute output sample of channel c since the last call, reset to 0.
  float takePeak(int32_t c);

private:
  friend struct DriftRingProbe;
  void writeSilence(float* out, int32_t n) const;

  // Configuration (written by configure only).
  int32_t channelCount = 0;
  double targetMs = 0.0;  // 0 = automatic
  DriftTuning tuning;
  std::atomic<int32_t> inRate{48000};
  std::vector<float> samples;  // the storage of `frames`
  SampleRing frames;

  // Producer side.
  alignas(64) std::atomic<int32_t> maxBlock{0};
  std::atomic<double> lastPushTime{0.0};

  // Consumer side.
  alignas(64) std::atomic<bool> resetRequested{true};
  int32_t controlRate = 0;
  bool primed = false;
  double readPos = 0.0;
  double smoothedFill = 0.0;
  double integral = 0.0;
  double correction = 0.0;
  double elapsed = 0.0;
  double marginMs = 0.0;
  double sinceRaise = 1.0;
  bool played = false;   // audio came out since the last reset: a later silence is a gap
  bool holding = false;  // after an underrun: readPos stays where the audio stopped
  double holdLateMs = 0.0;  // at the underrun: how late the producer was at least
  double holdSince = 0.0;   // the consumer's `now` at the underrun

  // Counters and statistics for status readers on any thread.
  std::atomic<uint64_t> underruns{0};
  std::atomic<uint64_t> overflows{0};
  std::atomic<uint64_t> resyncs{0};
  std::atomic<double> fillMs{0.0};
  std::atomic<double> targetFillMs{0.0};
  std::atomic<double> correctionPpm{0.0};
  std::atomic<double> integralPpm{0.0};
  std::atomic<float> peaks[kMaxChannels] = {};
};

} // namespace ku
