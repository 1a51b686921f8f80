// The definitions below stand in for the C library's own (see realtime_check.h): they must keep the
// exact signatures of its headers, and the headers must not replace them with inline wrappers.
#undef _FORTIFY_SOURCE

#include "support/realtime_check.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <malloc.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <mutex>
#include <new>
#include <type_traits>
#include <ostream>

// Under a sanitizer its allocator's hooks count allocations. The build defines OSTREL_ALLOC_HOOKS
// itself where it compiles this file without the sanitizer's instrumentation (ThreadSanitizer).
#ifndef OSTREL_ALLOC_HOOKS
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define OSTREL_ALLOC_HOOKS 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define OSTREL_ALLOC_HOOKS 1
#endif
#endif

#ifdef OSTREL_ALLOC_HOOKS
// The sanitizer runtimes' allocator hooks (GCC ships no header for them).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*mallocHook)(const volatile void*, std::size_t),
                                                         void (*freeHook)(const volatile void*));
#endif

// The checked forms that libraries built with _FORTIFY_SOURCE call instead of poll and fprintf.
extern "C" {
int __poll_chk(struct pollfd* fds, nfds_t count, int timeoutMs, size_t fdsSize);
int __fprintf_chk(FILE* file, int flag, const char* format, ...);
int __vfprintf_chk(FILE* file, int flag, const char* format, va_list args);
}

