// Event delivery to a healthy client while other clients never read, through the real program on
// the silent backend. Each iteration first makes the argument's number of clients stuck (each asks
// for far more replies than its socket holds and reads none), then the healthy client sends ten
// `panic` requests at once; the time measured runs from that write to the arrival of the tenth
// panic event. The figure must not grow with the number of stuck clients. The stuck clients are
// closed after each iteration, before the server would drop them for not reading.

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine_process.h"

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

} // namespace

BENCHMARK_MAIN();
