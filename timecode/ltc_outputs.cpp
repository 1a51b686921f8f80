#include "timecode/ltc_outputs.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace ku {

namespace {

double bitLength(int32_t deviceRate, LtcRate rate) { return deviceRate / (kLtcFrameBits * ltcFps(rate)); }

} // namespace

void LtcEncoder::start(LtcRate startRate, int64_t startFrame, float startLevel, int32_t startDeviceRate) {
  rate = startRate;
  frame = startFrame;
  level = startLevel;
  deviceRate = startDeviceRate;
  samplesPerBit = bitLength(deviceRate, rate);
  phase = 0.0;
  bitIndex = 0;
  midBitDone = false;
  sign = 1.0f;
  pauseAtFrameEnd = false;
  pendingLocate = -1;
  active = true;
  halted = false;
  loadFrame();
}

void LtcEncoder::retime(int32_t newDeviceRate) {
  if (newDeviceRate == deviceRate) return;
  const double length = bitLength(newDeviceRate, rate);
  phase *= length / samplesPerBit;
  samplesPerBit = length;
  deviceRate = newDeviceRate;
}

void LtcEncoder::loadFrame() {
  ltcEncodeBits(ltcFieldsFromFrames(frame, rate), rate == kLtc25, bits);
}

// Biphase mark: the level flips at every bit boundary, and once more in the middle of a 1 bit.
// The phase keeps its fraction across bits so that the long-term bit rate is exact.
void LtcEncoder::render(float* out, int32_t n, int32_t stride) {
  if (!active || halted || n < 1) return;
  for (int32_t i = 0; i < n && !halted; ++i) {
    *out += sign * level;
    phase += 1.0;
    if (bits[bitIndex] != 0 && !midBitDone && phase >= samplesPerBit / 2.0) {
      sign = -sign;
      midBitDone = true;
    }
    if (phase >= samplesPerBit) {
      phase -= samplesPerBit;
      sign = -sign;
      midBitDone = false;
      if (++bitIndex == kLtcFrameBits) {
        bitIndex = 0;
        if (pendingLocate != -1) {
          frame = pendingLocate;
          pendingLocate = -1;
        } else {
          // The remainder is taken first so that a frame number near the top of the range
          // (a client may locate anywhere) cannot overflow.
          const int64_t day = ltcFramesPerDay(rate);
          frame = (frame % day + 1) % day;
        }
        loadFrame();
        if (pauseAtFrameEnd) {
          halted = true;
          pauseAtFrameEnd = false;
          phase = 0.0;
          sign = 1.0f;
        }
      }
    }
    out += stride;
  }
}

bool LtcOutputs::post(Command command) {
  const size_t idLength = strnlen(command.voiceId, sizeof command.voiceId);
  if (idLength == 0) return false;  // an empty name marks a free slot, never a voice
  const std::string id(command.voiceId, idLength);

  if (command.type < kStart || command.type > kLocate) return false;

  std::lock_guard<std::mutex> queueLock(queueMutex);
  // Room is checked before any name changes: a refused stop must not orphan a running voice, and
  // a refused start must not hold a name. Only the audio thread frees room, so the answer holds
  // until the command is written below.
  if (closed || queue.size() >= kQueueSize) return false;

  int32_t slot = -1;
  {
    std::lock_guard<std::mutex> namesLock(namesMutex);
    for (int32_t i = 0; i < kVoices && slot < 0; ++i) {
      if (names[i] == id) slot = i;
    }
    if (slot < 0) {
      if (command.type != kStart) return false;
      for (int32_t i = 0; i < kVoices && slot < 0; ++i) {
        if (names[i].empty()) slot = i;
      }
      if (slot < 0) return false;
      names[slot] = id;
    }
    // The name is free at once, so it can be claimed again before the audio thread stops the voice.
    if (command.type == kStop) names[slot].clear();
  }

  command.voiceId[0] = static_cast<char>(slot);
  command.voiceId[1] = '\0';
  lastQueuedStopsEvery = false;
  return queue.push(command);  // room was checked above
}

