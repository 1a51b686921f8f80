#pragma once
// File descriptor hygiene for a long-running process that shares itself with client libraries.
// Every descriptor the engine makes itself is made close-on-exec (O_CLOEXEC, SOCK_CLOEXEC, pipe2,
// fopen's "e"), and the decoder's spawn closes whatever else is open above standard error, so no
// program the engine starts holds a device, a connection or a file of the engine's.

namespace ku {

// Any thread, at start-up; never blocks. Opens /dev/null on each of descriptors 0, 1 and 2 that is
// closed, so that no later open gets a standard number: a library that closes or reads "its"
// standard descriptor would otherwise take a socket or file of ours with it.
void claimStandardDescriptors();

// Any thread; never blocks. Marks every open descriptor above 2 close-on-exec, so that sockets,
// pipes and shared memory that client libraries opened without it never leak into a program we
// start. Descriptors that must be inherited are placed on 0, 1 or 2 by the spawn itself.
void markDescriptorsCloseOnExec();

} // namespace ku
