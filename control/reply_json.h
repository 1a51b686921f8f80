#pragma once
// The reply lines every request gets and the event lines the engine pushes to every client.
//
// Trees are built with cJSON and printed unformatted, keys in the order the protocol gives; bytes
// of a text that are not well-formed UTF-8 (a file's tag, a peer's verb) print as \ufffd. None of
// the lines carries a line end; the sender adds it. Reentrant, no locks: replies are built on the
// request's thread, event lines on whichever thread delivers the event.

#include <cstdint>
#include <string>

#include <cJSON.h>

#include "devices/aux_outputs.h"
#include "devices/input_feeds.h"
#include "engine/mixer/command.h"
#include "engine/verb_results.h"

namespace ku {

// Adds a number to a reply object. Minus zero is added as zero, which the protocol prints as 0
// (the library on its own would print -0).
cJSON* addNumber(cJSON* object, const char* key, double value);

// What the reply builders return when printing fails (no memory): the client still gets one line.
inline constexpr const char* kReplyFallbackLine = "{\"id\":0,\"ok\":false}";

// {"id":ID,"ok":true,"result":RESULT}, RESULT null when `result` is null. Takes ownership of
// `result` and frees it with the reply.
std::string replyOk(int32_t id, cJSON* result);
// {"id":ID,"ok":false,"error":{"code":CODE,"message":MESSAGE}}.
std::string replyError(int32_t id, const std::string& code, const std::string& message);

// {"event":{"sessionId":...,"type":...,...}}, or the empty text for an acknowledgement (which is
// never sent) or when printing fails.
std::string eventLine(const Event& event, const std::string& sessionId);

// The shared result objects: info (info, configure, the offline summary), the progress of one voice,
// the status of one live input and of one extra output.
cJSON* infoToJson(const InfoDTO& info);
cJSON* voiceToJson(const VoiceSnapshot& voice);
cJSON* inputStatusJson(const InputFeedStatus& status);
cJSON* outputStatusJson(const OutputStatus& status);

// A number item for arrays, minus zero made zero as addNumber does.
cJSON* numberItem(double value);
// A string, or null when it is empty.
cJSON* textOrNull(const std::string& text);
// The unformatted text of a tree, or "null" when printing fails. Does not free the tree.
std::string printJson(const cJSON* tree);

// The word for a voice phase: 1 "scheduled", 2 "playing", 3 "fading", anything else "stopped".
const char* voicePhaseName(VoicePhase phase);

} // namespace ku
