/*
 * Checks InputFeeds on simulated clocks, where time moves only through the engine frame handed to
 * pullAll, so the runs need no waiting. The usual order is to mark the object offline with test
 * inputs offered, open inputs, then pull blocks. A pull writes the periods that are due into the
 * feed's drift ring and leaves an engine-rate block to be read by slot. Ring contents, slot states
 * and the mutex are reached through the probes, the rest through the public calls.
 */
#include "devices/input_feeds.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>
#include <ostream>
#include <vector>

#include "support/realtime_check.h"
#include "support/devices_support.h"
#include "support/drift_ring_probe.h"
#include "support/devices_probe.h"

namespace ku {
namespace {

InputOpenOptions input(const char* name) {
  InputOpenOptions options;
  options.device = name;
  return options;
}

// Inputs as the offline engine sets them up: test inputs offered, simulated clocks.
void offerOffline(InputFeeds& feeds) {
  DevicesProbe::offline(feeds) = true;
  DevicesProbe::testInputsOffered(feeds) = true;
}

// One open that must fail. The name becomes part of the test's name, so it has to be unique and
// made of letters, digits or underscores; the message is compared in full.
struct Refusal {
  const char* name;
  bool offered;
  InputOpenOptions options;
  int32_t engineRate;
  const char* message;
};

InputOpenOptions with(const char* name, void (*change)(InputOpenOptions&)) {
  InputOpenOptions options = input(name);
  change(options);
  return options;
}

// GoogleTest finds this by argument-dependent lookup and prints the case's name in place of the
// struct's bytes, so it must stay in the same namespace as Refusal.
void PrintTo(const Refusal& c, std::ostream* os) { *os << c.name; }

class InputFeedRefusals : public ::testing::TestWithParam<Refusal> {};

TEST_P(InputFeedRefusals, NothingOpensAndTheMessageSaysWhy) {
  const Refusal& r = GetParam();
  InputFeeds feeds;
  DevicesProbe::offline(feeds) = true;
  DevicesProbe::testInputsOffered(feeds) = r.offered;
  std::string err;
  // Failure is -1 because 0 is a valid slot. A refused open must also leave the open count at zero
  // and no slot listed.
  EXPECT_EQ(feeds.open(r.options, r.engineRate, err), -1);
  EXPECT_EQ(err, r.message);
  EXPECT_EQ(DevicesProbe::openCount(feeds).load(), 0);
  EXPECT_TRUE(feeds.status().empty());
}

// 10001 lies just past the limit, and infinity must get the same message. The last case sets no
// rate of its own, so the input takes the engine's 400000, which is above 384 kHz.
INSTANTIATE_TEST_SUITE_P(
    Open, InputFeedRefusals,
    ::testing::Values(
        Refusal{"UnknownTestInput", true, input("test:noise"), 48000,
                "there is no test input called \"test:noise\""},
        Refusal{"NotOffered", false, input("test:tone"), 48000,
                "test inputs are not offered by this engine"},
        Refusal{"ClockErrorTooLarge", true,
                with("test:ramp", [](InputOpenOptions& o) { o.skewPpm = 10001; }), 48000,
                "a test input's clock error must be within ±10000 ppm"},
        Refusal{"ClockErrorNotANumber", true,
                with("test:ramp", [](InputOpenOptions& o) { o.skewPpm = std::numeric_limits<double>::infinity(); }),
                48000, "a test input's clock error must be within ±10000 ppm"},
        Refusal{"RateTooLow", true, with("test:tone", [](InputOpenOptions& o) { o.sampleRate = 500; }),
                48000, "a test input runs between 8 and 384 kHz"},
        Refusal{"EngineRateTooHigh", true, input("test:tone"), 400000,
                "a test input runs between 8 and 384 kHz"}),
    [](const ::testing::TestParamInfo<Refusal>& info) { return info.param.name; });

TEST(InputFeeds, TestInputsTakeTheirShapeFromTheOptionsAndTheEngine) {
  // The expected values show defaults and limits at work. With no period given the input gets 10
  // ms, so 480 frames at 48000 and 80 at 8000, while a given period of 1000 stays. A request for
  // 40 channels comes down to 32, and one for 0 goes up to 1.
  const struct {
    InputOpenOptions options;
    int32_t rate;
    int32_t channels;
    int32_t period;
    const char* label;
  } cases[] = {
      {input("test:tone"), 48000, 2, 480, "Test tone (1 kHz, −12 dBFS)"},
      {with("test:ramp", [](InputOpenOptions& o) { o.sampleRate = 8000; o.channels = 40; }), 8000, 32,
       80, "Test ramp"},
      {with("test:tone", [](InputOpenOptions& o) { o.channels = 0; o.periodFrames = 1000; }), 48000, 1,
       1000, "Test tone (1 kHz, −12 dBFS)"},
  };
  for (const auto& c : cases) {
    InputFeeds feeds;
    offerOffline(feeds);
    std::string err;
    ASSERT_EQ(feeds.open(c.options, 48000, err), 0) << err;
    const InputFeed& feed = DevicesProbe::slots(feeds)[0];
    EXPECT_TRUE(DevicesProbe::simulated(feed));
    EXPECT_EQ(DriftRingProbe::inRate(DevicesProbe::ring(feed)).load(), c.rate);  // the test input is the producer
    EXPECT_EQ(DriftRingProbe::tuning(DevicesProbe::ring(feed)).boost, 0.0);
    EXPECT_EQ(DevicesProbe::signal(feed).size(), static_cast<size_t>(c.period * c.channels));
    const std::vector<InputFeedStatus> status = feeds.status();
    ASSERT_EQ(status.size(), 1u);
    EXPECT_EQ(status[0].device, c.options.device);
    EXPECT_EQ(status[0].name, c.label);
    EXPECT_EQ(status[0].channels, c.channels);
    EXPECT_EQ(status[0].sampleRate, c.rate);
    EXPECT_EQ(status[0].periodFrames, c.period);
    EXPECT_TRUE(status[0].running);
    EXPECT_TRUE(status[0].synthetic);
    EXPECT_EQ(status[0].peaks.size(), static_cast<size_t>(c.channels));
    EXPECT_EQ(feeds.channels(0), c.channels);
  }
}

TEST(InputFeeds, AFeedKeepsItsSlotAcrossReopensAndStaysListedWhenClosed) {
  InputFeeds feeds;
  offerOffline(feeds);
  std::string err;
  ASSERT_EQ(feeds.open(input("test:tone"), 48000, err), 0);
  InputOpenOptions other = input("test:tone");
  other.channels = 1;
  EXPECT_EQ(feeds.open(other, 48000, err), 0);  // running: nothing changes
  EXPECT_EQ(feeds.channels(0), 2);
  ASSERT_EQ(feeds.open(input("test:ramp"), 48000, err), 1);
  EXPECT_EQ(DevicesProbe::openCount(feeds).load(), 2);

  EXPECT_TRUE(feeds.close("test:tone"));
  EXPECT_FALSE(feeds.close("test:tone"));
  EXPECT_FALSE(feeds.close(""));  // the default input, never opened
  EXPECT_EQ(DevicesProbe::openCount(feeds).load(), 1);
  // A closed slot gives no block, yet find and status still know it by name, so a listed slot must
  // not be taken for a running one.
  EXPECT_EQ(feeds.block(0), nullptr);
  EXPECT_NE(feeds.block(1), nullptr);
  EXPECT_EQ(feeds.find("test:tone"), 0);
  std::vector<InputFeedStatus> status = feeds.status();
  ASSERT_EQ(status.size(), 2u);
  EXPECT_FALSE(status[0].running);
  EXPECT_EQ(status[0].name, "Test tone (1 kHz, −12 dBFS)");

  EXPECT_EQ(feeds.open(other, 48000, err), 0);  // reopened in place, with the new options
  EXPECT_EQ(feeds.channels(0), 1);
  EXPECT_EQ(DevicesProbe::openCount(feeds).load(), 2);
  feeds.closeAll();
  EXPECT_EQ(DevicesProbe::openCount(feeds).load(), 0);
  EXPECT_EQ(feeds.status().size(), 2u);
  EXPECT_EQ(feeds.block(-1), nullptr);
  EXPECT_EQ(feeds.channels(8), 0);
}

TEST(InputFeeds, ANewNameTakesANeverUsedSlotThenTheFirstClosedOne) {
  InputFeeds feeds;
  offerOffline(feeds);
  // Eight slots that earlier capture devices used and left closed.
  for (int32_t i = 0; i < 8; ++i) {
    DevicesProbe::device(DevicesProbe::slots(feeds)[static_cast<size_t>(i)]) = "mic " + std::to_string(i);
    DevicesProbe::state(DevicesProbe::slots(feeds)[static_cast<size_t>(i)]).set(InputFeed::kClosed);
  }
  std::string err;
  // With no unused slot left, the first closed one is taken over and its old name is forgotten.
  EXPECT_EQ(feeds.open(input("test:ramp"), 48000, err), 0);
  EXPECT_EQ(DevicesProbe::device(DevicesProbe::slots(feeds)[0]), "test:ramp");
  EXPECT_EQ(feeds.find("mic 0"), -1);

  // Every slot running: a ninth name has nowhere to go.
  for (int32_t i = 1; i < 8; ++i) DevicesProbe::state(DevicesProbe::slots(feeds)[static_cast<size_t>(i)]).set(InputFeed::kRunning);
  EXPECT_EQ(feeds.open(input("test:tone"), 48000, err), -1);
  EXPECT_EQ(err, "every live input the engine can hold is open (8)");
  EXPECT_EQ(feeds.open(input("test:ramp"), 48000, err), 0);  // its own slot is still found
  // These slots were marked running by hand with nothing opened behind them, so they go back to
  // closed before feeds is destroyed.
  for (int32_t i = 1; i < 8; ++i) DevicesProbe::state(DevicesProbe::slots(feeds)[static_cast<size_t>(i)]).set(InputFeed::kClosed);
}

// Runs the audio thread's part: pullAll for `blocks` blocks of n frames from engine frame `clock`.
int64_t pullBlocks(InputFeeds& feeds, int64_t clock, int32_t blocks, int32_t n = 512) {
  for (int32_t b = 0; b < blocks; ++b, clock += n) feeds.pullAll(n, 48000, clock);
  return clock;
}

TEST(InputFeeds, TestSignalsAreGeneratedExactly) {
  InputFeeds feeds;
  offerOffline(feeds);
  std::string err;
  ASSERT_EQ(feeds.open(input("test:tone"), 48000, err), 0);
  InputOpenOptions ramp = input("test:ramp");
  ramp.sampleRate = 44100;
  ASSERT_EQ(feeds.open(ramp, 48000, err), 1);
  pullBlocks(feeds, 0, 200);  // a little over two seconds

  for (int32_t slot = 0; slot < 2; ++slot) {
    const DriftRing& ring = DevicesProbe::ring(DevicesProbe::slots(feeds)[static_cast<size_t>(slot)]);
    const auto written = static_cast<int64_t>(DriftRingProbe::written(ring));
    // The newest 65536 frames cover one full turn of the ramp; with fewer written, the loop would
    // start at a negative frame.
    ASSERT_GT(written, 65536);
    for (int64_t g = written - 65536; g < written; ++g) {
      // Samples must match exactly, so the sine is computed in double and rounded to float before
      // the 0.25 scaling. At tone frame 12 the sine is a quarter turn in, giving 0.25; ramp frame
      // 32768 gives 0.5 - 0.5 = 0.
      const float expected =
          slot == 0 ? 0.25f * static_cast<float>(std::sin(2.0 * M_PI * 1000.0 * static_cast<double>(g) / 48000))
                    : static_cast<float>(g % 65536) / 65536.0f - 0.5f;
      // Frame g sits at g modulo the ring's length, times 2 for the interleaved channels, which
      // carry the same value.
      const size_t at = static_cast<size_t>((g % DriftRing::kFrames)) * 2;
      ASSERT_EQ(DriftRingProbe::samples(ring)[at], expected) << "slot " << slot << " frame " << g;
      ASSERT_EQ(DriftRingProbe::samples(ring)[at + 1], expected);
    }
  }
  // The ramp's wrap: frame 65536 is back at -0.5, just after the highest step.
  const DriftRing& ring = DevicesProbe::ring(DevicesProbe::slots(feeds)[1]);
  EXPECT_EQ(DriftRingProbe::samples(ring)[0], -0.5f);
  EXPECT_EQ(DriftRingProbe::samples(ring)[2], -0.5f + 1.0f / 65536.0f);
  EXPECT_EQ(DriftRingProbe::samples(ring)[65535 * 2], 0.5f - 1.0f / 65536.0f);
}

TEST(InputFeeds, SimulatedPeriodsArriveOnTheFeedsOwnClock) {
  for (const double skew : {0.0, 2000.0}) {
    InputFeeds feeds;
    offerOffline(feeds);
    InputOpenOptions options = input("test:tone");
    options.skewPpm = skew;
    std::string err;
    ASSERT_EQ(feeds.open(options, 48000, err), 0);
    const DriftRing& ring = DevicesProbe::ring(DevicesProbe::slots(feeds)[0]);
    // A positive skew makes the feed's clock run fast: at 2000 ppm a 480-frame period lasts 480 /
    // 48096 s, about 479.04 engine frames.
    const double period = 480.0 / (48000.0 * (1.0 + skew * 1e-6));
    feeds.pullAll(512, 48000, 0);  // opened at engine time 0
    EXPECT_EQ(DriftRingProbe::written(ring), 0u);
    for (uint64_t k = 1; k < 60; ++k) {
      // The engine frame at which period k falls due, and the one before it.
      const auto due = static_cast<int64_t>(std::ceil(k * period * 48000.0 - 1e-9));
      feeds.pullAll(512, 48000, due - 1);
      EXPECT_EQ(DriftRingProbe::written(ring), 480 * (k - 1)) << k;
      feeds.pullAll(512, 48000, due);
      EXPECT_EQ(DriftRingProbe::written(ring), 480 * k) << k;
    }
  }
}

TEST(InputFeeds, ALaterOpeningCountsItsPeriodsFromItsFirstBlock) {
  InputFeeds feeds;
  offerOffline(feeds);
  std::string err;
  ASSERT_EQ(feeds.open(input("test:ramp"), 48000, err), 0);
  const DriftRing& ring = DevicesProbe::ring(DevicesProbe::slots(feeds)[0]);
  // The first pull after the open sets the feed's origin, so the ten seconds already gone do not
  // count. If they did, 1000 periods would be due here at once.
  feeds.pullAll(512, 48000, 480000);  // engine time 10 s
  EXPECT_EQ(DriftRingProbe::written(ring), 0u);
  EXPECT_EQ(DriftRingProbe::overflows(ring).load(), 0u);
  feeds.pullAll(512, 48000, 480000 + 480);
  EXPECT_EQ(DriftRingProbe::written(ring), 480u);
}

TEST(InputFeeds, JitteredDeliveriesKeepTheirOrderAndRepeatExactly) {
  std::vector<double> runs[2];
  InputFeeds feeds;
  offerOffline(feeds);
  // Both runs use the same object and slot, so equal results need the reopen to restart the clock,
  // the jitter and the ring's count.
  for (auto& deliveries : runs) {
    InputOpenOptions options = input("test:tone");
    // A period of 128 frames lasts about 2.7 ms, so 40 ms of jitter could put a later period ahead
    // of an earlier one if the order were not enforced.
    options.jitterMs = 40.0;
    options.periodFrames = 128;
    std::string err;
    ASSERT_EQ(feeds.open(options, 48000, err), 0);
    double previous = 0.0;
    for (int64_t clock = 0; clock < 48000; clock += 256) {
      feeds.pullAll(256, 48000, clock);
      const double last = DevicesProbe::simulatedClock(DevicesProbe::slots(feeds)[0]).lastDelivery;
      EXPECT_GE(last, previous);
      previous = last;
      deliveries.push_back(last);
      deliveries.push_back(static_cast<double>(DriftRingProbe::written(DevicesProbe::ring(DevicesProbe::slots(feeds)[0]))));
    }
    EXPECT_TRUE(feeds.close("test:tone"));
  }
  EXPECT_EQ(runs[0], runs[1]);
  // The last entry is a written count, so this rules out two runs that agree only because nothing
  // was delivered.
  EXPECT_GT(runs[0].back(), 0.0);
}

// Unlike a test output, which stops at 4096 periods a call, a test input delivers every period
// that is due.
TEST(InputFeeds, ASimulatedInputDeliversEveryDuePeriodInOneCall) {
  InputFeeds feeds;
  offerOffline(feeds);
  InputOpenOptions options = input("test:tone");
  options.periodFrames = 1;
  std::string err;
  ASSERT_EQ(feeds.open(options, 48000, err), 0);
  feeds.pullAll(512, 48000, 0);  // the first pull sets the feed's time origin
  // One-frame periods and a jump of one second make 48000 periods due in this single call.
  feeds.pullAll(512, 48000, 48000);
  EXPECT_EQ(DevicesProbe::generated(DevicesProbe::slots(feeds)[0]), 48000);
}

TEST(InputFeeds, TheAudioThreadReadsTheSignalAtTheEngineRate) {
  InputFeeds feeds;
  offerOffline(feeds);
  InputOpenOptions ramp = input("test:ramp");
  ramp.channels = 1;
  std::string err;
  ASSERT_EQ(feeds.open(ramp, 48000, err), 0);
  int64_t clock = pullBlocks(feeds, 0, 20);
  for (int32_t b = 0; b < 50; ++b) {
    feeds.pullAll(512, 48000, clock);
    clock += 512;
    const float* block = feeds.block(0);
    ASSERT_NE(block, nullptr);
    for (int32_t k = 1; k < 512; ++k) {
      // Scaled by 65536, one ramp frame is a step of 1, and the wrap from the top back to -0.5 is
      // a step of -65535, far below the threshold.
      const double step = (block[k] - block[k - 1]) * 65536.0;
      if (step < -60000.0) continue;  // the ramp's wrap
      ASSERT_NEAR(step, 1.0, 0.01) << "block " << b << " frame " << k;
    }
  }
  // Kept as one copy because reading the status clears the peaks; another call before the peak
  // check would see 0.
  const InputFeedStatus status = feeds.status()[0];
  EXPECT_EQ(status.underruns, 0u);
  EXPECT_EQ(status.resyncs, 0u);
  EXPECT_GT(status.peaks[0], 0.0f);
  EXPECT_EQ(feeds.status()[0].peaks[0], 0.0f);  // each read starts a new peak period
}

TEST(InputFeeds, PullingNeverAllocates) {
  InputFeeds feeds;
  offerOffline(feeds);
  std::string err;
  InputOpenOptions jittered = input("test:ramp");
  jittered.jitterMs = 5.0;
  ASSERT_EQ(feeds.open(input("test:tone"), 48000, err), 0);
  ASSERT_EQ(feeds.open(jittered, 48000, err), 1);
  {
    // Shows that the check can see an allocation at all; without this a clean report would prove
    // nothing.
    test::RealTimeScope probe;  // the probe sees an allocation on this thread
    // The volatile pointer keeps the compiler from removing the paired new and delete.
    static std::vector<float>* volatile kept;
    kept = new std::vector<float>(16);
    delete kept;
    ASSERT_GT(probe.end()[test::RealTimeCall::allocation], 0);
  }

  // The scope begins after the opens, so only the pulls and reads are measured, and it ends before
  // the assertions, which may allocate themselves.
  test::RealTimeScope realTime;
  int64_t clock = 0;
  for (int32_t b = 0; b < 400; ++b, clock += 1024) {
    feeds.pullAll(1024, 48000, clock);
    (void)feeds.block(b % 2);
    (void)feeds.channels(b % 2);
  }
  const test::RealTimeReportDTO report = realTime.end();
  EXPECT_TRUE(report.clean()) << report;
  EXPECT_GT(DriftRingProbe::written(DevicesProbe::ring(DevicesProbe::slots(feeds)[1])), 0u);
}

TEST(InputFeeds, PullingNeverWaitsForTheMutex) {
  InputFeeds feeds;
  offerOffline(feeds);
  std::string err;
  ASSERT_EQ(feeds.open(input("test:tone"), 48000, err), 0);
  // The pulling has to happen on another thread, since this one owns the lock until after the
  // join.
  std::unique_lock<std::mutex> held(DevicesProbe::mutex(feeds));
  std::thread audio([&] { pullBlocks(feeds, 0, 50); });
  audio.join();  // would hang if the audio side took the mutex
  held.unlock();
  // Pulling while the lock is taken must still deliver periods, not merely return without waiting.
  EXPECT_GT(DriftRingProbe::written(DevicesProbe::ring(DevicesProbe::slots(feeds)[0])), 0u);
}

TEST(InputFeeds, ListsTheTestInputsWhenOffered) {
  InputFeeds feeds;
  DevicesProbe::offline(feeds) = true;
  std::vector<InputDeviceInfo> list;
  std::string err;
  // An empty list is still a success. The offer is looked up at each call, so the same object
  // lists the inputs once the flag is set.
  EXPECT_TRUE(feeds.list(list, err));
  EXPECT_TRUE(list.empty());
  DevicesProbe::testInputsOffered(feeds) = true;
  EXPECT_TRUE(feeds.list(list, err));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, "test:tone");
  EXPECT_EQ(list[0].name, "Test tone (1 kHz, −12 dBFS)");
  EXPECT_EQ(list[0].channels, 2);
  EXPECT_EQ(list[1].id, "test:ramp");
  EXPECT_EQ(list[1].name, "Test ramp");
  EXPECT_EQ(list[1].channels, 1);
  EXPECT_EQ(list[1].sampleRate, 0);
  EXPECT_TRUE(list[1].synthetic);
  EXPECT_FALSE(list[1].isDefault);
}

} // namespace
} // namespace ku
