/*
 * Pins the text that wireDeclarationJson produces, and the tables and lookups beside it, to values
 * written out by hand. The document tests work at two levels: raw string comparison fixes
 * punctuation and property order, while parsing with cJSON fixes the order of sections, verbs and
 * nested rows. The other tests go to kLimits, kWireVerbs and the lookup functions directly,
 * comparing limits with engine defaults and array sizes and checking what a miss returns. Raising
 * the protocol number means changing the literal 4 both in the document prefix and in the
 * greeting.
 */
#include "control/wire_declaration.h"

#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <type_traits>
#include <vector>

#include "common/version.h"
#include "engine/mixer/command.h"
#include "engine/engine.h"
#include "support/json_tree.h"

namespace ku {
namespace {

using test::parseJson;

// Follows cJSON's sibling chain, so keys come back in document order with duplicates kept, and
// comparing the result with a list catches a reordering as well as a missing key. The argument
// must be a non-null object: it is dereferenced at once, and array elements have no key string to
// copy.
std::vector<std::string> keysOf(const cJSON* object) {
  std::vector<std::string> keys;
  for (const cJSON* item = object->child; item != nullptr; item = item->next) {
    keys.emplace_back(item->string);
  }
  return keys;
}

// The verbs a host may send, in the order the document lists them; written out here so that a
// renamed, dropped or reordered verb shows up as a protocol change.
const std::vector<std::string> kExpectedVerbs = {
    "prepare",     "probe",       "start",       "stop",        "stopAll",
    "seek",        "release",     "cancel",      "pause",       "resume",
    "master",      "meters",      "fade",        "routing",     "progress",
    "panic",       "clock",       "info",        "devices",     "configure",
    "waveform",    "onsets",      "silence",     "loudness",    "simulateDeviceNotification",
    "shutdown",    "ltcStart",    "ltcControl",  "ltcStatus",   "ltcInputs",
    "ltcListen",   "ltcRead",     "ltcUnlisten", "inputs",      "inputOpen",
    "inputClose",  "inputStatus", "startInput",  "patch",       "outputGains",
    "outputs",     "outputOpen",  "outputClose", "outputStatus",
};

TEST(WireDeclarationDocument, HasTheFiveSectionsWithEveryVerbEventReplyAndLimit) {
  const std::string doc = wireDeclarationJson();
  // rfind with position 0 can match only at the very start, which makes this a prefix test: 0
  // means the document begins with this text, npos that it does not.
  EXPECT_EQ(doc.rfind("{\"protocol\":4,\"verbs\":{\"prepare\":{\"cueId\":{\"type\":\"string\","
                      "\"required\":true},",
                      0),
            0u);
  // The three closing braces end the entry, the limits section and the whole document, so this
  // also fixes streamMaxTotalBytes as the last limit and limits as the last section. The value is
  // 128 * 1024 * 1024.
  const std::string tail = "\"streamMaxTotalBytes\":{\"value\":134217728,\"regime\":\"refuse\"}}}";
  // Has to stop the test on failure: with a document shorter than the tail, the unsigned
  // subtraction below would wrap round and substr would throw.
  ASSERT_GE(doc.size(), tail.size());
  EXPECT_EQ(doc.substr(doc.size() - tail.size()), tail);
  // Searches the whole document, string values included, so it must print as one line without
  // spaces even where a later entry adds text.
  EXPECT_EQ(doc.find_first_of(" \n\t"), std::string::npos);

  auto tree = parseJson(doc);
  ASSERT_TRUE(tree);
  EXPECT_EQ(keysOf(tree.get()),
            (std::vector<std::string>{"protocol", "verbs", "events", "replies", "limits"}));
  // The prefix above fixes the printed number as a literal, and this ties the same number to the
  // constant, so neither can move alone.
  EXPECT_EQ(cJSON_GetObjectItem(tree.get(), "protocol")->valueint, kProtocolNumber);
  // cJSON_GetObjectItem ignores case when it looks up a key, so the exact spelling of names is
  // proved by these keysOf comparisons and not by a successful lookup.
  EXPECT_EQ(keysOf(cJSON_GetObjectItem(tree.get(), "verbs")), kExpectedVerbs);
  EXPECT_EQ(keysOf(cJSON_GetObjectItem(tree.get(), "events")),
            (std::vector<std::string>{"ended", "error", "panic", "state"}));
  EXPECT_EQ(keysOf(cJSON_GetObjectItem(tree.get(), "replies")),
            (std::vector<std::string>{"progress"}));
  EXPECT_EQ(keysOf(cJSON_GetObjectItem(tree.get(), "limits")),
            (std::vector<std::string>{"maxVoices", "maxCrosspoints", "maxOutputChannels",
                                      "maxWaveformPoints", "scheduleHorizonMs", "cacheMaxBytes",
                                      "cacheMaxFiles", "cacheMaxFileBytes",
                                      "streamMaxBytesPerVoice", "streamMaxTotalBytes"}));
}

TEST(WireDeclarationDocument, PrintsEntriesExactly) {
  const std::string doc = wireDeclarationJson();
  // Fragments are compared as raw text because a parsed tree would hide the order of properties
  // and the way numbers print. Closing braces at the end of a fragment carry meaning: the five
  // after playCount close playCount, the rows of slices, slices, the option rows and options,
  // which fixes slices as the last option. In the same way the three after slice make it the last
  // field of the last reply.
  const char* entries[] = {
      // Required fields carry no default; nullable ones say so; flags print bare.
      "\"release\":{\"cueId\":{\"type\":\"string\",\"required\":true},\"whenMs\":{\"type\":"
      "\"number\",\"required\":false,\"default\":0},\"endMs\":{\"type\":\"number\",\"required\":"
      "false,\"nullable\":true,\"default\":null},\"stopAtSliceEnd\":{\"type\":\"boolean\","
      "\"required\":false,\"default\":false}}",
      // Verbs without fields.
      "\"meters\":{}",
      "\"shutdown\":{}",
      // String defaults print quoted, the empty one as two quotes.
      "\"param\":{\"type\":\"string\",\"required\":false,\"default\":\"volume\"}",
      "\"simulateDeviceNotification\":{\"type\":{\"type\":\"string\",\"required\":true},"
      "\"deliberate\":{\"type\":\"boolean\",\"required\":false,\"default\":false},\"device\":{"
      "\"type\":\"string\",\"required\":false,\"default\":\"\"}}",
      "\"rate\":{\"type\":\"string\",\"required\":false,\"default\":\"25\"}",
      // Negative and non-zero number defaults.
      "\"thresholdDb\":{\"type\":\"number\",\"required\":false,\"default\":-60}",
      "\"points\":{\"type\":\"number\",\"required\":false,\"default\":512},\"startMs\":{\"type\":"
      "\"number\",\"required\":false,\"default\":null}",
      // Nested rows: objects and arrays of objects.
      "\"routing\":{\"cueId\":{\"type\":\"string\",\"required\":true},\"outputs\":{\"type\":"
      "\"array\",\"required\":false,\"nullable\":true,\"default\":null,\"fields\":{"
      "\"inputChannel\":{\"type\":\"number\",\"required\":false,\"default\":-1},\"outputChannel\":"
      "{\"type\":\"number\",\"required\":false,\"default\":-1},\"gain\":{\"type\":\"number\","
      "\"required\":false,\"default\":1}}}}",
      "\"configure\":{\"options\":{\"type\":\"object\",\"required\":false,\"nullable\":true,"
      "\"default\":null,\"fields\":{\"backend\":{\"type\":\"string\",\"required\":false,"
      "\"default\":null},\"deviceId\":{\"type\":\"string\",\"required\":false,\"nullable\":true,"
      "\"default\":null},\"sampleRate\":{\"type\":\"number\",\"required\":false,\"nullable\":true,"
      "\"default\":null},\"channels\":{\"type\":\"number\",\"required\":false,\"nullable\":true,"
      "\"default\":null},\"exclusive\":{\"type\":\"boolean\",\"required\":false,\"default\":null},"
      "\"bufferFrames\":{\"type\":\"number\",\"required\":false,\"nullable\":true,\"default\":"
      "null}}}}",
      "\"slices\":{\"type\":\"array\",\"required\":false,\"nullable\":true,\"default\":null,"
      "\"fields\":{\"startTime\":{\"type\":\"number\",\"required\":false,\"default\":0},"
      "\"endTime\":{\"type\":\"number\",\"required\":false,\"default\":0},\"playCount\":{\"type\":"
      "\"number\",\"required\":false,\"default\":1}}}}}",
      // Events and the reply shape.
      "\"panic\":{\"type\":{\"type\":\"string\"},\"at\":{\"type\":\"number\"},\"fadeMs\":{\"type\":"
      "\"number\"},\"sessionId\":{\"type\":\"string\"}}",
      "\"error\":{\"type\":{\"type\":\"string\"},\"at\":{\"type\":\"number\"},\"cueId\":{\"type\":"
      "\"string\",\"nullable\":true},\"runId\":{\"type\":\"string\",\"nullable\":true},\"code\":{"
      "\"type\":\"string\"},\"message\":{\"type\":\"string\"},\"sessionId\":{\"type\":"
      "\"string\"}}",
      "\"streamBytes\":{\"type\":\"number\"},\"slice\":{\"type\":\"object\",\"nullable\":true}}}",
      "\"maxVoices\":{\"value\":64,\"regime\":\"refuse\"}",
      "\"maxWaveformPoints\":{\"value\":4096,\"regime\":\"clamp-and-report\"}",
  };
  for (const char* entry : entries) {
    // One occurrence anywhere is enough, so a fragment that starts at a field, such as param or
    // thresholdDb, does not show which verb carries it. EXPECT lets the loop go on, so a single
    // run names every entry that differs.
    EXPECT_NE(doc.find(entry), std::string::npos) << entry;
  }
}

TEST(WireDeclarationDocument, NestedFieldsOfStartPrintTheStartOptionRows) {
  auto tree = parseJson(wireDeclarationJson());
  ASSERT_TRUE(tree);
  const cJSON* verbs = cJSON_GetObjectItem(tree.get(), "verbs");
  // Both verbs are held to one list, so an option row added to only one of them fails here, as
  // does a row added to both until the list follows.
  for (const char* verb : {"start", "startInput"}) {
    // A missing verb needs no check of its own: cJSON_GetObjectItem returns null for a null
    // object, so the miss carries through to options and is caught by the assertion below, before
    // keysOf would dereference it.
    const cJSON* options = cJSON_GetObjectItem(cJSON_GetObjectItem(verbs, verb), "options");
    ASSERT_NE(options, nullptr) << verb;
    EXPECT_EQ(keysOf(cJSON_GetObjectItem(options, "fields")),
              (std::vector<std::string>{"startTime", "endTime", "loopCount", "rate", "trim",
                                        "volume", "pan", "fadeInDuration", "outputs", "patch",
                                        "fadeInShape", "slices"}))
        << verb;
  }
  const cJSON* start = cJSON_GetObjectItem(verbs, "start");
  EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItem(cJSON_GetObjectItem(start, "options"), "required")));
  const cJSON* startInput = cJSON_GetObjectItem(verbs, "startInput");
  // The option rows are shared but the obligation is not: start must be sent with options,
  // startInput may leave them out. cJSON_IsFalse also fails when the key is absent, so the
  // document has to print the false explicitly.
  EXPECT_TRUE(
      cJSON_IsFalse(cJSON_GetObjectItem(cJSON_GetObjectItem(startInput, "options"), "required")));
}

