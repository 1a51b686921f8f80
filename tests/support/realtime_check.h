#pragma once
// A real-time check for tests. While a thread holds a `RealTimeScope`, every call it makes that an
// audio thread must never make is counted, by call and by kind: heap allocations and frees and
// memory mappings, locks and semaphore waits, condition and futex waits, wake-ups of other
// threads, sleeps and yields, and system calls that may block (file, pipe, socket and device I/O,
// stdio, raw system calls).
//
// How the calls are seen: the test programs link realtime_check.cpp as an object of their own, and
// its definitions of the C library's entry points (pthread_mutex_lock, sem_clockwait, syscall,
// read, ioctl, mmap, fwrite, ...) take precedence over the library's for every caller outside the
// C library itself: our code, inlined standard-library code, libstdc++ (std::mutex,
// std::condition_variable, std::this_thread::sleep_for, the futex waits of std::atomic::wait and
// the C++ semaphores) and the sound servers' client libraries. Each one notes the call when its
// thread is marked, then passes it on to the next definition in line, which is the sanitizer's
// interceptor under ASan or TSan and the C library otherwise, so sanitizers keep seeing every
// call. Allocations are counted through the sanitizer allocator's hooks under a sanitizer (named
// "malloc" and "free" there, whatever the entry point) and through replaced allocation functions
// and operator new otherwise (each named for itself); the aligned ones (posix_memalign,
// aligned_alloc, memalign, valloc, pvalloc) are stand-ins named for themselves in every build,
// since ThreadSanitizer's allocator runs no hook for them. Calls the C library makes to itself
// (fopen's open, fwrite's write, usleep's nanosleep, a mutex's futex) are not seen: only the
// outer call is.

#include <array>
#include <cstdint>
#include <iosfwd>
#include <string_view>
#include <vector>

namespace ku::test {

enum class RealTimeCall : int32_t {
  allocation,     // malloc and the rest of its family, operator new and delete, mmap and munmap
  lock,           // mutexes, read-write locks, spin locks, semaphore waits
  conditionWait,  // waits on a condition variable or a futex
  wakeUp,         // condition variable signals and broadcasts, semaphore posts, futex wakes
  sleep,          // nanosleep, usleep, sleep, clock_nanosleep, sched_yield
  blockingCall,   // file, pipe, socket and device I/O, stdio, poll and select, joins and child
                  // waits, any other raw system call
};
inline constexpr int32_t kRealTimeCallKinds = 6;
// Room for every call the check knows by name (realtime_check.cpp lists them).
inline constexpr int32_t kRealTimeCallNames = 96;

// What one scope counted: the number of calls of each kind and of each call by name.
struct RealTimeReportDTO {
  std::array<int64_t, kRealTimeCallKinds> counts{};
  std::array<int64_t, kRealTimeCallNames> byCall{};  // in the order of the check's own list

  int64_t operator[](RealTimeCall kind) const { return counts[static_cast<size_t>(kind)]; }
  // How often the call of that name was seen (0 for a name the check does not know).
  int64_t calls(std::string_view name) const;
  int64_t total() const;
  bool clean() const { return total() == 0; }
  RealTimeReportDTO& operator+=(const RealTimeReportDTO& other);
  RealTimeReportDTO& operator-=(const RealTimeReportDTO& other);
  // The report without the named calls: what is left once an allowance is taken out.
  RealTimeReportDTO without(const std::vector<std::string_view>& names) const;
};

// "clean", or per kind the count and the calls seen, e.g. "2 locks (pthread_mutex_lock 2)".
std::ostream& operator<<(std::ostream& out, const RealTimeReportDTO& report);

// Whether allocations are seen through a sanitizer's allocator hooks (malloc, calloc, realloc,
// reallocarray and operator new counted as "malloc", their frees as "free") rather than through
// replaced functions named for themselves.
bool allocationsSeenThroughHooks();

// Marks the calling thread as real-time, counting from zero. Marks do not nest: marking a marked
// thread starts the count again.
void beginRealTime();
// Unmarks the calling thread and returns what it did while marked.
RealTimeReportDTO endRealTime();
// What the calling thread has done since it was marked, leaving the mark as it is.
RealTimeReportDTO realTimeSoFar();

// Marks the calling thread from construction until `end()` or destruction. Where the marked stretch
// begins in one call and ends in another (a device thread's cycle between two waits), the three
// functions above do the same without an object.
class RealTimeScope {
public:
  RealTimeScope() { beginRealTime(); }
  ~RealTimeScope();
  RealTimeScope(const RealTimeScope&) = delete;
  RealTimeScope& operator=(const RealTimeScope&) = delete;

  // Unmarks the thread and returns what it did while marked.
  RealTimeReportDTO end() { return endRealTime(); }
};

} // namespace ku::test
