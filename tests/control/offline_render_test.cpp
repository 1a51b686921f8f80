// Offline renders through the real program: the WAV file, the summary on standard output and the
// events file follow the script's rules (block rounding, channel bounds, idle stop, ids and
// stamped times added, late commands), cues sound from their exact frame, and a render repeats
// byte for byte.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <cJSON.h>

#include "control/offline_renderer.h"

#include "support/devices_support.h"
#include "support/engine_process.h"
#include "support/format_fixtures.h"
#include "support/json_tree.h"
#include "support/test_support.h"

namespace ku {
namespace {

using test::CommandResult;
using test::FloatWavFile;
using test::JsonTree;

class OfflineRender : public ::testing::Test {
protected:
  struct Run {
    CommandResult result;
    JsonTree summary;
    FloatWavFile wav;
  };

  // Writes the script, renders it into out.wav and reads back the summary and the file.
  Run render(const std::string& script, std::vector<std::string> extraArgs = {}) {
    const std::string scriptPath = dir.file("script.json");
    test::writeFileBytes(scriptPath, std::vector<unsigned char>(script.begin(), script.end()));
    std::vector<std::string> args = {"--offline-render", scriptPath, "--out", dir.file("out.wav")};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    Run run;
    run.result = test::runProgram(args);
    EXPECT_EQ(run.result.exitCode, 0) << run.result.err;
    run.summary = test::parseJson(run.result.out);
    EXPECT_TRUE(run.summary) << run.result.out;
    run.wav = test::readFloatWavFile(dir.file("out.wav"));
    return run;
  }

  std::string constantWav(const std::string& name, double seconds, float level = 0.5f) {
    const std::string path = dir.file(name);
    const size_t frames = static_cast<size_t>(seconds * 48000);
    test::writeFloatWav(path, 48000, 2, std::vector<float>(frames * 2, level));
    return path;
  }

  test::TempDir dir;
};

double number(const cJSON* object, const char* key) {
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, key);
  EXPECT_TRUE(cJSON_IsNumber(item)) << key;
  return cJSON_IsNumber(item) ? item->valuedouble : NAN;
}

int64_t wavFrames(const FloatWavFile& wav) {
  return wav.channels > 0 ? static_cast<int64_t>(wav.samples.size()) / wav.channels : -1;
}

TEST_F(OfflineRender, SummaryLeadsWithTheRenderFiguresInOrder) {
  const Run run = render(R"({"frames":4800,"stopWhenIdle":false})");
  EXPECT_EQ(run.result.out.rfind(
                R"({"ok":true,"backend":"offline","sampleRate":48000,"channels":2,"blockFrames":512,)"
                R"("frames":5120,"durationMs":106.66666666666667,"results":[],"events":[],"info":{"name":"ostrel-audio")",
                0),
            0u)
      << run.result.out;
  EXPECT_EQ(run.result.out.back(), '\n');
  ASSERT_TRUE(run.wav.ok);
  EXPECT_EQ(run.wav.sampleRate, 48000);
  EXPECT_EQ(run.wav.channels, 2);
  EXPECT_EQ(wavFrames(run.wav), 5120);
  EXPECT_EQ(run.wav.dataSize, 5120u * 2 * 4);  // the header was finalized
}

TEST_F(OfflineRender, BlocksRoundTheFrameTotalUp) {
  struct Case {
    std::string scriptKeys;
    std::vector<std::string> args;
    int32_t channels;
    int64_t frames;
    double blockFrames;  // as the summary reports it
  };
  const Case cases[] = {
      {R"("frames":48000,"blockFrames":512)", {}, 2, 48128, 512},
      {R"("frames":100,"blockFrames":16)", {}, 2, 128, 16},
      {R"("frames":100,"blockFrames":64.9)", {}, 2, 128, 64},
      {R"("frames":100,"blockFrames":65)", {}, 2, 130, 65},
      {R"("frames":100,"channels":40)", {}, 32, 512, 512},
      {R"("frames":100,"channels":0)", {"--channels", "6"}, 2, 512, 512},
      {R"("frames":100,"channels":"6")", {"--channels", "6"}, 6, 512, 512},
      {R"("frames":100)", {"--channels", "1"}, 1, 512, 512},
      // --frames only counts when the script has no positive frame count.
      {R"("frames":0,"blockFrames":1000)", {"--frames", "2500"}, 2, 3000, 1000},
      {R"("frames":700,"blockFrames":1000)", {"--frames", "2500"}, 2, 1000, 1000},
      // Neither: one minute at the script's rate.
      {R"("sampleRate":800,"blockFrames":1000)", {}, 2, 48000, 1000},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    const Run run = render("{" + c.scriptKeys + R"(,"stopWhenIdle":false})", args);
    ASSERT_TRUE(run.summary) << c.scriptKeys;
    EXPECT_EQ(number(run.summary.get(), "frames"), static_cast<double>(c.frames)) << c.scriptKeys;
    EXPECT_EQ(number(run.summary.get(), "channels"), c.channels) << c.scriptKeys;
    EXPECT_EQ(number(run.summary.get(), "blockFrames"), c.blockFrames) << c.scriptKeys;
    const double rate = number(run.summary.get(), "sampleRate");
    EXPECT_DOUBLE_EQ(number(run.summary.get(), "durationMs"), static_cast<double>(c.frames) * 1000.0 / rate);
    EXPECT_EQ(run.wav.channels, c.channels) << c.scriptKeys;
    EXPECT_EQ(wavFrames(run.wav), c.frames) << c.scriptKeys;
  }
}

TEST_F(OfflineRender, CommandsGetIdsAndStampedTimesAndAllRun) {
  const std::string cue = constantWav("tone.wav", 0.05);
  const Run run = render(R"({"frames":4800,"stopWhenIdle":false,"commands":[
      {"atMs":100000,"verb":"clock"},
      "not a command",
      {"atMs":5,"verb":"start","cueId":"a","options":{}},
      {"verb":"prepare","cueId":"a","filePath":")" + cue + R"("},
      {"atMs":30,"id":99,"verb":"progress","cueId":"a"},
      {"atMs":"7","verb":"stop","cueId":"nobody"},
      {"atMs":50,"verb":"start","cueId":"a","whenMs":60,"options":{}},
      {"verb":"shutdown"}]})");
  const cJSON* results = cJSON_GetObjectItemCaseSensitive(run.summary.get(), "results");
  ASSERT_EQ(cJSON_GetArraySize(results), 7);
  // Sorted by atMs, equal times in script order; ids count object commands from 1.
  struct Expected {
    double atMs;
    const char* reply;  // start of the reply
  };
  const Expected expected[] = {
      {0, R"({"id":3,"ok":true,"result":{"cueId":"a","filePath":)"},
      {0, R"({"id":5,"ok":true,"result":{"ok":true,"at":0,"applied":false}})"},
      {0, R"({"id":7,"ok":true,"result":{"ok":true}})"},
      {5, R"({"id":2,"ok":true,"result":{"cueId":"a","runId":"run-1","state":"scheduled","startAtMs":5}})"},
      {30, R"({"id":99,"ok":true,"result":{"cueId":"a","runId":"run-1","state":"playing")"},
      {50, R"({"id":6,"ok":true,"result":{"cueId":"a","runId":"run-2","state":"scheduled","startAtMs":60}})"},
      {100000, R"({"id":1,"ok":true,"result":{"clockMs":)"},
  };
  int index = 0;
  for (const Expected& e : expected) {
    const cJSON* entry = cJSON_GetArrayItem(results, index++);
    EXPECT_EQ(number(entry, "atMs"), e.atMs) << index;
    char* reply = cJSON_PrintUnformatted(cJSON_GetObjectItemCaseSensitive(entry, "reply"));
    EXPECT_EQ(std::string(reply).rfind(e.reply, 0), 0u) << reply;
    cJSON_free(reply);
  }
  // The late clock request ran after the last block without rendering more.
  EXPECT_EQ(number(run.summary.get(), "frames"), 5120);
}

