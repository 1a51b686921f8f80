#pragma once
// The requests into the audio thread: a single-producer single-consumer ring of whole Command
// records, made safe for many producers by one lock that only producers take, and one pending
// slot per acknowledged command, where its outcome comes back.
//
// An acknowledged command holds its slot from push until its submitter collects or withdraws it.
// The slot's claim word names the command (its id) and where it stands:
//   queued -> taken (the consumer applies it) -> done (the outcome is in the slot)
//   queued -> withdrawn (the submitter gave up: the consumer drops the record unapplied)
//   queued -> refused (a consumer told to refuse drops the record unapplied)
// Every step from queued is one compare-exchange, so exactly one side wins: a command whose
// submitter was answered with a failure is never applied, and one that was applied is answered
// with what it did. A record's pins, slots and pads stay the submitter's until the consumer took
// it; a withdrawn or refused record gives them back through its submitter, off the audio thread.
// An outcome lives in its own slot, so nothing can drop it.
//
// The engine's own stops of every voice (a device loss's panic, a reopen's hard stop) must act
// even when the ring is full, as it is after a server freeze that left nothing drained: they are
// no records but bits of one word, which a producer raises without the lock and nothing refuses.
// The consumer takes them after the records it finds in the ring, so what was queued before a
// stop, or while it waited, never outlives it.
//
// The engine's other records (the undoing of a routing verb that failed, the detach of a lost
// extra output) must reach the mixer as surely, and in their place among the records: an undo acts
// after what its verb had applied. A ring full of acknowledged commands, withdrawn ones included,
// is exactly what a held audio thread leaves, and what makes a verb fail; so acknowledged commands
// may fill the ring only up to `kEngineRoom` records short of its end, and that room is the
// engine's own records' alone.
//
// Threads:
//  - producers (request threads, the background thread, a configuring request, the device-loss
//    paths) call push; they take `producerMutex` and never wait for the consumer;
//  - one consumer at a time (the audio thread, or whoever stands in for it while no device runs)
//    calls pop and complete: they never lock, allocate or wait;
//  - the submitter of an acknowledged command calls collect and withdraw: lock-free, never wait;
//  - any thread but the consumer calls requestStop; it never locks or waits;
//  - size, stopsPending and settledCount are snapshots any thread may take.
//
// The 512 records (about 3 MB) and their pending slots live on the heap from construction, so
// that the engine that holds the ring stays small enough for a stack and nothing is allocated once
// rendering starts.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "common/spsc_queue.h"
#include "devices/aux_output_limit.h"
#include "engine/mixer/command.h"
#include "engine/mixer/mixer_limits.h"

namespace ku {

// What an acknowledged command gets back from the consumer.
struct CommandAck {
  bool applied = false;
  int32_t count = 0;
  int32_t voices = 0;
  // The voice's phase; an acknowledgement without a voice carries kPhaseEnded, which is also the
  // value before any acknowledgement.
  VoicePhase state = kPhaseEnded;
  double value = 0.0;
  bool done = false;
};

class CommandRing {
public:
  static constexpr uint64_t kSlots = 512;
  // The room at the end of the ring that only the engine's own records (push) may take. One
  // routing verb's undo waits in the ring at a time: the verbs run one at a time, and a verb has
  // something to undo only once the consumer acknowledged a step of it, taking every record queued
  // before. An undo is a patch per slot and the detach of the output the verb attached; beside it
  // waits a lost-output detach per extra output.
  static constexpr uint64_t kEngineRoom = 32;
  static_assert(kEngineRoom >= static_cast<uint64_t>(kPatchSlots + 1 + kAuxOutputLimit));

  // Where a submitter's command stands (collect).
  enum class Standing { waiting, done, refused };
  // The engine's own stops of every voice, one bit each. Either way, voices still waiting for
  // their start are cancelled.
  enum Stop : uint32_t {
    kStopForLoss = 1,    // a loss: a panic without a fade, started voices end device-lost
    kStopForReopen = 2,  // a reopen: started voices stop without a fade
  };

  CommandRing()
      : queue(std::make_unique<SpscQueue<Command, kSlots>>()),
        pending(std::make_unique<Pending[]>(kSlots)) {}

  // Producers; takes producerMutex. An internal command (no acknowledgement, id 0), which may take
  // the engine's room too. False when the ring is full (nothing is queued).
  bool push(const Command& command) {
    std::lock_guard<std::mutex> lock(producerMutex);
    return queue->push(command);
  }

  // Producers; takes producerMutex. Queues an acknowledged command with a pending slot of its own
  // and gives it its id (never 0). False when the ring is full but for the engine's room, or the
  // slots are full (nothing is queued).
  bool pushAcknowledged(Command& command) {
    std::lock_guard<std::mutex> lock(producerMutex);
    if (queue->size() >= kSlots - kEngineRoom) return false;
    // Ids count from 1 and are never reused; one whose slot is still held is skipped.
    for (uint64_t n = 0; n < kSlots; ++n) {
      const uint64_t id = ++issued;
      Pending& slot = pending[slotOf(id)];
      if (slot.claim.load(std::memory_order_acquire) != kFree) continue;
      command.id = id;
      slot.outcome = CommandAck{};
      slot.claim.store(word(id, kQueued), std::memory_order_release);
      return queue->push(command);  // there is room: only producers fill it, under this lock
    }
    return false;
  }

