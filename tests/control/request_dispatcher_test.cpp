// The request dispatcher on an offline engine: the order of its checks (JSON, validation, horizon,
// verb), the request id, and the argument rules of fade, routing, patch, the timecode verbs and the
// simulated notifications. Audible effects are read back from the engine's own render.

#include "control/request_dispatcher.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "support/test_support.h"
#include "support/mixer_probe.h"

namespace ku {
namespace {

// Gives each test a running offline engine and a temporary folder. Requests go in as text lines
// through send, and time passes with the rendered frames: the clock stands at 0 ms until a test
// calls render, and 48000 frames move it on by 1000 ms.
class Dispatcher : public ::testing::Test {
protected:
  void SetUp() override { startEngine(EngineOptions{}); }

  // May be called again within a test: the old engine is destroyed when the new one takes its
  // place, before start runs. Whatever backend the options name is overwritten. A failed ASSERT
  // returns from this helper, not from the test that called it.
  void startEngine(EngineOptions options) {
    engine = std::make_unique<Engine>();
    options.backend = "offline";
    EngineError error;
    ASSERT_TRUE(engine->start(options, error)) << error.message;
  }

  std::string send(const std::string& line) {
    // Starts as true so that a request which leaves the flag untouched fails as well: the
    // dispatcher has to write false itself. Shutdown requests therefore cannot go through send.
    bool shutdown = true;
    const std::string reply = handleRequestLine(*engine, line, shutdown);
    EXPECT_FALSE(shutdown) << line;
    return reply;
  }

  // A stereo float WAV holding a constant level, so a gain change reads directly off the output.
  std::string constantWav(const std::string& name, int64_t frames, float level = 0.5f) {
    const std::string path = dir.file(name);
    test::writeFloatWav(path, 48000, 2, std::vector<float>(static_cast<size_t>(frames) * 2, level));
    return path;
  }

  // The cue id and path go into the JSON as they are, so neither may hold a quote or a backslash.
  // Failures are recorded with EXPECT, so a test runs on after one.
  void prepareAndStart(const std::string& cueId, const std::string& path) {
    EXPECT_NE(send(R"({"id":1,"verb":"prepare","cueId":")" + cueId + R"(","filePath":")" + path + "\"}")
                  .find("\"ok\":true"),
              std::string::npos);
    EXPECT_NE(send(R"({"id":2,"verb":"start","cueId":")" + cueId + R"(","options":{}})").find("\"ok\":true"),
              std::string::npos);
  }

  // Samples are interleaved over the mixer's channels, and the tests index them as stereo: out[2 *
  // n] is frame n on the left, out[2 * n + 1] the same frame on the right. The audio and the
  // background pass run in turn on the test's own thread.
  std::vector<float> render(int32_t frames) {
    std::vector<float> out(static_cast<size_t>(frames) * static_cast<size_t>(MixerProbe::channels(engine->core().mixer())));
    engine->core().renderAudio(out.data(), frames);
    engine->core().backgroundPass();
    return out;
  }

  // Declared before the engine because members are destroyed in reverse order: the engine goes
  // first, while the folder with its files still exists.
  test::TempDir dir;
  std::unique_ptr<Engine> engine;
};

// Builds the whole expected line. Code and message are pasted in unescaped, so it suits texts that
// need no JSON escaping.
std::string errorReply(int id, const std::string& code, const std::string& message) {
  return "{\"id\":" + std::to_string(id) + R"(,"ok":false,"error":{"code":")" + code +
         R"(","message":")" + message + "\"}}";
}