TEST_F(OfflineRender, StopsWhenIdleOnlyAfterEveryCommandRan) {
  const std::string cue = constantWav("short.wav", 0.1);
  const std::string commands = R"("commands":[{"verb":"prepare","cueId":"a","filePath":")" + cue +
                               R"("},{"verb":"start","cueId":"a","options":{}}])";
  // Idle for nine block ends after the cue's 4800 frames: the render ends long before one second.
  const Run idle = render(R"({"frames":48000,)" + commands + "}");
  const double frames = number(idle.summary.get(), "frames");
  EXPECT_GE(frames, 4800 + 8 * 512);
  EXPECT_LE(frames, 4800 + 12 * 512);
  EXPECT_EQ(std::fmod(frames, 512), 0);
  EXPECT_EQ(wavFrames(idle.wav), static_cast<int64_t>(frames));

  struct Case {
    std::string script;
    double frames;
  };
  const Case fullLength[] = {
      {R"({"frames":48000,"stopWhenIdle":1,)" + commands + "}", 48128},     // only JSON true is true
      {R"({"frames":6000})", 6144},                                           // no command ever ran
      {R"([{"verb":"clock"}])", 6144},                                        // an array has no commands
      {R"({"commands":[{"verb":"ltcStart","voiceId":"tc"}]})", 6144},         // a timecode generator runs
  };
  for (const Case& c : fullLength) {
    const Run run = render(c.script, {"--frames", "6000"});
    EXPECT_EQ(number(run.summary.get(), "frames"), c.frames) << c.script;
  }
  // Idle all along, but the render goes on until the last command has run: it ends with the block
  // that holds 900 ms (the 85th, ending at 43520 frames).
  const Run late = render(R"({"frames":48000,"commands":[{"atMs":900,"verb":"clock"}]})");
  EXPECT_EQ(number(late.summary.get(), "frames"), 43520);
  // A generator stopped in the block ending at 2560 frames: idle from there, the render ends eight
  // blocks later.
  const Run stopped = render(R"({"frames":48000,"commands":[{"verb":"ltcStart","voiceId":"tc"},)"
                             R"({"atMs":50,"verb":"ltcControl","voiceId":"tc","action":"stop"}]})");
  EXPECT_EQ(number(stopped.summary.get(), "frames"), 2560 + 8 * 512);
}

TEST_F(OfflineRender, EventsGoToTheSummaryAndTheEventsFile) {
  const std::string cue = constantWav("short.wav", 0.02);
  const std::string script = R"({"frames":9600,"commands":[{"verb":"prepare","cueId":"a","filePath":")" + cue +
                             R"("},{"verb":"start","cueId":"a","options":{}},{"atMs":100,"verb":"panic"}]})";
  const Run run = render(script, {"--events", dir.file("events.jsonl")});
  const cJSON* events = cJSON_GetObjectItemCaseSensitive(run.summary.get(), "events");
  ASSERT_GE(cJSON_GetArraySize(events), 2);
  const std::vector<unsigned char> bytes = test::readFileBytes(dir.file("events.jsonl"));
  const std::string file(bytes.begin(), bytes.end());
  std::string expected;
  const cJSON* event = nullptr;
  cJSON_ArrayForEach(event, events) {
    char* text = cJSON_PrintUnformatted(event);
    expected += std::string("{\"event\":") + text + "}\n";
    cJSON_free(text);
  }
  EXPECT_EQ(file, expected);
  EXPECT_NE(file.find(R"("type":"ended","cueId":"a","runId":"run-1","at":20,"reason":"complete","loopsCompleted":0)"),
            std::string::npos)
      << file;
  // A verb without a stamped time acts at the start of the block its script time falls in.
  EXPECT_NE(file.find(R"("type":"panic","at":96,"fadeMs":0)"), std::string::npos) << file;

  // An events file that cannot be created is skipped without failing the render.
  const CommandResult missing = test::runProgram({"--offline-render", dir.file("script.json"), "--out",
                                                  dir.file("again.wav"), "--events", dir.file("no/such/dir/e.jsonl")});
  EXPECT_EQ(missing.exitCode, 0) << missing.err;
  EXPECT_TRUE(test::readFloatWavFile(dir.file("again.wav")).ok);
}

