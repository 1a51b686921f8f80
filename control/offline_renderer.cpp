/*
 * Renders a JSON script of timed commands to a WAV file without a sound device, then prints a JSON
 * summary. The script is read under a size bound and parsed into settings and a sorted list of
 * request lines. The render loop then alternates on one thread between sending due lines through
 * the request dispatcher, running a background pass and rendering one block. Replies and events
 * are collected along the way and reported only after the engine has stopped. Failures return 2
 * with a line on standard error and no summary.
 */
#include "control/offline_renderer.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cJSON.h>

#include "common/channel_limit.h"
#include "common/wav_writer.h"
#include "control/reply_json.h"
#include "control/request_dispatcher.h"
#include "control/wire_declaration.h"
#include "control/wire_fields.h"

namespace ku {
namespace {

// The two failures are kept apart only for the message; the caller returns 2 for both.
enum class ScriptRead { kOk, kUnreadable, kTooLarge };

// Only a regular file of at most kMaxOfflineScriptBytes: a FIFO, a device or a folder is refused
// when it is opened, without waiting for a writer and without reading anything from it. The bytes
// are read to their end, up to one past the bound, so a file that grows meanwhile is refused too.
ScriptRead readScript(const std::string& path, std::string& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return ScriptRead::kUnreadable;
  struct stat info {};
  // Checking the open descriptor rather than the path means the file tested is the very one read
  // below.
  ScriptRead result = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) ? ScriptRead::kOk : ScriptRead::kUnreadable;
  // Refuses an oversized file before reading it; the check inside the loop catches one that grows
  // past the bound later.
  if (result == ScriptRead::kOk && info.st_size > kMaxOfflineScriptBytes) result = ScriptRead::kTooLarge;
  if (result == ScriptRead::kOk) out.reserve(static_cast<size_t>(info.st_size));
  char chunk[65536];
  while (result == ScriptRead::kOk) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) result = ScriptRead::kUnreadable;
    if (n <= 0) break;
    out.append(chunk, static_cast<size_t>(n));
    // The size is tested after each chunk, so `out` can hold up to 65536 bytes more than the bound
    // when the file is refused. The caller must use `out` only on kOk.
    if (out.size() > static_cast<size_t>(kMaxOfflineScriptBytes)) result = ScriptRead::kTooLarge;
  }
  ::close(fd);
  return result;
}

// The render's output is a new file or a regular one: a FIFO or a device would hold the render up
// on its reader or take the audio elsewhere, and the header is patched in place at the end.
bool newOrRegularFile(const std::string& path) {
  struct stat info {};
  // A missing file passes because the writer will create it. Other stat errors, such as a folder
  // that may not be searched, refuse the path. Links are followed, so a link to a regular file
  // passes.
  return ::stat(path.c_str(), &info) != 0 ? errno == ENOENT : S_ISREG(info.st_mode);
}

// A null or non-object argument reads as having no members, so callers need no check of their own.
const cJSON* member(const cJSON* object, const char* key) {
  return cJSON_IsObject(object) ? cJSON_GetObjectItemCaseSensitive(object, key) : nullptr;
}

// A value of the wrong type counts as absent: "blockFrames":"256" gives the default 512, not an
// error.
const cJSON* numberMember(const cJSON* object, const char* key) {
  const cJSON* item = member(object, key);
  return cJSON_IsNumber(item) ? item : nullptr;
}

// Completes each command inside the script tree and prints it back to one request line, so the
// tree must still be alive and is changed by the call.
std::vector<ScriptCommand> prepareCommands(cJSON* script) {
  std::vector<ScriptCommand> commands;
  cJSON* list = const_cast<cJSON*>(member(script, "commands"));
  if (!cJSON_IsArray(list)) return commands;
  int32_t count = 0;
  cJSON* item = nullptr;
  cJSON_ArrayForEach(item, list) {
    if (!cJSON_IsObject(item)) continue;
    // Only objects are counted, so [{}, 5, {}] yields the default ids 1 and 2. A command with its
    // own id still uses up a number.
    ++count;
    const cJSON* at = numberMember(item, "atMs");
    const double atMs = at != nullptr ? at->valuedouble : 0.0;
    if (cJSON_GetObjectItemCaseSensitive(item, "id") == nullptr) {
      addNumber(item, "id", count);
    }
    const cJSON* verb = cJSON_GetObjectItemCaseSensitive(item, "verb");
    if (cJSON_IsString(verb) && wireVerbTakesWhenMs(verb->valuestring) &&
        cJSON_GetObjectItemCaseSensitive(item, "whenMs") == nullptr) {
      // A command is sent before the block that contains its time, so it may run almost a block
      // early. The stamp carries the exact time along; a whenMs given by the script is kept.
      addNumber(item, "whenMs", atMs);
    }
    commands.push_back({atMs, count - 1, printJson(item)});
  }
  // Stable, so commands with equal atMs run in script order. The render loop depends on this
  // sorting, as it looks only at the next command.
  std::stable_sort(commands.begin(), commands.end(),
                   [](const ScriptCommand& a, const ScriptCommand& b) { return a.atMs < b.atMs; });
  return commands;
}

} // namespace

