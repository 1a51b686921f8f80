// The real-time check sees every call it promises to, by name and kind, on the marked thread only,
// and the calls still do their work. Also run under ThreadSanitizer, whose interceptors sit behind
// ours, and in a build without sanitizers, where the allocation functions are replaced instead.
#include "support/realtime_check.h"

#include <fcntl.h>
#include <gtest/gtest.h>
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
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <semaphore>
#include <shared_mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/wake_signal.h"

// The checked forms that libraries built with _FORTIFY_SOURCE call.
extern "C" {
// fdsSize is the byte size of the array behind fds, which the C library holds against count. The
// case below passes one pollfd and its sizeof.
int __poll_chk(struct pollfd* fds, nfds_t count, int timeoutMs, size_t fdsSize);
int __fprintf_chk(FILE* file, int flag, const char* format, ...);
}

namespace ku {
namespace {

using test::RealTimeCall;
using test::RealTimeReportDTO;
using test::RealTimeScope;

// Runs `work` on a fresh thread marked real-time and returns what the check saw.
RealTimeReportDTO onRealTimeThread(const std::function<void()>& work) {
  // Lives in the caller and is filled by the thread through the reference capture. The join below
  // orders that write before the read, so no lock is needed.
  RealTimeReportDTO report;
  std::thread audio([&] {
    // The mark belongs to the calling thread, so the scope has to be built in here. The function
    // object was built before the mark, so allocations made for its captures are not counted.
    RealTimeScope scope;
    work();
    // A failed ASSERT inside work returns from work alone, so this line is still reached and the
    // calls made up to then are reported.
    report = scope.end();
  });
  audio.join();
  return report;
}

// Both ends stay in this process and in blocking mode. A case that writes must read the same bytes
// back, since the ioctl, poll, ppoll and select cases expect an empty pipe. The constructor uses
// EXPECT because ASSERT returns from its function, which a constructor does not allow.
struct Pipe {
  int fds[2] = {-1, -1};
  Pipe() { EXPECT_EQ(pipe(fds), 0); }
  ~Pipe() {
    close(fds[0]);
    close(fds[1]);
  }
};

// A connected pair of datagram sockets: sendto needs no address, and one send arrives as one
// message at the other end.
struct SocketPair {
  int fds[2] = {-1, -1};
  SocketPair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, fds), 0); }
  ~SocketPair() {
    close(fds[0]);
    close(fds[1]);
  }
};

// What an allocation entry point is reported as: its own name, or the hooks' "malloc".
const char* allocatedBy(const char* entry) { return test::allocationsSeenThroughHooks() ? "malloc" : entry; }
// The "malloc" case skips these helpers and names "malloc" and "free" directly, because both ways
// of counting use the same names there.
const char* freedBy(const char* entry) { return test::allocationsSeenThroughHooks() ? "free" : entry; }

// Turns a variable argument list into a va_list, so that the log line case calls vfprintf by name.
int printed(FILE* file, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int n = std::vfprintf(file, format, args);
  va_end(args);
  return n;
}

// One row of the table below. The kind and the call names are lower bounds: work may make other
// counted calls too, as the "wait" case does when it also locks a mutex and joins a thread.
struct CaughtCase {
  const char* name;
  RealTimeCall kind;
  std::vector<const char*> calls;  // each seen at least once
  std::function<void()> work;
};