TEST_F(Dispatcher, ChecksRunInOrderJsonValidationHorizonVerb) {
  struct Case {
    std::string line;
    std::string reply;
  };
  // Nothing is rendered in this test, so the clock stays at 0 and the bound is a whenMs of exactly
  // 10000.
  const std::string tooFar = "start is scheduled beyond the engine horizon (10000 ms)";
  std::string manySlices;
  // One slice more than the 128 a cue may have. The same list is sent with and without a far
  // whenMs: with it the horizon error wins, without it the slice count is reported.
  for (int i = 0; i < 129; ++i) manySlices += i == 0 ? "{}" : ",{}";
  // Valid JSON that is not an object, or has no text as its verb, gets as far as the verb check
  // and fails there with an empty name. Ids are cut toward zero (7.9 gives 7, -7.9 gives -7), 1e12
  // is held at 2147483647, and an id that is no number, or belongs to a line that does not parse,
  // is answered as 0.
  const Case cases[] = {
      {"hello", errorReply(0, "invalid", "request is not valid JSON")},
      {"", errorReply(0, "invalid", "request is not valid JSON")},
      {R"({"id":4,"verb":"clock")", errorReply(0, "invalid", "request is not valid JSON")},
      {"[1,2]", errorReply(0, "invalid", "unknown verb ''")},
      {"42", errorReply(0, "invalid", "unknown verb ''")},
      {R"({"id":3,"verb":5})", errorReply(3, "invalid", "unknown verb ''")},
      {R"({"id":3})", errorReply(3, "invalid", "unknown verb ''")},
      {R"({"id":3,"verb":"Clock","cueId":7})", errorReply(3, "invalid", "unknown verb 'Clock'")},
      {R"({"id":7.9,"verb":"bogus"})", errorReply(7, "invalid", "unknown verb 'bogus'")},
      {R"({"id":-7.9,"verb":"bogus"})", errorReply(-7, "invalid", "unknown verb 'bogus'")},
      {R"({"id":"7","verb":"bogus"})", errorReply(0, "invalid", "unknown verb 'bogus'")},
      {R"({"id":1e12,"verb":"bogus"})", errorReply(2147483647, "invalid", "unknown verb 'bogus'")},
      // Validation before the horizon, the horizon before the options are parsed.
      {R"({"id":5,"verb":"start","cueId":1,"whenMs":1e9,"options":{}})",
       errorReply(5, "invalid", "'cueId' must be a string")},
      {R"({"id":5,"verb":"start","cueId":"a","whenMs":1e9,"options":{}})", errorReply(5, "limit", tooFar)},
      {R"({"id":5,"verb":"start","cueId":"a","whenMs":1e9,"options":{"slices":[)" + manySlices + "]}}",
       errorReply(5, "limit", tooFar)},
      {R"({"id":5,"verb":"start","cueId":"a","options":{"slices":[)" + manySlices + "]}}",
       errorReply(5, "invalid", "a cue has at most 128 slices")},
      // A time exactly at the horizon passes; a past time means now.
      {R"({"id":6,"verb":"stop","cueId":"a","whenMs":10000})",
       R"({"id":6,"ok":true,"result":{"ok":true,"at":0,"applied":false}})"},
      {R"({"id":6,"verb":"stop","cueId":"a","whenMs":10000.5})",
       errorReply(6, "limit", "stop is scheduled beyond the engine horizon (10000 ms)")},
      {R"({"id":6,"verb":"pause","cueId":"a","whenMs":-50})",
       R"({"id":6,"ok":true,"result":{"ok":true,"at":0,"applied":false}})"},
      // Text after the first JSON value is ignored.
      {R"({"id":8,"verb":"shutdownx"} trailing words)", errorReply(8, "invalid", "unknown verb 'shutdownx'")},
  };
  for (const Case& c : cases) EXPECT_EQ(send(c.line), c.reply) << c.line;
}

