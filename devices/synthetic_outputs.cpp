// The synthetic test outputs ("test:out-a", "test:out-b"): their checks, live and simulated
// clocks, and tee files.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "common/log.h"
#include "devices/aux_outputs.h"
#include "devices/synthetic_clock.h"

namespace ku {
namespace {

constexpr int32_t kMaxTestOutputPeriod = 4096;

bool isAsciiAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

} // namespace

std::string testOutputTeePath(const std::string& capturePath, const std::string& id) {
  std::string stem = id;
  for (char& c : stem) {
    if (!isAsciiAlnum(c)) c = '-';
  }
  const size_t dot = capturePath.rfind('.');
  const size_t separator = capturePath.find_last_of("/\\");
  if (dot == std::string::npos || (separator != std::string::npos && dot < separator)) {
    return capturePath + "." + stem + ".wav";
  }
  return capturePath.substr(0, dot) + "." + stem + capturePath.substr(dot);
}

bool AuxOutput::openTestOutput(const OutputOpenOptions& opts, const AuxHost& host, Prepared& out,
                               std::string& err) {
  if (!syntheticSkewInRange(opts.skewPpm)) {
    err = "a test output's clock error must be within ±10000 ppm";
    return false;
  }
  if (opts.sampleRate != 0 && !syntheticRateInRange(opts.sampleRate)) {
    err = "a test output runs between 8 and 384 kHz";
    return false;
  }
  if (opts.periodFrames < 0 || opts.periodFrames > kMaxTestOutputPeriod) {
    err = "a test output's period is 1 to 4096 frames";
    return false;
  }
  out.channels = clampedChannels(opts.channels);
  out.rate = opts.sampleRate != 0 ? opts.sampleRate : host.sampleRate;
  out.name = opts.device == kTestOutputs[0].id ? kTestOutputs[0].name : kTestOutputs[1].name;
  out.deviceLatencyMs = 0.0;
  return true;
}

// The tee lives from the first open to the close, across halts and reopens, so that a test sees
// everything the output played. A reopen in another format keeps the file so far under a numbered
// name and starts a new one: frames of another channel count or rate cannot go into the same file.
void AuxOutput::openTee(const AuxHost& host, int32_t channels) {
  if (host.capturePath.empty()) return;
  std::string text;
  if (!tee.open(testOutputTeePath(host.capturePath, id), rate, channels, text)) {
    logError("test output tee failed: %s", text.c_str());
  }
}

double AuxOutput::effectiveRate() const { return rate * (1.0 + skewPpm * 1e-6); }

void AuxOutput::consumePeriod(double time) {
  pulling.store(true);
  if (state.load() == kRunning) {
    ring.pull(block.data(), periodFrames, rate, time);
    consumedFrames.fetch_add(static_cast<uint64_t>(periodFrames));
  } else {
    std::fill(block.begin(), block.end(), 0.0f);
  }
  pulling.store(false);
  if (tee.isOpen() && !tee.failed() && !tee.write(block.data(), periodFrames)) {
    logError("test output tee %s stopped: %s", tee.path().c_str(), tee.failureText().c_str());
  }
}

// The schedule counts every period the thread consumed, silent ones too: a failed output stays on
// its clock until it is halted instead of racing through periods it never plays. The first period
// is due at once.
void AuxOutput::runSyntheticClock() {
  uint64_t scheduled = 0;
  runLiveClock(effectiveRate(), stopThread, [&] { return scheduled; },
               [&](double now) {
                 consumePeriod(now);
                 scheduled += static_cast<uint64_t>(periodFrames);
               });
}

double AuxOutput::advanceSimulation(double t) {
  if (!simulated || state.load() != kRunning) return t;
  const double effective = effectiveRate();
  return simulatedClock.advance(
      t, SimulatedClock::kOutputMaxPeriods,
      [&] { return static_cast<double>(consumedFrames.load()) / effective + startTime; },
      [&](double time) {
        consumePeriod(time);
        return state.load() == kRunning;
      });
}

} // namespace ku