TEST_F(OfflineRender, CuesSoundFromTheFrameOfTheirStampedTime) {
  const std::string cue = constantWav("level.wav", 0.5);
  const double times[] = {0, 5.01, 1000.0 / 48, 12.3, 100.0104, 250.5};
  std::string commands;
  int channel = 0;
  for (double t : times) {
    const std::string id = "c" + std::to_string(channel);
    char when[64];
    std::snprintf(when, sizeof when, "%.17g", t);
    // Half the cues are stamped by the script time, half by an explicit whenMs issued earlier.
    const std::string stamp = channel % 2 == 0 ? std::string(R"("atMs":)") + when
                                               : std::string(R"("atMs":0,"whenMs":)") + when;
    commands += R"({"verb":"prepare","cueId":")" + id + R"(","filePath":")" + cue + R"("},)";
    commands += "{" + stamp + R"(,"verb":"start","cueId":")" + id + R"(","options":{"outputs":[{"inputChannel":0,"outputChannel":)" +
                std::to_string(channel) + "}]}},";
    ++channel;
  }
  commands.pop_back();
  const Run run = render(R"({"channels":6,"frames":24000,"commands":[)" + commands + "]}");
  ASSERT_EQ(run.wav.channels, 6);
  const int64_t frames = wavFrames(run.wav);
  for (int c = 0; c < 6; ++c) {
    const int64_t expected = static_cast<int64_t>(times[c] * 48000 / 1000 + 0.5);
    int64_t first = -1;
    for (int64_t f = 0; f < frames && first < 0; ++f) {
      if (run.wav.samples[static_cast<size_t>(f * 6 + c)] != 0.0f) first = f;
    }
    EXPECT_EQ(first, expected) << "cue at " << times[c] << " ms";
  }
}

TEST_F(OfflineRender, RendersOfOneScriptAreByteIdentical) {
  const std::string a = constantWav("a.wav", 0.3, 0.25f);
  test::writeFloatWav(dir.file("tone.wav"), 44100, 1, test::sine(44100, 1, 0.4, 330, 0.5));
  const std::string script = R"({"frames":48000,"commands":[
      {"verb":"prepare","cueId":"a","filePath":")" + a + R"("},
      {"verb":"prepare","cueId":"t","filePath":")" + dir.file("tone.wav") + R"("},
      {"atMs":3,"verb":"start","cueId":"t","options":{"pan":-0.4,"rate":1.01,"loopCount":1,"fadeInDuration":40}},
      {"atMs":17.5,"verb":"start","cueId":"a","options":{"volume":0.7,"slices":[{"startTime":50,"endTime":90,"playCount":3}]}},
      {"atMs":120,"verb":"fade","cueId":"t","param":"pan","value":0.8,"durationMs":200,"curve":"sCurve"},
      {"atMs":300,"verb":"stop","cueId":"t","fadeMs":150}]})";
  render(script);
  const std::vector<unsigned char> first = test::readFileBytes(dir.file("out.wav"));
  render(script);
  const std::vector<unsigned char> second = test::readFileBytes(dir.file("out.wav"));
  ASSERT_GT(first.size(), 44u + 48000u);
  EXPECT_TRUE(first == second);
  // The render is not silence.
  const FloatWavFile wav = test::parseFloatWav(first);
  float peak = 0;
  for (float s : wav.samples) peak = std::max(peak, std::fabs(s));
  EXPECT_GT(peak, 0.2f);
}

TEST_F(OfflineRender, FailuresExitWithTwoAndOneLine) {
  const std::string notJson = dir.file("bad.json");
  test::writeFileBytes(notJson, {'{', 'x'});
  const std::string fine = dir.file("fine.json");
  test::writeFileBytes(fine, {'{', '}'});
  const std::string zeroRate = dir.file("zero.json");
  const std::string zeroRateText = R"({"sampleRate":0,"frames":10})";
  test::writeFileBytes(zeroRate, std::vector<unsigned char>(zeroRateText.begin(), zeroRateText.end()));
  // A FIFO with no writer (as script) and no reader (as output): neither may be waited on.
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // One byte over the bound, as a sparse file: refused for its size before anything is read.
  const std::string huge = dir.file("huge.json");
  test::writeFileBytes(huge, {'{', '}'});
  ASSERT_EQ(truncate(huge.c_str(), kMaxOfflineScriptBytes + 1), 0);
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"--offline-render", dir.file("missing.json")}, "cannot read offline script " + dir.file("missing.json") + "\n"},
      {{"--offline-render", dir.path()}, "cannot read offline script " + dir.path() + "\n"},
      {{"--offline-render", notJson}, "offline script is not valid JSON\n"},
      {{"--offline-render", zeroRate, "--out", dir.file("z.wav")}, "invalid WAV format\n"},
      {{"--offline-render", fine, "--out", dir.file("no/dir/z.wav")}, "cannot create " + dir.file("no/dir/z.wav") + "\n"},
      // Only a regular file of bounded size is read as a script.
      {{"--offline-render", fifo}, "cannot read offline script " + fifo + "\n"},
      {{"--offline-render", "/dev/zero"}, "cannot read offline script /dev/zero\n"},
      {{"--offline-render", huge},
       "offline script " + huge + " is larger than " + std::to_string(kMaxOfflineScriptBytes) + " bytes\n"},
      // The output is a regular file or a new one.
      {{"--offline-render", fine, "--out", fifo}, "cannot create " + fifo + ": it is not a regular file\n"},
      {{"--offline-render", fine, "--out", "/dev/null"}, "cannot create /dev/null: it is not a regular file\n"},
      {{"--offline-render", fine, "--out", dir.path()}, "cannot create " + dir.path() + ": it is not a regular file\n"},
  };
  for (const Case& c : cases) {
    const CommandResult result = test::runProgram(c.args);
    EXPECT_EQ(result.exitCode, 2) << c.err;
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(result.out, "");
  }
  // A script of exactly the bound is read whole.
  std::string padded = R"({"frames":64})";
  padded.resize(static_cast<size_t>(kMaxOfflineScriptBytes), ' ');
  const std::string atBound = dir.file("bound.json");
  test::writeFileBytes(atBound, std::vector<unsigned char>(padded.begin(), padded.end()));
  const CommandResult bound = test::runProgram({"--offline-render", atBound, "--out", dir.file("bound.wav")});
  EXPECT_EQ(bound.exitCode, 0) << bound.err;
}

