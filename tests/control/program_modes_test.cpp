// The program's command line through the real binary: every mode, which one wins, the usage text
// and the exit code of each way to end.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "control/wire_declaration.h"
#include "support/engine_process.h"
#include "support/format_fixtures.h"
#include "support/ltc_fixtures.h"
#include "support/test_support.h"

namespace ku {
namespace {

using test::CommandResult;
using test::runProgram;

const std::string kVersionLine = R"({"name":"ostrel-audio","version":"1.0.0","protocol":4})" "\n";

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    out.push_back(text.substr(start, nl - start));
  }
  if (start < text.size()) out.push_back(text.substr(start) + "<no newline>");
  return out;
}

// Standard error without the notice an engine gives where it may not have real-time scheduling
// (which depends on the machine, not on the case).
std::string withoutRealtimeNotice(const std::string& err) {
  std::string kept;
  for (const std::string& line : lines(err)) {
    if (line.find("real-time scheduling is not allowed here") == std::string::npos) kept += line + "\n";
  }
  return kept;
}

// A socket file at `path` that nobody listens on, as an engine killed mid-show leaves behind.
void makeStaleSocket(const std::string& path) {
  const int s = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  close(s);
}

bool isUsage(const std::string& text) {
  const std::vector<std::string> usage = lines(text);
  return usage.size() == 29 && usage.front() == "ostrel-audio 1.0.0" && usage[1] == "usage:" &&
         usage.back() == "  --version";
}

TEST(ProgramModes, UsageErrorsExitWithTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string message;  // the line before the usage text, if any
  };
  const Case cases[] = {
      {{}, ""},
      {{"--socket"}, ""},
      {{"--socket", ""}, ""},
      {{"--frames"}, ""},
      {{"--backend", "silent"}, ""},  // options without a mode
      {{"--bogus"}, "unknown option '--bogus'"},
      {{"--version", "extra"}, "unknown option 'extra'"},
      {{"--channel", "2"}, "unknown option '--channel'"},
      {{"--bogus", "--help"}, "unknown option '--bogus'"},  // parsing stops at the first error
      {{"-H"}, "unknown option '-H'"},
  };
  for (const Case& c : cases) {
    const CommandResult result = runProgram(c.args);
    const std::string shown = c.args.empty() ? "(none)" : c.args.front();
    EXPECT_EQ(result.exitCode, 2) << shown;
    EXPECT_EQ(result.out, "") << shown;
    std::string usage = result.err;
    if (!c.message.empty()) {
      EXPECT_EQ(result.err.rfind(c.message + "\n", 0), 0u) << result.err;
      usage = result.err.substr(std::min(result.err.size(), c.message.size() + 1));
    }
    EXPECT_TRUE(isUsage(usage)) << shown << ":\n" << result.err;
  }
}

TEST(ProgramModes, HelpExitsWithZeroWhereverItStands) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--help"}, {"-h"}, {"--protocol", "-h"}, {"--help", "--bogus"}, {"--socket", "/nonexistent/s", "--help"}}) {
    const CommandResult result = runProgram(args);
    EXPECT_EQ(result.exitCode, 0) << args.front();
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(isUsage(result.err)) << result.err;
  }
}

TEST(ProgramModes, PrintingModesAndWhichOneWins) {
  const std::string declaration = wireDeclarationJson() + "\n";
  test::TempDir dir;
  const std::string script = dir.file("s.json");
  test::writeFileBytes(script, {'{', '}'});
  struct Case {
    std::vector<std::string> args;
    std::string out;  // "summary": an offline summary
  };
  const Case cases[] = {
      {{"--protocol"}, declaration},
      {{"--version"}, kVersionLine},
      {{"--protocol", "--version"}, declaration},
      {{"--version", "--protocol"}, declaration},
      {{"--version", "--offline-render", dir.file("missing.json")}, kVersionLine},
      {{"--list-devices", "--version", "--socket", dir.file("never.sock")}, kVersionLine},
      // A value option takes the next argument whatever it looks like.
      {{"--out", "--help", "--version"}, kVersionLine},
      {{"--offline-render", script, "--frames", "64", "--out", dir.file("o.wav"), "--list-devices"}, "summary"},
  };
  for (const Case& c : cases) {
    const CommandResult result = runProgram(c.args);
    EXPECT_EQ(result.exitCode, 0) << c.args.front() << " " << result.err;
    if (c.out == "summary") {
      EXPECT_EQ(result.out.rfind(R"({"ok":true,"backend":"offline",)", 0), 0u) << result.out;
    } else {
      EXPECT_EQ(result.out, c.out) << c.args.front();
    }
  }
  EXPECT_FALSE(test::readFileBytes(dir.file("o.wav")).empty());
  EXPECT_TRUE(test::readFileBytes(dir.file("offline.wav")).empty());  // --out was given
}

TEST(ProgramModes, OfflineOutDefaultsToOfflineWavInTheWorkingFolder) {
  test::TempDir dir;
  const std::string command = "cd " + dir.path() + " && echo '{}' > s.json && " + test::binaryPath() +
                              " --offline-render s.json --frames 64 --out '' >/dev/null";
  EXPECT_EQ(test::runShell(command), 0);
  EXPECT_GT(test::readFileBytes(dir.file("offline.wav")).size(), 44u);
}

