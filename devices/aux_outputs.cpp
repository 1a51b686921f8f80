#include "devices/aux_outputs.h"

#include <algorithm>
#include <cstring>

#include "common/clock.h"
#include "common/log.h"
#include "common/threads.h"
#include "backend/device_work.h"

namespace ku {
namespace {

constexpr int32_t kMaxTestOutputPeriod = 4096;

bool isAsciiAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

} // namespace

bool isTestOutput(const std::string& id) {
  return id == kTestOutputs[0].id || id == kTestOutputs[1].id;
}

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

AuxOutput::~AuxOutput() { close(); }

bool AuxOutput::prepare(const OutputOpenOptions& opts, const AuxHost& host, Prepared& out, std::string& err) {
  if (isTestOutput(opts.device)) return openTestOutput(opts, host, out, err);
  RealOutputDevice real;
  if (!openRealOutput(host.backend, opts.device, host.sampleRate, *this, deviceDropouts, real, err)) return false;
  if (real.sampleRate < 1) {
    err = "could not open " + real.name + ": the device gives no sample rate";
    return false;
  }
  out.channels = DriftRing::clampChannels(real.channels);
  out.rate = real.sampleRate;
  out.name = real.name;
  out.deviceLatencyMs = real.latencyMs;
  out.device = std::move(real.handle);
  return true;
}

bool AuxOutput::install(const OutputOpenOptions& opts, const AuxHost& host, Prepared& prepared, std::string& err) {
  const bool test = isTestOutput(opts.device);
  options = opts;
  id = opts.device;
  name = prepared.name;
  deviceLatencyMs = prepared.deviceLatencyMs;
  rate = prepared.rate;
  synthetic = test;
  simulated = test && host.simulated;
  skewPpm = opts.skewPpm;
  periodFrames = opts.periodFrames > 0 ? opts.periodFrames : automaticPeriodFrames(rate);
  simulatedClock.reset(opts.jitterMs, 0x2545F4914F6CDD1Dull);
  startTime = host.startMs / 1000.0;
  consumedFrames.store(0, std::memory_order_relaxed);  // published with the running state below
  deviceDropouts.store(0, std::memory_order_relaxed);  // the device starts after this
  // Live clocks get a margin for scheduling delays from the start; the simulated one needs none.
  ring.configure(prepared.channels, host.sampleRate, opts.latencyMs, 0,
                 DriftTuning{3.0, 10.0, simulated ? 0.0 : DriftRing::kLiveStartMarginMs});

  if (test) {
    block.assign(static_cast<size_t>(periodFrames) * static_cast<size_t>(ring.channels()), 0.0f);
    openTee(host, ring.channels());
  }
  {
    std::lock_guard<std::mutex> lock(failureMutex);
    failureText.clear();
  }
  failurePending.store(false, std::memory_order_relaxed);
  // Release: the audio thread and the device see the slot's configuration with the running state.
  state.set(kRunning, std::memory_order_release);

  if (test && !simulated) {
    stopThread.store(false, std::memory_order_relaxed);  // the thread's start orders it
    std::string text;
    if (!startThread(clockThread, "ostrel-outclock", [this] { runClockThread(); }, text)) {
      err = "could not start " + name + ": " + text;
      stopStream();
      return false;
    }
  }
  return true;
}

void AuxOutput::failOpen(int32_t previousState, const std::string& err) {
  // Relaxed: only a running state publishes anything, and the text goes under its own mutex.
  if (previousState == kClosed) {
    state.set(kClosed, std::memory_order_relaxed);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(failureMutex);
    failureText = err;
  }
  state.set(kFailed, std::memory_order_relaxed);
}

void AuxOutput::push(const float* frames, int32_t n, double time) {
  if (!state.enter()) return;
  ring.push(frames, n, time);
  state.leave();
}

void AuxOutput::stopStream() {
  state.stop(kHalted);
  stopThread.store(true, std::memory_order_relaxed);  // the join orders what follows
  if (clockThread.joinable()) clockThread.join();
  if (device) {
    // Relaxed: the flag only spares a log line; the state is already halted, so fail() does nothing.
    closingDevice.store(true, std::memory_order_relaxed);
    device.reset();
    closingDevice.store(false, std::memory_order_relaxed);
  }
}

void AuxOutput::close() {
  stopStream();
  tee.close();
  state.set(kClosed, std::memory_order_relaxed);  // halted already: nothing left to publish
  failurePending.store(false, std::memory_order_relaxed);
}

void AuxOutput::fail(const std::string& text) {
  // Relaxed: the change publishes nothing (the text goes under its mutex), and a push or pull that
  // still sees the slot running meets a ring that is still whole.
  if (!state.change(kRunning, kFailed, std::memory_order_relaxed)) return;
  {
    std::lock_guard<std::mutex> lock(failureMutex);
    failureText = text;
  }
  failurePending.store(true, std::memory_order_release);  // whoever takes it reads the text after
  if (failureWake != nullptr) failureWake->raise();
}

bool AuxOutput::takeFailure(std::string& outText) {
  if (!failurePending.exchange(false, std::memory_order_acquire)) return false;
  std::lock_guard<std::mutex> lock(failureMutex);
  outText = failureText;
  return true;
}

void AuxOutput::checkHealth() {
  // Relaxed: a stale reading only moves the check to the next pass; fail() decides on its own.
  if (state.state(std::memory_order_relaxed) != kRunning || !device ||
      closingDevice.load(std::memory_order_relaxed)) {
    return;
  }
  if (realDeviceStopped(*device)) fail("the device stopped unexpectedly");
}

OutputStatus AuxOutput::status(int32_t slot) const {
  // Relaxed throughout: figures for a reader, where a slightly stale one is harmless.
  OutputStatus out;
  const int32_t now = state.state(std::memory_order_relaxed);
  out.slot = slot;
  out.device = id;
  out.name = name.empty() ? id : name;
  out.channels = ring.channels();
  out.sampleRate = rate;
  out.running = now == kRunning;
  out.failed = now == kFailed;
  out.synthetic = synthetic;
  if (out.failed) {
    std::lock_guard<std::mutex> lock(failureMutex);
    out.error = failureText;
  }
  const DriftRing::StatsDTO figures = ring.stats();
  const double blockMs = figures.maxBlock * 1000.0 / (figures.inRate > 0 ? figures.inRate : 48000);
  out.latencyMs = std::max(figures.fillMs - blockMs, 0.0);
  out.targetMs = figures.targetFillMs;
  out.deviceLatencyMs = deviceLatencyMs;
  out.driftPpm = (1.0 / (1.0 + figures.integralPpm * 1e-6) - 1.0) * 1e6;
  out.periodFrames = figures.maxBlock;
  // Every gap the output played: its ring ran dry, or its device dropped out.
  out.underruns = figures.underruns + deviceDropouts.load(std::memory_order_relaxed);
  out.overruns = figures.overflows;
  out.resyncs = figures.resyncs;
  out.playedFrames = consumedFrames.load(std::memory_order_relaxed);
  out.startedAtMs = startTime * 1000.0;
  return out;
}

void AuxOutput::onDeviceData(float* buffer, int32_t n) {
  if (buffer == nullptr || n <= 0) return;
  if (state.enter()) {
    ring.pull(buffer, n, rate, steadyNowMs() / 1000.0);
    consumedFrames.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);  // a count
    state.leave();
    return;
  }
  // Failed or being halted, its device still running until the slot lets it go: silence. What the
  // device's buffer holds is no silence (a server may hand over the last block again, or memory
  // it used before).
  std::memset(buffer, 0, sizeof(float) * static_cast<size_t>(n) * static_cast<size_t>(ring.channels()));
}

