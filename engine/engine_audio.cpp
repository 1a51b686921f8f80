// The engine around its audio thread: commands into it through the command ring and their
// acknowledgements, the render entry, and the background pass that takes over what it hands out.

#include <chrono>
#include <cstring>

#include "common/clock.h"
#include "common/log.h"
#include "common/text.h"
#include "engine/engine.h"

namespace ku {

void Engine::releaseCommandResources(Command& command) {
  if (command.entry != nullptr) cache.release(command.entry);
  if (command.streamSlot >= 0) streams.release(command.streamSlot, true);
  if (command.seekPad >= 0 && command.seekPad <= 3) {
    if (StreamSlot* slot = streams.at(command.seekSlot)) slot->pads[command.seekPad].pinned.store(false, std::memory_order_release);
  }
  command.entry = nullptr;
  command.streamSlot = -1;
  command.seekPad = -1;
}

bool Engine::submitCommand(Command& command, AckResult& result, EngineError& error) {
  if (!running.load(std::memory_order_acquire)) {
    releaseCommandResources(command);
    error = {"engine", "audio engine is not running"};
    return false;
  }
  const uint64_t id = nextCommandId.fetch_add(1, std::memory_order_relaxed) + 1;
  command.id = id;
  {
    std::lock_guard<std::mutex> lock(ackMutex);
    acks[id] = AckResult{};
  }
  if (!commands.push(command)) {
    releaseCommandResources(command);
    error = {"limit", "audio engine command queue is full"};
    std::lock_guard<std::mutex> lock(ackMutex);
    acks.erase(id);
    return false;
  }

  if (isOffline()) {
    // Offline the submitter is the ring's consumer: the acknowledgement is there at once.
    applyQueuedCommands();
    handleBackgroundWork();
  }

  std::unique_lock<std::mutex> lock(ackMutex);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (;;) {
    auto it = acks.find(id);
    if (it->second.done) {
      result = it->second;
      acks.erase(it);
      return true;
    }
    if (!running.load(std::memory_order_acquire) ||
        std::chrono::steady_clock::now() >= deadline) {
      acks.erase(it);
      error = {"engine", "audio engine did not acknowledge the command"};
      return false;
    }
    ackCondition.wait_until(lock, deadline);
  }
}

void Engine::submitInternalCommand(Command& command) {
  command.id = 0;
  if (!commands.push(command)) {
    releaseCommandResources(command);
    logError("internal audio command dropped: the command queue is full");
    return;
  }
  if (isOffline()) applyQueuedCommands();
}

void Engine::resolveAck(const Event& event) {
  {
    std::lock_guard<std::mutex> lock(ackMutex);
    auto it = acks.find(event.ackId);
    if (it == acks.end()) return;  // the submitter gave up
    AckResult& ack = it->second;
    ack.done = true;
    ack.applied = event.applied;
    ack.count = event.count;
    ack.voices = event.voices;
    ack.state = event.state;
    ack.value = event.value;
  }
  // Outside the lock: the woken submitter takes ackMutex at once and need not wait for ours.
  ackCondition.notify_all();
}

void Engine::applyQueuedCommands() {
  const uint64_t handedBefore = handedOver();
  drainCommandRing();
  wakeBackgroundIfHandedOver(handedBefore);
}

// The ring's single consumer. The local record is large but lives on the consumer's stack: no
// allocation; most chunks find the ring empty and do not build it.
void Engine::drainCommandRing() {
  if (commands.size() == 0) return;
  Command local;
  while (commands.pop(local)) mixer.apply(local);
}

// Audio thread; never locks, allocates or waits.
void Engine::renderAudio(float* out, int32_t frames) {
  if (frames < 1) return;
  const double startMs = steadyNowMs();
  const uint64_t handedBefore = handedOver();
  const int32_t ch = mixer.channels;
  int32_t done = 0;
  while (done < frames) {
    const int32_t n = std::min(frames - done, kRenderChunkFrames);
    float* chunk = out + static_cast<size_t>(done) * static_cast<size_t>(ch);
    std::memset(chunk, 0, sizeof(float) * static_cast<size_t>(n) * static_cast<size_t>(ch));
    drainCommandRing();
    mixer.render(chunk, n, ch);
    ltcOutputs.render(chunk, n, ch, mixer.sampleRate);
    if (mixer.auxEnabled) pushAux(n);
    mixer.clock += n;
    if (capture.isRunning()) capture.write(chunk, n);
    framesRendered.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
    done += n;
  }
  if (steadyNowMs() - startMs > frames * 1000.0 / mixer.sampleRate) {
    xruns.fetch_add(1, std::memory_order_relaxed);
  }
  publishSnapshots();
  // After the publication, so a request that reads the clock after its acknowledgement sees this
  // block. The only system call of the audio path, and only when there is something to hand over.
  wakeBackgroundIfHandedOver(handedBefore);
}

// Acknowledgements wait for the background thread: wake it now rather than at its next duty.
void Engine::wakeBackgroundIfHandedOver(uint64_t handedBefore) {
  if (handedOver() != handedBefore) backgroundWake.raise();
}

// Audio thread, or whoever stands in for it while no device runs; never allocates.
void Engine::publishSnapshots() {
  mixer.writeSnapshot(snapshotScratch, snapshotCell,
                      static_cast<double>(mixer.clock) * 1000.0 / mixer.sampleRate,
                      framesRendered.load(std::memory_order_relaxed));
  mixer.writeOptionalMeters(metersScratch, metersCell);
}

// Audio thread: hands each attached extra output its block of this chunk.
void Engine::pushAux(int32_t frames) {
  const double rate = mixer.sampleRate;
  const bool offline = isOffline();
  const double t = offline ? static_cast<double>(mixer.clock) / rate : steadyNowMs() / 1000.0;
  for (int32_t i = 0; i < 8; ++i) {
    if (mixer.auxChannels[i] > 0) outputs.push(i, mixer.auxBlock(i), frames, t);
  }
  if (offline) outputs.advanceSimulation(static_cast<double>(mixer.clock) / rate + frames / rate);
}

// Offline the health checks keep to pass numbers (0, 50, 100, ...): there is no clock to time them.
void Engine::handleBackgroundWork() {
  backgroundPass(backgroundPasses.load(std::memory_order_relaxed) % 50 == 0);
}

void Engine::backgroundPass(bool healthChecks) {
  if (mainDevice.lostPending.load(std::memory_order_acquire)) mainDevice.drainLost();
  mainDevice.reportLoss();
  handleAuxFailures();
  std::string captureFailure;
  if (capture.takeFailure(captureFailure)) mainDevice.fail(captureFailure);

  Event event;
  while (events.pop(event)) {
    if (event.type == kEventAck) {
      resolveAck(event);
    } else {
      deliverEvent(event);
    }
  }
  ReclaimItem item;
  while (reclaims.pop(item)) {
    if (item.entry != nullptr) cache.release(item.entry);
    if (item.streamSlot >= 0) streams.release(item.streamSlot, false);
  }
  streams.fillAll(isOffline());

  backgroundPasses.fetch_add(1, std::memory_order_relaxed);
  if (healthChecks) {
    mainDevice.checkHealth();
    outputs.checkHealth();
  }
}

void Engine::handleAuxFailures() {
  std::string text;
  for (int32_t index = outputs.takeFailure(text); index >= 0; index = outputs.takeFailure(text)) {
    Command lost;
    lost.type = kCmdAuxOutputLost;
    lost.auxSlot = index;
    submitInternalCommand(lost);
    std::string name;
    outputs.halt(index, name);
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

double Engine::clockMs() const {
  MixSnapshot first;
  snapshotCell.read(first, sizeof(double));
  return first.clockMs;
}

void Engine::copySnapshot(MixSnapshot& out) const { snapshotCell.read(out); }

} // namespace ku
