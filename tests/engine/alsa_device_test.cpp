// The ALSA backend through private ALSA configurations: the PulseAudio plugin pointed at the
// fixture's server (the device list and playback with `--backend alsa`, and the stream thread, which
// keeps time by itself, running real-time where the system allows it), the same plugin pointed at a
// frozen server, and devices without a clock of their own, with no sound server anywhere.

#include <gtest/gtest.h>

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "backend/device_work.h"
#include "engine/engine.h"
#include "support/device_test_support.h"
#include "support/engine_process.h"
#include "support/test_support.h"

namespace ku {
namespace {

// Points ALSA at a private configuration of `text`, and the JACK and PulseAudio clients at no
// server (or at `pulseServer`).
void useConfiguration(test::ScopedEnv& env, const test::TempDir& dir, const std::string& text,
                      const std::string& pulseServer = "unix:/nonexistent/ostrel/native") {
  const std::string path = dir.file("asound.conf");
  std::ofstream(path) << text;
  env.set("ALSA_CONFIG_PATH", path);
  env.set("JACK_DEFAULT_SERVER", "ostrel-no-such-server");
  env.set("JACK_NO_START_SERVER", "1");
  env.set("PULSE_SERVER", pulseServer);
}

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
    const std::optional<MainDevice::DeviceFiguresDTO> figures = engine.routing().mainDevice().currentFigures();
    ASSERT_TRUE(figures.has_value());
    EXPECT_EQ(figures->backend, "alsa");
    EXPECT_EQ(figures->deviceId, "default");
    EXPECT_EQ(figures->sampleRate, 48000);
    EXPECT_EQ(figures->channels, 2);
    EXPECT_GT(figures->periodFrames, 0);
    EXPECT_GE(figures->bufferFrames, figures->periodFrames);
  }
  std::vector<MainDevice::DeviceDTO> list;
  ASSERT_TRUE(engine.routing().mainDevice().list(list, error)) << error.message;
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

// The least-squares slope of y over x.
double fittedSlope(const std::vector<std::pair<double, double>>& points) {
  double mx = 0.0;
  double my = 0.0;
  for (const auto& [x, y] : points) {
    mx += x;
    my += y;
  }
  mx /= static_cast<double>(points.size());
  my /= static_cast<double>(points.size());
  double sxy = 0.0;
  double sxx = 0.0;
  for (const auto& [x, y] : points) {
    sxy += (x - mx) * (y - my);
    sxx += (x - mx) * (x - mx);
  }
  return sxx > 0.0 ? sxy / sxx : 0.0;
}

// A device that takes whatever it is given at once ("null") must not drive the engine's clock: the
// engine plays it at the pace of the wall clock, or does not pick it. The default device is
// "default" whenever the configuration defines it, hinted or not, and no other.
TEST(AlsaWithoutServerTest, ADeviceWithoutAClockPlaysInRealTimeOrIsRefused) {
  const struct {
    const char* what;
    const char* configuration;
    const char* backend;
    const char* deviceId;
    const char* refusal;  // null: the engine starts and its clock keeps to the wall clock
  } cases[] = {
      {"only a hinted null device, auto", "pcm.null { type null hint { show on description \"Discard\" } }\n",
       "auto", "", "cannot open audio device: there is no default device"},
      {"only a hinted null device, named", "pcm.null { type null hint { show on description \"Discard\" } }\n",
       "alsa", "null", nullptr},
      {"only an unhinted default", "pcm.!default { type null }\n", "auto", "", nullptr},
      {"a default whose device is a file plugin over null",
       "pcm.sink { type null }\npcm.!default { type file slave.pcm \"sink\" file \"/dev/null\" format \"raw\" }\n",
       "alsa", "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    test::ScopedEnv env;
    useConfiguration(env, dir, c.configuration);
    Engine engine;
    EngineOptions options;
    options.backend = c.backend;
    options.deviceId = c.deviceId;
    EngineError error;
    if (c.refusal != nullptr) {
      EXPECT_FALSE(engine.start(options, error));
      EXPECT_EQ(error.message, c.refusal);
      continue;
    }
    ASSERT_TRUE(engine.start(options, error)) << error.message;
    EXPECT_EQ(engine.routing().mainDevice().currentFigures().value().backend, "alsa");
    // Past the start: what a device takes at once there (its buffer) is no pace. Then the slope of
    // the audio rendered over the wall clock, fitted to many readings, so that a reading a loaded
    // machine delays moves it little.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::vector<std::pair<double, double>> readings;  // (wall s, audio s)
    const double t0 = steadyNowMs();
    while (steadyNowMs() - t0 < 4000.0) {
      readings.emplace_back((steadyNowMs() - t0) / 1000.0, static_cast<double>(engine.renderedFrames()) / 48000.0);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_NEAR(fittedSlope(readings), 1.0, 0.01) << "seconds of audio per second";
    engine.stop();
  }
}

// A device list reads every device; one behind a plugin whose server is frozen is reported
// unreachable within the list's bound instead of holding the list for the server's own time-outs.
TEST(AlsaListingTest, APluginDeviceWhoseServerIsFrozenIsReportedUnreachable) {
  test::PulseServer server("alsa-frozen");
  std::string why;
  if (!server.start(why)) {
    test::skipOrFail(why);
    return;
  }
  struct Thaw {
    test::PulseServer& server;
    ~Thaw() { server.freeze(false); }
  } thaw{server};
  test::TempDir dir;
  test::ScopedEnv env;
  useConfiguration(env, dir,
                   "pcm.!default { type pulse }\n"
                   "pcm.spare { type null hint { show on description \"Spare\" } }\n",
                   server.address());
  EngineOptions alsa;
  alsa.backend = "alsa";
  Engine lister(alsa);
  server.freeze(true);
  std::vector<MainDevice::DeviceDTO> list;
  EngineError error;
  const double t0 = steadyNowMs();
  ASSERT_TRUE(lister.routing().mainDevice().list(list, error)) << error.message;
  EXPECT_LT(steadyNowMs() - t0, kDeviceOpenBoundMs) << "the list waited for the frozen server";
  const auto named = [&](const std::string& id) {
    return std::find_if(list.begin(), list.end(), [&](const MainDevice::DeviceDTO& d) { return d.id == id; });
  };
  ASSERT_NE(named("default"), list.end());
  EXPECT_NE(named("default")->name.find("unreachable"), std::string::npos) << named("default")->name;
  EXPECT_TRUE(named("default")->formats.empty());
  ASSERT_NE(named("spare"), list.end());
  EXPECT_FALSE(named("spare")->formats.empty()) << "a device without a server was not read";

  // Opening the frozen default gives up at the open bound with the reason.
  Engine engine;
  const double opened = steadyNowMs();
  EXPECT_FALSE(engine.start(alsa, error));
  EXPECT_LT(steadyNowMs() - opened, kDeviceOpenBoundMs + 1000.0);
  EXPECT_EQ(error.message, std::string("cannot open audio device: ") + kServerTooSlowText);
}

} // namespace
} // namespace ku
