// An external decoder that hangs in the middle of a streamed file must cost only its own cue: the
// background thread that refills every stream also acknowledges every command and delivers every
// event, so it may never wait on that decoder's pipe.

#include <gtest/gtest.h>

#include <chrono>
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

TEST(StalledDecoder, TheEngineKeepsAnsweringAndTheStalledCueEndsWithADecodeError) {
  test::TempDir dir;
  const std::string m4a = test::makeFixture(dir.path(), "long.m4a", 48000, 2, 30 * 48000, "-c:a aac -f mp4");
  const std::string wav = dir.file("other.wav");
  test::writeFloatWav(wav, 48000, 2, test::sine(48000, 2, 5.0, 440.0, 0.25));
  std::string ffmpeg = test::runCapture("command -v ffmpeg");
  ffmpeg.erase(ffmpeg.find_last_not_of('\n') + 1);
  // Passes the first 0.5 s of the real decoder's output on, then hangs with the pipe still open.
  const std::string stalling = dir.file("ffmpeg");
  test::formats::writeScript(stalling, ffmpeg + " \"$@\" | head -c 192000\nexec sleep 600");
  test::formats::EnvOverride decoder("OSTREL_FFMPEG", stalling);

  Engine engine;
  test::EventRecorder recorder;
  engine.setEventCallback(recorder.callback());
  EngineOptions options;
  options.backend = "silent";
  options.cacheMaxFileBytes = 1024;  // everything streams
  EngineError error;
  ASSERT_TRUE(engine.start(options, error)) << error.message;
  PrepareDTO prepared;
  ASSERT_TRUE(engine.prepare("stalled", m4a, prepared, error)) << error.message;
  ASSERT_TRUE(prepared.streaming);
  StartResultDTO started;
  ASSERT_TRUE(engine.startCue("stalled", 0, StartOptions{}, started, error)) << error.message;
  // Long enough for the background thread to have drained what the decoder gave and to be
  // asking it for more.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));

  const auto before = std::chrono::steady_clock::now();
  ASSERT_TRUE(engine.prepare("other", wav, prepared, error)) << error.message;
  ASSERT_TRUE(engine.startCue("other", 0, StartOptions{}, started, error)) << error.message;
  CommandResultDTO stopped;
  ASSERT_TRUE(engine.stopCue("other", 0, 0, stopped, error)) << error.message;
  EXPECT_TRUE(stopped.applied);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - before).count();
  EXPECT_LT(seconds, static_cast<double>(FfmpegPipeSource::kStallTimeoutMs) / 1000.0)
      << "the commands waited for the stall to be given up";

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

} // namespace
} // namespace ku
