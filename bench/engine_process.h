#pragma once
// The real program under a benchmark: started in socket mode as a child process, reached over its
// socket with a small line client, and (for the device figures) a private JACK server with the
// dummy driver, started and stopped by the device tests' own script.

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace bench {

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
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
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

// The program in socket mode with the given extra arguments and environment, with one idle
// connection kept open so that its no-client watchdog never ends it during a measurement.
class EngineProcess {
public:
  EngineProcess(const std::vector<std::string>& arguments,
                const std::vector<std::pair<std::string, std::string>>& environment = {}) {
    char pattern[] = "/tmp/ostrel-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) std::abort();
    folder = pattern;
    socketPath = folder + "/engine.sock";
    // OSTREL_BENCH_PROGRAM runs the same measurement against another build of the program.
    const char* other = std::getenv("OSTREL_BENCH_PROGRAM");
    const std::string program = other != nullptr && *other != '\0' ? other : OSTREL_BINARY;
    std::vector<std::string> words = {program, "--socket", socketPath};
    words.insert(words.end(), arguments.begin(), arguments.end());
    child = ::fork();
    if (child == 0) {
      for (const auto& [name, value] : environment) ::setenv(name.c_str(), value.c_str(), 1);
      const int devNull = ::open("/dev/null", O_WRONLY);
      ::dup2(devNull, 2);
      std::vector<char*> argv;
      for (std::string& word : words) argv.push_back(word.data());
      argv.push_back(nullptr);
      ::execv(program.c_str(), argv.data());
      ::_exit(127);
    }
    keeper = std::make_unique<Connection>(socketPath);
  }
  ~EngineProcess() {
    keeper.reset();
    ::kill(child, SIGTERM);
    ::waitpid(child, nullptr, 0);
    ::unlink(socketPath.c_str());
    ::rmdir(folder.c_str());
  }
  EngineProcess(const EngineProcess&) = delete;
  EngineProcess& operator=(const EngineProcess&) = delete;

  bool ok() const { return keeper && keeper->ok(); }
  pid_t pid() const { return child; }
  // The connection kept open for the watchdog; a measurement may send on it too (it then holds
  // no connection place of its own).
  Connection& keptConnection() { return *keeper; }
  std::string socketPath;

private:
  std::string folder;
  pid_t child = -1;
  std::unique_ptr<Connection> keeper;
};

// A private JACK server with the dummy driver (48000 Hz, 512-frame periods), as the device tests
// run it. `ready()` is false, with `why()`, when it could not start.
class JackServer {
public:
  JackServer() {
    script = std::string(OSTREL_SOURCE_DIR) + "/tests/support/sound_servers.sh";
    char pattern[] = "/tmp/ostrel-bench-jack-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) std::abort();
    folder = pattern;
    name = "ostrel-bench-" + std::to_string(::getpid());
    run("start-jack");
    std::ifstream status(folder + "/jack-" + name + ".status");
    std::getline(status, state);
  }
  ~JackServer() {
    run("stop-jack");
    std::system(("rm -rf '" + folder + "'").c_str());
  }
  JackServer(const JackServer&) = delete;
  JackServer& operator=(const JackServer&) = delete;

  bool ready() const { return state == "ready"; }
  const std::string& why() const { return state; }
  // What a client needs to find this server and nothing else.
  std::vector<std::pair<std::string, std::string>> environment() const {
    return {{"JACK_DEFAULT_SERVER", name}, {"JACK_NO_START_SERVER", "1"}};
  }

private:
  void run(const char* command) {
    // The server is stopped when this process ends, however it ends.
    const std::string line = "OSTREL_SERVER_OWNER=" + std::to_string(::getpid()) + " bash '" + script + "' " +
                             command + " '" + folder + "' '" + name + "'";
    if (std::system(line.c_str()) != 0) state = std::string("the server script failed: ") + command;
  }
  std::string script;
  std::string folder;
  std::string name;
  std::string state;
};

inline double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  const size_t index = std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size())));
  return values[index];
}

} // namespace bench
