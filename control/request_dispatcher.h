#pragma once
// Turns one request line of the wire protocol into exactly one reply line. Runs on connection
// threads, the file-work threads and the offline renderer's thread, several at once, without a
// lock of its own: with its default allocator cJSON's parse shares nothing between threads but its
// record of the last parse error, which nothing here reads.
//
// A line is parsed once, and what its tree may cost is bounded before cJSON builds anything: one
// pass over the raw bytes counts the values and keys of the line's first JSON value and how deep
// it nests, and a line beyond what any verb takes is refused there. A tree that is built costs at
// most the line's own bytes again plus kMaxRequestValues nodes.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <cJSON.h>

namespace ku {

class Engine;

// The most values (keys count too) and the deepest nesting of containers that a request line may
// hold. The largest request any verb takes (a start with every slice and crosspoint it may have)
// holds about 1500 values and nests 4 deep.
inline constexpr size_t kMaxRequestValues = 4096;
inline constexpr int kMaxRequestDepth = 16;

struct RequestTreeDeleter {
  void operator()(cJSON* tree) const { cJSON_Delete(tree); }
};
using RequestTree = std::unique_ptr<cJSON, RequestTreeDeleter>;

// One request line, parsed: its tree, or the reply that refuses the line.
struct ParsedRequest {
  RequestTree tree;     // null when the line was refused or is not JSON
  std::string refusal;  // the whole reply when the tree is null
  std::string verb;     // the "verb" text; empty when absent or not a string
  int32_t id = 0;       // the id its reply carries
  size_t heldBytes = 0; // about what the request holds in memory while it waits to run
};

// Any thread; never throws on bad input.
ParsedRequest parseRequestLine(std::string_view line);
// Any thread. Never throws on bad input; every outcome is a reply (without line end). `shutdown` is
// set true only by the shutdown verb.
std::string handleRequest(Engine& engine, const ParsedRequest& request, bool& shutdown);
// parseRequestLine, then handleRequest.
std::string handleRequestLine(Engine& engine, std::string_view line, bool& shutdown);
// cJSON_Parse of the text as it is, without the bounds of a request line (the offline renderer's
// whole script, and replies read back); null when the text is not JSON. Caller deletes.
cJSON* parseRequest(std::string_view line);

} // namespace ku
