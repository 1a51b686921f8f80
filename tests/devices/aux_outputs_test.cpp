/*
 * Exercises AuxOutputs through simulated outputs, so that opening, failing, halting, feeding and
 * listing extra outputs can be checked without sound hardware. Each test sets private flags
 * through DevicesProbe that decide which ids may open, and then calls the public methods. open()
 * hands back a slot index, and failures, halts, pushes and status entries all refer to that slot.
 * What the public calls report is compared with the slot and ring state that the probes expose.
 * The probe flags have to be set before open(), because it accepts or refuses an id according to
 * them.
 */
#include "devices/aux_outputs.h"
#include "support/drift_ring_probe.h"
#include "support/devices_probe.h"

#include <gtest/gtest.h>

#include <limits>
#include <thread>
#include <ostream>
#include <vector>

namespace ku {
namespace {

// Every field but the id keeps its default, so tests that change one field see the effect of that
// field alone.
OutputOpenOptions testOutput(const char* id) {
  OutputOpenOptions options;
  options.device = id;
  return options;
}

// An engine-side view of the outputs as the offline engine sets them up.
void offerOffline(AuxOutputs& outputs) {
  // The three values belong together: the offline flag and the backend name describe the same
  // engine, and without the offer flag a test output id is refused.
  DevicesProbe::offline(outputs) = true;
  DevicesProbe::testOutputsOffered(outputs) = true;
  DevicesProbe::backend(outputs) = "offline";
}

// One row of the refusal table: the engine's state (offered, backend), the request, and the exact
// message open() must give. The name becomes the suffix of the generated test's name.
struct Refusal {
  const char* name;
  bool offered;
  const char* backend;
  OutputOpenOptions options;
  const char* message;
};

// Lets a table row change one option inline. The change is a plain function pointer, so only
// lambdas without captures fit.
OutputOpenOptions with(const char* id, void (*change)(OutputOpenOptions&)) {
  OutputOpenOptions options = testOutput(id);
  change(options);
  return options;
}

// GoogleTest finds this overload by argument-dependent lookup and prints the row's name; otherwise
// it would dump the struct's raw bytes on a failure.
void PrintTo(const Refusal& c, std::ostream* os) { *os << c.name; }

class AuxOutputRefusals : public ::testing::TestWithParam<Refusal> {};

// A refusal has to leave no trace: besides the -1 and the message, no slot may be counted as open
// and the status list stays empty.
TEST_P(AuxOutputRefusals, NothingOpensAndTheMessageSaysWhy) {
  const Refusal& r = GetParam();
  AuxOutputs outputs;
  DevicesProbe::testOutputsOffered(outputs) = r.offered;
  DevicesProbe::backend(outputs) = r.backend;
  // Derived from the backend so that a row cannot contradict itself. The comparison goes through
  // the stored backend, since r.backend == "offline" would compare two pointers.
  DevicesProbe::offline(outputs) = DevicesProbe::backend(outputs) == "offline";
  std::string err;
  EXPECT_EQ(outputs.open(r.options, 48000, 0.0, err), -1);
  EXPECT_EQ(err, r.message);
  EXPECT_EQ(DevicesProbe::openCount(outputs).load(), 0);
  EXPECT_TRUE(outputs.status().empty());
}

const char* const kDefaultMessage =
    "an extra output device is named by its id; the default device is the main one";

// Most limits are probed just past the edge: -10000.5 ppm, 384001 Hz and 4097 frames. NaN has its
// own row because every ordered comparison with it is false, so a check for "too small or too
// large" would let it through. The unknown id with test outputs not offered fixes the order of the
// checks: an unknown name is reported before the missing offer. Row names must be unique and
// alphanumeric, as GoogleTest requires for test names.
INSTANTIATE_TEST_SUITE_P(
    Open, AuxOutputRefusals,
    ::testing::Values(
        Refusal{"EmptyId", true, "offline", testOutput(""), kDefaultMessage},
        Refusal{"DefaultId", true, "silent", testOutput("default"), kDefaultMessage},
        Refusal{"TestOutputsNotOffered", false, "silent", testOutput("test:out-a"),
                "test outputs are not offered by this engine"},
        Refusal{"UnknownTestOutputEvenWhenNotOffered", false, "silent", testOutput("test:out-c"),
                "there is no test output called \"test:out-c\""},
        Refusal{"DeviceOffline", true, "offline", testOutput("hw:1"),
                "hw:1 is not connected to this machine"},
        Refusal{"DeviceOnSilent", true, "silent", testOutput("pulse-default"),
                "pulse-default is not connected to this machine"},
        Refusal{"ClockErrorTooLarge", true, "offline",
                with("test:out-a", [](OutputOpenOptions& o) { o.skewPpm = -10000.5; }),
                "a test output's clock error must be within ±10000 ppm"},
        Refusal{"ClockErrorNotANumber", true, "offline",
                with("test:out-a", [](OutputOpenOptions& o) { o.skewPpm = std::numeric_limits<double>::quiet_NaN(); }),
                "a test output's clock error must be within ±10000 ppm"},
        Refusal{"RateTooLow", true, "offline",
                with("test:out-b", [](OutputOpenOptions& o) { o.sampleRate = 100; }),
                "a test output runs between 8 and 384 kHz"},
        Refusal{"RateTooHigh", true, "offline",
                with("test:out-b", [](OutputOpenOptions& o) { o.sampleRate = 384001; }),
                "a test output runs between 8 and 384 kHz"},
        Refusal{"PeriodTooLong", true, "offline",
                with("test:out-a", [](OutputOpenOptions& o) { o.periodFrames = 4097; }),
                "a test output's period is 1 to 4096 frames"},
        Refusal{"PeriodNegative", true, "offline",
                with("test:out-a", [](OutputOpenOptions& o) { o.periodFrames = -1; }),
                "a test output's period is 1 to 4096 frames"}),
    [](const ::testing::TestParamInfo<Refusal>& info) { return info.param.name; });

// The first three fields are the request, the last three the shape expected from it.
struct Shape {
  int32_t sampleRate;
  int32_t channels;
  int32_t periodFrames;
  int32_t rate;
  int32_t ringChannels;
  int32_t period;
};

// Zero means "choose for me" for rate and period: 0 Hz takes the engine's 48000, and a period of 0
// becomes rate / 100, so 8000 Hz gives 80 frames. Channels are clamped to 1 to 32 instead, which
// turns 40 into 32 and 0 into 1.
TEST(AuxOutputs, TestOutputsTakeTheirShapeFromTheOptionsAndTheEngine) {
  const Shape shapes[] = {
      {0, 2, 0, 48000, 2, 480},        // the engine rate, a hundredth of a second
      {8000, 2, 0, 8000, 2, 80},
      {44100, 40, 256, 44100, 32, 256},
      {96000, 0, 4096, 96000, 1, 4096},
  };
  for (const Shape& s : shapes) {
    // A fresh object for each row, so the same id lands in slot 0 again with the new shape; an
    // output still running would ignore the new options.
    AuxOutputs outputs;
    offerOffline(outputs);
    OutputOpenOptions options = testOutput("test:out-b");
    options.sampleRate = s.sampleRate;
    options.channels = s.channels;
    options.periodFrames = s.periodFrames;
    std::string err;
    const int32_t slot = outputs.open(options, 48000, 2500.0, err);
    ASSERT_EQ(slot, 0) << err;
    const AuxOutput& out = DevicesProbe::slots(outputs)[0];
    EXPECT_EQ(DevicesProbe::rate(out), s.rate);
    EXPECT_EQ(DevicesProbe::periodFrames(out), s.period);
    EXPECT_EQ(DevicesProbe::ring(out).channels(), s.ringChannels);
    EXPECT_EQ(DriftRingProbe::inRate(DevicesProbe::ring(out)).load(), 48000);  // the engine is the producer
    EXPECT_EQ(DriftRingProbe::tuning(DevicesProbe::ring(out)).boost, 3.0);
    // The block holds one period of interleaved samples: 480 frames of 2 channels make 960, and
    // 256 frames of 32 channels make 8192.
    EXPECT_EQ(DevicesProbe::block(out).size(), static_cast<size_t>(s.period * s.ringChannels));
    EXPECT_TRUE(DevicesProbe::simulated(out));

    const std::vector<OutputStatus> status = outputs.status();
    ASSERT_EQ(status.size(), 1u);
    EXPECT_EQ(status[0].device, "test:out-b");
    EXPECT_EQ(status[0].name, "Test output B");
    EXPECT_EQ(status[0].sampleRate, s.rate);
    EXPECT_EQ(status[0].channels, s.ringChannels);
    EXPECT_TRUE(status[0].running);
    EXPECT_FALSE(status[0].failed);
    EXPECT_TRUE(status[0].synthetic);
    // The third argument of open() comes back unchanged as the start time.
    EXPECT_EQ(status[0].startedAtMs, 2500.0);
    EXPECT_EQ(status[0].deviceLatencyMs, 0.0);
  }
}

TEST(AuxOutputs, OpeningARunningOutputAgainChangesNothing) {
  AuxOutputs outputs;
  offerOffline(outputs);
  std::string err;
  ASSERT_EQ(outputs.open(testOutput("test:out-a"), 48000, 0.0, err), 0);
  OutputOpenOptions other = testOutput("test:out-a");
  other.sampleRate = 96000;
  other.latencyMs = 40;
  // Succeeds with the same slot but ignores the new options: the rate stays 48000 rather than
  // 96000 and the ring's target stays 0 rather than 40 ms. Changing a running output takes a halt
  // or close first.
  EXPECT_EQ(outputs.open(other, 48000, 0.0, err), 0);
  EXPECT_EQ(DevicesProbe::rate(DevicesProbe::slots(outputs)[0]), 48000);
  EXPECT_EQ(DriftRingProbe::targetMs(DevicesProbe::ring(DevicesProbe::slots(outputs)[0])), 0.0);
  EXPECT_EQ(outputs.open(testOutput("test:out-b"), 48000, 0.0, err), 1);
  EXPECT_EQ(DevicesProbe::openCount(outputs).load(), 2);
  EXPECT_EQ(outputs.find("test:out-b"), 1);
  // Ids must match in full; a common prefix finds nothing.
  EXPECT_EQ(outputs.find("test:out"), -1);

  // Closing frees the slot for any id.
  outputs.close(0);
  EXPECT_EQ(outputs.find("test:out-a"), -1);
  EXPECT_EQ(DevicesProbe::openCount(outputs).load(), 1);
  // Slot 0 is taken again although slot 1 is still in use, so indices of other outputs do not
  // shift when one closes.
  EXPECT_EQ(outputs.open(testOutput("test:out-a"), 48000, 0.0, err), 0);
  outputs.closeAll();
  EXPECT_EQ(DevicesProbe::openCount(outputs).load(), 0);
  EXPECT_TRUE(outputs.status().empty());
}

TEST(AuxOutputs, AFailureIsReportedOnceAndSurvivesAHalt) {
  AuxOutputs outputs;
  offerOffline(outputs);
  std::string err;
  ASSERT_EQ(outputs.open(testOutput("test:out-a"), 48000, 0.0, err), 0);
  ASSERT_EQ(outputs.open(testOutput("test:out-b"), 48000, 0.0, err), 1);
  std::string text;
  EXPECT_EQ(outputs.takeFailure(text), -1);

  // Only the first failure of a running output counts. The second call must neither replace the
  // text nor queue another report.
  DevicesProbe::slots(outputs)[1].fail("audio device stopped unexpectedly");
  DevicesProbe::slots(outputs)[1].fail("a second loss is not recorded");
  // takeFailure returns the failed slot's index and uses up the report, so the next call gives -1.
  EXPECT_EQ(outputs.takeFailure(text), 1);
  EXPECT_EQ(text, "audio device stopped unexpectedly");
  EXPECT_EQ(outputs.takeFailure(text), -1);

  std::string name;
  outputs.halt(1, name);
  EXPECT_EQ(name, "Test output B");
  std::vector<OutputStatus> status = outputs.status();
  // Halting keeps the slot, unlike close(), so both outputs are still listed.
  ASSERT_EQ(status.size(), 2u);
  EXPECT_TRUE(status[1].failed);
  EXPECT_FALSE(status[1].running);
  // Taking the report does not erase the error; status goes on showing it until the output is
  // reopened.
  EXPECT_EQ(status[1].error, "audio device stopped unexpectedly");
  EXPECT_EQ(status[0].error, "");

  // A halted output cannot fail; reopening clears the failure.
  outputs.halt(0, name);
  DevicesProbe::slots(outputs)[0].fail("not while halted");
  EXPECT_EQ(outputs.takeFailure(text), -1);
  EXPECT_EQ(DevicesProbe::state(DevicesProbe::slots(outputs)[0]).state(), AuxOutput::kHalted);
  EXPECT_EQ(outputs.open(testOutput("test:out-b"), 48000, 0.0, err), 1);
  status = outputs.status();
  EXPECT_TRUE(status[1].running);
  EXPECT_EQ(status[1].error, "");
}

// The same bad request ends differently depending on the slot's past. A slot never used goes back
// to closed and out of the status list, while a halted one stays listed as failed with the message
// from open(), and still counts as open.
TEST(AuxOutputs, AFailedReopenLeavesAUsedSlotFailedAndANewOneClosed) {
  AuxOutputs outputs;
  offerOffline(outputs);
  std::string err;
  OutputOpenOptions bad = testOutput("test:out-a");
  bad.skewPpm = 20000;
  EXPECT_EQ(outputs.open(bad, 48000, 0.0, err), -1);
  EXPECT_EQ(DevicesProbe::state(DevicesProbe::slots(outputs)[0]).state(), AuxOutput::kClosed);

  ASSERT_EQ(outputs.open(testOutput("test:out-a"), 48000, 0.0, err), 0);
  std::string name;
  outputs.halt(0, name);
  EXPECT_EQ(outputs.open(bad, 48000, 0.0, err), -1);
  const std::vector<OutputStatus> status = outputs.status();
  ASSERT_EQ(status.size(), 1u);
  EXPECT_TRUE(status[0].failed);
  EXPECT_EQ(status[0].error, err);
  std::string text;
  EXPECT_EQ(outputs.takeFailure(text), -1);  // an open failure is no loss to report
  EXPECT_EQ(DevicesProbe::openCount(outputs).load(), 1);
}

TEST(AuxOutputs, OnlyARunningOutputTakesAudio) {
  AuxOutputs outputs;
  offerOffline(outputs);
  std::string err;
  ASSERT_EQ(outputs.open(testOutput("test:out-a"), 48000, 0.0, err), 0);
  // Two interleaved samples per frame, 256 frames.
  const std::vector<float> block(2 * 256, 0.5f);
  outputs.push(0, block.data(), 256, 0.0);
  outputs.push(7, block.data(), 256, 0.0);   // closed
  outputs.push(8, block.data(), 256, 0.0);   // no such slot
  outputs.push(-1, block.data(), 256, 0.0);
  // The count is in frames, so 256 means that just the first push arrived and the ones with other
  // indices were ignored.
  EXPECT_EQ(DriftRingProbe::written(DevicesProbe::ring(DevicesProbe::slots(outputs)[0])), 256u);
  std::string name;
  outputs.halt(0, name);
  // Dropped without an error; the ring keeps its count of 256 across the halt.
  outputs.push(0, block.data(), 256, 0.0);
  EXPECT_EQ(DriftRingProbe::written(DevicesProbe::ring(DevicesProbe::slots(outputs)[0])), 256u);
  EXPECT_EQ(DriftRingProbe::written(DevicesProbe::ring(DevicesProbe::slots(outputs)[7])), 0u);
}

TEST(AuxOutputs, StatusNumbersComeFromTheRing) {
  AuxOutputs outputs;
  offerOffline(outputs);
  std::string err;
  ASSERT_EQ(outputs.open(testOutput("test:out-a"), 48000, 0.0, err), 0);
  AuxOutput& out = DevicesProbe::slots(outputs)[0];
  // One engine block of 480 frames at 48000 Hz lasts 10 ms, so a fill of 25 ms is reported as 15
  // ms of latency.
  DriftRingProbe::maxBlock(DevicesProbe::ring(out)).store(480);
  DriftRingProbe::fillMs(DevicesProbe::ring(out)).store(25.0);
  DriftRingProbe::targetFillMs(DevicesProbe::ring(out)).store(20.0);
  DriftRingProbe::integralPpm(DevicesProbe::ring(out)).store(-1000.0);
  DriftRingProbe::underruns(DevicesProbe::ring(out)).store(3);
  DriftRingProbe::overflows(DevicesProbe::ring(out)).store(4);
  DriftRingProbe::resyncs(DevicesProbe::ring(out)).store(5);
  DevicesProbe::consumedFrames(out).store(960);
  OutputStatus status = outputs.status()[0];
  EXPECT_DOUBLE_EQ(status.latencyMs, 15.0);  // the fill less one engine block
  EXPECT_EQ(status.targetMs, 20.0);
  // Drift is the inverse of the ring's correction, not just its negative: 1 / (1 - 0.001) =
  // 1.001001, which is 1001.001 ppm.
  EXPECT_NEAR(status.driftPpm, 1001.001, 1e-3);
  EXPECT_EQ(status.periodFrames, 480);
  EXPECT_EQ(status.underruns, 3u);
  EXPECT_EQ(status.overruns, 4u);
  EXPECT_EQ(status.resyncs, 5u);
  EXPECT_EQ(status.playedFrames, 960u);
  // A fill of 5 ms less the 10 ms block would be -5; the reported latency stops at 0.
  DriftRingProbe::fillMs(DevicesProbe::ring(out)).store(5.0);
  EXPECT_EQ(outputs.status()[0].latencyMs, 0.0);
}

TEST(AuxOutputs, ListsTestOutputsAndRealDevicesOfTheBackend) {
  AuxOutputs outputs;
  std::vector<OutputDeviceInfo> list;
  std::string err;
  DevicesProbe::offline(outputs) = true;
  // Having nothing to offer is still a success: the offline engine gives an empty list and no
  // failure.
  EXPECT_TRUE(outputs.list(list, err));
  EXPECT_TRUE(list.empty());

  DevicesProbe::testOutputsOffered(outputs) = true;
  EXPECT_TRUE(outputs.list(list, err));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, "test:out-a");
  EXPECT_EQ(list[0].name, "Test output A");
  EXPECT_EQ(list[1].id, "test:out-b");
  EXPECT_EQ(list[1].channels, 2);
  // A rate of 0 stands for no fixed rate, matching the request where 0 takes the engine's rate.
  EXPECT_EQ(list[1].sampleRate, 0);
  EXPECT_TRUE(list[1].synthetic);
  EXPECT_FALSE(list[1].isDefault);