// The objects are set up here on the unmarked test thread, then the cases run one after another,
// each on a fresh marked thread that is joined before the next starts. They share these objects in
// table order, so a case has to leave the pipe, the locks and the sockets as it found them.
TEST(RealTimeCheck, CatchesEveryCallByNameAndKindAndTheCallsStillWork) {
  std::mutex mutex;
  std::shared_mutex shared;
  std::condition_variable condition;
  pthread_mutex_t plainMutex = PTHREAD_MUTEX_INITIALIZER;
  // An error-checking mutex answers its owner's second lock with EDEADLK. A plain one would run
  // into the deadline and give ETIMEDOUT, which the timed lock cases do not accept.
  pthread_mutex_t checkedMutex = PTHREAD_ERRORCHECK_MUTEX_INITIALIZER_NP;
  pthread_cond_t plainCondition = PTHREAD_COND_INITIALIZER;
  pthread_spinlock_t spin;
  ASSERT_EQ(pthread_spin_init(&spin, PTHREAD_PROCESS_PRIVATE), 0);
  sem_t semaphore;
  // The three sem_ cases take one unit each and nothing posts, so the count goes 8, 7, 6, 5 and
  // none of them has to wait. A start below 3 would make one of them stall or fail.
  ASSERT_EQ(sem_init(&semaphore, 0, 8), 0);
  // Not raised anywhere in this test, so waitUntil with a deadline one millisecond ago has to
  // return false. The raise case uses a signal of its own to keep it that way.
  WakeSignal wake;
  Pipe pipe;
  SocketPair sockets;
  // An in-memory file, because pwrite, pread and the sync calls need a seekable file and fail on a
  // pipe.
  const int memory = memfd_create("realtime-check", 0);
  ASSERT_GE(memory, 0);
  FILE* devNull = std::fopen("/dev/null", "w");
  ASSERT_NE(devNull, nullptr);
  // Stays joinable until the "join" case joins it on a marked thread. That case must run exactly
  // once: a second join would throw, and without it the destructor of a joinable std::thread ends
  // the program.
  std::thread finished([] {});
  // Zero is a moment long gone on both the real-time and the monotonic clock. sem_timedwait still
  // succeeds with it, since the deadline matters only when the count is zero, while
  // pthread_cond_timedwait times out at once.
  const timespec past{};
  auto volatileSink = [](void* p) {
    void* volatile kept = p;  // volatile: an allocation and its free must not be optimised away
    std::free(kept);
  };

  const std::vector<CaughtCase> cases = {
      // Allocations and memory mappings.
      {"vector", RealTimeCall::allocation, {allocatedBy("operator new"), freedBy("operator delete")},
       [] { std::vector<int> v(100); }},
      {"malloc", RealTimeCall::allocation, {"malloc", "free"}, [&] { volatileSink(std::malloc(10)); }},
      {"calloc", RealTimeCall::allocation, {allocatedBy("calloc")}, [&] { volatileSink(std::calloc(4, 10)); }},
      {"realloc", RealTimeCall::allocation, {allocatedBy("realloc")},
       [&] {
         void* volatile small = std::malloc(4);  // realloc(nullptr, n) may be compiled as malloc(n)
         volatileSink(std::realloc(small, 10));
       }},
      {"reallocarray", RealTimeCall::allocation, {allocatedBy("reallocarray")},
       [&] { volatileSink(reallocarray(nullptr, 4, 10)); }},
      {"posix_memalign", RealTimeCall::allocation, {"posix_memalign"},
       [&] {
         void* p = nullptr;
         ASSERT_EQ(posix_memalign(&p, 64, 100), 0);
         EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 64, 0u);
         volatileSink(p);
       }},
      {"aligned_alloc", RealTimeCall::allocation, {"aligned_alloc"},
       [&] { volatileSink(std::aligned_alloc(64, 128)); }},
      {"memalign", RealTimeCall::allocation, {"memalign"}, [&] { volatileSink(memalign(64, 100)); }},
      {"valloc", RealTimeCall::allocation, {"valloc"}, [&] { volatileSink(valloc(100)); }},
      {"pvalloc", RealTimeCall::allocation, {"pvalloc"}, [&] { volatileSink(pvalloc(100)); }},
      {"mmap", RealTimeCall::allocation, {"mmap", "munmap"},
       [] {
         void* p = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
         ASSERT_NE(p, MAP_FAILED);
         // Writing to the page shows that the mapping is real and has the requested protection; a
         // wrong result would crash here.
         static_cast<char*>(p)[0] = 1;
         EXPECT_EQ(munmap(p, 4096), 0);
       }},
      {"mmap64", RealTimeCall::allocation, {"mmap64"},
       [] {
         void* p = mmap64(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
         ASSERT_NE(p, MAP_FAILED);
         munmap(p, 4096);
       }},

      // Locks and semaphore waits.
      {"std::mutex", RealTimeCall::lock, {"pthread_mutex_lock"}, [&] { std::lock_guard<std::mutex> lock(mutex); }},
      {"try_lock", RealTimeCall::lock, {"pthread_mutex_trylock"},
       [&] {
         ASSERT_TRUE(mutex.try_lock());
         mutex.unlock();
       }},
      // The timed locks ask for a mutex this thread holds already, so they take nothing:
      // ThreadSanitizer does not see every timed lock, and would take the unlock for a fault.
      {"pthread_mutex_timedlock", RealTimeCall::lock, {"pthread_mutex_timedlock"},
       [&] {
         // The first lock succeeds, the timed one is refused with EDEADLK and takes nothing, so a
         // single unlock balances the pair.
         ASSERT_EQ(pthread_mutex_lock(&checkedMutex), 0);
         EXPECT_EQ(pthread_mutex_timedlock(&checkedMutex, &past), EDEADLK);
         pthread_mutex_unlock(&checkedMutex);
       }},
      {"pthread_mutex_clocklock", RealTimeCall::lock, {"pthread_mutex_clocklock"},
       [&] {
         ASSERT_EQ(pthread_mutex_lock(&checkedMutex), 0);
         EXPECT_EQ(pthread_mutex_clocklock(&checkedMutex, CLOCK_MONOTONIC, &past), EDEADLK);
         pthread_mutex_unlock(&checkedMutex);
       }},
      {"shared_lock", RealTimeCall::lock, {"pthread_rwlock_rdlock"},
       [&] { std::shared_lock<std::shared_mutex> lock(shared); }},
      {"unique shared_mutex", RealTimeCall::lock, {"pthread_rwlock_wrlock"},
       [&] { std::lock_guard<std::shared_mutex> lock(shared); }},
      {"try_lock_shared", RealTimeCall::lock, {"pthread_rwlock_tryrdlock"},
       [&] {
         ASSERT_TRUE(shared.try_lock_shared());
         shared.unlock_shared();
       }},
      {"try_lock shared_mutex", RealTimeCall::lock, {"pthread_rwlock_trywrlock"},
       [&] {
         ASSERT_TRUE(shared.try_lock());
         shared.unlock();
       }},
      {"pthread_spin_lock", RealTimeCall::lock, {"pthread_spin_lock"},
       [&] {
         ASSERT_EQ(pthread_spin_lock(&spin), 0);
         pthread_spin_unlock(&spin);
       }},
      {"sem_wait", RealTimeCall::lock, {"sem_wait"}, [&] { ASSERT_EQ(sem_wait(&semaphore), 0); }},
      {"sem_timedwait", RealTimeCall::lock, {"sem_timedwait"}, [&] { ASSERT_EQ(sem_timedwait(&semaphore, &past), 0); }},
      {"sem_trywait", RealTimeCall::lock, {"sem_trywait"}, [&] { ASSERT_EQ(sem_trywait(&semaphore), 0); }},
      // The background thread's own sleep.
      {"WakeSignal::waitUntil", RealTimeCall::lock, {"sem_clockwait"},
       [&] { EXPECT_FALSE(wake.waitUntil(steadyNowMs() - 1.0)); }},

      // Condition and futex waits.
      {"wait", RealTimeCall::conditionWait, {"pthread_cond_wait"},
       [&] {
         // Taken before the waker starts, so woken is still false when the predicate is first
         // tested and at least one pthread_cond_wait has to happen.
         std::unique_lock<std::mutex> lock(mutex);
         bool woken = false;
         // It can take the mutex only once this thread waits.
         std::thread waker([&] {
           // The waker is a new thread without a mark, so its lock and its notify do not show up
           // in the report.
           std::lock_guard<std::mutex> held(mutex);
           woken = true;
           condition.notify_one();
         });
         // The predicate makes the wait go on after a spurious wake-up.
         condition.wait(lock, [&] { return woken; });
         lock.unlock();
         // Seeing woken under the mutex means the waker has already let go of it, so this join
         // cannot deadlock.
         waker.join();
       }},
      {"wait_for", RealTimeCall::conditionWait, {"pthread_cond_clockwait"},
       [&] {
         std::unique_lock<std::mutex> lock(mutex);
         // Nobody notifies and the result is ignored: a timeout and a spurious wake-up serve
         // equally, as the wait was made either way.
         condition.wait_for(lock, std::chrono::microseconds(1));
       }},
      {"pthread_cond_timedwait", RealTimeCall::conditionWait, {"pthread_cond_timedwait"},
       [&] {
         pthread_mutex_lock(&plainMutex);
         // The mutex is held again on return even after a timeout, so the unlock below is
         // required.
         EXPECT_EQ(pthread_cond_timedwait(&plainCondition, &plainMutex, &past), ETIMEDOUT);
         pthread_mutex_unlock(&plainMutex);
       }},
      {"raw futex wait", RealTimeCall::conditionWait, {"futex wait"},
       [] {
         uint32_t word = 0;
         const timespec none{};
         const long result = syscall(SYS_futex, &word, FUTEX_WAIT_PRIVATE, 1, &none, nullptr, 0);
         // Saved at once, because the checks that follow may make calls that overwrite errno.
         const int error = errno;
         EXPECT_EQ(result, -1);
         EXPECT_EQ(error, EAGAIN);  // the word was not 1: the kernel returned at once
       }},
      {"semaphore try_acquire_for", RealTimeCall::conditionWait, {"futex wait"},
       [] {
         // With a count of zero and no releaser the acquire cannot succeed straight away, so it
         // has to wait until its 2 ms are over.
         std::binary_semaphore empty(0);
         EXPECT_FALSE(empty.try_acquire_for(std::chrono::milliseconds(2)));
       }},

      // Wake-ups.
      {"notify_one", RealTimeCall::wakeUp, {"pthread_cond_signal"}, [&] { condition.notify_one(); }},
      {"notify_all", RealTimeCall::wakeUp, {"pthread_cond_broadcast"}, [&] { condition.notify_all(); }},
      // The one call the audio thread may make.
      {"WakeSignal::raise", RealTimeCall::wakeUp, {"sem_post"}, [] {
         WakeSignal fresh;
         fresh.raise();
       }},
      {"raw futex wake", RealTimeCall::wakeUp, {"futex wake"},
       [] {
         uint32_t word = 0;
         // FUTEX_WAKE returns the number of threads woken, 0 here since nobody waits on the word.
         // The call is counted all the same.
         EXPECT_EQ(syscall(SYS_futex, &word, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0), 0);
       }},
      {"semaphore release", RealTimeCall::wakeUp, {"futex wake"}, [] {
         // Starts at 0 because a binary semaphore holds at most 1, and releasing a full one breaks
         // its precondition.
         std::binary_semaphore empty(0);
         empty.release();
       }},

      // Sleeps and yields.
      {"sleep_for", RealTimeCall::sleep, {"nanosleep"},
       [] { std::this_thread::sleep_for(std::chrono::microseconds(1)); }},
      {"usleep", RealTimeCall::sleep, {"usleep"}, [] { usleep(1); }},
      {"sleep", RealTimeCall::sleep, {"sleep"}, [] { EXPECT_EQ(sleep(0), 0u); }},
      {"clock_nanosleep", RealTimeCall::sleep, {"clock_nanosleep"},
       [] {
         // 1000 nanoseconds; the flags argument of 0 below makes it a duration and not a point in
         // time.
         const timespec tiny{0, 1000};
         clock_nanosleep(CLOCK_MONOTONIC, 0, &tiny, nullptr);
       }},
      {"yield", RealTimeCall::sleep, {"sched_yield"}, [] { std::this_thread::yield(); }},

      // Blocking calls: descriptors.
      {"pipe write and read", RealTimeCall::blockingCall, {"write", "read"},
       [&] {
         // Two bytes fit into the pipe's buffer, so the write does not block, and the read finds
         // them waiting. Swapping the two would hang the test.
         ASSERT_EQ(write(pipe.fds[1], "rt", 2), 2);
         char got[2] = {};
         ASSERT_EQ(read(pipe.fds[0], got, 2), 2);
         EXPECT_EQ(std::memcmp(got, "rt", 2), 0);
       }},
      {"writev and readv", RealTimeCall::blockingCall, {"writev", "readv"},
       [&] {
         char out[2] = {'o', 'k'};
         iovec part{out, 2};
         ASSERT_EQ(writev(pipe.fds[1], &part, 1), 2);
         char in[2] = {};
         iovec back{in, 2};
         ASSERT_EQ(readv(pipe.fds[0], &back, 1), 2);
         EXPECT_EQ(std::memcmp(in, "ok", 2), 0);
       }},
      {"pwrite and pread", RealTimeCall::blockingCall, {"pwrite", "pread"},
       [&] {
         // Offset 10 lies past the end of the empty file, which grows to 12 bytes. Reading at the
         // same offset works because neither call uses or moves the file position.
         ASSERT_EQ(pwrite(memory, "at", 2, 10), 2);
         char got[2] = {};
         ASSERT_EQ(pread(memory, got, 2, 10), 2);
         EXPECT_EQ(std::memcmp(got, "at", 2), 0);
       }},
      {"open and close", RealTimeCall::blockingCall, {"open", "close"},
       [] {
         const int fd = open("/dev/null", O_RDONLY);
         ASSERT_GE(fd, 0);
         EXPECT_EQ(close(fd), 0);
       }},
      {"open64", RealTimeCall::blockingCall, {"open64"},
       [] {
         const int fd = open64("/dev/null", O_RDONLY);
         ASSERT_GE(fd, 0);
         close(fd);
       }},
      {"openat", RealTimeCall::blockingCall, {"openat"},
       [] {
         const int fd = openat(AT_FDCWD, "/dev/null", O_RDONLY);
         ASSERT_GE(fd, 0);
         close(fd);
       }},
      {"ioctl", RealTimeCall::blockingCall, {"ioctl"},
       [&] {
         int queued = -1;
         // FIONREAD stores the number of unread bytes. The change from -1 to 0 shows that the
         // pointer argument got through the variadic call.
         ASSERT_EQ(ioctl(pipe.fds[0], FIONREAD, &queued), 0);
         EXPECT_EQ(queued, 0);
       }},
      {"fsync and fdatasync", RealTimeCall::blockingCall, {"fsync", "fdatasync"},
       [&] {
         EXPECT_EQ(fsync(memory), 0);
         EXPECT_EQ(fdatasync(memory), 0);
       }},
      {"poll", RealTimeCall::blockingCall, {"poll"},
       [&] {
         pollfd readable{pipe.fds[0], POLLIN, 0};
         EXPECT_EQ(poll(&readable, 1, 0), 0);
       }},
      {"__poll_chk", RealTimeCall::blockingCall, {"__poll_chk"},
       [&] {
         pollfd readable{pipe.fds[0], POLLIN, 0};
         EXPECT_EQ(__poll_chk(&readable, 1, 0, sizeof readable), 0);
       }},
      {"ppoll", RealTimeCall::blockingCall, {"ppoll"},
       [&] {
         pollfd readable{pipe.fds[0], POLLIN, 0};
         // A zero timeout returns at once; a null pointer in its place would wait without limit.
         const timespec none{};
         EXPECT_EQ(ppoll(&readable, 1, &none, nullptr), 0);
       }},
      {"select", RealTimeCall::blockingCall, {"select"},
       [&] {
         fd_set readable;
         FD_ZERO(&readable);
         FD_SET(pipe.fds[0], &readable);
         timeval none{};
         // The first argument is the highest descriptor plus one: for descriptor 5 it is 6,
         // otherwise select would not look at it.
         EXPECT_EQ(select(pipe.fds[0] + 1, &readable, nullptr, nullptr, &none), 0);
       }},
      {"epoll_wait", RealTimeCall::blockingCall, {"epoll_wait"},
       [] {
         const int epoll = epoll_create1(0);
         ASSERT_GE(epoll, 0);
         epoll_event event{};
         // Nothing is registered and the timeout is 0, so the result is no events, without a wait.
         EXPECT_EQ(epoll_wait(epoll, &event, 1, 0), 0);
         close(epoll);
       }},
      {"send and recv", RealTimeCall::blockingCall, {"send", "recv"},
       [&] {
         ASSERT_EQ(send(sockets.fds[0], "s", 1, 0), 1);
         char got = 0;
         ASSERT_EQ(recv(sockets.fds[1], &got, 1, 0), 1);
         EXPECT_EQ(got, 's');
       }},
      {"sendto and recvfrom", RealTimeCall::blockingCall, {"sendto", "recvfrom"},
       [&] {
         ASSERT_EQ(sendto(sockets.fds[0], "t", 1, 0, nullptr, 0), 1);
         char got = 0;
         ASSERT_EQ(recvfrom(sockets.fds[1], &got, 1, 0, nullptr, nullptr), 1);
         EXPECT_EQ(got, 't');
       }},
      {"sendmsg and recvmsg", RealTimeCall::blockingCall, {"sendmsg", "recvmsg"},
       [&] {
         char out = 'm';
         iovec part{&out, 1};
         msghdr message{};
         message.msg_iov = &part;
         message.msg_iovlen = 1;
         ASSERT_EQ(sendmsg(sockets.fds[0], &message, 0), 1);
         char in = 0;
         iovec back{&in, 1};
         msghdr received{};
         received.msg_iov = &back;
         received.msg_iovlen = 1;
         ASSERT_EQ(recvmsg(sockets.fds[1], &received, 0), 1);
         EXPECT_EQ(in, 'm');
       }},
      {"accept", RealTimeCall::blockingCall, {"accept"},
       [] {
         // Non-blocking, so that accept fails at once instead of waiting for a connection that
         // does not come.
         const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
         ASSERT_GE(listener, 0);
         sockaddr_un address{};
         address.sun_family = AF_UNIX;  // autobind: an abstract name of the kernel's choice
         // Passing just the length of the family field is what asks the kernel to choose the name.
         ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(sa_family_t)), 0);
         ASSERT_EQ(listen(listener, 1), 0);
         EXPECT_EQ(accept(listener, nullptr, nullptr), -1);  // nobody is connecting
         close(listener);
       }},
      {"connect", RealTimeCall::blockingCall, {"connect"},
       [] {
         const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
         ASSERT_GE(fd, 0);
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         // No socket exists at this path, so connect fails immediately and needs no listener.
         std::strcpy(address.sun_path, "/nonexistent/realtime-check");
         EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), -1);
         close(fd);
       }},
      {"waitpid", RealTimeCall::blockingCall, {"waitpid"},
       [] {
         int status = 0;
         EXPECT_EQ(waitpid(INT_MAX, &status, WNOHANG), -1);  // no such child
       }},
      {"join", RealTimeCall::blockingCall, {"pthread_join"}, [&] { finished.join(); }},
      {"other raw system call", RealTimeCall::blockingCall, {"syscall"},
       [] { EXPECT_EQ(syscall(SYS_getpid), getpid()); }},

      // Blocking calls: standard I/O.
      {"fopen, fwrite, fflush, fseek, fclose", RealTimeCall::blockingCall,
       {"fopen", "fwrite", "fflush", "fseek", "fclose"},
       [] {
         FILE* file = std::fopen("/dev/null", "w");
         ASSERT_NE(file, nullptr);
         EXPECT_EQ(std::fwrite("x", 1, 1, file), 1u);
         EXPECT_EQ(std::fflush(file), 0);
         EXPECT_EQ(std::fseek(file, 0, SEEK_SET), 0);
         EXPECT_EQ(std::fclose(file), 0);
       }},
      {"fopen64 and fread", RealTimeCall::blockingCall, {"fopen64", "fread"},
       [] {
         FILE* file = fopen64("/dev/zero", "r");
         ASSERT_NE(file, nullptr);
         // Starts as 1 so that the 0 read from /dev/zero is visibly a new value.
         char got = 1;
         EXPECT_EQ(std::fread(&got, 1, 1, file), 1u);
         EXPECT_EQ(got, 0);
         std::fclose(file);
       }},
      {"log line", RealTimeCall::blockingCall, {"fputs", "fputc", "fprintf", "vfprintf", "__fprintf_chk"},
       [&] {
         EXPECT_GE(std::fputs("line", devNull), 0);
         EXPECT_EQ(std::fputc('\n', devNull), '\n');
         EXPECT_EQ(std::fprintf(devNull, "%d", 12), 2);
         EXPECT_EQ(printed(devNull, "%d", 345), 3);
         EXPECT_EQ(__fprintf_chk(devNull, 1, "%d", 6789), 4);
       }},
  };
  for (const CaughtCase& c : cases) {
    SCOPED_TRACE(c.name);
    const RealTimeReportDTO report = onRealTimeThread(c.work);
    // At least one and not exactly one, since a case may make several calls of its kind.
    EXPECT_GE(report[c.kind], 1) << report;
    for (const char* call : c.calls) EXPECT_GE(report.calls(call), 1) << call << ": " << report;
  }
  // The baseline: marking, calling an empty function and unmarking add nothing by themselves.
  // Without this, the lower bounds above could be met by the harness's own calls.
  EXPECT_TRUE(onRealTimeThread([] {}).clean());
  std::fclose(devNull);
  close(memory);
  sem_destroy(&semaphore);
  pthread_spin_destroy(&spin);
}