// ---- Renders in this process: the events of the last block, streamed against cached ----------

// A script rendered by renderOfflineScript in this process: the samples, the summary and the
// events file's lines.
struct HereRun {
  int exitCode = -1;
  FloatWavFile wav;
  JsonTree summary;
  std::vector<std::string> eventLines;
};

HereRun renderHere(const test::TempDir& dir, const std::string& text, EngineOptions options = EngineOptions()) {
  HereRun run;
  OfflineScript script;
  if (!prepareOfflineScript(text, options, script)) return run;
  OfflineOptions offline;
  offline.outPath = dir.file("here.wav");
  offline.eventsPath = dir.file("here.jsonl");
  std::FILE* summary = std::tmpfile();
  run.exitCode = renderOfflineScript(options, script, offline, summary);
  std::rewind(summary);
  std::string line;
  char chunk[4096];
  for (size_t n = 0; (n = std::fread(chunk, 1, sizeof chunk, summary)) > 0;) line.append(chunk, n);
  std::fclose(summary);
  run.summary = test::parseJson(line);
  run.wav = test::readFloatWavFile(offline.outPath);
  const std::vector<unsigned char> bytes = test::readFileBytes(offline.eventsPath);
  std::string current;
  for (unsigned char b : bytes) {
    if (b == '\n') {
      run.eventLines.push_back(current);
      current.clear();
    } else {
      current.push_back(static_cast<char>(b));
    }
  }
  return run;
}

const cJSON* path(const cJSON* object, std::initializer_list<const char*> keys) {
  for (const char* key : keys) object = cJSON_GetObjectItemCaseSensitive(object, key);
  return object;
}

// The summary's events without the session id, which differs between two renders.
std::vector<std::string> eventsWithoutSession(const cJSON* summary) {
  std::vector<std::string> out;
  const cJSON* event = nullptr;
  cJSON_ArrayForEach(event, cJSON_GetObjectItemCaseSensitive(summary, "events")) {
    JsonTree copy(cJSON_Duplicate(event, 1));
    cJSON_DeleteItemFromObjectCaseSensitive(copy.get(), "sessionId");
    char* text = cJSON_PrintUnformatted(copy.get());
    out.emplace_back(text);
    cJSON_free(text);
  }
  return out;
}

// A cue that ends in the render's last block still reports its end, in the summary and in the
// events file, also when the render's length is not a whole number of blocks.
TEST(OfflineLastBlock, DeliversTheEventsMadeWhileRenderingIt) {
  test::TempDir dir;
  struct Case {
    int64_t frames;
    int32_t block;
    int64_t cueFrames;
    bool stopWhenIdle;
  };
  const Case cases[] = {
      {1024, 512, 1000, true},
      {1000, 300, 1100, true},  // four blocks of 300: the cue ends at frame 1100 of 1200
      {1000, 300, 1100, false},
      {700, 4096, 4000, true},  // a single block
  };
  for (const Case& c : cases) {
    const std::string what = std::to_string(c.frames) + " frames in blocks of " + std::to_string(c.block) +
                             ", a cue of " + std::to_string(c.cueFrames);
    const std::string file = dir.file("cue.wav");
    test::writeFloatWav(file, 48000, 2, std::vector<float>(static_cast<size_t>(c.cueFrames) * 2, 0.25f));
    const HereRun run = renderHere(
        dir, R"({"frames":)" + std::to_string(c.frames) + R"(,"blockFrames":)" + std::to_string(c.block) +
                 R"(,"stopWhenIdle":)" + (c.stopWhenIdle ? "true" : "false") +
                 R"(,"commands":[{"verb":"prepare","cueId":"a","filePath":")" + file +
                 R"("},{"verb":"start","cueId":"a","options":{}}]})");
    ASSERT_EQ(run.exitCode, 0) << what;
    const cJSON* events = cJSON_GetObjectItemCaseSensitive(run.summary.get(), "events");
    std::vector<std::string> types;
    const cJSON* event = nullptr;
    cJSON_ArrayForEach(event, events) {
      const cJSON* type = cJSON_GetObjectItemCaseSensitive(event, "type");
      types.emplace_back(cJSON_IsString(type) ? type->valuestring : "?");
    }
    ASSERT_EQ(types, (std::vector<std::string>{"state", "state", "ended", "state"})) << what;
    const cJSON* ended = cJSON_GetArrayItem(events, 2);
    EXPECT_DOUBLE_EQ(number(ended, "at"), static_cast<double>(c.cueFrames) * 1000.0 / 48000) << what;
    EXPECT_STREQ(cJSON_GetObjectItemCaseSensitive(ended, "reason")->valuestring, "complete") << what;
    EXPECT_TRUE(cJSON_IsFalse(cJSON_GetObjectItemCaseSensitive(cJSON_GetArrayItem(events, 3), "active"))) << what;
    ASSERT_EQ(run.eventLines.size(), 4u) << what;
    EXPECT_NE(run.eventLines[2].find(R"("type":"ended","cueId":"a")"), std::string::npos) << run.eventLines[2];
    EXPECT_FALSE(cJSON_IsTrue(path(run.summary.get(), {"info", "active"}))) << what;
  }
}

