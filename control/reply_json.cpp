/*
 * Turns the engine's records into cJSON trees and the trees into the text of reply and event
 * lines. The line builders finish in printTree, which frees the tree and mends bytes that are not
 * valid UTF-8, while the builders that return a cJSON pointer hand over a tree the receiver must
 * attach or free, usually by giving it to replyOk. Numbers go through addNumber or numberItem, so
 * minus zero is dealt with in one manner throughout. Keys print in the order they are added, so
 * the order of the statements is part of the output. Nothing is kept between calls.
 */
#include "control/reply_json.h"

#include <cstring>

#include "common/text.h"

namespace ku {

namespace {

// The engine's records hold texts in fixed arrays; never read past one that lacks its terminator.
template <std::size_t N>
std::string fixedText(const char (&text)[N]) {
  // strnlen gives N when it finds no terminator, so a completely filled array yields all N
  // characters and a shorter text stops at its NUL.
  return std::string(text, strnlen(text, N));
}

// The flag decides, not the text: a present but empty text prints as "" and an absent one as null,
// whatever `text` holds.
void addTextOrNull(cJSON* object, const char* key, bool present, const std::string& text) {
  if (present) {
    cJSON_AddStringToObject(object, key, text.c_str());
  } else {
    cJSON_AddNullToObject(object, key);
  }
}

// Prints and frees the tree; `fallback` when either step fails.
std::string printTree(cJSON* tree, const char* fallback) {
  // cJSON's add functions do nothing on a null object, so a builder may go on after a failed
  // allocation and leave the check to this line.
  if (tree == nullptr) return fallback;
  char* text = cJSON_PrintUnformatted(tree);
  // The tree goes before the text is tested, so it is released on the failing path too; the
  // printed text is a separate allocation.
  cJSON_Delete(tree);
  if (text == nullptr) return fallback;
  std::string line(text);
  cJSON_free(text);
  // Done on the finished line because cJSON copies bytes from 0x80 up unchanged into its output.
  replaceInvalidUtf8(line);
  return line;
}

} // namespace

// -0.0 compares equal to 0.0, so the test catches both zeros and puts in the positive one. A NaN
// or an infinity compares unequal and goes through; cJSON prints those as null.
cJSON* addNumber(cJSON* object, const char* key, double value) {
  return cJSON_AddNumberToObject(object, key, value == 0.0 ? 0.0 : value);
}

std::string replyOk(int32_t id, cJSON* result) {
  cJSON* reply = cJSON_CreateObject();
  if (reply == nullptr) {
    // No reply exists to own the result here, so it has to be freed on the spot to keep the
    // promise that the caller gives it away in every case.
    cJSON_Delete(result);
    return kReplyFallbackLine;
  }
  addNumber(reply, "id", id);
  cJSON_AddTrueToObject(reply, "ok");
  // From here the reply owns the result, and printTree frees both together. The explicit null
  // keeps the "result" key in replies that have nothing to report.
  cJSON_AddItemToObject(reply, "result", result != nullptr ? result : cJSON_CreateNull());
  return printTree(reply, kReplyFallbackLine);
}

// Builds the reply without any input tree, so it also serves requests that were refused before
// being parsed.
std::string replyError(int32_t id, const std::string& code, const std::string& message) {
  cJSON* reply = cJSON_CreateObject();
  if (reply == nullptr) return kReplyFallbackLine;
  addNumber(reply, "id", id);
  cJSON_AddFalseToObject(reply, "ok");
  // The inner object already belongs to `reply`; it must not be freed separately.
  cJSON* error = cJSON_AddObjectToObject(reply, "error");
  cJSON_AddStringToObject(error, "code", code.c_str());
  cJSON_AddStringToObject(error, "message", message.c_str());
  return printTree(reply, kReplyFallbackLine);
}

// The default also takes 0, a value eventLine prints as null instead of asking for this word.
const char* voicePhaseName(VoicePhase phase) {
  switch (phase) {
    case 1: return "scheduled";
    case 2: return "playing";
    case 3: return "fading";
    default: return "stopped";
  }
}

std::string eventLine(const Event& event, const std::string& sessionId) {
  // Indexed by the event type's own value, so the names must stay in the order of the type
  // constants.
  static constexpr const char* kTypeNames[] = {"ended", "error", "panic", "state"};
  // Must come before the table lookup, which relies on the type being in this range. A type
  // outside it returns the empty text before any tree is built.
  if (event.type < kEventEnded || event.type > kEventState) return {};

  cJSON* line = cJSON_CreateObject();
  cJSON* body = cJSON_AddObjectToObject(line, "event");
  cJSON_AddStringToObject(body, "sessionId", sessionId.c_str());
  cJSON_AddStringToObject(body, "type", kTypeNames[event.type]);
  switch (event.type) {
    case kEventEnded:
      // The temporary string lives to the end of the statement, which is enough because cJSON
      // copies the text it is given.
      cJSON_AddStringToObject(body, "cueId", fixedText(event.cueId).c_str());
      cJSON_AddStringToObject(body, "runId", fixedText(event.runId).c_str());
      addNumber(body, "at", event.at);
      cJSON_AddStringToObject(body, "reason", endReasonName(event.reason));
      addNumber(body, "loopsCompleted", event.loopsCompleted);
      break;
    case kEventError:
      addNumber(body, "at", event.at);
      // An error need not belong to a cue or a run; the two flags are separate, so one id can be
      // null while the other is given.
      addTextOrNull(body, "cueId", event.hasCueId, fixedText(event.cueId));
      addTextOrNull(body, "runId", event.hasRunId, fixedText(event.runId));
      cJSON_AddStringToObject(body, "code", fixedText(event.code).c_str());
      cJSON_AddStringToObject(body, "message", fixedText(event.message).c_str());
      break;
    case kEventPanic:
      addNumber(body, "at", event.at);
      addNumber(body, "fadeMs", event.fadeMs);
      break;
    case kEventState:
      addNumber(body, "at", event.at);
      cJSON_AddBoolToObject(body, "active", event.active);
      addTextOrNull(body, "cueId", event.hasCueId, fixedText(event.cueId));
      addTextOrNull(body, "runId", event.hasRunId, fixedText(event.runId));
      cJSON_AddBoolToObject(body, "playing", event.playing);
      // State 0 prints as null, 2 as "playing", and a value above 3 as "stopped".
      addTextOrNull(body, "state", event.state != 0, voicePhaseName(event.state));
      break;
    case kEventAck:  // refused above: acknowledgements answer requests, hosts never see them
      break;
  }
  // A failed print gives the same empty text as a refused type, so callers have a single case to
  // skip.
  return printTree(line, "");
}

cJSON* numberItem(double value) { return cJSON_CreateNumber(value == 0.0 ? 0.0 : value); }

// The item returned belongs to no tree yet; the caller has to add it to one or delete it.
cJSON* textOrNull(const std::string& text) {
  return text.empty() ? cJSON_CreateNull() : cJSON_CreateString(text.c_str());
}

// A null tree and a failed print both give "null", so the result is still one JSON value that can
// be placed inside other text.
std::string printJson(const cJSON* tree) {
  char* text = tree != nullptr ? cJSON_PrintUnformatted(tree) : nullptr;
  if (text == nullptr) return "null";
  std::string out(text);
  cJSON_free(text);
  replaceInvalidUtf8(out);
  return out;
}

// Builds the object for one voice; infoToJson lists the same shape under "activeCues", so a change
// here shows in both places.
cJSON* voiceToJson(const VoiceSnapshot& v) {
  cJSON* o = cJSON_CreateObject();
  cJSON_AddStringToObject(o, "cueId", fixedText(v.cueId).c_str());
  cJSON_AddStringToObject(o, "runId", fixedText(v.runId).c_str());
  cJSON_AddStringToObject(o, "state", voicePhaseName(v.phase));
  cJSON_AddBoolToObject(o, "playing", v.playing);
  addNumber(o, "elapsedMs", v.elapsedMs);
  addNumber(o, "durationMs", v.durationMs);
  addNumber(o, "fraction", v.fraction);
  addNumber(o, "runFraction", v.runFraction);
  addNumber(o, "startedAtMs", v.startedAtMs);
  addNumber(o, "loopsCompleted", v.loopsCompleted);
  // cJSON holds numbers as doubles, so a byte count stays exact up to 2^53 and is rounded beyond
  // that.
  addNumber(o, "streamBytes", static_cast<double>(v.streamBytes));
  // Index 0 is a real slice, so only a negative index means none. The pass is printed only
  // together with an index: (-1, 4) gives null, (0, 4) gives {"index":0,"pass":4}.
  if (v.sliceIndex < 0) {
    cJSON_AddNullToObject(o, "slice");
  } else {
    cJSON* slice = cJSON_AddObjectToObject(o, "slice");
    addNumber(slice, "index", v.sliceIndex);
    addNumber(slice, "pass", v.slicePass);
  }
  return o;
}

namespace {

// A count that is null when negative (a figure the device did not report).
void addCountOrNull(cJSON* object, const char* key, double value) {
  // Zero counts as reported: -1 prints as null, 0 as 0.
  if (value < 0) {
    cJSON_AddNullToObject(object, key);
  } else {
    addNumber(object, key, value);
  }
}

} // namespace

cJSON* infoToJson(const InfoDTO& info) {
  cJSON* o = cJSON_CreateObject();
  cJSON_AddStringToObject(o, "name", info.name.c_str());
  cJSON_AddStringToObject(o, "version", info.version.c_str());
  addNumber(o, "protocol", info.protocol);
  cJSON_AddStringToObject(o, "sessionId", info.sessionId.c_str());
  cJSON_AddStringToObject(o, "backend", info.backend.c_str());
  cJSON_AddItemToObject(o, "deviceId", textOrNull(info.deviceId));
  cJSON_AddStringToObject(o, "deviceName", info.deviceName.c_str());
  addNumber(o, "sampleRate", info.sampleRate);
  addNumber(o, "channels", info.channels);
  cJSON_AddStringToObject(o, "format", info.format.c_str());
  cJSON_AddBoolToObject(o, "exclusive", info.exclusive);
  addCountOrNull(o, "bufferFrames", info.bufferFrames);
  addCountOrNull(o, "periodFrames", info.periodFrames);
  addCountOrNull(o, "latencyMs", info.latencyMs);
  cJSON_AddStringToObject(o, "latencySource", info.latencySource.c_str());
  cJSON_AddBoolToObject(o, "active", info.active);
  addNumber(o, "activeVoices", info.activeVoices);
  cJSON* cues = cJSON_AddArrayToObject(o, "activeCues");
  // Each voice tree passes to the array as it is added, so freeing the outer object frees them
  // all.
  for (const VoiceSnapshot& v : info.activeCues) cJSON_AddItemToArray(cues, voiceToJson(v));

  const CacheStats& c = info.cache;
  cJSON* cache = cJSON_AddObjectToObject(o, "cache");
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

  cJSON* media = cJSON_AddObjectToObject(o, "media");
  // The same figure as the top-level "activeVoices", repeated here from the same field, so the two
  // cannot differ within one reply.
  addNumber(media, "activeVoices", info.activeVoices);
  addNumber(media, "streamingVoices", info.streamingVoices);
  addNumber(media, "residentBytes", static_cast<double>(info.residentBytes));
  addNumber(media, "streamBufferBytes", static_cast<double>(info.streamBufferBytes));
  addNumber(media, "streamBufferLimitBytes", static_cast<double>(info.streamBufferLimitBytes));
  addNumber(media, "decodeQueueDepth", static_cast<double>(info.decodeQueueDepth));
  addNumber(media, "decodeUnderruns", static_cast<double>(info.decodeUnderruns));
  addNumber(media, "xruns", static_cast<double>(info.xruns));
  addNumber(media, "droppedFileChunks", static_cast<double>(info.droppedFileChunks));
  addNumber(media, "droppedEvents", static_cast<double>(info.droppedEvents));

  // An empty error text prints as null, so a client tests for null and not for "".
  cJSON_AddItemToObject(o, "lastError", textOrNull(info.lastError));
  cJSON* warnings = cJSON_AddArrayToObject(o, "warnings");
  for (const std::string& w : info.warnings) cJSON_AddItemToArray(warnings, cJSON_CreateString(w.c_str()));
  return o;
}


cJSON* inputStatusJson(const InputFeedStatus& s) {
  cJSON* o = cJSON_CreateObject();
  addNumber(o, "slot", s.slot);
  cJSON_AddStringToObject(o, "device", s.device.c_str());
  cJSON_AddStringToObject(o, "name", s.name.c_str());
  addNumber(o, "channels", s.channels);
  addNumber(o, "sampleRate", s.sampleRate);
  cJSON_AddBoolToObject(o, "running", s.running);
  cJSON_AddBoolToObject(o, "synthetic", s.synthetic);
  addNumber(o, "latencyMs", s.latencyMs);
  addNumber(o, "targetMs", s.targetMs);
  addNumber(o, "ratioPpm", s.ratioPpm);
  addNumber(o, "periodFrames", s.periodFrames);
  addNumber(o, "underruns", static_cast<double>(s.underruns));
  addNumber(o, "overruns", static_cast<double>(s.overruns));
  addNumber(o, "resyncs", static_cast<double>(s.resyncs));
  addNumber(o, "capturedFrames", static_cast<double>(s.capturedFrames));
  cJSON* peaks = cJSON_AddArrayToObject(o, "peaks");
  // Peaks are floats widened to double, so a value such as 0.1f prints with its float rounding
  // visible, about 0.1000000015.
  for (float p : s.peaks) cJSON_AddItemToArray(peaks, numberItem(p));
  return o;
}

cJSON* outputStatusJson(const OutputStatus& s) {
  cJSON* o = cJSON_CreateObject();
  addNumber(o, "slot", s.slot);
  cJSON_AddStringToObject(o, "device", s.device.c_str());
  cJSON_AddStringToObject(o, "name", s.name.c_str());
  addNumber(o, "channels", s.channels);
  addNumber(o, "sampleRate", s.sampleRate);
  cJSON_AddBoolToObject(o, "running", s.running);
  cJSON_AddBoolToObject(o, "failed", s.failed);
  cJSON_AddBoolToObject(o, "synthetic", s.synthetic);
  // Printed next to "failed" but taken from its own field: the text alone decides between a string
  // and null.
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
