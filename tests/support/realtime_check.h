#pragma once
// A real-time check for tests. While a thread holds a `RealTimeScope`, every call it makes that an
// audio thread must never make is counted by kind: heap allocations and frees, locks, condition
// waits, wake-ups of other threads, sleeps and yields, and system calls that may block.
//
// How the calls are seen: the test programs link realtime_check.cpp as an object of their own, and
// its definitions of the C library's entry points (pthread_mutex_lock, pthread_cond_wait, nanosleep,
// read, poll, ...) take precedence over the library's for every caller outside the C library itself:
// our code, inlined standard-library code and libstdc++ (std::mutex, std::condition_variable,
// std::this_thread::sleep_for). Each one notes the call when its thread is marked, then passes it on
// to the next definition in line, which is the sanitizer's interceptor under ASan or TSan and the C
// library otherwise, so sanitizers keep seeing every call. Allocations are counted through the
// sanitizer allocator's hooks under a sanitizer and through replaced malloc/operator new otherwise.
// Calls the C library makes to itself (fopen's open, usleep's nanosleep) and raw futex system calls
// are not seen.

#include <array>
#include <cstdint>
#include <iosfwd>

namespace ku::test {

enum class RealTimeCall : int32_t {
  allocation,       // malloc, free, operator new and delete
  lock,             // mutexes, read-write locks, spin locks, semaphore waits
  conditionWait,    // waits on a condition variable
  wakeUp,           // condition variable signals and broadcasts, semaphore posts
  sleep,            // nanosleep, usleep, sleep, clock_nanosleep, sched_yield
  blockingCall,     // file, pipe and socket I/O, poll and select, joins and child waits
};
inline constexpr int32_t kRealTimeCallKinds = 6;

// What one scope counted: the number of calls of each kind and the name of the first call of each.
struct RealTimeReportDTO {
  std::array<int64_t, kRealTimeCallKinds> counts{};
  std::array<const char*, kRealTimeCallKinds> firstCalls{};

  int64_t operator[](RealTimeCall kind) const { return counts[static_cast<size_t>(kind)]; }
  int64_t total() const;
  bool clean() const { return total() == 0; }
};

// "clean", or the count and first call of every kind seen, e.g. "1 lock (pthread_mutex_lock)".
std::ostream& operator<<(std::ostream& out, const RealTimeReportDTO& report);

// Marks the calling thread as real-time from construction until `end()` or destruction, counting
// from zero. Scopes do not nest: a new scope on a marked thread starts the count again.
class RealTimeScope {
public:
  RealTimeScope();
  ~RealTimeScope();
  RealTimeScope(const RealTimeScope&) = delete;
  RealTimeScope& operator=(const RealTimeScope&) = delete;

  // Unmarks the thread and returns what it did while marked.
  RealTimeReportDTO end();
};

} // namespace ku::test
