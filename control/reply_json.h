#pragma once
// The reply lines every request gets and the event lines the engine pushes to every client.
//
// Trees are built with cJSON and printed unformatted, keys in the order the protocol gives. None of
// the lines carries a line end; the sender adds it. Reentrant, no locks: replies are built on the
// request's thread, event lines on whichever thread delivers the event.

#include <cstdint>
#include <string>

#include <cJSON.h>

#include "engine/command.h"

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

// The word for a voice phase: 1 "scheduled", 2 "playing", 3 "fading", anything else "stopped".
const char* voicePhaseName(int32_t phase);

} // namespace ku