TEST_F(Dispatcher, HorizonFollowsTheEngineOptionAndItsClock) {
  EngineOptions options;
  options.scheduleHorizonMs = 500;
  startEngine(options);
  render(48000);  // the clock now stands at 1000 ms
  // The bound is the clock plus the horizon, 1000 + 500 = 1500 ms: 1500 passes and 1500.01 does
  // not. No cue "a" is playing, so the fade is accepted but not applied, and its reply gives the
  // current 1000 ms.
  EXPECT_EQ(send(R"({"id":1,"verb":"fade","cueId":"a","whenMs":1500})"),
            R"({"id":1,"ok":true,"result":{"ok":true,"at":1000,"applied":false}})");
  EXPECT_EQ(send(R"({"id":1,"verb":"fade","cueId":"a","whenMs":1500.01})"),
            errorReply(1, "limit", "fade is scheduled beyond the engine horizon (500 ms)"));
  // Verbs without a stamped time are never refused for it.
  EXPECT_EQ(send(R"({"id":2,"verb":"master","gain":0.5,"whenMs":1e12})"),
            R"({"id":2,"ok":true,"result":{"ok":true,"at":1000,"applied":true}})");
}

TEST_F(Dispatcher, OnlyTheShutdownVerbRaisesTheFlag) {
  // handleRequestLine is called directly because send expects the flag to end up false. Here it
  // starts as false, so the verb itself has to raise it.
  bool shutdown = false;
  EXPECT_EQ(handleRequestLine(*engine, R"({"id":5,"verb":"shutdown"})", shutdown),
            R"({"id":5,"ok":true,"result":{"ok":true}})");
  EXPECT_TRUE(shutdown);
  // The flag is set to true before each line, so clock and nonsense must actively lower it. The
  // last line shows that an id of the wrong kind does not stop a shutdown. The expected value is
  // found by searching the line for the quoted verb.
  for (const char* line : {R"({"id":5,"verb":"clock"})", "nonsense", R"({"verb":"shutdown","id":"x"} )"}) {
    shutdown = true;
    handleRequestLine(*engine, line, shutdown);
    EXPECT_EQ(shutdown, std::string(line).find("\"shutdown\"") != std::string::npos) << line;
  }
}

TEST_F(Dispatcher, AParsedLineNamesItsVerbOrNothing) {
  // A verb counts when the line is an object whose "verb" is a string. A list as the verb, text
  // that is not JSON and an array that merely contains the word all give an empty name.
  EXPECT_EQ(parseRequestLine(R"({"verb":"waveform","filePath":"x"})").verb, "waveform");
  EXPECT_EQ(parseRequestLine(R"({"verb":["probe"]})").verb, "");
  EXPECT_EQ(parseRequestLine("probe").verb, "");
  EXPECT_EQ(parseRequestLine(R"(["verb","probe"])").verb, "");
}

std::string repeated(const std::string& text, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) out += text;
  return out;
}

// A clock request whose undeclared "pad" holds `zeros` numbers in an array: 7 values and keys
// besides them.
std::string paddedClock(int id, size_t zeros) {
  // The seven are the object, the keys id, verb and pad, and their three values, the array being
  // one. With 4089 zeros the total is 4096, exactly the bound. `zeros` must be at least 1, since
  // zeros - 1 is unsigned and would wrap around.
  return "{\"id\":" + std::to_string(id) + R"(,"verb":"clock","pad":[0)" + repeated(",0", zeros - 1) + "]}";
}