// Compares declared limits with the values the engine starts from, so changing one side alone
// fails. maxVoices and maxWaveformPoints are not in this table; their numbers, 64 and 4096, are
// fixed as text in PrintsEntriesExactly.
TEST(WireDeclarationLimits, EqualTheEngineDefaultsAndTableSizes) {
  const EngineOptions defaults;
  struct Expected {
    const char* name;
    int64_t value;
  };
  // extent_v takes the element count from the array member's type, without needing an object. If
  // such a member became a pointer or a vector, the extent would be 0 and the comparison would
  // fail instead of quietly passing.
  const Expected expected[] = {
      {"maxCrosspoints", static_cast<int64_t>(std::extent_v<decltype(StartOptions::crosspoints)>)},
      {"maxOutputChannels", static_cast<int64_t>(std::extent_v<decltype(Command::gains)>)},
      {"scheduleHorizonMs", defaults.scheduleHorizonMs},
      {"cacheMaxBytes", defaults.cacheMaxBytes},
      {"cacheMaxFiles", defaults.cacheMaxFiles},
      {"cacheMaxFileBytes", defaults.cacheMaxFileBytes},
      {"streamMaxBytesPerVoice", defaults.streamMaxBytesPerVoice},
      {"streamMaxTotalBytes", defaults.streamMaxTotalBytes},
  };
  for (const Expected& e : expected) {
    const WireLimit* found = nullptr;
    for (const WireLimit& limit : kLimits) {
      // Goes through std::string so that characters are compared and not pointers. The loop does
      // not break, so with a repeated name the last entry would be the one checked.
      if (std::string(limit.name) == e.name) found = &limit;
    }
    ASSERT_NE(found, nullptr) << e.name;
    EXPECT_EQ(found->value, e.value) << e.name;
  }
}

