#include "devices/input_feeds.h"

#include <algorithm>
#include <cmath>

#include "common/clock.h"
#include "common/threads.h"
#include "backend/device_work.h"

namespace ku {
namespace {

constexpr const char* kToneLabel = "Test tone (1 kHz, −12 dBFS)";
constexpr const char* kRampLabel = "Test ramp";

} // namespace

InputFeed::~InputFeed() { close(); }

bool InputFeed::open(const InputOpenOptions& options, RealInputChoice& found, int32_t engineRate,
                     bool offline, std::string& err) {
  if (live()) return true;  // a slot whose device stopped on its own is opened again
  if (deviceHandle || clockThread.joinable()) close();

  const std::string requested = options.device.empty() ? "default" : options.device;
  const bool test = inTestDeviceSpace(requested);
  int32_t newChannels = 0;
  int32_t newRate = 0;
  std::string label;
  RealInputDevice real;
  if (test) {
    if (!checkTestInput(options, engineRate, newChannels, newRate, label, err)) return false;
  } else {
    deviceDropouts.store(0, std::memory_order_relaxed);  // the old device is released; the new starts later
    if (!openRealInput(found, *this, deviceDropouts, real, err)) return false;
    label = found.label;
    newChannels = DriftRing::clampChannels(real.channels);
    newRate = real.sampleRate;
  }

  if (pullBuffer.empty()) {
    pullBuffer.assign(static_cast<size_t>(kMaxPullFrames) * DriftRing::kMaxChannels, 0.0f);
  }
  device = requested;
  id = test ? requested : found.id;
  name = label;
  channels.store(newChannels, std::memory_order_relaxed);  // published with the running state below
  rate = newRate;
  synthetic = test;
  simulated = test && offline;
  kind = requested == "test:ramp" ? kRamp : kTone;
  skewPpm = options.skewPpm;
  periodFrames = options.periodFrames > 0 ? options.periodFrames : 0;
  const int32_t period = test ? testPeriod() : 0;
  if (test) {
    signal.assign(static_cast<size_t>(std::min(period, kMaxSignalFrames)) *
                      static_cast<size_t>(newChannels),
                  0.0f);
  }
  simulatedClock.reset(options.jitterMs, 0x9E3779B97F4A7C15ull);
  originTime = -1.0;
  generated = 0;
  ring.configure(newChannels, newRate, options.latencyMs, test ? std::max(1, period) : 0,
                 DriftTuning{0.0, 1.0, simulated ? 0.0 : DriftRing::kLiveStartMarginMs});

  deviceHandle = std::move(real.handle);
  // Release: the audio thread and the capture device see the slot's configuration with the state.
  state.set(kRunning, std::memory_order_release);
  if (deviceHandle) {
    std::string text;
    if (!startRealDevice(*deviceHandle, text)) {
      close();
      err = "could not start " + label + (text == kServerTooSlowText ? ": " + text : "");
      return false;
    }
  } else if (test && !simulated) {
    stopThread.store(false, std::memory_order_relaxed);  // the thread's start orders it
    std::string text;
    if (!startThread(clockThread, "ostrel-inclock", [this] { runClockThread(); }, text)) {
      close();
      err = "could not start " + label + ": " + text;
      return false;
    }
  }
  return true;
}

void InputFeed::close() {
  state.stop(kClosed);
  stopThread.store(true, std::memory_order_relaxed);  // the join orders what follows
  if (clockThread.joinable()) clockThread.join();
  deviceHandle.reset();
}

bool InputFeed::live() const {
  // Relaxed: read under the inputs' mutex, under which the state changes.
  return state.state(std::memory_order_relaxed) == kRunning && !(deviceHandle && realDeviceStopped(*deviceHandle));
}

InputFeedStatus InputFeed::status(int32_t slot) {
  // Relaxed throughout: figures for a reader, where a slightly stale one is harmless.
  InputFeedStatus out;
  out.slot = slot;
  out.device = device;
  out.name = name;
  out.channels = channels.load(std::memory_order_relaxed);
  out.sampleRate = rate;
  out.running = live();
  out.synthetic = synthetic;
  const DriftRing::StatsDTO figures = ring.stats();
  out.latencyMs = figures.fillMs;
  out.targetMs = figures.targetFillMs;
  out.ratioPpm = figures.correctionPpm;
  out.periodFrames = figures.maxBlock;
  // Every gap the engine heard: the ring ran dry, or the device dropped out.
  out.underruns = figures.underruns + deviceDropouts.load(std::memory_order_relaxed);
  out.overruns = figures.overflows;
  out.resyncs = figures.resyncs;
  out.capturedFrames = figures.written;
  const int32_t peakCount = std::min(out.channels, DriftRing::kMaxChannels);
  for (int32_t c = 0; c < peakCount; ++c) out.peaks.push_back(ring.takePeak(c));
  return out;
}

void InputFeed::pull(int32_t n, int32_t engineRate, int64_t engineFrames) {
  if (!state.enter()) return;
  if (n > 0 && engineRate > 0) {
    const double engineTime = static_cast<double>(engineFrames) / engineRate;
    if (simulated) runSimulatedClock(engineTime);
    ring.pull(pullBuffer.data(), std::min(n, kMaxPullFrames), engineRate,
              simulated ? engineTime : steadyNowMs() / 1000.0);
  }
  state.leave();
}

void InputFeed::onCapture(const float* buffer, int32_t n) {
  // Acquire: the ring's configuration comes with the running state (open's release).
  if (buffer == nullptr || state.state(std::memory_order_acquire) != kRunning) return;
  ring.push(buffer, n, steadyNowMs() / 1000.0);
}

// Test inputs: their checks, signals and live and simulated clocks.

bool InputFeed::checkTestInput(const InputOpenOptions& options, int32_t engineRate,
                               int32_t& outChannels, int32_t& outRate, std::string& label,
                               std::string& err) {
  const std::string& requested = options.device;
  const bool ramp = requested == "test:ramp";
  if (!ramp && requested != "test:tone") {
    err = "there is no test input called \"" + requested + "\"";
    return false;
  }
  if (!testSkewInRange(options.skewPpm)) {
    err = "a test input's clock error must be within ±10000 ppm";
    return false;
  }
  outChannels = DriftRing::clampChannels(options.channels);
  outRate = options.sampleRate > 0 ? options.sampleRate : engineRate;
  if (!testRateInRange(outRate)) {
    err = "a test input runs between 8 and 384 kHz";
    return false;
  }
  label = ramp ? kRampLabel : kToneLabel;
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
void InputFeed::runClockThread() {
  const int32_t period = testPeriod();
  runLiveClock(rate * (1.0 + skewPpm * 1e-6), stopThread, [&] { return generated + period; },
               [&](double now) { generatePeriod(now); });
}

int32_t InputFeeds::open(const InputOpenOptions& options, int32_t engineRate, std::string& err) {
  InputOpenOptions named = options;
  if (named.device.empty()) named.device = "default";
  std::lock_guard<std::mutex> lock(mutex);
  if (inTestDeviceSpace(named.device) && !testInputsOffered) {
    err = "test inputs are not offered by this engine";
    return -1;
  }
  int32_t index = findLocked(named.device);
  if (index >= 0 && slots[static_cast<size_t>(index)].live()) return index;
  DeviceDeadline deadline;  // one bound for the device's lookup, open and start
  RealInputChoice found;
  if (!inTestDeviceSpace(named.device)) {
    // A device opened by a name only it has is found by its id, so that it is one input whichever
    // way it is opened; it keeps the text it was opened by, which is what its host looks for.
    if (!findRealInput(named.device, found, err)) return -1;
    index = findLocked(found.id);
    if (index >= 0 && slots[static_cast<size_t>(index)].live()) return index;
  }
  // A device seen before reopens its own slot; a new one takes a never-used slot, else the first
  // closed one.
  for (int32_t wanted : {static_cast<int32_t>(InputFeed::kNeverUsed), static_cast<int32_t>(InputFeed::kClosed)}) {
    for (int32_t i = 0; i < kSlots && index < 0; ++i) {
      if (slots[static_cast<size_t>(i)].state.state(std::memory_order_relaxed) == wanted) index = i;
    }
  }
  if (index < 0) {
    err = "every live input the engine can hold is open (8)";
    return -1;
  }
  if (!slots[static_cast<size_t>(index)].open(named, found, engineRate, offline, err)) return -1;
  openCount.fetch_add(1, std::memory_order_relaxed);
  return index;
}

int32_t InputFeeds::findLocked(const std::string& id) const {
  for (int32_t i = 0; i < kSlots; ++i) {
    const InputFeed& slot = slots[static_cast<size_t>(i)];
    // Relaxed state readings under the mutex, under which the state changes.
    if (slot.state.state(std::memory_order_relaxed) != InputFeed::kNeverUsed && slot.id == id) return i;
  }
  return -1;
}

int32_t InputFeeds::find(const std::string& id) const {
  std::lock_guard<std::mutex> lock(mutex);
  return findLocked(id);
}

bool InputFeeds::close(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex);
  const std::string wanted = name.empty() ? "default" : name;
  int32_t index = findLocked(wanted);
  for (int32_t i = 0; i < kSlots && index < 0; ++i) {
    const InputFeed& slot = slots[static_cast<size_t>(i)];
    // A device also closes by its label, which is the name it was opened by when it was. Relaxed:
    // under the mutex, under which the state changes.
    const bool running = slot.state.state(std::memory_order_relaxed) == InputFeed::kRunning;
    if (running && !slot.synthetic && slot.name == wanted) index = i;
  }
  if (index < 0) return false;
  InputFeed& slot = slots[static_cast<size_t>(index)];
  if (slot.state.state(std::memory_order_relaxed) != InputFeed::kRunning) return false;
  slot.close();
  openCount.fetch_sub(1, std::memory_order_relaxed);
  return true;
}

void InputFeeds::closeAll() {
  std::lock_guard<std::mutex> lock(mutex);
  for (InputFeed& slot : slots) slot.close();
  openCount.store(0, std::memory_order_relaxed);
}

std::vector<InputFeedStatus> InputFeeds::status() {
  std::lock_guard<std::mutex> lock(mutex);
  std::vector<InputFeedStatus> out;
  for (int32_t i = 0; i < kSlots; ++i) {
    InputFeed& slot = slots[static_cast<size_t>(i)];
    if (slot.state.state(std::memory_order_relaxed) != InputFeed::kNeverUsed) out.push_back(slot.status(i));
  }
  return out;
}

bool InputFeeds::list(std::vector<InputDeviceInfo>& out, std::string& err) const {
  if (testInputsOffered) {
    out.push_back(InputDeviceInfo{"test:tone", kToneLabel, 2, 0, false, true});
    out.push_back(InputDeviceInfo{"test:ramp", kRampLabel, 1, 0, false, true});
  }
  if (offline) return true;
  if (!listRealInputs(out)) {
    err = "no audio system to list inputs on";
    return false;
  }
  return true;
}

void InputFeeds::setOffer(bool offlineEngine, bool offerTestInputs) {
  std::lock_guard<std::mutex> lock(mutex);
  offline = offlineEngine;
  testInputsOffered = offerTestInputs;
}

void InputFeeds::pullAll(int32_t n, int32_t engineRate, int64_t engineFrames) {
  for (InputFeed& slot : slots) {
    // Relaxed: a hint that spares idle slots; pull tests the state again in order.
    if (slot.state.state(std::memory_order_relaxed) == InputFeed::kRunning) slot.pull(n, engineRate, engineFrames);
  }
}

const float* InputFeeds::block(int32_t slot) const {
  if (slot < 0 || slot >= kSlots) return nullptr;
  const InputFeed& feed = slots[static_cast<size_t>(slot)];
  // Acquire: the buffer comes with the running state (open's release).
  return feed.state.state(std::memory_order_acquire) == InputFeed::kRunning ? feed.pullBuffer.data() : nullptr;
}

int32_t InputFeeds::channels(int32_t slot) const {
  if (slot < 0 || slot >= kSlots) return 0;
  return slots[static_cast<size_t>(slot)].channels.load(std::memory_order_relaxed);
}

} // namespace ku
