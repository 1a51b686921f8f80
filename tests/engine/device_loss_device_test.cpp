// Device losses against real servers of each test's own: a JACK server frozen under a playing
// cue, a PulseAudio server killed under a playing cue, under a timecode generator and under the
// capture streams of a silent engine, a source removed under a live input. Whatever the server
// does, the engine reports the loss and ends the voices in time, its verbs answer during the
// outage, and a configure brings the device back once the server is.
//
// Bounds are generous for a loaded machine; the faults they catch take as long as the outage.

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "engine/engine.h"
#include "timecode/ltc_file.h"
#include "support/device_test_support.h"
#include "support/ltc_fixtures.h"
#include "support/pulse_sinks.h"
#include "support/test_support.h"

namespace ku {
namespace {

// The error event, the ended events and the panic must all come well inside an outage this long.
constexpr double kOutageMs = 6000.0;
constexpr double kLossBoundMs = 3000.0;
// What a verb may take while the server is gone.
constexpr double kVerbBoundMs = 500.0;

double timedMs(const std::function<void()>& work) {
  const double t0 = steadyNowMs();
  work();
  return steadyNowMs() - t0;
}

// The device renders `frames` more frames (a null sink takes them in bursts).
bool rendering(Engine& engine, uint64_t frames = 4800) {
  const uint64_t frames0 = engine.renderedFrames();
  return test::waitUntil([&] { return engine.renderedFrames() >= frames0 + frames; }, 15000);
}

void startSine(Engine& engine, const test::TempDir& dir, const std::string& cueId) {
  const std::string path = dir.file(cueId + ".wav");
  test::writeFloatWav(path, 48000, 2, test::sine(48000, 2, 30.0, 1000.0, 0.5));
  PrepareDTO prepared;
  EngineError error;
  ASSERT_TRUE(engine.cues().prepare(cueId, path, prepared, error)) << error.message;
  auto options = std::make_unique<StartOptions>();
  StartResultDTO started;
  ASSERT_TRUE(engine.cues().startCue(cueId, 0, *options, started, error)) << error.message;
}

// After a loss at `lostAt`: one "device" error, the cue's end as device-lost and the panic, each
// within the bound.
void expectLossReported(test::EventRecorder& events, double lostAt) {
  ASSERT_TRUE(events.waitFor(kEventError, "device", kLossBoundMs)) << "no device error event";
  ASSERT_TRUE(events.waitFor(kEventEnded, "", kLossBoundMs)) << "the cue never ended";
  ASSERT_TRUE(events.waitFor(kEventPanic, "", kLossBoundMs)) << "no panic event";
  EXPECT_LT(steadyNowMs() - lostAt, kLossBoundMs);
  int errors = 0;
  for (const Event& e : events.events()) {
    if (e.type == kEventError) ++errors;
    if (e.type == kEventEnded) {
      EXPECT_EQ(e.reason, kEndDeviceLost) << e.cueId;
    }
  }
  EXPECT_EQ(errors, 1);
}

// What the info verb reads of the device, and the device list; both must answer while the server
// is gone (the list may fail, quickly).
void expectVerbsAnswer(Engine& engine) {
  const double info = timedMs([&] { EXPECT_TRUE(engine.routing().mainDevice().currentFigures().has_value()); });
  EXPECT_LT(info, kVerbBoundMs) << "info waited for the server";
  std::vector<MainDevice::DeviceDTO> list;
  EngineError error;
  const double devices = timedMs([&] { engine.routing().mainDevice().list(list, error); });
  EXPECT_LT(devices, kVerbBoundMs) << "devices waited for the server";
}

TEST(JackLossTest, AFrozenServerEndsTheCueWhileVerbsAnswerAndConfigureBringsItBack) {
  const std::string name = "ostrel-freeze-" + std::to_string(getpid());
  std::string why;
  if (!test::startJackServer(name, why)) {
    test::stopJackServer(name);
    test::skipOrFail(why);
    return;
  }
  struct Server {
    std::string name;
    ~Server() {
      test::freezeJackServer(name, false);
      test::stopJackServer(name);
    }
  } server{name};
  test::ScopedEnv env;
  env.set("JACK_DEFAULT_SERVER", name);
  test::TempDir dir;
  test::EventRecorder events;
  Engine engine;
  engine.setEventCallback(events.callback());
  EngineOptions options;
  options.backend = "jack";
  EngineError error;
  ASSERT_TRUE(engine.start(options, error)) << error.message;
  startSine(engine, dir, "frozen");
  ASSERT_TRUE(rendering(engine));

  test::freezeJackServer(name, true);
  const double frozenAt = steadyNowMs();
  expectLossReported(events, frozenAt);
  expectVerbsAnswer(engine);
  ASSERT_LT(steadyNowMs() - frozenAt, kOutageMs) << "the checks above outlasted the freeze";
  std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(kOutageMs - (steadyNowMs() - frozenAt))));

