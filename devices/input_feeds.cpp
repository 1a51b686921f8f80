#include "devices/input_feeds.h"

#include <algorithm>

#include "common/threads.h"
#include "backend/device_work.h"

namespace ku {
namespace {

constexpr const char* kToneLabel = "Test tone (1 kHz, −12 dBFS)";
constexpr const char* kRampLabel = "Test ramp";

bool isTestName(const std::string& name) { return name.rfind("test:", 0) == 0; }

} // namespace

InputFeed::~InputFeed() { close(); }

bool InputFeed::open(const InputOpenOptions& options, int32_t engineRate, bool offlineClock,
                     std::string& err) {
  if (live()) return true;  // a slot whose device stopped on its own is opened again
  if (deviceHandle || syntheticThread.joinable()) close();

  const std::string requested = options.device.empty() ? "default" : options.device;
  const bool test = isTestName(requested);
  int32_t newChannels = 0;
  int32_t newRate = 0;
  std::string label;
  RealInputDevice real;
  if (test) {
    if (!checkTestInput(options, engineRate, newChannels, newRate, label, err)) return false;
  } else {
    if (!openRealInput(requested, *this, real, err)) return false;
    label = real.label;
    newChannels = clampedChannels(real.channels);
    newRate = real.sampleRate;
  }

  if (pullBuffer.empty()) {
    pullBuffer.assign(static_cast<size_t>(kMaxPullFrames) * DriftRing::kMaxChannels, 0.0f);
  }
  device = requested;
  name = label;
  channels.store(newChannels);
  rate = newRate;
  synthetic = test;
  simulated = test && offlineClock;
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
  state.store(kRunning);
  if (deviceHandle) {
    std::string text;
    if (!startRealDevice(*deviceHandle, text)) {
      close();
      err = "could not start " + label + (text == kServerTooSlowText ? ": " + text : "");
      return false;
    }
  } else if (test && !simulated) {
    stopThread.store(false);
    std::string text;
    if (!startThread(syntheticThread, "ostrel-inclock", [this] { runSyntheticClock(); }, text)) {
      close();
      err = "could not start " + label + ": " + text;
      return false;
    }
  }
  return true;
}

void InputFeed::close() {
  int32_t expected = kRunning;
  state.compare_exchange_strong(expected, kClosed);
  waitWhileHeld(pulling);
  stopThread.store(true);
  if (syntheticThread.joinable()) syntheticThread.join();
  deviceHandle.reset();
}

bool InputFeed::live() const {
  return state.load() == kRunning && !(deviceHandle && realDeviceStopped(*deviceHandle));
}

InputFeedStatus InputFeed::status(int32_t slot) {
  InputFeedStatus out;
  out.slot = slot;
  out.device = device;
  out.name = name;
  out.channels = channels.load();
  out.sampleRate = rate;
  out.running = live();
  out.synthetic = synthetic;
  out.latencyMs = ring.fillMs.load();
  out.targetMs = ring.targetFillMs.load();
  out.ratioPpm = ring.correctionPpm.load();
  out.periodFrames = ring.maxBlock.load();
  out.underruns = ring.underruns.load();
  out.overruns = ring.overflows.load();
  out.resyncs = ring.resyncs.load();
  out.capturedFrames = ring.writeCount.load();
  const int32_t peakCount = std::min(out.channels, DriftRing::kMaxChannels);
  for (int32_t c = 0; c < peakCount; ++c) out.peaks.push_back(ring.takePeak(c));
  return out;
}

void InputFeed::pull(int32_t n, int32_t engineRate, int64_t engineFrames) {
  pulling.store(true);
  if (state.load() == kRunning && n > 0 && engineRate > 0) {
    const double engineTime = static_cast<double>(engineFrames) / engineRate;
    if (simulated) runSimulatedClock(engineTime);
    ring.pull(pullBuffer.data(), std::min(n, kMaxPullFrames), engineRate,
              simulated ? engineTime : steadySeconds());
  }
  pulling.store(false);
}

void InputFeed::onCapture(const float* buffer, int32_t n) {
  if (buffer == nullptr || state.load() != kRunning) return;
  ring.push(buffer, n, steadySeconds());
}

int32_t InputFeeds::open(const InputOpenOptions& options, int32_t engineRate, std::string& err) {
  InputOpenOptions named = options;
  if (named.device.empty()) named.device = "default";
  std::lock_guard<std::mutex> lock(mutex);
  if (isTestName(named.device) && !testInputsOffered) {
    err = "test inputs are not offered by this engine";
    return -1;
  }
  int32_t index = findLocked(named.device);
  if (index >= 0 && slots[static_cast<size_t>(index)].live()) return index;
  // A name seen before reopens its own slot; a new one takes a never-used slot, else the first
  // closed one.
  for (int32_t wanted : {static_cast<int32_t>(InputFeed::kNeverUsed), static_cast<int32_t>(InputFeed::kClosed)}) {
    for (int32_t i = 0; i < kSlots && index < 0; ++i) {
      if (slots[static_cast<size_t>(i)].state.load() == wanted) index = i;
    }
  }
  if (index < 0) {
    err = "every live input the engine can hold is open (8)";
    return -1;
  }
  DeviceDeadline deadline;  // one bound for the device's open and start
  if (!slots[static_cast<size_t>(index)].open(named, engineRate, offline, err)) return -1;
  openCount.fetch_add(1);
  return index;
}

int32_t InputFeeds::findLocked(const std::string& name) const {
  for (int32_t i = 0; i < kSlots; ++i) {
    const InputFeed& slot = slots[static_cast<size_t>(i)];
    if (slot.state.load() != InputFeed::kNeverUsed && slot.device == name) return i;
  }
  return -1;
}

int32_t InputFeeds::find(const std::string& name) const {
  std::lock_guard<std::mutex> lock(mutex);
  return findLocked(name);
}

bool InputFeeds::close(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex);
  const int32_t index = findLocked(name.empty() ? "default" : name);
  if (index < 0) return false;
  InputFeed& slot = slots[static_cast<size_t>(index)];
  if (slot.state.load() != InputFeed::kRunning) return false;
  slot.close();
  openCount.fetch_sub(1);
  return true;
}

void InputFeeds::closeAll() {
  std::lock_guard<std::mutex> lock(mutex);
  for (InputFeed& slot : slots) slot.close();
  openCount.store(0);
}

std::vector<InputFeedStatus> InputFeeds::status() {
  std::lock_guard<std::mutex> lock(mutex);
  std::vector<InputFeedStatus> out;
  for (int32_t i = 0; i < kSlots; ++i) {
    InputFeed& slot = slots[static_cast<size_t>(i)];
    if (slot.state.load() != InputFeed::kNeverUsed) out.push_back(slot.status(i));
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

void InputFeeds::pullAll(int32_t n, int32_t engineRate, int64_t engineFrames) {
  for (InputFeed& slot : slots) {
    if (slot.state.load() == InputFeed::kRunning) slot.pull(n, engineRate, engineFrames);
  }
}

const float* InputFeeds::block(int32_t slot) const {
  if (slot < 0 || slot >= kSlots) return nullptr;
  const InputFeed& feed = slots[static_cast<size_t>(slot)];
  return feed.state.load() == InputFeed::kRunning ? feed.pullBuffer.data() : nullptr;
}

int32_t InputFeeds::channels(int32_t slot) const {
  if (slot < 0 || slot >= kSlots) return 0;
  return slots[static_cast<size_t>(slot)].channels.load(std::memory_order_relaxed);
}

} // namespace ku
