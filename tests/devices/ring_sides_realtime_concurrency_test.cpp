// Both sides of each drift ring on threads marked real-time, running at once as their threads do:
// the audio thread's side (pushing the mix into an extra output's ring, pulling a live input's
// ring) and the device's side (the extra output's device callback pulling, the live input's
// capture callback pushing). The device callbacks are the ones a real device's thread calls; here
// a thread of the test calls them, so the check runs without a sound server (the device tests run
// them from the servers' own threads).

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "devices/aux_outputs.h"
#include "devices/input_feeds.h"
#include "support/realtime_check.h"
#include "support/drift_ring_probe.h"
#include "support/devices_probe.h"

namespace ku {
namespace {

constexpr int32_t kRate = 48000;
constexpr int32_t kBlocks = 400;

// Runs `audio` and `device` on two marked threads at once, each `kBlocks` times with its block
// number; returns what the check saw on each.
std::pair<test::RealTimeReportDTO, test::RealTimeReportDTO> runSides(const std::function<void(int32_t)>& audio,
                                                                     const std::function<void(int32_t)>& device) {
  test::RealTimeReportDTO audioReport;
  test::RealTimeReportDTO deviceReport;
  std::atomic<bool> go{false};
  auto side = [&go](const std::function<void(int32_t)>& work, test::RealTimeReportDTO& report) {
    return std::thread([&go, &work, &report] {
      while (!go.load(std::memory_order_acquire)) {}
      test::RealTimeScope scope;
      for (int32_t block = 0; block < kBlocks; ++block) work(block);
      report = scope.end();
    });
  };
  std::thread a = side(audio, audioReport);
  std::thread d = side(device, deviceReport);
  go.store(true, std::memory_order_release);
  a.join();
  d.join();
  return {audioReport, deviceReport};
}

TEST(RingSidesRealtime, ExtraOutputPushAndDeviceCallbackStayRealTimeSafe) {
  AuxOutputs outputs;
  DevicesProbe::offline(outputs) = true;  // a test output on the simulated clock: no clock thread of its own
  DevicesProbe::testOutputsOffered(outputs) = true;
  DevicesProbe::backend(outputs) = "offline";
  OutputOpenOptions options;
  options.device = "test:out-a";
  std::string err;
  const int32_t slot = outputs.open(options, kRate, 0.0, err);
  ASSERT_GE(slot, 0) << err;
  AuxOutput& output = DevicesProbe::slots(outputs)[static_cast<size_t>(slot)];

  std::vector<float> mix(512 * 2, 0.25f);
  std::vector<float> played(512 * 2);
  const auto [audio, device] = runSides(
      [&](int32_t block) { outputs.push(slot, mix.data(), 512, block * 512.0 / kRate); },
      [&](int32_t) { output.onDeviceData(played.data(), 512); });
  EXPECT_TRUE(audio.clean()) << audio;
  EXPECT_TRUE(device.clean()) << device;
  EXPECT_GT(DriftRingProbe::written(DevicesProbe::ring(output)), 0u);  // blocks that found the ring full are dropped
  EXPECT_EQ(DevicesProbe::consumedFrames(output).load(), static_cast<uint64_t>(kBlocks) * 512);
}

TEST(RingSidesRealtime, LiveInputCaptureCallbackAndPullStayRealTimeSafe) {
  InputFeeds feeds;
  DevicesProbe::offline(feeds) = true;
  DevicesProbe::testInputsOffered(feeds) = true;
  InputOpenOptions options;
  options.device = "test:ramp";
  options.channels = 2;
  options.periodFrames = 1 << 30;  // its simulated clock never delivers here: the callback is the only producer
  std::string err;
  const int32_t slot = feeds.open(options, kRate, err);
  ASSERT_GE(slot, 0) << err;
  InputFeed& feed = DevicesProbe::slots(feeds)[static_cast<size_t>(slot)];

  std::vector<float> captured(512 * 2, 0.5f);
  const auto [audio, device] = runSides(
      [&](int32_t block) {
        feeds.pullAll(512, kRate, 0);
        EXPECT_NE(feeds.block(slot), nullptr) << block;
      },
      [&](int32_t) { feed.onCapture(captured.data(), 512); });
  EXPECT_TRUE(audio.clean()) << audio;
  EXPECT_TRUE(device.clean()) << device;
  EXPECT_GT(DriftRingProbe::written(DevicesProbe::ring(feed)), 0u);
}

} // namespace
} // namespace ku
