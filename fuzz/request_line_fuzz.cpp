// Any bytes as one request line through the dispatcher of an offline engine, which then renders a
// little so scheduled commands reach the mixer. Whatever the bytes, a tree that is built stays
// within the bounds of a request line, and exactly one reply line comes back: not empty, without a
// line end, a JSON object with a numeric "id" and a boolean "ok".

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <cJSON.h>

#include "control/request_dispatcher.h"
#include "engine/engine.h"
#include "fuzz/fuzz_media.h"

namespace {

// One engine serves many inputs, so state built by earlier requests (prepared cues, voices,
// patches) meets later ones; it is replaced now and then so that state stays bounded.
ku::Engine& engine() {
  static std::unique_ptr<ku::Engine> instance;
  static uint32_t uses = 0;
  if (!instance || ++uses % 4096 == 0) {
    instance.reset();
    instance = std::make_unique<ku::Engine>();
    ku::EngineOptions options;
    options.backend = "offline";
    ku::EngineError error;
    if (!instance->start(options, error)) std::abort();
  }
  return *instance;
}

bool isOneReplyLine(const std::string& reply) {
  if (reply.empty() || reply.find('\n') != std::string::npos) return false;
  cJSON* tree = cJSON_Parse(reply.c_str());
  const bool ok = cJSON_IsObject(tree) && cJSON_IsNumber(cJSON_GetObjectItemCaseSensitive(tree, "id")) &&
                  cJSON_IsBool(cJSON_GetObjectItemCaseSensitive(tree, "ok"));
  cJSON_Delete(tree);
  return ok;
}

// The nodes of a parsed tree and its deepest container, which the bounds of a request line hold.
void measure(const cJSON* item, int depth, size_t& nodes, int& deepest) {
  for (; item != nullptr; item = item->next) {
    ++nodes;
    if (cJSON_IsArray(item) || cJSON_IsObject(item)) {
      deepest = std::max(deepest, depth);
      measure(item->child, depth + 1, nodes, deepest);
    }
  }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ku::fuzz::writeTone();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string line(reinterpret_cast<const char*>(data), size);
  // The verbs that open real capture devices are the device layer's business, not the
  // dispatcher's, and would make every run wait on the sound servers.
  const ku::ParsedRequest request = ku::parseRequestLine(line);
  // A line the bounds let through builds no more than they allow.
  size_t nodes = 0;
  int deepest = 0;
  measure(request.tree.get(), 1, nodes, deepest);
  if (nodes > ku::kMaxRequestValues || deepest > ku::kMaxRequestDepth) __builtin_trap();
  if (request.verb == "ltcListen" || request.verb == "ltcInputs") return 0;
  bool shutdown = false;
  ku::Engine& e = engine();
  const std::string reply = ku::handleRequest(e, request, shutdown);
  if (!isOneReplyLine(reply)) __builtin_trap();
  static std::vector<float> block(256 * 32);
  e.core().renderAudio(block.data(), 256);
  e.core().backgroundPass();
  return 0;
}