TEST(ProgramModes, StartFailuresExitWithThree) {
  test::TempDir dir;
  const std::string longPath = dir.path() + "/" + std::string(103 - dir.path().size() - 1, 's');
  ASSERT_EQ(longPath.size(), 103u);
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"--list-devices", "--backend", "silent"},
       "cannot enumerate devices: device enumeration is unavailable with the silent backend\n"},
      {{"--socket", longPath + "x", "--backend", "silent"}, "audio socket path is too long\n"},
      {{"--socket", dir.file("no/such/dir/s.sock"), "--backend", "silent"},
       "cannot bind audio socket " + dir.file("no/such/dir/s.sock") + "\n"},
  };
  for (const Case& c : cases) {
    const CommandResult result = runProgram(c.args);
    EXPECT_EQ(result.exitCode, 3) << c.err;
    EXPECT_EQ(withoutRealtimeNotice(result.err), c.err);
    EXPECT_EQ(result.out, "");
  }
  const CommandResult refused = runProgram({"--socket", dir.file("s.sock"), "--backend", "asio"});
  EXPECT_EQ(refused.exitCode, 3);
  EXPECT_EQ(refused.err.rfind("audio engine failed to start: ", 0), 0u) << refused.err;
  EXPECT_EQ(refused.err.substr(refused.err.size() - 10), " (device)\n") << refused.err;

  // The longest path that binds.
  test::EngineProcess engine(longPath, {"--backend", "silent"});
  test::LineClient client(longPath);
  EXPECT_EQ(client.request(R"({"id":1,"verb":"shutdown"})", 1), R"({"id":1,"ok":true,"result":{"ok":true}})");
  EXPECT_EQ(engine.waitExit(std::chrono::seconds(20)), 0);
}