// The two renders hold the same samples and the same events.
void expectSameRender(const HereRun& a, const HereRun& b, const std::string& what) {
  ASSERT_EQ(a.wav.samples.size(), b.wav.samples.size()) << what;
  const int32_t channels = a.wav.channels;
  size_t firstDifference = 0;
  while (firstDifference < a.wav.samples.size() && a.wav.samples[firstDifference] == b.wav.samples[firstDifference]) {
    ++firstDifference;
  }
  EXPECT_EQ(firstDifference, a.wav.samples.size()) << what << ": first differing frame " << firstDifference / channels;
  EXPECT_EQ(eventsWithoutSession(a.summary.get()), eventsWithoutSession(b.summary.get())) << what;
}

// Renders `commands` (a script's command list, cue "a" on `file`) once with the file cached and once
// streamed, and expects the same samples, the same events and no underrun.
void expectStreamedAsCached(const test::TempDir& dir, const std::string& file, const std::string& commands,
                            int64_t frames, int32_t block, const std::string& what) {
  const std::string script = R"({"frames":)" + std::to_string(frames) + R"(,"stopWhenIdle":false,"blockFrames":)" +
                             std::to_string(block) + R"(,"commands":[{"verb":"prepare","cueId":"a","filePath":")" +
                             file + R"("},)" + commands + "]}";
  const HereRun cached = renderHere(dir, script);
  EngineOptions streaming;
  streaming.cacheMaxFileBytes = 1;
  const HereRun streamed = renderHere(dir, script, streaming);
  ASSERT_EQ(cached.exitCode, 0) << what;
  ASSERT_EQ(streamed.exitCode, 0) << what;
  EXPECT_EQ(number(path(cached.summary.get(), {"info", "cache"}), "bypassed"), 0) << what;
  EXPECT_EQ(number(path(streamed.summary.get(), {"info", "cache"}), "bypassed"), 1) << what;
  EXPECT_EQ(number(path(streamed.summary.get(), {"info", "media"}), "decodeUnderruns"), 0) << what;
  EXPECT_EQ(number(path(streamed.summary.get(), {"info", "media"}), "droppedEvents"), 0) << what;
  expectSameRender(cached, streamed, what);
}

// The render's events with run ids named by their first appearance, and without the time of a
// run's "scheduled" state: runs numbered in the order their starts arrived, and scheduled when
// their start arrived (the block before their frame, for a start sent at its stamp), compare
// across renders whose starts came at other times.
std::vector<std::string> eventsByRun(const cJSON* summary) {
  std::vector<std::string> events = eventsWithoutSession(summary);
  std::vector<std::string> runs;
  for (std::string& event : events) {
    if (event.find(R"("state":"scheduled")") != std::string::npos) {
      const size_t at = event.find(R"("at":)");
      event.erase(at, event.find(',', at) + 1 - at);
    }
    const size_t at = event.find(R"("runId":")");
    if (at == std::string::npos) continue;
    const size_t from = at + 9;
    const std::string run = event.substr(from, event.find('"', from) - from);
    const auto known = std::find(runs.begin(), runs.end(), run);
    const size_t index = static_cast<size_t>(known - runs.begin());
    if (known == runs.end()) runs.push_back(run);
    event.replace(from, run.size(), "#" + std::to_string(index));
  }
  return events;
}

// The `activeVoices` and `media.decodeUnderruns` of each info reply of the render.
std::vector<std::pair<double, double>> infoFigures(const cJSON* summary) {
  std::vector<std::pair<double, double>> figures;
  const cJSON* result = nullptr;
  cJSON_ArrayForEach(result, cJSON_GetObjectItemCaseSensitive(summary, "results")) {
    const cJSON* info = path(result, {"reply", "result"});
    const cJSON* media = cJSON_GetObjectItemCaseSensitive(info, "media");
    if (media != nullptr) figures.emplace_back(number(info, "activeVoices"), number(media, "decodeUnderruns"));
  }
  return figures;
}

