#pragma once
// What the audio core's own tests look at inside it: the started flag without a consumer (the
// state after a lost device), the waiting acknowledgements, the ring itself, the acknowledgement
// wait, the pass count and how often its snapshot was published.

#include <cstdint>

#include "engine/audio_core.h"

namespace ku {

struct AudioCoreProbe {
  // Marks the core started (or not) with nothing draining its ring.
  static void setRunning(AudioCore& core, bool running) { core.running.store(running); }
  // Acknowledged commands whose submitter has not collected or withdrawn them yet.
  static size_t waitingAcks(AudioCore& core) {
    size_t n = 0;
    for (uint64_t i = 0; i < CommandRing::kSlots; ++i) {
      if (core.commands.pending[i].claim.load() != CommandRing::kFree) ++n;
    }
    return n;
  }
  // Records waiting for the audio thread, withdrawn ones included.
  static uint64_t queuedCommands(const AudioCore& core) { return core.commands.size(); }
  // Queues a record as a producer would, without waiting for an acknowledgement: an internal one,
  // or (acknowledged) one with a pending slot whose outcome nobody collects.
  static bool push(AudioCore& core, const Command& command) { return core.commands.push(command); }
  static bool pushAcknowledged(AudioCore& core, Command& command) {
    return core.commands.pushAcknowledged(command);
  }
  // Gives up on an acknowledged command as its submitter does when its wait runs out.
  static bool withdraw(AudioCore& core, uint64_t id) { return core.commands.withdraw(id); }
  // How long a submitter waits for its acknowledgement (2 s in the product).
  static void setAckWaitMs(AudioCore& core, int64_t ms) { core.ackWaitMs.store(ms); }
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