// A line beyond what any verb takes is refused before a tree is built, with the id it gives; one
// within the bounds is parsed and answered. The counting reads the line as cJSON does: strings,
// escapes, the end of the first value, a NUL.
TEST_F(Dispatcher, LinesBeyondTheBoundsAreRefusedBeforeTheyAreBuilt) {
  const std::string tooMany = "request holds more than 4096 values and keys";
  const std::string tooDeep = "request nests deeper than 16 levels";
  const std::string clockOk = R"(,"ok":true,"result":{"clockMs":)";
  struct Case {
    const char* name;
    std::string line;
    std::string reply;  // its start
  };
  // Each repeated "k" adds a key and a value to the 5 of the bare request: 2045 of them make 4095,
  // 2046 make 4097. The outer object is the first level, so 15 arrays inside it reach 16 and 16
  // arrays go over. Several refused lines never close their brackets and still get the limit
  // error, because the bounds are checked before the parser could complain. Nested ids are
  // skipped: the refused line with three of them answers with -3, from its top-level -3.9.
  const Case cases[] = {
      {"values at the bound", paddedClock(9, 4089), "{\"id\":9" + clockOk},
      {"one value over", paddedClock(9, 4090), errorReply(9, "limit", tooMany)},
      {"two million values", paddedClock(9, 2000000), errorReply(9, "limit", tooMany)},
      {"keys count too", R"({"id":9,"verb":"clock")" + repeated(R"(,"k":0)", 2046) + "}",
       errorReply(9, "limit", tooMany)},
      {"keys at the bound", R"({"id":9,"verb":"clock")" + repeated(R"(,"k":0)", 2045) + "}", "{\"id\":9" + clockOk},
      {"nesting at the bound", R"({"id":4,"verb":"clock","pad":)" + repeated("[", 15) + repeated("]", 15) + "}",
       "{\"id\":4" + clockOk},
      {"one level deeper", R"({"id":4,"verb":"clock","pad":)" + repeated("[", 16) + repeated("]", 16) + "}",
       errorReply(4, "limit", tooDeep)},
      {"a hundred thousand levels", repeated("[", 100000), errorReply(0, "limit", tooDeep)},
      {"brackets and escaped quotes inside a string",
       R"({"id":6,"verb":"clock","pad":"\")" + repeated(R"([{,\"\\)", 5000) + R"("})", "{\"id\":6" + clockOk},
      {"text after the first value", R"({"id":8,"verb":"clock"} )" + repeated("[0,", 5000), "{\"id\":8" + clockOk},
      {"the id of a refused line is the first top-level one", R"({"pad":{"id":5},"id":-3.9,"id":4,"verb":[)" +
       repeated("0,", 5000) + "0]}", errorReply(-3, "limit", tooMany)},
      {"an id that is no number", R"({"id":"7","verb":"clock","pad":)" + repeated("[", 17), errorReply(0, "limit", tooDeep)},
      {"nothing after a NUL", std::string(R"({"id":2,"verb":"clock","pad":)") + '\0' + repeated("[", 17),
       errorReply(0, "invalid", "request is not valid JSON")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string reply = send(c.line);
    // Compares just the start, because a clock reply goes on with the reading. The failure text is
    // cut to 200 characters.
    EXPECT_EQ(reply.substr(0, c.reply.size()), c.reply) << reply.substr(0, 200);
    // No tree exists for a refused line, whether a bound or the JSON itself was the cause, so a
    // caller has to check for null before using it.
    EXPECT_EQ(parseRequestLine(c.line).tree == nullptr, c.reply.find(R"("ok":false)") != std::string::npos);
  }
}

TEST_F(Dispatcher, CuesWithoutAVoiceAreNoErrors) {
  // A cue that nobody plays is a normal answer: progress gives null and cancel counts 0 canceled.
  EXPECT_EQ(send(R"({"id":1,"verb":"progress","cueId":"nobody"})"), R"({"id":1,"ok":true,"result":null})");
  EXPECT_EQ(send(R"({"id":2,"verb":"cancel","cueId":"nobody"})"),
            R"({"id":2,"ok":true,"result":{"ok":true,"at":0,"canceled":0}})");
  EXPECT_EQ(send(R"({"id":3,"verb":"inputClose","device":"nothing-open"})"),
            R"({"id":3,"ok":true,"result":{"closed":false}})");
  // The description's text is left open: the match covers the start of the reply and the empty
  // frame list at its end.
  const std::string read = send(R"({"id":4,"verb":"ltcRead","limit":0})");
  EXPECT_EQ(read.rfind(R"({"id":4,"ok":true,"result":{"listening":false,"description":)", 0), 0u) << read;
  EXPECT_NE(read.find(R"("frames":[]}})"), std::string::npos) << read;
}

