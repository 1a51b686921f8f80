#pragma once
// Turns one request line of the wire protocol into exactly one reply line. Runs on connection
// threads, the file-work threads and the offline renderer's thread, several at once; only the
// JSON parse is serialised (one process-wide mutex).

#include <cstdint>
#include <string>
#include <string_view>

#include <cJSON.h>

namespace ku {

class Engine;

// Never throws on bad input; every outcome is a reply (without line end). `shutdown` is set true
// only by the shutdown verb.
std::string handleRequestLine(Engine& engine, std::string_view line, bool& shutdown);
// The line's "verb" text, empty when the line is not JSON or has no string verb.
std::string requestVerb(std::string_view line);
// The line's "id" as the reply to it carries it: 0 when the line is not JSON or has no number id.
int32_t requestId(std::string_view line);
// cJSON_Parse under the process-wide parse mutex; null when the text is not JSON. Caller deletes.
cJSON* parseRequest(std::string_view line);

} // namespace ku
