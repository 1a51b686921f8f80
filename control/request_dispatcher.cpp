/*
 * Turns one request line into one reply line. parseRequestLine measures the raw bytes against the
 * size bounds before cJSON builds anything and returns either a tree or a finished refusal;
 * handleRequest sends a tree on to dispatch, which finds the verb's declaration, checks the fields
 * and the start time, and runs the handler standing at the verb's id in kHandlers. Handlers read
 * their fields through Request, call one of the engine's services and build the answer with
 * Result, whose tree passes to replyOk. They count on dispatch having checked the fields first.
 * Parsing needs no engine, so it can be done apart from handling.
 */
#include "control/request_dispatcher.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/clock.h"
#include "common/log.h"
#include "common/text.h"
#include "control/reply_json.h"
#include "control/start_options_parser.h"
#include "control/wire_declaration.h"
#include "control/wire_fields.h"
#include "engine/engine.h"

namespace ku {
namespace {

// One request being dispatched: the engine, the parsed object, its verb and id.
struct Request {
  // The engine, the tree and the shutdown flag are borrowed from the caller of dispatch, so a
  // Request must not outlive that call.
  Engine& engine;
  const cJSON* object;
  std::string verb;
  int32_t id;
  // Refers to the caller's own flag: doShutdown writing here is what the caller of handleRequest
  // sees.
  bool& shutdown;

  // Looks the declaration up by verb as well as name, so one field name can be declared
  // differently under two verbs. A handler must ask for names as its own verb declares them.
  const WireField& field(const char* name) const { return wireField(verb, name); }
  double number(const char* name) const { return numberField(object, field(name)); }
  int32_t integer(const char* name) const { return wireInt(number(name)); }
  int64_t longInteger(const char* name) const { return wireLong(number(name)); }
  std::string text(const char* name) const { return textField(object, field(name)); }
  bool flag(const char* name) const { return booleanField(object, field(name)); }
  // Tells a field that was given from one that was left out, which the value alone cannot show;
  // release, routing and patch depend on the difference.
  bool has(const char* name) const { return fieldHasValue(object, field(name)); }