// A command stamped ahead belongs to its cue: at its frame it acts on the run of its cue current
// then, whatever started or ended in between, exactly as when sent then. Each row is rendered with
// its stamped commands sent early and sent at their stamp, on cached and on streamed cues: the
// same samples, the same events (a run named by its place among the runs), and the same voices and
// underruns told by info. A seek stamped ahead lands exactly on whichever stream it finds.
TEST(OfflineStampedVerbs, ActAtTheirFrameOnTheRunCurrentThen) {
  test::TempDir dir;
  // Stereo tones whose channels differ, so a restart or a seek shows in the samples.
  auto tone = [&](const std::string& name, size_t frames) {
    const std::string file = dir.file(name);
    std::vector<float> samples(frames * 2);
    for (size_t i = 0; i < samples.size() / 2; ++i) {
      samples[i * 2] = static_cast<float>(0.5 * std::sin(2 * M_PI * 441.0 * static_cast<double>(i) / 48000));
      samples[i * 2 + 1] = static_cast<float>(0.4 * std::cos(2 * M_PI * 660.0 * static_cast<double>(i) / 48000));
    }
    test::writeFloatWav(file, 48000, 2, samples);
    return file;
  };
  const std::string longTone = tone("long.wav", 8 * 48000);
  const std::string shortTone = tone("short.wav", 2 * 48000);
  const std::string tone25 = tone("tone25.wav", 120000);
  struct Sent {
    int sentMs;
    int whenMs;  // -1: not stamped, sent at sentMs in both renders
    std::string body;
  };
  struct Row {
    const char* name;
    std::string file;  // cues "a" and "b" play it
    std::vector<Sent> commands;
  };
  const std::string loud = R"("verb":"start","cueId":"a","options":{"volume":0.2,"loopCount":-1})";
  const std::string restart = R"("verb":"start","cueId":"a","options":{"volume":0.5})";
  const std::vector<Row> rows = {
      {"a start of the playing cue", longTone, {{0, -1, R"("verb":"start","cueId":"a","options":{})"}, {1500, 5120, restart}}},
      {"a seek of the playing cue", longTone,
       {{0, -1, R"("verb":"start","cueId":"a","options":{})"}, {1500, 5120, R"("verb":"seek","cueId":"a","positionMs":2000)"}}},
      {"a restart whose run stops, then another run starts", tone25,
       {{0, -1, loud}, {1000, 3000, restart}, {1500, -1, R"("verb":"stop","cueId":"a")"}, {2000, -1, loud}, {4500, -1, R"("verb":"info")"}}},
      {"a restart whose run stops, then another restart stamped before it", tone25,
       {{0, -1, loud}, {1000, 3000, restart}, {1500, -1, R"("verb":"stop","cueId":"a")"}, {1600, 2500, loud},
        {4500, -1, R"("verb":"info")"}}},
      {"a restart whose run ends, then another run starts", shortTone,
       {{0, -1, R"("verb":"start","cueId":"a","options":{"volume":0.2})"}, {1000, 3000, restart},
        {2500, -1, R"("verb":"start","cueId":"a","options":{"volume":0.2})"}, {4500, -1, R"("verb":"info")"}}},
      {"a release of the run started after it", tone25,
       {{0, -1, R"("verb":"start","cueId":"a","options":{})"}, {500, 3000, R"("verb":"release","cueId":"a")"},
        {1000, 2000, R"("verb":"start","cueId":"a","options":{"loopCount":-1})"}, {6000, -1, R"("verb":"info")"}}},
      {"a fade of the run started after it", tone25,
       {{0, -1, R"("verb":"start","cueId":"a","options":{})"},
        {200, 2500, R"("verb":"fade","cueId":"a","param":"volume","value":0.1,"durationMs":300)"},
        {1000, -1, R"("verb":"stop","cueId":"a")"}, {2000, -1, R"("verb":"start","cueId":"a","options":{})"}}},
      {"a seek, then a restart before it", longTone,
       {{0, -1, R"("verb":"start","cueId":"a","options":{})"}, {1000, 5120, R"("verb":"seek","cueId":"a","positionMs":6000)"},
        {1000, 3000, restart}, {7000, -1, R"("verb":"info")"}}},
      {"a seek, then a restart due now before it", longTone,
       {{0, -1, R"("verb":"start","cueId":"a","options":{})"}, {1000, 5120, R"("verb":"seek","cueId":"a","positionMs":6000)"},
        {3000, -1, restart}, {7000, -1, R"("verb":"info")"}}},
      {"a seek before a restart stamped earlier", longTone,
       {{0, -1, R"("verb":"start","cueId":"a","options":{})"}, {900, -1, R"("verb":"start","cueId":"a","whenMs":5500,"options":{})"},
        {1000, 5120, R"("verb":"seek","cueId":"a","positionMs":500)"}, {7000, -1, R"("verb":"info")"}}},
      {"a seek passing to another run, beside another cue seeking", longTone,
       {{0, -1, R"("verb":"start","cueId":"a","options":{"pan":-1})"},
        {1000, 5120, R"("verb":"seek","cueId":"a","positionMs":6000)"},
        {1000, 3000, R"("verb":"start","cueId":"a","options":{"pan":-1})"},
        {3500, -1, R"("verb":"start","cueId":"b","options":{"pan":1})"},
        {4000, 5760, R"("verb":"seek","cueId":"b","positionMs":1000)"}, {7000, -1, R"("verb":"info")"}}},
      // Nothing stamped moves here: the seek now must read the playing run's stream, not the
      // waiting one's.
      {"a seek now while a restart waits", longTone,
       {{0, -1, R"("verb":"start","cueId":"a","options":{})"}, {500, -1, R"("verb":"start","cueId":"a","whenMs":2000,"options":{})"},
        {1000, -1, R"("verb":"seek","cueId":"a","positionMs":300)"}, {3000, -1, R"("verb":"info")"}}},
  };
  for (const Row& row : rows) {
    std::vector<float> cachedSamples;
    for (const bool streamed : {false, true}) {
      auto render = [&](bool early) {
        std::string commands = R"({"verb":"prepare","cueId":"a","filePath":")" + row.file + R"("},)" +
                               R"({"verb":"prepare","cueId":"b","filePath":")" + row.file + R"("})";
        for (const Sent& c : row.commands) {
          const int at = early || c.whenMs < 0 ? c.sentMs : c.whenMs;
          commands += R"(,{"atMs":)" + std::to_string(at) +
                      (c.whenMs >= 0 ? R"(,"whenMs":)" + std::to_string(c.whenMs) : std::string()) + "," + c.body + "}";
        }
        EngineOptions options;
        if (streamed) options.cacheMaxFileBytes = 1;
        return renderHere(dir, R"({"frames":384000,"stopWhenIdle":false,"blockFrames":512,"commands":[)" + commands + "]}",
                          options);
      };
      const std::string what = std::string(row.name) + (streamed ? ", streamed" : ", cached");
      const HereRun early = render(true);
      const HereRun onTime = render(false);
      ASSERT_EQ(early.exitCode, 0) << what;
      ASSERT_EQ(onTime.exitCode, 0) << what;
      ASSERT_EQ(early.wav.samples.size(), onTime.wav.samples.size()) << what;
      size_t firstDifference = 0;
      while (firstDifference < early.wav.samples.size() &&
             early.wav.samples[firstDifference] == onTime.wav.samples[firstDifference]) {
        ++firstDifference;
      }
      EXPECT_EQ(firstDifference, early.wav.samples.size()) << what << ": first differing frame " << firstDifference / 2;
      EXPECT_EQ(eventsByRun(early.summary.get()), eventsByRun(onTime.summary.get())) << what;
      EXPECT_EQ(infoFigures(early.summary.get()), infoFigures(onTime.summary.get())) << what;
      for (const auto& [voices, underruns] : infoFigures(early.summary.get())) EXPECT_EQ(underruns, 0) << what;
      if (streamed) {
        EXPECT_TRUE(early.wav.samples == cachedSamples) << what << ": streamed differs from cached";
      } else {
        cachedSamples = early.wav.samples;
      }
    }
  }
}