  test::freezeJackServer(name, false);
  ASSERT_TRUE(engine.routing().mainDevice().configure(MainDevice::DeviceRequest{}, error)) << error.message;
  EXPECT_TRUE(rendering(engine));
  engine.stop();
}

class PulseLossTest : public ::testing::Test {
protected:
  void SetUp() override {
    // Clients of this test's server only; "auto" skips JACK.
    env.set("JACK_DEFAULT_SERVER", "ostrel-no-such-server");
    env.set("JACK_NO_START_SERVER", "1");
    std::string why;
    if (!server.start(why)) {
      test::skipOrFail(why);
      return;
    }
    env.set("PULSE_SERVER", server.address());
    engine.setEventCallback(events.callback());
  }

  test::ScopedEnv env;
  test::PulseServer server{"loss"};
  test::TempDir dir;
  test::EventRecorder events;
  Engine engine;
};

TEST_F(PulseLossTest, AKilledServerEndsTheCueAndConfigureAfterItsReturnReopens) {
  EngineOptions options;
  options.backend = "pulseaudio";
  options.bufferFrames = 2048;
  EngineError error;
  ASSERT_TRUE(engine.start(options, error)) << error.message;
  startSine(engine, dir, "killed");
  ASSERT_TRUE(rendering(engine));

  server.kill();
  expectLossReported(events, steadyNowMs());
  expectVerbsAnswer(engine);
  // Both the open and the rollback fail while the server is away; neither may leave configure
  // refusing for good.
  EXPECT_FALSE(engine.routing().mainDevice().configure(MainDevice::DeviceRequest{}, error));
  EXPECT_FALSE(error.message.empty());

  std::string why;
  ASSERT_TRUE(server.start(why)) << why;
  ASSERT_TRUE(engine.routing().mainDevice().configure(MainDevice::DeviceRequest{}, error)) << error.message;
  EXPECT_TRUE(engine.routing().mainDevice().isRunning());
  EXPECT_TRUE(rendering(engine));
  engine.stop();
}

// A timecode generator is a voice of the main output: the loss stops it as it ends the cues, so
// ltcStatus lists it no more, and the reopened device plays no timecode until the host starts it
// again. The capture tee records the whole session in one file: no frame of the first voice may
// end in it after the point of the loss, and the new start's frames follow.
TEST_F(PulseLossTest, AKilledServerStopsTheGeneratorUntilTheHostStartsItAgain) {
  constexpr int64_t kNewStartFrame = 90000;  // 01:00:00:00 at 25 fps: the first voice never gets there
  EngineOptions options;
  options.backend = "pulseaudio";
  options.bufferFrames = 2048;
  options.capturePath = dir.file("mix.wav");
  EngineError error;
  ASSERT_TRUE(engine.start(options, error)) << error.message;
  double atMs = 0.0;
  ASSERT_TRUE(engine.timecode().ltcStart("tc", "25", 0, 0, -12.0, atMs, error)) << error.message;
  ASSERT_TRUE(rendering(engine));
  ASSERT_EQ(engine.timecode().ltcStatus().size(), 1u);

  server.kill();
  ASSERT_TRUE(events.waitFor(kEventPanic, "", kLossBoundMs)) << "no panic event";
  EXPECT_TRUE(engine.timecode().ltcStatus().empty()) << "ltcStatus lists the generator through the loss";
  // Nothing renders from here to the reopen; the tee, begun with the session, holds no more frames.
  const uint64_t lostAt = engine.renderedFrames();

  std::string why;
  ASSERT_TRUE(server.start(why)) << why;
  ASSERT_TRUE(engine.routing().mainDevice().configure(MainDevice::DeviceRequest{}, error)) << error.message;
  EXPECT_TRUE(engine.timecode().ltcStatus().empty());
  ASSERT_TRUE(rendering(engine, 48000));  // a second that a voice left over would fill with frames
  ASSERT_TRUE(engine.timecode().ltcStart("tc", "25", 0, kNewStartFrame, -12.0, atMs, error)) << error.message;
  ASSERT_TRUE(rendering(engine, 48000));
  engine.stop();

  std::vector<LtcDecoded> frames;
  int32_t rate = 0;
  std::string text;
  ASSERT_TRUE(ltcDecodeFile(options.capturePath, 0, frames, rate, text)) << text;
  int late = 0;
  int heard = 0;
  for (const LtcDecoded& frame : frames) {
    if (test::ltcFramesFromFields(frame.fields, kLtc25) >= kNewStartFrame) {
      ++heard;
    } else if (frame.endSample > static_cast<int64_t>(lostAt)) {
      ++late;
    }
  }
  EXPECT_EQ(late, 0) << "the generator started before the loss plays after the reopen";
  EXPECT_GT(heard, 0) << "the new start is not heard";
}

