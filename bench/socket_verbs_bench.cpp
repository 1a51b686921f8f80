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
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine_socket.h"

namespace {

using ku::bench::Connection;

double percentile(std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0.0;
  const size_t index = std::min(sorted.size() - 1, static_cast<size_t>(p * static_cast<double>(sorted.size())));
  return sorted[index];
}

void MasterRoundTrip(benchmark::State& state) {
  Connection connection(ku::bench::sharedEngine().socketPath);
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
  Connection connection(ku::bench::sharedEngine().socketPath);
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