TEST(RealTimeCheck, ReportsAddAndAllowancesTakeOutOnlyTheNamedCalls) {
  std::mutex mutex;
  RealTimeReportDTO report = onRealTimeThread([&] {
    std::lock_guard<std::mutex> lock(mutex);
    usleep(1);
  });
  // The second thread counts from zero, so adding gives 1 + 1 = 2 locks and 1 + 0 = 1 usleep.
  report += onRealTimeThread([&] { std::lock_guard<std::mutex> lock(mutex); });
  EXPECT_EQ(report.calls("pthread_mutex_lock"), 2);
  EXPECT_EQ(report[RealTimeCall::lock], 2);
  EXPECT_EQ(report.calls("usleep"), 1);
  EXPECT_EQ(report.calls("not a call"), 0);

  // Taking out a name lowers its kind's total as well: 2 locks less 2 pthread_mutex_lock leaves 0,
  // while the usleep stays and keeps the rest from being clean.
  const RealTimeReportDTO rest = report.without({"pthread_mutex_lock"});
  EXPECT_EQ(rest[RealTimeCall::lock], 0);
  EXPECT_EQ(rest.calls("usleep"), 1);
  EXPECT_FALSE(rest.clean());
  EXPECT_TRUE(rest.without({"usleep"}).clean());
  std::ostringstream text;
  text << report;
  // Kinds appear in the order of the enum, and kinds with a count of zero are left out.
  EXPECT_EQ(text.str(), "2 locks (pthread_mutex_lock 2), 1 sleeps or yields (usleep 1)");
}

