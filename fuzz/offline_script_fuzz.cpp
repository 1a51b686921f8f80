// Any bytes as an offline script: prepared as the renderer prepares it, then rendered for a few
// blocks into /dev/null, so every command runs through the dispatcher and the offline engine. The
// prepared commands must be request objects with an "id", in order of their script time.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include <cJSON.h>

#include "control/offline_renderer.h"
#include "fuzz/fuzz_media.h"

namespace {

bool isRequestWithId(const std::string& line) {
  cJSON* tree = cJSON_Parse(line.c_str());
  const bool ok = cJSON_IsObject(tree) && cJSON_GetObjectItemCaseSensitive(tree, "id") != nullptr;
  cJSON_Delete(tree);
  return ok;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ku::fuzz::writeTone();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  ku::EngineOptions options;
  ku::OfflineScript script;
  if (!ku::prepareOfflineScript(text, options, script)) return 0;
  for (size_t i = 0; i < script.commands.size(); ++i) {
    const ku::ScriptCommand& c = script.commands[i];
    if (!isRequestWithId(c.line)) __builtin_trap();
    if (i > 0) {
      const ku::ScriptCommand& p = script.commands[i - 1];
      if (p.atMs > c.atMs || (p.atMs == c.atMs && p.sequence > c.sequence)) __builtin_trap();
    }
  }
  // Tiny renders keep every run fast, whatever the script asks for.
  script.frames = std::min<int64_t>(script.frames > 0 ? script.frames : 1024, 2048);
  script.blockFrames = std::min(script.blockFrames, 512);
  ku::OfflineOptions offline;
  offline.outPath = "/dev/null";
  const int code = ku::renderOfflineScript(options, script, offline, nullptr);
  if (code != 0 && code != 2) __builtin_trap();
  return 0;
}