void LtcOutputs::stopEvery() {
  std::lock_guard<std::mutex> queueLock(queueMutex);
  stopEveryLocked();
}

void LtcOutputs::setClosed(bool closing) {
  std::lock_guard<std::mutex> queueLock(queueMutex);
  closed = closing;
  if (closing) stopEveryLocked();
}

void LtcOutputs::stopEveryLocked() {
  {
    std::lock_guard<std::mutex> namesLock(namesMutex);
    for (std::string& name : names) name.clear();
  }
  // Nothing queued since the last stop of every voice: it leaves them stopped already.
  if (lastQueuedStopsEvery) return;
  Command stopAll;
  stopAll.type = kStopEvery;
  queue.push(stopAll);  // there is always room for it (queue)
  lastQueuedStopsEvery = true;
}

std::vector<LtcOutputs::SlotStatus> LtcOutputs::status() const {
  std::vector<SlotStatus> out;
  std::lock_guard<std::mutex> lock(namesMutex);
  for (int32_t i = 0; i < kVoices; ++i) {
    if (names[i].empty()) continue;
    const Slot& slot = slots[i];
    SlotStatus status;
    status.voiceId = names[i];
    status.channel = slot.startChannel.load(std::memory_order_relaxed);
    status.rate = static_cast<LtcRate>(slot.startRate.load(std::memory_order_relaxed));
    status.frame = slot.publishedFrame.load(std::memory_order_relaxed);
    const int32_t state = slot.state.load(std::memory_order_relaxed);
    status.running = state != kStopped;
    status.paused = state == kPaused;
    out.push_back(std::move(status));
  }
  return out;
}

bool LtcOutputs::anyRunning() const {
  // Relaxed: each state stands alone, and nothing else is read on the strength of it.
  return std::any_of(std::begin(slots), std::end(slots),
                     [](const Slot& slot) { return slot.state.load(std::memory_order_relaxed) != kStopped; });
}

void LtcOutputs::render(float* out, int32_t frames, int32_t channels, int32_t deviceRate) {
  Command command;
  while (queue.pop(command)) apply(command, deviceRate);
  for (Slot& slot : slots) {
    if (!slot.encoder.active) continue;
    // A voice outlives a reopen of its device, which may have come back at another rate.
    slot.encoder.retime(deviceRate);
    // A voice whose channel lies outside the device is not rendered, so it stays silent and
    // does not advance; it keeps its slot and its running state.
    if (slot.channel >= 0 && slot.channel < channels) {
      slot.encoder.render(out + slot.channel, frames, channels);
    }
    slot.publishedFrame.store(slot.encoder.frame, std::memory_order_relaxed);
  }
}

void LtcOutputs::stop(Slot& slot) {
  slot.encoder.active = false;
  slot.state.store(kStopped, std::memory_order_relaxed);
}

void LtcOutputs::apply(const Command& command, int32_t deviceRate) {
  if (command.type == kStopEvery) {
    for (Slot& slot : slots) stop(slot);
    return;
  }
  const auto index = static_cast<unsigned char>(command.voiceId[0]);
  if (index >= kVoices) return;
  Slot& slot = slots[index];
  LtcEncoder& encoder = slot.encoder;
  switch (command.type) {
    case kStart:
      slot.channel = command.channel;
      encoder.start(command.rate, command.frame, command.level, deviceRate);
      slot.startRate.store(command.rate, std::memory_order_relaxed);
      slot.startChannel.store(command.channel, std::memory_order_relaxed);
      slot.state.store(kRunning, std::memory_order_relaxed);
      break;
    case kStop:
      stop(slot);
      break;
    case kPause:
      encoder.pauseAtFrameEnd = true;  // the current frame is finished first
      slot.state.store(kPaused, std::memory_order_relaxed);
      break;
    case kResume:
      encoder.halted = false;
      encoder.pauseAtFrameEnd = false;
      slot.state.store(kRunning, std::memory_order_relaxed);
      break;
    case kLocate:
      encoder.pendingLocate = command.frame;
      break;
    default:
      break;
  }
  slot.publishedFrame.store(encoder.frame, std::memory_order_relaxed);
}

} // namespace ku
