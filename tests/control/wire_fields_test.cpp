/*
 * Feeds small JSON requests through the steps that turn a host's request into values, using the
 * real wire declaration for most fields. fieldsError checks a request against a verb's field list
 * and returns the first mistake as text, or an empty string. The readers numberField, textField
 * and booleanField then take single values and fall back to the declared default, parseNumbers
 * reads whole arrays, and wireInt and wireLong turn the resulting doubles into integers. The
 * readers are also tested on requests that validation would refuse, so they cannot rely on it
 * having run. Several tests capture stderr, because whether a fall-back is logged is part of what
 * they check.
 */
#include "control/wire_fields.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "support/json_tree.h"

namespace ku {
namespace {

using test::parseJson;

// Parses the request, finds the verb's field list and validates with an empty path, so top-level
// fields are reported by their bare names. The verb has to be a declared one, because the entry is
// dereferenced whatever the expectation before it says.
std::string validate(const char* verb, const std::string& request) {
  auto tree = parseJson(request);
  EXPECT_TRUE(tree) << request;
  const WireVerb* entry = wireVerbEntry(verb);
  EXPECT_NE(entry, nullptr) << verb;
  return fieldsError(entry->fields, tree.get(), "");
}

// The declaration decides which mistake is reported, not the order of keys in the request. For
// stop with both whenMs and fadeMs sent as strings, whenMs comes first in the JSON, yet the
// message names fadeMs because it is declared earlier.
TEST(FieldValidation, ReportsTheFirstMistakeInDeclaredOrder) {
  struct Case {
    const char* verb;
    const char* request;
    const char* error;  // empty: passes
  };
  // Null is not the same as absent. An absent optional field passes, while an explicit null passes
  // only where the declaration says nullable: release accepts a null endMs but refuses a null
  // stopAtSliceEnd. Paths grow as validation descends: in slices [{},{"playCount":"2"}] the first
  // element passes because its rows are optional, and the second yields
  // 'options.slices[1].playCount'. An element that is not an object is reported by its index
  // alone, without a field name.
  const Case cases[] = {
      // Required fields.
      {"start", R"({"cueId":"a"})", "missing required field 'options'"},
      {"start", R"({"cueId":"a","options":{}})", ""},
      {"prepare", R"({})", "missing required field 'cueId'"},
      {"prepare", R"({"cueId":"a"})", "missing required field 'filePath'"},
      {"prepare", R"({"cueid":"a","filePath":"x"})", "missing required field 'cueId'"},
      {"prepare", R"({"cueId":null,"filePath":"x"})", "'cueId' must be a string"},
      {"start", R"({"cueId":"a","options":null})", "'options' must be an object"},
      {"start", R"({"cueId":"a","options":[]})", "'options' must be an object"},
      {"outputGains", R"({"gains":{}})", "'gains' must be an array"},
      // Every type against the wrong kinds.
      {"stop", R"({"cueId":"a","whenMs":true})", "'whenMs' must be a number"},
      {"stop", R"({"cueId":"a","whenMs":"5"})", "'whenMs' must be a number"},
      {"stop", R"({"cueId":5})", "'cueId' must be a string"},
      {"simulateDeviceNotification", R"({"type":"stopped","deliberate":1})",
       "'deliberate' must be a boolean"},
      {"simulateDeviceNotification", R"({"type":"stopped","deliberate":"true"})",
       "'deliberate' must be a boolean"},
      {"simulateDeviceNotification", R"({"type":"stopped","deliberate":false})", ""},
      {"patch", R"({"slot":0,"outputs":5})", "'outputs' must be an array"},
      {"patch", R"({"slot":0,"outputs":null})", ""},
      {"release", R"({"cueId":"a","endMs":null})", ""},
      {"release", R"({"cueId":"a","stopAtSliceEnd":null})", "'stopAtSliceEnd' must be a boolean"},
      // Only the first of two mistakes, in declared order.
      {"stop", R"({"fadeMs":"x"})", "missing required field 'cueId'"},
      {"stop", R"({"cueId":"a","whenMs":"x","fadeMs":"x"})", "'fadeMs' must be a number"},
      // Undeclared keys and field-less verbs.
      {"stop", R"({"cueId":"a","verb":"stop","id":4,"extra":[1,{}]})", ""},
      {"clock", R"({"anything":"goes"})", ""},
      // Nested objects.
      {"configure", R"({"options":null})", ""},
      {"configure", R"({})", ""},
      {"configure", R"({"options":{"deviceId":null}})", ""},
      {"configure", R"({"options":{"exclusive":null}})", "'options.exclusive' must be a boolean"},
      {"configure", R"({"options":{"backend":null}})", "'options.backend' must be a string"},
      {"configure", R"({"options":{"sampleRate":"48000"}})",
       "'options.sampleRate' must be a number"},
      {"start", R"({"cueId":"a","options":{"endTime":null,"volume":"loud"}})",
       "'options.volume' must be a number"},
      // Arrays of objects.
      {"start", R"({"cueId":"a","options":{"outputs":[]}})", ""},
      {"start", R"({"cueId":"a","options":{"outputs":[{"gain":"x"}]}})",
       "'options.outputs[0].gain' must be a number"},
      {"start", R"({"cueId":"a","options":{"slices":[{},{"playCount":"2"}]}})",
       "'options.slices[1].playCount' must be a number"},
      {"start", R"({"cueId":"a","options":{"slices":[{},null]}})",
       "'options.slices[1]' must be an object"},
      {"routing", R"({"cueId":"a","outputs":[3]})", "'outputs[0]' must be an object"},
      {"routing", R"({"cueId":"a","outputs":[{"inputChannel":0},{"outputChannel":[]}]})",
       "'outputs[1].outputChannel' must be a number"},
      {"startInput", R"({"cueId":"a","device":"d","channels":[0],"options":null})", ""},
      {"startInput", R"({"cueId":"a","device":"d","channels":[0],"options":{"fadeInShape":{}}})",
       "'options.fadeInShape' must be an array"},
      // Plain number arrays are not walked here; their elements are parseNumbers' business.
      {"outputGains", R"({"gains":["x",null]})", ""},
  };
  for (const Case& c : cases) {
    // The expected text is compared whole, so wording, quotes and the article before the type are
    // all fixed. An empty string stands for a request that passes.
    EXPECT_EQ(validate(c.verb, c.request), c.error) << c.verb << " " << c.request;
  }
}

TEST(FieldValidation, NonObjectRequestsAndEmptyTables) {
  const WireVerb* prepare = wireVerbEntry("prepare");
  // None of these has named fields, so validation treats them like an empty object and reports the
  // first required field instead of a separate error. The text null parses to a real node, which
  // is a different case from the null pointer tested below.
  for (const char* text : {"[1,2]", "5", "\"x\"", "null"}) {
    auto tree = parseJson(text);
    ASSERT_TRUE(tree) << text;
    EXPECT_EQ(fieldsError(prepare->fields, tree.get(), ""), "missing required field 'cueId'");
    // With no declared fields there is nothing to miss, so even a request that is not an object
    // passes.
    EXPECT_EQ(fieldsError(WireFields{}, tree.get(), ""), "");
  }
  // The path is placed directly before the name, so a caller has to include the dot itself. A null
  // tree is accepted and reads as having no fields.
  EXPECT_EQ(fieldsError(prepare->fields, nullptr, "x."), "missing required field 'x.cueId'");
}

// One reading: the verb and field to look up, the request as JSON text, and the number the reader
// should return.
struct Reads {
  const char* verb;
  const char* field;
  const char* request;
  double number;
};

TEST(FieldReaders, NumbersFallBackToTheDeclaredDefault) {
  // A value of the right kind is kept even when it looks empty or odd: limit 0 stays 0, a negative
  // fadeMs stays negative and points keeps its fraction as 64.5, since cutting to an integer is
  // left to wireInt and wireLong. Only an absent value, null or another kind gives the default.
  const Reads cases[] = {
      {"waveform", "points", R"({})", 512},
      {"waveform", "points", R"({"points":64.5})", 64.5},
      {"waveform", "points", R"({"points":"64"})", 512},  // another kind reads as absent
      {"waveform", "points", R"({"points":null})", 512},
      {"silence", "thresholdDb", R"({})", -60},
      {"patch", "gain", R"({})", 1},
      {"ltcRead", "limit", R"({"limit":0})", 0},
      {"stop", "fadeMs", R"({"fadeMs":-0.5})", -0.5},
      {"stop", "fadeMs", R"([{"fadeMs":3}])", 0},  // not an object: nothing to read
      {"patch", "slot", R"({})", 0},              // required: 0 without a log line
  };
  for (const Reads& c : cases) {
    auto tree = parseJson(c.request);
    testing::internal::CaptureStderr();
    // The lookup sits inside the capture on purpose. A misspelt verb or field in a row would log
    // its miss and fail the silence check, where a row expecting 0 could otherwise pass by
    // accident.
    const double value = numberField(tree.get(), wireField(c.verb, c.field));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << c.verb << "." << c.field;
    EXPECT_EQ(value, c.number) << c.verb << "." << c.field << " " << c.request;
  }
}

TEST(FieldReaders, TextsAndFlagsFallBackToTheDeclaredDefault) {
  struct Case {
    const char* verb;
    const char* field;
    const char* request;
    const char* text;
  };
  const Case texts[] = {
      {"fade", "param", R"({})", "volume"},
      {"fade", "param", R"({"param":"pan"})", "pan"},
      {"fade", "curve", R"({"curve":3})", "linear"},
      {"ltcStart", "rate", R"({})", "25"},
      {"patch", "device", R"({})", ""},
      {"prepare", "cueId", R"({})", ""},  // required: empty without a log line
      {"prepare", "cueId", R"({"cueId":"caf\u00e9 \n"})", "caf\xc3\xa9 \n"},
  };
  for (const Case& c : texts) {
    auto tree = parseJson(c.request);
    testing::internal::CaptureStderr();
    EXPECT_EQ(textField(tree.get(), wireField(c.verb, c.field)), c.text) << c.request;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  }

  const WireField& deliberate = wireField("simulateDeviceNotification", "deliberate");
  // The temporary tree lives until the end of the full expression, long enough for the call.
  // Keeping the raw pointer for a later line would leave it dangling.
  EXPECT_FALSE(booleanField(parseJson("{}").get(), deliberate));
  EXPECT_TRUE(booleanField(parseJson(R"({"deliberate":true})").get(), deliberate));
  // A number is not taken for a flag: 1 reads as absent and gives the default, false.
  EXPECT_FALSE(booleanField(parseJson(R"({"deliberate":1})").get(), deliberate));
  // Built by hand with a default of true, because with deliberate, whose default is false, a
  // reader that ignored the default text would still pass. The last check shows that a false in
  // the request wins over a true default.
  const WireField flagDefaultTrue = {"flag", kWireBoolean, false, false, "true", {}};
  EXPECT_TRUE(booleanField(parseJson("{}").get(), flagDefaultTrue));
  EXPECT_FALSE(booleanField(parseJson(R"({"flag":false})").get(), flagDefaultTrue));
}

// Runs the callable between starting and collecting a capture and returns what was written to
// stderr. Calls must not be nested, since googletest refuses a second capture while one is open.
template <typename Read>
std::string stderrOf(Read read) {
  testing::internal::CaptureStderr();
  read();
  return testing::internal::GetCapturedStderr();
}

// These optional fields declare no default, so the readers return 0, an empty text or false and
// log a line naming the field. That value cannot be told from one the host really sent, so code
// that cares has to ask fieldHasValue first.
TEST(FieldReaders, OptionalFieldsWithoutDefaultLogTheirFallBack) {
  const WireField& endTime = subField(wireField("start", "options"), "endTime");
  const WireField& backend = subField(wireField("configure", "options"), "backend");
  const WireField& exclusive = subField(wireField("configure", "options"), "exclusive");
  auto empty = parseJson("{}");
  // The inner expectation checks the returned value and the outer one the log line, both from a
  // single call, so the two are known to belong together.
  EXPECT_NE(stderrOf([&] { EXPECT_EQ(numberField(empty.get(), endTime), 0.0); })
                .find("the wire declaration gives 'endTime' no number to fall back on"),
            std::string::npos);
  EXPECT_NE(stderrOf([&] { EXPECT_EQ(textField(empty.get(), backend), ""); })
                .find("the wire declaration gives 'backend' no text to fall back on"),
            std::string::npos);
  EXPECT_NE(stderrOf([&] { EXPECT_FALSE(booleanField(empty.get(), exclusive)); })
                .find("the wire declaration gives 'exclusive' no flag to fall back on"),
            std::string::npos);

  // The undeclared field reads as absent and says nothing: the miss was logged at lookup.
  auto full = parseJson(R"({"x":1})");
  // The request holds a key on purpose: a field without a name must not match whatever happens to
  // be in the object.
  EXPECT_EQ(stderrOf([&] {
              EXPECT_EQ(numberField(full.get(), kUndeclared), 0.0);
              EXPECT_EQ(textField(full.get(), kUndeclared), "");
              EXPECT_FALSE(booleanField(full.get(), kUndeclared));
            }),
            "");
}

TEST(FieldReaders, DefaultTextsConvertByTheirLongestDecimalPrefix) {
  // Defaults are kept as text and converted when read. From 2.5e1x the prefix 2.5e1 is used,
  // giving 2.5 * 10 = 25, and the x is ignored; abc has no numeric prefix and gives 0.
  const WireField cases[] = {
      {"a", kWireNumber, false, false, "2.5e1x", {}},
      {"b", kWireNumber, false, false, "abc", {}},
      {"c", kWireNumber, false, false, "-0.25", {}},
  };
  auto empty = parseJson("{}");
  EXPECT_EQ(numberField(empty.get(), cases[0]), 25.0);
  EXPECT_EQ(numberField(empty.get(), cases[1]), 0.0);
  EXPECT_EQ(numberField(empty.get(), cases[2]), -0.25);
}

TEST(FieldReaders, PresenceAndRegions) {
  const WireField& start = wireField("waveform", "startMs");
  const WireField& end = wireField("waveform", "endMs");
  struct Case {
    const char* request;
    bool has;
    double startMs;
    double endMs;
  };
  // A region exists only when both ends are numbers. With startMs 100 alone, has is false and the
  // 100 is dropped, so both ends read 0. Zero and negative numbers count as present, so -5 to 0 is
  // a region.
  const Case cases[] = {
      {R"({})", false, 0, 0},
      {R"({"startMs":100})", false, 0, 0},
      {R"({"endMs":100})", false, 0, 0},
      {R"({"startMs":null,"endMs":100})", false, 0, 0},
      {R"({"startMs":100,"endMs":null})", false, 0, 0},
      {R"({"startMs":100,"endMs":250.5})", true, 100, 250.5},
      {R"({"startMs":-5,"endMs":0})", true, -5, 0},
      {R"({"startMs":900,"endMs":100})", true, 900, 100},  // order is the analysis' business
      // Another kind (which validation refuses) is no value, as the readers take it.
      {R"({"startMs":"100","endMs":250.5})", false, 0, 0},
  };
  for (const Case& c : cases) {
    auto tree = parseJson(c.request);
    // Declared anew for each row, so the ends of an earlier region cannot carry over into a row
    // that expects none.
    RegionQuery region;
    // startMs declares no default, so reading it while absent would log a line. The silence
    // required here means regionOf has to check for presence before it reads.
    EXPECT_EQ(stderrOf([&] { region = regionOf(tree.get(), start, end); }), "") << c.request;
    EXPECT_EQ(region.has, c.has) << c.request;
    EXPECT_EQ(region.startMs, c.startMs) << c.request;
    EXPECT_EQ(region.endMs, c.endMs) << c.request;
  }

  auto tree = parseJson(R"({"endMs":null,"cueId":"","stopAtSliceEnd":false,"whenMs":"5"})");
  EXPECT_FALSE(fieldHasValue(tree.get(), wireField("release", "endMs")));
  // An empty text and a false flag are values; absence, null and a value of the wrong kind are
  // not. This is what lets a caller tell a sent false from a missing one.
  EXPECT_TRUE(fieldHasValue(tree.get(), wireField("release", "cueId")));
  EXPECT_TRUE(fieldHasValue(tree.get(), wireField("release", "stopAtSliceEnd")));
  EXPECT_FALSE(fieldHasValue(tree.get(), wireField("release", "whenMs")));
  EXPECT_FALSE(fieldHasValue(tree.get(), kUndeclared));
}

TEST(NumberArrays, ReadBoundedArraysOfPlainNumbers) {
  // Builds a gains array by repeating one piece of JSON text, with a comma before each element but
  // the first: a count of 2 and 0.5 gives {"gains":[0.5,0.5]}. The element is inserted as it
  // stands, so a string has to bring its own quotes.
  auto array = [](int count, const char* element) {
    std::string text = "{\"gains\":[";
    for (int i = 0; i < count; ++i) text += (i ? "," : "") + std::string(element);
    return text + "]}";
  };
  struct Case {
    std::string request;
    uint64_t maxCount;
    bool ok;
    std::vector<double> values;
    const char* error;
  };
  // The limit is inclusive: 32 values pass and 33 are refused. An absent or null array counts as
  // success with no values. After a bad element the numbers before it stay in the output, so
  // [1,2,null] fails but leaves 1 and 2, and a caller must go by the return value and not by
  // whether the vector is empty.
  const Case cases[] = {
      {R"({})", 32, true, {}, ""},
      {R"({"gains":null})", 32, true, {}, ""},
      {R"({"gains":[]})", 32, true, {}, ""},
      {R"({"gains":[1,-2.5,1e3]})", 32, true, {1, -2.5, 1000}, ""},
      {array(32, "0.5"), 32, true, std::vector<double>(32, 0.5), ""},
      {array(33, "0.5"), 32, false, {}, "'gains' holds at most 32 values"},
      // The count is checked before any element is looked at.
      {array(33, "\"x\""), 32, false, {}, "'gains' holds at most 32 values"},
      {R"({"gains":[1,"2"]})", 32, false, {1}, "'gains[1]' must be a number"},
      {R"({"gains":[1,2,null]})", 32, false, {1, 2}, "'gains[2]' must be a number"},
      {R"({"gains":[[1]]})", 32, false, {}, "'gains[0]' must be a number"},
      {R"({"gains":[true]})", 0, false, {}, "'gains' holds at most 0 values"},
  };
  const WireField& gains = wireField("outputGains", "gains");
  for (const Case& c : cases) {
    auto tree = parseJson(c.request);
    ASSERT_TRUE(tree) << c.request;
    // Starts with a stray value, so a row expecting an empty vector fails unless parseNumbers
    // clears it, even when it returns early for an absent field or too many values.
    std::vector<double> values = {99};  // cleared first
    std::string error;
    EXPECT_EQ(parseNumbers(tree.get(), gains, c.maxCount, values, error), c.ok) << c.request;
    EXPECT_EQ(values, c.values) << c.request;
    EXPECT_EQ(error, c.error) << c.request;
  }
}

// parseNumbers receives only the inner object and its field, so its message has no path:
// 'fadeInShape[1]' here, where fieldsError would begin with 'options.'.
TEST(NumberArrays, MessagesNameTheFieldItself) {
  auto tree = parseJson(R"({"options":{"fadeInShape":[0,"1"]}})");
  const WireField& options = wireField("start", "options");
  std::vector<double> values;
  std::string error;
  EXPECT_FALSE(parseNumbers(cJSON_GetObjectItem(tree.get(), "options"),
                            subField(options, "fadeInShape"), 65, values, error));
  EXPECT_EQ(error, "'fadeInShape[1]' must be a number");
}

TEST(WireIntegers, TruncateTowardZeroAndSaturate) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double in;
    int32_t asInt;
    int64_t asLong;
  };
  // A plain cast of NaN or of a double outside the integer's range is undefined in C++, so both
  // functions have to test the range first. 3e9 shows the difference in width: wireInt stops at
  // 2147483647 while wireLong keeps 3000000000. NaN becomes 0, and -2147483647 - 1 is the lowest
  // 32-bit value.
  const Case cases[] = {
      {2.9, 2, 2},
      {-2.9, -2, -2},
      {-0.5, 0, 0},
      {31.9, 31, 31},
      {2147483647.9, 2147483647, 2147483647},
      {3e9, 2147483647, 3000000000},
      {-3e9, -2147483647 - 1, -3000000000},
      {1e300, 2147483647, std::numeric_limits<int64_t>::max()},
      {-1e300, -2147483647 - 1, std::numeric_limits<int64_t>::min()},
      {inf, 2147483647, std::numeric_limits<int64_t>::max()},
      {-inf, -2147483647 - 1, std::numeric_limits<int64_t>::min()},
      {nan, 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(wireInt(c.in), c.asInt) << c.in;
    EXPECT_EQ(wireLong(c.in), c.asLong) << c.in;
  }
}

} // namespace
} // namespace ku
