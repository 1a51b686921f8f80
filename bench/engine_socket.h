#pragma once
// The real program on the silent backend and line-protocol connections to it, for the socket
// benchmarks.

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace ku::bench {

// One line-protocol connection with blocking reads.
class Connection {
public:
  explicit Connection(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    for (int attempt = 0; attempt < 500 && fd < 0; ++attempt) {
      const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        fd = s;
      } else {
        ::close(s);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    // The greeting comes first; a connection without it is of no use.
    if (fd >= 0 && readLine().empty()) {
      ::close(fd);
      fd = -1;
    }
  }
  ~Connection() {
    if (fd >= 0) ::close(fd);
  }
  bool ok() const { return fd >= 0; }

  void send(const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<size_t>(n);
    }
  }

  std::string readLine() {
    for (;;) {
      const size_t newline = pending.find('\n', scanned);
      if (newline != std::string::npos) {
        std::string line = pending.substr(0, newline);
        pending.erase(0, newline + 1);
        scanned = 0;
        return line;
      }
      scanned = pending.size();
      char buffer[65536];
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return {};
      pending.append(buffer, static_cast<size_t>(n));
    }
  }

  // The next reply line, skipping event lines.
  std::string readReply() {
    for (;;) {
      std::string line = readLine();
      if (line.empty() || line.rfind("{\"event\":", 0) != 0) return line;
    }
  }

private:
  int fd = -1;
  std::string pending;
  size_t scanned = 0;
};

// The program, started once for the whole run, with one idle connection kept open so that its
// no-client watchdog never ends it between benchmarks.
class EngineUnderTest {
public:
  EngineUnderTest() {
    char pattern[] = "/tmp/ostrel-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) std::abort();
    folder = pattern;
    socketPath = folder + "/engine.sock";
    child = ::fork();
    if (child == 0) {
      const int devNull = ::open("/dev/null", O_WRONLY);
      ::dup2(devNull, 2);
      ::execl(OSTREL_BINARY, OSTREL_BINARY, "--socket", socketPath.c_str(), "--backend", "silent",
              "--buffer-frames", "512", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    keeper = std::make_unique<Connection>(socketPath);
  }
  ~EngineUnderTest() {
    keeper.reset();
    ::kill(child, SIGTERM);
    ::waitpid(child, nullptr, 0);
    ::unlink(socketPath.c_str());
    ::rmdir(folder.c_str());
  }
  std::string socketPath;

private:
  std::string folder;
  pid_t child = -1;
  std::unique_ptr<Connection> keeper;
};

// The one engine of a benchmark program, started on first use.
inline EngineUnderTest& sharedEngine() {
  static EngineUnderTest instance;
  return instance;
}

} // namespace ku::bench