TEST_F(Dispatcher, FadeTakesUnknownNamesAsLinearVolumeAndShapesOfTwoPointsAsCustom) {
  const std::string path = constantWav("level.wav", 48000);
  // Each fade runs on a fresh engine from the same start; the output of 100 ms tells the curve.
  auto fadeOutput = [&](const std::string& fields) {
    // A new engine resets clock, voice and gain, so two runs with the same curve give equal
    // vectors and can be compared sample for sample. The 512 frames rendered first let the cue
    // play at full level before the fade is sent.
    startEngine(EngineOptions{});
    prepareAndStart("c", path);
    render(512);
    const std::string reply =
        send(R"({"id":3,"verb":"fade","cueId":"c","value":0,"durationMs":100)" + fields + "}");
    EXPECT_NE(reply.find(R"("applied":true)"), std::string::npos) << fields << " " << reply;
    // 4800 frames at 48000 per second are the fade's whole 100 ms.
    return render(4800);
  };
  const std::vector<float> linear = fadeOutput(R"(,"param":"volume","curve":"linear")");
  // Frame 1200 is 25 ms into the fade, so a straight line from 1 to 0 stands at 0.75 there, and
  // the file's level of 0.5 becomes 0.375.
  ASSERT_NEAR(linear[2 * 1200], 0.5f * 0.75f, 0.01f);  // a quarter of the way down
  const std::vector<float> sCurve = fadeOutput(R"(,"curve":"sCurve")");
  // An ASSERT, because the comparisons below prove nothing if the two curves sound the same.
  ASSERT_NE(sCurve, linear);

  // Names are case-sensitive: "Volume" is as unknown as "bogus", and both fall back to the linear
  // volume fade.
  EXPECT_EQ(fadeOutput(R"(,"param":"Volume","curve":"bogus")"), linear);
  // One point makes no curve, so this shape and the null one below are passed over and the named
  // curve stays.
  EXPECT_EQ(fadeOutput(R"(,"curve":"sCurve","shape":[0.3])"), sCurve);
  EXPECT_EQ(fadeOutput(R"(,"curve":"sCurve","shape":null)"), sCurve);
  const std::vector<float> custom = fadeOutput(R"(,"curve":"sCurve","shape":[0,0.9,1])");
  EXPECT_NE(custom, sCurve);
  // From two points on the shape replaces the named curve, so a different name with the same
  // points gives identical output.
  EXPECT_EQ(fadeOutput(R"(,"curve":"logarithmic","shape":[0,0.9,1])"), custom);

  std::string tooLong;
  // 66 values, one more than the 65 allowed.
  for (int i = 0; i < 66; ++i) tooLong += i == 0 ? "0" : ",0";
  EXPECT_EQ(send(R"({"id":4,"verb":"fade","cueId":"c","shape":[)" + tooLong + "]}"),
            errorReply(4, "invalid", "'shape' holds at most 65 values"));
  EXPECT_EQ(send(R"({"id":4,"verb":"fade","cueId":"c","shape":[0,"1"]})"),
            errorReply(4, "invalid", "'shape[1]' must be a number"));
}

