#include "media/decoder_children.h"

#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace ku {
namespace {

struct Children {
  std::mutex mutex;
  std::vector<pid_t> pids;
  bool stopped = false;
};

Children& children() {
  static Children* all = new Children;  // never destroyed: the exit handler runs after statics
  return *all;
}

} // namespace

int reapChild(pid_t child) {
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

bool adoptDecoderChild(pid_t child) {
  // Sources that are never destroyed (a request thread still blocked, an engine left to the
  // process's end) must not leave their decoders running either.
  static std::once_flag registered;
  std::call_once(registered, [] { std::atexit(stopDecoderChildren); });
  Children& all = children();
  std::lock_guard<std::mutex> lock(all.mutex);
  if (all.stopped) return false;
  all.pids.push_back(child);
  return true;
}

bool releaseDecoderChild(pid_t child) {
  Children& all = children();
  std::lock_guard<std::mutex> lock(all.mutex);
  const auto it = std::find(all.pids.begin(), all.pids.end(), child);
  if (it == all.pids.end()) return false;
  all.pids.erase(it);
  return true;
}

void stopDecoderChildren() {
  Children& all = children();
  std::vector<pid_t> taken;
  {
    std::lock_guard<std::mutex> lock(all.mutex);
    all.stopped = true;
    taken.swap(all.pids);
  }
  for (pid_t child : taken) kill(child, SIGKILL);
  for (pid_t child : taken) reapChild(child);
}

} // namespace ku
