#include "control/reply_json.h"

#include <cstdlib>

namespace ku {
namespace {

constexpr const char* kPrintFailedReply = R"({"id":0,"ok":false})";

void addNumber(cJSON* object, const char* key, double value) {
  cJSON_AddItemToObject(object, key, cJSON_CreateNumber(value));
}

void addText(cJSON* object, const char* key, const std::string& text) {
  cJSON_AddItemToObject(object, key, cJSON_CreateString(text.c_str()));
}

void addBool(cJSON* object, const char* key, bool value) {
  cJSON_AddItemToObject(object, key, cJSON_CreateBool(value));
}

// A number that is null when negative (unknown figures).
void addNonNegativeOrNull(cJSON* object, const char* key, double value) {
  cJSON_AddItemToObject(object, key, value < 0 ? cJSON_CreateNull() : cJSON_CreateNumber(value));
}

const char* phaseName(int32_t phase) {
  switch (phase) {
    case 1: return "scheduled";
    case 2: return "playing";
    case 3: return "fading";
    default: return "stopped";
  }
}

cJSON* fixedText(const char* text, bool present) {
  return present ? cJSON_CreateString(text) : cJSON_CreateNull();
}

// Prints and frees the tree; the fallback when printing fails.
std::string printAndFree(cJSON* tree, const char* fallback) {
  char* printed = tree != nullptr ? cJSON_PrintUnformatted(tree) : nullptr;
  cJSON_Delete(tree);
  if (printed == nullptr) return fallback;
  std::string out(printed);
  cJSON_free(printed);
  return out;
}

} // namespace

cJSON* textOrNull(const std::string& text) {
  return text.empty() ? cJSON_CreateNull() : cJSON_CreateString(text.c_str());
}

std::string printJson(const cJSON* tree) {
  char* printed = tree != nullptr ? cJSON_PrintUnformatted(tree) : nullptr;
  if (printed == nullptr) return "null";
  std::string out(printed);
  cJSON_free(printed);
  return out;
}

std::string replyOk(int32_t id, cJSON* result) {
  cJSON* reply = cJSON_CreateObject();
  addNumber(reply, "id", id);
  addBool(reply, "ok", true);
  cJSON_AddItemToObject(reply, "result", result != nullptr ? result : cJSON_CreateNull());
  return printAndFree(reply, kPrintFailedReply);
}

std::string replyError(int32_t id, const std::string& code, const std::string& message) {
  cJSON* reply = cJSON_CreateObject();
  addNumber(reply, "id", id);
  addBool(reply, "ok", false);
  cJSON* error = cJSON_CreateObject();
  addText(error, "code", code);
  addText(error, "message", message);
  cJSON_AddItemToObject(reply, "error", error);
  return printAndFree(reply, kPrintFailedReply);
}

std::string eventLine(const Event& event, const std::string& sessionId) {
  if (event.type == kEventAck) return {};
  cJSON* body = cJSON_CreateObject();
  addText(body, "sessionId", sessionId);
  switch (event.type) {
    case kEventEnded:
      cJSON_AddItemToObject(body, "type", cJSON_CreateString("ended"));
      cJSON_AddItemToObject(body, "cueId", cJSON_CreateString(event.cueId));
      cJSON_AddItemToObject(body, "runId", cJSON_CreateString(event.runId));
      addNumber(body, "at", event.at);
      cJSON_AddItemToObject(body, "reason", cJSON_CreateString(endReasonName(event.reason)));
      addNumber(body, "loopsCompleted", event.loopsCompleted);
      break;
    case kEventError:
      cJSON_AddItemToObject(body, "type", cJSON_CreateString("error"));
      addNumber(body, "at", event.at);
      cJSON_AddItemToObject(body, "cueId", fixedText(event.cueId, event.hasCueId));
      cJSON_AddItemToObject(body, "runId", fixedText(event.runId, event.hasRunId));
      cJSON_AddItemToObject(body, "code", cJSON_CreateString(event.code));
      cJSON_AddItemToObject(body, "message", cJSON_CreateString(event.message));
      break;
    case kEventPanic:
      cJSON_AddItemToObject(body, "type", cJSON_CreateString("panic"));
      addNumber(body, "at", event.at);
      addNumber(body, "fadeMs", event.fadeMs);
      break;
    case kEventState:
      cJSON_AddItemToObject(body, "type", cJSON_CreateString("state"));
      addNumber(body, "at", event.at);
      addBool(body, "active", event.active);
      cJSON_AddItemToObject(body, "cueId", fixedText(event.cueId, event.hasCueId));
      cJSON_AddItemToObject(body, "runId", fixedText(event.runId, event.hasRunId));
      addBool(body, "playing", event.playing);
      cJSON_AddItemToObject(body, "state", event.state == 0 ? cJSON_CreateNull()
                                                            : cJSON_CreateString(phaseName(event.state)));
      break;
    default:
      // Unknown kinds print as an error event would: there are none today.
      cJSON_AddItemToObject(body, "type", cJSON_CreateString("error"));
      addNumber(body, "at", event.at);
      break;
  }
  cJSON* line = cJSON_CreateObject();
  cJSON_AddItemToObject(line, "event", body);
  return printAndFree(line, "");
}

cJSON* voiceToJson(const VoiceSnapshot& v) {
  cJSON* o = cJSON_CreateObject();
  cJSON_AddItemToObject(o, "cueId", cJSON_CreateString(v.cueId));
  cJSON_AddItemToObject(o, "runId", cJSON_CreateString(v.runId));
  cJSON_AddItemToObject(o, "state", cJSON_CreateString(phaseName(v.phase)));
  addBool(o, "playing", v.playing);
  addNumber(o, "elapsedMs", v.elapsedMs);
  addNumber(o, "durationMs", v.durationMs);
  addNumber(o, "fraction", v.fraction);
  addNumber(o, "runFraction", v.runFraction);
  addNumber(o, "startedAtMs", v.startedAtMs);
  addNumber(o, "loopsCompleted", v.loopsCompleted);
  addNumber(o, "streamBytes", static_cast<double>(v.streamBytes));
  if (v.sliceIndex < 0) {
    cJSON_AddItemToObject(o, "slice", cJSON_CreateNull());
  } else {
    cJSON* slice = cJSON_CreateObject();
    addNumber(slice, "index", v.sliceIndex);
    addNumber(slice, "pass", v.slicePass);
    cJSON_AddItemToObject(o, "slice", slice);
  }
  return o;
}

cJSON* infoToJson(const InfoDTO& info) {
  cJSON* o = cJSON_CreateObject();
  addText(o, "name", info.name);
  addText(o, "version", info.version);
  addNumber(o, "protocol", info.protocol);
  addText(o, "sessionId", info.sessionId);
  addText(o, "backend", info.backend);
  cJSON_AddItemToObject(o, "deviceId", textOrNull(info.deviceId));
  addText(o, "deviceName", info.deviceName);
  addNumber(o, "sampleRate", info.sampleRate);
  addNumber(o, "channels", info.channels);
  addText(o, "format", info.format);
  addBool(o, "exclusive", info.exclusive);
  addNonNegativeOrNull(o, "bufferFrames", info.bufferFrames);
  addNonNegativeOrNull(o, "periodFrames", info.periodFrames);
  addNonNegativeOrNull(o, "latencyMs", info.latencyMs);
  addText(o, "latencySource", info.latencySource);
  addBool(o, "active", info.active);
  addNumber(o, "activeVoices", info.activeVoices);
  cJSON* cues = cJSON_CreateArray();
  for (const VoiceSnapshot& v : info.activeCues) cJSON_AddItemToArray(cues, voiceToJson(v));
  cJSON_AddItemToObject(o, "activeCues", cues);

  const CacheStats& c = info.cache;
  cJSON* cache = cJSON_CreateObject();
  addNumber(cache, "entries", c.entries);
  addNumber(cache, "bytes", static_cast<double>(c.bytes));
  addNumber(cache, "limitBytes", static_cast<double>(c.limitBytes));
  addNumber(cache, "maxFiles", c.maxFiles);
  addNumber(cache, "maxFileBytes", static_cast<double>(c.maxFileBytes));
  addNumber(cache, "hits", static_cast<double>(c.hits));
  addNumber(cache, "misses", static_cast<double>(c.misses));
  addNumber(cache, "evictions", static_cast<double>(c.evictions));
  addNumber(cache, "bypassed", static_cast<double>(c.bypassed));
  addNumber(cache, "pinnedEntries", c.pinnedEntries);
  addNumber(cache, "pinnedBytes", static_cast<double>(c.pinnedBytes));
  cJSON_AddItemToObject(o, "cache", cache);

  cJSON* media = cJSON_CreateObject();
  addNumber(media, "activeVoices", info.activeVoices);
  addNumber(media, "streamingVoices", info.streamingVoices);
  addNumber(media, "residentBytes", static_cast<double>(info.residentBytes));
  addNumber(media, "streamBufferBytes", static_cast<double>(info.streamBufferBytes));
  addNumber(media, "streamBufferLimitBytes", static_cast<double>(info.streamBufferLimitBytes));
  addNumber(media, "decodeQueueDepth", static_cast<double>(info.decodeQueueDepth));
  addNumber(media, "decodeUnderruns", static_cast<double>(info.decodeUnderruns));
  addNumber(media, "xruns", static_cast<double>(info.xruns));
  addNumber(media, "droppedFileChunks", static_cast<double>(info.droppedFileChunks));
  cJSON_AddItemToObject(o, "media", media);

  cJSON_AddItemToObject(o, "lastError", textOrNull(info.lastError));
  cJSON* warnings = cJSON_CreateArray();
  for (const std::string& w : info.warnings) cJSON_AddItemToArray(warnings, cJSON_CreateString(w.c_str()));
  cJSON_AddItemToObject(o, "warnings", warnings);
  return o;
}

std::string infoJson(const InfoDTO& info) { return printAndFree(infoToJson(info), "{}"); }

cJSON* inputStatusJson(const InputFeedStatus& s) {
  cJSON* o = cJSON_CreateObject();
  addNumber(o, "slot", s.slot);
  addText(o, "device", s.device);
  addText(o, "name", s.name);
  addNumber(o, "channels", s.channels);
  addNumber(o, "sampleRate", s.sampleRate);
  addBool(o, "running", s.running);
  addBool(o, "synthetic", s.synthetic);
  addNumber(o, "latencyMs", s.latencyMs);
  addNumber(o, "targetMs", s.targetMs);
  addNumber(o, "ratioPpm", s.ratioPpm);
  addNumber(o, "periodFrames", s.periodFrames);
  addNumber(o, "underruns", static_cast<double>(s.underruns));
  addNumber(o, "overruns", static_cast<double>(s.overruns));
  addNumber(o, "resyncs", static_cast<double>(s.resyncs));
  addNumber(o, "capturedFrames", static_cast<double>(s.capturedFrames));
  cJSON* peaks = cJSON_CreateArray();
  for (float p : s.peaks) cJSON_AddItemToArray(peaks, cJSON_CreateNumber(p));
  cJSON_AddItemToObject(o, "peaks", peaks);
  return o;
}

cJSON* outputStatusJson(const OutputStatus& s) {
  cJSON* o = cJSON_CreateObject();
  addNumber(o, "slot", s.slot);
  addText(o, "device", s.device);
  addText(o, "name", s.name);
  addNumber(o, "channels", s.channels);
  addNumber(o, "sampleRate", s.sampleRate);
  addBool(o, "running", s.running);
  addBool(o, "failed", s.failed);
  addBool(o, "synthetic", s.synthetic);
  cJSON_AddItemToObject(o, "error", textOrNull(s.error));
  addNumber(o, "latencyMs", s.latencyMs);
  addNumber(o, "targetMs", s.targetMs);
  addNumber(o, "deviceLatencyMs", s.deviceLatencyMs);
  addNumber(o, "driftPpm", s.driftPpm);
  addNumber(o, "periodFrames", s.periodFrames);
  addNumber(o, "underruns", static_cast<double>(s.underruns));
  addNumber(o, "overruns", static_cast<double>(s.overruns));
  addNumber(o, "resyncs", static_cast<double>(s.resyncs));
  addNumber(o, "playedFrames", static_cast<double>(s.playedFrames));
  addNumber(o, "startedAtMs", s.startedAtMs);
  return o;
}

} // namespace ku