  // The single consumer; never locks, allocates or waits. The next record to apply: an
  // acknowledged one is first taken from its submitter, and dropped unapplied when its submitter
  // withdrew it or when `refuseAcknowledged` (it is then marked refused). The record is copied
  // out before the slot is given back, so a producer never overwrites a slot being read.
  bool pop(Command& out, bool refuseAcknowledged) {
    while (queue->pop(out)) {
      if (out.id == 0) return true;
      uint64_t expected = word(out.id, kQueued);
      const uint64_t next = word(out.id, refuseAcknowledged ? kRefused : kTaken);
      // acq_rel: taking it sees the submitter's slot as reset; refusing publishes the mark.
      if (pending[slotOf(out.id)].claim.compare_exchange_strong(expected, next, std::memory_order_acq_rel,
                                                                std::memory_order_relaxed)) {
        if (!refuseAcknowledged) return true;
        settled.fetch_add(1, std::memory_order_release);
      }
      // Withdrawn (or just refused): never applied; its submitter gives its resources back.
    }
    return false;
  }

  // Any thread but the consumer's; never locks, refuses or waits. A stop asked for again before
  // the consumer took it acts once, which ends the same voices.
  void requestStop(Stop stop) { stops.fetch_or(stop, std::memory_order_release); }
  // The single consumer, once the ring is drained; never locks, allocates or waits: the stops asked
  // for since the last call (0 none).
  uint32_t takeStops() {
    if (stops.load(std::memory_order_relaxed) == 0) return 0;
    return stops.exchange(0, std::memory_order_acq_rel);
  }

  // The single consumer, after applying a record pop returned with an id: its outcome; never
  // locks, allocates or waits.
  void complete(uint64_t id, const CommandAck& outcome) {
    Pending& slot = pending[slotOf(id)];
    slot.outcome = outcome;
    slot.outcome.done = true;
    slot.claim.store(word(id, kDone), std::memory_order_release);
    settled.fetch_add(1, std::memory_order_release);
  }

  // The submitter of `id`; never waits. Done: the outcome is copied out and the slot freed.
  // Refused: the slot is freed; the command was not applied. Waiting: nothing changes.
  Standing collect(uint64_t id, CommandAck& out) {
    Pending& slot = pending[slotOf(id)];
    const uint64_t claim = slot.claim.load(std::memory_order_acquire);
    if (claim == word(id, kDone)) {
      out = slot.outcome;
      slot.claim.store(kFree, std::memory_order_release);
      return Standing::done;
    }
    if (claim == word(id, kRefused)) {
      slot.claim.store(kFree, std::memory_order_release);
      return Standing::refused;
    }
    return Standing::waiting;
  }

  // The submitter of `id`; never waits. True: the consumer will never apply the command and the
  // slot is free again. False: the consumer took it first (or refused it): collect tells which.
  bool withdraw(uint64_t id) {
    uint64_t expected = word(id, kQueued);
    return pending[slotOf(id)].claim.compare_exchange_strong(expected, kFree, std::memory_order_acq_rel,
                                                              std::memory_order_relaxed);
  }

  // Any thread: records waiting for the consumer; may be stale by the time it is used.
  uint64_t size() const { return queue->size(); }
  // Any thread: a stop waits for the consumer; may be stale by the time it is used.
  bool stopsPending() const { return stops.load(std::memory_order_relaxed) != 0; }
  // Any thread: acknowledged commands completed or refused so far; a change means news for the
  // submitters.
  uint64_t settledCount() const { return settled.load(std::memory_order_acquire); }

private:
  // The core's own tests count the slots in use (tests/support).
  friend struct AudioCoreProbe;

  static_assert((kSlots & (kSlots - 1)) == 0);
  static constexpr uint64_t kFree = 0;
  enum Phase : uint64_t { kQueued = 0, kTaken = 1, kDone = 2, kRefused = 3 };
  // An id never repeats, so a stale record of a withdrawn command never matches its slot's next
  // claim. An id's slot is its low bits.
  static uint64_t word(uint64_t id, Phase phase) { return (id << 2) | phase; }
  static uint64_t slotOf(uint64_t id) { return id & (kSlots - 1); }

  struct Pending {
    std::atomic<uint64_t> claim{kFree};
    CommandAck outcome;  // written by the consumer before done, read by the submitter after
  };

  std::mutex producerMutex;
  std::unique_ptr<SpscQueue<Command, kSlots>> queue;
  std::unique_ptr<Pending[]> pending;
  uint64_t issued = 0;  // under producerMutex: the last id given out
  std::atomic<uint64_t> settled{0};  // written by the consumer
  std::atomic<uint32_t> stops{0};    // Stop bits: raised by producers, taken by the consumer
};

} // namespace ku
