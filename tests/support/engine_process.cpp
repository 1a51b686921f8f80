#include "support/engine_process.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <dirent.h>
#include <fstream>
#include <linux/capability.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "support/test_support.h"

namespace ku::test {
namespace {

std::string readAll(const std::string& path) {
  const auto bytes = readFileBytes(path);
  return std::string(bytes.begin(), bytes.end());
}

// errFd -1 leaves standard error as it is; kCloseStderr closes it in the child.
constexpr int kCloseStderr = -2;

pid_t spawn(const std::vector<std::string>& args, int outFd, int errFd,
            EngineProcess::Realtime realtime = EngineProcess::Realtime::kAsThisProcess) {
  std::vector<char*> argv;
  std::string binary = binaryPath();
  argv.push_back(binary.data());
  std::vector<std::string> copy = args;
  for (std::string& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    if (outFd >= 0) dup2(outFd, 1);
    if (errFd >= 0) dup2(errFd, 2);
    if (errFd == kCloseStderr) ::close(2);
    if (realtime == EngineProcess::Realtime::kDenied) {
      // Out of the bounding set, a root program does not get the privilege back at exec; the
      // allowance is what a program without it may use.
      prctl(PR_CAPBSET_DROP, CAP_SYS_NICE, 0, 0, 0);
      const rlimit none{0, 0};
      setrlimit(RLIMIT_RTPRIO, &none);
    }
    execv(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

int exitStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + WTERMSIG(status);
}

} // namespace

EngineProcess::EngineProcess(const std::string& socketPath, const std::vector<std::string>& extraArgs,
                             Stderr stderrMode, Realtime realtime) {
  char pattern[] = "/tmp/ostrel-stderr-XXXXXX";
  const int fileFd = mkostemp(pattern, O_CLOEXEC);  // the program gets it as its standard error only
  stderrPath = pattern;
  std::vector<std::string> args = {"--socket", socketPath};
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  switch (stderrMode) {
    case Stderr::kCaptured:
      child = spawn(args, -1, fileFd, realtime);
      break;
    case Stderr::kBrokenPipe: {
      int ends[2];
      if (pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
      ::close(ends[0]);  // nobody will ever read what the program logs
      child = spawn(args, -1, ends[1], realtime);
      ::close(ends[1]);
      break;
    }
    case Stderr::kClosed:
      child = spawn(args, -1, kCloseStderr, realtime);
      break;
  }
  ::close(fileFd);
}

EngineProcess::~EngineProcess() {
  if (child > 0 && exitCode == -2) {
    kill(child, SIGTERM);
    if (waitExit(std::chrono::seconds(10)) == -1) {
      kill(child, SIGKILL);
      waitpid(child, nullptr, 0);
    }
  }
  unlink(stderrPath.c_str());
}

int EngineProcess::waitExit(std::chrono::milliseconds timeout) {
  if (exitCode != -2) return exitCode;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t done = waitpid(child, &status, WNOHANG);
    if (done == child) {
      exitCode = exitStatus(status);
      return exitCode;
    }
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string EngineProcess::errorOutput() const { return readAll(stderrPath); }

LineClient::LineClient(const std::string& socketPath, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
  while (std::chrono::steady_clock::now() < deadline) {
    const int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      fd = s;
      return;
    }
    ::close(s);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

LineClient::~LineClient() { close(); }

void LineClient::close() {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

void LineClient::closeSending() {
  if (fd >= 0) ::shutdown(fd, SHUT_WR);
}

void LineClient::sendRaw(const std::string& bytes) {
  size_t sent = 0;
  while (fd >= 0 && sent < bytes.size()) {
    const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
}

void LineClient::sendLine(const std::string& line) { sendRaw(line + "\n"); }

std::string LineClient::readLine(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const size_t newline = pending.find('\n');
    if (newline != std::string::npos) {
      std::string line = pending.substr(0, newline);
      pending.erase(0, newline + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (fd < 0 || left.count() <= 0) return {};
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[65536];
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return {};
    pending.append(buf, static_cast<size_t>(n));
  }
}

std::string LineClient::request(const std::string& line, int id, std::chrono::milliseconds timeout) {
  sendLine(line);
  return reply(id, timeout);
}

std::string LineClient::reply(int id, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const std::string key = "{\"id\":" + std::to_string(id) + ",";
  while (std::chrono::steady_clock::now() < deadline) {
    std::string got = readLine(std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now()));
    if (got.empty()) return {};
    if (got.rfind("{\"event\":", 0) == 0) {
      eventLines.push_back(got);
      continue;
    }
    if (got.rfind(key, 0) == 0) return got;
  }
  return {};
}

std::string LineClient::waitEvent(const std::string& needle, std::chrono::milliseconds timeout) {
  for (auto it = eventLines.begin(); it != eventLines.end(); ++it) {
    if (it->find(needle) != std::string::npos) {
      std::string found = *it;
      eventLines.erase(it);
      return found;
    }
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    std::string got = readLine(std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now()));
    if (got.empty()) return {};
    if (got.find(needle) != std::string::npos && got.rfind("{\"event\":", 0) == 0) return got;
    if (got.rfind("{\"event\":", 0) == 0) eventLines.push_back(got);
  }
  return {};
}

bool LineClient::dropSome(size_t maxBytes) {
  if (fd < 0) return false;
  char buf[4096];
  const ssize_t n = recv(fd, buf, std::min(maxBytes, sizeof buf), MSG_DONTWAIT);
  return n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
}

bool LineClient::waitClosed(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  pending.clear();
  while (fd >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[65536];
    if (recv(fd, buf, sizeof buf, 0) <= 0) return true;
  }
  return true;
}

std::string LineClient::readUntilClosed(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string bytes;
  bytes.swap(pending);
  while (fd >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[65536];
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    bytes.append(buf, static_cast<size_t>(n));
  }
  return bytes;
}

CommandResult runProgram(const std::vector<std::string>& args) {
  char outPattern[] = "/tmp/ostrel-out-XXXXXX";
  char errPattern[] = "/tmp/ostrel-err-XXXXXX";
  const int outFd = mkstemp(outPattern);
  const int errFd = mkstemp(errPattern);
  const pid_t pid = spawn(args, outFd, errFd);
  ::close(outFd);
  ::close(errFd);
  int status = 0;
  waitpid(pid, &status, 0);
  CommandResult result;
  result.exitCode = exitStatus(status);
  result.out = readAll(outPattern);
  result.err = readAll(errPattern);
  unlink(outPattern);
  unlink(errPattern);
  return result;
}

namespace {

// A /proc file whole; empty once its process is gone (opening or reading then fails).
std::string readProcFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  ::close(fd);
  return n < 0 ? std::string() : text;
}

// The numbers of a /proc folder's entries that are numbers.
std::vector<int> numberedEntries(const std::string& folder) {
  std::vector<int> numbers;
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return numbers;
  while (const dirent* entry = readdir(dir)) {
    char* end = nullptr;
    const long number = std::strtol(entry->d_name, &end, 10);
    if (end != entry->d_name && *end == '\0') numbers.push_back(static_cast<int>(number));
  }
  closedir(dir);
  std::sort(numbers.begin(), numbers.end());
  return numbers;
}

// The fields of /proc/<pid>/stat after the name (which may hold spaces and parentheses): the
// state first, then the parent.
std::string statAfterName(pid_t pid) {
  const std::string stat = readProcFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  return close == std::string::npos ? std::string() : stat.substr(close + 1);
}

} // namespace

std::vector<pid_t> childProcessesOf(pid_t parent) {
  std::vector<pid_t> children;
  for (const int pid : numberedEntries("/proc")) {
    char state = 0;
    int parentPid = 0;
    if (std::sscanf(statAfterName(pid).c_str(), " %c %d", &state, &parentPid) == 2 && parentPid == parent) {
      children.push_back(pid);
    }
  }
  return children;
}

char processState(pid_t pid) {
  char state = 0;
  return std::sscanf(statAfterName(pid).c_str(), " %c", &state) == 1 ? state : 0;
}

std::string processName(pid_t pid) {
  std::string name = readProcFile("/proc/" + std::to_string(pid) + "/comm");
  if (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

std::map<int, std::string> openDescriptors(pid_t pid) {
  std::map<int, std::string> open;
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  for (const int fd : numberedEntries(folder)) {
    char target[4096];
    const ssize_t n = readlink((folder + "/" + std::to_string(fd)).c_str(), target, sizeof target);
    if (n >= 0) open[fd] = std::string(target, static_cast<size_t>(n));
  }
  return open;
}

std::vector<std::pair<std::string, int>> threadPolicies(pid_t pid) {
  std::vector<std::pair<std::string, int>> threads;
  for (const int tid : numberedEntries("/proc/" + std::to_string(pid) + "/task")) {
    const int policy = sched_getscheduler(tid);
    if (policy >= 0) threads.emplace_back(processName(tid), policy & ~SCHED_RESET_ON_FORK);
  }
  return threads;
}

int32_t threadsNamed(const std::string& name) {
  int32_t count = 0;
  for (const int tid : numberedEntries("/proc/self/task")) count += processName(tid) == name ? 1 : 0;
  return count;
}

int64_t voluntarySwitchesOf(const std::string& name) {
  int64_t total = 0;
  for (const int tid : numberedEntries("/proc/self/task")) {
    if (processName(tid) != name) continue;
    std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) total += std::stoll(line.substr(24));
    }
  }
  return total;
}

bool realtimeSchedulingAllowed() {
  bool allowed = false;
  std::thread probe([&] {
    sched_param param{};
    param.sched_priority = 1;
    allowed = sched_setscheduler(0, SCHED_FIFO, &param) == 0;
  });
  probe.join();
  return allowed;
}

} // namespace ku::test