// Test outputs: their checks, tee files and live and simulated clocks.

bool AuxOutput::openTestOutput(const OutputOpenOptions& opts, const AuxHost& host, Prepared& out,
                               std::string& err) {
  if (!testSkewInRange(opts.skewPpm)) {
    err = "a test output's clock error must be within ±10000 ppm";
    return false;
  }
  if (opts.sampleRate != 0 && !testRateInRange(opts.sampleRate)) {
    err = "a test output runs between 8 and 384 kHz";
    return false;
  }
  if (opts.periodFrames < 0 || opts.periodFrames > kMaxTestOutputPeriod) {
    err = "a test output's period is 1 to 4096 frames";
    return false;
  }
  out.channels = DriftRing::clampChannels(opts.channels);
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
  if (state.enter()) {
    ring.pull(block.data(), periodFrames, rate, time);
    consumedFrames.fetch_add(static_cast<uint64_t>(periodFrames), std::memory_order_relaxed);  // a count
    state.leave();
  } else {
    std::fill(block.begin(), block.end(), 0.0f);
  }
  if (tee.isOpen() && !tee.failed() && !tee.write(block.data(), periodFrames)) {
    logError("test output tee %s stopped: %s", tee.path().c_str(), tee.failureText().c_str());
  }
}

// The schedule counts every period the thread consumed, silent ones too: a failed output stays on
// its clock until it is halted instead of racing through periods it never plays. The first period
// is due at once.
void AuxOutput::runClockThread() {
  uint64_t scheduled = 0;
  runLiveClock(effectiveRate(), stopThread, [&] { return scheduled; },
               [&](double now) {
                 consumePeriod(now);
                 scheduled += static_cast<uint64_t>(periodFrames);
               });
}

