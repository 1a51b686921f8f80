// What an external decoder inherits from the real program: with a PulseAudio main device, JACK
// capture devices (a live input and the LTC listener), a capture file, a connected client and the
// socket's lock file open, the decoder holds its pipe and standard input and error, nothing else.

#include <gtest/gtest.h>

#include <fcntl.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/device_test_support.h"
#include "support/engine_process.h"
#include "support/format_fixtures.h"
#include "support/media_fixtures.h"
#include "support/test_support.h"

namespace ku {
namespace {

using namespace std::chrono_literals;

bool startsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// The flags line of /proc/<pid>/fdinfo/<fd>, as a number.
long descriptorFlags(pid_t pid, int fd) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/fdinfo/" + std::to_string(fd));
  const std::string info((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t at = info.find("flags:");
  return at == std::string::npos ? -1 : std::strtol(info.c_str() + at + 6, nullptr, 8);
}

// Named for the PulseAudio fixture it plays into: it runs alone with the other PulseAudio suites.
TEST(DecoderOfAPulseAndJackEngine, HoldsNoDescriptorOfTheEngineButItsPipe) {
  test::requireSoundServer(test::SoundServer::PulseAudio);
  test::requireSoundServer(test::SoundServer::Jack);
  if (::testing::Test::IsSkipped() || ::testing::Test::HasFatalFailure()) return;
  test::TempDir dir;
  const std::string m4a = test::makeFixture(dir.path(), "song.m4a", 48000, 2, 5 * 48000, "-c:a aac -f mp4");
  // A decoder whose only descriptors are its own standard ones: the tail that prepare reads to find
  // the real end (a seek) is two seconds of silence, playback from the start is silence without end.
  const std::string decoder = dir.file("ffmpeg");
  test::formats::writeScript(decoder, "case \"$*\" in *-ss*) exec head -c " + std::to_string(2 * 48000 * 2 * 4) +
                                          " </dev/zero ;; esac\nexec cat </dev/zero");
  test::formats::EnvOverride decoderOverride("OSTREL_FFMPEG", decoder);
  // libjack keeps what it allocated for the process after its last client closed.
  test::formats::EnvOverride leaks("LSAN_OPTIONS", "suppressions=" + std::string(OSTREL_SOURCE_DIR) +
                                                     "/tests/support/device_tests.lsan");
  const std::string socketPath = dir.file("engine.sock");
  const std::string capture = dir.file("capture.wav");
  test::EngineProcess engine(socketPath, {"--backend", "pulseaudio", "--capture", capture,
                                          "--cache-max-file-bytes", "1024"});
  test::LineClient client(socketPath);
  ASSERT_TRUE(client.connected());
  client.readLine();  // the greeting
  // "auto" (live inputs, the LTC listener) takes the JACK server first.
  const std::string input = client.request(R"({"id":1,"verb":"inputOpen","device":"default"})", 1);
  ASSERT_TRUE(startsWith(input, R"({"id":1,"ok":true,)")) << input;
  const std::string listener = client.request(R"({"id":2,"verb":"ltcListen"})", 2);
  ASSERT_TRUE(startsWith(listener, R"({"id":2,"ok":true,)")) << listener;
  const std::string info = client.request(R"({"id":3,"verb":"info"})", 3);
  ASSERT_NE(info.find(R"("backend":"pulseaudio")"), std::string::npos) << info;
  const std::string prepared =
      client.request(R"({"id":4,"verb":"prepare","cueId":"song","filePath":")" + m4a + R"("})", 4);
  ASSERT_TRUE(startsWith(prepared, R"({"id":4,"ok":true,)")) << prepared;
  const std::string started = client.request(R"({"id":5,"verb":"start","cueId":"song","options":{}})", 5);
  ASSERT_TRUE(startsWith(started, R"({"id":5,"ok":true,)")) << started;

  pid_t child = -1;
  for (int poll = 0; poll < 1000 && child < 0; ++poll) {
    for (const pid_t candidate : test::childProcessesOf(engine.pid())) {
      if (test::processName(candidate) == "cat") child = candidate;
    }
    if (child < 0) std::this_thread::sleep_for(10ms);
  }
  ASSERT_GT(child, 0) << "no decoder started";

  // What the engine holds: both servers' connections, its own files and sockets.
  const std::map<int, std::string> engineHolds = test::openDescriptors(engine.pid());
  bool jack = false;
  for (const auto& [fd, target] : engineHolds) {
    jack = jack || startsWith(target, "/dev/shm/jack");
    // The files the engine opens itself are close-on-exec from their opening.
    if (target == capture || target == socketPath + ".lock") {
      EXPECT_NE(descriptorFlags(engine.pid(), fd) & O_CLOEXEC, 0) << target;
    }
  }
  EXPECT_TRUE(jack) << "the JACK devices are not open";

  const std::map<int, std::string> childHolds = test::openDescriptors(child);
  ASSERT_EQ(childHolds.count(1), 1u);
  EXPECT_TRUE(startsWith(childHolds.at(1), "pipe:")) << childHolds.at(1);
  for (const auto& [fd, target] : childHolds) {
    if (fd > 2) ADD_FAILURE() << "the decoder holds the engine's " << fd << " -> " << target;
  }

  EXPECT_EQ(client.request(R"({"id":9,"verb":"shutdown"})", 9), R"({"id":9,"ok":true,"result":{"ok":true}})");
  EXPECT_EQ(engine.waitExit(20s), 0) << engine.errorOutput();
  EXPECT_EQ(test::processState(child), 0) << "the decoder outlived the engine";
}

} // namespace
} // namespace ku
