#include "control/offline_renderer.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

#include <cJSON.h>

#include "common/wav_writer.h"
#include "control/reply_json.h"
#include "control/request_dispatcher.h"
#include "control/wire_declaration.h"

namespace ku {
namespace {

struct ScriptCommand {
  double atMs = 0.0;
  int32_t sequence = 0;
  std::string line;
};

bool readWholeFile(const std::string& path, std::string& out) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  bool ok = std::fseek(f, 0, SEEK_END) == 0;
  const long size = ok ? std::ftell(f) : -1;
  ok = ok && size >= 0 && std::fseek(f, 0, SEEK_SET) == 0;
  if (ok) {
    out.resize(static_cast<size_t>(size));
    out.resize(std::fread(out.data(), 1, out.size(), f));
  }
  std::fclose(f);
  return ok;
}

const cJSON* member(const cJSON* object, const char* key) {
  return cJSON_IsObject(object) ? cJSON_GetObjectItemCaseSensitive(object, key) : nullptr;
}

const cJSON* numberMember(const cJSON* object, const char* key) {
  const cJSON* item = member(object, key);
  return cJSON_IsNumber(item) ? item : nullptr;
}

std::vector<ScriptCommand> prepareCommands(cJSON* script) {
  std::vector<ScriptCommand> commands;
  cJSON* list = const_cast<cJSON*>(member(script, "commands"));
  if (!cJSON_IsArray(list)) return commands;
  int32_t count = 0;
  cJSON* item = nullptr;
  cJSON_ArrayForEach(item, list) {
    if (!cJSON_IsObject(item)) continue;
    ++count;
    const cJSON* at = numberMember(item, "atMs");
    const double atMs = at != nullptr ? at->valuedouble : 0.0;
    if (cJSON_GetObjectItemCaseSensitive(item, "id") == nullptr) {
      addNumber(item, "id", count);
    }
    const cJSON* verb = cJSON_GetObjectItemCaseSensitive(item, "verb");
    if (cJSON_IsString(verb) && wireVerbTakesWhenMs(verb->valuestring) &&
        cJSON_GetObjectItemCaseSensitive(item, "whenMs") == nullptr) {
      addNumber(item, "whenMs", atMs);
    }
    commands.push_back({atMs, count - 1, printJson(item)});
  }
  std::stable_sort(commands.begin(), commands.end(),
                   [](const ScriptCommand& a, const ScriptCommand& b) { return a.atMs < b.atMs; });
  return commands;
}

} // namespace

