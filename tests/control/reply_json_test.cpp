/*
 * Prints replies and events through replyOk, replyError, eventLine and printJson and compares the
 * exact text, so key order, spacing and number form are fixed by these cases. A reply carries an
 * id and either a cJSON result or an error's code and message. Events start from makeEvent, get
 * their fields set by hand and print under a session id. Their texts sit in fixed-size arrays
 * filled by copyStr, and separate flags say whether a cue or run id is present.
 */
#include "control/reply_json.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/text.h"

namespace ku {
namespace {

TEST(ReplyLines, OkAndErrorShapes) {
  EXPECT_EQ(replyOk(5, nullptr), R"({"id":5,"ok":true,"result":null})");

  // The tree is handed over to replyOk: the test does not delete it, unlike the one given to
  // printJson in the last test.
  cJSON* result = cJSON_CreateObject();
  cJSON_AddTrueToObject(result, "ok");
  EXPECT_EQ(replyOk(5, result), R"({"id":5,"ok":true,"result":{"ok":true}})");

  EXPECT_EQ(replyError(9, "invalid", "x"),
            R"({"id":9,"ok":false,"error":{"code":"invalid","message":"x"}})");
  EXPECT_EQ(replyError(-3, "limit", ""),
            R"({"id":-3,"ok":false,"error":{"code":"limit","message":""}})");
}

TEST(ReplyLines, NumbersAndTextsPrintAsTheProtocolSays) {
  struct Case {
    double value;
    const char* printed;
  };
  // Negative zero loses its sign and whole numbers print without a decimal point. 0.1f widened to
  // double needs 17 significant digits for the text to read back as the same double.
  const Case numbers[] = {
      {1500.25, "1500.25"}, {48000, "48000"}, {-1, "-1"}, {-0.0, "0"},
      {static_cast<double>(0.1f), "0.10000000149011612"}, {1e300, "1e+300"},
  };
  for (const Case& c : numbers) {
    cJSON* result = cJSON_CreateObject();
    addNumber(result, "v", c.value);
    EXPECT_EQ(replyOk(1, result), std::string(R"({"id":1,"ok":true,"result":{"v":)") + c.printed +
                                      "}}")
        << c.value;
  }

  const std::string escaped = replyError(1, "decode", "a\nb\"c\\d\x01\te\xc3\xa9");
  EXPECT_NE(escaped.find(R"("message":"a\nb\"c\\d\u0001\te)" "\xc3\xa9\""), std::string::npos)
      << escaped;
}

// Sets the type and leaves the rest at Event's defaults, which later cases count on: a state event
// given just a phase must print null for both ids and false for playing.
Event makeEvent(EventType type) {
  Event event;
  event.type = type;
  return event;
}

TEST(EventLines, EachKindPrintsItsKeysInOrder) {
  Event ended = makeEvent(kEventEnded);
  copyStr(ended.cueId, "cue-1");
  copyStr(ended.runId, "run-7");
  ended.hasCueId = ended.hasRunId = true;
  ended.at = 1234.5;
  ended.reason = kEndDeviceLost;
  ended.loopsCompleted = 3;
  EXPECT_EQ(eventLine(ended, "S"),
            R"({"event":{"sessionId":"S","type":"ended","cueId":"cue-1","runId":"run-7",)"
            R"("at":1234.5,"reason":"device-lost","loopsCompleted":3}})");

  Event panic = makeEvent(kEventPanic);
  panic.at = 1234.5;
  panic.fadeMs = 200;
  EXPECT_EQ(eventLine(panic, "S"),
            R"({"event":{"sessionId":"S","type":"panic","at":1234.5,"fadeMs":200}})");

  // With neither id flag set, an error event still prints both id keys, as null, while the panic
  // event above has no such keys.
  Event error = makeEvent(kEventError);
  error.at = 10;
  copyStr(error.code, "device");
  copyStr(error.message, "the device went away");
  EXPECT_EQ(eventLine(error, "abc"),
            R"({"event":{"sessionId":"abc","type":"error","at":10,"cueId":null,"runId":null,)"
            R"("code":"device","message":"the device went away"}})");
  copyStr(error.cueId, "c");
  copyStr(error.runId, "run-1");
  error.hasCueId = error.hasRunId = true;
  EXPECT_NE(eventLine(error, "abc").find(R"("cueId":"c","runId":"run-1")"), std::string::npos);

  Event state = makeEvent(kEventState);
  state.at = 5;
  state.active = true;
  copyStr(state.cueId, "c");
  state.hasCueId = true;
  copyStr(state.runId, "run-2");
  state.hasRunId = true;
  state.playing = true;
  state.state = kPhasePlaying;
  EXPECT_EQ(eventLine(state, "S"),
            R"({"event":{"sessionId":"S","type":"state","at":5,"active":true,"cueId":"c",)"
            R"("runId":"run-2","playing":true,"state":"playing"}})");
}

TEST(EventLines, WordsForReasonsAndPhases) {
  struct Reason {
    EndReason reason;
    const char* word;
  };
  // The cast values 6 and -1 must come out as complete, not as an empty word or a missing key.
  const Reason reasons[] = {{kEndComplete, "complete"},
                            {kEndStopped, "stopped"},
                            {kEndReplaced, "replaced"},
                            {kEndCancelled, "cancelled"},
                            {kEndDeviceLost, "device-lost"},
                            {kEndError, "error"},
                            {static_cast<EndReason>(6), "complete"},
                            {static_cast<EndReason>(-1), "complete"}};
  for (const Reason& r : reasons) {
    Event ended = makeEvent(kEventEnded);
    ended.reason = r.reason;
    EXPECT_NE(eventLine(ended, "S").find(std::string("\"reason\":\"") + r.word + "\""),
              std::string::npos)
        << r.reason;
  }

  struct Phase {
    VoicePhase phase;
    const char* printed;
  };
  // No phase prints as a bare null, so the printed texts here carry their own quotes. The ended
  // phase and the cast value -2 both read as stopped.
  const Phase phases[] = {{kPhaseNone, "null"},         {kPhaseScheduled, "\"scheduled\""},
                          {kPhasePlaying, "\"playing\""}, {kPhaseFading, "\"fading\""},
                          {kPhaseEnded, "\"stopped\""},   {static_cast<VoicePhase>(-2), "\"stopped\""}};
  for (const Phase& p : phases) {
    Event state = makeEvent(kEventState);
    state.state = p.phase;
    const std::string line = eventLine(state, "S");
    EXPECT_NE(line.find(std::string("\"cueId\":null,\"runId\":null,\"playing\":false,\"state\":") +
                        p.printed + "}}"),
              std::string::npos)
        << line;
  }
}

TEST(EventLines, AcknowledgementsAndUnknownKindsGiveNoLine) {
  EXPECT_EQ(eventLine(makeEvent(kEventAck), "S"), "");
  EXPECT_EQ(eventLine(makeEvent(static_cast<EventType>(9)), "S"), "");
  EXPECT_EQ(eventLine(makeEvent(static_cast<EventType>(-1)), "S"), "");
}

TEST(EventLines, TextsWithoutTerminatorStayInsideTheirField) {
  Event error = makeEvent(kEventError);
  // Both arrays are filled to their last byte. The expected text holds exactly sizeof characters
  // of each, so reading on past the end of a field would fail the match.
  std::memset(error.code, 'c', sizeof error.code);
  std::memset(error.message, 'm', sizeof error.message);
  const std::string line = eventLine(error, "S");
  EXPECT_NE(line.find("\"code\":\"" + std::string(sizeof error.code, 'c') + "\",\"message\":\"" +
                      std::string(sizeof error.message, 'm') + "\"}}"),
            std::string::npos);
}

// A file's tag or a peer's bytes copied into a message still print as valid UTF-8.
TEST(ReplyLines, BytesThatAreNotUtf8PrintAsReplacementCharacters) {
  EXPECT_EQ(replyError(1, "decode", "compression 'ab\xfe\xff' is not supported"),
            R"({"id":1,"ok":false,"error":{"code":"decode","message":"compression 'ab\ufffd\ufffd' is not supported"}})");
  Event error = makeEvent(kEventError);
  // A lead byte without its continuation costs just itself: c3 is replaced and the bracket after
  // it stays.
  copyStr(error.message, "doctype \xc3[x]");
  EXPECT_NE(eventLine(error, "S").find(R"("message":"doctype \ufffd[x]")"), std::string::npos);
  cJSON* tree = cJSON_CreateObject();
  cJSON_AddStringToObject(tree, "name", "\xe9t\xe9");
  EXPECT_EQ(printJson(tree), R"({"name":"\ufffdt\ufffd"})");
  // printJson leaves the tree with its caller, who has to free it.
  cJSON_Delete(tree);
}

} // namespace
} // namespace ku
