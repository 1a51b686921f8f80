// Any bytes as an offline script: prepared as the renderer prepares it, then rendered for a few
// blocks into an in-memory file, so every command runs through the dispatcher, the offline engine
// and its mixer. The prepared commands must be request objects with an "id", in order of their
// script time, and a render must write its blocks.
//
// The harness's own output is a regular file (the renderer refuses anything else): a render refused
// for any reason but the script's own stops the run, since the harness would otherwise go on
// counting a refusal as a result and reach nothing of what it names. At its end it says how many
// renders wrote audio and how many of them sounded, which the smoke run checks (fuzz/smoke.sh).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <cJSON.h>

#include "control/offline_renderer.h"
#include "fuzz/fuzz_file.h"
#include "fuzz/fuzz_media.h"

namespace {

constexpr off_t kWavHeaderBytes = 44;

bool isRequestWithId(const std::string& line) {
  cJSON* tree = cJSON_Parse(line.c_str());
  const bool ok = cJSON_IsObject(tree) && cJSON_GetObjectItemCaseSensitive(tree, "id") != nullptr;
  cJSON_Delete(tree);
  return ok;
}

const ku::fuzz::MemoryFile& output() {
  static const ku::fuzz::MemoryFile file("fuzz-render");
  return file;
}

// The renders that wrote audio, and those of them with a sample that is not silence.
struct Renders {
  unsigned long long written = 0;
  unsigned long long sounded = 0;
  ~Renders() { std::fprintf(stderr, "offline scripts rendered: %llu, with sound: %llu\n", written, sounded); }
};
Renders g_renders;

bool sounds(int fd, off_t dataBytes) {
  std::vector<float> samples(static_cast<size_t>(dataBytes) / sizeof(float));
  const auto bytes = static_cast<ssize_t>(samples.size() * sizeof(float));
  if (pread(fd, samples.data(), static_cast<size_t>(bytes), kWavHeaderBytes) != bytes) __builtin_trap();
  return std::any_of(samples.begin(), samples.end(), [](float s) { return s != 0.0f; });
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ku::fuzz::writeTone();
  (void)output();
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
  offline.outPath = output().path;
  if (ftruncate(output().fd, 0) != 0) __builtin_trap();
  const int code = ku::renderOfflineScript(options, script, offline, nullptr);
  if (code == 0) {
    // At least one block of whole samples follows the header.
    struct stat written {};
    if (fstat(output().fd, &written) != 0) __builtin_trap();
    const off_t dataBytes = written.st_size - kWavHeaderBytes;
    if (dataBytes <= 0 || dataBytes % static_cast<off_t>(sizeof(float)) != 0) __builtin_trap();
    ++g_renders.written;
    if (sounds(output().fd, dataBytes)) ++g_renders.sounded;
    return 0;
  }
  // A rate the WAV format cannot carry is the script's own fault; any other refusal is the output's.
  if (code != 2 || options.sampleRate > 0) {
    std::fprintf(stderr, "the offline renderer refused the harness's render (exit %d)\n", code);
    std::abort();
  }
  return 0;
}
