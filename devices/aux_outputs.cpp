#include "devices/aux_outputs.h"

#include <algorithm>
#include <cstring>

#include "common/threads.h"
#include "backend/device_work.h"

namespace ku {

bool isTestOutput(const std::string& id) {
  return id == kTestOutputs[0].id || id == kTestOutputs[1].id;
}

AuxOutput::~AuxOutput() { close(); }

bool AuxOutput::prepare(const OutputOpenOptions& opts, const AuxHost& host, Prepared& out, std::string& err) {
  if (isTestOutput(opts.device)) return openTestOutput(opts, host, out, err);
  RealOutputDevice real;
  if (!openRealOutput(host.backend, opts.device, host.sampleRate, *this, real, err)) return false;
  if (real.sampleRate < 1) {
    err = "could not open " + real.name + ": the device gives no sample rate";
    return false;
  }
  out.channels = clampedChannels(real.channels);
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
  consumedFrames.store(0);
  // Live clocks get a margin for scheduling delays from the start; the simulated one needs none.
  ring.configure(prepared.channels, host.sampleRate, opts.latencyMs, 0,
                 DriftTuning{3.0, 10.0, simulated ? 0.0 : DriftRing::kLiveStartMarginMs});

  if (test) {
    block.assign(static_cast<size_t>(periodFrames) * static_cast<size_t>(ring.channels), 0.0f);
    openTee(host, ring.channels);
  }
  {
    std::lock_guard<std::mutex> lock(failureMutex);
    failureText.clear();
  }
  failurePending.store(false);
  state.store(kRunning);

  if (test && !simulated) {
    stopThread.store(false);
    std::string text;
    if (!startThread(syntheticThread, "ostrel-outclock", [this] { runSyntheticClock(); }, text)) {
      err = "could not start " + name + ": " + text;
      stopStream();
      return false;
    }
  }
  return true;
}

void AuxOutput::failOpen(int32_t previousState, const std::string& err) {
  if (previousState == kClosed) {
    state.store(kClosed);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(failureMutex);
    failureText = err;
  }
  state.store(kFailed);
}

void AuxOutput::push(const float* frames, int32_t n, double time) {
  pushing.store(true);
  if (state.load() == kRunning) ring.push(frames, n, time);
  pushing.store(false);
}

void AuxOutput::stopStream() {
  int32_t expected = kRunning;
  state.compare_exchange_strong(expected, kHalted);
  waitWhileHeld(pushing);
  waitWhileHeld(pulling);
  stopThread.store(true);
  if (syntheticThread.joinable()) syntheticThread.join();
  if (device) {
    closingDevice.store(true);
    device.reset();
    closingDevice.store(false);
  }
}

void AuxOutput::halt() { stopStream(); }

void AuxOutput::close() {
  stopStream();
  tee.close();
  state.store(kClosed);
  failurePending.store(false);
}

void AuxOutput::fail(const std::string& text) {
  int32_t expected = kRunning;
  if (!state.compare_exchange_strong(expected, kFailed)) return;
  {
    std::lock_guard<std::mutex> lock(failureMutex);
    failureText = text;
  }
  failurePending.store(true);
  if (failureWake != nullptr) failureWake->raise();
}

bool AuxOutput::takeFailure(std::string& outText) {
  if (!failurePending.exchange(false)) return false;
  std::lock_guard<std::mutex> lock(failureMutex);
  outText = failureText;
  return true;
}

void AuxOutput::checkHealth() {
  if (state.load() != kRunning || !device || closingDevice.load()) return;
  if (realDeviceStopped(*device)) fail("the device stopped unexpectedly");
}

OutputStatus AuxOutput::status(int32_t slot) const {
  OutputStatus out;
  const int32_t now = state.load();
  out.slot = slot;
  out.device = id;
  out.name = name.empty() ? id : name;
  out.channels = ring.channels;
  out.sampleRate = rate;
  out.running = now == kRunning;
  out.failed = now == kFailed;
  out.synthetic = synthetic;
  if (out.failed) {
    std::lock_guard<std::mutex> lock(failureMutex);
    out.error = failureText;
  }
  const int32_t inRate = ring.inRate.load();
  const double blockMs = ring.maxBlock.load() * 1000.0 / (inRate > 0 ? inRate : 48000);
  out.latencyMs = std::max(ring.fillMs.load() - blockMs, 0.0);
  out.targetMs = ring.targetFillMs.load();
  out.deviceLatencyMs = deviceLatencyMs;
  out.driftPpm = (1.0 / (1.0 + ring.integralPpm.load() * 1e-6) - 1.0) * 1e6;
  out.periodFrames = ring.maxBlock.load();
  out.underruns = ring.underruns.load();
  out.overruns = ring.overflows.load();
  out.resyncs = ring.resyncs.load();
  out.playedFrames = consumedFrames.load();
  out.startedAtMs = startTime * 1000.0;
  return out;
}

void AuxOutput::onDeviceData(float* buffer, int32_t n) {
  if (buffer == nullptr || n <= 0) return;
  pulling.store(true);
  if (state.load() == kRunning) {
    ring.pull(buffer, n, rate, steadySeconds());
    consumedFrames.fetch_add(static_cast<uint64_t>(n));
  } else if (synthetic && ring.channels > 0) {
    std::memset(buffer, 0, sizeof(float) * static_cast<size_t>(n) * static_cast<size_t>(ring.channels));
  }
  pulling.store(false);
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
    if (!test && id.rfind("test:", 0) == 0) {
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
    if (index >= 0 && slots[static_cast<size_t>(index)].state.load() == AuxOutput::kRunning) return index;
    for (int32_t i = 0; i < kSlots && index < 0; ++i) {
      const AuxOutput& slot = slots[static_cast<size_t>(i)];
      if (slot.state.load() == AuxOutput::kClosed && !slot.opening) index = i;
    }
    if (index < 0) {
      err = "every extra output device the engine can hold is open (8)";
      return -1;
    }
    AuxOutput& slot = slots[static_cast<size_t>(index)];
    previous = slot.state.load();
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
  if (started && slot.state.load() != AuxOutput::kRunning) {  // it failed or was halted meanwhile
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
  slot.closingDevice.store(false);
  slot.device = std::move(device);
  return index;
}

int32_t AuxOutputs::findLocked(const std::string& id) const {
  for (int32_t i = 0; i < kSlots; ++i) {
    const AuxOutput& slot = slots[static_cast<size_t>(i)];
    if (slot.state.load() != AuxOutput::kClosed && slot.id == id) return i;
  }
  return -1;
}

void AuxOutputs::recountLocked() {
  int32_t count = 0;
  for (const AuxOutput& slot : slots) count += slot.state.load() != AuxOutput::kClosed ? 1 : 0;
  openCount.store(count);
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
  slot.halt();
  outName = slot.name.empty() ? slot.id : slot.name;
}

void AuxOutputs::closeAll() {
  std::lock_guard<std::mutex> lock(mutex);
  for (AuxOutput& slot : slots) {
    slot.openCancelled = slot.opening;
    slot.close();
  }
  openCount.store(0);
}

std::vector<OutputStatus> AuxOutputs::status() const {
  std::lock_guard<std::mutex> lock(mutex);
  std::vector<OutputStatus> out;
  for (int32_t i = 0; i < kSlots; ++i) {
    const AuxOutput& slot = slots[static_cast<size_t>(i)];
    if (slot.state.load() != AuxOutput::kClosed) out.push_back(slot.status(i));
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

void AuxOutputs::setSourceRate(int32_t rate) {
  for (AuxOutput& slot : slots) {
    if (slot.state.load() != AuxOutput::kClosed) slot.ring.setInRate(rate);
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
  if (openCount.load() == 0) return;
  std::unique_lock<std::mutex> lock(mutex, std::try_to_lock);
  if (!lock.owns_lock()) return;
  for (AuxOutput& slot : slots) slot.checkHealth();
}

int32_t AuxOutputs::takeFailure(std::string& outText) {
  if (openCount.load() == 0) return -1;
  for (int32_t i = 0; i < kSlots; ++i) {
    if (slots[static_cast<size_t>(i)].takeFailure(outText)) return i;
  }
  return -1;
}

} // namespace ku