int runOfflineRender(EngineOptions options, const OfflineOptions& offline) {
  std::string text;
  if (!readWholeFile(offline.scriptPath, text)) {
    std::fprintf(stderr, "cannot read offline script %s\n", offline.scriptPath.c_str());
    return 2;
  }
  cJSON* script = parseRequest(text);
  if (script == nullptr) {
    std::fprintf(stderr, "offline script is not valid JSON\n");
    return 2;
  }
  if (const cJSON* v = numberMember(script, "sampleRate")) options.sampleRate = static_cast<int32_t>(v->valuedouble);
  if (const cJSON* v = numberMember(script, "channels")) options.channels = static_cast<int32_t>(v->valuedouble);
  const cJSON* blockItem = numberMember(script, "blockFrames");
  const int32_t requestedBlock = blockItem != nullptr ? static_cast<int32_t>(blockItem->valuedouble) : 512;
  const cJSON* framesItem = numberMember(script, "frames");
  const int64_t scriptFrames = framesItem != nullptr ? static_cast<int64_t>(framesItem->valuedouble) : 0;
  const cJSON* idleItem = member(script, "stopWhenIdle");
  const bool stopWhenIdle = idleItem == nullptr || cJSON_IsTrue(idleItem);
  const std::vector<ScriptCommand> commands = prepareCommands(script);
  cJSON_Delete(script);

  options.backend = "offline";
  options.offlineOutPath = offline.outPath;
  options.channels = options.channels < 1 ? 2 : std::min(options.channels, 32);

  cJSON* results = cJSON_CreateArray();  // {"atMs":A,"reply":R} per command run, in order
  std::vector<std::string> events;
  auto engine = std::make_unique<Engine>();
  const std::string sessionId = engine->session();
  engine->setEventCallback([&events, &sessionId](const Event& event) {
    std::string line = eventLine(event, sessionId);
    if (!line.empty()) events.push_back(std::move(line));
  });
  EngineError error;
  if (!engine->start(options, error)) {
    std::fprintf(stderr, "cannot start offline engine: %s (%s)\n", error.message.c_str(), error.code.c_str());
    cJSON_Delete(results);
    return 2;
  }
  const int32_t rate = engine->mixer.sampleRate;
  const int32_t channels = engine->mixer.channels;
  const int64_t total = scriptFrames > 0      ? scriptFrames
                        : offline.frames > 0  ? offline.frames
                                              : static_cast<int64_t>(rate) * 60;
  WavWriter writer;
  std::string writerError;
  if (!writer.open(offline.outPath, options.sampleRate, channels, writerError)) {
    std::fprintf(stderr, "%s\n", writerError.c_str());
    engine->stop();
    cJSON_Delete(results);
    return 2;
  }

  const int32_t block = requestedBlock >= 65 ? requestedBlock : 64;
  std::vector<float> buffer(static_cast<size_t>(block) * static_cast<size_t>(channels));
  int64_t rendered = 0;
  int32_t idle = 0;
  size_t next = 0;
  bool anyRun = false;
  auto runCommand = [&](const ScriptCommand& command) {
    bool shutdown = false;
    const std::string reply = handleRequestLine(*engine, command.line, shutdown);
    cJSON* parsed = parseRequest(reply);
    if (parsed != nullptr) {
      cJSON* entry = cJSON_CreateObject();
      addNumber(entry, "atMs", command.atMs);
      cJSON_AddItemToObject(entry, "reply", parsed);
      cJSON_AddItemToArray(results, entry);
    }
    anyRun = true;
  };

  while (rendered < total) {
    const double blockEndMs = static_cast<double>(rendered + block) * 1000.0 / rate;
    while (next < commands.size() && commands[next].atMs <= blockEndMs) runCommand(commands[next++]);
    engine->pump();
    std::fill(buffer.begin(), buffer.end(), 0.0f);
    engine->renderOfflineBlock(buffer.data(), block);
    if (!writer.writeFrames(buffer.data(), block)) {
      std::fprintf(stderr, "cannot write output WAV\n");
      writer.finalize();
      engine->stop();
      cJSON_Delete(results);
      return 2;
    }
    rendered += block;
    if (stopWhenIdle) {
      if (engine->info().active) {
        idle = 0;
      } else if (idle >= 8 && anyRun && next >= commands.size()) {
        break;
      } else {
        ++idle;
      }
    }
  }
  while (next < commands.size()) runCommand(commands[next++]);

  const InfoDTO info = engine->info();
  writer.finalize();
  engine->stop();

  cJSON* summary = cJSON_CreateObject();
  cJSON_AddItemToObject(summary, "ok", cJSON_CreateTrue());
  cJSON_AddItemToObject(summary, "backend", cJSON_CreateString("offline"));
  addNumber(summary, "sampleRate", rate);
  addNumber(summary, "channels", channels);
  addNumber(summary, "blockFrames", requestedBlock);
  addNumber(summary, "frames", static_cast<double>(rendered));
  addNumber(summary, "durationMs", static_cast<double>(rendered) * 1000.0 / rate);
  cJSON_AddItemToObject(summary, "results", results);
  cJSON* eventList = cJSON_CreateArray();
  for (const std::string& e : events) {
    cJSON* parsed = parseRequest(e);
    cJSON* inner = parsed != nullptr ? cJSON_DetachItemFromObjectCaseSensitive(parsed, "event") : nullptr;
    if (inner != nullptr) cJSON_AddItemToArray(eventList, inner);
    cJSON_Delete(parsed);
  }
  cJSON_AddItemToObject(summary, "events", eventList);
  cJSON_AddItemToObject(summary, "info", infoToJson(info));
  std::printf("%s\n", printJson(summary).c_str());
  std::fflush(stdout);
  cJSON_Delete(summary);

  if (!offline.eventsPath.empty()) {
    if (std::FILE* f = std::fopen(offline.eventsPath.c_str(), "wb")) {
      for (const std::string& e : events) {
        std::fputs(e.c_str(), f);
        std::fputc('\n', f);
      }
      std::fclose(f);
    }
  }
  return 0;
}

} // namespace ku
