// The device libraries asked for what is not there: the automatic backend with no sound server
// anywhere, and a live input on a capture device that will not open. They run with the device
// tests, in their own process each, because a failed connection in a device library may leave the
// process changed (it has closed descriptor 0 under other tests before).

#include <gtest/gtest.h>

#include <string>

#include "devices/input_feeds.h"
#include "backend/audio_backend.h"
#include "engine/engine.h"
#include "support/device_test_support.h"
#include "support/devices_probe.h"

namespace ku {
namespace {

// Points the JACK and PulseAudio clients away from the device tests' servers, at none.
void withoutServers(test::ScopedEnv& env) {
  env.set("JACK_DEFAULT_SERVER", "ostrel-no-such-server");
  env.set("JACK_NO_START_SERVER", "1");
  env.set("PULSE_SERVER", "unix:/nonexistent/ostrel/native");
}

TEST(MainDevice, AutoWithoutAnyServerNamesTheLastBackendTried) {
  test::ScopedEnv env;
  withoutServers(env);
  std::string alsaText;
  if (BackendContext::connect(AudioBackend::Alsa, alsaText)) GTEST_SKIP() << "this machine has ALSA devices";

  Engine engine;
  EngineOptions options;  // backend "auto"
  EngineError error;
  EXPECT_FALSE(engine.start(options, error));
  EXPECT_EQ(error.code, "device");
  EXPECT_EQ(error.message, "no audio backend could be initialised (alsa: " + alsaText + ")");
}

TEST(InputFeeds, ACaptureDeviceThatWillNotOpenLeavesNoSlotUsed) {
  test::ScopedEnv env;
  withoutServers(env);
  InputFeeds feeds;
  DevicesProbe::offline(feeds) = true;  // as the offline engine sets them up
  DevicesProbe::testInputsOffered(feeds) = true;
  InputOpenOptions options;
  options.device = "no capture device has this name";
  std::string err;
  EXPECT_EQ(feeds.open(options, 48000, err), -1);
  EXPECT_FALSE(err.empty());
  EXPECT_EQ(DevicesProbe::state(DevicesProbe::slots(feeds)[0]).state(), InputFeed::kNeverUsed);
  EXPECT_EQ(DevicesProbe::openCount(feeds).load(), 0);
}

} // namespace
} // namespace ku