double AuxOutput::advanceSimulation(double t) {
  // Acquire: the clock's settings come with the running state (install's release).
  if (state.state(std::memory_order_acquire) != kRunning || !simulated) return t;
  const double effective = effectiveRate();
  return simulatedClock.advance(
      t, SimulatedClock::kOutputMaxPeriods,
      [&] { return static_cast<double>(consumedFrames.load(std::memory_order_relaxed)) / effective + startTime; },
      [&](double time) {
        consumePeriod(time);
        return state.state(std::memory_order_relaxed) == kRunning;  // go on only while it runs
      });
}

// The slot is reserved (`opening`) while its device opens and starts with no lock held, so that
// status, halt and the health checks never wait behind a device; a close meanwhile cancels the
// open, which then releases what it opened.
int32_t AuxOutputs::open(const OutputOpenOptions& options, int32_t engineRate,
                         double engineClockMs, std::string& err) {
  const std::string& id = options.device;
  if (id.empty() || id == "default") {
    err = "an extra output device is named by its id; the default device is the main one";
    return -1;
  }
  const bool test = isTestOutput(id);
  int32_t index = -1;
  int32_t previous = AuxOutput::kClosed;
  AuxHost host;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (test && !testOutputsOffered) {
      err = "test outputs are not offered by this engine";
      return -1;
    }
    if (!test && inTestDeviceSpace(id)) {
      err = "there is no test output called \"" + id + "\"";
      return -1;
    }
    if (!test && (offline || backend == "silent")) {
      err = id + " is not connected to this machine";
      return -1;
    }
    index = findLocked(id);
    if (index >= 0 && slots[static_cast<size_t>(index)].opening) {
      err = id + " is being opened by another request";
      return -1;
    }
    // Relaxed state readings under the mutex: every change but fail()'s is made under it, and a
    // failure meanwhile is found by the next step.
    if (index >= 0 && slots[static_cast<size_t>(index)].state.state(std::memory_order_relaxed) == AuxOutput::kRunning) {
      return index;
    }
    for (int32_t i = 0; i < kSlots && index < 0; ++i) {
      const AuxOutput& slot = slots[static_cast<size_t>(i)];
      if (slot.state.state(std::memory_order_relaxed) == AuxOutput::kClosed && !slot.opening) index = i;
    }
    if (index < 0) {
      err = "every extra output device the engine can hold is open (8)";
      return -1;
    }
    AuxOutput& slot = slots[static_cast<size_t>(index)];
    previous = slot.state.state(std::memory_order_relaxed);
    slot.stopStream();  // a halted or failed slot lets its old device go before a new one opens
    slot.opening = true;
    slot.openCancelled = false;
    host = AuxHost{backend, engineRate, offline, engineClockMs, capturePath};
  }
  AuxOutput& slot = slots[static_cast<size_t>(index)];
  DeviceDeadline deadline;  // one bound for the device's open and start
  AuxOutput::Prepared prepared;
  bool ok = slot.prepare(options, host, prepared, err);
  RealDeviceHandle device = std::move(prepared.device);  // released after the locks below
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (ok && slot.openCancelled) {
      err = id + " was closed while it opened";
      ok = false;
    } else if (ok) {
      ok = slot.install(options, host, prepared, err);
    }
    if (!ok && !slot.openCancelled) slot.failOpen(previous, err);
    slot.opening = ok && device != nullptr;
    recountLocked();
    if (!slot.opening) return ok ? index : -1;
  }
  std::string text;
  const bool started = startRealDevice(*device, text);
  std::lock_guard<std::mutex> lock(mutex);
  slot.opening = false;
  if (slot.openCancelled) {
    err = id + " was closed while it opened";
    return -1;
  }
  // It failed or was halted meanwhile (the failure's text is read under its own mutex).
  if (started && slot.state.state(std::memory_order_relaxed) != AuxOutput::kRunning) {
    std::lock_guard<std::mutex> failureLock(slot.failureMutex);
    err = "could not start " + slot.name + ": " + slot.failureText;
    return -1;
  }
  if (!started) {
    err = "could not start " + slot.name + ": " + text;
    slot.stopStream();
    slot.failOpen(previous, err);
    recountLocked();
    return -1;
  }
  slot.closingDevice.store(false, std::memory_order_relaxed);
  slot.device = std::move(device);
  return index;
}

int32_t AuxOutputs::findLocked(const std::string& id) const {
  for (int32_t i = 0; i < kSlots; ++i) {
    const AuxOutput& slot = slots[static_cast<size_t>(i)];
    if (slot.state.state(std::memory_order_relaxed) != AuxOutput::kClosed && slot.id == id) return i;
  }
  return -1;
}

