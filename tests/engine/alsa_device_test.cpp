// The ALSA backend through a private ALSA configuration whose default device is the PulseAudio
// plugin pointed at the fixture's server: the device list and playback with `--backend alsa`, and
// the stream thread, which keeps time by itself, running real-time where the system allows it.

#include <gtest/gtest.h>

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <optional>

#include "engine/engine.h"
#include "support/device_test_support.h"
#include "support/engine_process.h"
#include "support/test_support.h"

namespace ku {
namespace {

// Named for the PulseAudio fixture it plays into: it runs alone with the other PulseAudio suites.
TEST(AlsaOnPulseTest, ListsAndPlaysThroughAPrivateConfiguration) {
  test::requireSoundServer(test::SoundServer::PulseAudio);
  if (::testing::Test::IsSkipped() || ::testing::Test::HasFatalFailure()) return;
  test::AlsaOnPulse alsa;

  Engine engine;
  EngineOptions options;
  options.backend = "alsa";
  options.bufferFrames = 1024;
  EngineError error;
  ASSERT_TRUE(engine.start(options, error)) << error.message;
  {
    const std::optional<MainDevice::DeviceFiguresDTO> figures = engine.mainDevice.currentFigures();
    ASSERT_TRUE(figures.has_value());
    EXPECT_EQ(figures->backend, "alsa");
    EXPECT_EQ(figures->deviceId, "default");
    EXPECT_EQ(figures->sampleRate, 48000);
    EXPECT_EQ(figures->channels, 2);
    EXPECT_GT(figures->periodFrames, 0);
    EXPECT_GE(figures->bufferFrames, figures->periodFrames);
  }
  std::vector<MainDevice::DeviceDTO> list;
  ASSERT_TRUE(engine.mainDevice.list(list, error)) << error.message;
  const auto def = std::find_if(list.begin(), list.end(), [](const MainDevice::DeviceDTO& d) { return d.id == "default"; });
  ASSERT_NE(def, list.end());
  EXPECT_TRUE(def->isDefault);
  EXPECT_FALSE(def->name.empty());
  EXPECT_NE(std::find(def->formats.begin(), def->formats.end(), "f32"), def->formats.end());

  // The stream thread asks first thing, which may come a moment after the start returned.
  const int expected = test::realtimeSchedulingAllowed() ? SCHED_FIFO : SCHED_OTHER;
  EXPECT_TRUE(test::waitUntil([&] {
    int streams = 0;
    for (const auto& [name, policy] : test::threadPolicies(getpid())) {
      if (name == "ostrel-alsa" && policy == expected) ++streams;
    }
    return streams == 1;
  }, 5000)) << "the stream thread's scheduling";

  const uint64_t frames0 = engine.renderedFrames();
  EXPECT_TRUE(test::waitUntil([&] { return engine.renderedFrames() >= frames0 + 48000; }, 10000))
      << "a second of audio never went through the device";
  engine.stop();
}

} // namespace
} // namespace ku
