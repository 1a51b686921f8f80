// The real program stopping while a request waits on an external decoder that was stopped in the
// middle of its output (SIGSTOP: alive, pipe open, nothing more coming): the engine still ends
// within its drain bound, and no decoder is left behind, stopped and adopted by init.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/format_fixtures.h"
#include "support/media_fixtures.h"
#include "support/socket_engine_test.h"

namespace ku {
namespace {

using namespace std::chrono_literals;

class StoppedDecoderShutdown : public test::SocketEngineTest {
protected:
  void SetUp() override {
    m4a = test::makeFixture(dir.path(), "song.m4a", 48000, 2, 5 * 48000, "-c:a aac -f mp4");
    std::string ffmpeg = test::runCapture("command -v ffmpeg");
    ffmpeg.erase(ffmpeg.find_last_not_of('\n') + 1);
    // A quarter second of the real decoder's output, then the decoder stops itself.
    test::formats::writeScript(decoder, ffmpeg + " \"$@\" | head -c 96000\nkill -STOP $$\nexec sleep 600");
  }

  // The program's decoder once it has stopped itself; -1 when none did within ten seconds.
  pid_t stoppedDecoder() {
    for (int poll = 0; poll < 1000; ++poll) {
      for (const pid_t child : test::childProcessesOf(engine->pid())) {
        if (test::processState(child) == 'T') return child;
      }
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }

  std::string m4a;
  const std::string decoder = dir.file("ffmpeg");
};

// A prepare (on its connection thread) and a loudness scan (on the analysis worker), each waiting
// on the stopped decoder, ended by a signal and by the shutdown verb.
TEST_F(StoppedDecoderShutdown, NoDecoderIsLeftAndTheEngineEndsWithinItsDrain) {
  struct Case {
    const char* request;
    bool bySignal;
  };
  const Case cases[] = {
      {R"({"id":1,"verb":"prepare","cueId":"song","filePath":"M4A"})", true},
      {R"({"id":1,"verb":"loudness","filePath":"M4A"})", false},
  };
  test::formats::EnvOverride decoderOverride("OSTREL_FFMPEG", decoder);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    startEngine({"--backend", "silent"});
    auto waiting = connect();
    std::string request = c.request;
    request.replace(request.find("M4A"), 3, m4a);
    waiting->sendLine(request);
    const pid_t stopped = stoppedDecoder();
    ASSERT_GT(stopped, 0) << "the decoder never stopped itself";

    if (c.bySignal) {
      ASSERT_EQ(kill(engine->pid(), SIGTERM), 0);
    } else {
      auto other = connect();
      EXPECT_EQ(other->request(R"({"id":2,"verb":"shutdown"})", 2), R"({"id":2,"ok":true,"result":{"ok":true}})");
    }
    // The drain waits 5 s for request threads, then gives the decoder up.
    EXPECT_EQ(engine->waitExit(20s), 0) << engine->errorOutput();
    EXPECT_EQ(test::processState(stopped), 0) << "the stopped decoder " << stopped << " outlived the engine";
    engine.reset();
  }
}

} // namespace
} // namespace ku