// Short files looped, sliced and played at odd rates sound the same whether the cue was decoded
// into the cache or streams from disk, whatever the block length: sample for sample, the same
// events, and never an underrun.
TEST(OfflineStreamedLoops, SoundExactlyAsCachedOnes) {
  test::TempDir dir;
  struct File {
    int64_t frames;
    int32_t rate;
  };
  // Stereo, the channels a fifth apart and out of phase at the file's ends, so every wrap fades.
  auto makeFile = [&](const File& f) {
    const std::string name = dir.file("f" + std::to_string(f.frames) + "-" + std::to_string(f.rate) + ".wav");
    std::vector<float> samples(static_cast<size_t>(f.frames) * 2);
    for (int64_t i = 0; i < f.frames; ++i) {
      samples[static_cast<size_t>(i * 2)] = static_cast<float>(0.5 * std::sin(2 * M_PI * 523.0 * i / f.rate));
      samples[static_cast<size_t>(i * 2 + 1)] = static_cast<float>(0.4 * std::cos(2 * M_PI * 784.0 * i / f.rate));
    }
    test::writeFloatWav(name, f.rate, 2, samples);
    return name;
  };
  struct Case {
    File file;
    const char* options;  // the start request's options
  };
  const Case cases[] = {
      {{500, 48000}, R"({"loopCount":-1})"},
      {{1000, 48000}, R"({"loopCount":-1,"rate":1.3})"},
      {{1000, 44100}, R"({"loopCount":-1})"},
      {{1000, 48000}, R"({"loopCount":-1,"rate":0.7})"},
      {{1500, 48000}, R"({"loopCount":-1,"rate":1.7})"},
      {{2000, 44100}, R"({"startTime":5,"endTime":40,"loopCount":-1,"rate":1.1})"},
      {{3000, 48000}, R"({"startTime":10,"endTime":60,"loopCount":7})"},
      {{5000, 48000}, R"({"startTime":20,"loopCount":-1,"rate":0.9})"},
      {{5000, 44100}, R"({"endTime":100,"loopCount":-1,"rate":1.5})"},
      {{800, 48000}, R"({"rate":0.6})"},
      // Loops ending 30 and 150 frames before the end of the file: the crossfade runs past the end.
      {{2000, 48000}, R"({"endTime":41.0417,"loopCount":-1,"rate":1.9})"},
      {{3000, 44100}, R"({"startTime":3,"endTime":64.626,"loopCount":-1,"rate":0.55})"},
      {{4000, 48000},
       R"({"slices":[{"startTime":5,"endTime":20,"playCount":3},{"startTime":40,"endTime":60,"playCount":2},)"
       R"({"startTime":60,"endTime":83.3,"playCount":-1}]})"},
      {{2500, 44100},
       R"({"rate":1.2,"slices":[{"startTime":30,"endTime":50,"playCount":2},{"startTime":0,"endTime":10,"playCount":1},)"
       R"({"startTime":10,"endTime":56.7,"playCount":-1}]})"},
  };
  const int32_t blocks[] = {64, 512, 1000, 4096};
  for (const Case& c : cases) {
    const std::string file = makeFile(c.file);
    for (int32_t block : blocks) {
      const std::string what = std::to_string(c.file.frames) + " frames at " + std::to_string(c.file.rate) +
                               " " + c.options + ", blocks of " + std::to_string(block);
      expectStreamedAsCached(dir, file, R"({"atMs":1,"verb":"start","cueId":"a","options":)" + std::string(c.options) + "}",
                             30000, block, what);
    }
  }
}

