#pragma once
// A parsed cJSON tree that frees itself, for tests that feed JSON to the control layer.

#include <memory>
#include <string>

#include <cJSON.h>

namespace ku::test {

struct JsonDeleter {
  void operator()(cJSON* tree) const { cJSON_Delete(tree); }
};
using JsonTree = std::unique_ptr<cJSON, JsonDeleter>;

// The parsed text; null when it is not JSON.
inline JsonTree parseJson(const std::string& text) { return JsonTree(cJSON_Parse(text.c_str())); }

} // namespace ku::test