void AuxOutputs::recountLocked() {
  int32_t count = 0;
  for (const AuxOutput& slot : slots) count += slot.state.state(std::memory_order_relaxed) != AuxOutput::kClosed ? 1 : 0;
  openCount.store(count, std::memory_order_relaxed);
}

int32_t AuxOutputs::find(const std::string& id) const {
  std::lock_guard<std::mutex> lock(mutex);
  return findLocked(id);
}

void AuxOutputs::close(int32_t index) {
  if (index < 0 || index >= kSlots) return;
  std::lock_guard<std::mutex> lock(mutex);
  AuxOutput& slot = slots[static_cast<size_t>(index)];
  slot.openCancelled = slot.opening;
  slot.close();
  recountLocked();
}

void AuxOutputs::halt(int32_t index, std::string& outName) {
  if (index < 0 || index >= kSlots) return;
  std::lock_guard<std::mutex> lock(mutex);
  AuxOutput& slot = slots[static_cast<size_t>(index)];
  slot.stopStream();
  outName = slot.name.empty() ? slot.id : slot.name;
}

void AuxOutputs::closeAll() {
  std::lock_guard<std::mutex> lock(mutex);
  for (AuxOutput& slot : slots) {
    slot.openCancelled = slot.opening;
    slot.close();
  }
  openCount.store(0, std::memory_order_relaxed);
}

std::vector<OutputStatus> AuxOutputs::status() const {
  std::lock_guard<std::mutex> lock(mutex);
  std::vector<OutputStatus> out;
  for (int32_t i = 0; i < kSlots; ++i) {
    const AuxOutput& slot = slots[static_cast<size_t>(i)];
    if (slot.state.state(std::memory_order_relaxed) != AuxOutput::kClosed) out.push_back(slot.status(i));
  }
  return out;
}

bool AuxOutputs::list(std::vector<OutputDeviceInfo>& out, std::string& err) const {
  if (testOutputsOffered) {
    for (const TestOutputName& test : kTestOutputs) {
      out.push_back(OutputDeviceInfo{test.id, test.name, 2, 0, false, true});
    }
  }
  std::string backendName;
  {
    std::lock_guard<std::mutex> lock(mutex);
    backendName = backend;
  }
  if (offline || backendName == "silent") return true;
  std::string contextError;
  if (!listRealOutputs(backendName, out, contextError)) {
    err = "no audio system to list output devices on (" + contextError + ")";
    return false;
  }
  return true;
}

void AuxOutputs::setBackend(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex);
  backend = name;
}

void AuxOutputs::setHost(bool offlineEngine, bool offerTestOutputs, const std::string& backendName,
                         const std::string& teePath) {
  std::lock_guard<std::mutex> lock(mutex);
  offline = offlineEngine;
  testOutputsOffered = offerTestOutputs;
  backend = backendName;
  capturePath = teePath;
}

void AuxOutputs::setFailureWake(WakeSignal* wake) {
  for (AuxOutput& slot : slots) slot.failureWake = wake;
}

void AuxOutputs::fail(int32_t slot, const std::string& text) {
  if (slot < 0 || slot >= kSlots) return;
  slots[static_cast<size_t>(slot)].fail(text);
}

void AuxOutputs::setSourceRate(int32_t rate) {
  for (AuxOutput& slot : slots) {
    // Relaxed: a closed ring takes the rate at its next configure anyway.
    if (slot.state.state(std::memory_order_relaxed) != AuxOutput::kClosed) slot.ring.setInRate(rate);
  }
}

void AuxOutputs::advanceSimulation(double t) {
  for (AuxOutput& slot : slots) slot.advanceSimulation(t);
}

void AuxOutputs::push(int32_t slot, const float* frames, int32_t n, double time) {
  if (slot < 0 || slot >= kSlots) return;
  slots[static_cast<size_t>(slot)].push(frames, n, time);
}

void AuxOutputs::checkHealth() {
  if (openCount.load(std::memory_order_relaxed) == 0) return;
  std::unique_lock<std::mutex> lock(mutex, std::try_to_lock);
  if (!lock.owns_lock()) return;
  for (AuxOutput& slot : slots) slot.checkHealth();
}

int32_t AuxOutputs::takeFailure(std::string& outText) {
  if (openCount.load(std::memory_order_relaxed) == 0) return -1;
  for (int32_t i = 0; i < kSlots; ++i) {
    if (slots[static_cast<size_t>(i)].takeFailure(outText)) return i;
  }
  return -1;
}

} // namespace ku
