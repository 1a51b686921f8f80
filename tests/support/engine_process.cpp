#include "support/engine_process.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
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

pid_t spawn(const std::vector<std::string>& args, int outFd, int errFd) {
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
                             Stderr stderrMode) {
  char pattern[] = "/tmp/ostrel-stderr-XXXXXX";
  const int fileFd = mkstemp(pattern);
  stderrPath = pattern;
  std::vector<std::string> args = {"--socket", socketPath};
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  switch (stderrMode) {
    case Stderr::kCaptured:
      child = spawn(args, -1, fileFd);
      break;
    case Stderr::kBrokenPipe: {
      int ends[2];
      if (pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
      ::close(ends[0]);  // nobody will ever read what the program logs
      child = spawn(args, -1, ends[1]);
      ::close(ends[1]);
      break;
    }
    case Stderr::kClosed:
      child = spawn(args, -1, kCloseStderr);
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

} // namespace ku::test
