/*
 * Checks how the parsers for a start request's options, for crosspoint lists and for curve tables
 * turn JSON into engine records, and what they refuse. Options tests send a JSON text through
 * parseOptions, which runs the parser on a new record and returns the verdict, message and record
 * together. The routing and curve tests call their parsers directly with output variables filled
 * beforehand, so that a value written can be told from one left alone. Between them they fix three
 * rules: fractions are cut toward zero, array sizes are bounded with exact messages, and null
 * counts as not given.
 */
#include "control/start_options_parser.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "control/wire_fields.h"
#include "support/json_tree.h"

namespace ku {
namespace {

using test::parseJson;

// "[e,e,...]" with `count` copies of `element`.
std::string repeated(int count, const std::string& element) {
  std::string text = "[";
  // The comma goes before every element but the first, so a count of 0 gives "[]" and no list ends
  // in a stray comma.
  for (int i = 0; i < count; ++i) text += (i ? "," : "") + element;
  return text + "]";
}

// Each result owns its own record in the default state, so a field that the JSON leaves out shows
// its default and nothing carries over from an earlier case.
struct Parsed {
  bool ok = false;
  std::string error;
  std::unique_ptr<StartOptions> options = std::make_unique<StartOptions>();
};

// Parses the `options` value of a start request, as the start verb does.
Parsed parseOptions(const std::string& optionsJson) {
  Parsed parsed;
  auto tree = parseJson(optionsJson);
  // Only an empty text may come back without a tree; it stands for a request with no options at
  // all. Any other text without a tree is a typing mistake in the test and is reported here,
  // before the parser's answer can confuse matters.
  EXPECT_TRUE(tree || optionsJson.empty()) << optionsJson;
  // The parser gets the options value itself, while parseOutputs and parseCurveTable below get the
  // object that contains their field.
  parsed.ok = parseStartOptions(tree.get(), wireField("start", "options"), *parsed.options,
                                parsed.error);
  return parsed;
}

// Compares scalars exactly and arrays by their counts only, so it suits records whose arrays are
// expected to be empty. A new field in StartOptions needs a line here, or the test of empty
// options will not notice it.
void expectSameOptions(const StartOptions& a, const StartOptions& b) {
  EXPECT_EQ(a.startTime, b.startTime);
  EXPECT_EQ(a.endTime, b.endTime);
  EXPECT_EQ(a.loopCount, b.loopCount);
  EXPECT_EQ(a.rate, b.rate);
  EXPECT_EQ(a.trim, b.trim);
  EXPECT_EQ(a.volume, b.volume);
  EXPECT_EQ(a.pan, b.pan);
  EXPECT_EQ(a.fadeInDuration, b.fadeInDuration);
  EXPECT_EQ(a.defaultRouting, b.defaultRouting);
  EXPECT_EQ(a.crosspointCount, b.crosspointCount);
  EXPECT_EQ(a.patch, b.patch);
  EXPECT_EQ(a.fadeInShape.count, b.fadeInShape.count);
  EXPECT_EQ(a.sliceCount, b.sliceCount);
  EXPECT_EQ(a.inputSlot, b.inputSlot);
  EXPECT_EQ(a.inputChannelCount, b.inputChannelCount);
}

TEST(StartOptionsParsing, EmptyOrMissingOptionsGiveANewRecord) {
  const StartOptions fresh;
  // An empty object, a JSON null and a null tree pointer are three different inputs to the parser,
  // and all must succeed without changing a default.
  for (const char* text : {"{}", "null", ""}) {
    Parsed parsed = parseOptions(text);
    ASSERT_TRUE(parsed.ok) << text << ": " << parsed.error;
    expectSameOptions(*parsed.options, fresh);
  }
}

TEST(StartOptionsParsing, ReadsScalarsWithTheirRules) {
  Parsed parsed = parseOptions(
      R"({"startTime":250.5,"endTime":1000,"loopCount":2.9,"rate":0.5,"trim":0.8,"volume":0.25,
          "pan":-1,"fadeInDuration":40,"patch":3.7,"inputSlot":5})");
  ASSERT_TRUE(parsed.ok) << parsed.error;
  const StartOptions& o = *parsed.options;
  EXPECT_EQ(o.startTime, 250.5);
  EXPECT_EQ(o.endTime, 1000);
  // Integer fields drop the fraction instead of rounding: 2.9 becomes 2 here and a patch of 3.7
  // becomes 3 below.
  EXPECT_EQ(o.loopCount, 2);
  EXPECT_EQ(o.rate, 0.5);
  EXPECT_EQ(o.trim, 0.8);
  EXPECT_EQ(o.volume, 0.25);
  EXPECT_EQ(o.pan, -1);
  EXPECT_EQ(o.fadeInDuration, 40);
  EXPECT_EQ(o.patch, 3);
  EXPECT_EQ(o.inputSlot, -1);  // left for the input start to fill
  EXPECT_TRUE(o.defaultRouting);

