#pragma once
// Checks shared by the verbs that start voices or fade them, and the failure of a media file that
// will not open. Request threads; pure.

#include "engine/engine.h"

namespace ku {

// The output patch, the custom fade-in shape and the slices of a start.
bool validStartExtras(const StartOptions& options, EngineError& error);
// A custom fade shape: none, or 2..65 points, each a share from 0 to 1.
bool validCurveTable(const CurveTable& table, EngineError& error);
// openSource's failure as an error: a missing or failed external decoder is "format-unavailable",
// a file without a sound track "no-audio", anything else "decode".
void openFailure(const std::string& text, SourceError kind, EngineError& error);

} // namespace ku