TEST_F(PulseLossTest, AKilledServerUnderTheCaptureStreamsOfASilentEngine) {
  EngineOptions options;
  options.backend = "silent";
  EngineError error;
  ASSERT_TRUE(engine.start(options, error)) << error.message;
  const std::string monitor = "ostrel_b.monitor";  // one of the two sinks' monitors, which are named alike
  InputOpenOptions input;
  input.device = monitor;
  InputFeedStatus status;
  ASSERT_TRUE(engine.routing().openInput(input, status, error)) << error.message;
  ASSERT_TRUE(status.running);
  std::string text;
  ASSERT_TRUE(engine.timecode().listener().listen(monitor, 0, text)) << text;

  server.kill();
  EXPECT_TRUE(test::waitUntil([&] { return !engine.routing().inputStatus().at(0).running; }, kLossBoundMs))
      << "the live input still reads running";
  EXPECT_TRUE(test::waitUntil([&] { return !engine.timecode().listener().isListening(); }, kLossBoundMs))
      << "the listener still reads listening";
  EXPECT_NE(engine.timecode().listener().description().find("stopped"), std::string::npos) << engine.timecode().listener().description();
  EXPECT_TRUE(engine.isRunning());
  EXPECT_TRUE(rendering(engine)) << "the silent clock stopped with the server";

  // Both open again once the server is back.
  std::string why;
  ASSERT_TRUE(server.start(why)) << why;
  ASSERT_TRUE(engine.routing().openInput(input, status, error)) << error.message;
  EXPECT_TRUE(status.running);
  EXPECT_TRUE(engine.timecode().listener().listen(monitor, 0, text)) << text;
  EXPECT_TRUE(engine.timecode().listener().isListening());
  engine.stop();
}

// On the fixture's server, with a sink of the test's own: PulseAudio would move the capture stream
// to another source; the input must stop instead.
class PulseSourceLossTest : public test::PulseFirstTest {};

TEST_F(PulseSourceLossTest, ALiveInputWhoseSourceGoesAwayStopsInsteadOfMoving) {
  if (IsSkipped() || HasFatalFailure()) return;
  test::PulseSink sink("gone");
  ASSERT_TRUE(sink.loaded()) << "pactl could not load a null sink";
  Engine engine;
  EngineOptions options;
  options.backend = "silent";
  EngineError error;
  ASSERT_TRUE(engine.start(options, error)) << error.message;
  InputOpenOptions input;
  input.device = sink.monitor();
  InputFeedStatus status;
  ASSERT_TRUE(engine.routing().openInput(input, status, error)) << error.message;
  ASSERT_TRUE(test::waitUntil([&] { return engine.routing().inputStatus().at(0).capturedFrames > 4800; }, 5000));
  std::string text;
  ASSERT_TRUE(engine.timecode().listener().listen(sink.monitor(), 0, text)) << text;

  sink.unload();
  EXPECT_TRUE(test::waitUntil([&] { return !engine.routing().inputStatus().at(0).running; }, kLossBoundMs))
      << "the live input still reads running";
  EXPECT_TRUE(test::waitUntil([&] { return !engine.timecode().listener().isListening(); }, kLossBoundMs))
      << "the listener still reads listening";
  const uint64_t captured = engine.routing().inputStatus().at(0).capturedFrames;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(engine.routing().inputStatus().at(0).capturedFrames, captured) << "the input goes on capturing elsewhere";
  engine.stop();
}

} // namespace
} // namespace ku