// The waiter's kernel thread id, by which /proc lists threads; 0 until the waiter has marked
// itself.
std::atomic<pid_t> g_waiter{0};
// Stays 0, the value the waiter expects, so the kernel puts it to sleep instead of returning
// EAGAIN.
uint32_t g_futexWord = 0;

// Marks itself and waits on a futex until cancelled, at any instruction. Left to the unwinder
// alone: ThreadSanitizer's instrumentation would give the frame an exception table in which the
// call of a function declared not to throw may not be left by unwinding.
__attribute__((no_sanitize("thread"))) void* waitUntilCancelled(void*) {
  // With the default deferred type a cancellation acts only at a cancellation point, and syscall()
  // is not one, so the thread would go on waiting.
  pthread_setcanceltype(PTHREAD_CANCEL_ASYNCHRONOUS, nullptr);
  test::beginRealTime();
  // Published after the mark, so once the test sees the id, what remains for the thread is the
  // futex wait.
  g_waiter.store(gettid());
  // The loop goes back to waiting if a signal or a stray wake-up ends a wait.
  for (;;) syscall(SYS_futex, &g_futexWord, FUTEX_WAIT_PRIVATE, 0, nullptr, nullptr, 0);
  return nullptr;
}

// A thread cancelled while it waits inside a stand-in unwinds through it as through the C
// library's own function: libjack cancels its threads at any instruction (asynchronously), and a
// stand-in that may not throw must not stop the unwinding.
TEST(RealTimeCheck, AThreadCancelledInsideAStandInEnds) {
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, nullptr, waitUntilCancelled, nullptr), 0);
  // Cancelled once it sleeps in the kernel, that is inside the stand-in.
  const auto sleeping = [] {
    const pid_t tid = g_waiter.load();
    if (tid == 0) return false;
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The last parenthesis, because the thread's name stands in parentheses before the state and
    // may contain one itself.
    const size_t close = line.rfind(')');
    // In "123 (name) S 1" the three characters from the last parenthesis are ") S", S being an
    // interruptible sleep. A running thread shows R, and a file that could not be read leaves the
    // line empty; both give false, and the caller asks again.
    return close != std::string::npos && line.compare(close, 3, ") S") == 0;
  };
  while (!sleeping()) std::this_thread::yield();
  ASSERT_EQ(pthread_cancel(thread), 0);
  void* result = nullptr;
  ASSERT_EQ(pthread_join(thread, &result), 0);
  // The waiter has no other way to end, and this value tells a cancellation from an ordinary
  // return.
  EXPECT_EQ(result, PTHREAD_CANCELED);
}

