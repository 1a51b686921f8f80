/*
 * Checks a parsed JSON request against a table of declared fields and reads single values out of
 * it, both steered by the same WireField rows. Validation descends through nested tables and stops
 * at the first error, building the name of the faulty field as a path. The readers look up one
 * key, test the kind of its value and fall back on the row's default text, so they give a usable
 * result even for an object that was not validated. No state is kept between calls; the log is the
 * only side effect.
 */
#include "control/wire_fields.h"

#include <cmath>
#include <cstdlib>
#include <limits>

#include "common/log.h"

namespace ku {

namespace {

// The cJSON tests accept a null pointer and answer false, so an absent key matches no type. A JSON
// null matches none either.
bool hasType(const cJSON* value, WireType type) {
  switch (type) {
    case kWireString: return cJSON_IsString(value);
    case kWireNumber: return cJSON_IsNumber(value);
    case kWireBoolean: return cJSON_IsBool(value);
    case kWireObject: return cJSON_IsObject(value);
    case kWireArray: return cJSON_IsArray(value);
  }
  return false;
}

std::string mustBe(const std::string& path, WireType type) {
  const bool vowel = type == kWireObject || type == kWireArray;
  return "'" + path + "' must be " + (vowel ? "an " : "a ") + wireTypeName(type);
}

const char* nameOf(const WireField& field) { return field.name != nullptr ? field.name : ""; }

// Walks the fields with the path so far in `path`; a valid request builds no text at all, the
// path grows only while descending into nested fields and is cut back on the way out.
bool firstFieldError(const WireFields& fields, const cJSON* object, std::string& path,
                     std::string& error) {
  // Length to cut back to after a nested field, so that the next sibling's name follows the same
  // prefix.
  const std::size_t base = path.size();
  for (const WireField& field : fields) {
    const cJSON* value = fieldValue(object, field);
    // A null pointer means that the key is absent; a JSON null is a node of its own and is judged
    // below. A required field that is nullable may therefore hold null, but may not be left out.
    if (value == nullptr) {
      if (!field.required) continue;
      error = "missing required field '" + path + nameOf(field) + "'";
      return true;
    }
    if (cJSON_IsNull(value) ? !field.nullable : !hasType(value, field.type)) {
      error = mustBe(path + nameOf(field), field.type);
      return true;
    }
    // An array without a row table passes whatever its elements are; parseNumbers checks those
    // when it reads them.
    if (cJSON_IsNull(value) || field.fields.count == 0) continue;
    path += nameOf(field);
    if (cJSON_IsObject(value)) {
      path += '.';
      // On an error the path stays grown, which is harmless because every caller up to fieldsError
      // returns at once.
      if (firstFieldError(field.fields, value, path, error)) return true;
    } else {
      // An array of objects: every element is checked against the row table.
      const std::size_t arrayPath = path.size();
      uint64_t index = 0;
      for (const cJSON* element = value->child; element != nullptr;
           element = element->next, ++index) {
        // With "options.slices" in the path, element 1 makes it "options.slices[1]" and then
        // "options.slices[1]."; the resize below drops both additions before element 2.
        path += '[' + std::to_string(index) + ']';
        if (!cJSON_IsObject(element)) {
          error = mustBe(path, kWireObject);
          return true;
        }
        path += '.';
        if (firstFieldError(field.fields, element, path, error)) return true;
        path.resize(arrayPath);
      }
    }
    path.resize(base);
  }
  return false;
}

} // namespace

const cJSON* fieldValue(const cJSON* object, const WireField& field) {
  // The name test covers kUndeclared, whose lookup thus always reads as absent.
  if (!cJSON_IsObject(object) || field.name == nullptr) return nullptr;
  return cJSON_GetObjectItemCaseSensitive(object, field.name);
}

bool arrayLongerThan(const cJSON* array, uint64_t limit) {
  if (!cJSON_IsArray(array)) return false;
  uint64_t count = 0;
  for (const cJSON* element = array->child; element != nullptr; element = element->next) {
    // Counting before comparing lets exactly `limit` elements pass: with a limit of 2, the third
    // one returns true.
    if (++count > limit) return true;
  }
  return false;
}

std::string fieldsError(const WireFields& fields, const cJSON* object, std::string_view prefix) {
  std::string path(prefix);
  std::string error;
  firstFieldError(fields, object, path, error);
  return error;
}

std::string textField(const cJSON* object, const WireField& field) {
  const cJSON* value = fieldValue(object, field);
  if (cJSON_IsString(value)) return value->valuestring;
  if (field.defaultText != nullptr) return field.defaultText;
  if (!field.required) {
    logError("the wire declaration gives '%s' no text to fall back on", nameOf(field));
  }
  return {};
}

double numberField(const cJSON* object, const WireField& field) {
  const cJSON* value = fieldValue(object, field);
  if (cJSON_IsNumber(value)) return value->valuedouble;
  // A default text that does not start with a number gives 0 without a log line.
  if (field.defaultText != nullptr) return std::strtod(field.defaultText, nullptr);
  if (!field.required) {
    logError("the wire declaration gives '%s' no number to fall back on", nameOf(field));
  }
  return 0.0;
}

bool booleanField(const cJSON* object, const WireField& field) {
  const cJSON* value = fieldValue(object, field);
  // The kind is tested first so that an explicit false is returned as false and not replaced by a
  // default of "true".
  if (cJSON_IsBool(value)) return cJSON_IsTrue(value);
  if (field.defaultText != nullptr) return std::string_view(field.defaultText) == "true";
  if (!field.required) {
    logError("the wire declaration gives '%s' no flag to fall back on", nameOf(field));
  }
  return false;
}

bool fieldHasValue(const cJSON* object, const WireField& field) {
  return hasType(fieldValue(object, field), field.type);
}

RegionQuery regionOf(const cJSON* object, const WireField& startField, const WireField& endField) {
  RegionQuery region;
  // One end alone gives no region, even if the other field has a default.
  if (!fieldHasValue(object, startField) || !fieldHasValue(object, endField)) return region;
  region.has = true;
  region.startMs = numberField(object, startField);
  region.endMs = numberField(object, endField);
  return region;
}

bool parseNumbers(const cJSON* object, const WireField& field, uint64_t maxCount,
                  std::vector<double>& values, std::string& error) {
  values.clear();
  const cJSON* array = fieldValue(object, field);
  // Anything but an array reads as absent, as with every reader.
  if (!cJSON_IsArray(array)) return true;
  // Checked before anything is copied, so an array that is too long leaves `values` empty.
  if (arrayLongerThan(array, maxCount)) {
    error = "'" + std::string(nameOf(field)) + "' holds at most " + std::to_string(maxCount) +
            " values";
    return false;
  }
  uint64_t index = 0;
  for (const cJSON* element = array->child; element != nullptr; element = element->next, ++index) {
    if (!cJSON_IsNumber(element)) {
      error = "'" + std::string(nameOf(field)) + "[" + std::to_string(index) + "]' must be a number";
      return false;
    }
    values.push_back(element->valuedouble);
  }
  return true;
}

int32_t wireInt(double value) {
  // NaN fails both range comparisons below and would reach the cast, where its conversion is
  // undefined.
  if (std::isnan(value)) return 0;
  if (value >= static_cast<double>(std::numeric_limits<int32_t>::max())) {
    return std::numeric_limits<int32_t>::max();
  }
  if (value <= static_cast<double>(std::numeric_limits<int32_t>::min())) {
    return std::numeric_limits<int32_t>::min();
  }
  return static_cast<int32_t>(value);
}

int64_t wireLong(double value) {
  if (std::isnan(value)) return 0;
  // 2^63 is exactly representable; every double below it converts without overflow.
  if (value >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (value <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(value);
}

} // namespace ku
