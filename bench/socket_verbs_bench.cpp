// Requests through the real program on the silent backend with 512-frame blocks, over its socket:
// - MasterRoundTrip: the acknowledged verb `master` one at a time; its reply waits for the audio
//   thread to take the command at its next block, so the round trip is bounded by the block period
//   (10.7 ms). The counters give the median and the 99th percentile in milliseconds. With the
//   argument 1 the client pauses a random part of a block period before each request, as a host
//   whose requests come at any moment does; with 0 it sends the next request as soon as the reply
//   is in, which lands every request just after a block began and so measures the worst phase.
// - ClockThroughput: the inline verb `clock` from 8 connections at once, each sending a batch of
//   requests and reading their replies; items_per_second is replies per second over all eight.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <random>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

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

EngineUnderTest& engine() {
  static EngineUnderTest instance;
  return instance;
}

double percentile(std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0.0;
  const size_t index = std::min(sorted.size() - 1, static_cast<size_t>(p * static_cast<double>(sorted.size())));
  return sorted[index];
}

void MasterRoundTrip(benchmark::State& state) {
  Connection connection(engine().socketPath);
  if (!connection.ok()) {
    state.SkipWithError("cannot connect to the engine");
    return;
  }
  const bool randomPhase = state.range(0) != 0;
  std::mt19937 random(12345);
  std::uniform_int_distribution<int> pauseUs(0, 10667);
  std::vector<double> milliseconds;
  int id = 0;
  for (auto _ : state) {
    if (randomPhase) {
      state.PauseTiming();
      std::this_thread::sleep_for(std::chrono::microseconds(pauseUs(random)));
      state.ResumeTiming();
    }
    const std::string request = "{\"id\":" + std::to_string(++id) + ",\"verb\":\"master\",\"gain\":1}\n";
    const auto start = std::chrono::steady_clock::now();
    connection.send(request);
    const std::string reply = connection.readReply();
    milliseconds.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (reply.find("\"applied\":true") == std::string::npos) {
      state.SkipWithError(("unexpected reply: " + reply).c_str());
      break;
    }
  }
  std::sort(milliseconds.begin(), milliseconds.end());
  state.counters["p50_ms"] = percentile(milliseconds, 0.50);
  state.counters["p99_ms"] = percentile(milliseconds, 0.99);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(MasterRoundTrip)->Arg(0)->Arg(1)->Iterations(2000)->UseRealTime()->Unit(benchmark::kMillisecond);

void ClockThroughput(benchmark::State& state) {
  const int batch = static_cast<int>(state.range(0));
  Connection connection(engine().socketPath);
  if (!connection.ok()) {
    state.SkipWithError("cannot connect to the engine");
    return;
  }
  std::string requests;
  for (int i = 0; i < batch; ++i) requests += "{\"id\":" + std::to_string(i + 1) + ",\"verb\":\"clock\"}\n";
  for (auto _ : state) {
    connection.send(requests);
    for (int i = 0; i < batch; ++i) {
      if (connection.readReply().empty()) {
        state.SkipWithError("connection closed");
        return;
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(ClockThroughput)->Arg(1)->Arg(16)->Threads(8)->UseRealTime()->MinTime(2.0);

} // namespace

BENCHMARK_MAIN();