// The same over the formats read by the external decoder and over headers that announce more
// frames than decode (an MP4 track's priming, Matroska's Duration, a file cut short): a streamed
// voice starts, seeks, wraps, counts its passes and ends at the frames a decode from the start
// delivers, as its cached twin does.
TEST(OfflineStreamedLoops, ExternalFormatsAndOverAnnouncedLengthsSoundAsCachedOnes) {
  test::TempDir dir;
  // Three seconds of a chord whose channels differ, so that every jump and wrap fades.
  const auto make = [&](const std::string& name, int32_t rate, int32_t channels, const std::string& codec) {
    const std::string made = dir.file(name);
    const std::string chord = "aevalsrc='0.3*sin(2*PI*440*t)+0.2*sin(2*PI*1234*t)|0.3*sin(2*PI*660*t)+0.1*sin(2*PI*3000*t)'";
    EXPECT_EQ(test::runShell("ffmpeg -nostdin -v error -y -f lavfi -i \"" + chord + ":d=3:s=" + std::to_string(rate) +
                             "\" -ac " + std::to_string(channels) + " " + codec + " '" + made + "'"),
              0);
    return made;
  };
  const std::string cutFlac = make("cut.flac", 48000, 2, "-c:a flac");
  std::vector<unsigned char> bytes = test::readFileBytes(cutFlac);
  bytes.resize(bytes.size() * 2 / 3);  // the header still announces three seconds
  test::writeFileBytes(cutFlac, bytes);
  const std::string files[] = {
      // Without noise substitution, whose noise a decoder started afresh would not repeat.
      make("aac.m4a", 44100, 2, "-c:a aac -aac_pns 0"),
      make("opus.webm", 48000, 2, "-c:a libopus"),
      make("vorbis.mkv", 44100, 1, "-c:a libvorbis"),
      make("flac.mkv", 48000, 2, "-c:a flac"),
      cutFlac,
  };
  const char* const commands[] = {
      // From near the end, three passes to the real end.
      R"({"atMs":1,"verb":"start","cueId":"a","options":{"startTime":1700,"loopCount":2}})",
      // The whole file at an odd rate, again.
      R"({"atMs":1,"verb":"start","cueId":"a","options":{"loopCount":1,"rate":1.3}})",
      // A loop inside the file, from a start between its bounds.
      R"({"atMs":1,"verb":"start","cueId":"a","options":{"startTime":520,"endTime":930.4,"loopCount":3,"rate":0.9}})",
      // Seeks forward, past the real end, and back.
      R"({"atMs":1,"verb":"start","cueId":"a","options":{"loopCount":-1}},)"
      R"({"atMs":200,"verb":"seek","cueId":"a","positionMs":1500},)"
      R"({"atMs":500,"verb":"seek","cueId":"a","positionMs":9000},)"
      R"({"atMs":800,"verb":"seek","cueId":"a","positionMs":333.3})",
  };
  for (const std::string& file : files) {
    for (const char* command : commands) {
      for (int32_t block : {512, 1000}) {
        expectStreamedAsCached(dir, file, command, 4 * 48000, block,
                               file + " " + command + ", blocks of " + std::to_string(block));
      }
    }
  }
}

// A streamed cue whose decoder dies in the middle of the file ends with the decode error, also
// when it reads between frames (a 44.1 kHz file on a 48 kHz output): the last frame the decoder
// gave is where its data ends, whatever length the file was told to have.
TEST(OfflineStreamedLoops, ACueWhoseDecoderDiesEndsWithTheDecodeErrorAtAnyRate) {
  test::TempDir dir;
  const std::string file = dir.file("dying.mkv");
  ASSERT_TRUE(test::formats::ffmpeg("-f lavfi -i sine=f=440:r=44100:d=3 -ac 2 -c:a flac '" + file + "'"));
  const std::string script = R"({"frames":96000,"stopWhenIdle":false,"blockFrames":512,"commands":[)"
                             R"({"verb":"prepare","cueId":"a","filePath":")" + file +
                             R"("},{"atMs":1,"verb":"start","cueId":"a","options":{"loopCount":-1}}]})";
  EngineOptions streaming;
  streaming.cacheMaxFileBytes = 1;
  ASSERT_EQ(renderHere(dir, script, streaming).exitCode, 0) << "the length is told with a working decoder";
  std::string ffmpeg = test::runCapture("command -v ffmpeg");
  ffmpeg.erase(ffmpeg.find_last_not_of('\n') + 1);
  const std::string dying = dir.file("ffmpeg");
  test::formats::writeScript(dying, ffmpeg + " \"$@\" | head -c 40000\nkill -KILL $$");
  test::formats::EnvOverride decoder("OSTREL_FFMPEG", dying);
  const HereRun run = renderHere(dir, script, streaming);
  ASSERT_EQ(run.exitCode, 0);
  std::vector<std::string> ends;
  const cJSON* event = nullptr;
  cJSON_ArrayForEach(event, cJSON_GetObjectItemCaseSensitive(run.summary.get(), "events")) {
    const cJSON* type = cJSON_GetObjectItemCaseSensitive(event, "type");
    if (std::string(type->valuestring) == "error") {
      ends.push_back(cJSON_GetObjectItemCaseSensitive(event, "message")->valuestring);
    } else if (std::string(type->valuestring) == "ended") {
      ends.push_back(cJSON_GetObjectItemCaseSensitive(event, "reason")->valuestring);
    }
  }
  EXPECT_EQ(ends, (std::vector<std::string>{"the decoder stopped before the end of the file", "error"}));
}

// A block length beyond the bound is refused before anything is allocated or written.
TEST_F(OfflineRender, BlockFramesAboveTheBoundAreRefused) {
  struct Case {
    const char* blockFrames;
    int exitCode;
  };
  for (const Case c : {Case{"1e12", 2}, Case{"65537", 2}, Case{"65536", 0}}) {
    const std::string script = dir.file("block.json");
    const std::string text = std::string(R"({"frames":100,"channels":32,"blockFrames":)") + c.blockFrames + "}";
    test::writeFileBytes(script, std::vector<unsigned char>(text.begin(), text.end()));
    const std::string out = dir.file(std::string("block-") + c.blockFrames + ".wav");
    const CommandResult result = test::runProgram({"--offline-render", script, "--out", out});
    EXPECT_EQ(result.exitCode, c.exitCode) << c.blockFrames << result.err;
    if (c.exitCode == 2) {
      EXPECT_EQ(result.err, "offline script blockFrames is above the limit of 65536 frames\n");
      EXPECT_NE(access(out.c_str(), F_OK), 0);
    }
  }
}

} // namespace
} // namespace ku