// Values in the script override those already in `options`. On false, neither `options` nor
// `script` has been changed.
bool prepareOfflineScript(const std::string& text, EngineOptions& options, OfflineScript& script) {
  cJSON* tree = parseRequest(text);
  if (tree == nullptr) return false;
  // Script numbers are outside input like request numbers: they saturate rather than overflow.
  if (const cJSON* v = numberMember(tree, "sampleRate")) options.sampleRate = wireInt(v->valuedouble);
  if (const cJSON* v = numberMember(tree, "channels")) options.channels = wireInt(v->valuedouble);
  const cJSON* block = numberMember(tree, "blockFrames");
  script.blockFrames = block != nullptr ? wireInt(block->valuedouble) : 512;
  const cJSON* frames = numberMember(tree, "frames");
  // Zero means the script sets no length, and the command line or the default then decides.
  script.frames = frames != nullptr ? wireLong(frames->valuedouble) : 0;
  const cJSON* idle = member(tree, "stopWhenIdle");
  // Absent means true, but a present value must be a JSON true: "stopWhenIdle":1 turns it off.
  script.stopWhenIdle = idle == nullptr || cJSON_IsTrue(idle);
  script.commands = prepareCommands(tree);
  cJSON_Delete(tree);
  return true;
}

// Takes the options by value, so the script's overrides stay in this copy.
int runOfflineRender(EngineOptions options, const OfflineOptions& offline) {
  std::string text;
  switch (readScript(offline.scriptPath, text)) {
    case ScriptRead::kOk: break;
    case ScriptRead::kUnreadable:
      std::fprintf(stderr, "cannot read offline script %s\n", offline.scriptPath.c_str());
      return 2;
    case ScriptRead::kTooLarge:
      std::fprintf(stderr, "offline script %s is larger than %lld bytes\n", offline.scriptPath.c_str(),
                   static_cast<long long>(kMaxOfflineScriptBytes));
      return 2;
  }
  OfflineScript script;
  if (!prepareOfflineScript(text, options, script)) {
    std::fprintf(stderr, "offline script is not valid JSON\n");
    return 2;
  }
  return renderOfflineScript(std::move(options), script, offline, stdout);
}