  // Every row checks all three fields, so a field its JSON leaves out must show its default:
  // endTime -1, loopCount 0, patch -1.
  struct Case {
    const char* json;
    double endTime;
    int32_t loopCount;
    int32_t patch;
  };
  // An endTime of 0 is a real value, distinct from null, which gives -1. Truncation comes before
  // any meaning of the sign: -1.5 becomes -1, but -0.5 becomes patch 0, not the default -1. Values
  // beyond 32 bits stop at the nearest limit, so 1e12 gives 2147483647. The lower limit is written
  // as a subtraction because 2147483648 does not fit an int.
  const Case cases[] = {
      {R"({"endTime":null})", -1, 0, -1},
      {R"({"endTime":0})", 0, 0, -1},
      {R"({"loopCount":-1})", -1, -1, -1},
      {R"({"loopCount":-1.5,"patch":-0.5})", -1, -1, 0},
      {R"({"loopCount":1e12,"patch":-1e12})", -1, 2147483647, -2147483647 - 1},
  };
  for (const Case& c : cases) {
    Parsed p = parseOptions(c.json);
    ASSERT_TRUE(p.ok) << c.json;
    EXPECT_EQ(p.options->endTime, c.endTime) << c.json;
    EXPECT_EQ(p.options->loopCount, c.loopCount) << c.json;
    EXPECT_EQ(p.options->patch, c.patch) << c.json;
  }
}

TEST(StartOptionsParsing, CrosspointsTurnDefaultRoutingOff) {
  Parsed parsed = parseOptions(
      R"({"outputs":[{"inputChannel":0,"outputChannel":2,"gain":0.5},
                     {"inputChannel":1.9,"outputChannel":3},
                     {"inputChannel":-0.5,"outputChannel":40,"gain":-2}]})");
  ASSERT_TRUE(parsed.ok) << parsed.error;
  const StartOptions& o = *parsed.options;
  // The presence of the array decides this, not its length, as the empty list below shows.
  EXPECT_FALSE(o.defaultRouting);
  ASSERT_EQ(o.crosspointCount, 3);
  EXPECT_EQ(o.crosspoints[0].inputChannel, 0);
  EXPECT_EQ(o.crosspoints[0].outputChannel, 2);
  EXPECT_EQ(o.crosspoints[0].gain, 0.5f);
  EXPECT_EQ(o.crosspoints[1].inputChannel, 1);
  EXPECT_EQ(o.crosspoints[1].gain, 1.0f);  // declared default
  EXPECT_EQ(o.crosspoints[2].inputChannel, 0);  // -0.5 truncates to channel 0
  EXPECT_EQ(o.crosspoints[2].outputChannel, 40);  // the engine, not the parser, checks devices
  EXPECT_EQ(o.crosspoints[2].gain, -2.0f);

  // An empty list is an explicit routing to nowhere: default routing goes off with no crosspoint
  // in its place.
  Parsed empty = parseOptions(R"({"outputs":[]})");
  ASSERT_TRUE(empty.ok);
  EXPECT_FALSE(empty.options->defaultRouting);
  EXPECT_EQ(empty.options->crosspointCount, 0);

  // Null behaves like a missing key, so default routing stays on although the count is 0, as for
  // the empty list. Code that tells the two apart must look at the flag, not the count.
  Parsed null = parseOptions(R"({"outputs":null})");
  ASSERT_TRUE(null.ok);
  EXPECT_TRUE(null.options->defaultRouting);
  EXPECT_EQ(null.options->crosspointCount, 0);
}

TEST(StartOptionsParsing, SlicesAndFadeInShape) {
  Parsed parsed = parseOptions(
      R"({"slices":[{"startTime":100,"endTime":200.5,"playCount":2.9},{},{"playCount":-1}],
          "fadeInShape":[0,0.25,1]})");
  ASSERT_TRUE(parsed.ok) << parsed.error;
  const StartOptions& o = *parsed.options;
  ASSERT_EQ(o.sliceCount, 3);
  EXPECT_EQ(o.slices[0].startTime, 100);
  EXPECT_EQ(o.slices[0].endTime, 200.5);
  EXPECT_EQ(o.slices[0].playCount, 2);
  EXPECT_EQ(o.slices[1].startTime, 0);  // an empty slice reads its declared defaults
  EXPECT_EQ(o.slices[1].endTime, 0);
  EXPECT_EQ(o.slices[1].playCount, 1);
  EXPECT_EQ(o.slices[2].playCount, -1);
  ASSERT_EQ(o.fadeInShape.count, 3);
  EXPECT_EQ(o.fadeInShape.points[1], 0.25f);
  EXPECT_EQ(o.fadeInShape.points[2], 1.0f);

  // Tables of 0 or 1 points are the engine's to refuse.
  for (const char* json : {R"({"fadeInShape":[]})", R"({"fadeInShape":[0.5]})"}) {
    Parsed p = parseOptions(json);
    ASSERT_TRUE(p.ok) << json;
    // The comparison yields a bool that is used as the expected count: false, so 0, for the empty
    // table and true, so 1, for the table holding 0.5.
    EXPECT_EQ(p.options->fadeInShape.count, std::string(json).find("0.5") != std::string::npos);
  }
}

