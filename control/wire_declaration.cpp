/*
 * Declares the request protocol as constant tables and answers lookups in them. A verb points to
 * its field rows, and a field can point to further rows for the object or array elements below it,
 * so one definition serves both the parsers, which find rows by name, and wireDeclarationJson,
 * which prints the whole tree with the events, replies and limits. Tables stand before those that
 * refer to them, and the order of the verb table is checked at compile time. A failed field lookup
 * logs an error and yields kUndeclared, so the caller gets a valid reference either way.
 */
#include "control/wire_declaration.h"

#include <cstddef>

#include "common/log.h"
#include "common/text.h"
#include "common/version.h"
#include "engine/audio_core.h"
#include "engine/mixer/mixer_limits.h"

namespace ku {

namespace {

// Takes the array by reference so that the row count is deduced and cannot drift from the table.
// The result only points at the rows, so the table must have static storage.
template <std::size_t N>
constexpr WireFields rowsOf(const WireField (&table)[N]) {
  return {table, N};
}

// Values stand in the order name, type, required, nullable, default text, sub-rows. A required
// field has no default, and appendFields prints none for it.
constexpr WireField requiredField(const char* name, WireType type, WireFields rows = {}) {
  return {name, type, true, false, nullptr, rows};
}
// The default is given as text and goes into the JSON document: unquoted for a number or boolean,
// so it must be a valid JSON literal there, and escaped and quoted for a string.
constexpr WireField withDefault(const char* name, WireType type, const char* defaultText) {
  return {name, type, false, false, defaultText, {}};
}
// Optional, with nothing to fall back on. The document shows "default":null but no nullable mark,
// which is what tells it from a nullableField.
constexpr WireField withoutDefault(const char* name, WireType type) {
  return {name, type, false, false, nullptr, {}};
}
// Optional, and an explicit null is declared as allowed. The code that reads the field decides
// what absence means, as parseStartOptions does with -1 for endTime.
constexpr WireField nullableField(const char* name, WireType type, WireFields rows = {}) {
  return {name, type, false, true, nullptr, rows};
}

// Shared sub-field tables.

constexpr WireField kCrosspointFields[] = {
    withDefault("inputChannel", kWireNumber, "-1"),
    withDefault("outputChannel", kWireNumber, "-1"),
    withDefault("gain", kWireNumber, "1"),
};

// parseSlices asks for these rows by name, so renaming one here without changing it there makes
// the lookup end in kUndeclared. An element that leaves everything out reads as start 0, end 0,
// play count 1.
constexpr WireField kSliceFields[] = {
    withDefault("startTime", kWireNumber, "0"),
    withDefault("endTime", kWireNumber, "0"),
    withDefault("playCount", kWireNumber, "1"),
};

// Shared by start and startInput, so a row added here appears under both verbs. Row order only
// sets the order in the printed document, since lookups go by name. The nested rows of outputs and
// slices make this the middle level of a three-level tree.
constexpr WireField kStartOptionFields[] = {
    withDefault("startTime", kWireNumber, "0"),
    nullableField("endTime", kWireNumber),
    withDefault("loopCount", kWireNumber, "0"),
    withDefault("rate", kWireNumber, "1"),
    withDefault("trim", kWireNumber, "1"),
    withDefault("volume", kWireNumber, "1"),
    withDefault("pan", kWireNumber, "0"),
    withDefault("fadeInDuration", kWireNumber, "0"),
    nullableField("outputs", kWireArray, rowsOf(kCrosspointFields)),
    withDefault("patch", kWireNumber, "-1"),
    nullableField("fadeInShape", kWireArray),
    nullableField("slices", kWireArray, rowsOf(kSliceFields)),
};

// The nullable rows let a host send null for a setting; backend and exclusive can be left out but
// are not declared to take null.
constexpr WireField kDeviceOptionFields[] = {
    withoutDefault("backend", kWireString),
    nullableField("deviceId", kWireString),
    nullableField("sampleRate", kWireNumber),
    nullableField("channels", kWireNumber),
    withoutDefault("exclusive", kWireBoolean),
    nullableField("bufferFrames", kWireNumber),
};

// One table per verb that has fields, in the order of kWireVerbs.

constexpr WireField kPrepareFields[] = {
    requiredField("cueId", kWireString),
    requiredField("filePath", kWireString),
};
constexpr WireField kProbeFields[] = {
    requiredField("filePath", kWireString),
};
// options is required here but nullable in startInput, although both use the same sub-rows. The
// whenMs row is also what makes wireVerbTakesWhenMs answer true for the verb.
constexpr WireField kStartFields[] = {
    requiredField("cueId", kWireString),
    withDefault("whenMs", kWireNumber, "0"),
    requiredField("options", kWireObject, rowsOf(kStartOptionFields)),
};
constexpr WireField kStopFields[] = {
    requiredField("cueId", kWireString),
    withDefault("fadeMs", kWireNumber, "0"),
    withDefault("whenMs", kWireNumber, "0"),
};
constexpr WireField kStopAllFields[] = {
    withDefault("fadeMs", kWireNumber, "0"),
};
constexpr WireField kSeekFields[] = {
    requiredField("cueId", kWireString),
    withDefault("positionMs", kWireNumber, "0"),
    withDefault("whenMs", kWireNumber, "0"),
};
// endMs is nullable and not defaulted to 0, so a request without an end can be told from one that
// names 0.
constexpr WireField kReleaseFields[] = {
    requiredField("cueId", kWireString),
    withDefault("whenMs", kWireNumber, "0"),
    nullableField("endMs", kWireNumber),
    withDefault("stopAtSliceEnd", kWireBoolean, "false"),
};
constexpr WireField kCancelFields[] = {
    requiredField("cueId", kWireString),
    withDefault("whenMs", kWireNumber, "0"),
};
constexpr WireField kPauseFields[] = {
    requiredField("cueId", kWireString),
    withDefault("whenMs", kWireNumber, "0"),
};
constexpr WireField kResumeFields[] = {
    requiredField("cueId", kWireString),
    withDefault("whenMs", kWireNumber, "0"),
};
constexpr WireField kMasterFields[] = {
    withDefault("gain", kWireNumber, "1"),
};
// The defaults "volume" and "linear" name the same choices that paramFromName and curveFromName
// fall back to, so a missing name and an unknown one lead to the same result. Keep the two sides
// in step.
constexpr WireField kFadeFields[] = {
    requiredField("cueId", kWireString),
    withDefault("param", kWireString, "volume"),
    withDefault("value", kWireNumber, "0"),
    withDefault("durationMs", kWireNumber, "0"),
    withDefault("curve", kWireString, "linear"),
    withDefault("whenMs", kWireNumber, "0"),
    nullableField("shape", kWireArray),
};
// Uses the crosspoint rows of the start options, so parseOutputs can read the array from either
// place with the same defaults.
constexpr WireField kRoutingFields[] = {
    requiredField("cueId", kWireString),
    nullableField("outputs", kWireArray, rowsOf(kCrosspointFields)),
};
constexpr WireField kProgressFields[] = {
    requiredField("cueId", kWireString),
};
constexpr WireField kPanicFields[] = {
    withDefault("fadeMs", kWireNumber, "0"),
};
constexpr WireField kConfigureFields[] = {
    nullableField("options", kWireObject, rowsOf(kDeviceOptionFields)),
};
// startMs and endMs have no default, so the document gives null for them and invents no range,
// while points is declared as 512.
constexpr WireField kWaveformFields[] = {
    requiredField("filePath", kWireString),
    withDefault("points", kWireNumber, "512"),
    withoutDefault("startMs", kWireNumber),
    withoutDefault("endMs", kWireNumber),
};
constexpr WireField kOnsetsFields[] = {
    requiredField("filePath", kWireString),
    withDefault("sensitivity", kWireNumber, "1"),
    withDefault("maxOnsets", kWireNumber, "0"),
    withoutDefault("startMs", kWireNumber),
    withoutDefault("endMs", kWireNumber),
};
constexpr WireField kSilenceFields[] = {
    requiredField("filePath", kWireString),
    withDefault("thresholdDb", kWireNumber, "-60"),
};
constexpr WireField kLoudnessFields[] = {
    requiredField("filePath", kWireString),
};
constexpr WireField kSimulateDeviceNotificationFields[] = {
    requiredField("type", kWireString),
    withDefault("deliberate", kWireBoolean, "false"),
    withDefault("device", kWireString, ""),
};
// rate is a string here, unlike the numeric rate of the start options, so its default is printed
// as "25" with quotes.
constexpr WireField kLtcStartFields[] = {
    requiredField("voiceId", kWireString),
    withDefault("channel", kWireNumber, "0"),
    withDefault("rate", kWireString, "25"),
    withDefault("frame", kWireNumber, "0"),
    withDefault("levelDb", kWireNumber, "-12"),
};
constexpr WireField kLtcControlFields[] = {
    requiredField("voiceId", kWireString),
    requiredField("action", kWireString),
    withDefault("frame", kWireNumber, "0"),
};
constexpr WireField kLtcListenFields[] = {
    withDefault("device", kWireString, ""),
    withDefault("channel", kWireNumber, "0"),
};
constexpr WireField kLtcReadFields[] = {
    withDefault("limit", kWireNumber, "256"),
};
constexpr WireField kInputOpenFields[] = {
    requiredField("device", kWireString),
    withDefault("sampleRate", kWireNumber, "0"),
    withDefault("channels", kWireNumber, "2"),
    withDefault("skewPpm", kWireNumber, "0"),
    withDefault("periodFrames", kWireNumber, "0"),
    withDefault("latencyMs", kWireNumber, "0"),
    withDefault("jitterMs", kWireNumber, "0"),
};
constexpr WireField kInputCloseFields[] = {
    requiredField("device", kWireString),
};
// channels has no sub-rows, so the document says only that it is an array and not what its
// elements are.
constexpr WireField kStartInputFields[] = {
    requiredField("cueId", kWireString),
    withDefault("whenMs", kWireNumber, "0"),
    requiredField("device", kWireString),
    requiredField("channels", kWireArray),
    withDefault("latencyMs", kWireNumber, "0"),
    nullableField("options", kWireObject, rowsOf(kStartOptionFields)),
};
// outputs carries no sub-rows here, unlike the field of the same name in routing, so subField
// finds no inputChannel, outputChannel or gain below it.
constexpr WireField kPatchFields[] = {
    requiredField("slot", kWireNumber),
    nullableField("outputs", kWireArray),
    withDefault("gain", kWireNumber, "1"),
    withDefault("device", kWireString, ""),
};
constexpr WireField kOutputGainsFields[] = {
    requiredField("gains", kWireArray),
};
// Holds the same rows as kInputOpenFields but is a separate table, so a change to one does not
// reach the other.
constexpr WireField kOutputOpenFields[] = {
    requiredField("device", kWireString),
    withDefault("sampleRate", kWireNumber, "0"),
    withDefault("channels", kWireNumber, "2"),
    withDefault("skewPpm", kWireNumber, "0"),
    withDefault("periodFrames", kWireNumber, "0"),
    withDefault("latencyMs", kWireNumber, "0"),
    withDefault("jitterMs", kWireNumber, "0"),
};
constexpr WireField kOutputCloseFields[] = {
    requiredField("device", kWireString),
};

// The third value is the nullable flag. Event rows have no required mark or default, because they
// describe what the engine sends and not what it accepts.
constexpr WireEventField kEndedEventFields[] = {
    {"type", kWireString, false},   {"cueId", kWireString, false},
    {"runId", kWireString, false},  {"at", kWireNumber, false},
    {"reason", kWireString, false}, {"loopsCompleted", kWireNumber, false},
    {"sessionId", kWireString, false},
};
// cueId and runId may be null, unlike in the ended event, so a host cannot count on an error
// naming a cue.
constexpr WireEventField kErrorEventFields[] = {
    {"type", kWireString, false},  {"at", kWireNumber, false},
    {"cueId", kWireString, true},  {"runId", kWireString, true},
    {"code", kWireString, false},  {"message", kWireString, false},
    {"sessionId", kWireString, false},
};
constexpr WireEventField kPanicEventFields[] = {
    {"type", kWireString, false},
    {"at", kWireNumber, false},
    {"fadeMs", kWireNumber, false},
    {"sessionId", kWireString, false},
};
constexpr WireEventField kStateEventFields[] = {
    {"type", kWireString, false},     {"at", kWireNumber, false},
    {"active", kWireBoolean, false},  {"cueId", kWireString, true},
    {"runId", kWireString, true},     {"playing", kWireBoolean, false},
    {"state", kWireString, true},     {"sessionId", kWireString, false},
};
// Describes a reply with the row type used for events. That type has no place for sub-rows, so
// slice is declared only as an object that may be null.
constexpr WireEventField kProgressReplyFields[] = {
    {"cueId", kWireString, false},         {"runId", kWireString, false},
    {"state", kWireString, false},         {"playing", kWireBoolean, false},
    {"elapsedMs", kWireNumber, false},     {"durationMs", kWireNumber, false},
    {"fraction", kWireNumber, false},      {"runFraction", kWireNumber, false},
    {"startedAtMs", kWireNumber, false},   {"loopsCompleted", kWireNumber, false},
    {"streamBytes", kWireNumber, false},   {"slice", kWireObject, true},
};

// Deduces the row count like rowsOf; the field table must outlive the result, which only points at
// it.
template <std::size_t N>
constexpr WireEvent eventOf(const char* name, const WireEventField (&fields)[N]) {
  return {name, fields, N};
}

// Appends the members without the surrounding braces, which the caller writes. The whenMs row, for
// example, becomes "whenMs":{"type":"number","required":false,"default":0}. An empty table appends
// nothing, so a verb without fields ends up as {}.
void appendFields(std::string& out, const WireFields& fields) {
  bool first = true;
  for (const WireField& field : fields) {
    if (!first) out += ',';
    first = false;
    out += '"';
    // Names go in unescaped, here and in appendShapes, so they must not hold a quote or backslash.
    // Only string defaults are escaped.
    out += field.name;
    out += "\":{\"type\":\"";
    out += wireTypeName(field.type);
    out += "\",\"required\":";
    out += field.required ? "true" : "false";
    if (field.nullable) out += ",\"nullable\":true";
    if (!field.required) {
      out += ",\"default\":";
      // A null pointer means that no default is declared. It must be tested before the type, since
      // the branches below read the text.
      if (field.defaultText == nullptr) {
        out += "null";
      } else if (field.type == kWireString) {
        out += '"';
        out += jsonEscape(field.defaultText);
        out += '"';
      } else {
        out += field.defaultText;
      }
    }
    // Recurses for nested rows: startInput leads to options, then to outputs, then to the
    // crosspoint rows. It ends because a table refers only to tables defined above it.
    if (field.fields.count > 0) {
      out += ",\"fields\":{";
      appendFields(out, field.fields);
      out += '}';
    }
    out += '}';
  }
}

// Serves both events and replies. Like appendFields it leaves the outer braces to the caller, but
// it goes one level deep only.
void appendShapes(std::string& out, const WireEvent* shapes, uint64_t count) {
  for (uint64_t i = 0; i < count; ++i) {
    if (i > 0) out += ',';
    out += '"';
    out += shapes[i].name;
    out += "\":{";
    for (uint64_t f = 0; f < shapes[i].count; ++f) {
      const WireEventField& field = shapes[i].fields[f];
      if (f > 0) out += ',';
      out += '"';
      out += field.name;
      out += "\":{\"type\":\"";
      out += wireTypeName(field.type);
      // Both endings begin with the quote that closes the type name and finish with the brace of
      // the field.
      out += field.nullable ? "\",\"nullable\":true}" : "\"}";
    }
    out += '}';
  }
}

// Exact and case-sensitive, by linear search; null when the name is not there. The comparison
// reads each row's name as a C string, so a row with a null name, such as kUndeclared, must not be
// put in a table.
const WireField* findField(const WireFields& fields, std::string_view name) {
  for (const WireField& field : fields) {
    if (name == field.name) return &field;
  }
  return nullptr;
}

} // namespace

// The words become part of the printed declaration, so changing one changes what hosts read.
const char* wireTypeName(WireType type) {
  switch (type) {
    case kWireString: return "string";
    case kWireNumber: return "number";
    case kWireBoolean: return "boolean";
    case kWireObject: return "object";
    case kWireArray: return "array";
  }
  // Reached only by a value outside the cases above, so the caller still has text to append.
  return "value";
}

// The position of a row is its verb's id. The optional fourth value assigns the verb to file work:
// probe has its own kind, while waveform, onsets and loudness share another. silence has none,
// although it takes a filePath too. A new verb needs its id, its count and its row changed
// together.
constexpr WireVerb kWireVerbs[kWireVerbCount] = {
    {kVerbPrepare, "prepare", rowsOf(kPrepareFields)},
    {kVerbProbe, "probe", rowsOf(kProbeFields), kWireWorkProbe},
    {kVerbStart, "start", rowsOf(kStartFields)},
    {kVerbStop, "stop", rowsOf(kStopFields)},
    {kVerbStopAll, "stopAll", rowsOf(kStopAllFields)},
    {kVerbSeek, "seek", rowsOf(kSeekFields)},
    {kVerbRelease, "release", rowsOf(kReleaseFields)},
    {kVerbCancel, "cancel", rowsOf(kCancelFields)},
    {kVerbPause, "pause", rowsOf(kPauseFields)},
    {kVerbResume, "resume", rowsOf(kResumeFields)},
    {kVerbMaster, "master", rowsOf(kMasterFields)},
    {kVerbMeters, "meters", {}},
    {kVerbFade, "fade", rowsOf(kFadeFields)},
    {kVerbRouting, "routing", rowsOf(kRoutingFields)},
    {kVerbProgress, "progress", rowsOf(kProgressFields)},
    {kVerbPanic, "panic", rowsOf(kPanicFields)},
    {kVerbClock, "clock", {}},
    {kVerbInfo, "info", {}},
    {kVerbDevices, "devices", {}},
    {kVerbConfigure, "configure", rowsOf(kConfigureFields)},
    {kVerbWaveform, "waveform", rowsOf(kWaveformFields), kWireWorkAnalysis},
    {kVerbOnsets, "onsets", rowsOf(kOnsetsFields), kWireWorkAnalysis},
    {kVerbSilence, "silence", rowsOf(kSilenceFields)},
    {kVerbLoudness, "loudness", rowsOf(kLoudnessFields), kWireWorkAnalysis},
    {kVerbSimulateDeviceNotification, "simulateDeviceNotification", rowsOf(kSimulateDeviceNotificationFields)},
    {kVerbShutdown, "shutdown", {}},
    {kVerbLtcStart, "ltcStart", rowsOf(kLtcStartFields)},
    {kVerbLtcControl, "ltcControl", rowsOf(kLtcControlFields)},
    {kVerbLtcStatus, "ltcStatus", {}},
    {kVerbLtcInputs, "ltcInputs", {}},
    {kVerbLtcListen, "ltcListen", rowsOf(kLtcListenFields)},
    {kVerbLtcRead, "ltcRead", rowsOf(kLtcReadFields)},
    {kVerbLtcUnlisten, "ltcUnlisten", {}},
    {kVerbInputs, "inputs", {}},
    {kVerbInputOpen, "inputOpen", rowsOf(kInputOpenFields)},
    {kVerbInputClose, "inputClose", rowsOf(kInputCloseFields)},
    {kVerbInputStatus, "inputStatus", {}},
    {kVerbStartInput, "startInput", rowsOf(kStartInputFields)},
    {kVerbPatch, "patch", rowsOf(kPatchFields)},
    {kVerbOutputGains, "outputGains", rowsOf(kOutputGainsFields)},
    {kVerbOutputs, "outputs", {}},
    {kVerbOutputOpen, "outputOpen", rowsOf(kOutputOpenFields)},
    {kVerbOutputClose, "outputClose", rowsOf(kOutputCloseFields)},
    {kVerbOutputStatus, "outputStatus", {}},
};

namespace {

// The rows stand in the order of their ids, so a row found by name gives its handler's index, and
// no two rows share a name.
constexpr bool verbRowsInIdOrder() {
  for (uint64_t i = 0; i < kWireVerbCount; ++i) {
    // Ids must count up from 0 without gaps: kVerbProbe in the second row has to equal 1. A row
    // left out shifts those after it and fails here.
    if (static_cast<uint64_t>(kWireVerbs[i].id) != i) return false;
    for (uint64_t j = 0; j < i; ++j) {
      // Compares the text and not the pointers. Looking only at earlier rows is enough to meet
      // each pair once.
      if (std::string_view(kWireVerbs[i].name) == kWireVerbs[j].name) return false;
    }
  }
  return true;
}
// Checked while compiling, so a misplaced or repeated row stops the build before it could send a
// request to the wrong handler.
static_assert(verbRowsInIdOrder(), "kWireVerbs holds each verb once, in the order of WireVerbId");

} // namespace

// The order here is the order in the document.
const WireEvent kWireEvents[kWireEventCount] = {
    eventOf("ended", kEndedEventFields),
    eventOf("error", kErrorEventFields),
    eventOf("panic", kPanicEventFields),
    eventOf("state", kStateEventFields),
};

const WireEvent kWireReplies[kWireReplyCount] = {
    eventOf("progress", kProgressReplyFields),
};

namespace {

// The options an engine starts with: the limits below print their defaults, not copies of them.
const EngineOptions kEngineDefaults;

} // namespace

// kEngineDefaults has to stay defined above this table: within one source file, objects that need
// run-time initialisation are set up in order of definition, and these rows read its members. The
// regime says whether a value over the limit is refused or reduced and reported.
const WireLimit kLimits[kLimitCount] = {
    {"maxVoices", kMaxVoices, kLimitRefuse},
    {"maxCrosspoints", kMaxCrosspoints, kLimitRefuse},
    {"maxOutputChannels", kChannelLimit, kLimitClampAndReport},
    {"maxWaveformPoints", 4096, kLimitClampAndReport},
    {"scheduleHorizonMs", kEngineDefaults.scheduleHorizonMs, kLimitRefuse},
    {"cacheMaxBytes", kEngineDefaults.cacheMaxBytes, kLimitClampAndReport},
    {"cacheMaxFiles", kEngineDefaults.cacheMaxFiles, kLimitClampAndReport},
    {"cacheMaxFileBytes", kEngineDefaults.cacheMaxFileBytes, kLimitClampAndReport},
    {"streamMaxBytesPerVoice", kEngineDefaults.streamMaxBytesPerVoice, kLimitClampAndReport},
    {"streamMaxTotalBytes", kEngineDefaults.streamMaxTotalBytes, kLimitRefuse},
};

// The row handed out when a lookup fails. Its name is null, so it must not be printed or compared,
// and it has no sub-rows: calling subField on it logs once more and returns it again.
const WireField kUndeclared = {nullptr, kWireNumber, true, false, nullptr, {}};

// Exact match, null for an unknown verb, and nothing is logged. The pointer leads into the
// constant table, so it stays valid for the life of the program.
const WireVerb* wireVerbEntry(std::string_view verb) {
  for (const WireVerb& entry : kWireVerbs) {
    if (verb == entry.name) return &entry;
  }
  return nullptr;
}

// Looks at the verb's own rows only, not at nested ones. start and fade give true, stopAll and
// panic false; an unknown verb also gives false.
bool wireVerbTakesWhenMs(std::string_view verb) {
  const WireVerb* entry = wireVerbEntry(verb);
  return entry != nullptr && findField(entry->fields, "whenMs") != nullptr;
}

// Meant for names the declaration is expected to carry: a miss is logged as an error, and the
// caller has no null to check. Whoever needs to know whether a verb exists should ask
// wireVerbEntry.
const WireField& wireField(std::string_view verb, std::string_view name) {
  const WireVerb* entry = wireVerbEntry(verb);
  if (entry == nullptr) {
    // A string_view need not end in a zero byte, so the length goes along as the precision, which
    // printf formats require to be an int.
    logError("the wire declaration does not carry verb '%.*s'", static_cast<int>(verb.size()),
             verb.data());
    return kUndeclared;
  }
  if (const WireField* field = findField(entry->fields, name)) return *field;
  logError("the wire declaration does not carry %.*s.%.*s", static_cast<int>(verb.size()),
           verb.data(), static_cast<int>(name.size()), name.data());
  return kUndeclared;
}

// Searches one level down, so a deeper row takes one call for each level: first outputs from the
// start options, then gain from outputs.
const WireField& subField(const WireField& field, std::string_view name) {
  if (const WireField* sub = findField(field.fields, name)) return *sub;
  // The parent is not named in the message; its name is null when the parent is kUndeclared.
  logError("the wire declaration does not carry '%.*s'", static_cast<int>(name.size()),
           name.data());
  return kUndeclared;
}

// Builds one JSON object with the members protocol, verbs, events, replies and limits, from the
// same rows the parsers use. The text is made anew on each call and has no newline at its end.
std::string wireDeclarationJson() {
  std::string out;
  // Saves regrowing the string and is no upper limit; a longer document still fits.
  out.reserve(16384);
  out += "{\"protocol\":";
  out += std::to_string(kProtocolNumber);
  out += ",\"verbs\":{";
  for (uint64_t i = 0; i < kWireVerbCount; ++i) {
    if (i > 0) out += ',';
    out += '"';
    out += kWireVerbs[i].name;
    out += "\":{";
    appendFields(out, kWireVerbs[i].fields);
    out += '}';
  }
  out += "},\"events\":{";
  appendShapes(out, kWireEvents, kWireEventCount);
  out += "},\"replies\":{";
  appendShapes(out, kWireReplies, kWireReplyCount);
  out += "},\"limits\":{";
  for (uint64_t i = 0; i < kLimitCount; ++i) {
    if (i > 0) out += ',';
    out += '"';
    out += kLimits[i].name;
    out += "\":{\"value\":";
    out += std::to_string(kLimits[i].value);
    out += ",\"regime\":\"";
    // Whatever is not kLimitRefuse prints as clamp-and-report, so a third regime would need its
    // own branch here.
    out += kLimits[i].regime == kLimitRefuse ? "refuse" : "clamp-and-report";
    out += "\"}";
  }
  out += "}}";
  return out;
}

// Prints the protocol number it is given, while wireDeclarationJson uses kProtocolNumber; a caller
// passing another value makes the two differ. Name and version go in unescaped, and the newline
// that ends a line on the socket is left to the caller. With 4 the text ends in "protocol":4}.
std::string greetingLine(int32_t protocol) {
  return std::string("{\"greeting\":true,\"name\":\"") + kProgramName + "\",\"version\":\"" +
         kVersionText + "\",\"protocol\":" + std::to_string(protocol) + "}";
}

} // namespace ku
