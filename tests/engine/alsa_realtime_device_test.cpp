// The ALSA backend's stream thread keeps time by itself (it waits on the device and renders): it
// runs with real-time scheduling where the system allows it. Through a private ALSA configuration
// whose default device is the PulseAudio plugin pointed at the fixture's server.

#include <gtest/gtest.h>

#include <sched.h>
#include <unistd.h>

#include <fstream>

#include "engine/engine.h"
#include "support/device_test_support.h"
#include "support/engine_process.h"
#include "support/test_support.h"

namespace ku {
namespace {

// Named for the PulseAudio fixture it plays into: it runs alone with the other PulseAudio suites.
TEST(AlsaOnPulseRealtimeTest, TheStreamThreadRunsRealtimeWhereAllowed) {
  test::requireSoundServer(test::SoundServer::PulseAudio);
  if (::testing::Test::IsSkipped() || ::testing::Test::HasFatalFailure()) return;
  test::TempDir dir;
  const std::string config = dir.file("asound.conf");
  std::ofstream(config) << "</usr/share/alsa/alsa.conf>\n"
                           "pcm.!default { type pulse }\n"
                           "ctl.!default { type pulse }\n";
  test::ScopedEnv env;
  env.set("ALSA_CONFIG_PATH", config);

  Engine engine;
  EngineOptions options;
  options.backend = "alsa";
  EngineError error;
  ASSERT_TRUE(engine.start(options, error)) << error.message;
  // The thread asks first thing, which may come a moment after the start returned.
  const int expected = test::realtimeSchedulingAllowed() ? SCHED_FIFO : SCHED_OTHER;
  EXPECT_TRUE(test::waitUntil([&] {
    int streams = 0;
    for (const auto& [name, policy] : test::threadPolicies(getpid())) {
      if (name == "ostrel-alsa" && policy == expected) ++streams;
    }
    return streams == 1;
  }, 5000));
  engine.stop();
}

} // namespace
} // namespace ku