namespace ku::test {
namespace {

using Kind = RealTimeCall;

// Every call the check counts, by the name reports give it. `symbol` is the C library entry point
// the call is passed on to; none for the allocation functions that the sanitizer hooks or the
// replacements at the end of this file count, and for the futex calls and fprintf, which are passed
// on through syscall and vfprintf.
struct CallInfo {
  const char* name;
  Kind kind;
  const char* symbol;
};

constexpr CallInfo kCalls[] = {
    {"malloc", Kind::allocation, nullptr},
    {"free", Kind::allocation, nullptr},
    {"calloc", Kind::allocation, nullptr},
    {"realloc", Kind::allocation, nullptr},
    {"reallocarray", Kind::allocation, nullptr},
    {"posix_memalign", Kind::allocation, "posix_memalign"},
    {"aligned_alloc", Kind::allocation, "aligned_alloc"},
    {"memalign", Kind::allocation, "memalign"},
    {"valloc", Kind::allocation, "valloc"},
    {"pvalloc", Kind::allocation, "pvalloc"},
    {"operator new", Kind::allocation, nullptr},
    {"operator delete", Kind::allocation, nullptr},
    {"mmap", Kind::allocation, "mmap"},
    {"mmap64", Kind::allocation, "mmap64"},
    {"munmap", Kind::allocation, "munmap"},

    {"pthread_mutex_lock", Kind::lock, "pthread_mutex_lock"},
    {"pthread_mutex_trylock", Kind::lock, "pthread_mutex_trylock"},
    {"pthread_mutex_timedlock", Kind::lock, "pthread_mutex_timedlock"},
    {"pthread_mutex_clocklock", Kind::lock, "pthread_mutex_clocklock"},
    {"pthread_rwlock_rdlock", Kind::lock, "pthread_rwlock_rdlock"},
    {"pthread_rwlock_wrlock", Kind::lock, "pthread_rwlock_wrlock"},
    {"pthread_rwlock_tryrdlock", Kind::lock, "pthread_rwlock_tryrdlock"},
    {"pthread_rwlock_trywrlock", Kind::lock, "pthread_rwlock_trywrlock"},
    {"pthread_spin_lock", Kind::lock, "pthread_spin_lock"},
    {"sem_wait", Kind::lock, "sem_wait"},
    {"sem_timedwait", Kind::lock, "sem_timedwait"},
    {"sem_clockwait", Kind::lock, "sem_clockwait"},
    {"sem_trywait", Kind::lock, "sem_trywait"},

    {"pthread_cond_wait", Kind::conditionWait, "pthread_cond_wait"},
    {"pthread_cond_timedwait", Kind::conditionWait, "pthread_cond_timedwait"},
    {"pthread_cond_clockwait", Kind::conditionWait, "pthread_cond_clockwait"},
    {"futex wait", Kind::conditionWait, nullptr},

    {"pthread_cond_signal", Kind::wakeUp, "pthread_cond_signal"},
    {"pthread_cond_broadcast", Kind::wakeUp, "pthread_cond_broadcast"},
    {"sem_post", Kind::wakeUp, "sem_post"},
    {"futex wake", Kind::wakeUp, nullptr},

    {"nanosleep", Kind::sleep, "nanosleep"},
    {"clock_nanosleep", Kind::sleep, "clock_nanosleep"},
    {"usleep", Kind::sleep, "usleep"},
    {"sleep", Kind::sleep, "sleep"},
    {"sched_yield", Kind::sleep, "sched_yield"},

    {"read", Kind::blockingCall, "read"},
    {"write", Kind::blockingCall, "write"},
    {"pread", Kind::blockingCall, "pread"},
    {"pwrite", Kind::blockingCall, "pwrite"},
    {"readv", Kind::blockingCall, "readv"},
    {"writev", Kind::blockingCall, "writev"},
    {"open", Kind::blockingCall, "open"},
    {"open64", Kind::blockingCall, "open64"},
    {"openat", Kind::blockingCall, "openat"},
    {"close", Kind::blockingCall, "close"},
    {"ioctl", Kind::blockingCall, "ioctl"},
    {"fsync", Kind::blockingCall, "fsync"},
    {"fdatasync", Kind::blockingCall, "fdatasync"},
    {"poll", Kind::blockingCall, "poll"},
    {"__poll_chk", Kind::blockingCall, "__poll_chk"},
    {"ppoll", Kind::blockingCall, "ppoll"},
    {"select", Kind::blockingCall, "select"},
    {"epoll_wait", Kind::blockingCall, "epoll_wait"},
    {"recv", Kind::blockingCall, "recv"},
    {"recvfrom", Kind::blockingCall, "recvfrom"},
    {"recvmsg", Kind::blockingCall, "recvmsg"},
    {"send", Kind::blockingCall, "send"},
    {"sendto", Kind::blockingCall, "sendto"},
    {"sendmsg", Kind::blockingCall, "sendmsg"},
    {"accept", Kind::blockingCall, "accept"},
    {"connect", Kind::blockingCall, "connect"},
    {"waitpid", Kind::blockingCall, "waitpid"},
    {"pthread_join", Kind::blockingCall, "pthread_join"},
    {"syscall", Kind::blockingCall, "syscall"},
    {"fopen", Kind::blockingCall, "fopen"},
    {"fopen64", Kind::blockingCall, "fopen64"},
    {"fclose", Kind::blockingCall, "fclose"},
    {"fread", Kind::blockingCall, "fread"},
    {"fwrite", Kind::blockingCall, "fwrite"},
    {"fflush", Kind::blockingCall, "fflush"},
    {"fseek", Kind::blockingCall, "fseek"},
    {"fputs", Kind::blockingCall, "fputs"},
    {"fputc", Kind::blockingCall, "fputc"},
    {"fprintf", Kind::blockingCall, nullptr},
    {"vfprintf", Kind::blockingCall, "vfprintf"},
    {"__fprintf_chk", Kind::blockingCall, nullptr},
    {"__vfprintf_chk", Kind::blockingCall, "__vfprintf_chk"},
};
constexpr int32_t kCallCount = static_cast<int32_t>(std::size(kCalls));
static_assert(kCallCount <= kRealTimeCallNames, "raise kRealTimeCallNames");

// The index of a call in kCalls; a name not in the list does not compile.
consteval int32_t callIndex(std::string_view name) {
  for (int32_t i = 0; i < kCallCount; ++i) {
    if (name == kCalls[i].name) return i;
  }
  throw "the real-time check does not know this call";
}

int32_t findCall(std::string_view name) {
  for (int32_t i = 0; i < kCallCount; ++i) {
    if (name == kCalls[i].name) return i;
  }
  return -1;
}

// Thread-local with constant initialisation, so marking and counting never race, never allocate and
// never call anything that is itself counted.
thread_local bool t_marked = false;
thread_local RealTimeReportDTO t_report;
// Set while an aligned allocation passes through its stand-in, which has counted it already.
thread_local bool t_allocationNoted = false;

inline void note(int32_t call) noexcept {
  if (!t_marked) return;
  ++t_report.byCall[static_cast<size_t>(call)];
  ++t_report.counts[static_cast<size_t>(kCalls[call].kind)];
}

#ifdef OSTREL_ALLOC_HOOKS
void mallocHook(const volatile void*, std::size_t) {
  if (!t_allocationNoted) note(callIndex("malloc"));
}
void freeHook(const volatile void*) { note(callIndex("free")); }
#endif

// The definition a stand-in passes its call on to, per entry of kCalls with a symbol: the next one
// in the lookup order after this program (a sanitizer interceptor, else the C library). All are
// resolved when the program starts (resolveNextDefinitions), so that no lookup runs later inside a
// sanitizer's own work: the leak check at exit yields while it holds the allocator's lock, and a
// lookup then could wait for the loader's lock, held by a thread in dlopen that waits for the
// allocator. A call made before that resolves its own on first use; two threads may both resolve
// it, and both find the same address.
std::atomic<void*> g_next[kCallCount];

template <typename Fn>
Fn resolve(int32_t call) noexcept {
  std::atomic<void*>& next = g_next[call];
  void* address = next.load(std::memory_order_acquire);
  if (address == nullptr) {
    // The lookup may allocate; that is the check's own work, not the marked thread's.
    const bool marked = t_marked;
    t_marked = false;
    const int savedErrno = errno;
    // Unversioned: dlsym takes the C library's current version of a function (the condition
    // variables keep an older one too), and a sanitizer's interceptors carry no version at all.
    address = dlsym(RTLD_NEXT, kCalls[call].symbol);
    if (address == nullptr) std::abort();  // nothing to pass the call on to
    next.store(address, std::memory_order_release);
    errno = savedErrno;
    t_marked = marked;
  }
  return reinterpret_cast<Fn>(address);
}

// Notes `noted` on a marked thread, then makes the call through the entry point of `through`.
// As the entry point does, it may throw only where the entry point may: a thread cancelled inside a
// call unwinds through it, and must not meet a frame that may not throw (the C library declares
// most of these functions so, and syscall, a cancellation point, among them).
template <typename Fn, typename... Args>
auto passAs(int32_t noted, int32_t through, Args... args) noexcept(std::is_nothrow_invocable_v<Fn, Args...>) {
  note(noted);
  return resolve<Fn>(through)(args...);
}

// Notes the call and passes it on to the entry point of the same name.
template <typename Fn, typename... Args>
auto pass(int32_t call, Args... args) noexcept(std::is_nothrow_invocable_v<Fn, Args...>) {
  return passAs<Fn>(call, call, args...);
}

// Notes an aligned allocation and passes it on. ThreadSanitizer's allocator runs no hook for these
// entry points, so they are seen here in every build, and only here.
template <typename Fn, typename... Args>
auto passAllocation(int32_t call, Args... args) noexcept {
  note(call);
  t_allocationNoted = true;
  auto result = resolve<Fn>(call)(args...);
  t_allocationNoted = false;
  return result;
}

// The mode argument of open and openat exists only when the flags create a file.
bool takesMode(int flags) { return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE; }

template <typename... Rest>
int passOpen(int32_t call, int flags, va_list args, Rest... leading) {
  mode_t mode = 0;
  if (takesMode(flags)) mode = va_arg(args, mode_t);
  return pass<int (*)(Rest..., int, mode_t)>(call, leading..., flags, mode);
}

// A futex operation that waits (or takes a priority-inheriting lock); every other one wakes.
bool futexWaits(long operation) {
  switch (static_cast<int>(operation) & FUTEX_CMD_MASK) {
    case FUTEX_WAIT:
    case FUTEX_WAIT_BITSET:
    case FUTEX_WAIT_REQUEUE_PI:
    case FUTEX_LOCK_PI:
    case FUTEX_LOCK_PI2:
    case FUTEX_TRYLOCK_PI: return true;
    default: return false;
  }
}

__attribute__((constructor(101))) void resolveNextDefinitions() {
  for (int32_t i = 0; i < kCallCount; ++i) {
    if (kCalls[i].symbol != nullptr) g_next[i].store(dlsym(RTLD_NEXT, kCalls[i].symbol), std::memory_order_release);
  }
}

} // namespace

int64_t RealTimeReportDTO::calls(std::string_view name) const {
  const int32_t call = findCall(name);
  return call < 0 ? 0 : byCall[static_cast<size_t>(call)];
}

int64_t RealTimeReportDTO::total() const {
  int64_t sum = 0;
  for (int64_t c : counts) sum += c;
  return sum;
}

RealTimeReportDTO& RealTimeReportDTO::operator+=(const RealTimeReportDTO& other) {
  for (size_t k = 0; k < counts.size(); ++k) counts[k] += other.counts[k];
  for (size_t c = 0; c < byCall.size(); ++c) byCall[c] += other.byCall[c];
  return *this;
}

RealTimeReportDTO& RealTimeReportDTO::operator-=(const RealTimeReportDTO& other) {
  for (size_t k = 0; k < counts.size(); ++k) counts[k] -= other.counts[k];
  for (size_t c = 0; c < byCall.size(); ++c) byCall[c] -= other.byCall[c];
  return *this;
}

RealTimeReportDTO RealTimeReportDTO::without(const std::vector<std::string_view>& names) const {
  RealTimeReportDTO rest = *this;
  for (std::string_view name : names) {
    const int32_t call = findCall(name);
    if (call < 0) continue;
    rest.counts[static_cast<size_t>(kCalls[call].kind)] -= rest.byCall[static_cast<size_t>(call)];
    rest.byCall[static_cast<size_t>(call)] = 0;
  }
  return rest;
}

std::ostream& operator<<(std::ostream& out, const RealTimeReportDTO& report) {
  static constexpr const char* kNames[kRealTimeCallKinds] = {
      "allocations or frees", "locks", "condition waits", "wake-ups", "sleeps or yields", "blocking calls"};
  if (report.clean()) return out << "clean";
  const char* separator = "";
  for (size_t k = 0; k < report.counts.size(); ++k) {
    if (report.counts[k] == 0) continue;
    out << separator << report.counts[k] << ' ' << kNames[k] << " (";
    const char* inner = "";
    for (int32_t c = 0; c < kCallCount; ++c) {
      if (static_cast<size_t>(kCalls[c].kind) != k || report.byCall[static_cast<size_t>(c)] == 0) continue;
      out << inner << kCalls[c].name << ' ' << report.byCall[static_cast<size_t>(c)];
      inner = ", ";
    }
    out << ')';
    separator = ", ";
  }
  return out;
}

bool allocationsSeenThroughHooks() {
#ifdef OSTREL_ALLOC_HOOKS
  return true;
#else
  return false;
#endif
}

void beginRealTime() {
#ifdef OSTREL_ALLOC_HOOKS
  static std::once_flag installed;
  std::call_once(installed, [] { __sanitizer_install_malloc_and_free_hooks(mallocHook, freeHook); });
#endif
  t_report = RealTimeReportDTO{};
  t_marked = true;
}

RealTimeReportDTO endRealTime() {
  t_marked = false;
  return t_report;
}

RealTimeReportDTO realTimeSoFar() { return t_report; }

RealTimeScope::~RealTimeScope() { t_marked = false; }

} // namespace ku::test