TEST(RealTimeCheck, CountsOnlyTheMarkedThreadAndOnlyWhileMarked) {
  std::mutex mutex;
  std::condition_variable condition;
  // busy and done are plain bools; both are read and written under the mutex.
  bool busy = false;
  bool done = false;
  // Another thread locks, waits, signals and allocates all the while this thread is marked.
  std::thread neighbour([&] {
    std::unique_lock<std::mutex> lock(mutex);
    busy = true;
    condition.notify_all();
    while (!done) {
      // 64 characters do not fit into the string's internal buffer, so each round allocates twice:
      // the string object and its text.
      auto noise = std::make_unique<std::string>(64, 'x');
      // Gives up the mutex for up to a millisecond per round, which is when the other threads can
      // take it.
      condition.wait_for(lock, std::chrono::milliseconds(1));
    }
  });
  {
    std::unique_lock<std::mutex> lock(mutex);
    // Ensures the neighbour is already in its noisy loop before the marked stretch begins. The
    // predicate also covers a notify sent before this wait.
    condition.wait(lock, [&] { return busy; });
  }
  RealTimeReportDTO marked;
  std::thread audio([&] {
    RealTimeScope scope;
    std::atomic<int64_t> spins{0};  // plain work meanwhile
    // A million atomic increments make the marked stretch long enough to overlap the neighbour's
    // calls without a library call of its own.
    while (spins.fetch_add(1, std::memory_order_relaxed) < 1000000) {}
    marked = scope.end();
    std::lock_guard<std::mutex> lock(mutex);  // after the scope's end: not counted
    // No notify is needed: the neighbour's timed wait ends within about a millisecond and then
    // sees the flag.
    done = true;
  });
  // Joined first, since this thread sets done; the neighbour ends only after that.
  audio.join();
  neighbour.join();
  EXPECT_TRUE(marked.clean()) << marked;

  // A scope ended by its destructor leaves the thread unmarked too.
  RealTimeReportDTO afterDestruction;
  std::thread again([&] {
    { RealTimeScope scope; }
    RealTimeScope probe;
    { std::lock_guard<std::mutex> lock(mutex); }
    afterDestruction = probe.end();
  });
  again.join();
  // Exactly one: the probe counts from zero, and the lock in its stretch is the single call of
  // that kind.
  EXPECT_EQ(afterDestruction[RealTimeCall::lock], 1) << afterDestruction;
}

} // namespace
} // namespace ku
