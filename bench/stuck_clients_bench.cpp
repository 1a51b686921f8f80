// What hostile or busy clients cost a healthy one, through the real program on the silent backend.
// - LastEventWithStuckClients: event delivery to a healthy client while other clients never read.
//   Each iteration first makes the argument's number of clients stuck (each asks for far more
//   replies than its socket holds and reads none), then the healthy client sends ten `panic`
//   requests at once; the time measured runs from that write to the arrival of the tenth panic
//   event. The figure must not grow with the number of stuck clients. The stuck clients are closed
//   after each iteration, before the server would drop them for not reading.
// - BigLines/<clients>/<lines>/<shape>: each of the clients sends its lines of 4 MiB less one byte
//   (a `clock` request padded by an array of 2.1 million zeros, shape 0, or by one long string,
//   shape 1) at once and reads their replies, while another client sends a `clock` request every
//   5 ms. Reported: the engine's peak resident memory (and its resident memory before), that
//   client's `clock` latencies from when each was due (p50, p99, max) and the time until every big
//   line was answered. One fresh engine per run, so the peak is this run's. The row without clients
//   is the baseline: the same `clock` requests for a second on an idle engine.
// - FileWorkBehindABacklog: one client queues 200 `onsets` scans of a 10-second file (each with
//   its own sensitivity, so none is answered from the result cache), then another client asks for
//   the `waveform` of a 0.2-second file; the time measured is that client's wait for its reply.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "common/wav_writer.h"
#include "engine_process.h"
#include "tests/support/music_material.h"

