// The definitions below stand in for the C library's own (see realtime_check.h): they must keep the
// exact signatures of its headers, and the headers must not replace them with inline wrappers.
#undef _FORTIFY_SOURCE

#include "support/realtime_check.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <sys/epoll.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdlib>
#include <mutex>
#include <new>
#include <ostream>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define OSTREL_ALLOC_HOOKS 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define OSTREL_ALLOC_HOOKS 1
#endif

#ifdef OSTREL_ALLOC_HOOKS
// The sanitizer runtimes' allocator hooks (GCC ships no header for them).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*mallocHook)(const volatile void*, std::size_t),
                                                         void (*freeHook)(const volatile void*));
#endif

namespace ku::test {
namespace {

using Kind = RealTimeCall;

// Thread-local with constant initialisation, so marking and counting never race, never allocate and
// never call anything that is itself counted.
thread_local bool t_marked = false;
thread_local RealTimeReportDTO t_report;

inline void note(Kind kind, const char* call) {
  if (!t_marked) return;
  const auto k = static_cast<size_t>(kind);
  ++t_report.counts[k];
  if (t_report.firstCalls[k] == nullptr) t_report.firstCalls[k] = call;
}

#ifdef OSTREL_ALLOC_HOOKS
void mallocHook(const volatile void*, std::size_t) { note(Kind::allocation, "malloc"); }
void freeHook(const volatile void*) { note(Kind::allocation, "free"); }
#endif

// The definition a stand-in passes its call on to: the next one in the lookup order after this
// program (a sanitizer interceptor, else the C library). All are resolved when the program starts
// (resolveNextDefinitions), so that no lookup runs later inside a sanitizer's own work: the leak
// check at exit yields while it holds the allocator's lock, and a lookup then could wait for the
// loader's lock, held by a thread in dlopen that waits for the allocator. A call made before that
// resolves its own on first use; two threads may both resolve it, and both find the same address.
struct NextDefinition {
  const char* name;
  std::atomic<void*> address;
};

template <typename Fn>
Fn resolve(NextDefinition& next) {
  void* address = next.address.load(std::memory_order_acquire);
  if (address == nullptr) {
    // The lookup may allocate; that is the check's own work, not the marked thread's.
    const bool marked = t_marked;
    t_marked = false;
    const int savedErrno = errno;
    // Unversioned: dlsym takes the C library's current version of a function (the condition
    // variables keep an older one too), and a sanitizer's interceptors carry no version at all.
    address = dlsym(RTLD_NEXT, next.name);
    if (address == nullptr) std::abort();  // nothing to pass the call on to
    next.address.store(address, std::memory_order_release);
    errno = savedErrno;
    t_marked = marked;
  }
  return reinterpret_cast<Fn>(address);
}

// Notes the call as `kind` on a marked thread, then makes it.
template <typename Fn, typename... Args>
auto pass(Kind kind, NextDefinition& next, Args... args) {
  note(kind, next.name);
  return resolve<Fn>(next)(args...);
}

// The mode argument of open and openat exists only when the flags create a file.
bool takesMode(int flags) { return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE; }

// One per stand-in below, in their order.
NextDefinition g_nextDefinitions[] = {
    {"pthread_mutex_lock", {}},
    {"pthread_mutex_trylock", {}},
    {"pthread_mutex_timedlock", {}},
    {"pthread_mutex_clocklock", {}},
    {"pthread_rwlock_rdlock", {}},
    {"pthread_rwlock_wrlock", {}},
    {"pthread_rwlock_tryrdlock", {}},
    {"pthread_rwlock_trywrlock", {}},
    {"pthread_spin_lock", {}},
    {"sem_wait", {}},
    {"sem_timedwait", {}},
    {"pthread_cond_wait", {}},
    {"pthread_cond_timedwait", {}},
    {"pthread_cond_clockwait", {}},
    {"pthread_cond_signal", {}},
    {"pthread_cond_broadcast", {}},
    {"sem_post", {}},
    {"nanosleep", {}},
    {"clock_nanosleep", {}},
    {"usleep", {}},
    {"sleep", {}},
    {"sched_yield", {}},
    {"read", {}},
    {"write", {}},
    {"pread", {}},
    {"pwrite", {}},
    {"readv", {}},
    {"writev", {}},
    {"open", {}},
    {"openat", {}},
    {"fsync", {}},
    {"fdatasync", {}},
    {"poll", {}},
    {"ppoll", {}},
    {"select", {}},
    {"epoll_wait", {}},
    {"recv", {}},
    {"recvfrom", {}},
    {"recvmsg", {}},
    {"send", {}},
    {"sendto", {}},
    {"sendmsg", {}},
    {"accept", {}},
    {"connect", {}},
    {"waitpid", {}},
    {"pthread_join", {}},
};

__attribute__((constructor(101))) void resolveNextDefinitions() {
  for (NextDefinition& next : g_nextDefinitions) {
    next.address.store(dlsym(RTLD_NEXT, next.name), std::memory_order_release);
  }
}

} // namespace

int64_t RealTimeReportDTO::total() const {
  int64_t sum = 0;
  for (int64_t c : counts) sum += c;
  return sum;
}

std::ostream& operator<<(std::ostream& out, const RealTimeReportDTO& report) {
  static constexpr const char* kNames[kRealTimeCallKinds] = {
      "allocations or frees", "locks", "condition waits", "wake-ups", "sleeps or yields", "blocking calls"};
  if (report.clean()) return out << "clean";
  const char* separator = "";
  for (size_t k = 0; k < report.counts.size(); ++k) {
    if (report.counts[k] == 0) continue;
    out << separator << report.counts[k] << ' ' << kNames[k] << " (first: " << report.firstCalls[k] << ')';
    separator = ", ";
  }
  return out;
}

RealTimeScope::RealTimeScope() {
#ifdef OSTREL_ALLOC_HOOKS
  static std::once_flag installed;
  std::call_once(installed, [] { __sanitizer_install_malloc_and_free_hooks(mallocHook, freeHook); });
#endif
  t_report = RealTimeReportDTO{};
  t_marked = true;
}

RealTimeScope::~RealTimeScope() { t_marked = false; }

RealTimeReportDTO RealTimeScope::end() {
  t_marked = false;
  return t_report;
}

} // namespace ku::test