TEST(WireDeclarationLookup, MatchesVerbNamesExactly) {
  EXPECT_NE(wireVerbEntry("clock"), nullptr);
  EXPECT_EQ(std::string(wireVerbEntry("outputStatus")->name), "outputStatus");
  // Each miss rules out one kind of loose matching: other case, a trailing space, a prefix of a
  // real verb, the empty string, and a real verb with something after it. A comparison limited to
  // the length of either string would let clo or clockx through.
  for (const char* miss : {"Clock", "clock ", "clo", "", "clockx", "CLOCK"}) {
    EXPECT_EQ(wireVerbEntry(miss), nullptr) << "'" << miss << "'";
  }
}

TEST(WireDeclarationLookup, WhenMsIsDeclaredByExactlyTheNineSchedulableVerbs) {
  std::vector<std::string> schedulable;
  // Collects names in table order, so the expected list has to follow the order of kExpectedVerbs,
  // with startInput after fade. Giving another verb a whenMs field means adding it here at its
  // place in the table.
  for (const WireVerb& verb : kWireVerbs) {
    if (wireVerbTakesWhenMs(verb.name)) schedulable.emplace_back(verb.name);
  }
  EXPECT_EQ(schedulable, (std::vector<std::string>{"start", "stop", "seek", "release", "cancel",
                                                   "pause", "resume", "fade", "startInput"}));
  EXPECT_FALSE(wireVerbTakesWhenMs("Start"));
}