int renderOfflineScript(EngineOptions options, const OfflineScript& script, const OfflineOptions& offline,
                        std::FILE* summaryOut) {
  if (script.blockFrames > kMaxOfflineBlockFrames) {
    std::fprintf(stderr, "offline script blockFrames is above the limit of %d frames\n", kMaxOfflineBlockFrames);
    return 2;
  }
  const std::vector<ScriptCommand>& commands = script.commands;
  options.backend = "offline";
  options.offlineOutPath = offline.outPath;
  // A channel count below 1 becomes stereo; one above the limit is lowered to it rather than
  // refused.
  options.channels = options.channels < 1 ? 2 : std::min(options.channels, kChannelLimit);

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
  // Asked of the mixer after the start, because the buffer size and all times below must match
  // what it renders.
  const int32_t rate = engine->core().mixer().rate();
  const int32_t channels = engine->core().mixer().outputChannels();
  // The script's length wins over the command line's. With neither, the render is bounded to one
  // minute: 2880000 frames at 48000 Hz.
  const int64_t total = script.frames > 0     ? script.frames
                        : offline.frames > 0  ? offline.frames
                                              : static_cast<int64_t>(rate) * 60;
  WavWriter writer;
  std::string writerError;
  if (!newOrRegularFile(offline.outPath)) {
    writerError = "cannot create " + offline.outPath + ": it is not a regular file";
  } else {
    writer.open(offline.outPath, options.sampleRate, channels, writerError);
  }
  if (!writer.isOpen()) {
    std::fprintf(stderr, "%s\n", writerError.c_str());
    engine->stop();
    cJSON_Delete(results);
    return 2;
  }

  // Blocks are at least 64 frames, which also turns zero or negative script values into a usable
  // size.
  const int32_t block = script.blockFrames >= 65 ? script.blockFrames : 64;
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
      // `parsed` now belongs to `entry`, and `entry` next to `results`, so neither is deleted
      // here.
      cJSON_AddItemToObject(entry, "reply", parsed);
      cJSON_AddItemToArray(results, entry);
    }
    anyRun = true;
  };

  while (rendered < total) {
    // With 512 frames at 48000 Hz the first block ends at 10.67 ms, so a command at 10 ms runs
    // before it and one at 11 ms before the second.
    const double blockEndMs = static_cast<double>(rendered + block) * 1000.0 / rate;
    while (next < commands.size() && commands[next].atMs <= blockEndMs) runCommand(commands[next++]);
    engine->core().backgroundPass();
    // The buffer is reused, so the previous block's samples would otherwise still be in it.
    std::fill(buffer.begin(), buffer.end(), 0.0f);
    engine->core().renderAudio(buffer.data(), block);
    if (!writer.writeFrames(buffer.data(), block)) {
      std::fprintf(stderr, "cannot write output WAV\n");
      // The writer has cut the file back to whole frames, so finalizing leaves a WAV holding the
      // blocks before the failure.
      writer.finalize();
      engine->stop();
      cJSON_Delete(results);
      return 2;
    }
    rendered += block;
    if (script.stopWhenIdle) {
      // A running timecode generator sounds like any cue: it keeps the render going.
      if (engine->core().anyVoiceActive() || engine->core().ltcOutputs().anyRunning()) {
        idle = 0;
      } else if (idle >= 8 && anyRun && next >= commands.size()) {
        // Eight silent blocks are counted and the next one ends the render, once every command has
        // run. A script without commands never sets `anyRun` and renders its full length.
        break;
      } else {
        ++idle;
      }
    }
  }
  // No background pass follows the last block by itself: one more background pass delivers what it made
  // (a cue that ended in it, the state that followed), as an engine's stop runs one last pass.
  engine->core().backgroundPass();
  while (next < commands.size()) runCommand(commands[next++]);

  // Taken before the stop, so the summary describes the engine as the render left it, late
  // commands included.
  const InfoDTO info = engine->info();
  writer.finalize();
  engine->stop();

  cJSON* summary = cJSON_CreateObject();
  cJSON_AddItemToObject(summary, "ok", cJSON_CreateTrue());
  cJSON_AddItemToObject(summary, "backend", cJSON_CreateString("offline"));
  addNumber(summary, "sampleRate", rate);
  addNumber(summary, "channels", channels);
  addNumber(summary, "blockFrames", script.blockFrames);
  addNumber(summary, "frames", static_cast<double>(rendered));
  addNumber(summary, "durationMs", static_cast<double>(rendered) * 1000.0 / rate);
  // `results` belongs to the summary from here on and is freed with it.
  cJSON_AddItemToObject(summary, "results", results);
  cJSON* eventList = cJSON_CreateArray();
  for (const std::string& e : events) {
    cJSON* parsed = parseRequest(e);
    // The inner event is detached so that it outlives the deletion of its parsed line. Lines
    // without one are left out of the summary.
    cJSON* inner = parsed != nullptr ? cJSON_DetachItemFromObjectCaseSensitive(parsed, "event") : nullptr;
    if (inner != nullptr) cJSON_AddItemToArray(eventList, inner);
    cJSON_Delete(parsed);
  }
  cJSON_AddItemToObject(summary, "events", eventList);
  cJSON_AddItemToObject(summary, "info", infoToJson(info));
  if (summaryOut != nullptr) {
    std::fprintf(summaryOut, "%s\n", printJson(summary).c_str());
    std::fflush(summaryOut);
  }
  cJSON_Delete(summary);

  // The events file gets the complete lines, whereas the summary holds only their inner events.
  if (!offline.eventsPath.empty()) {
    if (std::FILE* f = std::fopen(offline.eventsPath.c_str(), "wbe")) {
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
