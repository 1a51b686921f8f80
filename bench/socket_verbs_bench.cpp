// Requests through the real program over its socket, with 512-frame blocks at 48000 Hz (a period
// of 10.67 ms):
// - MasterRoundTrip/silent and MasterRoundTrip/jack (a private JACK server, dummy driver): the
//   acknowledged verb `master` sent at random moments. Its reply waits for the audio thread to
//   take the command at its next block, half a period on average; that wait plus the socket's own
//   round trip is the floor. The floor's socket part is measured in the same run: each `master` is
//   paired with the inline verb `clock` (answered without the audio thread), the two in random
//   order, each after its own random pause of up to one period, so load on the machine falls on
//   both alike. Reported: ours (p50, p99), the floor (half a period + the clock round trip's p50;
//   0.99 of a period + its p99), the ratios, and the goal (p50 <= half a period + 0.6 ms, p99 <= a
//   period + 1.5 ms; goal_met 1 when both hold).
// - ClockThroughput: the inline verb `clock` from 8 connections at once, each sending a batch of
//   requests and reading their replies; items_per_second is replies per second over all eight.

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine_process.h"

namespace {

constexpr double kPeriodMs = 512 * 1000.0 / 48000;

bench::EngineProcess& silentEngine() {
  static bench::EngineProcess instance({"--backend", "silent", "--buffer-frames", "512"});
  return instance;
}

// One request and its reply; the round trip in ms, or a negative value when the reply is not
// what `expect` says.
double roundTrip(bench::Connection& connection, const std::string& request, const char* expect) {
  const auto start = std::chrono::steady_clock::now();
  connection.send(request);
  const std::string reply = connection.readReply();
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  return reply.find(expect) == std::string::npos ? -1.0 : ms;
}

void measureRoundTrips(benchmark::State& state, const std::string& socketPath) {
  bench::Connection connection(socketPath);
  if (!connection.ok()) {
    state.SkipWithError("cannot connect to the engine");
    return;
  }
  std::mt19937 random(12345);
  std::uniform_real_distribution<double> pauseMs(0.0, kPeriodMs);
  std::bernoulli_distribution masterFirst(0.5);
  std::vector<double> master;
  std::vector<double> clock;
  int id = 0;
  for (auto _ : state) {
    const bool first = masterFirst(random);
    for (int turn = 0; turn < 2; ++turn) {
      std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(pauseMs(random)));
      const bool isMaster = (turn == 0) == first;
      const std::string request = "{\"id\":" + std::to_string(++id) +
                                  (isMaster ? ",\"verb\":\"master\",\"gain\":1}\n" : ",\"verb\":\"clock\"}\n");
      const double ms = roundTrip(connection, request, isMaster ? "\"applied\":true" : "\"ok\":true");
      if (ms < 0) {
        state.SkipWithError("unexpected reply");
        return;
      }
      (isMaster ? master : clock).push_back(ms);
    }
  }
  const double p50 = bench::percentile(master, 0.50);
  const double p99 = bench::percentile(master, 0.99);
  const double floor50 = kPeriodMs / 2 + bench::percentile(clock, 0.50);
  const double floor99 = kPeriodMs * 0.99 + bench::percentile(clock, 0.99);
  state.counters["ours_p50_ms"] = p50;
  state.counters["floor_p50_ms"] = floor50;
  state.counters["ratio_p50"] = p50 / floor50;
  state.counters["ours_p99_ms"] = p99;
  state.counters["floor_p99_ms"] = floor99;
  state.counters["ratio_p99"] = p99 / floor99;
  state.counters["goal_p50_ms"] = kPeriodMs / 2 + 0.6;
  state.counters["goal_p99_ms"] = kPeriodMs + 1.5;
  state.counters["goal_met"] = p50 <= kPeriodMs / 2 + 0.6 && p99 <= kPeriodMs + 1.5 ? 1 : 0;
}

void MasterRoundTripSilent(benchmark::State& state) {
  measureRoundTrips(state, silentEngine().socketPath);
}
BENCHMARK(MasterRoundTripSilent)->Name("MasterRoundTrip/silent")->Iterations(1000)->UseRealTime()->Unit(benchmark::kMillisecond);

void MasterRoundTripJack(benchmark::State& state) {
  bench::JackServer server;
  if (!server.ready()) {
    state.SkipWithError(("no JACK server: " + server.why()).c_str());
    return;
  }
  bench::EngineProcess engine({"--backend", "jack", "--buffer-frames", "512"}, server.environment());
  if (!engine.ok()) {
    state.SkipWithError("the engine did not start on JACK");
    return;
  }
  measureRoundTrips(state, engine.socketPath);
}
BENCHMARK(MasterRoundTripJack)->Name("MasterRoundTrip/jack")->Iterations(1000)->UseRealTime()->Unit(benchmark::kMillisecond);

void ClockThroughput(benchmark::State& state) {
  const int batch = static_cast<int>(state.range(0));
  bench::Connection connection(silentEngine().socketPath);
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