TEST_F(Dispatcher, RoutingRestoresDefaultsOrRoutesExactlyAsListed) {
  prepareAndStart("c", constantWav("level.wav", 48000));
  struct Case {
    const char* outputs;  // the routing request's "outputs" key and value, or nothing
    float left;
    float right;
  };
  // The cases run in order on one playing voice, each starting from the routing the last one left.
  // An empty list means silence, while null and an absent key both bring back the defaults, which
  // is why they follow cases that changed something. A gain of 0.5 on the level of 0.5 gives 0.25,
  // an absent gain counts as 1, and input 1.7 is read as 1. The order also sets up the check at
  // the end, which expects the last routing still in force.
  const Case cases[] = {
      {R"(,"outputs":[])", 0.0f, 0.0f},
      {R"(,"outputs":null)", 0.5f, 0.5f},
      {R"(,"outputs":[{"inputChannel":0,"outputChannel":1,"gain":0.5}])", 0.0f, 0.25f},
      {"", 0.5f, 0.5f},
      {R"(,"outputs":[{"inputChannel":1.7,"outputChannel":0}])", 0.5f, 0.0f},
  };
  for (const Case& c : cases) {
    const std::string reply = send(std::string(R"({"id":9,"verb":"routing","cueId":"c")") + c.outputs + "}");
    ASSERT_EQ(reply.rfind(R"({"id":9,"ok":true,"result":{"ok":true,"at":)", 0), 0u) << c.outputs << reply;
    ASSERT_NE(reply.find(R"(,"applied":true}})"), std::string::npos) << c.outputs << reply;
    // The level is read at frame 2000 of 2048, near the end of the block, so the cases fix where a
    // change settles and not how it gets there. All renders of this test add up to 11264 frames,
    // well inside the 48000 of the file.
    const std::vector<float> out = render(2048);
    EXPECT_FLOAT_EQ(out[2 * 2000], c.left) << c.outputs;
    EXPECT_FLOAT_EQ(out[2 * 2000 + 1], c.right) << c.outputs;
  }

  std::string many;
  // 65 crosspoints that also have a negative input: the reply names their number, so the count is
  // checked before the channels.
  for (int i = 0; i < 65; ++i) many += std::string(i == 0 ? "" : ",") + R"({"inputChannel":-1,"outputChannel":0})";
  EXPECT_EQ(send(R"({"id":1,"verb":"routing","cueId":"c","outputs":[)" + many + "]}"),
            errorReply(1, "invalid", "too many crosspoints"));
  // A missing output channel is refused like a negative one, not taken as output 0.
  EXPECT_EQ(send(R"({"id":1,"verb":"routing","cueId":"c","outputs":[{"inputChannel":0}]})"),
            errorReply(1, "invalid", "crosspoint channels must be zero-based and non-negative"));
  // A refused routing changed nothing: the last good one (input 1 to output 0) still plays.
  const std::vector<float> out = render(1024);
  EXPECT_FLOAT_EQ(out[2 * 1000], 0.5f);
  EXPECT_FLOAT_EQ(out[2 * 1000 + 1], 0.0f);
}

TEST_F(Dispatcher, PatchArgumentRules) {
  // 33 outputs, one more than a patch may have.
  std::string many;
  for (int i = 0; i < 33; ++i) many += i == 0 ? "0" : ",0";
  EXPECT_EQ(send(R"({"id":1,"verb":"patch","outputs":[0,1]})"),
            errorReply(1, "invalid", "missing required field 'slot'"));
  EXPECT_EQ(send(R"({"id":1,"verb":"patch","slot":0,"outputs":[)" + many + "]}"),
            errorReply(1, "invalid", "'outputs' holds at most 32 values"));
  // A boolean is not taken as a number, and the message gives the zero-based position of the bad
  // value.
  EXPECT_EQ(send(R"({"id":1,"verb":"patch","slot":0,"outputs":[0,true]})"),
            errorReply(1, "invalid", "'outputs[1]' must be a number"));
  // Enabled on the main outputs: no device, no reason, printed as null.
  EXPECT_EQ(send(R"({"id":2,"verb":"patch","slot":3.9,"outputs":[1,0]})"),
            R"({"id":2,"ok":true,"result":{"ok":true,"at":0,"applied":true,"device":null,"fallback":false,"reason":null}})");
  // Without outputs the patch is disabled.
  EXPECT_EQ(send(R"({"id":3,"verb":"patch","slot":3,"outputs":null})"),
            R"({"id":3,"ok":true,"result":{"ok":true,"at":0,"applied":true,"device":null,"fallback":false,"reason":null}})");
}

