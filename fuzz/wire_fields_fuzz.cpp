// Feeds arbitrary bytes as one request line through the JSON parser, validation against every
// declared verb, the field readers and the start options and routing parsers. The parsers must also
// hold on trees that never passed validation.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <cJSON.h>

#include "control/start_options_parser.h"
#include "control/wire_declaration.h"
#include "control/wire_fields.h"

namespace {

void readEveryField(const cJSON* object, const ku::WireFields& fields) {
  for (const ku::WireField& field : fields) {
    // Reading an absent optional field without default is a caller's fault that logs; skip it.
    if (field.defaultText == nullptr && !ku::fieldHasValue(object, field)) continue;
    switch (field.type) {
      case ku::kWireString: (void)ku::textField(object, field); break;
      case ku::kWireNumber: (void)ku::wireLong(ku::numberField(object, field)); break;
      case ku::kWireBoolean: (void)ku::booleanField(object, field); break;
      default: break;
    }
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string line(reinterpret_cast<const char*>(data), size);
  std::unique_ptr<cJSON, void (*)(cJSON*)> tree(cJSON_Parse(line.c_str()), cJSON_Delete);
  if (!tree) return 0;
  const cJSON* root = tree.get();

  for (const ku::WireVerb& verb : ku::kWireVerbs) {
    (void)ku::fieldsError(verb.fields, root, "");
    readEveryField(root, verb.fields);
  }
  const cJSON* verb = cJSON_GetObjectItemCaseSensitive(root, "verb");
  if (cJSON_IsString(verb)) (void)ku::wireVerbTakesWhenMs(verb->valuestring);

  const ku::WireField& options = ku::wireField("start", "options");
  auto start = std::make_unique<ku::StartOptions>();
  std::string error;
  (void)ku::parseStartOptions(cJSON_GetObjectItemCaseSensitive(root, "options"), options, *start,
                              error);

  auto scratch = std::make_unique<ku::StartOptions>();
  ku::Crosspoint crosspoints[ku::kMaxCrosspoints];
  bool defaultRouting = true;
  int32_t count = 0;
  (void)ku::parseOutputs(root, ku::wireField("routing", "outputs"), *scratch, defaultRouting, count,
                         crosspoints, error);

  ku::CurveTable table;
  (void)ku::parseCurveTable(root, ku::wireField("fade", "shape"), table, error);
  (void)ku::paramFromName(ku::textField(root, ku::wireField("fade", "param")));
  (void)ku::curveFromName(ku::textField(root, ku::wireField("fade", "curve")));

  std::vector<double> values;
  (void)ku::parseNumbers(root, ku::wireField("outputGains", "gains"), 32, values, error);
  for (double value : values) (void)ku::wireInt(value);
  (void)ku::regionOf(root, ku::wireField("waveform", "startMs"), ku::wireField("waveform", "endMs"));
  return 0;
}
