#pragma once
// The JSON texts of the wire protocol that are not particular to one verb: ok and error replies,
// event lines, and the shared result objects (info, progress of one voice, the status of one live
// input or extra output). Built as cJSON trees and printed unformatted. Reentrant; no locks.

#include <cstdint>
#include <string>

#include <cJSON.h>

#include "devices/aux_outputs.h"
#include "devices/input_feeds.h"
#include "engine/command.h"
#include "engine/verb_results.h"

namespace ku {

// Takes ownership of `result` (may be null: prints "result":null).
std::string replyOk(int32_t id, cJSON* result);
std::string replyError(int32_t id, const std::string& code, const std::string& message);
// Empty for an acknowledgement, which is never sent, or when printing fails.
std::string eventLine(const Event& event, const std::string& sessionId);
cJSON* infoToJson(const InfoDTO& info);
std::string infoJson(const InfoDTO& info);
cJSON* voiceToJson(const VoiceSnapshot& voice);
cJSON* inputStatusJson(const InputFeedStatus& status);
cJSON* outputStatusJson(const OutputStatus& status);

// Small helpers shared by the reply builders of the dispatcher.
cJSON* textOrNull(const std::string& text);
std::string printJson(const cJSON* tree);

} // namespace ku
