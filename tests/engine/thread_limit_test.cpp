// A process at its thread limit cannot start one more thread. Each step that needs one (the engine's
// own threads, a device stream, the device layer's notifications, a test device's clock, the
// capture file's writer) must then fail with a reason and leave everything as it was, instead of
// the exception ending the engine; once threads can start again, the same steps work.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "devices/capture_writer.h"
#include "backend/backend_context.h"
#include "backend/backend_driver.h"
#include "backend/playback_device.h"
#include "engine/engine.h"
#include "support/device_test_support.h"
#include "support/test_support.h"
#include "support/thread_refusal.h"

namespace ku {
namespace {

void silence(void*, float* out, int32_t frames) { std::fill(out, out + frames * 2, 0.0f); }

TEST(ThreadLimit, DeviceLayerStepsFailWithAReason) {
  std::string error;
  {
    test::ThreadRefusal refusal;
    EXPECT_EQ(BackendContext::connect(AudioBackend::Timer, error), nullptr);
    EXPECT_NE(error.find("cannot start a thread"), std::string::npos) << error;
  }
  auto context = BackendContext::connect(AudioBackend::Timer, error);
  ASSERT_NE(context, nullptr) << error;

  PlaybackConfig config;
  config.channels = 2;
  config.render = silence;
  std::unique_ptr<PlaybackDevice> device;
  ASSERT_EQ(PlaybackDevice::open(*context, config, device, error), OpenResult::Opened) << error;
  {
    test::ThreadRefusal refusal;
    std::string text;
    EXPECT_FALSE(device->start(text));
    EXPECT_NE(text.find("cannot start a thread"), std::string::npos) << text;
    EXPECT_EQ(device->state(), StreamState::Stopped);
  }
  // A release handed to the device layer's closer still happens when the closer cannot start.
  {
    test::ThreadRefusal refusal;
    std::atomic<bool> released{false};
    closeLater([&released] { released.store(true); });
    EXPECT_TRUE(test::waitUntil([&released] { return released.load(); }, 5000));
  }
  // A stream that could not start is closed; a new one starts.
  ASSERT_EQ(PlaybackDevice::open(*context, config, device, error), OpenResult::Opened) << error;
  std::string text;
  EXPECT_TRUE(device->start(text)) << text;
  device->stop();
}

TEST(ThreadLimit, CaptureWriterFailsToStartAndStartsLater) {
  test::TempDir dir;
  CaptureWriter writer;
  std::string error;
  {
    test::ThreadRefusal refusal;
    EXPECT_FALSE(writer.start(dir.file("mix.wav"), 48000, 2, error));
    EXPECT_NE(error.find("cannot start a thread"), std::string::npos) << error;
    EXPECT_FALSE(writer.isRunning());
  }
  EXPECT_TRUE(writer.start(dir.file("mix.wav"), 48000, 2, error)) << error;
  writer.stop();
}

TEST(ThreadLimit, TheEngineAndItsTestDevicesFailToStartAndStartLater) {
  EngineOptions options;
  options.backend = "silent";
  options.testInputs = true;
  options.testOutputs = true;
  Engine engine;
  EngineError error;
  {
    test::ThreadRefusal refusal;
    EXPECT_FALSE(engine.start(options, error));
    EXPECT_EQ(error.code, "device");
    EXPECT_NE(error.message.find("cannot start a thread"), std::string::npos) << error.message;
    EXPECT_FALSE(engine.isRunning());
  }
  ASSERT_TRUE(engine.start(options, error)) << error.message;
  OutputOpenOptions output;
  output.device = "test:out-a";
  InputOpenOptions input;
  input.device = "test:ramp";
  input.channels = 1;
  OutputStatus outputStatus;
  InputFeedStatus inputStatus;
  {
    test::ThreadRefusal refusal;
    EXPECT_FALSE(engine.routing().openOutput(output, outputStatus, error));
    EXPECT_NE(error.message.find("could not start"), std::string::npos) << error.message;
    EXPECT_FALSE(engine.routing().openInput(input, inputStatus, error));
    EXPECT_NE(error.message.find("could not start"), std::string::npos) << error.message;
  }
  for (const InputFeedStatus& feed : engine.routing().inputStatus()) EXPECT_FALSE(feed.running) << feed.device;
  EXPECT_TRUE(engine.routing().openOutput(output, outputStatus, error)) << error.message;
  EXPECT_TRUE(engine.routing().openInput(input, inputStatus, error)) << error.message;
  engine.stop();
}

} // namespace
} // namespace ku