// The stand-ins, each noting its entry of kCalls.
using ku::test::callIndex;
using ku::test::note;
using ku::test::pass;
using ku::test::passAs;

extern "C" {

// Aligned allocations.
int posix_memalign(void** out, size_t alignment, size_t size) noexcept {
  return ku::test::passAllocation<decltype(&posix_memalign)>(callIndex("posix_memalign"), out, alignment, size);
}
void* aligned_alloc(size_t alignment, size_t size) noexcept {
  return ku::test::passAllocation<decltype(&aligned_alloc)>(callIndex("aligned_alloc"), alignment, size);
}
void* memalign(size_t alignment, size_t size) noexcept {
  return ku::test::passAllocation<decltype(&memalign)>(callIndex("memalign"), alignment, size);
}
void* valloc(size_t size) noexcept {
  return ku::test::passAllocation<decltype(&valloc)>(callIndex("valloc"), size);
}
void* pvalloc(size_t size) noexcept {
  return ku::test::passAllocation<decltype(&pvalloc)>(callIndex("pvalloc"), size);
}

// Memory mappings.
void* mmap(void* address, size_t length, int protection, int flags, int fd, off_t offset) noexcept {
  return pass<decltype(&mmap)>(callIndex("mmap"), address, length, protection, flags, fd, offset);
}
void* mmap64(void* address, size_t length, int protection, int flags, int fd, off64_t offset) noexcept {
  return pass<decltype(&mmap64)>(callIndex("mmap64"), address, length, protection, flags, fd, offset);
}
int munmap(void* address, size_t length) noexcept {
  return pass<decltype(&munmap)>(callIndex("munmap"), address, length);
}

// Locks and semaphore waits.
int pthread_mutex_lock(pthread_mutex_t* mutex) noexcept {
  return pass<decltype(&pthread_mutex_lock)>(callIndex("pthread_mutex_lock"), mutex);
}
int pthread_mutex_trylock(pthread_mutex_t* mutex) noexcept {
  return pass<decltype(&pthread_mutex_trylock)>(callIndex("pthread_mutex_trylock"), mutex);
}
int pthread_mutex_timedlock(pthread_mutex_t* mutex, const struct timespec* until) noexcept {
  return pass<decltype(&pthread_mutex_timedlock)>(callIndex("pthread_mutex_timedlock"), mutex, until);
}
int pthread_mutex_clocklock(pthread_mutex_t* mutex, clockid_t clock, const struct timespec* until) noexcept {
  return pass<decltype(&pthread_mutex_clocklock)>(callIndex("pthread_mutex_clocklock"), mutex, clock, until);
}
int pthread_rwlock_rdlock(pthread_rwlock_t* lock) noexcept {
  return pass<decltype(&pthread_rwlock_rdlock)>(callIndex("pthread_rwlock_rdlock"), lock);
}
int pthread_rwlock_wrlock(pthread_rwlock_t* lock) noexcept {
  return pass<decltype(&pthread_rwlock_wrlock)>(callIndex("pthread_rwlock_wrlock"), lock);
}
int pthread_rwlock_tryrdlock(pthread_rwlock_t* lock) noexcept {
  return pass<decltype(&pthread_rwlock_tryrdlock)>(callIndex("pthread_rwlock_tryrdlock"), lock);
}
int pthread_rwlock_trywrlock(pthread_rwlock_t* lock) noexcept {
  return pass<decltype(&pthread_rwlock_trywrlock)>(callIndex("pthread_rwlock_trywrlock"), lock);
}
int pthread_spin_lock(pthread_spinlock_t* lock) noexcept {
  return pass<decltype(&pthread_spin_lock)>(callIndex("pthread_spin_lock"), lock);
}
int sem_wait(sem_t* semaphore) {
  return pass<decltype(&sem_wait)>(callIndex("sem_wait"), semaphore);
}
int sem_timedwait(sem_t* semaphore, const struct timespec* until) {
  return pass<decltype(&sem_timedwait)>(callIndex("sem_timedwait"), semaphore, until);
}
int sem_clockwait(sem_t* semaphore, clockid_t clock, const struct timespec* until) {
  return pass<decltype(&sem_clockwait)>(callIndex("sem_clockwait"), semaphore, clock, until);
}
int sem_trywait(sem_t* semaphore) noexcept {
  return pass<decltype(&sem_trywait)>(callIndex("sem_trywait"), semaphore);
}

// Condition waits and wake-ups.
int pthread_cond_wait(pthread_cond_t* cond, pthread_mutex_t* mutex) {
  return pass<decltype(&pthread_cond_wait)>(callIndex("pthread_cond_wait"), cond, mutex);
}
int pthread_cond_timedwait(pthread_cond_t* cond, pthread_mutex_t* mutex, const struct timespec* until) {
  return pass<decltype(&pthread_cond_timedwait)>(callIndex("pthread_cond_timedwait"), cond, mutex, until);
}
int pthread_cond_clockwait(pthread_cond_t* cond, pthread_mutex_t* mutex, clockid_t clock,
                           const struct timespec* until) {
  return pass<decltype(&pthread_cond_clockwait)>(callIndex("pthread_cond_clockwait"), cond, mutex, clock, until);
}
int pthread_cond_signal(pthread_cond_t* cond) noexcept {
  return pass<decltype(&pthread_cond_signal)>(callIndex("pthread_cond_signal"), cond);
}
int pthread_cond_broadcast(pthread_cond_t* cond) noexcept {
  return pass<decltype(&pthread_cond_broadcast)>(callIndex("pthread_cond_broadcast"), cond);
}
int sem_post(sem_t* semaphore) noexcept {
  return pass<decltype(&sem_post)>(callIndex("sem_post"), semaphore);
}

// Sleeps and yields: a yield is a wait for whatever other thread the scheduler picks.
int nanosleep(const struct timespec* duration, struct timespec* remaining) {
  return pass<decltype(&nanosleep)>(callIndex("nanosleep"), duration, remaining);
}
int clock_nanosleep(clockid_t clock, int flags, const struct timespec* duration, struct timespec* remaining) {
  return pass<decltype(&clock_nanosleep)>(callIndex("clock_nanosleep"), clock, flags, duration, remaining);
}
int usleep(useconds_t microseconds) {
  return pass<decltype(&usleep)>(callIndex("usleep"), microseconds);
}
unsigned int sleep(unsigned int seconds) {
  return pass<decltype(&sleep)>(callIndex("sleep"), seconds);
}
int sched_yield() noexcept {
  return pass<decltype(&sched_yield)>(callIndex("sched_yield"));
}

// System calls that may block: file, pipe, socket and device I/O, waits for descriptors, threads
// and children.
ssize_t read(int fd, void* buffer, size_t size) {
  return pass<decltype(&read)>(callIndex("read"), fd, buffer, size);
}
ssize_t write(int fd, const void* buffer, size_t size) {
  return pass<decltype(&write)>(callIndex("write"), fd, buffer, size);
}
ssize_t pread(int fd, void* buffer, size_t size, off_t offset) {
  return pass<decltype(&pread)>(callIndex("pread"), fd, buffer, size, offset);
}
ssize_t pwrite(int fd, const void* buffer, size_t size, off_t offset) {
  return pass<decltype(&pwrite)>(callIndex("pwrite"), fd, buffer, size, offset);
}
ssize_t readv(int fd, const struct iovec* parts, int count) {
  return pass<decltype(&readv)>(callIndex("readv"), fd, parts, count);
}
ssize_t writev(int fd, const struct iovec* parts, int count) {
  return pass<decltype(&writev)>(callIndex("writev"), fd, parts, count);
}
int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const int fd = ku::test::passOpen(callIndex("open"), flags, args, path);
  va_end(args);
  return fd;
}
int open64(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const int fd = ku::test::passOpen(callIndex("open64"), flags, args, path);
  va_end(args);
  return fd;
}
int openat(int directory, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const int fd = ku::test::passOpen(callIndex("openat"), flags, args, directory, path);
  va_end(args);
  return fd;
}
int close(int fd) {
  return pass<decltype(&close)>(callIndex("close"), fd);
}
// The request's one argument, when it has one, is a pointer or an integer of pointer size.
int ioctl(int fd, unsigned long request, ...) noexcept {
  va_list args;
  va_start(args, request);
  void* argument = va_arg(args, void*);
  va_end(args);
  return pass<int (*)(int, unsigned long, void*) noexcept>(callIndex("ioctl"), fd, request, argument);
}
int fsync(int fd) {
  return pass<decltype(&fsync)>(callIndex("fsync"), fd);
}
int fdatasync(int fd) {
  return pass<decltype(&fdatasync)>(callIndex("fdatasync"), fd);
}
int poll(struct pollfd* fds, nfds_t count, int timeoutMs) {
  return pass<decltype(&poll)>(callIndex("poll"), fds, count, timeoutMs);
}
int __poll_chk(struct pollfd* fds, nfds_t count, int timeoutMs, size_t fdsSize) {
  return pass<decltype(&__poll_chk)>(callIndex("__poll_chk"), fds, count, timeoutMs, fdsSize);
}
int ppoll(struct pollfd* fds, nfds_t count, const struct timespec* timeout, const sigset_t* mask) {
  return pass<decltype(&ppoll)>(callIndex("ppoll"), fds, count, timeout, mask);
}
int select(int count, fd_set* readable, fd_set* writable, fd_set* failed, struct timeval* timeout) {
  return pass<decltype(&select)>(callIndex("select"), count, readable, writable, failed, timeout);
}
int epoll_wait(int epoll, struct epoll_event* events, int count, int timeoutMs) {
  return pass<decltype(&epoll_wait)>(callIndex("epoll_wait"), epoll, events, count, timeoutMs);
}
ssize_t recv(int fd, void* buffer, size_t size, int flags) {
  return pass<decltype(&recv)>(callIndex("recv"), fd, buffer, size, flags);
}
ssize_t recvfrom(int fd, void* buffer, size_t size, int flags, struct sockaddr* from, socklen_t* fromSize) {
  return pass<decltype(&recvfrom)>(callIndex("recvfrom"), fd, buffer, size, flags, from, fromSize);
}
ssize_t recvmsg(int fd, struct msghdr* message, int flags) {
  return pass<decltype(&recvmsg)>(callIndex("recvmsg"), fd, message, flags);
}
ssize_t send(int fd, const void* buffer, size_t size, int flags) {
  return pass<decltype(&send)>(callIndex("send"), fd, buffer, size, flags);
}
ssize_t sendto(int fd, const void* buffer, size_t size, int flags, const struct sockaddr* to, socklen_t toSize) {
  return pass<decltype(&sendto)>(callIndex("sendto"), fd, buffer, size, flags, to, toSize);
}
ssize_t sendmsg(int fd, const struct msghdr* message, int flags) {
  return pass<decltype(&sendmsg)>(callIndex("sendmsg"), fd, message, flags);
}
int accept(int fd, struct sockaddr* peer, socklen_t* peerSize) {
  return pass<decltype(&accept)>(callIndex("accept"), fd, peer, peerSize);
}
int connect(int fd, const struct sockaddr* peer, socklen_t peerSize) {
  return pass<decltype(&connect)>(callIndex("connect"), fd, peer, peerSize);
}
pid_t waitpid(pid_t child, int* status, int options) {
  return pass<decltype(&waitpid)>(callIndex("waitpid"), child, status, options);
}
int pthread_join(pthread_t thread, void** result) {
  return pass<decltype(&pthread_join)>(callIndex("pthread_join"), thread, result);
}

