#pragma once
// Checks shared by the verbs that start voices, route them or fade them, and the failure of a
// media file that will not open. Request threads; pure.

#include <cmath>
#include <cstdint>
#include <string>

#include "engine/mixer/voice_plan.h"
#include "engine/verb_results.h"
#include "media/source.h"

namespace ku {

// Zero or more, and finite (minus zero passes).
inline bool nonNegativeFinite(double v) { return std::isfinite(v) && v >= 0; }

// What is being started. The two kinds share every check but these: a media file's rate, start
// and end times and loops are its own and are checked, while a live input's are fixed at start
// and not looked at; a live input's fade-in must not be negative, a media file's only finite; a
// live input maps 1 to 32 of its channels.
enum class StartKind { mediaFile, liveInput };

// The start checks in the order that decides which message a request gets: the cue id, the
// finite values, the media file's rate and loops or the live input's channel count, the number of
// crosspoints, the media file's start time, then validStartExtras. `liveChannels` is the length of
// a live input's channel list and is not looked at for a media file.
bool validStart(StartKind kind, const std::string& cueId, double whenMs, const StartOptions& options,
                size_t liveChannels, EngineError& error);

// 1 to 63 bytes; else "missing or over-long cue id". Only the verbs that create a cue check it.
bool validCueId(const std::string& cueId, EngineError& error);

// At most 64 crosspoints; else "too many crosspoints".
bool validCrosspointCount(int64_t count, EngineError& error);

// Each crosspoint in order must sound on a voice of `sourceChannels` source channels
// (crosspointFault): a channel below 0, an output the mixer does not have or a gain that is not
// finite gives `outOfRange`, an input channel the voice does not mix `beyondSource`. The verbs
// word both failures their own way. With `beyondSource` null the voice is not known yet and its
// input channels are left to the mixer.
bool validCrosspoints(const Crosspoint* crosspoints, int32_t count, int32_t sourceChannels,
                      const char* outOfRange, const char* beyondSource, EngineError& error);

// The output patch, the custom fade-in shape and the slices of a start.
bool validStartExtras(const StartOptions& options, EngineError& error);
// A custom fade shape: none, or 2..65 points, each a share from 0 to 1.
bool validCurveTable(const CurveTable& table, EngineError& error);
// openSource's failure as an error: a missing or failed external decoder is "format-unavailable",
// a file without a sound track "no-audio", anything else "decode".
void openFailure(const std::string& text, SourceError kind, EngineError& error);

} // namespace ku
