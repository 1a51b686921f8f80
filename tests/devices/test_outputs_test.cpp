/*
 * Checks the simulated test outputs of AuxOutputs without a sound device: when their periods fall
 * due, and what ends up in the WAV tee written beside the capture file. Most tests either call
 * advanceSimulation by hand with chosen times or let OfflineEngine push mix blocks and then move
 * simulated time to the end of each block. Time comes only from the caller, so results can be
 * compared exactly from run to run. DevicesProbe reads the consumed-frame counter and last
 * delivery time, which the tests set against the returned due times and the tee's length.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>

#include "devices/aux_outputs.h"
#include "support/realtime_check.h"
#include "support/devices_support.h"
#include "support/test_support.h"
#include "support/drift_ring_probe.h"
#include "support/devices_probe.h"

namespace ku {
namespace {

// The cases fix the rule: the capture's extension gives way to a dot, the id and ".wav", and a dot
// in a directory name does not count as an extension. Replacement in the id goes byte by byte, so
// "x y/é" becomes "x-y---": one dash each for the space and the slash, two for the two UTF-8 bytes
// of é.
TEST(TestOutputTee, IsNamedBesideTheCapturePath) {
  const struct {
    const char* capture;
    const char* id;
    const char* tee;
  } cases[] = {
      {"/tmp/mix.wav", "test:out-a", "/tmp/mix.test-out-a.wav"},
      {"out.wav", "test:out-b", "out.test-out-b.wav"},
      {"out", "test:out-a", "out.test-out-a.wav"},
      {"/tmp/take.1/mix", "test:out-a", "/tmp/take.1/mix.test-out-a.wav"},
      {"C:\\takes.2\\mix", "test:out-a", "C:\\takes.2\\mix.test-out-a.wav"},
      {"/tmp/a.b.flac", "x y/é", "/tmp/a.b.x-y---.flac"},
  };
  for (const auto& c : cases) EXPECT_EQ(testOutputTeePath(c.capture, c.id), c.tee) << c.capture;
}

// Plays the engine's part offline: every block of the mix is pushed stamped with the frame clock
// at its start, then the simulated outputs consume up to the block's end.
struct OfflineEngine {
  AuxOutputs outputs;
  int32_t rate = 48000;
  int32_t block = 512;
  // In frames, and kept across render calls, so an output opened later starts at the time already
  // reached.
  int64_t clock = 0;
  std::function<float(int64_t frame, int32_t channel)> signal = [](int64_t, int32_t) { return 0.0f; };

  // The probe settings have to be in place before the first open. With an empty capture path the
  // outputs play but write no tee.
  explicit OfflineEngine(const std::string& capturePath = "") {
    DevicesProbe::offline(outputs) = true;
    DevicesProbe::testOutputsOffered(outputs) = true;
    DevicesProbe::backend(outputs) = "offline";
    DevicesProbe::capturePath(outputs) = capturePath;
  }

  // The opening time is given in milliseconds, while push and advanceSimulation take seconds: a
  // clock of 24000 frames at 48 kHz is passed as 500.0.
  int32_t open(const OutputOpenOptions& options) {
    std::string err;
    const int32_t slot = outputs.open(options, rate, clock * 1000.0 / rate, err);
    EXPECT_GE(slot, 0) << err;
    return slot;
  }

  // Renders whole blocks only, so it can run past the requested time: 0.5 s is 24000 frames, which
  // takes 47 blocks and leaves the clock at 24064. Tests therefore compare tees with the
  // consumed-frame counter, not with the seconds they asked for.
  void render(int32_t slot, double seconds) {
    const int32_t channels = 2;
    std::vector<float> mix(static_cast<size_t>(block) * channels);
    const auto end = clock + static_cast<int64_t>(seconds * rate);
    while (clock < end) {
      for (int32_t k = 0; k < block; ++k) {
        for (int32_t c = 0; c < channels; ++c) mix[static_cast<size_t>(k * channels + c)] = signal(clock + k, c);
      }
      // The push comes first so that the block is available to the periods that fall due before
      // its end.
      outputs.push(slot, mix.data(), block, static_cast<double>(clock) / rate);
      outputs.advanceSimulation(static_cast<double>(clock + block) / rate);
      clock += block;
    }
  }
};

OutputOpenOptions testOutput(const char* id, double jitterMs = 0.0) {
  OutputOpenOptions options;
  options.device = id;
  options.jitterMs = jitterMs;
  return options;
}

TEST(TestOutputClock, SimulatedPeriodsFallDueOnTheOutputsOwnClock) {
  for (const double skew : {0.0, 1000.0, -2500.0}) {
    AuxOutputs outputs;
    DevicesProbe::offline(outputs) = DevicesProbe::testOutputsOffered(outputs) = true;
    OutputOpenOptions options = testOutput("test:out-a");
    options.skewPpm = skew;
    std::string err;
    ASSERT_EQ(outputs.open(options, 48000, 1000.0, err), 0) << err;  // opened at engine time 1 s
    AuxOutput& out = DevicesProbe::slots(outputs)[0];
    // A positive skew shortens the period: at 1000 ppm, 480 frames last 480 / 48048 s, about 9.99
    // ms instead of 10.
    const double period = 480.0 / (48000.0 * (1.0 + skew * 1e-6));

    EXPECT_EQ(out.advanceSimulation(0.5), 1.0);  // period 0 is due at the opening time
    EXPECT_EQ(DevicesProbe::consumedFrames(out).load(), 0u);
    // Probes 1 ns either side of each due time. Just before it the counter still stands at k
    // periods, just after it at exactly one more. The due time is computed from k rather than
    // summed up, so rounding does not build up in the expected value.
    for (uint64_t k = 0; k < 50; ++k) {
      const double due = 1.0 + static_cast<double>(k) * period;
      EXPECT_NEAR(out.advanceSimulation(due - 1e-9), due, 1e-12);
      EXPECT_EQ(DevicesProbe::consumedFrames(out).load(), 480 * k);
      EXPECT_NEAR(out.advanceSimulation(due + 1e-9), due + period, 1e-12);
      EXPECT_EQ(DevicesProbe::consumedFrames(out).load(), 480 * (k + 1));
      EXPECT_NEAR(DevicesProbe::simulatedClock(out).lastDelivery, due, 1e-12);
    }
  }
}

TEST(TestOutputClock, JitterNeverDeliversEarlierThanThePreviousPeriod) {
  AuxOutputs outputs;
  DevicesProbe::offline(outputs) = DevicesProbe::testOutputsOffered(outputs) = true;
  OutputOpenOptions options = testOutput("test:out-b", 100.0);  // jitter of up to ten periods
  // 64 frames last about 1.33 ms, so 100 ms of jitter spans 75 periods and would reorder
  // deliveries if they were not held in order.
  options.periodFrames = 64;
  std::string err;
  ASSERT_EQ(outputs.open(options, 48000, 0.0, err), 0);
  AuxOutput& out = DevicesProbe::slots(outputs)[0];
  double previous = 0.0;
  // The 0.5 ms step is shorter than a period, so some calls deliver nothing and leave lastDelivery
  // as it was; hence "not earlier" rather than "later".
  for (double t = 0.0; t < 2.0; t += 0.0005) {
    const double due = out.advanceSimulation(t);
    EXPECT_GE(DevicesProbe::simulatedClock(out).lastDelivery, previous);
    EXPECT_GT(due, t);
    EXPECT_GE(due, DevicesProbe::simulatedClock(out).lastDelivery);
    previous = DevicesProbe::simulatedClock(out).lastDelivery;
  }
  EXPECT_GT(DevicesProbe::consumedFrames(out).load(), 0u);

  // One call delivers at most 4096 periods, however far behind the output is.
  const uint64_t before = DevicesProbe::consumedFrames(out).load();
  // A million seconds is far more than 4096 periods, so the limit decides: 4096 * 64 = 262144
  // frames.
  out.advanceSimulation(1e6);
  EXPECT_EQ(DevicesProbe::consumedFrames(out).load() - before, 4096u * 64u);
}

TEST(TestOutputClock, TheSameOptionsGiveTheSameDeliveriesAtEveryOpen) {
  std::vector<double> runs[2];
  AuxOutputs outputs;
  DevicesProbe::offline(outputs) = DevicesProbe::testOutputsOffered(outputs) = true;
  for (auto& deliveries : runs) {
    std::string err;
    ASSERT_EQ(outputs.open(testOutput("test:out-a", 7.5), 48000, 0.0, err), 0);
    for (double t = 0.0; t < 0.5; t += 0.003) {
      outputs.advanceSimulation(t);
      deliveries.push_back(DevicesProbe::simulatedClock(DevicesProbe::slots(outputs)[0]).lastDelivery);
    }
    // Frees slot 0, which the next pass expects to get again.
    outputs.close(0);
  }
  EXPECT_EQ(runs[0], runs[1]);
}

// The tee of a test output fed with a slow ramp: frame f of the mix carries f / 2^17, so each tee
// sample tells the (fractional) mix frame it was read at.
float rampSignal(int64_t frame, int32_t channel) {
  // Dividing by a power of two keeps the value exact in a float for frames below 2^24, which
  // covers the longest run here (7.2 million frames).
  const auto v = static_cast<float>(static_cast<double>(frame) / 131072.0);
  return channel == 0 ? v : -v;
}

TEST(TestOutputTee, HoldsTheBusAudioDriftResampled) {
  test::TempDir dir;
  OfflineEngine engine(dir.file("mix.wav"));
  engine.signal = rampSignal;
  const int32_t slot = engine.open(testOutput("test:out-a"));
  engine.render(slot, 2.0);
  // The counter and status are read while the output is still open, the file only after the close.
  const uint64_t consumed = DevicesProbe::consumedFrames(DevicesProbe::slots(engine.outputs)[0]).load();
  const OutputStatus status = engine.outputs.status()[0];
  engine.outputs.close(slot);

  const test::FloatWavFile tee = test::readFloatWavFile(dir.file("mix.test-out-a.wav"));
  ASSERT_TRUE(tee.ok);
  EXPECT_EQ(tee.sampleRate, 48000);
  EXPECT_EQ(tee.channels, 2);
  ASSERT_EQ(tee.samples.size(), 2 * consumed);
  EXPECT_EQ(tee.dataSize, tee.samples.size() * sizeof(float));

  // Silence while the ring primes, then the ramp read one mix frame per tee frame (to within the
  // controller's correction), with no jump: no underrun, no resync.
  size_t first = 0;
  while (first < consumed && tee.samples[2 * first] == 0.0f) ++first;
  ASSERT_LT(first, static_cast<size_t>(4800));
  // Starts two frames after the first sound, so that the step from silence into the ramp is not
  // measured.
  for (size_t j = first + 2; j < consumed; ++j) {
    // Scaled back to mix frames: a repeated frame would show as 0 and a skipped one as 2. Near the
    // end of the ramp float spacing is about 0.008 of a frame, well inside the tolerance.
    const double step = (tee.samples[2 * j] - tee.samples[2 * j - 2]) * 131072.0;
    ASSERT_NEAR(step, 1.0, 0.05) << "tee frame " << j;
    ASSERT_EQ(tee.samples[2 * j + 1], -tee.samples[2 * j]);
  }
  EXPECT_EQ(status.underruns, 0u);
  EXPECT_EQ(status.resyncs, 0u);
  EXPECT_EQ(status.overruns, 0u);
  EXPECT_EQ(status.periodFrames, 512);
}

TEST(TestOutputTee, TwoRendersWithTheSameJitterWriteIdenticalTees) {
  std::vector<unsigned char> tees[2];
  for (auto& bytes : tees) {
    test::TempDir dir;
    OfflineEngine engine(dir.file("render.wav"));
    engine.signal = [](int64_t frame, int32_t channel) {
      return static_cast<float>(0.3 * std::sin(2.0 * M_PI * (440.0 + 110.0 * channel) * frame / 48000.0));
    };
    const int32_t slot = engine.open(testOutput("test:out-b", 12.0));
    engine.render(slot, 1.5);
    engine.outputs.closeAll();
    bytes = test::readFileBytes(dir.file("render.test-out-b.wav"));
  }
  // More than the 44-byte header and one second of stereo float (8 bytes a frame), so two missing
  // or empty files cannot pass as identical.
  ASSERT_GT(tees[0].size(), 44u + 48000u * 8u);
  EXPECT_TRUE(tees[0] == tees[1]);
}

TEST(TestOutputTee, AHaltedOutputReopenedAppendsToItsTee) {
  test::TempDir dir;
  OfflineEngine engine(dir.file("mix.wav"));
  const int32_t slot = engine.open(testOutput("test:out-a"));
  engine.render(slot, 0.5);
  // Saved before the reopen because the counter starts again from zero; the tee has to hold the
  // sum of both stretches.
  uint64_t played = DevicesProbe::consumedFrames(DevicesProbe::slots(engine.outputs)[0]).load();
  std::string name;
  engine.outputs.halt(slot, name);
  // The engine clock moves on all the same, yet this gap adds nothing to the tee.
  engine.render(slot, 0.25);  // a halted output consumes nothing
  OutputOpenOptions reopen = testOutput("test:out-a");
  reopen.latencyMs = 50;
  ASSERT_EQ(engine.open(reopen), slot);
  engine.render(slot, 0.5);
  played += DevicesProbe::consumedFrames(DevicesProbe::slots(engine.outputs)[0]).load();
  engine.outputs.close(slot);

  const test::FloatWavFile tee = test::readFloatWavFile(dir.file("mix.test-out-a.wav"));
  ASSERT_TRUE(tee.ok);
  EXPECT_EQ(tee.samples.size(), 2 * played);
  EXPECT_EQ(tee.dataSize, 8 * played);
}

TEST(TestOutputTee, AReopenInAnotherChannelCountStartsANewFile) {
  test::TempDir dir;
  OfflineEngine engine(dir.file("mix.wav"));
  const int32_t slot = engine.open(testOutput("test:out-a"));
  engine.render(slot, 0.25);
  std::string name;
  engine.outputs.halt(slot, name);
  OutputOpenOptions mono = testOutput("test:out-a");
  mono.channels = 1;
  ASSERT_EQ(engine.open(mono), slot);
  engine.render(slot, 0.25);
  // Counts the mono stretch alone. The tee keeps its path, so a match shows that the earlier
  // stereo audio is no longer in the file.
  const uint64_t played = DevicesProbe::consumedFrames(DevicesProbe::slots(engine.outputs)[0]).load();
  engine.outputs.close(slot);

  const test::FloatWavFile tee = test::readFloatWavFile(dir.file("mix.test-out-a.wav"));
  ASSERT_TRUE(tee.ok);
  EXPECT_EQ(tee.channels, 1);
  EXPECT_EQ(tee.samples.size(), played);
}

TEST(TestOutputTee, NoCapturePathMeansNoTee) {
  test::TempDir dir;
  OfflineEngine engine;
  const int32_t slot = engine.open(testOutput("test:out-a"));
  engine.render(slot, 0.1);
  EXPECT_FALSE(DevicesProbe::tee(DevicesProbe::slots(engine.outputs)[0]).isOpen());
  EXPECT_GT(DevicesProbe::consumedFrames(DevicesProbe::slots(engine.outputs)[0]).load(), 0u);
}

TEST(TestOutputClock, PushAndSimulationNeverAllocate) {
  OfflineEngine engine;
  engine.signal = rampSignal;
  const int32_t a = engine.open(testOutput("test:out-a", 3.0));
  const int32_t b = engine.open(testOutput("test:out-b"));
  std::vector<float> mix(2 * 512, 0.5f);
  // Starts after the opens and the mix buffer, which may allocate. The loop pushes directly
  // because OfflineEngine::render builds a vector of its own.
  test::RealTimeScope realTime;
  for (int64_t clock = 0; clock < 48000; clock += 512) {
    engine.outputs.push(a, mix.data(), 512, clock / 48000.0);
    engine.outputs.push(b, mix.data(), 512, clock / 48000.0);
    engine.outputs.advanceSimulation((clock + 512) / 48000.0);
  }
  // Ends the scope before the expectations, whose reporting may allocate.
  const test::RealTimeReportDTO report = realTime.end();
  EXPECT_TRUE(report.clean()) << report;
  EXPECT_GT(DevicesProbe::consumedFrames(DevicesProbe::slots(engine.outputs)[1]).load(), 0u);
}

TEST(TestOutputClock, AFastOutputClockIsCompensated) {
  OfflineEngine engine;
  engine.signal = rampSignal;
  OutputOpenOptions options = testOutput("test:out-b");
  options.skewPpm = 1000.0;
  const int32_t slot = engine.open(options);
  // A long run gives the correction time to settle before it is measured.
  engine.render(slot, 150.0);
  const AuxOutput& out = DevicesProbe::slots(engine.outputs)[0];
  // The output takes 48048 frames while the mix supplies 48000, so each output frame must advance
  // slightly less than one mix frame: a correction of about -1000 ppm. The status reports the
  // drift itself, with the opposite sign.
  EXPECT_NEAR(DriftRingProbe::correctionPpm(DevicesProbe::ring(out)).load(), -1000.0, 15.0);
  const OutputStatus status = engine.outputs.status()[0];
  EXPECT_NEAR(status.driftPpm, 1000.0, 15.0);
  EXPECT_EQ(status.underruns, 0u);
  EXPECT_EQ(status.resyncs, 0u);
  // It consumed 1000 ppm more than the nominal rate over the run.
  EXPECT_NEAR(static_cast<double>(DevicesProbe::consumedFrames(out).load()), 150.0 * 48048.0, 480.0);
}

} // namespace
} // namespace ku
