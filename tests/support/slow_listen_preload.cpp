// Preloaded into the program by a test (LD_PRELOAD): every listen() waits a fifth of a second before
// it listens. That holds a freshly bound socket in the moment a second engine starting on the same
// path could take it for a stale one (bound, nobody listening yet), so a race that is otherwise
// rare happens every time.

#include <dlfcn.h>
#include <sys/socket.h>
#include <unistd.h>

extern "C" int listen(int fd, int backlog) {
  using Listen = int (*)(int, int);
  static const auto next = reinterpret_cast<Listen>(dlsym(RTLD_NEXT, "listen"));
  usleep(200000);
  return next(fd, backlog);
}
