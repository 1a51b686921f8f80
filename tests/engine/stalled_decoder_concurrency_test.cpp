// An external decoder that hangs in the middle of a streamed file must cost only its own cue: the
// background thread that refills every stream also acknowledges every command and delivers every
// event, so it may never wait on that decoder's pipe.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "engine/engine.h"
#include "media/ffmpeg_pipe_source.h"
#include "support/device_test_support.h"
#include "support/format_fixtures.h"
#include "support/media_fixtures.h"
#include "support/test_support.h"

namespace ku {
namespace {

// A silent engine where everything streams, a 30 s M4A file and a short WAV file, and an external
// decoder script that the engine runs in place of ffmpeg (`ffmpeg` is the real one).
class StalledDecoder : public ::testing::Test {
protected:
  void SetUp() override {
    m4a = test::makeFixture(dir.path(), "long.m4a", 48000, 2, 30 * 48000, "-c:a aac -f mp4");
    test::writeFloatWav(wav, 48000, 2, test::sine(48000, 2, 5.0, 440.0, 0.25));
    ffmpeg = test::runCapture("command -v ffmpeg");
    ffmpeg.erase(ffmpeg.find_last_not_of('\n') + 1);
    engine.setEventCallback(recorder.callback());
  }
  void TearDown() override { engine.stop(); }

  // Starts the engine, prepares the M4A file as `cueId` (the real decoder tells its length, which
  // is remembered for the file), then makes `script` the decoder that the cue plays through.
  void startWithDecoder(const std::string& script, const char* cueId) {
    EngineOptions options;
    options.backend = "silent";
    options.cacheMaxFileBytes = 1024;  // everything streams
    EngineError error;
    ASSERT_TRUE(engine.start(options, error)) << error.message;
    PrepareDTO prepared;
    ASSERT_TRUE(engine.cues().prepare(cueId, m4a, prepared, error)) << error.message;
    ASSERT_TRUE(prepared.streaming);
    test::formats::writeScript(decoder, script);
    decoderOverride.emplace("OSTREL_FFMPEG", decoder);
  }

  // Starts the stalled cue: the engine answers meanwhile, and the cue ends with the decode error
  // once the decoder is given up, which is killed and reaped.
  void expectTheStalledCueEnds() {
    EngineError error;
    StartResultDTO started;
    ASSERT_TRUE(engine.cues().startCue("stalled", 0, StartOptions{}, started, error)) << error.message;
    // Long enough for the background thread to have drained what the decoder gave and to be
    // asking it for more.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    expectTheEngineAnswers();

    ASSERT_TRUE(recorder.waitFor(kEventError, "decode", FfmpegPipeSource::kStallTimeoutMs + 20000.0));
    bool found = false;
    for (const Event& event : recorder.events()) {
      if (event.type != kEventError || std::string(event.code) != "decode") continue;
      found = true;
      EXPECT_STREQ(event.cueId, "stalled");
      EXPECT_STREQ(event.message, "the decoder stopped before the end of the file");
    }
    EXPECT_TRUE(found);
    engine.stop();
    EXPECT_TRUE(test::formats::childProcesses().empty()) << "the stalled decoder was killed and reaped";
  }

  // Another cue prepared, started and stopped: each step needs the background thread, and none
  // may wait for the stalled decoder to be given up.
  void expectTheEngineAnswers() {
    EngineError error;
    PrepareDTO prepared;
    StartResultDTO started;
    const auto before = std::chrono::steady_clock::now();
    ASSERT_TRUE(engine.cues().prepare("other", wav, prepared, error)) << error.message;
    ASSERT_TRUE(engine.cues().startCue("other", 0, StartOptions{}, started, error)) << error.message;
    CommandResultDTO stopped;
    ASSERT_TRUE(engine.cues().stopCue("other", 0, 0, stopped, error)) << error.message;
    EXPECT_TRUE(stopped.applied);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - before).count();
    EXPECT_LT(seconds, static_cast<double>(FfmpegPipeSource::kStallTimeoutMs) / 1000.0)
        << "the commands waited for the stall to be given up";
  }

  test::TempDir dir;
  std::string m4a;
  const std::string wav = dir.file("other.wav");
  const std::string decoder = dir.file("ffmpeg");
  std::string ffmpeg;
  std::optional<test::formats::EnvOverride> decoderOverride;
  Engine engine;
  test::EventRecorder recorder;
};

TEST_F(StalledDecoder, TheEngineKeepsAnsweringAndTheStalledCueEndsWithADecodeError) {
  // Passes the first 0.5 s of the real decoder's output on, then hangs with the pipe still open.
  ASSERT_NO_FATAL_FAILURE(startWithDecoder(ffmpeg + " \"$@\" | head -c 192000\nexec sleep 600", "stalled"));
  expectTheStalledCueEnds();
}

// One that passes the first 0.5 s on and then a frame every three seconds is never silent for long,
// but delivers far less than a second of audio in ten seconds of being waited on.
TEST_F(StalledDecoder, ATricklingDecoderEndsItsCueLikeAStalledOne) {
  ASSERT_NO_FATAL_FAILURE(startWithDecoder(
      ffmpeg + " \"$@\" | { head -c 192000; while dd bs=8 count=1 status=none; do sleep 3; done; }", "stalled"));
  expectTheStalledCueEnds();
}

// A decoder that stalls before the start has its first quarter second: the start waits for it no
// longer than the stall bound, and the cue then ends with the decode error.
TEST_F(StalledDecoder, AStartEndsWhenTheDecoderStallsBeforeTheCueCanBegin) {
  // Passes 1000 frames on (the opening's first frame among them), then hangs.
  ASSERT_NO_FATAL_FAILURE(startWithDecoder(ffmpeg + " \"$@\" | head -c 8000\nexec sleep 600", "stalled"));
  EngineError error;
  StartResultDTO started;
  std::thread start([&] { engine.cues().startCue("stalled", 0, StartOptions{}, started, error); });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  expectTheEngineAnswers();
  EXPECT_TRUE(recorder.waitFor(kEventError, "decode", FfmpegPipeSource::kStallTimeoutMs + 20000.0))
      << "the start still waits for the stalled decoder";
  start.join();
}

// The pads that hold a jump's target are read by a second decoder, started at the target: that one
// may stall too, while the cue's own decoder keeps going.
TEST_F(StalledDecoder, AStalledDecoderFillingAJumpTargetStopsNothingElse) {
  // A decoder started at a position (-ss) passes 0.5 s on and hangs; one from the start plays.
  ASSERT_NO_FATAL_FAILURE(startWithDecoder("case \" $* \" in\n  *' -ss '*) " + ffmpeg +
                                               " \"$@\" | head -c 192000; exec sleep 600 ;;\n  *) exec " + ffmpeg +
                                               " \"$@\" ;;\nesac",
                                           "jumping"));
  EngineError error;
  // One second from the start, then one second from 20 s: the ring does not reach that far, so a
  // pad is read from 20 s on by a decoder of its own.
  StartOptions options;
  options.sliceCount = 2;
  options.slices[0] = {0.0, 1000.0, 1};
  options.slices[1] = {20000.0, 21000.0, 1};
  StartResultDTO started;
  ASSERT_TRUE(engine.cues().startCue("jumping", 0, options, started, error)) << error.message;
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  expectTheEngineAnswers();
}

} // namespace
} // namespace ku