// Raw system calls: libstdc++'s std::atomic::wait, semaphores and static-initialisation guards,
// and the sound servers' libraries, wait and wake through futexes this way. The kernel takes at
// most six arguments, all of register size; reading six whatever was passed is what the C
// library's own syscall does. The ones not passed are read from the caller's stack, where
// AddressSanitizer would take them for an overflow.
__attribute__((no_sanitize("address"))) long syscall(long number, ...) noexcept {
  va_list args;
  va_start(args, number);
  long a[6];
  for (long& argument : a) argument = va_arg(args, long);
  va_end(args);
  int32_t noted = callIndex("syscall");
  if (number == SYS_futex) noted = ku::test::futexWaits(a[1]) ? callIndex("futex wait") : callIndex("futex wake");
  return passAs<long (*)(long, long, long, long, long, long, long) noexcept>(noted, callIndex("syscall"), number, a[0],
                                                                              a[1], a[2], a[3], a[4], a[5]);
}

// Standard I/O: buffered, so most calls write nothing at once, but any of them may.
FILE* fopen(const char* path, const char* mode) {
  return pass<decltype(&fopen)>(callIndex("fopen"), path, mode);
}
FILE* fopen64(const char* path, const char* mode) {
  return pass<decltype(&fopen64)>(callIndex("fopen64"), path, mode);
}
int fclose(FILE* file) {
  return pass<decltype(&fclose)>(callIndex("fclose"), file);
}
size_t fread(void* buffer, size_t size, size_t count, FILE* file) {
  return pass<decltype(&fread)>(callIndex("fread"), buffer, size, count, file);
}
size_t fwrite(const void* buffer, size_t size, size_t count, FILE* file) {
  return pass<decltype(&fwrite)>(callIndex("fwrite"), buffer, size, count, file);
}
int fflush(FILE* file) {
  return pass<decltype(&fflush)>(callIndex("fflush"), file);
}
int fseek(FILE* file, long offset, int whence) {
  return pass<decltype(&fseek)>(callIndex("fseek"), file, offset, whence);
}
int fputs(const char* text, FILE* file) {
  return pass<decltype(&fputs)>(callIndex("fputs"), text, file);
}
int fputc(int c, FILE* file) {
  return pass<decltype(&fputc)>(callIndex("fputc"), c, file);
}
int vfprintf(FILE* file, const char* format, va_list args) {
  return pass<decltype(&vfprintf)>(callIndex("vfprintf"), file, format, args);
}
int fprintf(FILE* file, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int written = passAs<decltype(&vfprintf)>(callIndex("fprintf"), callIndex("vfprintf"), file, format, args);
  va_end(args);
  return written;
}
int __vfprintf_chk(FILE* file, int flag, const char* format, va_list args) {
  return pass<decltype(&__vfprintf_chk)>(callIndex("__vfprintf_chk"), file, flag, format, args);
}
int __fprintf_chk(FILE* file, int flag, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int written = passAs<decltype(&__vfprintf_chk)>(callIndex("__fprintf_chk"), callIndex("__vfprintf_chk"), file,
                                                        flag, format, args);
  va_end(args);
  return written;
}

} // extern "C"

