#pragma once
// Renders a JSON script of timed requests into a 32-bit float WAV file on the offline backend,
// feeding the commands through the same dispatcher as the socket server, and prints a JSON
// summary. Everything runs on the calling thread.

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "engine/engine.h"

namespace ku {

struct OfflineOptions {
  std::string scriptPath;
  std::string outPath = "offline.wav";
  std::string eventsPath;  // empty: no events file
  int64_t frames = -1;     // -1: not given
};

// One script command ready to run: its script time, its place among the script's object commands
// and the request line (with "id" and "whenMs" added where the script left them out).
struct ScriptCommand {
  double atMs = 0.0;
  int32_t sequence = 0;
  std::string line;
};

// The longest block a script may ask for: over a second at any common rate, and its buffer (at most
// 32 channels) stays a few megabytes.
inline constexpr int32_t kMaxOfflineBlockFrames = 65536;

// The largest script read (16 MiB): several times what a show of thousands of cues takes, and small
// enough that reading and parsing it stays a bounded cost. A larger file is refused unread.
inline constexpr int64_t kMaxOfflineScriptBytes = 16 * 1024 * 1024;

// A parsed script: its render settings and its commands in the order they run.
struct OfflineScript {
  int32_t blockFrames = 512;  // as requested; the render uses at least 64
  int64_t frames = 0;         // above 0 when the script gives the frame total
  bool stopWhenIdle = true;
  std::vector<ScriptCommand> commands;
};

// 0 after a complete render, 2 on every failure (one line on standard error).
int runOfflineRender(EngineOptions options, const OfflineOptions& offline);

// The two halves of runOfflineRender, apart so a script can be checked without rendering it.
// Parses the script text, applies its "sampleRate" and "channels" to `options` and fills `script`;
// false when the text is not JSON.
bool prepareOfflineScript(const std::string& text, EngineOptions& options, OfflineScript& script);
// Renders a prepared script into offline.outPath and the events file, printing the summary line on
// `summaryOut` (none when null). 0, or 2 after writing one line on standard error.
int renderOfflineScript(EngineOptions options, const OfflineScript& script, const OfflineOptions& offline,
                        std::FILE* summaryOut);

} // namespace ku
