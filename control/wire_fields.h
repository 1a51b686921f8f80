#pragma once
// Validation of request objects against the wire declaration, and the readers that take a
// declared field out of a request with the declared default standing in for an absent value.
//
// A reader never fails: a value of another kind than declared is treated as absent (validation has
// already refused it for declared fields), so a handler always gets the documented default.
//
// Pure and reentrant on any thread; the JSON trees belong to the calling request.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <cJSON.h>

#include "control/wire_declaration.h"
#include "media/region_query.h"

namespace ku {

// The empty text when `object` satisfies `fields`, else the first error in declared order, for
// example "missing required field 'cueId'" or "'options.slices[1].playCount' must be a number".
// `prefix` is put before every field's name in the messages.
std::string fieldsError(const WireFields& fields, const cJSON* object, std::string_view prefix);

// The field's string, else its default text; with no default the empty text (logged unless the
// field is required).
std::string textField(const cJSON* object, const WireField& field);
// The field's number, else the longest decimal prefix of its default text; with no default 0
// (logged unless the field is required).
double numberField(const cJSON* object, const WireField& field);
// The field's true or false, else whether the default text is "true"; with no default false
// (logged unless the field is required).
bool booleanField(const cJSON* object, const WireField& field);
// True when the key holds a value of the declared kind, one the readers take: the test to make
// before reading a field without default. A value of another kind (which validation refuses) is
// none, as it is to the readers, so a guarded read never falls back. No fall-back, no log.
bool fieldHasValue(const cJSON* object, const WireField& field);
// The field's JSON value as it stands, or null when the key is absent or `object` is no object.
const cJSON* fieldValue(const cJSON* object, const WireField& field);
// True when `array` has more than `limit` elements; stops counting there.
bool arrayLongerThan(const cJSON* array, uint64_t limit);

// A region when both keys hold values, read as numberField reads them; otherwise none.
RegionQuery regionOf(const cJSON* object, const WireField& startField, const WireField& endField);

// Reads an array of plain numbers of at most `maxCount` elements into `values` (cleared first).
// An absent or null key gives no values. On false `error` names the field (never a path) and
// `values` holds the numbers read before the failing element.
bool parseNumbers(const cJSON* object, const WireField& field, uint64_t maxCount,
                  std::vector<double>& values, std::string& error);

// Request numbers that an operation takes as integers, truncated toward zero. Values beyond the
// target range (infinities included) saturate at its ends, so no request can reach an undefined
// conversion.
int32_t wireInt(double value);
int64_t wireLong(double value);

} // namespace ku
