#pragma once
// While a ThreadRefusal lives, no new thread of the test program can start: pthread_create fails
// with EAGAIN, as it does when a process is at its thread limit. Every test program that uses it
// gets this file's pthread_create, which passes every other call on unchanged.

namespace ku::test {

class ThreadRefusal {
public:
  ThreadRefusal();
  ~ThreadRefusal();
  ThreadRefusal(const ThreadRefusal&) = delete;
  ThreadRefusal& operator=(const ThreadRefusal&) = delete;
};

} // namespace ku::test
