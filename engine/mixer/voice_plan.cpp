/*
 * Turns start options into what a voice plays: converts ms to source frames, clamps them to the
 * source's length and picks the slice the start falls in. streamPlanner wraps planVoice, with the
 * number of plays, for a caller that supplies the source's rate and length later.
 */
#include "engine/mixer/voice_plan.h"

#include <algorithm>
#include <cmath>

namespace ku {

CrosspointFault crosspointFault(const Crosspoint& crosspoint, int32_t sourceChannels) {
  if (crosspoint.inputChannel < 0 || crosspoint.outputChannel < 0) return kCrosspointNegativeChannel;
  if (crosspoint.outputChannel >= kChannelLimit) return kCrosspointBeyondOutputs;
  if (!std::isfinite(crosspoint.gain)) return kCrosspointGainNotFinite;
  if (crosspoint.inputChannel >= std::min(sourceChannels, kChannelLimit)) return kCrosspointBeyondSource;
  return kCrosspointSounds;
}

VoicePlan planVoice(const StartOptions& options, int32_t sourceRate, double length, bool live,
                    VoiceSlice* slices) {
  const double rate = sourceRate;
  VoicePlan plan;

  // At 48000 Hz a start of 1500 ms is frame 72000.
  const double requestedStart = options.startTime * rate / 1000.0;
  double start = requestedStart < 0.0 ? 0.0 : requestedStart;
  start = std::min(length, start);
  double end = options.endTime >= 0.0 ? options.endTime * rate / 1000.0 : length;
  end = std::min(length, end);

  plan.regionStart = start;
  // An end before the start gives an empty region, never a negative one.
  plan.regionEnd = std::max(start, end);
  plan.position = start;
  if (options.sliceCount <= 0 || live) return plan;

  const int32_t requested = std::min(options.sliceCount, kMaxSlices);
  int32_t kept = 0;
  int32_t skipped = 0;
  for (int32_t k = 0; k < requested; ++k) {
    const StartSlice& slice = options.slices[k];
    if (slice.playCount == 0) {
      ++skipped;
      continue;
    }
    double s = std::min(length, slice.startTime * rate / 1000.0);
    double e = std::min(length, slice.endTime * rate / 1000.0);
    s = std::max(s, 0.0);
    e = std::max(e, s);
    if (s >= e) continue;  // past the end of the media: dropped, not skipped
    slices[kept++] = VoiceSlice{s, e, slice.playCount < 0 ? -1 : slice.playCount, k};
  }

  // Skipping slices asks for a gap; with nothing left to play after the start there is nothing to
  // play at all.
  if (skipped > 0 && (kept == 0 || start >= slices[kept - 1].end)) {
    plan.regionEnd = plan.regionStart;
    return plan;
  }
  if (kept == 0) return plan;

  // The first slice that ends after the start, else the last. With slices 0-100 and 200-300, a
  // start at 150 picks the second and the position moves up to 200.
  int32_t current = kept - 1;
  for (int32_t k = 0; k < kept - 1; ++k) {
    if (slices[k].end > start) {
      current = k;
      break;
    }
  }
  plan.sliceCount = kept;
  plan.currentSlice = current;
  plan.regionStart = slices[current].start;
  plan.regionEnd = slices[current].end;
  plan.position = std::max(start, slices[current].start);
  // Reached only when the start lies past the last slice and none was skipped: a start at 350
  // plays 200-300 from 200.
  if (plan.position >= slices[current].end) plan.position = slices[current].start;
  return plan;
}

StreamPlanner streamPlanner(const StartOptions& options) {
  StreamPlanner planner;
  planner.plan = [&options](int32_t sourceRate, double length, VoiceSlice* slices) {
    return planVoice(options, sourceRate, length, false, slices);
  };
  // Plays, not repeats: a loopCount of 2 gives 3. INT32_MAX stays as it is, since adding one would
  // overflow.
  planner.regionPlays =
      options.loopCount < 0 ? -1 : (options.loopCount == INT32_MAX ? INT32_MAX : options.loopCount + 1);
  return planner;
}

} // namespace ku
