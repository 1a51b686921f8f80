#pragma once
// What the audio core's own tests look at inside it: the started flag without a consumer (the
// state after a lost device), the waiting acknowledgements, the ring itself and the pass count.

#include <cstdint>
#include <mutex>

#include "engine/audio_core.h"

namespace ku {

struct AudioCoreProbe {
  // Marks the core started (or not) with nothing draining its ring.
  static void setRunning(AudioCore& core, bool running) { core.running.store(running); }
  static size_t waitingAcks(AudioCore& core) {
    std::lock_guard<std::mutex> lock(core.ackMutex);
    return core.acks.size();
  }
  // Queues a record as a producer would, without waiting for an acknowledgement.
  static bool push(AudioCore& core, const Command& command) { return core.commands.push(command); }
  static uint64_t passes(const AudioCore& core) { return core.backgroundPasses.load(); }
};

} // namespace ku
