// The synthetic test inputs ("test:tone", "test:ramp"): their checks, signals and live and
// simulated clocks.

#include <algorithm>
#include <cmath>

#include "devices/input_feeds.h"
#include "devices/synthetic_clock.h"

namespace ku {

bool InputFeed::checkTestInput(const InputOpenOptions& options, int32_t engineRate,
                               int32_t& outChannels, int32_t& outRate, std::string& label,
                               std::string& err) {
  const std::string& requested = options.device;
  const bool ramp = requested == "test:ramp";
  if (!ramp && requested != "test:tone") {
    err = "there is no test input called \"" + requested + "\"";
    return false;
  }
  if (!syntheticSkewInRange(options.skewPpm)) {
    err = "a test input's clock error must be within ±10000 ppm";
    return false;
  }
  outChannels = clampedChannels(options.channels);
  outRate = options.sampleRate > 0 ? options.sampleRate : engineRate;
  if (!syntheticRateInRange(outRate)) {
    err = "a test input runs between 8 and 384 kHz";
    return false;
  }
  label = ramp ? "Test ramp" : "Test tone (1 kHz, −12 dBFS)";
  return true;
}

int32_t InputFeed::testPeriod() const {
  return periodFrames > 0 ? periodFrames : automaticPeriodFrames(rate);
}

void InputFeed::generatePeriod(double time) {
  const int32_t ch = channels.load(std::memory_order_relaxed);
  const int32_t frames =
      std::min(testPeriod(), static_cast<int32_t>(signal.size() / static_cast<size_t>(ch)));
  float* out = signal.data();
  for (int32_t f = 0; f < frames; ++f) {
    const int64_t g = generated + f;
    const float value =
        kind == kRamp
            ? static_cast<float>(g % 65536) / 65536.0f - 0.5f
            : 0.25f * static_cast<float>(std::sin(2.0 * M_PI * 1000.0 * static_cast<double>(g) / rate));
    for (int32_t c = 0; c < ch; ++c) *out++ = value;
  }
  generated += frames;
  ring.push(signal.data(), frames, time);
}

// Due times count from the engine time of the feed's first pull, which offline is the time it was
// opened at: commands run between blocks, and the next block's pull comes first.
void InputFeed::runSimulatedClock(double t) {
  if (originTime < 0) originTime = t;
  const double effective = rate * (1.0 + skewPpm * 1e-6);
  const int32_t period = testPeriod();
  simulatedClock.advance(
      t, SimulatedClock::kInputMaxPeriods,
      [&] { return originTime + static_cast<double>(generated + period) / effective; },
      [&](double time) {
        generatePeriod(time);
        return true;
      });
}

// The first period is due one period after the thread starts.
void InputFeed::runSyntheticClock() {
  const int32_t period = testPeriod();
  runLiveClock(rate * (1.0 + skewPpm * 1e-6), stopThread, [&] { return generated + period; },
               [&](double now) { generatePeriod(now); });
}

} // namespace ku
