#include "control/reply_json.h"

#include <cstring>

namespace ku {

namespace {

// The engine's records hold texts in fixed arrays; never read past one that lacks its terminator.
template <std::size_t N>
std::string fixedText(const char (&text)[N]) {
  return std::string(text, strnlen(text, N));
}

void addTextOrNull(cJSON* object, const char* key, bool present, const std::string& text) {
  if (present) {
    cJSON_AddStringToObject(object, key, text.c_str());
  } else {
    cJSON_AddNullToObject(object, key);
  }
}

// Prints and frees the tree; `fallback` when either step fails.
std::string printTree(cJSON* tree, const char* fallback) {
  if (tree == nullptr) return fallback;
  char* text = cJSON_PrintUnformatted(tree);
  cJSON_Delete(tree);
  if (text == nullptr) return fallback;
  std::string line(text);
  cJSON_free(text);
  return line;
}

} // namespace

cJSON* addNumber(cJSON* object, const char* key, double value) {
  return cJSON_AddNumberToObject(object, key, value == 0.0 ? 0.0 : value);
}

std::string replyOk(int32_t id, cJSON* result) {
  cJSON* reply = cJSON_CreateObject();
  if (reply == nullptr) {
    cJSON_Delete(result);
    return kReplyFallbackLine;
  }
  addNumber(reply, "id", id);
  cJSON_AddTrueToObject(reply, "ok");
  cJSON_AddItemToObject(reply, "result", result != nullptr ? result : cJSON_CreateNull());
  return printTree(reply, kReplyFallbackLine);
}

std::string replyError(int32_t id, const std::string& code, const std::string& message) {
  cJSON* reply = cJSON_CreateObject();
  if (reply == nullptr) return kReplyFallbackLine;
  addNumber(reply, "id", id);
  cJSON_AddFalseToObject(reply, "ok");
  cJSON* error = cJSON_AddObjectToObject(reply, "error");
  cJSON_AddStringToObject(error, "code", code.c_str());
  cJSON_AddStringToObject(error, "message", message.c_str());
  return printTree(reply, kReplyFallbackLine);
}

const char* voicePhaseName(int32_t phase) {
  switch (phase) {
    case 1: return "scheduled";
    case 2: return "playing";
    case 3: return "fading";
    default: return "stopped";
  }
}

std::string eventLine(const Event& event, const std::string& sessionId) {
  static constexpr const char* kTypeNames[] = {"ended", "error", "panic", "state"};
  if (event.type < kEventEnded || event.type > kEventState) return {};

  cJSON* line = cJSON_CreateObject();
  cJSON* body = cJSON_AddObjectToObject(line, "event");
  cJSON_AddStringToObject(body, "sessionId", sessionId.c_str());
  cJSON_AddStringToObject(body, "type", kTypeNames[event.type]);
  switch (event.type) {
    case kEventEnded:
      cJSON_AddStringToObject(body, "cueId", fixedText(event.cueId).c_str());
      cJSON_AddStringToObject(body, "runId", fixedText(event.runId).c_str());
      addNumber(body, "at", event.at);
      cJSON_AddStringToObject(body, "reason", endReasonName(event.reason));
      addNumber(body, "loopsCompleted", event.loopsCompleted);
      break;
    case kEventError:
      addNumber(body, "at", event.at);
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
      addTextOrNull(body, "state", event.state != 0, voicePhaseName(event.state));
      break;
  }
  return printTree(line, "");
}

} // namespace ku