TEST(StartOptionsParsing, BoundsAndTheirMessages) {
  const std::string point = R"({"inputChannel":0,"outputChannel":1})";
  // A point that is wrong by itself. Put in front of 64 good ones it makes 65, and the expected
  // message shows which check came first.
  const std::string negative = R"({"inputChannel":-1,"outputChannel":1})";
  struct Case {
    std::string json;
    bool ok;
    const char* error;
  };
  // Each bound is tried at its limit and one past it: 64 and 65 crosspoints, 128 and 129 slices,
  // 65 and 66 shape values. A missing channel is refused like a negative one, so it never falls
  // back to channel 0. The sign is judged after truncation: -1.5 becomes -1 and fails, whereas
  // -0.5 passes in the crosspoint test above. Rows with two faults fix the order of the checks
  // through the one message they expect.
  const Case cases[] = {
      {"{\"outputs\":" + repeated(64, point) + "}", true, ""},
      {"{\"outputs\":" + repeated(65, point) + "}", false, "too many crosspoints"},
      // The count is refused before any element is read.
      {"{\"outputs\":" + repeated(64, point).insert(1, negative + ",") + "}", false,
       "too many crosspoints"},
      {R"({"outputs":[{"inputChannel":0,"gain":0.5}]})", false,
       "crosspoint channels must be zero-based and non-negative"},
      {R"({"outputs":[{"outputChannel":0}]})", false,
       "crosspoint channels must be zero-based and non-negative"},
      {R"({"outputs":[{"inputChannel":0,"outputChannel":-1.5}]})", false,
       "crosspoint channels must be zero-based and non-negative"},
      {R"({"outputs":[{"inputChannel":-1e300,"outputChannel":0}]})", false,
       "crosspoint channels must be zero-based and non-negative"},
      // What a voice and the mixer can sound is the engine's to judge, with its own words.
      {R"({"outputs":[{"inputChannel":100,"outputChannel":40}]})", true, ""},
      {"{\"slices\":" + repeated(128, "{}") + "}", true, ""},
      {"{\"slices\":" + repeated(129, "{}") + "}", false, "a cue has at most 128 slices"},
      {"{\"fadeInShape\":" + repeated(65, "0.5") + "}", true, ""},
      {"{\"fadeInShape\":" + repeated(66, "0.5") + "}", false,
       "'fadeInShape' holds at most 65 values"},
      {R"({"fadeInShape":[0,"1"]})", false, "'fadeInShape[1]' must be a number"},
      // Checks run in order: crosspoints before the shape before the slices.
      {"{\"slices\":" + repeated(129, "{}") + ",\"outputs\":" + repeated(65, point) + "}", false,
       "too many crosspoints"},
      {"{\"slices\":" + repeated(129, "{}") + ",\"fadeInShape\":[null]}", false,
       "'fadeInShape[0]' must be a number"},
  };
  for (const Case& c : cases) {
    Parsed parsed = parseOptions(c.json);
    EXPECT_EQ(parsed.ok, c.ok) << c.json.substr(0, 80);
    // Accepted rows expect an empty message, so success must not leave text behind.
    EXPECT_EQ(parsed.error, c.error) << c.json.substr(0, 80);
  }

  // Both arrays full in one request; reading the last element of each shows that the final slot is
  // really filled.
  Parsed full = parseOptions("{\"slices\":" + repeated(128, R"({"playCount":3})") +
                             ",\"outputs\":" + repeated(64, point) + "}");
  ASSERT_TRUE(full.ok);
  EXPECT_EQ(full.options->sliceCount, 128);
  EXPECT_EQ(full.options->slices[127].playCount, 3);
  EXPECT_EQ(full.options->crosspointCount, 64);
  EXPECT_EQ(full.options->crosspoints[63].outputChannel, 1);
}