namespace {

using bench::Connection;

bench::EngineProcess& silentEngine() {
  static bench::EngineProcess instance({"--backend", "silent", "--buffer-frames", "512"});
  return instance;
}

std::string repeated(const std::string& line, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += line;
  return out;
}

void LastEventWithStuckClients(benchmark::State& state) {
  const int stuckCount = static_cast<int>(state.range(0));
  Connection healthy(silentEngine().socketPath);
  if (!healthy.ok()) {
    state.SkipWithError("cannot connect to the engine");
    return;
  }
  const std::string flood = repeated("{\"id\":1,\"verb\":\"info\"}\n", 1000);
  const std::string panics = repeated("{\"id\":2,\"verb\":\"panic\"}\n", 10);
  for (auto _ : state) {
    std::vector<std::unique_ptr<Connection>> stuck;
    for (int i = 0; i < stuckCount; ++i) {
      stuck.push_back(std::make_unique<Connection>(silentEngine().socketPath));
      stuck.back()->send(flood);
    }
    // Time for their replies to fill their sockets.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    const auto start = std::chrono::steady_clock::now();
    healthy.send(panics);
    int events = 0;
    while (events < 10) {
      const std::string line = healthy.readLine();
      if (line.empty()) {
        state.SkipWithError("connection closed");
        return;
      }
      if (line.find("\"type\":\"panic\"") != std::string::npos) ++events;
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    stuck.clear();
    // Let the server notice the closed connections before the next round.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}
BENCHMARK(LastEventWithStuckClients)
    ->Arg(0)->Arg(5)->Arg(20)
    ->Iterations(20)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// A line of /proc/<pid>/status in MB (VmHWM: the peak resident size; VmRSS: now).
double statusMb(pid_t pid, const std::string& key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::atof(line.c_str() + key.size() + 1) / 1024.0;
  }
  return -1.0;
}

// A `clock` request of 4 MiB less one byte (the longest line the server takes is 4 MiB), padded by
// an undeclared key: an array of zeros or one string.
std::string bigClockLine(bool array) {
  constexpr size_t kBytes = 4 * 1024 * 1024 - 1;
  std::string line = R"({"id":1,"verb":"clock","pad":)";
  line.reserve(kBytes + 1);
  if (array) {
    line += "[0";
    while (line.size() + 4 <= kBytes) line += ",0";
    line.append(kBytes - 2 - line.size(), ' ');
    line += "]}";
  } else {
    line += '"';
    line.append(kBytes - 2 - line.size(), 'x');
    line += "\"}";
  }
  return line + "\n";
}

void BigLines(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  const int lines = static_cast<int>(state.range(1));
  const std::string big = bigClockLine(state.range(2) == 0);
  for (auto _ : state) {
    bench::EngineProcess engine({"--backend", "silent"});
    if (!engine.ok()) {
      state.SkipWithError("the engine did not start");
      return;
    }
    std::vector<std::unique_ptr<Connection>> senders;
    for (int i = 0; i < clients; ++i) senders.push_back(std::make_unique<Connection>(engine.socketPath));
    const double idleMb = statusMb(engine.pid(), "VmRSS");
    std::atomic<int> busy{clients};
    std::atomic<int> unanswered{0};
    const auto start = std::chrono::steady_clock::now();
    double answeredSeconds = 0;
    std::vector<std::thread> threads;
    for (auto& sender : senders) {
      threads.emplace_back([&, connection = sender.get()] {
        std::string batch;
        for (int l = 0; l < lines; ++l) batch += big;
        connection->send(batch);
        for (int l = 0; l < lines; ++l) {
          if (connection->readReply().empty()) ++unanswered;
        }
        if (--busy == 0) {
          answeredSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        }
      });
    }
    // One `clock` due every 5 ms; each is timed from when it was due, so a stall counts for every
    // request it held up, not just the one that met it.
    std::vector<double> clockMs;
    Connection& observer = engine.keptConnection();
    // Without big lines (the baseline row) the clock requests run for a second.
    const auto baselineEnd = start + std::chrono::seconds(1);
    for (int id = 1; clients > 0 ? busy.load() > 0 : std::chrono::steady_clock::now() < baselineEnd; ++id) {
      const auto due = start + id * std::chrono::milliseconds(5);
      std::this_thread::sleep_until(due);
      observer.send("{\"id\":" + std::to_string(id) + ",\"verb\":\"clock\"}\n");
      if (observer.readReply().empty()) break;
      clockMs.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - due).count());
    }
    for (std::thread& t : threads) t.join();
    state.counters["peak_MB"] = statusMb(engine.pid(), "VmHWM");
    state.counters["idle_MB"] = idleMb;
    state.counters["clock_p50_ms"] = bench::percentile(clockMs, 0.50);
    state.counters["clock_p99_ms"] = bench::percentile(clockMs, 0.99);
    state.counters["clock_max_ms"] = bench::percentile(clockMs, 1.0);
    state.counters["answered_s"] = answeredSeconds;
    state.counters["unanswered"] = unanswered.load();
  }
}
BENCHMARK(BigLines)
    ->ArgNames({"clients", "lines", "shape"})
    ->Args({0, 0, 0})
    ->Args({1, 10, 0})->Args({8, 3, 0})->Args({31, 1, 0})
    ->Args({1, 10, 1})->Args({8, 3, 1})->Args({31, 1, 1})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// A stereo 48 kHz WAV of music-like material, removed when the benchmark ends.
class MusicFile {
public:
  explicit MusicFile(double seconds) {
    char pattern[] = "/tmp/ostrel-bench-music-XXXXXX";
    const int fd = ::mkstemp(pattern);
    if (fd >= 0) ::close(fd);
    path = pattern;
    const auto samples = ku::test::musicLikeSignal(48000, 2, seconds, 3);
    ku::WavWriter writer;
    std::string error;
    if (!writer.open(path, 48000, 2, error) || !writer.writeFrames(samples.data(), static_cast<int64_t>(samples.size() / 2))) {
      std::fprintf(stderr, "cannot write %s: %s\n", path.c_str(), error.c_str());
      std::exit(1);
    }
    writer.finalize();
  }
  ~MusicFile() { std::remove(path.c_str()); }
  std::string path;
};

void FileWorkBehindABacklog(benchmark::State& state) {
  constexpr int kBacklog = 200;
  const MusicFile longFile(10.0);
  const MusicFile shortFile(0.2);
  bench::EngineProcess engine({"--backend", "silent"});
  if (!engine.ok()) {
    state.SkipWithError("the engine did not start");
    return;
  }
  Connection& waiting = engine.keptConnection();
  int round = 0;
  double backlogSeconds = 0;
  for (auto _ : state) {
    ++round;
    Connection busy(engine.socketPath);
    std::string batch;
    for (int i = 0; i < kBacklog; ++i) {
      const double sensitivity = 1.0 + (round * kBacklog + i) * 0.001;
      batch += "{\"id\":" + std::to_string(i + 1) + R"(,"verb":"onsets","sensitivity":)" +
               std::to_string(sensitivity) + R"(,"filePath":")" + longFile.path + "\"}\n";
    }
    const auto backlogStart = std::chrono::steady_clock::now();
    busy.send(batch);
    // The busy client reads its replies as they come, so that it is never dropped for not reading.
    bool busyClosed = false;
    std::thread busyReader([&] {
      for (int i = 0; i < kBacklog && !busyClosed; ++i) busyClosed = busy.readReply().empty();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the backlog is queued
    const auto start = std::chrono::steady_clock::now();
    waiting.send(R"({"id":1,"verb":"waveform","points":)" + std::to_string(100 + round) + R"(,"filePath":")" +
                 shortFile.path + "\"}\n");
    const std::string reply = waiting.readReply();
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    busyReader.join();
    backlogSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - backlogStart).count();
    if (reply.find("\"ok\":true") == std::string::npos || busyClosed) {
      state.SkipWithError(busyClosed ? "the busy client's connection closed" : "the waveform failed");
      return;
    }
  }
  state.counters["scan_ms"] = backlogSeconds * 1000.0 / (round * kBacklog);
}
BENCHMARK(FileWorkBehindABacklog)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