  // Gives the tree away: `result` must not be used or freed after this call.
  std::string ok(cJSON* result) const { return replyOk(id, result); }
  std::string fail(const EngineError& error) const { return replyError(id, error.code, error.message); }
  // Uses the same "invalid" code as dispatch does for field errors, so a client cannot tell which
  // of the two stages refused.
  std::string invalid(const std::string& message) const { return replyError(id, "invalid", message); }
};

// Small builders of result objects.
struct Result {
  // A plain pointer with no destructor behind it: each chain has to end by handing .tree to a
  // reply, an array or another object, which then frees it.
  cJSON* tree = cJSON_CreateObject();
  // Returning the object itself lets calls be chained on a temporary. The temporary ends with the
  // statement, but the pointer read from .tree stays good.
  Result& num(const char* key, double v) { addNumber(tree, key, v); return *this; }
  Result& str(const char* key, const std::string& v) { cJSON_AddItemToObject(tree, key, cJSON_CreateString(v.c_str())); return *this; }
  Result& boolean(const char* key, bool v) { cJSON_AddItemToObject(tree, key, cJSON_CreateBool(v)); return *this; }
  Result& item(const char* key, cJSON* v) { cJSON_AddItemToObject(tree, key, v); return *this; }
  // Adds an "ok" inside the result object, separate from the "ok" that replyOk puts at the top of
  // the line.
  Result& ok() { return boolean("ok", true); }
};

// A count of 0 or less gives an empty array, and `values` is then not touched.
cJSON* numberArray(const float* values, int32_t count) {
  cJSON* a = cJSON_CreateArray();
  for (int32_t i = 0; i < count; ++i) cJSON_AddItemToArray(a, numberItem(values[i]));
  return a;
}

cJSON* numberOrNull(double v, bool isNull) { return isNull ? cJSON_CreateNull() : numberItem(v); }

// `out` and `error` are taken by reference, so a caller may make the engine call inside the
// argument list: whatever order the arguments are evaluated in, the body reads both after that
// call has filled them. Taking them by value would break this.
std::string commandReply(const Request& r, bool succeeded, const CommandResultDTO& out,
                         const EngineError& error) {
  if (!succeeded) return r.fail(error);
  return r.ok(Result().ok().num("at", out.at).boolean("applied", out.applied).tree);
}

// Shared by start and startInput, which keeps the two replies in one shape.
std::string startReply(const Request& r, const StartResultDTO& out) {
  return r.ok(Result().str("cueId", out.cueId).str("runId", out.runId).str("state", out.state)
                  .num("startAtMs", out.startAtMs).tree);
}

// --- the verbs ---

std::string doPrepare(Request& r) {
  PrepareDTO out;
  EngineError error;
  if (!r.engine.cues().prepare(r.text("cueId"), r.text("filePath"), out, error)) return r.fail(error);
  // A frame count below 0 is sent as null, so a client never takes -1 for a length.
  return r.ok(Result().str("cueId", out.cueId).str("filePath", out.filePath).str("format", out.format)
                  .num("durationMs", out.durationMs).num("sampleRate", out.sampleRate)
                  .num("channels", out.channels)
                  .item("frames", numberOrNull(static_cast<double>(out.frames), out.frames < 0))
                  .num("fileBytes", static_cast<double>(out.fileBytes)).boolean("streaming", out.streaming)
                  .boolean("cacheHit", out.cacheHit).num("decodedBytes", static_cast<double>(out.decodedBytes))
                  .tree);
}

std::string doProbe(Request& r) {
  ProbeDTO out;
  EngineError error;
  if (!r.engine.cues().probe(r.text("filePath"), out, error)) return r.fail(error);
  // Here decodedBytes can be null as well as frames; doPrepare prints its decodedBytes as it
  // stands.
  return r.ok(Result().str("filePath", out.filePath).str("format", out.format)
                  .num("durationMs", out.durationMs).num("sampleRate", out.sampleRate)
                  .num("channels", out.channels)
                  .item("frames", numberOrNull(static_cast<double>(out.frames), out.frames < 0))
                  .num("fileBytes", static_cast<double>(out.fileBytes))
                  .item("decodedBytes", numberOrNull(static_cast<double>(out.decodedBytes), out.decodedBytes < 0))
                  .boolean("streaming", out.streaming).boolean("resident", out.resident).tree);
}

std::string doStart(Request& r) {
  auto options = std::make_unique<StartOptions>();
  std::string text;
  // The parser writes its complaint into `text` on failure, and the return comes before the engine
  // is called, so bad options start nothing.
  if (!parseStartOptions(fieldValue(r.object, r.field("options")), r.field("options"), *options, text)) {
    return r.invalid(text);
  }
  StartResultDTO out;
  EngineError error;
  if (!r.engine.cues().startCue(r.text("cueId"), r.number("whenMs"), *options, out, error)) return r.fail(error);
  return startReply(r, out);
}

std::string doStop(Request& r) {
  CommandResultDTO out;
  EngineError error;
  const bool ok = r.engine.cues().stopCue(r.text("cueId"), r.number("fadeMs"), r.number("whenMs"), out, error);
  return commandReply(r, ok, out, error);
}

std::string doStopAll(Request& r) {
  CommandResultDTO out;
  EngineError error;
  return commandReply(r, r.engine.cues().stopAll(r.number("fadeMs"), out, error), out, error);
}

std::string doSeek(Request& r) {
  SeekResultDTO out;
  EngineError error;
  if (!r.engine.cues().seekCue(r.text("cueId"), r.number("positionMs"), r.number("whenMs"), out, error)) {
    return r.fail(error);
  }
  return r.ok(Result().ok().num("at", out.at).num("positionMs", out.positionMs).str("state", out.state).tree);
}

std::string doRelease(Request& r) {
  // The flag travels with the value because 0 is a possible end: an endMs of 0 reaches the engine
  // as (true, 0.0), one left out as (false, 0.0).
  const bool hasEnd = r.has("endMs");
  CommandResultDTO out;
  EngineError error;
  const bool ok = r.engine.cues().releaseCue(r.text("cueId"), r.number("whenMs"), hasEnd,
                                      hasEnd ? r.number("endMs") : 0.0, out, error, r.flag("stopAtSliceEnd"));
  return commandReply(r, ok, out, error);
}

std::string doCancel(Request& r) {
  CancelResultDTO out;
  EngineError error;
  if (!r.engine.cues().cancelCue(r.text("cueId"), r.number("whenMs"), out, error)) return r.fail(error);
  // Replies with how many were canceled in place of the "applied" flag that commandReply sends.
  return r.ok(Result().ok().num("at", out.at).num("canceled", out.canceled).tree);
}

std::string doPause(Request& r) {
  CommandResultDTO out;
  EngineError error;
  return commandReply(r, r.engine.cues().pauseCue(r.text("cueId"), r.number("whenMs"), out, error), out, error);
}

std::string doResume(Request& r) {
  CommandResultDTO out;
  EngineError error;
  return commandReply(r, r.engine.cues().resumeCue(r.text("cueId"), r.number("whenMs"), out, error), out, error);
}

std::string doMaster(Request& r) {
  CommandResultDTO out;
  EngineError error;
  return commandReply(r, r.engine.cues().setMaster(r.number("gain"), out, error), out, error);
}

std::string doMeters(Request& r) {
  int32_t channels = 0;
  float peaks[kChannelLimit] = {};
  double master = 1.0;
  double at = 0.0;
  r.engine.routing().meters(channels, peaks, master, at);
  int32_t busChannels[kPatchSlots] = {};
  // One flat block with kChannelLimit floats for each slot; slot b starts at b * kChannelLimit,
  // and the loop below has to use the same layout.
  std::vector<float> busPeaks(kPatchSlots * kChannelLimit);
  r.engine.routing().busMeters(busChannels, busPeaks.data());
  std::vector<OutputMeterDTO> outputs;
  r.engine.routing().outputMeters(outputs);

  cJSON* buses = cJSON_CreateArray();
  for (int32_t b = 0; b < kPatchSlots; ++b) {
    // Slots without channels are left out, so the array position is not the slot number. With
    // channels only in slots 0 and 3 the list has two entries, and the second says "slot" 3.
    if (busChannels[b] <= 0) continue;
    // Keeps the read inside this slot's row; a larger count would run on into the peaks of the
    // next slot, or past the block for the last one.
    const int32_t shown = std::min(busChannels[b], kChannelLimit);
    cJSON_AddItemToArray(buses, Result().num("slot", b)
                                    .item("peaks", numberArray(&busPeaks[b * kChannelLimit], shown))
                                    .tree);
  }
  cJSON* devices = cJSON_CreateArray();
  for (const OutputMeterDTO& m : outputs) {
    cJSON_AddItemToArray(devices, Result().str("device", m.id)
                                      .item("peaks", numberArray(m.peaks.data(), static_cast<int32_t>(m.peaks.size())))
                                      .tree);
  }
  // "at" and "master" come from the first meters call; the bus and device peaks were fetched by
  // the two calls after it. A negative channel count becomes an empty "peaks".
  return r.ok(Result().num("at", at).num("master", master).item("peaks", numberArray(peaks, std::max(channels, 0)))
                  .item("buses", buses).item("devices", devices).tree);
}

std::string doFade(Request& r) {
  const FadeParam param = paramFromName(r.text("param"));
  Curve curve = curveFromName(r.text("curve"));
  CurveTable table;
  std::string text;
  if (!parseCurveTable(r.object, r.field("shape"), table, text)) return r.invalid(text);
  const CurveTable* shape = nullptr;
  // A shape needs two points to describe a curve. With three points it replaces the named curve by
  // kCurveCustom; with none the named curve stands and `shape` stays null.
  if (table.count >= 2) {
    curve = kCurveCustom;
    // Points at this function's own table, so the pointer is good only until the function returns.
    shape = &table;
  }
  CommandResultDTO out;
  EngineError error;
  const bool ok = r.engine.cues().fadeCue(r.text("cueId"), param, r.number("value"), r.number("durationMs"),
                                   curve, r.number("whenMs"), out, error, shape);
  return commandReply(r, ok, out, error);
}

std::string doRouting(Request& r) {
  std::vector<Crosspoint> crosspoints;
  // Stays true when "outputs" is left out: the engine then gets the default routing and an empty
  // list.
  bool defaultRouting = true;
  if (r.has("outputs")) {
    // parseOutputs asks for a StartOptions to work with; nothing in it is read afterwards, the
    // crosspoints come back through `parsed` and `count`.
    auto scratch = std::make_unique<StartOptions>();
    Crosspoint parsed[kMaxCrosspoints];
    int32_t count = 0;
    std::string text;
    if (!parseOutputs(r.object, r.field("outputs"), *scratch, defaultRouting, count, parsed, text)) {
      return r.invalid(text);
    }
    // Once the field counts as given the routing is explicit, whatever the parser left in the
    // flag. A count of 0 then means an explicit list with no crosspoints, not the default.
    defaultRouting = false;
    crosspoints.assign(parsed, parsed + count);
  }
  CommandResultDTO out;
  EngineError error;
  const bool ok = r.engine.cues().routeCue(r.text("cueId"), defaultRouting, crosspoints, out, error);
  return commandReply(r, ok, out, error);
}

std::string doProgress(Request& r) {
  VoiceSnapshot voice;
  bool found = false;
  r.engine.cues().progress(r.text("cueId"), voice, found);
  // A cue that is not found is no error: the reply is ok with a null result.
  return r.ok(found ? voiceToJson(voice) : nullptr);
}

std::string doPanic(Request& r) {
  PanicResultDTO out;
  EngineError error;
  if (!r.engine.cues().panic(r.number("fadeMs"), out, error)) return r.fail(error);
  return r.ok(Result().ok().num("at", out.at).num("stoppedVoices", out.stoppedVoices).tree);
}

std::string doClock(Request& r) {
  return r.ok(Result().num("clockMs", r.engine.core().clockMs()).str("sessionId", r.engine.session()).tree);
}

std::string doInfo(Request& r) { return r.ok(infoToJson(r.engine.info())); }

std::string doDevices(Request& r) {
  std::vector<MainDevice::DeviceDTO> devices;
  EngineError error;
  if (!r.engine.routing().devices(devices, error)) return r.fail(error);
  // The raw trees are created only after the last call that can fail, because an early return
  // would leave them without an owner. The other list handlers keep this order too.
  cJSON* list = cJSON_CreateArray();
  for (const MainDevice::DeviceDTO& d : devices) {
    cJSON* rates = cJSON_CreateArray();
    for (int32_t rate : d.sampleRates) cJSON_AddItemToArray(rates, numberItem(rate));
    cJSON* formats = cJSON_CreateArray();
    for (const std::string& f : d.formats) cJSON_AddItemToArray(formats, cJSON_CreateString(f.c_str()));
    cJSON_AddItemToArray(list, Result().str("id", d.id).str("name", d.name).boolean("isDefault", d.isDefault)
                                   .num("channels", d.channels).num("defaultSampleRate", d.defaultSampleRate)
                                   .num("minSampleRate", d.minSampleRate).num("maxSampleRate", d.maxSampleRate)
                                   .item("sampleRates", rates).item("formats", formats)
                                   .boolean("exclusive", d.exclusive).tree);
  }
  return r.ok(Result().item("devices", list).tree);
}

std::string doConfigure(Request& r) {
  MainDevice::DeviceRequest request;
  // Every setting travels with its own "has" flag, set only when the option was given, so the
  // engine can tell a setting to change from one the client did not mention.
  const WireField& optionsField = r.field("options");
  const cJSON* options = fieldValue(r.object, optionsField);
  if (cJSON_IsObject(options)) {
    const cJSON* deviceId = cJSON_GetObjectItemCaseSensitive(options, "deviceId");
    // Tests for the key itself, unlike the options below. {"deviceId":null} asks for "default",
    // while {} leaves hasDeviceId as it was.
    if (deviceId != nullptr) {
      request.hasDeviceId = true;
      request.deviceId = cJSON_IsString(deviceId) ? deviceId->valuestring : "default";
    }
    const WireField& rate = subField(optionsField, "sampleRate");
    if (fieldHasValue(options, rate)) {
      request.hasSampleRate = true;
      request.sampleRate = wireInt(numberField(options, rate));
    }
    const WireField& channels = subField(optionsField, "channels");
    if (fieldHasValue(options, channels)) {
      request.hasChannels = true;
      request.channels = wireInt(numberField(options, channels));
    }
    const WireField& buffer = subField(optionsField, "bufferFrames");
    if (fieldHasValue(options, buffer)) {
      request.hasBufferFrames = true;
      request.bufferFrames = wireInt(numberField(options, buffer));
    }
    const WireField& exclusive = subField(optionsField, "exclusive");
    if (fieldHasValue(options, exclusive)) {
      request.hasExclusive = true;
      request.exclusive = booleanField(options, exclusive);
    }
    const WireField& backend = subField(optionsField, "backend");
    if (fieldHasValue(options, backend)) {
      request.hasBackend = true;
      request.backend = textField(options, backend);
    }
  }
  EngineError error;
  if (!r.engine.routing().configure(request, error)) return r.fail(error);
  // Read after configure has succeeded, so the reply describes the engine as it stands now and
  // does not echo the request.
  return r.ok(infoToJson(r.engine.info()));
}

std::string doWaveform(Request& r) {
  WaveformDTO out;
  EngineError error;
  // Joins the two optional bounds into one region; doOnsets builds its region the same way, so
  // both verbs read startMs and endMs alike.
  const RegionQuery region = regionOf(r.object, r.field("startMs"), r.field("endMs"));
  if (!r.engine.analysis().waveform(r.text("filePath"), r.integer("points"), region, out, error)) return r.fail(error);
  cJSON* values = cJSON_CreateArray();
  for (float v : out.values) cJSON_AddItemToArray(values, numberItem(v));
  return r.ok(Result().str("filePath", out.filePath).num("buckets", out.buckets).item("values", values)
                  .num("durationMs", out.durationMs).num("sampleRate", out.sampleRate)
                  .num("channels", out.channels).boolean("truncated", out.truncated)
                  .num("startMs", out.startMs).num("endMs", out.endMs).boolean("sampled", out.sampled).tree);
}

std::string doOnsets(Request& r) {
  OnsetDTO out;
  EngineError error;
  const RegionQuery region = regionOf(r.object, r.field("startMs"), r.field("endMs"));
  if (!r.engine.analysis().onsets(r.text("filePath"), r.number("sensitivity"), r.integer("maxOnsets"), region, out, error)) {
    return r.fail(error);
  }
  cJSON* onsets = cJSON_CreateArray();
  // Times keep the order in which the analysis returned them.
  for (double t : out.onsetsMs) cJSON_AddItemToArray(onsets, numberItem(t));
  return r.ok(Result().str("filePath", out.filePath).num("durationMs", out.durationMs)
                  .num("sampleRate", out.sampleRate).num("channels", out.channels)
                  .boolean("truncated", out.truncated).num("startMs", out.startMs).num("endMs", out.endMs)
                  .item("onsetsMs", onsets).tree);
}

std::string doSilence(Request& r) {
  SilenceDTO out;
  EngineError error;
  if (!r.engine.analysis().silence(r.text("filePath"), r.number("thresholdDb"), out, error)) return r.fail(error);
  return r.ok(Result().str("filePath", out.filePath).num("startMs", out.startMs).num("endMs", out.endMs)
                  .num("durationMs", out.durationMs).num("sampleRate", out.sampleRate)
                  .num("channels", out.channels).boolean("silent", out.silent).tree);
}

std::string doLoudness(Request& r) {
  LoudnessDTO out;
  EngineError error;
  if (!r.engine.analysis().loudness(r.text("filePath"), out, error)) return r.fail(error);
  return r.ok(Result().str("filePath", out.filePath).num("integratedLufs", out.integratedLufs)
                  .num("truePeakDb", out.truePeakDb).num("samplePeakDb", out.samplePeakDb)
                  .boolean("silent", out.silent).num("durationMs", out.durationMs)
                  .num("sampleRate", out.sampleRate).num("channels", out.channels).tree);
}

std::string doSimulateDeviceNotification(Request& r) {
  EngineError error;
  if (!r.engine.routing().simulateDeviceNotification(r.text("device"), r.text("type"), r.flag("deliberate"),
                                                     error)) {
    return r.fail(error);
  }
  return r.ok(Result().ok().tree);
}

std::string doShutdown(Request& r) {
  // Only raises the flag. Stopping is left to the caller, who receives this reply along with it
  // and so can still send the answer.
  r.shutdown = true;
  return r.ok(Result().ok().tree);
}

std::string doLtcStart(Request& r) {
  double atMs = 0.0;
  EngineError error;
  if (!r.engine.timecode().ltcStart(r.text("voiceId"), r.text("rate"), r.integer("channel"),
                                    r.longInteger("frame"), r.number("levelDb"), atMs, error)) {
    return r.fail(error);
  }
  return r.ok(Result().ok().num("atMs", atMs).tree);
}

std::string doLtcControl(Request& r) {
  // Apart from the error: the call can succeed and still report that the action was not applied.
  bool applied = false;
  EngineError error;
  if (!r.engine.timecode().ltcControl(r.text("voiceId"), r.text("action"), r.longInteger("frame"), applied,
                                      error)) {
    return r.fail(error);
  }
  return r.ok(Result().ok().boolean("applied", applied).tree);
}

std::string doLtcStatus(Request& r) {
  cJSON* voices = cJSON_CreateArray();
  for (const LtcOutputs::SlotStatus& s : r.engine.timecode().ltcStatus()) {
    cJSON_AddItemToArray(voices, Result().str("voiceId", s.voiceId).num("channel", s.channel)
                                     .str("rate", ltcRateName(s.rate)).num("frame", static_cast<double>(s.frame))
                                     .boolean("running", s.running).boolean("paused", s.paused).tree);
  }
  return r.ok(Result().item("voices", voices).tree);
}

std::string doLtcInputs(Request& r) {
  std::vector<std::pair<std::string, std::string>> devices;  // id, name
  EngineError error;
  if (!r.engine.timecode().ltcInputs(devices, error)) return r.fail(error);
  cJSON* inputs = cJSON_CreateArray();
  for (const auto& [id, name] : devices) {
    cJSON_AddItemToArray(inputs, Result().str("id", id).str("name", name).tree);
  }
  return r.ok(Result().item("inputs", inputs).tree);
}

std::string doLtcListen(Request& r) {
  std::string description;
  EngineError error;
  if (!r.engine.timecode().ltcListen(r.text("device"), r.integer("channel"), description, error)) {
    return r.fail(error);
  }
  return r.ok(Result().ok().str("description", description).tree);
}

std::string doLtcRead(Request& r) {
  // There is no failing path: whether anything is being listened to is told by "listening", with
  // whatever frames came back.
  const TimecodeService::ReadDTO read = r.engine.timecode().ltcRead(r.integer("limit"));
  cJSON* list = cJSON_CreateArray();
  for (const LtcDecoded& f : read.frames) {
    cJSON_AddItemToArray(list, Result().num("hours", f.fields.hours).num("minutes", f.fields.minutes)
                                   .num("seconds", f.fields.seconds).num("frames", f.fields.frames)
                                   .boolean("dropFrame", f.fields.dropFrame).boolean("reverse", f.reverse)
                                   .num("atMs", f.atMs).num("cellSamples", f.cellSamples).tree);
  }
  // nowMs is taken from steadyNowMs while the reply is built, after ltcRead has returned. It does
  // not come from the engine's clockMs, which doClock reports.
  return r.ok(Result().boolean("listening", read.listening).str("description", read.description)
                  .num("nowMs", steadyNowMs()).item("frames", list).tree);
}

std::string doLtcUnlisten(Request& r) {
  // Replies ok without asking whether anything was being listened to, so a client may send it
  // twice.
  r.engine.timecode().ltcUnlisten();
  return r.ok(Result().ok().tree);
}

// Works for any record with the six members read here; doInputs and doOutputs share it, so a key
// added here appears in both lists.
template <typename Info>
cJSON* deviceInfoList(const std::vector<Info>& list) {
  cJSON* out = cJSON_CreateArray();
  for (const Info& d : list) {
    cJSON_AddItemToArray(out, Result().str("id", d.id).str("name", d.name).num("channels", d.channels)
                                  .num("sampleRate", d.sampleRate).boolean("isDefault", d.isDefault)
                                  .boolean("synthetic", d.synthetic).tree);
  }
  return out;
}

std::string doInputs(Request& r) {
  std::vector<InputDeviceInfo> list;
  EngineError error;
  if (!r.engine.routing().inputDevices(list, error)) return r.fail(error);
  return r.ok(Result().item("inputs", deviceInfoList(list)).tree);
}

// The open options of inputOpen and outputOpen: the same fields for both kinds of device.
template <typename OpenOptions>
OpenOptions openOptions(const Request& r) {
  // The type appears only as the return type and cannot be deduced, so each caller names it. Any
  // verb using this must declare all seven fields.
  OpenOptions o;
  o.device = r.text("device");
  o.sampleRate = r.integer("sampleRate");
  o.channels = r.integer("channels");
  o.skewPpm = r.number("skewPpm");
  o.periodFrames = r.integer("periodFrames");
  o.latencyMs = r.number("latencyMs");
  o.jitterMs = r.number("jitterMs");
  return o;
}

std::string doInputOpen(Request& r) {
  InputFeedStatus status;
  EngineError error;
  if (!r.engine.routing().openInput(openOptions<InputOpenOptions>(r), status, error)) return r.fail(error);
  return r.ok(inputStatusJson(status));
}

std::string doInputClose(Request& r) {
  bool closed = false;
  EngineError error;
  r.engine.routing().closeInput(r.text("device"), closed, error);
  return r.ok(Result().boolean("closed", closed).tree);
}

std::string doInputStatus(Request& r) {
  cJSON* feeds = cJSON_CreateArray();
  for (const InputFeedStatus& s : r.engine.routing().inputStatus()) cJSON_AddItemToArray(feeds, inputStatusJson(s));
  return r.ok(Result().item("feeds", feeds).tree);
}

std::string doStartInput(Request& r) {
  auto options = std::make_unique<StartOptions>();
  std::string text;
  const WireField& optionsField = r.field("options");
  if (!parseStartOptions(fieldValue(r.object, optionsField), optionsField, *options, text)) {
    return r.invalid(text);
  }
  std::vector<double> numbers;
  // parseNumbers is given kChannelLimit as its bound and reports trouble through `text`; as with
  // the options above, a refusal happens before any device is opened.
  if (!parseNumbers(r.object, r.field("channels"), kChannelLimit, numbers, text)) return r.invalid(text);
  std::vector<int32_t> channels;
  // JSON numbers arrive as doubles and are narrowed one by one with wireInt, in the order the
  // client listed them.
  for (double n : numbers) channels.push_back(wireInt(n));
  // Only the device and the latency come from the request; the other open options keep the
  // defaults of InputOpenOptions.
  InputOpenOptions open;
  open.device = r.text("device");
  open.latencyMs = r.number("latencyMs");
  StartResultDTO out;
  EngineError error;
  if (!r.engine.routing().startInput(r.text("cueId"), r.number("whenMs"), open, channels, *options, out, error)) {
    return r.fail(error);
  }
  return startReply(r, out);
}

std::string doPatch(Request& r) {
  std::vector<double> numbers;
  std::string text;
  if (!parseNumbers(r.object, r.field("outputs"), kChannelLimit, numbers, text)) return r.invalid(text);
  std::vector<int32_t> channels;
  for (double n : numbers) channels.push_back(wireInt(n));
  PatchResultDTO out;
  EngineError error;
  // has("outputs") goes along with the list because an empty vector alone could mean either that
  // the field was left out or that it held no channels.
  if (!r.engine.routing().setPatch(r.integer("slot"), r.has("outputs"), channels, r.number("gain"), r.text("device"),
                         out, error)) {
    return r.fail(error);
  }
  // An empty device or reason prints as null, so the reply has the same keys whether or not a
  // fallback took place.
  return r.ok(Result().ok().num("at", out.at).boolean("applied", out.applied).item("device", textOrNull(out.device))
                  .boolean("fallback", out.fallback).item("reason", textOrNull(out.reason)).tree);
}

std::string doOutputGains(Request& r) {
  std::vector<double> gains;
  std::string text;
  if (!parseNumbers(r.object, r.field("gains"), kChannelLimit, gains, text)) return r.invalid(text);
  CommandResultDTO out;
  EngineError error;
  return commandReply(r, r.engine.routing().setOutputGains(gains, out, error), out, error);
}

std::string doOutputs(Request& r) {
  std::vector<OutputDeviceInfo> list;
  EngineError error;
  if (!r.engine.routing().outputDevices(list, error)) return r.fail(error);
  return r.ok(Result().item("outputs", deviceInfoList(list)).tree);
}

std::string doOutputOpen(Request& r) {
  OutputStatus status;
  EngineError error;
  if (!r.engine.routing().openOutput(openOptions<OutputOpenOptions>(r), status, error)) return r.fail(error);
  return r.ok(outputStatusJson(status));
}

std::string doOutputClose(Request& r) {
  bool closed = false;
  EngineError error;
  if (!r.engine.routing().closeOutput(r.text("device"), closed, error)) return r.fail(error);
  return r.ok(Result().boolean("closed", closed).tree);
}

std::string doOutputStatus(Request& r) {
  cJSON* list = cJSON_CreateArray();
  for (const OutputStatus& s : r.engine.routing().outputStatus()) cJSON_AddItemToArray(list, outputStatusJson(s));
  return r.ok(Result().item("outputs", list).tree);
}

// The handlers by verb: the rows carry no names of their own, only the declaration's ids, in their
// order, so every declared verb has its handler in its place or the program does not build.
struct VerbHandler {
  // Read only by the compile-time order check below; dispatch picks the row by index and does not
  // compare this field.
  WireVerbId verb;
  // A plain function pointer, which lets the whole table be a compile-time constant. Handlers
  // therefore carry no state of their own and get everything through Request.
  std::string (*run)(Request&);
};

// A new row belongs at the position equal to its id's value, not at the end or beside a related
// verb.
constexpr VerbHandler kHandlers[] = {
    {kVerbPrepare, doPrepare},
    {kVerbProbe, doProbe},
    {kVerbStart, doStart},
    {kVerbStop, doStop},
    {kVerbStopAll, doStopAll},
    {kVerbSeek, doSeek},
    {kVerbRelease, doRelease},
    {kVerbCancel, doCancel},
    {kVerbPause, doPause},
    {kVerbResume, doResume},
    {kVerbMaster, doMaster},
    {kVerbMeters, doMeters},
    {kVerbFade, doFade},
    {kVerbRouting, doRouting},
    {kVerbProgress, doProgress},
    {kVerbPanic, doPanic},
    {kVerbClock, doClock},
    {kVerbInfo, doInfo},
    {kVerbDevices, doDevices},
    {kVerbConfigure, doConfigure},
    {kVerbWaveform, doWaveform},
    {kVerbOnsets, doOnsets},
    {kVerbSilence, doSilence},
    {kVerbLoudness, doLoudness},
    {kVerbSimulateDeviceNotification, doSimulateDeviceNotification},
    {kVerbShutdown, doShutdown},
    {kVerbLtcStart, doLtcStart},
    {kVerbLtcControl, doLtcControl},
    {kVerbLtcStatus, doLtcStatus},
    {kVerbLtcInputs, doLtcInputs},
    {kVerbLtcListen, doLtcListen},
    {kVerbLtcRead, doLtcRead},
    {kVerbLtcUnlisten, doLtcUnlisten},
    {kVerbInputs, doInputs},
    {kVerbInputOpen, doInputOpen},
    {kVerbInputClose, doInputClose},
    {kVerbInputStatus, doInputStatus},
    {kVerbStartInput, doStartInput},
    {kVerbPatch, doPatch},
    {kVerbOutputGains, doOutputGains},
    {kVerbOutputs, doOutputs},
    {kVerbOutputOpen, doOutputOpen},
    {kVerbOutputClose, doOutputClose},
    {kVerbOutputStatus, doOutputStatus},
};
// The count and the order check need each other: the count alone would accept two swapped rows,
// and the order alone would accept a table whose last rows are absent.
static_assert(std::size(kHandlers) == kWireVerbCount, "every declared verb has a handler");

constexpr bool handlersInVerbOrder() {
  for (size_t i = 0; i < std::size(kHandlers); ++i) {
    // Row 0 must hold the id with value 0, row 1 the id with value 1, and so on; a repeated or
    // swapped id fails at the first row out of step.
    if (static_cast<size_t>(kHandlers[i].verb) != i) return false;
  }
  return true;
}
static_assert(handlersInVerbOrder(), "kHandlers stands in the order of WireVerbId");

// Runs before the fields are checked, so it has to accept any JSON value: a top level that is not
// an object, an absent key and a value that is not a string all give the empty text.
std::string stringItem(const cJSON* object, const char* key) {
  const cJSON* item = cJSON_IsObject(object) ? cJSON_GetObjectItemCaseSensitive(object, key) : nullptr;
  return cJSON_IsString(item) && item->valuestring != nullptr ? item->valuestring : "";
}

// Gives 0 for an id that is absent or not a number, so {"id":"7"} is answered with id 0.
int32_t requestId(const cJSON* object) {
  const cJSON* id = cJSON_IsObject(object) ? cJSON_GetObjectItemCaseSensitive(object, "id") : nullptr;
  return cJSON_IsNumber(id) ? wireInt(id->valuedouble) : 0;
}

std::string dispatch(Engine& engine, const cJSON* object, bool& shutdown) {
  // Read first so that each refusal below can carry the client's id.
  const int32_t id = requestId(object);
  const std::string verb = stringItem(object, "verb");
  const WireVerb* declared = wireVerbEntry(verb);
  // Also reached when "verb" is absent or not a string, since stringItem then gives the empty
  // text.
  if (declared == nullptr) return replyError(id, "invalid", "unknown verb '" + verb + "'");
  // An empty text means the fields fit the declaration. The handlers read their fields without
  // checking again, so this must stay ahead of them.
  const std::string problem = fieldsError(declared->fields, object, "");
  if (!problem.empty()) return replyError(id, "invalid", problem);
  Request request{engine, object, verb, id, shutdown};
  // Time is checked in one place for every verb that takes whenMs, before its handler has changed
  // anything in the engine.
  if (wireVerbTakesWhenMs(verb)) {
    EngineError error;
    if (!engine.cues().withinHorizon(verb, request.number("whenMs"), error)) return request.fail(error);
  }
  // The two static_asserts on kHandlers are what make the declaration's id usable as an index
  // here.
  return kHandlers[declared->id].run(request);
}

// About what one node of a parsed tree costs: the node, its key and the allocator's share.
constexpr size_t kBytesPerValue = 128;

// What one pass over the raw bytes of a line tells about its first JSON value before anything is
// built. It reads the line as cJSON will (up to the first NUL; bytes up to 32 are blanks; a string
// ends at the first quote not taken by a backslash; the value ends where its outermost container
// closes) and never counts fewer values than cJSON would build, so a line it passes cannot cost
// more than the bounds.
struct LineScan {
  // kWithin says nothing about syntax: a malformed line inside the bounds passes the scan and is
  // refused by cJSON afterwards.
  enum Bound { kWithin, kTooManyValues, kTooDeep };
  size_t values = 0;      // values and keys, containers included
  Bound bound = kWithin;  // the bound the line goes beyond
  int32_t id = 0;         // a top-level "id" given as a number, for the reply that refuses
};

// The number a scalar run starts with, as a request id: like cJSON, at most 63 characters of
// digits, signs, points and exponents; 0 when there are none.
int32_t idFrom(std::string_view run) {
  // Room for 63 characters and the terminator strtod needs, as the run itself is a slice of the
  // line without one.
  char text[64];
  size_t length = 0;
  // strchr would also match a NUL character, but scanLine has already cut the line at its first
  // one. Copying stops at the first other character, so "12abc" gives 12 and "true" gives 0.
  while (length < run.size() && length < sizeof text - 1 && std::strchr("0123456789+-.eE", run[length]) != nullptr) {
    text[length] = run[length];
    ++length;
  }
  text[length] = '\0';
  return length > 0 ? wireInt(std::strtod(text, nullptr)) : 0;
}

// Walks the line once, keeping only the depth and a few flags. For {"id":7,"verb":"stop"} it
// counts the object, two keys and two values, 5 in all, and notes id 7 when it reaches the comma.
LineScan scanLine(std::string_view line) {
  LineScan scan;
  // find gives npos when there is no NUL, and min then keeps the whole line.
  line = line.substr(0, std::min(line.size(), line.find('\0')));
  int depth = 0;
  bool topObject = false;  // the first value is an object: its keys are looked at for "id"
  bool expectKey = false;  // in the top-level object, the next string is a key
  bool idKey = false;      // that key was the first "id"; its value comes next
  bool idSeen = false;
  size_t scalarStart = std::string_view::npos;  // a number or literal being read
  const auto endScalar = [&](size_t at) {
    // Returns before idKey is cleared when no scalar is open. In {"id" : 7} the blanks and the
    // colon come here between key and value, and the flag has to survive them until the 7 has been
    // read.
    if (scalarStart == std::string_view::npos) return;
    if (idKey) scan.id = idFrom(line.substr(scalarStart, at - scalarStart));
    idKey = false;
    scalarStart = std::string_view::npos;
  };
  const auto countValue = [&] {
    // The bound is inclusive: exactly kMaxRequestValues entries pass, and the next one ends the
    // scan.
    if (++scan.values <= kMaxRequestValues) return true;
    scan.bound = LineScan::kTooManyValues;
    return false;
  };
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    // Without the cast, bytes from 0x80 up would be negative where char is signed and would pass
    // for blanks.
    if (static_cast<unsigned char>(c) <= 32 || c == ',' || c == ':') {
      endScalar(i);
      // Only a comma directly inside the top-level object announces another of its keys; commas in
      // nested containers or in a top-level array do not.
      if (depth == 1 && topObject && c == ',') expectKey = true;
      continue;
    }
    if (c == '"') {
      endScalar(i);
      if (!countValue()) return scan;
      const size_t start = i + 1;
      // The closing quote is the first one after an even run of backslashes.
      size_t quote = start;
      // Looks from quote to quote and counts the backslashes just before each. In a\"b" the first
      // quote has one and belongs to the text, so the second closes; in a\\" there are two, which
      // pair up, and the quote closes.
      for (;;) {
        quote = line.find('"', quote);
        if (quote == std::string_view::npos) return scan;  // cJSON fails here
        size_t backslashes = 0;
        while (quote - backslashes > start && line[quote - backslashes - 1] == '\\') ++backslashes;
        if (backslashes % 2 == 0) break;
        ++quote;
      }
      // The loop's own increment then steps past the closing quote, so nothing inside the string
      // is taken for structure.
      i = quote;
      if (depth == 0) return scan;  // a string is the whole value
      if (depth == 1 && expectKey) {
        // Only the first "id" counts, as in cJSON's lookup: {"id":1,"id":2} gives 1 here and in
        // requestId.
        idKey = !idSeen && line.substr(start, quote - start) == "id";
        idSeen = idSeen || idKey;
        expectKey = false;
      } else {
        idKey = false;  // a string id is no id
      }
      continue;
    }
    if (c == '{' || c == '[') {
      endScalar(i);
      // An id that is an object or array is no id; without this, the first number inside it would
      // be taken for one.
      idKey = false;
      if (!countValue()) return scan;
      // kMaxRequestDepth containers may be open at once; opening one more stops the scan. The
      // value count is tested first, so it is the bound reported when both are passed at the same
      // character.
      if (++depth > kMaxRequestDepth) {
        scan.bound = LineScan::kTooDeep;
        return scan;
      }
      // Depth 1 is entered once only, since closing the outermost container returns. For an array
      // both flags stay false, so [{"id":5}] gives id 0, as requestId does.
      if (depth == 1) topObject = expectKey = c == '{';
      continue;
    }
    if (c == '}' || c == ']') {
      // Comes before the return below so that an id standing last, as in {"id":7}, is still
      // recorded.
      endScalar(i);
      // Whatever follows the first value is not looked at, matching cJSON_Parse, which ignores it.
      // The kind of bracket is not compared; a mismatch is left for cJSON to refuse.
      if (depth <= 1) return scan;  // the first value is complete (or cJSON fails here)
      --depth;
      continue;
    }
    // Any other character starts a number or literal, or continues it. Counting only at the start
    // makes 123 one value and not three.
    if (scalarStart == std::string_view::npos) {
      if (!countValue()) return scan;
      scalarStart = i;
    }
  }
  // Reached by a blank line, a bare number or literal, or a container that was not closed; cJSON
  // decides what becomes of them.
  return scan;
}

} // namespace

