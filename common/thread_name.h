#pragma once
// Names the calling thread, so that a stack trace, a debugger or `top -H` says which of the
// engine's threads it is. The kernel keeps at most 15 characters. Call it first thing in a thread's
// body, never on the audio path.

namespace ku {

void nameThisThread(const char* name);

} // namespace ku
