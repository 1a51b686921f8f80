/*
 * Turns the first broken rule of a request into false and an EngineError with the code "invalid".
 * validStart runs the whole chain and ends in validStartExtras, which calls validCurveTable in
 * turn; the smaller checks also work alone. Nothing is kept between calls, and `error` is written
 * only on a refusal. openFailure stands apart: it judges nothing and only picks the code for a
 * failure already known.
 */
#include "engine/start_checks.h"

namespace ku {
namespace {

constexpr size_t kMaxCueIdBytes = 63;

// False for NaN and minus infinity too, so an end time holding either gets through allFinite.
bool isPositiveInfinity(double v) { return std::isinf(v) && v > 0; }

bool allFinite(StartKind kind, double whenMs, const StartOptions& o) {
  const bool shared = std::isfinite(whenMs) && std::isfinite(o.volume) && std::isfinite(o.pan) &&
                      std::isfinite(o.trim);
  if (kind == StartKind::liveInput) return shared && nonNegativeFinite(o.fadeInDuration);
  return shared && std::isfinite(o.fadeInDuration) && std::isfinite(o.rate) &&
         std::isfinite(o.startTime) && !isPositiveInfinity(o.endTime);
}

// Returns false so that a check can refuse in one expression, also as the right side of `||`,
// where it runs only when the condition before it failed.
bool fail(EngineError& error, std::string message) {
  error = {"invalid", std::move(message)};
  return false;
}

} // namespace

bool validStart(StartKind kind, const std::string& cueId, double whenMs, const StartOptions& o,
                size_t liveChannels, EngineError& error) {
  const bool media = kind == StartKind::mediaFile;
  if (!validCueId(cueId, error)) return false;
  // Has to come before the range checks: NaN <= 0 and NaN < 0 are both false, so a NaN rate or
  // start time would slip past them.
  if (!allFinite(kind, whenMs, o)) return fail(error, "start options contain a non-finite value");
  if (media && o.rate <= 0) return fail(error, "playback rate must be greater than zero");
  if (media && o.loopCount < -1) return fail(error, "loop count must be -1 or greater");
  if (!media && (liveChannels == 0 || liveChannels > static_cast<size_t>(kChannelLimit))) {
    return fail(error, "a live input takes 1 to " + std::to_string(kChannelLimit) + " channels");
  }
  if (!validCrosspointCount(o.crosspointCount, error)) return false;
  if (media && o.startTime < 0) return fail(error, "start time cannot be negative");
  return validStartExtras(o, error);
}

bool validCueId(const std::string& cueId, EngineError& error) {
  return (!cueId.empty() && cueId.size() <= kMaxCueIdBytes) || fail(error, "missing or over-long cue id");
}

bool validCrosspointCount(int64_t count, EngineError& error) {
  return count <= kMaxCrosspoints || fail(error, "too many crosspoints");
}

bool validCrosspoints(const Crosspoint* crosspoints, int32_t count, int32_t sourceChannels,
                      const char* outOfRange, const char* beyondSource, EngineError& error) {
  for (int32_t i = 0; i < count; ++i) {
    const CrosspointFault fault = crosspointFault(crosspoints[i], sourceChannels);
    if (fault == kCrosspointBeyondSource) {
      // With no message given, the loop goes on to the next crosspoint, so later ones are still
      // checked for the other faults.
      if (beyondSource != nullptr) return fail(error, beyondSource);
    } else if (fault != kCrosspointSounds) {
      return fail(error, outOfRange);
    }
  }
  return true;
}

void openFailure(const std::string& text, SourceError kind, EngineError& error) {
  const char* code = kind == kSourceErrorDecoder ? "format-unavailable"
                     : kind == kSourceErrorNoAudio ? "no-audio"
                                                   : "decode";
  error = {code, text};
}

bool validCurveTable(const CurveTable& table, EngineError& error) {
  if (table.count == 0) return true;
  if (table.count < 2 || table.count > kMaxCurvePoints) {
    return fail(error, "a fade shape has 2 to " + std::to_string(kMaxCurvePoints) + " points");
  }
  for (int32_t i = 0; i < table.count; ++i) {
    const float p = table.points[i];
    // Written as a negated acceptance so that NaN, which fails every comparison, is refused.
    if (!(p == 0.0f || (std::isfinite(p) && p > 0.0f && p <= 1.0f))) {
      return fail(error, "a fade shape's points are shares from 0 to 1");
    }
  }
  return true;
}

bool validStartExtras(const StartOptions& options, EngineError& error) {
  if (options.patch < -1 || options.patch >= kPatchSlots) {
    return fail(error, "there is no output patch " + std::to_string(options.patch));
  }
  if (!validCurveTable(options.fadeInShape, error)) return false;
  // Bounds the count before the loop uses it to index the slices.
  if (options.sliceCount > kMaxSlices) {
    return fail(error, "a cue has at most " + std::to_string(kMaxSlices) + " slices");
  }
  for (int32_t i = 0; i < options.sliceCount; ++i) {
    const StartSlice& s = options.slices[i];
    if (!std::isfinite(s.startTime) || !std::isfinite(s.endTime) || s.startTime < 0 ||
        !(s.startTime < s.endTime)) {
      return fail(error, "slice " + std::to_string(i + 1) + " must end after it starts");
    }
    // Only the starts are compared, so equal starts and overlaps pass: 0 to 5 followed by 3 to 8
    // is accepted.
    if (i > 0 && s.startTime < options.slices[i - 1].startTime) {
      return fail(error, "slices must be in the order they play");
    }
    if (s.playCount < -1) {
      return fail(error, "a slice plays 0 times (skipped) or more, or -1 until it is released");
    }
  }
  return true;
}

} // namespace ku
