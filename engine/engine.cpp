#include "engine/engine.h"

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <random>

#include "common/clock.h"
#include "common/descriptors.h"
#include "common/log.h"
#include "common/threads.h"
#include "backend/device_work.h"

namespace ku {
namespace {

std::string makeSessionId() {
  std::random_device random("/dev/urandom");
  const uint32_t high = random();
  const uint32_t low = random();
  return formatSessionId(high, low);
}

} // namespace

std::string formatSessionId(uint32_t high, uint32_t low) {
  char buf[17];
  const unsigned long long value = (static_cast<unsigned long long>(high) << 32) | low;
  std::snprintf(buf, sizeof buf, "%016llx", value);
  return buf;
}

Engine::Engine()
    : mixer(cache, streams, events, reclaims), mainDevice(*this) {
  mixer.setInputs(&inputs);
  for (AuxOutput& output : outputs.slots) output.failureWake = &backgroundWake;
  cache.configure(options.cacheMaxBytes, options.cacheMaxFiles, options.cacheMaxFileBytes);
  sessionId = makeSessionId();
}

Engine::Engine(const EngineOptions& opts) : Engine() {
  options = opts;
  cache.configure(options.cacheMaxBytes, options.cacheMaxFiles, options.cacheMaxFileBytes);
}

Engine::~Engine() { stop(); }

void Engine::setEventCallback(std::function<void(const Event&)> callback) {
  std::lock_guard<std::mutex> lock(callbackMutex);
  eventCallback = std::move(callback);
}

void Engine::deliverEvent(const Event& event) {
  std::lock_guard<std::mutex> lock(callbackMutex);
  if (eventCallback) eventCallback(event);
}

bool Engine::start(const EngineOptions& opts, EngineError& error) {
  if (running.load(std::memory_order_acquire)) return true;
  claimStandardDescriptors();  // before any library opens a socket that could land on 0, 1 or 2
  options = opts;
  cache.configure(options.cacheMaxBytes, options.cacheMaxFiles, options.cacheMaxFileBytes);
  streams.setTestReadDelayUs(options.testReadDelayUs);

  const bool offline = options.backend == "offline";
  offlineBackend.store(offline, std::memory_order_release);
  inputs.offline = offline;
  inputs.testInputsOffered = offline || options.testInputs;
  outputs.offline = offline;
  outputs.testOutputsOffered = offline || options.testOutputs;
  outputs.backend = options.backend;
  outputs.capturePath = offline ? options.offlineOutPath : options.capturePath;

  const int32_t defaultChannels = options.channels < 1 ? 2 : options.channels;
  if (offline) {
    mixer.configure(defaultChannels, options.sampleRate);
    running.store(true, std::memory_order_release);
    return true;
  }
  std::string text;
  if (options.backend == "silent") {
    mixer.configure(defaultChannels, options.sampleRate);
    error = EngineError{};
    silentStop.store(false, std::memory_order_relaxed);
    if (!startThread(silentThread, "ostrel-silent", [this] { requestRealtimeScheduling(); silentLoop(); }, text)) {
      error = {"device", text};
      return false;
    }
  } else if (!mainDevice.open(error)) {
    return false;
  }
  restartCapture();
  backgroundStop.store(false, std::memory_order_relaxed);
  if (!startThread(backgroundThread, "ostrel-bg", [this] { backgroundLoop(); }, text)) {
    capture.finish();
    stop();  // the device or the silent thread
    error = {"device", text};
    return false;
  }
  running.store(true, std::memory_order_release);
  return true;
}

void Engine::stop() {
  // A prepare or start decoding a long file on a request thread ends within a block instead of
  // holding the shutdown up.
  cache.cancelDecodes();
  const bool wasRunning = running.exchange(false, std::memory_order_acq_rel);
  if (!wasRunning && !backgroundThread.joinable() && !silentThread.joinable()) {
    mainDevice.close();
    drainDeviceWork(kDeviceWorkDrainMs);
    return;
  }
  backgroundStop.store(true, std::memory_order_release);
  backgroundWake.raise();
  if (backgroundThread.joinable()) backgroundThread.join();
  silentStop.store(true, std::memory_order_release);
  if (silentThread.joinable()) silentThread.join();
  // None of these waits for a sound server, nor for a device open in progress on a request
  // thread: that open installs nothing once the main device is closed.
  mainDevice.close();
  capture.finish();
  inputs.closeAll();
  outputs.closeAll();
  {
    std::lock_guard<std::mutex> lock(ackMutex);
    ackCondition.notify_all();
  }
  streams.closeAll();
  mixer.reset();
  // Closes the device layer still runs finish before the process goes on to exit; one that waits
  // for a frozen server is left behind after the bound.
  drainDeviceWork(kDeviceWorkDrainMs);
}

void Engine::restartCapture() {
  capture.stop();
  if (options.capturePath.empty()) return;
  std::string text;
  if (!capture.start(options.capturePath, mixer.sampleRate, mixer.channels, text)) {
    logError("capture failed: %s", text.c_str());
  }
}

// Background thread. A pass runs when the audio thread hands something over (it raises
// backgroundWake after its render), when a device is lost, and when a periodic duty is due; in
// between the thread sleeps, so an idle engine costs next to nothing and an acknowledgement is
// passed on as soon as the block that made it is out. The periodic duties:
//  - device health checks: every 100 ms while a main device runs or an extra output is open
//    (with neither there is nothing to check), first on the first pass;
//  - decoded cache maintenance: every 200 ms, first on the first pass;
//  - while any voice streams (or a release waits for its slot), and while a lost device still has
//    to be drained: a pass 2 ms after the last one ended, so the stream rings keep their refill
//    pace and the drain its retries.
// One last pass after the stop flag.
void Engine::backgroundLoop() {
  constexpr double kHealthPeriodMs = 100.0;
  constexpr double kMaintainPeriodMs = 200.0;
  constexpr double kRefillRestMs = 2.0;
  double now = steadyNowMs();
  double healthDue = now;
  double maintainDue = now;
  while (!backgroundStop.load(std::memory_order_acquire)) {
    const bool healthChecks = now >= healthDue;
    if (healthChecks) healthDue = now + kHealthPeriodMs;
    backgroundPass(healthChecks);
    if (now >= maintainDue) {
      cache.maintain();
      maintainDue = now + kMaintainPeriodMs;
    }
    double deadline = maintainDue;
    if (mainDevice.running.load(std::memory_order_acquire) ||
        outputs.openCount.load(std::memory_order_acquire) > 0) {
      deadline = std::min(deadline, healthDue);
    }
    if (streams.totalBytesUsed() > 0 || mainDevice.lostPending.load(std::memory_order_acquire)) {
      deadline = std::min(deadline, steadyNowMs() + kRefillRestMs);
    }
    backgroundWake.waitUntil(deadline);
    now = steadyNowMs();
  }
  handleBackgroundWork();
}

// Silent clock thread: this is the audio thread of the silent backend. It renders one block per
// period on a fixed schedule; a late block is followed by back-to-back blocks until caught up.
void Engine::silentLoop() {
  const int32_t block = options.bufferFrames < 65 ? 64 : options.bufferFrames;
  silentBuffer.assign(static_cast<size_t>(block) * static_cast<size_t>(mixer.channels), 0.0f);
  const double periodMs = block * 1000.0 / mixer.sampleRate;
  double deadline = steadyNowMs();
  while (!silentStop.load(std::memory_order_acquire)) {
    deadline += periodMs;
    renderAudio(silentBuffer.data(), block);
    const double now = steadyNowMs();
    if (now < deadline) {
      const auto us = static_cast<int64_t>((deadline - now) * 1000.0);
      if (us > 0) std::this_thread::sleep_for(std::chrono::microseconds(us));
    }
  }
}

} // namespace ku