cJSON* parseRequest(std::string_view line) {
  // The copy supplies the terminating NUL that cJSON_Parse needs and a string_view does not
  // promise. The tree returned, null for bad JSON, is the caller's to free.
  const std::string text(line);
  return cJSON_Parse(text.c_str());
}

// On return exactly one of the two is set: `tree` for a request that can be handled, or `refusal`
// with the complete reply. handleRequest relies on that.
ParsedRequest parseRequestLine(std::string_view line) {
  ParsedRequest request;
  request.heldBytes = line.size();
  const LineScan scan = scanLine(line);
  if (scan.bound != LineScan::kWithin) {
    // No tree exists at this point, so the id seen by the scan is the only one available; it is 0
    // when the bound was passed before an id was read.
    request.id = scan.id;
    request.refusal = replyError(
        scan.id, "limit",
        scan.bound == LineScan::kTooDeep
            ? "request nests deeper than " + std::to_string(kMaxRequestDepth) + " levels"
            : "request holds more than " + std::to_string(kMaxRequestValues) + " values and keys");
    return request;
  }
  request.tree.reset(parseRequest(line));
  if (!request.tree) {
    // Answered with id 0, not with the id the scan may have noted.
    request.refusal = replyError(0, "invalid", "request is not valid JSON");
    return request;
  }
  request.id = requestId(request.tree.get());
  request.verb = stringItem(request.tree.get(), "verb");
  // An estimate of the tree's memory on top of the line's length. The 22 characters of
  // {"id":7,"verb":"stop"} with 5 values come to 22 + 5 * 128 = 662 bytes.
  request.heldBytes += scan.values * kBytesPerValue;
  return request;
}

std::string handleRequest(Engine& engine, const ParsedRequest& request, bool& shutdown) {
  // Cleared before anything else, so the flag speaks for this request alone, also when it is
  // refused or an earlier one had set it.
  shutdown = false;
  if (!request.tree) return request.refusal;
  return dispatch(engine, request.tree.get(), shutdown);
}

std::string handleRequestLine(Engine& engine, std::string_view line, bool& shutdown) {
  // The parsed request is a temporary that lives until handleRequest has returned; the reply is a
  // string of its own and does not refer to it.
  return handleRequest(engine, parseRequestLine(line), shutdown);
}

} // namespace ku
