/*
 * Fills a StartOptions record from a request's cJSON tree, finding each sub-field's declaration by
 * name so that defaults come from the wire tables and not from this code. parseStartOptions reads
 * the plain numbers first, then hands routing, fade-in shape and slices to parseOutputs,
 * parseCurveTable and parseSlices in that order. The first of these to return false ends the parse
 * with its message in the error text. Array lengths are checked before any element is stored.
 */
#include "control/start_options_parser.h"

#include <vector>

#include "control/wire_fields.h"

namespace ku {

namespace {

// An absent value reads as the sub-field's declared default, so a rate left out gives 1 and a
// patch left out gives -1.
double number(const cJSON* object, const WireField& field, std::string_view name) {
  return numberField(object, subField(field, name));
}

// The count is cleared first, so an absent or null array leaves no slices, and so does one refused
// for its length.
bool parseSlices(const cJSON* object, const WireField& field, StartOptions& options,
                 std::string& error) {
  options.sliceCount = 0;
  const cJSON* array = fieldValue(object, field);
  if (!cJSON_IsArray(array)) return true;
  if (arrayLongerThan(array, kMaxSlices)) {
    error = "a cue has at most " + std::to_string(kMaxSlices) + " slices";
    return false;
  }
  const WireField& startTime = subField(field, "startTime");
  const WireField& endTime = subField(field, "endTime");
  const WireField& playCount = subField(field, "playCount");
  for (const cJSON* element = array->child; element != nullptr; element = element->next) {
    // The length check above is all that bounds this index.
    StartSlice& slice = options.slices[options.sliceCount++];
    slice.startTime = numberField(element, startTime);
    slice.endTime = numberField(element, endTime);
    slice.playCount = wireInt(numberField(element, playCount));
  }
  return true;
}

} // namespace

bool parseStartOptions(const cJSON* object, const WireField& field, StartOptions& options,
                       std::string& error) {
  options.startTime = number(object, field, "startTime");
  const WireField& endTime = subField(field, "endTime");
  // endTime has no declared default, so -1 marks it as absent; a sent 0 stays 0.
  options.endTime = fieldHasValue(object, endTime) ? numberField(object, endTime) : -1.0;
  options.loopCount = wireInt(number(object, field, "loopCount"));
  options.rate = number(object, field, "rate");
  options.trim = number(object, field, "trim");
  options.volume = number(object, field, "volume");
  options.pan = number(object, field, "pan");
  options.fadeInDuration = number(object, field, "fadeInDuration");

  Crosspoint crosspoints[kMaxCrosspoints];
  bool defaultRouting = true;
  int32_t count = 0;
  if (!parseOutputs(object, subField(field, "outputs"), options, defaultRouting, count, crosspoints,
                    error)) {
    return false;
  }
  // parseOutputs leaves the record alone when the array is absent, so flag and count are stored
  // here in either case.
  options.defaultRouting = defaultRouting;
  options.crosspointCount = count;

  options.patch = wireInt(number(object, field, "patch"));
  if (!parseCurveTable(object, subField(field, "fadeInShape"), options.fadeInShape, error)) {
    return false;
  }
  return parseSlices(object, subField(field, "slices"), options, error);
}

bool parseOutputs(const cJSON* object, const WireField& field, StartOptions& options,
                  bool& defaultRouting, int32_t& count, Crosspoint* crosspoints,
                  std::string& error) {
  defaultRouting = true;
  count = 0;
  const cJSON* array = fieldValue(object, field);
  if (!cJSON_IsArray(array)) return true;
  defaultRouting = false;
  // Refused before any element is read, so an oversized array says so whatever it holds.
  if (arrayLongerThan(array, kMaxCrosspoints)) {
    error = "too many crosspoints";
    return false;
  }
  const WireField& inputChannel = subField(field, "inputChannel");
  const WireField& outputChannel = subField(field, "outputChannel");
  const WireField& gain = subField(field, "gain");
  for (const cJSON* element = array->child; element != nullptr; element = element->next) {
    const Crosspoint crosspoint{wireInt(numberField(element, inputChannel)),
                                wireInt(numberField(element, outputChannel)),
                                static_cast<float>(numberField(element, gain))};
    // Of the crosspoint rule only what the request itself tells is judged here: a channel below 0
    // (a missing one reads as the declared -1). What the voice and the mixer can sound, the engine
    // judges.
    if (crosspointFault(crosspoint, kChannelLimit) == kCrosspointNegativeChannel) {
      error = "crosspoint channels must be zero-based and non-negative";
      return false;
    }
    crosspoints[count++] = crosspoint;
  }
  // Reached only when every element passed, so a refused array leaves the record's crosspoints as
  // they were. The routing flag is not copied here; parseStartOptions stores it.
  options.crosspointCount = count;
  for (int32_t i = 0; i < count; ++i) options.crosspoints[i] = crosspoints[i];
  return true;
}

bool parseCurveTable(const cJSON* object, const WireField& field, CurveTable& table,
                     std::string& error) {
  // Read into a vector first, so a refused array cannot leave the table half changed. Points past
  // the new count keep their old values.
  std::vector<double> values;
  if (!parseNumbers(object, field, kMaxCurvePoints, values, error)) return false;
  table.count = static_cast<int32_t>(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) table.points[i] = static_cast<float>(values[i]);
  return true;
}

// An unknown name is not reported: "Pan" selects the volume.
FadeParam paramFromName(std::string_view name) {
  if (name == "pan") return kFadePan;
  if (name == "trim") return kFadeTrim;
  if (name == "rate") return kFadeRate;
  return kFadeVolume;
}

Curve curveFromName(std::string_view name) {
  if (name == "sCurve") return kCurveSCurve;
  if (name == "logarithmic") return kCurveLogarithmic;
  if (name == "custom") return kCurveCustom;
  return kCurveLinear;
}

} // namespace ku
