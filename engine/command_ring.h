#pragma once
// The requests into the audio thread: a single-producer single-consumer ring of whole Command
// records, made safe for many producers by one lock that only producers take.
//
// Threads:
//  - producers (request threads, the background thread, a configuring request, the device-loss
//    paths) call push; they take `producerMutex` and never wait for the consumer;
//  - one consumer at a time (the audio thread, or whoever stands in for it while no device runs)
//    calls pop: it never locks, allocates or waits;
//  - size is a snapshot any thread may take.
//
// The 512 records (about 3 MB) live on the heap from construction, so that the engine that holds
// the ring stays small enough for a stack and nothing is allocated once rendering starts.

#include <cstdint>
#include <memory>
#include <mutex>

#include "engine/mixer/command.h"
#include "common/spsc_queue.h"

namespace ku {

class CommandRing {
public:
  static constexpr uint64_t kSlots = 512;

  CommandRing() : queue(std::make_unique<SpscQueue<Command, kSlots>>()) {}

  // Producers; takes producerMutex. False when the ring is full (nothing is queued).
  bool push(const Command& command) {
    std::lock_guard<std::mutex> lock(producerMutex);
    return queue->push(command);
  }

  // The single consumer; never locks, allocates or waits. The record is copied out before the
  // slot is given back, so a producer never overwrites a slot being read. False when empty.
  bool pop(Command& out) { return queue->pop(out); }

  // Any thread: records waiting for the consumer; may be stale by the time it is used.
  uint64_t size() const { return queue->size(); }

private:
  std::mutex producerMutex;
  std::unique_ptr<SpscQueue<Command, kSlots>> queue;
};

} // namespace ku