// The stand-ins, each with its entry of g_nextDefinitions.
using ku::test::g_nextDefinitions;
using ku::test::NextDefinition;
using ku::test::pass;
using Kind = ku::test::RealTimeCall;

extern "C" {

// Locks.
int pthread_mutex_lock(pthread_mutex_t* mutex) noexcept {
  NextDefinition& next = g_nextDefinitions[0];  // pthread_mutex_lock
  return pass<decltype(&pthread_mutex_lock)>(Kind::lock, next, mutex);
}
int pthread_mutex_trylock(pthread_mutex_t* mutex) noexcept {
  NextDefinition& next = g_nextDefinitions[1];  // pthread_mutex_trylock
  return pass<decltype(&pthread_mutex_trylock)>(Kind::lock, next, mutex);
}
int pthread_mutex_timedlock(pthread_mutex_t* mutex, const struct timespec* until) noexcept {
  NextDefinition& next = g_nextDefinitions[2];  // pthread_mutex_timedlock
  return pass<decltype(&pthread_mutex_timedlock)>(Kind::lock, next, mutex, until);
}
int pthread_mutex_clocklock(pthread_mutex_t* mutex, clockid_t clock, const struct timespec* until) noexcept {
  NextDefinition& next = g_nextDefinitions[3];  // pthread_mutex_clocklock
  return pass<decltype(&pthread_mutex_clocklock)>(Kind::lock, next, mutex, clock, until);
}
int pthread_rwlock_rdlock(pthread_rwlock_t* lock) noexcept {
  NextDefinition& next = g_nextDefinitions[4];  // pthread_rwlock_rdlock
  return pass<decltype(&pthread_rwlock_rdlock)>(Kind::lock, next, lock);
}
int pthread_rwlock_wrlock(pthread_rwlock_t* lock) noexcept {
  NextDefinition& next = g_nextDefinitions[5];  // pthread_rwlock_wrlock
  return pass<decltype(&pthread_rwlock_wrlock)>(Kind::lock, next, lock);
}
int pthread_rwlock_tryrdlock(pthread_rwlock_t* lock) noexcept {
  NextDefinition& next = g_nextDefinitions[6];  // pthread_rwlock_tryrdlock
  return pass<decltype(&pthread_rwlock_tryrdlock)>(Kind::lock, next, lock);
}
int pthread_rwlock_trywrlock(pthread_rwlock_t* lock) noexcept {
  NextDefinition& next = g_nextDefinitions[7];  // pthread_rwlock_trywrlock
  return pass<decltype(&pthread_rwlock_trywrlock)>(Kind::lock, next, lock);
}
int pthread_spin_lock(pthread_spinlock_t* lock) noexcept {
  NextDefinition& next = g_nextDefinitions[8];  // pthread_spin_lock
  return pass<decltype(&pthread_spin_lock)>(Kind::lock, next, lock);
}
int sem_wait(sem_t* semaphore) {
  NextDefinition& next = g_nextDefinitions[9];  // sem_wait
  return pass<decltype(&sem_wait)>(Kind::lock, next, semaphore);
}
int sem_timedwait(sem_t* semaphore, const struct timespec* until) {
  NextDefinition& next = g_nextDefinitions[10];  // sem_timedwait
  return pass<decltype(&sem_timedwait)>(Kind::lock, next, semaphore, until);
}

// Condition waits and wake-ups.
int pthread_cond_wait(pthread_cond_t* cond, pthread_mutex_t* mutex) {
  NextDefinition& next = g_nextDefinitions[11];  // pthread_cond_wait
  return pass<decltype(&pthread_cond_wait)>(Kind::conditionWait, next, cond, mutex);
}
int pthread_cond_timedwait(pthread_cond_t* cond, pthread_mutex_t* mutex, const struct timespec* until) {
  NextDefinition& next = g_nextDefinitions[12];  // pthread_cond_timedwait
  return pass<decltype(&pthread_cond_timedwait)>(Kind::conditionWait, next, cond, mutex, until);
}
int pthread_cond_clockwait(pthread_cond_t* cond, pthread_mutex_t* mutex, clockid_t clock,
                           const struct timespec* until) {
  NextDefinition& next = g_nextDefinitions[13];  // pthread_cond_clockwait
  return pass<decltype(&pthread_cond_clockwait)>(Kind::conditionWait, next, cond, mutex, clock, until);
}
int pthread_cond_signal(pthread_cond_t* cond) noexcept {
  NextDefinition& next = g_nextDefinitions[14];  // pthread_cond_signal
  return pass<decltype(&pthread_cond_signal)>(Kind::wakeUp, next, cond);
}
int pthread_cond_broadcast(pthread_cond_t* cond) noexcept {
  NextDefinition& next = g_nextDefinitions[15];  // pthread_cond_broadcast
  return pass<decltype(&pthread_cond_broadcast)>(Kind::wakeUp, next, cond);
}
int sem_post(sem_t* semaphore) noexcept {
  NextDefinition& next = g_nextDefinitions[16];  // sem_post
  return pass<decltype(&sem_post)>(Kind::wakeUp, next, semaphore);
}

// Sleeps and yields: a yield is a wait for whatever other thread the scheduler picks.
int nanosleep(const struct timespec* duration, struct timespec* remaining) {
  NextDefinition& next = g_nextDefinitions[17];  // nanosleep
  return pass<decltype(&nanosleep)>(Kind::sleep, next, duration, remaining);
}
int clock_nanosleep(clockid_t clock, int flags, const struct timespec* duration, struct timespec* remaining) {
  NextDefinition& next = g_nextDefinitions[18];  // clock_nanosleep
  return pass<decltype(&clock_nanosleep)>(Kind::sleep, next, clock, flags, duration, remaining);
}
int usleep(useconds_t microseconds) {
  NextDefinition& next = g_nextDefinitions[19];  // usleep
  return pass<decltype(&usleep)>(Kind::sleep, next, microseconds);
}
unsigned int sleep(unsigned int seconds) {
  NextDefinition& next = g_nextDefinitions[20];  // sleep
  return pass<decltype(&sleep)>(Kind::sleep, next, seconds);
}
int sched_yield() noexcept {
  NextDefinition& next = g_nextDefinitions[21];  // sched_yield
  return pass<decltype(&sched_yield)>(Kind::sleep, next);
}

// System calls that may block: file, pipe and socket I/O, waits for descriptors, threads and children.
ssize_t read(int fd, void* buffer, size_t size) {
  NextDefinition& next = g_nextDefinitions[22];  // read
  return pass<decltype(&read)>(Kind::blockingCall, next, fd, buffer, size);
}
ssize_t write(int fd, const void* buffer, size_t size) {
  NextDefinition& next = g_nextDefinitions[23];  // write
  return pass<decltype(&write)>(Kind::blockingCall, next, fd, buffer, size);
}
ssize_t pread(int fd, void* buffer, size_t size, off_t offset) {
  NextDefinition& next = g_nextDefinitions[24];  // pread
  return pass<decltype(&pread)>(Kind::blockingCall, next, fd, buffer, size, offset);
}
ssize_t pwrite(int fd, const void* buffer, size_t size, off_t offset) {
  NextDefinition& next = g_nextDefinitions[25];  // pwrite
  return pass<decltype(&pwrite)>(Kind::blockingCall, next, fd, buffer, size, offset);
}
ssize_t readv(int fd, const struct iovec* parts, int count) {
  NextDefinition& next = g_nextDefinitions[26];  // readv
  return pass<decltype(&readv)>(Kind::blockingCall, next, fd, parts, count);
}
ssize_t writev(int fd, const struct iovec* parts, int count) {
  NextDefinition& next = g_nextDefinitions[27];  // writev
  return pass<decltype(&writev)>(Kind::blockingCall, next, fd, parts, count);
}
int open(const char* path, int flags, ...) {
  NextDefinition& next = g_nextDefinitions[28];  // open
  mode_t mode = 0;
  if (ku::test::takesMode(flags)) {
    va_list args;
    va_start(args, flags);
    mode = va_arg(args, mode_t);
    va_end(args);
  }
  return pass<int (*)(const char*, int, mode_t)>(Kind::blockingCall, next, path, flags, mode);
}
int openat(int directory, const char* path, int flags, ...) {
  NextDefinition& next = g_nextDefinitions[29];  // openat
  mode_t mode = 0;
  if (ku::test::takesMode(flags)) {
    va_list args;
    va_start(args, flags);
    mode = va_arg(args, mode_t);
    va_end(args);
  }
  return pass<int (*)(int, const char*, int, mode_t)>(Kind::blockingCall, next, directory, path, flags, mode);
}
int fsync(int fd) {
  NextDefinition& next = g_nextDefinitions[30];  // fsync
  return pass<decltype(&fsync)>(Kind::blockingCall, next, fd);
}
int fdatasync(int fd) {
  NextDefinition& next = g_nextDefinitions[31];  // fdatasync
  return pass<decltype(&fdatasync)>(Kind::blockingCall, next, fd);
}
int poll(struct pollfd* fds, nfds_t count, int timeoutMs) {
  NextDefinition& next = g_nextDefinitions[32];  // poll
  return pass<decltype(&poll)>(Kind::blockingCall, next, fds, count, timeoutMs);
}
int ppoll(struct pollfd* fds, nfds_t count, const struct timespec* timeout, const sigset_t* mask) {
  NextDefinition& next = g_nextDefinitions[33];  // ppoll
  return pass<decltype(&ppoll)>(Kind::blockingCall, next, fds, count, timeout, mask);
}
int select(int count, fd_set* readable, fd_set* writable, fd_set* failed, struct timeval* timeout) {
  NextDefinition& next = g_nextDefinitions[34];  // select
  return pass<decltype(&select)>(Kind::blockingCall, next, count, readable, writable, failed, timeout);
}
int epoll_wait(int epoll, struct epoll_event* events, int count, int timeoutMs) {
  NextDefinition& next = g_nextDefinitions[35];  // epoll_wait
  return pass<decltype(&epoll_wait)>(Kind::blockingCall, next, epoll, events, count, timeoutMs);
}
ssize_t recv(int fd, void* buffer, size_t size, int flags) {
  NextDefinition& next = g_nextDefinitions[36];  // recv
  return pass<decltype(&recv)>(Kind::blockingCall, next, fd, buffer, size, flags);
}
ssize_t recvfrom(int fd, void* buffer, size_t size, int flags, struct sockaddr* from, socklen_t* fromSize) {
  NextDefinition& next = g_nextDefinitions[37];  // recvfrom
  return pass<decltype(&recvfrom)>(Kind::blockingCall, next, fd, buffer, size, flags, from, fromSize);
}
ssize_t recvmsg(int fd, struct msghdr* message, int flags) {
  NextDefinition& next = g_nextDefinitions[38];  // recvmsg
  return pass<decltype(&recvmsg)>(Kind::blockingCall, next, fd, message, flags);
}
ssize_t send(int fd, const void* buffer, size_t size, int flags) {
  NextDefinition& next = g_nextDefinitions[39];  // send
  return pass<decltype(&send)>(Kind::blockingCall, next, fd, buffer, size, flags);
}
ssize_t sendto(int fd, const void* buffer, size_t size, int flags, const struct sockaddr* to, socklen_t toSize) {
  NextDefinition& next = g_nextDefinitions[40];  // sendto
  return pass<decltype(&sendto)>(Kind::blockingCall, next, fd, buffer, size, flags, to, toSize);
}
ssize_t sendmsg(int fd, const struct msghdr* message, int flags) {
  NextDefinition& next = g_nextDefinitions[41];  // sendmsg
  return pass<decltype(&sendmsg)>(Kind::blockingCall, next, fd, message, flags);
}
int accept(int fd, struct sockaddr* peer, socklen_t* peerSize) {
  NextDefinition& next = g_nextDefinitions[42];  // accept
  return pass<decltype(&accept)>(Kind::blockingCall, next, fd, peer, peerSize);
}
int connect(int fd, const struct sockaddr* peer, socklen_t peerSize) {
  NextDefinition& next = g_nextDefinitions[43];  // connect
  return pass<decltype(&connect)>(Kind::blockingCall, next, fd, peer, peerSize);
}
pid_t waitpid(pid_t child, int* status, int options) {
  NextDefinition& next = g_nextDefinitions[44];  // waitpid
  return pass<decltype(&waitpid)>(Kind::blockingCall, next, child, status, options);
}
int pthread_join(pthread_t thread, void** result) {
  NextDefinition& next = g_nextDefinitions[45];  // pthread_join
  return pass<decltype(&pthread_join)>(Kind::blockingCall, next, thread, result);
}

} // extern "C"

#ifndef OSTREL_ALLOC_HOOKS

using ku::test::note;

extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* pointer, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void __libc_free(void* pointer);

void* malloc(std::size_t size) {
  note(Kind::allocation, "malloc");
  return __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size) {
  note(Kind::allocation, "calloc");
  return __libc_calloc(count, size);
}
void* realloc(void* pointer, std::size_t size) {
  note(Kind::allocation, "realloc");
  return __libc_realloc(pointer, size);
}
void free(void* pointer) {
  if (pointer != nullptr) note(Kind::allocation, "free");
  __libc_free(pointer);
}
}

namespace {

void* allocate(std::size_t size, std::size_t alignment) {
  note(Kind::allocation, "operator new");
  if (size == 0) size = 1;
  void* p = alignment > alignof(std::max_align_t) ? __libc_memalign(alignment, size) : __libc_malloc(size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void release(void* pointer) noexcept {
  if (pointer != nullptr) note(Kind::allocation, "operator delete");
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
