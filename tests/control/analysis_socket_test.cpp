// The analysis verbs through the real program: a socket session on the silent backend, with
// several requests in flight at once and each reply found by its id.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "support/engine_process.h"
#include "support/json_tree.h"
#include "support/test_support.h"

namespace ku {
namespace {

TEST(AnalysisSocket, RepliesToWaveformAndLoudnessByIdWithTheirResults) {
  test::TempDir dir;
  const std::string wav = dir.file("tone.wav");
  test::writeFloatWav(wav, 48000, 2, test::sine(48000, 2, 1.0, 1000.0, 0.5));
  const std::string socket = dir.file("engine.sock");
  // Locals are destroyed in reverse order: the client goes first, then the engine, and the
  // directory holding the socket and the tone outlives both.
  test::EngineProcess engine(socket, {"--backend", "silent"});
  test::LineClient client(socket);
  ASSERT_TRUE(client.connected()) << engine.errorOutput();

  // The path enters the JSON unescaped, which works as long as it contains no quote or backslash.
  const std::string quoted = "\"" + wav + "\"";
  client.sendLine("{\"id\":1,\"verb\":\"waveform\",\"filePath\":" + quoted + ",\"points\":4}");
  client.sendLine("{\"id\":2,\"verb\":\"loudness\",\"filePath\":" + quoted + "}");
  // This request and the next must fail in different ways: zero points is an invalid request, a
  // file that does not exist is a decode error.
  client.sendLine("{\"id\":3,\"verb\":\"waveform\",\"filePath\":" + quoted + ",\"points\":0}");
  client.sendLine("{\"id\":4,\"verb\":\"loudness\",\"filePath\":\"" + dir.file("missing.wav") + "\"}");
  client.sendLine("{\"id\":5,\"verb\":\"waveform\",\"filePath\":" + quoted +
                  ",\"points\":2,\"startMs\":250,\"endMs\":750}");

  std::map<int, test::JsonTree> replies;
  // The map's size counts distinct ids, so replies may arrive in any order. An empty line is taken
  // as a missing reply and ends the test.
  while (replies.size() < 5) {
    const std::string line = client.readLine(std::chrono::seconds(20));
    ASSERT_FALSE(line.empty()) << "missing replies; stderr: " << engine.errorOutput();
    test::JsonTree tree = test::parseJson(line);
    ASSERT_TRUE(tree) << line;
    const cJSON* id = cJSON_GetObjectItem(tree.get(), "id");
    if (id == nullptr) continue;  // the greeting and events
    // The map must keep the tree alive, because the cJSON pointers taken below point into it.
    replies[id->valueint] = std::move(tree);
  }
  auto result = [&](int id) { return cJSON_GetObjectItem(replies[id].get(), "result"); };
  // Looking up a missing key gives null, so the failure names the key and the value reads as 0
  // instead of crashing the test.
  auto number = [](const cJSON* object, const char* key) {
    const cJSON* item = cJSON_GetObjectItem(object, key);
    EXPECT_TRUE(cJSON_IsNumber(item)) << key;
    return item != nullptr ? item->valuedouble : 0.0;
  };
  // Null passes through the nested lookups, so a reply without an error object yields an empty
  // code.
  auto errorCode = [&](int id) {
    EXPECT_TRUE(cJSON_IsFalse(cJSON_GetObjectItem(replies[id].get(), "ok")));
    const cJSON* code = cJSON_GetObjectItem(cJSON_GetObjectItem(replies[id].get(), "error"), "code");
    return std::string(cJSON_IsString(code) ? code->valuestring : "");
  };

  // These are assertions because the checks below dereference fields of the results, such as
  // filePath, without testing for null.
  for (int id : {1, 2, 5}) ASSERT_TRUE(cJSON_IsTrue(cJSON_GetObjectItem(replies[id].get(), "ok"))) << id;
  const cJSON* waveform = result(1);
  EXPECT_STREQ(cJSON_GetObjectItem(waveform, "filePath")->valuestring, wav.c_str());
  EXPECT_EQ(number(waveform, "buckets"), 4);
  const cJSON* values = cJSON_GetObjectItem(waveform, "values");
  // Each bucket contributes a minimum and then a maximum, so 4 buckets give 8 values. A bucket
  // spans 250 ms, or 250 cycles of the tone, and so reaches both -0.5 and 0.5.
  ASSERT_EQ(cJSON_GetArraySize(values), 8);
  for (int i = 0; i < 8; ++i) EXPECT_NEAR(cJSON_GetArrayItem(values, i)->valuedouble, i % 2 ? 0.5 : -0.5, 1e-3);
  EXPECT_EQ(number(waveform, "durationMs"), 1000);
  EXPECT_EQ(number(waveform, "sampleRate"), 48000);
  EXPECT_EQ(number(waveform, "channels"), 2);
  EXPECT_EQ(number(waveform, "startMs"), 0);
  EXPECT_EQ(number(waveform, "endMs"), 1000);
  EXPECT_TRUE(cJSON_IsFalse(cJSON_GetObjectItem(waveform, "truncated")));
  EXPECT_TRUE(cJSON_IsFalse(cJSON_GetObjectItem(waveform, "sampled")));
  // The requested range comes back as given, whereas reply 1, whose request named no range,
  // reports the whole file.
  EXPECT_EQ(number(result(5), "startMs"), 250);
  EXPECT_EQ(number(result(5), "endMs"), 750);

  // A 1 kHz sine of amplitude 0.5 on two channels: mean squares of 0.125 sum to 0.25, -6.02 LUFS
  // (near 1 kHz the weighting's gain and the scale's -0.691 offset cancel).
  const cJSON* loudness = result(2);
  EXPECT_NEAR(number(loudness, "integratedLufs"), -6.02, 0.1);
  // Peaks are measured on amplitude: 20 * log10(0.5) = -6.02, the same number as 10 * log10(0.25)
  // for the summed power.
  EXPECT_NEAR(number(loudness, "samplePeakDb"), -6.02, 0.01);
  EXPECT_NEAR(number(loudness, "truePeakDb"), -6.02, 0.05);
  EXPECT_TRUE(cJSON_IsFalse(cJSON_GetObjectItem(loudness, "silent")));
  EXPECT_EQ(number(loudness, "durationMs"), 1000);
  EXPECT_EQ(number(loudness, "sampleRate"), 48000);
  EXPECT_EQ(number(loudness, "channels"), 2);

  EXPECT_EQ(errorCode(3), "invalid");
  EXPECT_EQ(errorCode(4), "decode");
}

} // namespace
} // namespace ku