  DevicesProbe::offline(outputs) = false;
  outputs.setBackend("silent");
  // Emptied so that the count below can come only from the next call.
  list.clear();
  EXPECT_TRUE(outputs.list(list, err));
  EXPECT_EQ(list.size(), 2u);

  // A backend this platform lacks has no context to list on; the test entries stay.
  outputs.setBackend("coreaudio");
  list.clear();
  EXPECT_FALSE(outputs.list(list, err));
  // rfind with position 0 tests for a prefix; the text after the parenthesis is left open.
  EXPECT_EQ(err.rfind("no audio system to list output devices on (", 0), 0u) << err;
  EXPECT_EQ(list.size(), 2u);
}

TEST(AuxOutputs, HealthChecksNeverWaitForTheMutex) {
  AuxOutputs outputs;
  offerOffline(outputs);
  std::string err;
  ASSERT_EQ(outputs.open(testOutput("test:out-a"), 48000, 0.0, err), 0);
  std::unique_lock<std::mutex> held(DevicesProbe::mutex(outputs));
  // Needs a thread of its own: the test thread owns the mutex, and even try_lock on a std::mutex
  // the caller already holds is undefined behaviour.
  std::thread background([&] { outputs.checkHealth(); });
  background.join();  // would hang if checkHealth waited for the mutex
  held.unlock();
  // Called again with the mutex free, so that the check can go through and must still leave the
  // output running.
  outputs.checkHealth();
  EXPECT_EQ(DevicesProbe::state(DevicesProbe::slots(outputs)[0]).state(), AuxOutput::kRunning);  // a test output has no device
}

} // namespace
} // namespace ku
