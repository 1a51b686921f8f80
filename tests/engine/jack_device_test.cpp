// The main device on a real JACK server (dummy driver, 48 kHz, 512-frame periods, 8 playback
// ports): start, list, pace, reconfigure, and surviving the server being killed.

#include <algorithm>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "common/clock.h"
#include "backend/audio_backend.h"
#include "backend/capture_device.h"
#include "backend/device_work.h"
#include "engine/engine.h"
#include "support/audio_core_probe.h"
#include "support/device_test_support.h"
#include "support/test_support.h"
#include "support/mixer_probe.h"

namespace ku {
namespace {

class JackDeviceTest : public ::testing::Test {
protected:
  void SetUp() override { test::requireSoundServer(test::SoundServer::Jack); }

  static EngineOptions jackOptions() {
    EngineOptions options;
    options.backend = "jack";
    return options;
  }

  // Frames the engine renders per second of wall time, over about a second.
  static double renderRate(Engine& engine) {
    const uint64_t frames0 = engine.renderedFrames();
    const double t0 = steadyNowMs();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    return static_cast<double>(engine.renderedFrames() - frames0) * 1000.0 / (steadyNowMs() - t0);
  }

  static bool rendering(Engine& engine) {
    const uint64_t frames0 = engine.renderedFrames();
    return test::waitUntil([&] { return engine.renderedFrames() >= frames0 + 4800; }, 5000);
  }
};

TEST_F(JackDeviceTest, StartsListsAndPlaysAtTheServersPace) {
  Engine engine;
  EngineError error;
  ASSERT_TRUE(engine.start(jackOptions(), error)) << error.message;

  const MainDevice::DeviceFiguresDTO device = engine.routing().mainDevice().currentFigures().value();
  EXPECT_EQ(device.backend, "jack");
  EXPECT_EQ(device.deviceId, "system");
  EXPECT_EQ(device.deviceName.rfind("system", 0), 0u) << device.deviceName;
  EXPECT_EQ(device.sampleRate, 48000);
  EXPECT_EQ(device.nativeSampleRate, 48000);
  EXPECT_EQ(device.channels, 8);  // the device's own: channels 0 asks for it
  EXPECT_EQ(device.format, "f32");
  EXPECT_EQ(device.internalFormat, "f32");
  EXPECT_EQ(device.periodFrames, 512);  // the server's period, whatever we asked
  EXPECT_EQ(device.bufferFrames, 512);
  EXPECT_FALSE(device.exclusive);
  EXPECT_EQ(MixerProbe::channels(engine.core().mixer()), 8);

  std::vector<MainDevice::DeviceDTO> list;
  ASSERT_TRUE(engine.routing().mainDevice().list(list, error)) << error.message;
  ASSERT_FALSE(list.empty());
  const MainDevice::DeviceDTO& system = list[0];
  EXPECT_EQ(system.id, "system");
  EXPECT_TRUE(system.isDefault);
  EXPECT_EQ(system.channels, 8);
  EXPECT_EQ(system.sampleRates, std::vector<int32_t>{48000});
  EXPECT_EQ(system.defaultSampleRate, 48000);
  EXPECT_EQ(system.minSampleRate, 48000);
  EXPECT_EQ(system.maxSampleRate, 48000);
  EXPECT_EQ(system.formats, std::vector<std::string>{"f32"});
  EXPECT_FALSE(system.exclusive);

  // The device-listing mode lists through a context of its own, without starting an engine.
  Engine lister(jackOptions());
  std::vector<MainDevice::DeviceDTO> listed;
  ASSERT_TRUE(lister.routing().mainDevice().list(listed, error)) << error.message;
  ASSERT_FALSE(listed.empty());
  EXPECT_EQ(listed[0].id, "system");
  EXPECT_EQ(listed[0].channels, 8);

  ASSERT_TRUE(rendering(engine));
  const double rate = renderRate(engine);
  EXPECT_GT(rate, 48000 * 0.5);
  EXPECT_LT(rate, 48000 * 1.5);
  EXPECT_GT(engine.core().clockMs(), 0.0);
  engine.stop();
  EXPECT_FALSE(engine.routing().mainDevice().exists());
}

TEST_F(JackDeviceTest, AutoPrefersJack) {
  Engine engine;
  EngineError error;
  ASSERT_TRUE(engine.start(EngineOptions{}, error)) << error.message;
  EXPECT_EQ(engine.routing().mainDevice().currentFigures().value().backend, "jack");
}

TEST_F(JackDeviceTest, ConfigureReopensOnlyWhatChangedAndRollsBack) {
  Engine engine;
  test::EventRecorder recorder;
  engine.setEventCallback(recorder.callback());
  EngineError error;
  ASSERT_TRUE(engine.start(jackOptions(), error)) << error.message;

  // Every reopen, kept or rolled back, first stops the voices: the sentinel, started before each
  // step, tells whether one happened since.
  test::SentinelCue sentinel(engine);
  const auto reopened = [&] { return test::waitUntil([&] { return !sentinel.listed(); }, 2000); };

  // The same options keep the device and forget a recorded failure.
  sentinel.start();
  engine.routing().mainDevice().fail("an old failure");
  MainDevice::DeviceRequest same;
  same.hasBufferFrames = true;
  same.bufferFrames = 512;
  same.hasBackend = true;
  same.backend = "jack";
  ASSERT_TRUE(engine.routing().mainDevice().configure(same, error)) << error.message;
  EXPECT_TRUE(sentinel.listed()) << "a kept device stops no voice";
  EXPECT_TRUE(engine.routing().mainDevice().lastError().empty());

  // A new buffer size reopens (the voices are stopped first); JACK keeps its own period.
  MainDevice::DeviceRequest buffer;
  buffer.hasBufferFrames = true;
  buffer.bufferFrames = 256;
  ASSERT_TRUE(engine.routing().mainDevice().configure(buffer, error)) << error.message;
  EXPECT_TRUE(reopened()) << "the reopen stops the voices";
  EXPECT_EQ(AudioCoreProbe::queuedCommands(engine.core()), 0u);
  EXPECT_EQ(engine.currentOptions().bufferFrames, 256);
  EXPECT_EQ(engine.routing().mainDevice().currentFigures().value().periodFrames, 512);
  EXPECT_TRUE(rendering(engine));

  // Naming the default device is a new device option.
  sentinel.start();
  MainDevice::DeviceRequest named;
  named.hasDeviceId = true;
  named.deviceId = "system";
  ASSERT_TRUE(engine.routing().mainDevice().configure(named, error)) << error.message;
  EXPECT_TRUE(reopened());
  EXPECT_EQ(engine.currentOptions().deviceId, "system");

  // Failed reopens roll back to the previous device, which plays on.
  const struct {
    bool exclusive;
    const char* deviceId;
    const char* message;
  } failing[] = {
      {false, "nowhere", "requested audio device 'nowhere' was not found"},
      {true, "system", "cannot open audio device in exclusive mode: no such device"},  // JACK has no raw devices
  };
  for (const auto& c : failing) {
    sentinel.start();
    MainDevice::DeviceRequest request;
    request.hasDeviceId = true;
    request.deviceId = c.deviceId;
    request.hasExclusive = true;
    request.exclusive = c.exclusive;
    EXPECT_FALSE(engine.routing().mainDevice().configure(request, error));
    EXPECT_EQ(error.code, "device");
    EXPECT_EQ(error.message, c.message);
    EXPECT_TRUE(reopened());
    EXPECT_TRUE(engine.routing().mainDevice().isRunning());
    EXPECT_EQ(engine.currentOptions().deviceId, "system");
    EXPECT_FALSE(engine.currentOptions().exclusive);
    EXPECT_EQ(engine.routing().mainDevice().currentFigures().value().deviceId, "system");
    EXPECT_TRUE(rendering(engine));
  }

  // Refusals open nothing.
  const struct {
    const char* backend;
    std::string message;
  } refused[] = {
      {"silent", "the silent backend has no device to configure"},
      {"offline", "the offline backend has no device to configure"},
      {"asio", kAsioUnsupportedText},
      {"Jack", "unknown audio backend 'Jack'"},
  };
  sentinel.start();
  for (const auto& c : refused) {
    MainDevice::DeviceRequest request;
    request.hasBackend = true;
    request.backend = c.backend;
    EXPECT_FALSE(engine.routing().mainDevice().configure(request, error));
    EXPECT_EQ(error.message, c.message);
  }
  EXPECT_TRUE(sentinel.listed()) << "a refused configure stops no voice";
  for (const Event& event : recorder.events()) {
    if (std::string(event.message) == "an old failure") continue;  // recorded above on purpose
    EXPECT_NE(event.type, kEventError) << "a rollback that works reports no error: " << event.message;
  }
}

// Round after round in one process: every client of the dead server (the main device's context and
// stream, a live input's, the listener's) is closed while libjack's threads may still call into it,
// and the next round opens new ones. The process must see no memory fault, keep no client it cannot
// close, and end.
TEST_F(JackDeviceTest, SurvivesTheServerBeingKilledAndComesBackOnConfigureRoundAfterRound) {
  // A server of this test's own, so that killing it disturbs no other test.
  const std::string name = "ostrel-loss-" + std::to_string(getpid());
  std::string why;
  if (!test::startJackServer(name, why)) {
    test::stopJackServer(name);
    test::skipOrFail(why);
    return;
  }
  struct StopServer {
    std::string name;
    ~StopServer() { test::stopJackServer(name); }
  } stopServer{name};
  test::ScopedEnv env;
  env.set("JACK_DEFAULT_SERVER", name);
  env.set("PULSE_SERVER", "unix:/nonexistent/ostrel/native");  // the inputs' "auto" finds JACK only

  Engine engine;
  test::EventRecorder recorder;
  engine.setEventCallback(recorder.callback());
  EngineError error;
  ASSERT_TRUE(engine.start(jackOptions(), error)) << error.message;
  // A host starts a cue again and again across the loss, with a wait for the acknowledgement far
  // shorter than a period, so that its replies race the audio thread and the loss: a run it was
  // not given must never sound or be named in an event, now or after the reopen.
  AudioCoreProbe::setAckWaitMs(engine.core(), 2);
  test::TempDir dir;
  const std::string tone = dir.file("tone.wav");
  test::writeFloatWav(tone, 48000, 2, std::vector<float>(4800 * 2, 0.25f));
  PrepareDTO prepared;
  ASSERT_TRUE(engine.cues().prepare("tone", tone, prepared, error)) << error.message;
  std::mutex givenMutex;
  std::set<std::string> given;
  const auto unknownRuns = [&] {
    std::vector<std::string> unknown;
    std::lock_guard<std::mutex> lock(givenMutex);
    for (const Event& e : recorder.events()) {
      if (e.hasRunId && given.count(e.runId) == 0) unknown.emplace_back(e.runId);
    }
    auto snapshot = std::make_unique<MixSnapshot>();
    engine.core().snapshot().read(*snapshot);
    for (int32_t v = 0; v < snapshot->voiceCount; ++v) {
      if (given.count(snapshot->voices[v].runId) == 0) unknown.emplace_back(snapshot->voices[v].runId);
    }
    return unknown;
  };
  constexpr int kRounds = 6;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round + 1));
    ASSERT_TRUE(rendering(engine));
    std::atomic<bool> hostDone{false};
    std::thread host([&] {
      while (!hostDone.load()) {
        StartResultDTO started;
        EngineError refused;
        if (engine.cues().startCue("tone", 0, StartOptions(), started, refused)) {
          std::lock_guard<std::mutex> lock(givenMutex);
          given.insert(started.runId);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    struct JoinHost {
      std::atomic<bool>& done;
      std::thread& thread;
      ~JoinHost() {  // an assertion that leaves the round early
        done.store(true);
        if (thread.joinable()) thread.join();
      }
    } joinHost{hostDone, host};
    InputOpenOptions input;
    input.device = "system";
    InputFeedStatus status;
    ASSERT_TRUE(engine.routing().openInput(input, status, error)) << error.message;
    std::string text;
    ASSERT_TRUE(engine.timecode().listener().listen("system", 0, text)) << text;

    const size_t eventsBefore = recorder.events().size();
    test::killJackServer(name);
    const auto firstError = [&] {
      const std::vector<Event> events = recorder.events();
      for (size_t i = eventsBefore; i < events.size(); ++i) {
        if (events[i].type == kEventError) return std::optional<Event>(events[i]);
      }
      return std::optional<Event>();
    };
    ASSERT_TRUE(test::waitUntil([&] { return firstError().has_value(); }, 5000))
        << "no device event after the server died";
    const Event lost = *firstError();
    EXPECT_EQ(lost.type, kEventError);
    EXPECT_STREQ(lost.message, "audio device stopped unexpectedly");
    EXPECT_GT(lost.at, 0.0);
    // The background pass drains the ring once: the loss's panic is applied. (A start the host
    // withdrew as the loss came may leave its record behind, for the reopen to drop.)
    EXPECT_TRUE(test::waitUntil([&] { return !engine.routing().mainDevice().drainPending(); }, 5000));
    hostDone.store(true);
    host.join();
    EXPECT_TRUE(engine.isRunning());
    EXPECT_FALSE(engine.routing().mainDevice().isRunning());
    EXPECT_EQ(engine.routing().mainDevice().lastError(), "audio device stopped unexpectedly");
    EXPECT_EQ(engine.routing().mainDevice().currentFigures().value().backend, "jack") << "a lost device keeps its figures";
    EXPECT_TRUE(test::waitUntil([&] { return !engine.routing().inputStatus().at(0).running; }, 5000));
    EXPECT_TRUE(test::waitUntil([&] { return !engine.timecode().listener().isListening(); }, 5000));
    const uint64_t frames = engine.renderedFrames();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(engine.renderedFrames(), frames);
    const auto errors = recorder.events();
    EXPECT_EQ(std::count_if(errors.begin() + static_cast<std::ptrdiff_t>(eventsBefore), errors.end(),
                            [](const Event& e) { return e.type == kEventError; }),
              1)
        << "the stream error and the server's shutdown are one loss";

    // The engine answers, but a verb that needs the audio thread fails at once until a configure.
    EXPECT_GT(engine.core().clockMs(), 0.0);
    const uint64_t queued = AudioCoreProbe::queuedCommands(engine.core());
    Command stopAll;
    stopAll.type = kCmdStopAll;
    AudioCore::AckResult ack;
    EXPECT_FALSE(engine.core().submitCommand(stopAll, ack, error));
    EXPECT_EQ(error.code, "device");
    EXPECT_EQ(error.message, "the audio device was lost: a configure is needed before the engine plays again");
    EXPECT_EQ(AudioCoreProbe::queuedCommands(engine.core()), queued);

    ASSERT_TRUE(test::startJackServer(name, why)) << why;
    ASSERT_TRUE(engine.routing().mainDevice().configure(MainDevice::DeviceRequest{}, error)) << error.message;
    EXPECT_TRUE(engine.routing().mainDevice().isRunning());
    EXPECT_TRUE(rendering(engine));
    EXPECT_EQ(AudioCoreProbe::queuedCommands(engine.core()), 0u);
    EXPECT_EQ(unknownRuns(), std::vector<std::string>{}) << "a run the host never got plays after the reopen";
    EXPECT_TRUE(engine.routing().mainDevice().lastError().empty());
  }
  engine.stop();
  EXPECT_TRUE(drainDeviceWork(kDeviceWorkDrainMs)) << "a close of the device layer still runs";
}

struct CaptureCount {
  std::atomic<int64_t> frames{0};
};

void countCaptured(void* user, const float*, int32_t frames) {
  static_cast<CaptureCount*>(user)->frames.fetch_add(frames);
}

TEST_F(JackDeviceTest, CaptureDeviceReadsTheServersPeriods) {
  std::string error;
  auto context = BackendContext::connect(AudioBackend::Jack, error);
  ASSERT_NE(context, nullptr) << error;
  std::vector<AudioDeviceInfo> inputs;
  ASSERT_TRUE(context->listDevices(DeviceAim::Capture, inputs, error)) << error;
  ASSERT_FALSE(inputs.empty());
  EXPECT_EQ(inputs[0].id, "system");
  EXPECT_EQ(inputs[0].channels, 2);

  CaptureCount count;
  CaptureConfig config;
  config.capture = countCaptured;
  config.user = &count;
  std::unique_ptr<CaptureDevice> device;
  ASSERT_EQ(CaptureDevice::open(*context, config, device, error), OpenResult::Opened) << error;
  EXPECT_EQ(device->figures().channels, 2);
  EXPECT_EQ(device->figures().sampleRate, 48000);
  EXPECT_EQ(device->figures().periodFrames, 512);
  ASSERT_TRUE(device->start(error)) << error;
  EXPECT_TRUE(test::waitUntil([&] { return count.frames.load() >= 48000; }, 5000));
  EXPECT_EQ(device->state(), StreamState::Started);
  device->stop();
  EXPECT_EQ(device->state(), StreamState::Stopped);
}

} // namespace
} // namespace ku
