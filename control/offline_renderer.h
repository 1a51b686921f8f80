#pragma once
// Renders a JSON script of timed requests into a 32-bit float WAV file on the offline backend,
// feeding the commands through the same dispatcher as the socket server, and prints a JSON
// summary. Everything runs on the calling thread.

#include <cstdint>
#include <string>

#include "engine/engine.h"

namespace ku {

struct OfflineOptions {
  std::string scriptPath;
  std::string outPath = "offline.wav";
  std::string eventsPath;  // empty: no events file
  int64_t frames = -1;     // -1: not given
};

// 0 after a complete render, 2 on every failure (one line on standard error).
int runOfflineRender(EngineOptions options, const OfflineOptions& offline);

} // namespace ku