#ifndef OSTREL_ALLOC_HOOKS

// Without a sanitizer the allocation functions themselves are replaced (the aligned ones are
// stand-ins in every build, above). The C library's own allocations (strdup's, fopen's) go through
// them too: it calls malloc through its public name so that a replacement sees them.
extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* pointer, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void __libc_free(void* pointer);

void* malloc(std::size_t size) {
  note(callIndex("malloc"));
  return __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size) {
  note(callIndex("calloc"));
  return __libc_calloc(count, size);
}
void* realloc(void* pointer, std::size_t size) {
  note(callIndex("realloc"));
  return __libc_realloc(pointer, size);
}
void* reallocarray(void* pointer, std::size_t count, std::size_t size) {
  note(callIndex("reallocarray"));
  std::size_t bytes = 0;
  if (__builtin_mul_overflow(count, size, &bytes)) {
    errno = ENOMEM;
    return nullptr;
  }
  return __libc_realloc(pointer, bytes);
}
void free(void* pointer) {
  if (pointer != nullptr) note(callIndex("free"));
  __libc_free(pointer);
}
}

namespace {

void* allocate(std::size_t size, std::size_t alignment) {
  note(callIndex("operator new"));
  if (size == 0) size = 1;
  void* p = alignment > alignof(std::max_align_t) ? __libc_memalign(alignment, size) : __libc_malloc(size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void release(void* pointer) noexcept {
  if (pointer != nullptr) note(callIndex("operator delete"));
  __libc_free(pointer);
}

} // namespace

void* operator new(std::size_t size) { return allocate(size, 0); }
void* operator new[](std::size_t size) { return allocate(size, 0); }
void* operator new(std::size_t size, std::align_val_t a) { return allocate(size, static_cast<std::size_t>(a)); }
void* operator new[](std::size_t size, std::align_val_t a) { return allocate(size, static_cast<std::size_t>(a)); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size, 0);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size, 0);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }

#endif
