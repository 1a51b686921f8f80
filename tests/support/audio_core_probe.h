#pragma once
// What the audio core's own tests look at inside it: the started flag without a consumer (the
// state after a lost device), the waiting acknowledgements, the ring itself, the pass count and
// how often its snapshot was published.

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

// How often a cell has been published: each publication moves its sequence on by two.
struct SnapshotCellProbe {
  template <typename T>
  static uint32_t publications(const SnapshotCell<T>& cell) {
    return cell.sequence.load(std::memory_order_acquire) / 2;
  }
};

} // namespace ku