TEST(RoutingParsing, FillsTheCallersArrayAndTheScratchRecord) {
  const WireField& outputs = wireField("routing", "outputs");
  struct Case {
    const char* request;
    bool ok;
    bool defaultRouting;
    int32_t count;
    const char* error;
  };
  const Case cases[] = {
      {R"({"cueId":"a"})", true, true, 0, ""},
      {R"({"cueId":"a","outputs":null})", true, true, 0, ""},
      {R"({"cueId":"a","outputs":[]})", true, false, 0, ""},
      {R"({"cueId":"a","outputs":[{"inputChannel":1,"outputChannel":0,"gain":0.5},
                                  {"inputChannel":0,"outputChannel":1}]})",
       true, false, 2, ""},
      {R"({"cueId":"a","outputs":[{"inputChannel":1}]})", false, false, 0,
       "crosspoint channels must be zero-based and non-negative"},
  };
  for (const Case& c : cases) {
    auto tree = parseJson(c.request);
    auto scratch = std::make_unique<StartOptions>();
    Crosspoint crosspoints[kMaxCrosspoints];
    // The routing flag starts opposite to what the first two rows expect, and the count starts at
    // -1, which no row expects, so a successful parse has to write them.
    bool defaultRouting = false;
    int32_t count = -1;
    std::string error;
    EXPECT_EQ(parseOutputs(tree.get(), outputs, *scratch, defaultRouting, count, crosspoints,
                           error),
              c.ok)
        << c.request;
    EXPECT_EQ(error, c.error) << c.request;
    // After a refusal only the return value and the message are checked; callers should not rely
    // on the other outputs then.
    if (!c.ok) continue;
    EXPECT_EQ(defaultRouting, c.defaultRouting) << c.request;
    EXPECT_EQ(count, c.count) << c.request;
    EXPECT_EQ(scratch->crosspointCount, c.count) << c.request;
    if (c.count == 2) {
      EXPECT_EQ(crosspoints[0].inputChannel, 1);
      EXPECT_EQ(crosspoints[0].gain, 0.5f);
      EXPECT_EQ(crosspoints[1].outputChannel, 1);
      // The points must arrive in the scratch record as well as in the caller's array.
      EXPECT_EQ(scratch->crosspoints[1].outputChannel, 1);
    }
  }
}

TEST(CurveTableParsing, FadeShapesAreBoundedAndLeftUntouchedOnFailure) {
  const WireField& shape = wireField("fade", "shape");
  CurveTable table;
  // Recognisable contents, so that the refused table of 66 values can be shown to have changed
  // neither the count nor the first point.
  table.count = 7;
  table.points[0] = 0.75f;
  std::string error;

  EXPECT_FALSE(parseCurveTable(parseJson("{\"shape\":" + repeated(66, "1") + "}").get(), shape,
                               table, error));
  EXPECT_EQ(error, "'shape' holds at most 65 values");
  EXPECT_EQ(table.count, 7);
  EXPECT_EQ(table.points[0], 0.75f);

  // The refusal left its message here; clearing it lets the last check prove that the two
  // successful parses write none.
  error.clear();
  EXPECT_TRUE(parseCurveTable(parseJson(R"({"shape":[0.1,0.9]})").get(), shape, table, error));
  EXPECT_EQ(table.count, 2);
  EXPECT_EQ(table.points[0], 0.1f);
  EXPECT_EQ(table.points[1], 0.9f);

  // Null is a success that empties the table, taking the count from 2 to 0, unlike a refusal,
  // which keeps the old contents.
  EXPECT_TRUE(parseCurveTable(parseJson(R"({"shape":null})").get(), shape, table, error));
  EXPECT_EQ(table.count, 0);
  EXPECT_EQ(error, "");
}

TEST(FadeNames, MapExactlyAndCaseSensitively) {
  struct Case {
    const char* name;
    int32_t param;
    int32_t curve;
  };
  // Each name goes through both lookups, and one that a lookup does not know gives 0, the same as
  // "volume" or "linear". A result of 0 therefore cannot reveal a misspelling. For example "pan"
  // is param 1 but curve 0, and "custom " with its trailing blank gives 0 instead of 3, since
  // blanks are not trimmed.
  const Case cases[] = {
      {"volume", 0, 0},      {"pan", 1, 0},         {"trim", 2, 0},     {"rate", 3, 0},
      {"Pan", 0, 0},         {" pan", 0, 0},        {"", 0, 0},         {"linear", 0, 0},
      {"sCurve", 0, 1},      {"scurve", 0, 0},      {"logarithmic", 0, 2},
      {"custom", 0, 3},      {"Custom", 0, 0},      {"custom ", 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(paramFromName(c.name), c.param) << "'" << c.name << "'";
    EXPECT_EQ(curveFromName(c.name), c.curve) << "'" << c.name << "'";
  }
}

} // namespace
} // namespace ku