// Only a stale socket at the path is replaced; anything else there is left as it was and the
// engine refuses to start.
TEST(ProgramModes, SocketPathHoldingAnythingButAStaleSocketIsRefused) {
  test::TempDir dir;
  const std::string file = dir.file("show.txt");
  test::writeFileBytes(file, {'c', 'u', 'e', 's'});
  const std::string folder = dir.file("folder");
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  const std::string dangling = dir.file("dangling.sock");
  ASSERT_EQ(symlink(dir.file("nowhere").c_str(), dangling.c_str()), 0);
  const std::string live = dir.file("live.sock");
  test::EngineProcess first(live, {"--backend", "silent"});
  test::LineClient firstClient(live);
  ASSERT_EQ(firstClient.readLine(), greetingLine(4));

  struct Case {
    std::string path;
    std::string err;
  };
  const Case cases[] = {
      {file, "cannot bind audio socket " + file + ": the path exists and is not a socket\n"},
      {folder, "cannot bind audio socket " + folder + ": the path exists and is not a socket\n"},
      {dangling, "cannot bind audio socket " + dangling + ": the path exists and is not a socket\n"},
      {live, "another engine is listening on " + live + "\n"},
  };
  for (const Case& c : cases) {
    const CommandResult result = runProgram({"--socket", c.path, "--backend", "silent"});
    EXPECT_EQ(result.exitCode, 3) << c.path;
    EXPECT_EQ(withoutRealtimeNotice(result.err), c.err);
  }
  EXPECT_EQ(test::readFileBytes(file), (std::vector<unsigned char>{'c', 'u', 'e', 's'}));
  struct stat info {};
  EXPECT_EQ(stat(folder.c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  EXPECT_EQ(lstat(dangling.c_str(), &info), 0);
  EXPECT_TRUE(S_ISLNK(info.st_mode));
  // The first engine keeps its client and its path.
  EXPECT_EQ(firstClient.request(R"({"id":1,"verb":"clock"})", 1).rfind(R"({"id":1,"ok":true,)", 0), 0u);
  test::LineClient another(live);
  EXPECT_EQ(another.readLine(), greetingLine(4));

  // A socket nobody listens on any more is replaced.
  const std::string stale = dir.file("stale.sock");
  ASSERT_NO_FATAL_FAILURE(makeStaleSocket(stale));
  test::EngineProcess engine(stale, {"--backend", "silent"});
  test::LineClient client(stale);
  EXPECT_EQ(client.readLine(), greetingLine(4));
  EXPECT_EQ(client.request(R"({"id":1,"verb":"shutdown"})", 1), R"({"id":1,"ok":true,"result":{"ok":true}})");
  EXPECT_EQ(engine.waitExit(std::chrono::seconds(20)), 0);
}

// Two engines started together on one stale socket path: exactly one listens, the other exits with
// 3 and says why. Each engine's listen waits a moment after its bind (a preloaded listen), which is
// when the second engine used to take the first one's fresh socket for a stale one and replace it.
TEST(ProgramModes, OfTwoEnginesStartedTogetherOnOneStalePathExactlyOneListens) {
  test::TempDir dir;
  const std::string path = dir.file("shared.sock");
  ASSERT_NO_FATAL_FAILURE(makeStaleSocket(path));
  const char* asanOptions = std::getenv("ASAN_OPTIONS");
  // The sanitizer runtime must otherwise come first among the program's libraries.
  test::formats::EnvOverride sanitizer(
      "ASAN_OPTIONS", std::string(asanOptions != nullptr ? asanOptions : "") + ":verify_asan_link_order=0");
  test::formats::EnvOverride preload("LD_PRELOAD", std::string(OSTREL_SLOW_LISTEN));
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    std::unique_ptr<test::EngineProcess> engines[2];
    for (auto& engine : engines) engine = std::make_unique<test::EngineProcess>(path, std::vector<std::string>{"--backend", "silent"});
    int refused = -1;
    for (int poll = 0; poll < 2000 && refused < 0; ++poll) {
      for (int i = 0; i < 2 && refused < 0; ++i) {
        if (engines[i]->waitExit(std::chrono::milliseconds(5)) != -1) refused = i;
      }
    }
    ASSERT_NE(refused, -1) << "neither engine gave up: both listen";
    EXPECT_EQ(engines[refused]->waitExit(std::chrono::seconds(0)), 3);
    const std::string err = engines[refused]->errorOutput();
    EXPECT_NE(err.find("another engine is listening on " + path + "\n"), std::string::npos) << err;
    EXPECT_EQ(err.find("] listening on"), std::string::npos) << err;

    test::EngineProcess& listening = *engines[1 - refused];
    test::LineClient client(path);
    EXPECT_EQ(client.readLine(), greetingLine(4));
    // The shutdown leaves the socket file behind, stale, for the next round.
    EXPECT_EQ(client.request(R"({"id":1,"verb":"shutdown"})", 1), R"({"id":1,"ok":true,"result":{"ok":true}})");
    EXPECT_EQ(listening.waitExit(std::chrono::seconds(20)), 0);
    struct stat info {};
    EXPECT_EQ(lstat(path.c_str(), &info), 0);
    EXPECT_NE(lstat((path + ".lock").c_str(), &info), 0) << "the lock file goes with its engine";
  }
}

TEST(ProgramModes, LtcDecodeTakesItsArgumentsFromFixedPlaces) {
  test::TempDir dir;
  const std::string mono = dir.file("mono.wav");
  const int64_t samples = test::ltcFrameSamples(kLtc25, 10, 48000);
  test::writeLtcWav(mono, kLtc25, 250, samples, 48000);
  // The same timecode on the second channel of a stereo file, silence on the first.
  const std::vector<float> ltc = test::renderLtc(kLtc25, 250, samples, 48000);
  std::vector<float> stereo(ltc.size() * 2, 0.0f);
  for (size_t i = 0; i < ltc.size(); ++i) stereo[2 * i + 1] = ltc[i];
  const std::string twoChannels = dir.file("stereo.wav");
  test::writeFloatWav(twoChannels, 48000, 2, stereo);

  const std::string someFrame = R"({"hours":0,"minutes":0,"seconds":10,"frames":5,"dropFrame":false,"reverse":false,)";
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    std::string outStart;
    bool frames;  // whether decoded frames are expected
  };
  const Case cases[] = {
      {{"--ltc-decode", mono}, 0, R"({"ok":true,"sampleRate":48000,"frames":[)", true},
      {{"--ltc-decode", twoChannels, "--channel", "1"}, 0, R"({"ok":true,"sampleRate":48000,"frames":[)", true},
      {{"--ltc-decode", twoChannels}, 0, R"({"ok":true,"sampleRate":48000,"frames":[]})", false},
      // --channel counts only as the third argument; anything else after the path is ignored.
      {{"--ltc-decode", twoChannels, "--socket", "s", "--channel", "1"}, 0, R"({"ok":true,"sampleRate":48000,"frames":[]})", false},
      {{"--ltc-decode", mono, "--bogus"}, 0, R"({"ok":true,)", true},
      {{"--ltc-decode", mono, "--channel", "1"}, 1, R"({"ok":false,"error":")", false},
      {{"--ltc-decode", dir.file("missing.wav")}, 1, R"({"ok":false,"error":")", false},
  };
  for (const Case& c : cases) {
    const CommandResult result = runProgram(c.args);
    std::string shown;
    for (const std::string& a : c.args) shown += a + " ";
    EXPECT_EQ(result.exitCode, c.exitCode) << shown;
    EXPECT_EQ(result.out.rfind(c.outStart, 0), 0u) << shown << result.out;
    EXPECT_EQ(result.out.find(someFrame) != std::string::npos, c.frames) << shown << result.out;
    EXPECT_EQ(std::count(result.out.begin(), result.out.end(), '\n'), 1) << shown;
  }
  // With only one argument the decode mode does not apply.
  const CommandResult alone = runProgram({"--ltc-decode"});
  EXPECT_EQ(alone.exitCode, 2);
  EXPECT_EQ(alone.err.rfind("unknown option '--ltc-decode'\n", 0), 0u);
}

} // namespace
} // namespace ku
