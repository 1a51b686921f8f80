#pragma once
// Starting and naming the engine's threads.

#include <atomic>
#include <functional>
#include <string>
#include <thread>

namespace ku {

// Names the calling thread, so that a stack trace, a debugger or `top -H` says which of the
// engine's threads it is. The kernel keeps at most 15 characters. Call it first thing in a thread's
// body, never on the audio path.
void nameThisThread(const char* name);

// Starts `body` on a new thread, named `name` (a literal), into `thread`. False, with the reason in
// `error`, when the process cannot make one more thread (it is at its thread limit or out of
// memory): the caller fails the step that needed the thread instead of the exception ending the
// process.
bool startThread(std::thread& thread, const char* name, std::function<void()> body, std::string& error);

// Asks for real-time scheduling (first in, first out, at a low real-time priority) for the calling
// thread, as the sound servers do for their own callback threads. For the threads that keep time by
// themselves (the silent backend's clock, the ALSA stream loop, the test devices' clocks): an
// ordinary thread on a machine with more runnable threads than cores wakes tens of milliseconds
// late. Where the system does not allow it (no privilege and no real-time allowance), the thread
// goes on at normal priority and the first refusal in the process is logged. True when granted.
// Call it first thing in the thread's body, never on the audio path itself.
bool requestRealtimeScheduling();

} // namespace ku
