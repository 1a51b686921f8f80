#pragma once
// Every external decoder process alive in this process, so that none outlives the engine. Whoever
// takes a child out of the registry (its source, or the shutdown) is the one that kills and reaps
// it, so a child is never reaped twice and a recycled process id is never signalled.

#include <sys/types.h>

namespace ku {

// Any thread; never blocks. Registers a child that has just been started. False once
// stopDecoderChildren has run: the caller kills and reaps the child itself and fails the start.
bool adoptDecoderChild(pid_t child);

// Any thread; never blocks. True when the child was still registered: the caller now owns its
// killing and reaping. False when the shutdown has already killed and reaped it.
bool releaseDecoderChild(pid_t child);

// Any thread; waits only for the killed children to be reaped. Kills and reaps every registered
// decoder and refuses every later one, so a read waiting on a decoder's pipe sees the end of the
// stream at once. Runs when the shutdown gives up waiting for request threads (one may be blocked
// on a hung decoder) and at the process's exit.
void stopDecoderChildren();

// Waits for the child's exit; its wait status, or -1 when it cannot be waited for.
int reapChild(pid_t child);

} // namespace ku
