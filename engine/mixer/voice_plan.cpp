#include "engine/mixer/voice_plan.h"

#include <algorithm>

namespace ku {

VoicePlan planVoice(const StartOptions& options, int32_t sourceRate, double length, bool live,
                    VoiceSlice* slices) {
  const double rate = sourceRate;
  VoicePlan plan;
  double start = options.startTime * rate / 1000.0;
  if (start < 0) start = 0;
  start = std::min(length, start);
  double end = options.endTime >= 0 ? options.endTime * rate / 1000.0 : length;
  end = std::min(length, end);
  plan.regionStart = start;
  plan.regionEnd = std::max(start, end);
  plan.position = start;
  if (options.sliceCount <= 0 || live) return plan;

  int32_t kept = 0;
  int32_t skipped = 0;
  const int32_t count = std::min(options.sliceCount, 128);
  for (int32_t k = 0; k < count; ++k) {
    const StartSlice& requested = options.slices[k];
    if (requested.playCount == 0) {
      ++skipped;
      continue;
    }
    double s = std::min(length, requested.startTime * rate / 1000.0);
    double e = std::min(length, requested.endTime * rate / 1000.0);
    s = std::max(s, 0.0);
    e = std::max(e, s);
    if (s >= e) continue;  // lies past the end of the media: dropped, not skipped
    slices[kept++] = VoiceSlice{s, e, requested.playCount < 0 ? -1 : requested.playCount, k};
  }
  if (skipped > 0 && (kept == 0 || start >= slices[kept - 1].end)) {
    plan.regionEnd = plan.regionStart;  // nothing left to play: the voice ends at once
    return plan;
  }
  if (kept == 0) return plan;

  int32_t current = kept - 1;
  for (int32_t i = 0; i < kept - 1; ++i) {
    if (slices[i].end > start) {
      current = i;
      break;
    }
  }
  const VoiceSlice& slice = slices[current];
  plan.sliceCount = kept;
  plan.currentSlice = current;
  plan.regionStart = slice.start;
  plan.regionEnd = slice.end;
  plan.position = std::max(start, slice.start);
  if (plan.position >= slice.end) plan.position = slice.start;
  return plan;
}

} // namespace ku