TEST(WireDeclarationLookup, MissesAreLoggedAndReadAsUndeclared) {
  struct Case {
    // A plain function pointer is enough because the lambdas capture nothing. Storing the lookup
    // instead of its result delays the call until stderr is being captured.
    const WireField* (*lookup)();
    const char* log;
  };
  const Case cases[] = {
      {[] { return &wireField("nope", "cueId"); }, "does not carry verb 'nope'"},
      {[] { return &wireField("stop", "cueid"); }, "does not carry stop.cueid"},
      {[] { return &subField(wireField("start", "options"), "volumes"); },
       "does not carry 'volumes'"},
  };
  for (const Case& c : cases) {
    // googletest allows one stderr capture at a time, so each round must collect its text before
    // the next one starts.
    testing::internal::CaptureStderr();
    const WireField* field = c.lookup();
    const std::string log = testing::internal::GetCapturedStderr();
    // Compares addresses: every miss, whether on verb, field or row, has to yield the one shared
    // kUndeclared object, so callers get a valid reference and can recognise a miss by identity.
    EXPECT_EQ(field, &kUndeclared);
    EXPECT_NE(log.find(c.log), std::string::npos) << log;
  }
  // The shared placeholder has a null name, so code handed a field from a failed lookup must not
  // use the name as text without a check.
  EXPECT_EQ(kUndeclared.name, nullptr);
  EXPECT_TRUE(kUndeclared.required);

  testing::internal::CaptureStderr();
  const WireField& hit = subField(wireField("routing", "outputs"), "gain");
  // A successful lookup has to stay silent, or the log lines tested above would no longer single
  // out misses.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_STREQ(hit.defaultText, "1");
}

TEST(WireDeclarationTypes, NamesAndArticlesOfTypes) {
  EXPECT_STREQ(wireTypeName(kWireString), "string");
  EXPECT_STREQ(wireTypeName(kWireNumber), "number");
  EXPECT_STREQ(wireTypeName(kWireBoolean), "boolean");
  EXPECT_STREQ(wireTypeName(kWireObject), "object");
  EXPECT_STREQ(wireTypeName(kWireArray), "array");
  EXPECT_STREQ(wireTypeName(static_cast<WireType>(5)), "value");
}

TEST(WireDeclarationTables, EveryRequiredFieldHasNoDefault) {
  // Walks the tables (and their rows) so that a later edit cannot give a required field a default
  // that the document would then have to hide.
  std::vector<const WireFields*> pending;
  // Iterating by reference matters: the stack keeps addresses of the field lists inside the table,
  // and a copied verb would leave them dangling.
  for (const WireVerb& verb : kWireVerbs) pending.push_back(&verb.fields);
  while (!pending.empty()) {
    const WireFields* fields = pending.back();
    pending.pop_back();
    for (const WireField& field : *fields) {
      // The rule runs one way only. An optional field may also lack a default, in which case the
      // document prints null for it.
      if (field.required) {
        EXPECT_EQ(field.defaultText, nullptr) << field.name;
      }
      // Queues nested rows, so the walk goes from start to its options and on to the rows of
      // slices. The order of visits does not matter, since each field is judged by itself.
      if (field.fields.count > 0) pending.push_back(&field.fields);
    }
  }
}

TEST(Greeting, CarriesNameVersionAndProtocol) {
  EXPECT_EQ(greetingLine(4),
            "{\"greeting\":true,\"name\":\"ostrel-audio\",\"version\":\"1.0.0\",\"protocol\":4}");
  // The literal above shows how the number is printed; this line makes the test fail when
  // kProtocolNumber stops being 4.
  EXPECT_EQ(greetingLine(kProtocolNumber), greetingLine(4));
}

} // namespace
} // namespace ku
