#pragma once
// The clock model shared by the synthetic test devices (test outputs and test inputs), and the
// busy-flag wait with which every device object stops without a lock on the audio path.
//
// A live test device runs a thread of its own that sleeps in steps of at most 20 ms until its next
// period is due on the steady clock. A simulated one (offline rendering) is driven by the engine's
// frame clock and may be given a delivery jitter drawn from a seeded generator, so that the same
// settings always give the same delivery times.

#include <atomic>
#include <cstdint>

namespace ku {

// The steady clock in seconds; only differences mean anything. Any thread; never blocks.
double steadySeconds();

// Draws the next jitter in seconds, uniform in [0, jitterMs / 1000), advancing `rng` by one step
// of a 64-bit linear congruential generator. Any thread; never allocates.
double drawJitterSeconds(uint64_t& rng, double jitterMs);

// Clock threads only: sleeps in steps of at most 20 ms until the steady clock reaches
// `dueSeconds`. Returns false as soon as `stop` is seen set (the period must not be delivered).
bool sleepUntilDue(double dueSeconds, const std::atomic<bool>& stop);

// Yields the processor until `flag` reads clear. Control threads only: used to wait out an audio
// or device thread that holds its busy flag around a ring access.
void waitWhileHeld(const std::atomic<bool>& flag);

} // namespace ku
