// The timecode paths that run on the audio thread and the capture callback never allocate.
#include <gtest/gtest.h>

#include <vector>

#include "common/text.h"
#include "support/realtime_check.h"
#include "support/ltc_fake_capture.h"
#include "support/ltc_fixtures.h"
#include "timecode/ltc_input.h"
#include "timecode/ltc_outputs.h"

namespace ku {
namespace {

TEST(LtcRealtime, ProbeSeesAllocations) {
  test::RealTimeScope realTime;
  auto* sample = new std::vector<int>(100);
  delete sample;
  EXPECT_GE(realTime.end()[test::RealTimeCall::allocation], 2);
}

TEST(LtcRealtime, RenderingVoicesAndApplyingEveryCommandNeverAllocates) {
  LtcOutputs outputs;
  const auto post = [&](int32_t type, const char* id, LtcRate rate = kLtc25, int64_t frame = 0) {
    LtcOutputs::Command c;
    c.type = type;
    copyStr(c.voiceId, id);
    c.rate = rate;
    c.frame = frame;
    c.channel = 1;
    ASSERT_TRUE(outputs.post(c));
  };
  std::vector<float> block(512 * 2);
  const auto render = [&](int blocks) {
    for (int i = 0; i < blocks; ++i) {
      test::RealTimeScope realTime;
      outputs.render(block.data(), 512, 2, 48000);
      const test::RealTimeReportDTO report = realTime.end();
      ASSERT_TRUE(report.clean()) << report;
    }
  };
  post(LtcOutputs::kStart, "a", kLtc2997Drop, 1790);
  post(LtcOutputs::kStart, "b", kLtc24);
  post(LtcOutputs::kStart, "c", kLtc30);
  post(LtcOutputs::kStart, "d", kLtc25, 2159990);
  render(40);
  post(LtcOutputs::kLocate, "a", kLtc25, 5000);
  post(LtcOutputs::kPause, "b");
  render(40);
  post(LtcOutputs::kResume, "b");
  post(LtcOutputs::kStop, "c");
  post(LtcOutputs::kStart, "d", kLtc2997, 7);
  render(40);
}

TEST(LtcRealtime, CaptureCallbackNeverAllocates) {
  test::resetFakeCapture();
  LtcInput input(test::makeFakeCaptureDevice);
  std::string error;
  ASSERT_TRUE(input.listen("", 0, error)) << error;
  // Enough frames to fill the queue and drop some.
  const std::vector<float> mono = test::renderLtc(kLtc30, 0, 270 * 1600, 48000);
  std::vector<float> stereo(mono.size() * 2, 0.0f);
  for (size_t i = 0; i < mono.size(); ++i) stereo[i * 2] = mono[i];
  for (size_t done = 0; done < mono.size(); done += 1024) {
    const auto n = static_cast<int32_t>(std::min<size_t>(1024, mono.size() - done));
    test::RealTimeScope realTime;
    test::fakeCapture().deliver(stereo.data() + done * 2, n);
    const test::RealTimeReportDTO report = realTime.end();
    ASSERT_TRUE(report.clean()) << report;
  }
  EXPECT_EQ(input.drain(1000).size(), 256u);
}

} // namespace
} // namespace ku
