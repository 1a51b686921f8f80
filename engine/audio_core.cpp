// The audio core: its lifecycle and threads, commands into the audio thread and their
// acknowledgements, the render entry, and the background pass that takes over what the audio
// thread hands out.

#include "engine/audio_core.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>

#include "backend/device_work.h"
#include "common/clock.h"
#include "common/descriptors.h"
#include "common/log.h"
#include "common/text.h"
#include "common/threads.h"
#include "engine/main_device.h"

namespace ku {
namespace {

constexpr const char* kNotAcknowledgedText = "audio engine did not acknowledge the command";
constexpr const char* kDeviceLostText =
    "the audio device was lost: a configure is needed before the engine plays again";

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

AudioCore::AudioCore() : mix(decoded, pool, events, reclaims) {
  mix.setInputs(&liveInputs);
  extraOutputs.setFailureWake(&wake);
  decoded.configure(currentOptions.cacheMaxBytes, currentOptions.cacheMaxFiles, currentOptions.cacheMaxFileBytes);
  sessionId = makeSessionId();
}

AudioCore::~AudioCore() { stop(); }

void AudioCore::setOptions(const EngineOptions& options) {
  currentOptions = options;
  decoded.configure(options.cacheMaxBytes, options.cacheMaxFiles, options.cacheMaxFileBytes);
}

void AudioCore::takeDeviceOptions(const EngineOptions& from) {
  EngineOptions& to = currentOptions;
  if (to.backend != from.backend) to.backend = from.backend;
  if (to.deviceId != from.deviceId) to.deviceId = from.deviceId;
  to.sampleRate = from.sampleRate;
  to.channels = from.channels;
  to.exclusive = from.exclusive;
  to.bufferFrames = from.bufferFrames;
}

void AudioCore::setEventCallback(std::function<void(const Event&)> callback) {
  std::lock_guard<std::mutex> lock(callbackMutex);
  eventCallback = std::move(callback);
}

void AudioCore::deliverEvent(const Event& event) {
  std::lock_guard<std::mutex> lock(callbackMutex);
  if (eventCallback) eventCallback(event);
}

bool AudioCore::start(const EngineOptions& opts, EngineError& error) {
  if (running.load(std::memory_order_acquire)) return true;
  claimStandardDescriptors();  // before any library opens a socket that could land on 0, 1 or 2
  setOptions(opts);
  pool.setTestReadDelayUs(currentOptions.testReadDelayUs);

  const bool offline = currentOptions.backend == "offline";
  offlineBackend.store(offline, std::memory_order_release);
  liveInputs.setOffer(offline, offline || currentOptions.testInputs);
  extraOutputs.setHost(offline, offline || currentOptions.testOutputs, currentOptions.backend,
                       offline ? currentOptions.offlineOutPath : currentOptions.capturePath);

  const int32_t defaultChannels = currentOptions.channels < 1 ? 2 : currentOptions.channels;
  if (offline) {
    configureMixer(defaultChannels, currentOptions.sampleRate);
    running.store(true, std::memory_order_release);
    return true;
  }
  std::string text;
  if (currentOptions.backend == "silent") {
    configureMixer(defaultChannels, currentOptions.sampleRate);
    error = EngineError{};
    silentStop.store(false, std::memory_order_relaxed);
    if (!startThread(silentThread, "ostrel-silent", [this] { requestRealtimeScheduling(); silentLoop(); }, text)) {
      error = {"device", text};
      return false;
    }
  } else if (mainDevice == nullptr) {
    error = {"device", "audio engine has no device"};
    return false;
  } else if (!mainDevice->open(error)) {
    return false;
  }
  restartCapture();
  backgroundStop.store(false, std::memory_order_relaxed);
  if (!startThread(backgroundThread, "ostrel-bg", [this] { backgroundLoop(); }, text)) {
    tee.finish();
    stop();  // the device or the silent thread
    error = {"device", text};
    return false;
  }
  running.store(true, std::memory_order_release);
  return true;
}

void AudioCore::configureMixer(int32_t channels, int32_t rate) {
  mix.configure(channels, rate);
  publishedRate.store(mix.rate(), std::memory_order_release);
  publishedChannels.store(mix.outputChannels(), std::memory_order_release);
}

bool AudioCore::deviceLostError(EngineError& error) const {
  if (!deviceLost.load(std::memory_order_acquire)) return false;
  error = {"device", kDeviceLostText};
  return true;
}

void AudioCore::setDeviceLost(bool lost) {
  // The generator closes after the flag is raised and opens before it falls, so that a generator
  // command refused as closed finds the device still lost (TimecodeService), unless a device
  // opened in between.
  if (!lost) ltcVoices.setClosed(false);
  deviceLost.store(lost, std::memory_order_release);
  if (!lost) return;
  ltcVoices.setClosed(true);
  // A submitter whose command the loss's drain did not see (queued just after it) checks the flag
  // under ackMutex before it waits: woken here, or taking the lock after this, it sees the loss
  // and withdraws its command.
  std::lock_guard<std::mutex> lock(ackMutex);
  ackCondition.notify_all();
}

void AudioCore::stop() {
  // A prepare or start decoding a long file on a request thread ends within a block instead of
  // holding the shutdown up.
  decoded.cancelDecodes();
  const bool wasRunning = running.exchange(false, std::memory_order_acq_rel);
  if (!wasRunning && !backgroundThread.joinable() && !silentThread.joinable()) {
    if (mainDevice != nullptr) mainDevice->close();
    drainDeviceWork(kDeviceWorkDrainMs);
    return;
  }
  backgroundStop.store(true, std::memory_order_release);
  wake.raise();
  if (backgroundThread.joinable()) backgroundThread.join();
  silentStop.store(true, std::memory_order_release);
  if (silentThread.joinable()) silentThread.join();
  // None of these waits for a sound server, nor for a device open in progress on a request
  // thread: that open installs nothing once the main device is closed.
  if (mainDevice != nullptr) mainDevice->close();
  tee.finish();
  liveInputs.closeAll();
  extraOutputs.closeAll();
  {
    std::lock_guard<std::mutex> lock(ackMutex);
    ackCondition.notify_all();
  }
  pool.closeAll();
  mix.reset();
  // Closes the device layer still runs finish before the process goes on to exit; one that waits
  // for a frozen server is left behind after the bound.
  drainDeviceWork(kDeviceWorkDrainMs);
}

void AudioCore::restartCapture() {
  tee.stop();
  if (currentOptions.capturePath.empty()) return;
  std::string text;
  if (!tee.start(currentOptions.capturePath, mix.rate(), mix.outputChannels(), text)) {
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
void AudioCore::backgroundLoop() {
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
      decoded.maintain();
      maintainDue = now + kMaintainPeriodMs;
    }
    double deadline = maintainDue;
    if ((mainDevice != nullptr && mainDevice->isRunning()) || extraOutputs.anyOpen()) {
      deadline = std::min(deadline, healthDue);
    }
    if (pool.totalBytesUsed() > 0 ||
        (mainDevice != nullptr && mainDevice->drainPending())) {
      deadline = std::min(deadline, steadyNowMs() + kRefillRestMs);
    }
    wake.waitUntil(deadline);
    now = steadyNowMs();
  }
  backgroundPass();
}

// Silent clock thread: this is the audio thread of the silent backend. It renders one block per
// period on a fixed schedule; a late block is followed by back-to-back blocks until caught up. With
// no sound server to report them, the renders slower than real time are its dropouts. (On a device
// the server reports each dropout itself, a late render that its buffer absorbed being none: were
// late renders counted there too, a dropout would count twice.)
void AudioCore::silentLoop() {
  const int32_t block = currentOptions.bufferFrames < 65 ? 64 : currentOptions.bufferFrames;
  silentBuffer.assign(static_cast<size_t>(block) * static_cast<size_t>(mix.outputChannels()), 0.0f);
  const double periodMs = block * 1000.0 / mix.rate();
  double deadline = steadyNowMs();
  while (!silentStop.load(std::memory_order_acquire)) {
    deadline += periodMs;
    const double startMs = steadyNowMs();
    renderAudio(silentBuffer.data(), block);
    const double now = steadyNowMs();
    if (now - startMs > periodMs) xruns.fetch_add(1, std::memory_order_relaxed);
    if (now < deadline) {
      const auto us = static_cast<int64_t>((deadline - now) * 1000.0);
      if (us > 0) std::this_thread::sleep_for(std::chrono::microseconds(us));
    }
  }
}

void AudioCore::releaseCommandResources(Command& command) {
  if (command.entry != nullptr) decoded.release(command.entry);
  if (command.streamSlot >= 0) pool.release(command.streamSlot, true);
  unpinSeekPads(pool, command);
  command.entry = nullptr;
  command.streamSlot = -1;
}

bool AudioCore::submitCommand(Command& command, AckResult& result, EngineError& error) {
  if (!running.load(std::memory_order_acquire)) {
    releaseCommandResources(command);
    error = {"engine", "audio engine is not running"};
    return false;
  }
  if (deviceLostError(error)) {
    releaseCommandResources(command);
    return false;
  }
  if (!commands.pushAcknowledged(command)) {
    releaseCommandResources(command);
    error = {"limit", "audio engine command queue is full"};
    return false;
  }

  if (isOffline()) {
    // Offline the submitter is the ring's consumer: the acknowledgement is there at once.
    applyQueuedCommands();
    backgroundPass();
  }

  std::unique_lock<std::mutex> lock(ackMutex);
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(ackWaitMs.load(std::memory_order_relaxed));
  // Set once this submitter gave up but the consumer had taken the command first: its outcome then
  // follows within that consumer's drain, which never waits, and the reply says what was done.
  bool taken = false;
  for (;;) {
    switch (commands.collect(command.id, result)) {
      case CommandRing::Standing::done: return true;
      case CommandRing::Standing::refused:
        lock.unlock();
        releaseCommandResources(command);
        error = {"device", kDeviceLostText};
        return false;
      case CommandRing::Standing::waiting: break;
    }
    if (!taken) {
      EngineError why;
      if (deviceLost.load(std::memory_order_acquire)) {
        why = {"device", kDeviceLostText};
      } else if (!running.load(std::memory_order_acquire) || std::chrono::steady_clock::now() >= deadline) {
        why = {"engine", kNotAcknowledgedText};
      }
      if (!why.code.empty()) {
        if (commands.withdraw(command.id)) {
          lock.unlock();
          releaseCommandResources(command);  // the record left in the ring is dropped unapplied
          error = why;
          return false;
        }
        taken = true;
      }
    }
    if (taken) {
      ackCondition.wait_for(lock, std::chrono::milliseconds(1));
    } else {
      ackCondition.wait_until(lock, deadline);
    }
  }
}

bool AudioCore::submitSimple(Command& command, CommandResultDTO& out, EngineError& error) {
  AckResult ack;
  if (!submitCommand(command, ack, error)) return false;
  out.at = clockMs();
  out.applied = ack.applied;
  return true;
}

bool AudioCore::submitStart(Command& command, const std::string& cueId, double whenMs,
                            StartResultDTO& out, EngineError& error) {
  const auto run = static_cast<unsigned long long>(runCounter.fetch_add(1, std::memory_order_relaxed));
  char runId[32];
  std::snprintf(runId, sizeof runId, "run-%llu", run);
  copyStr(command.runId, runId);

  AckResult ack;
  if (!submitCommand(command, ack, error)) return false;
  if (!ack.applied) {
    error = {"limit", ack.count == kStartStampedFull ? kStampedTableFullText : "no free voice for this cue"};
    return false;
  }
  out.cueId = cueId;
  out.runId = runId;
  out.state = ack.state == kPhaseScheduled ? "scheduled" : "playing";
  out.startAtMs = std::max(clockMs(), whenMs);
  return true;
}

void AudioCore::submitInternalCommand(Command& command) {
  command.id = 0;
  if (!commands.push(command)) {
    releaseCommandResources(command);
    logError("internal audio command dropped: the command queue is full");
    return;
  }
  if (isOffline()) applyQueuedCommands();
}

void AudioCore::stopEveryVoice(CommandRing::Stop stop) {
  commands.requestStop(stop);
  if (stop == CommandRing::kStopForLoss) ltcVoices.stopEvery();
  if (isOffline()) applyQueuedCommands();
}

void AudioCore::wakeSubmitters() {
  const uint64_t settled = commands.settledCount();
  if (settled == settledSeen) return;
  settledSeen = settled;
  // The lock is passed through, so that a submitter between its check and its wait cannot miss
  // the wake; the notice follows outside it, so the woken submitter need not wait for ours.
  { std::lock_guard<std::mutex> lock(ackMutex); }
  ackCondition.notify_all();
}

void AudioCore::applyQueuedCommands() {
  const uint64_t handedBefore = handedOver();
  drainCommandRing();
  wakeBackgroundIfHandedOver(handedBefore);
}

// The ring's single consumer. The local record is large but lives on the consumer's stack: no
// allocation; most chunks find the ring empty and no stop asked for, and do not build it.
void AudioCore::drainCommandRing() {
  if (commands.size() == 0 && !commands.stopsPending()) return;
  // No audio thread runs while the device is lost: a stand-in then applies what the engine itself
  // asked for (its stops, a routing verb's undoing, a lost output's detach) and refuses what a verb
  // is waiting for.
  const bool refuse = deviceLost.load(std::memory_order_acquire);
  Command local;
  while (commands.pop(local, refuse)) {
    mix.apply(local);
    if (local.id == 0) continue;
    const Event& ack = mix.lastAcknowledgement();
    CommandAck outcome;
    outcome.applied = ack.applied;
    outcome.count = ack.count;
    outcome.voices = ack.voices;
    outcome.state = ack.state;
    outcome.value = ack.value;
    commands.complete(local.id, outcome);
  }
  // The engine's own stops come after the records the ring held, so that none queued before them
  // outlives them.
  const uint32_t stops = commands.takeStops();
  if ((stops & CommandRing::kStopForLoss) != 0) {
    local = Command();
    local.type = kCmdPanic;
    local.reason = kEndDeviceLost;
    mix.apply(local);
  }
  if ((stops & CommandRing::kStopForReopen) != 0) {
    local = Command();
    local.type = kCmdStopAll;
    mix.apply(local);
  }
}

// Audio thread; never locks, allocates or waits.
void AudioCore::renderAudio(float* out, int32_t frames) {
  if (frames < 1) return;
  const uint64_t handedBefore = handedOver();
  const int32_t ch = mix.outputChannels();
  int32_t done = 0;
  while (done < frames) {
    const int32_t n = std::min(frames - done, kRenderChunkFrames);
    float* chunk = out + static_cast<size_t>(done) * static_cast<size_t>(ch);
    std::memset(chunk, 0, sizeof(float) * static_cast<size_t>(n) * static_cast<size_t>(ch));
    drainCommandRing();
    const int64_t chunkStart = mix.frameClock();
    mix.render(chunk, n, ch);
    ltcVoices.render(chunk, n, ch, mix.rate());
    if (mix.anyAuxAttached()) pushAux(n, chunkStart);
    if (tee.isRunning()) tee.write(chunk, n);
    framesRendered.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
    done += n;
  }
  publishSnapshots();
  // After the publication, so a request that reads the clock after its acknowledgement sees this
  // block. The only system call of the audio path, and only when there is something to hand over.
  wakeBackgroundIfHandedOver(handedBefore);
}

// Acknowledgements wait for the background thread: wake it now rather than at its next duty.
void AudioCore::wakeBackgroundIfHandedOver(uint64_t handedBefore) {
  if (handedOver() != handedBefore) wake.raise();
}

// Audio thread, or whoever stands in for it while no device runs; never allocates.
void AudioCore::publishSnapshots() {
  mix.writeSnapshot(snapshotScratch, snapshotCell,
                      static_cast<double>(mix.frameClock()) * 1000.0 / mix.rate(),
                      framesRendered.load(std::memory_order_relaxed));
  mix.writeOptionalMeters(metersScratch, metersCell);
}

// Audio thread: hands each attached extra output its block of this chunk.
void AudioCore::pushAux(int32_t frames, int64_t chunkStart) {
  const double rate = mix.rate();
  const bool offline = isOffline();
  const double t = offline ? static_cast<double>(chunkStart) / rate : steadyNowMs() / 1000.0;
  for (int32_t i = 0; i < Mixer::kAuxOutputs; ++i) {
    if (mix.auxChannelCount(i) > 0) extraOutputs.push(i, mix.auxBlock(i), frames, t);
  }
  if (offline) extraOutputs.advanceSimulation(static_cast<double>(chunkStart) / rate + frames / rate);
}

// Offline the health checks keep to pass numbers (0, 50, 100, ...): there is no clock to time them.
void AudioCore::backgroundPass() {
  backgroundPass(backgroundPasses.load(std::memory_order_relaxed) % 50 == 0);
}

void AudioCore::backgroundPass(bool healthChecks) {
  if (mainDevice != nullptr) {
    if (mainDevice->drainPending()) mainDevice->drainLost();
    mainDevice->reportLoss();
  }
  handleAuxFailures();
  std::string captureFailure;
  if (tee.takeFailure(captureFailure)) {
    if (mainDevice != nullptr) mainDevice->fail(captureFailure);
    else logError("capture failed: %s", captureFailure.c_str());
  }

  wakeSubmitters();
  Event event;
  while (events.pop(event)) deliverEvent(event);
  ReclaimItem item;
  while (reclaims.pop(item)) {
    if (item.entry != nullptr) decoded.release(item.entry);
    if (item.streamSlot >= 0) pool.release(item.streamSlot, false);
  }
  pool.fillAll(isOffline());

  backgroundPasses.fetch_add(1, std::memory_order_relaxed);
  if (healthChecks) {
    if (mainDevice != nullptr) mainDevice->checkHealth();
    extraOutputs.checkHealth();
  }
}

void AudioCore::handleAuxFailures() {
  std::string text;
  for (int32_t index = extraOutputs.takeFailure(text); index >= 0; index = extraOutputs.takeFailure(text)) {
    Command lost;
    lost.type = kCmdAuxOutputLost;
    lost.auxSlot = index;
    submitInternalCommand(lost);
    std::string name;
    extraOutputs.halt(index, name);
    Event event;
    event.type = kEventError;
    copyStr(event.code, "device");
    copyStr(event.message, "output device " + name + " lost (" + text +
                               "): the cues playing through its patches stopped, and its patches "
                               "play on the main device until it is reconnected; every other "
                               "device plays on");
    event.at = clockMs();
    deliverEvent(event);
  }
}

double AudioCore::clockMs() const {
  MixSnapshot first;
  snapshotCell.read(first, sizeof(double));
  return first.clockMs;
}

bool AudioCore::anyVoiceActive() const {
  // The flag sits near the head of the record: copy only up to it.
  MixSnapshot head;
  snapshotCell.read(head, offsetof(MixSnapshot, anyVoice) + sizeof head.anyVoice);
  return head.anyVoice;
}

} // namespace ku
