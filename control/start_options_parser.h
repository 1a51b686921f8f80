#pragma once
// Turns the structured fields of cue requests into the engine's records: the start options of
// `start` and `startInput`, the crosspoint arrays of the start options and of `routing`, the
// curve tables of fade-in shapes and fades, and the names of a fade's parameter and curve.
//
// Runs after validation against the wire declaration, so every value already has its declared JSON
// type; what is checked here are the bounds the declaration cannot express. Values of another kind
// still read as absent, so an unvalidated tree cannot make these functions misbehave.
//
// Pure apart from the records and the error text the caller passes; any request thread, no locks.

#include <cstdint>
#include <string>
#include <string_view>

#include <cJSON.h>

#include "control/wire_declaration.h"
#include "engine/mixer/command.h"
#include "engine/mixer/curve.h"
#include "engine/mixer/voice_plan.h"

namespace ku {


// Reads the start options from `object` (the request's `options` value; missing or null reads as
// empty) with the sub-fields of the declared `options` field, into `options`, which the caller has
// just constructed. On false `error` holds the message and the record is partly filled.
bool parseStartOptions(const cJSON* object, const WireField& field, StartOptions& options,
                       std::string& error);

// Reads the crosspoint array under the declared `field` of `object` into `crosspoints` (room for
// kMaxCrosspoints entries), sets the default-routing flag and the count, and copies both into
// `options` too. An absent or null array keeps default routing and leaves `options` alone; an
// empty one turns default routing off with no crosspoints.
bool parseOutputs(const cJSON* object, const WireField& field, StartOptions& options,
                  bool& defaultRouting, int32_t& count, Crosspoint* crosspoints,
                  std::string& error);

// Reads a number array of at most kMaxCurvePoints values into `table`; an absent or null array
// gives count 0. On false the table is untouched.
bool parseCurveTable(const cJSON* object, const WireField& field, CurveTable& table,
                     std::string& error);

// "pan", "trim", "rate", anything else (including "volume") kFadeVolume. Exact, case-sensitive.
FadeParam paramFromName(std::string_view name);
// "sCurve", "logarithmic", "custom", anything else (including "linear") kCurveLinear.
Curve curveFromName(std::string_view name);

} // namespace ku
