// The main device and the adapter on a real PulseAudio server with two null sinks, "ostrel_a" (the
// default) and "ostrel_b", at 44.1 kHz. A null sink takes audio in bursts, so these tests check
// that audio flows, not its pace.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <string>
#include <vector>

#include "backend/audio_backend.h"
#include "backend/backend_context.h"
#include "backend/capture_device.h"
#include "backend/playback_device.h"
#include "engine/engine.h"
#include "support/device_test_support.h"
#include "support/pulse_sinks.h"
#include "support/test_support.h"

namespace ku {
namespace {

class PulseDeviceTest : public ::testing::Test {
protected:
  void SetUp() override { test::requireSoundServer(test::SoundServer::PulseAudio); }

  static bool audioFlows(Engine& engine) {
    const uint64_t frames0 = engine.renderedFrames();
    return test::waitUntil([&] { return engine.renderedFrames() >= frames0 + 9600; }, 15000);
  }
};

TEST_F(PulseDeviceTest, EveryPulseNameStartsListsAndPlays) {
  for (const char* name : {"pulseaudio", "pulse", "pipewire"}) {
    SCOPED_TRACE(name);
    Engine engine;
    EngineOptions options;
    options.backend = name;
    EngineError error;
    ASSERT_TRUE(engine.start(options, error)) << error.message;

    const MainDevice::DeviceFiguresDTO device = engine.routing().mainDevice().currentFigures().value();
    EXPECT_EQ(device.backend, "pulseaudio");
    EXPECT_EQ(device.deviceId, "ostrel_a");
    EXPECT_EQ(device.sampleRate, 48000);
    // An idle null sink moves to the rate of the first stream that plays into it.
    EXPECT_TRUE(device.nativeSampleRate == 44100 || device.nativeSampleRate == 48000) << device.nativeSampleRate;
    EXPECT_EQ(device.channels, 2);
    EXPECT_EQ(device.format, "f32");
    EXPECT_EQ(device.internalFormat, "s16");
    // Three periods of the default size were asked; the server may round them.
    EXPECT_GT(device.bufferFrames, 0);
    EXPECT_GT(device.periodFrames, 0);
    EXPECT_LE(device.periodFrames, device.bufferFrames);

    std::vector<MainDevice::DeviceDTO> list;
    ASSERT_TRUE(engine.routing().mainDevice().list(list, error)) << error.message;
    ASSERT_EQ(list.size(), 2u) << "the sinks only: their monitors are capture devices";
    EXPECT_EQ(list[0].id, "ostrel_a");
    EXPECT_TRUE(list[0].isDefault);
    EXPECT_EQ(list[1].id, "ostrel_b");
    EXPECT_FALSE(list[1].isDefault);
    for (const MainDevice::DeviceDTO& sink : list) {
      EXPECT_EQ(sink.minSampleRate, sink.sampleRates.front());
      EXPECT_EQ(sink.maxSampleRate, sink.sampleRates.back());
      EXPECT_EQ(sink.minSampleRate, 8000);  // the bounds of the server's range
      EXPECT_NE(std::find(sink.formats.begin(), sink.formats.end(), "f32"), sink.formats.end());
      EXPECT_FALSE(sink.exclusive);
    }

    EXPECT_TRUE(audioFlows(engine));
  }
}

// Configure moves between the sinks and rolls back to the previous one when the new one fails.
// Every reopen, kept or rolled back, ends the runs before configure answers: neither the info of
// its reply nor a progress right after it lists one, though the new stream's first callback may
// come a good while later on a null sink.
TEST_F(PulseDeviceTest, ConfigureMovesBetweenSinksAndRollsBack) {
  Engine engine;
  EngineOptions options;
  options.backend = "pulseaudio";
  EngineError error;
  ASSERT_TRUE(engine.start(options, error)) << error.message;
  test::SentinelCue sentinel(engine);
  const auto expectNoRun = [&] {
    EXPECT_TRUE(engine.info().activeCues.empty()) << "the reply lists a run the reopen ended";
    EXPECT_FALSE(sentinel.listed()) << "progress lists a run the reopen ended";
  };

  sentinel.start();
  MainDevice::DeviceRequest request;
  request.hasDeviceId = true;
  request.deviceId = "ostrel_b";
  ASSERT_TRUE(engine.routing().mainDevice().configure(request, error)) << error.message;
  expectNoRun();
  EXPECT_EQ(engine.routing().mainDevice().currentFigures().value().deviceId, "ostrel_b");
  EXPECT_TRUE(audioFlows(engine));

  sentinel.start();
  request.deviceId = "ostrel_a.monitor";  // a capture device is no output
  EXPECT_FALSE(engine.routing().mainDevice().configure(request, error));
  expectNoRun();
  EXPECT_EQ(error.message, "requested audio device 'ostrel_a.monitor' was not found");
  EXPECT_EQ(engine.routing().mainDevice().currentFigures().value().deviceId, "ostrel_b");
  EXPECT_TRUE(engine.routing().mainDevice().isRunning());

  sentinel.start();
  request.deviceId = "default";
  ASSERT_TRUE(engine.routing().mainDevice().configure(request, error)) << error.message;
  expectNoRun();
  EXPECT_EQ(engine.currentOptions().deviceId, "");
  EXPECT_EQ(engine.routing().mainDevice().currentFigures().value().deviceId, "ostrel_a");
  EXPECT_TRUE(audioFlows(engine));
}

// Device thread: a 1 kHz sine at half scale on both channels.
struct Sine {
  double phase = 0.0;
};

void renderSine(void* user, float* out, int32_t frames) {
  auto* sine = static_cast<Sine*>(user);
  for (int32_t f = 0; f < frames; ++f) {
    const auto value = static_cast<float>(0.5 * std::sin(sine->phase));
    sine->phase += 2.0 * M_PI * 1000.0 / 48000.0;
    out[2 * f] = value;
    out[2 * f + 1] = value;
  }
}

struct Peak {
  std::atomic<float> value{0.0f};
};

void measurePeak(void* user, const float* in, int32_t frames) {
  auto* peak = static_cast<Peak*>(user);
  float largest = peak->value.load(std::memory_order_relaxed);
  for (int32_t i = 0; i < frames * 2; ++i) largest = std::max(largest, std::fabs(in[i]));
  peak->value.store(largest, std::memory_order_relaxed);
}

TEST_F(PulseDeviceTest, CaptureOfTheMonitorHearsThePlayback) {
  std::string error;
  auto context = BackendContext::connect(AudioBackend::PulseAudio, error);
  ASSERT_NE(context, nullptr) << error;
  std::vector<AudioDeviceInfo> inputs;
  ASSERT_TRUE(context->listDevices(DeviceAim::Capture, inputs, error)) << error;
  const auto monitor = std::find_if(inputs.begin(), inputs.end(),
                                    [](const AudioDeviceInfo& d) { return d.id == "ostrel_b.monitor"; });
  ASSERT_NE(monitor, inputs.end());

  Peak peak;
  CaptureConfig capture;
  capture.deviceId = monitor->id;
  capture.sampleRate = 48000;
  capture.channels = 2;
  capture.capture = measurePeak;
  capture.user = &peak;
  std::unique_ptr<CaptureDevice> input;
  ASSERT_EQ(CaptureDevice::open(*context, capture, input, error), OpenResult::Opened) << error;
  ASSERT_TRUE(input->start(error)) << error;

  Sine sine;
  PlaybackConfig playback;
  playback.deviceId = "ostrel_b";
  playback.sampleRate = 48000;
  playback.channels = 2;
  playback.render = renderSine;
  playback.user = &sine;
  std::unique_ptr<PlaybackDevice> output;
  ASSERT_EQ(PlaybackDevice::open(*context, playback, output, error), OpenResult::Opened) << error;
  ASSERT_TRUE(output->start(error)) << error;

  EXPECT_TRUE(test::waitUntil([&] { return peak.value.load() > 0.4f; }, 15000)) << "peak " << peak.value.load();
  EXPECT_LT(peak.value.load(), 0.6f);
  EXPECT_EQ(output->state(), StreamState::Started);
  EXPECT_EQ(input->state(), StreamState::Started);
}

// A sine stream that also counts the "stopped" notifications it receives (notification thread).
struct WatchedSine : Sine {
  std::atomic<int32_t> stopped{0};
};

void countNotification(void* user, NotificationType type) {
  auto* watched = static_cast<WatchedSine*>(static_cast<Sine*>(user));
  if (type == kNotifyStopped) watched->stopped.fetch_add(1);
}

TEST_F(PulseDeviceTest, AStreamWhoseSinkIsRemovedIsStoppedWhileOthersPlayOn) {
  test::PulseSink doomed("doomed");
  ASSERT_TRUE(doomed.loaded()) << "pactl could not load a null sink";
  std::string error;
  auto context = BackendContext::connect(AudioBackend::PulseAudio, error);
  ASSERT_NE(context, nullptr) << error;

  // The server would move a removed sink's streams to another sink and play them on there.
  WatchedSine sines[2];
  std::unique_ptr<PlaybackDevice> outputs[2];
  const std::string sinks[2] = {doomed.name, "ostrel_b"};
  for (int i = 0; i < 2; ++i) {
    PlaybackConfig playback;
    playback.deviceId = sinks[i];
    playback.render = renderSine;
    playback.notify = countNotification;
    playback.user = static_cast<Sine*>(&sines[i]);
    ASSERT_EQ(PlaybackDevice::open(*context, playback, outputs[i], error), OpenResult::Opened) << error;
    ASSERT_TRUE(outputs[i]->start(error)) << error;
  }
  doomed.unload();
  EXPECT_TRUE(test::waitUntil([&] { return sines[0].stopped.load() == 1; }, 10000));
  EXPECT_EQ(outputs[0]->state(), StreamState::Stopped);
  EXPECT_EQ(sines[1].stopped.load(), 0);
  EXPECT_EQ(outputs[1]->state(), StreamState::Started);
}

} // namespace
} // namespace ku