// The timecode verbs' own rules are checked at the timecode service
// (tests/engine/timecode_service_test.cpp); here what the wire adds: the defaults of absent
// fields, a fractional channel read as an integer, and the replies.
TEST_F(Dispatcher, TimecodeVerbsOverTheWire) {
  // 63 characters are still accepted as a voice id, and the status below must give them back in
  // full.
  const std::string id63(63, 'v');
  EXPECT_EQ(send(R"({"id":1,"verb":"ltcStart","voiceId":""})"),
            errorReply(1, "invalid", "missing or over-long LTC voice id"));
  // These four starts take up all the voices, which the fifth start relies on. The list needs a
  // single element type, so the plain literals are wrapped in std::string to match the first.
  for (const std::string& fields : {R"("voiceId":")" + id63 + R"(","channel":31.9,"levelDb":6)",
                                    std::string(R"("voiceId":"b","rate":"29.97df")"),
                                    std::string(R"("voiceId":"c","rate":"30","frame":100)"),
                                    std::string(R"("voiceId":"d","rate":"24")")}) {
    const std::string reply = send(R"({"id":1,"verb":"ltcStart",)" + fields + "}");
    EXPECT_EQ(reply.rfind(R"({"id":1,"ok":true,"result":{"ok":true,"atMs":)", 0), 0u) << fields << reply;
  }
  render(512);  // the voices take their commands on the audio side
  EXPECT_EQ(send(R"({"id":2,"verb":"ltcStart","voiceId":"e"})"),
            errorReply(2, "limit", "every LTC voice is in use"));
  const std::string status = send(R"({"id":3,"verb":"ltcStatus"})");
  // The first voice gave no rate and reports 25, and its channel 31.9 has become 31.
  EXPECT_NE(status.find(R"({"voiceId":")" + id63 + R"(","channel":31,"rate":"25")"), std::string::npos) << status;
  EXPECT_NE(status.find(R"("rate":"29.97df")"), std::string::npos) << status;

  EXPECT_EQ(send(R"({"id":4,"verb":"ltcControl","voiceId":"b","action":"jump"})"),
            errorReply(4, "invalid", "unknown LTC action 'jump'"));
  EXPECT_EQ(send(R"({"id":5,"verb":"ltcControl","voiceId":"b","action":"stop"})"),
            R"({"id":5,"ok":true,"result":{"ok":true,"applied":true}})");
}

TEST_F(Dispatcher, SimulatedNotificationsNeedAKnownTypeAndAKnownDevice) {
  EXPECT_EQ(send(R"({"id":1,"verb":"simulateDeviceNotification","type":"resumed"})"),
            errorReply(1, "invalid", "unknown notification type 'resumed'"));
  // Types are matched with their case, so "Stopped" is unknown, and the type is reported even
  // though a device is named too.
  EXPECT_EQ(send(R"({"id":1,"verb":"simulateDeviceNotification","type":"Stopped","device":"test:out-a"})"),
            errorReply(1, "invalid", "unknown notification type 'Stopped'"));
  // Without a device these types are accepted as they stand, and the extra "deliberate" field does
  // not disturb the reply.
  for (const char* type : {"stopped", "interruption_began", "unlocked"}) {
    EXPECT_EQ(send(std::string(R"({"id":2,"verb":"simulateDeviceNotification","deliberate":true,"type":")") +
                   type + "\"}"),
              R"({"id":2,"ok":true,"result":{"ok":true}})")
        << type;
  }
  const std::string unknownDevice =
      send(R"({"id":3,"verb":"simulateDeviceNotification","type":"stopped","device":"test:none"})");
  // Matches the start of the reply, so the refusal is required but its code and wording are left
  // open.
  EXPECT_EQ(unknownDevice.rfind(R"({"id":3,"ok":false,"error":{)", 0), 0u) << unknownDevice;
}

} // namespace
} // namespace ku
