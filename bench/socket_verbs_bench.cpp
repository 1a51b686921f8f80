// Requests through the real program over its socket, with 512-frame blocks at 48000 Hz (a period
// of 10.67 ms):
// - MasterRoundTrip/silent and MasterRoundTrip/jack (a private JACK server, dummy driver): the
//   acknowledged verb `master` sent at moments spread evenly over the period (each one a set time
//   after the reply of an unmeasured `master`, which arrives just after a block), in random order.
//   Its reply waits for the audio thread to take the command at its next block, half a period on
//   average; that wait plus the socket's own round trip is the floor. The floor's socket part is
//   measured in the same run: each measured `master` is followed, after a random pause of up to
//   one period, by the inline verb `clock` (answered without the audio thread), so load on the
//   machine falls on both alike. Reported: ours (p50, p99), the floor (half a period + the clock round trip's p50;
//   0.99 of a period + its p99), the ratios, and the goal (p50 <= half a period + 0.6 ms, p99 <= a
//   period + 1.5 ms; goal_met 1 when both hold).
// - ClockThroughput: the inline verb `clock` from 8 connections at once, each sending a batch of
//   requests and reading their replies; items_per_second is replies per second over all eight.
// - CachedStart/plain and CachedStart/metadata: 200 starts of one prepared cue of a 60-second
//   stereo FLAC file held in the decoded cache, each replacing the last voice; the round trip of
//   each start, p50 and p99. The start waits for the audio thread's next block like `master` does.
//   In the metadata variant the file's permissions change before every start (chmod, nothing
//   that changes its content): a start must still play the resident copy without reading the file.

#include <benchmark/benchmark.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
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
  // The moments, as offsets after a block: one per iteration, spread evenly over the period and
  // taken in random order, so that the median reflects the engine rather than where a thousand
  // random draws happened to fall (drawn at random, the median's own spread is about 0.17 ms).
  const auto iterations = static_cast<size_t>(state.max_iterations);
  std::vector<double> offsets(iterations);
  for (size_t i = 0; i < iterations; ++i) offsets[i] = (static_cast<double>(i) + 0.5) * kPeriodMs / static_cast<double>(iterations);
  std::mt19937 random(12345);
  std::shuffle(offsets.begin(), offsets.end(), random);
  std::uniform_real_distribution<double> pauseMs(0.0, kPeriodMs);
  std::vector<double> master;
  std::vector<double> clock;
  size_t turn = 0;
  int id = 0;
  auto request = [&](bool isMaster) {
    const std::string line = "{\"id\":" + std::to_string(++id) +
                             (isMaster ? ",\"verb\":\"master\",\"gain\":1}\n" : ",\"verb\":\"clock\"}\n");
    return roundTrip(connection, line, isMaster ? "\"applied\":true" : "\"ok\":true");
  };
  for (auto _ : state) {
    // An unmeasured master: its reply comes just after a block, which fixes the phase.
    if (request(true) < 0) {
      state.SkipWithError("unexpected reply");
      return;
    }
    const auto blockSeen = std::chrono::steady_clock::now();
    std::this_thread::sleep_until(blockSeen + std::chrono::duration<double, std::milli>(offsets[turn++ % iterations]));
    const double ours = request(true);
    // The inline verb, after its own random pause, under the same load.
    std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(pauseMs(random)));
    const double inlineMs = request(false);
    if (ours < 0 || inlineMs < 0) {
      state.SkipWithError("unexpected reply");
      return;
    }
    master.push_back(ours);
    clock.push_back(inlineMs);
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

// A 60-second stereo FLAC file of a tone in its own folder, made by ffmpeg; removed with the folder.
class ToneFile {
public:
  ToneFile() {
    char pattern[] = "/tmp/ostrel-bench-media-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) std::abort();
    folder = pattern;
    path = folder + "/tone.flac";
    const std::string command = "ffmpeg -nostdin -v error -y -f lavfi "
                                "-i 'sine=frequency=440:sample_rate=48000:duration=60' -ac 2 -c:a flac '" +
                                path + "'";
    made = std::system(command.c_str()) == 0;
  }
  ~ToneFile() { std::system(("rm -rf '" + folder + "'").c_str()); }
  ToneFile(const ToneFile&) = delete;
  ToneFile& operator=(const ToneFile&) = delete;

  std::string folder;
  std::string path;
  bool made = false;
};

void CachedStart(benchmark::State& state) {
  const bool touchMetadata = state.range(0) != 0;
  ToneFile file;
  if (!file.made) {
    state.SkipWithError("ffmpeg could not make the media file");
    return;
  }
  bench::Connection connection(silentEngine().socketPath);
  if (!connection.ok()) {
    state.SkipWithError("cannot connect to the engine");
    return;
  }
  int id = 0;
  connection.send("{\"id\":" + std::to_string(++id) + ",\"verb\":\"prepare\",\"cueId\":\"tone\",\"filePath\":\"" +
                  file.path + "\"}\n");
  const std::string prepared = connection.readReply();
  if (prepared.find("\"streaming\":false") == std::string::npos) {
    state.SkipWithError(("the file was not cached: " + prepared).c_str());
    return;
  }
  std::vector<double> starts;
  for (auto _ : state) {
    if (touchMetadata) ::chmod(file.path.c_str(), (starts.size() % 2 == 0) ? 0600 : 0644);
    const std::string line =
        "{\"id\":" + std::to_string(++id) + ",\"verb\":\"start\",\"cueId\":\"tone\",\"options\":{}}\n";
    const auto begin = std::chrono::steady_clock::now();
    connection.send(line);
    const std::string reply = connection.readReply();
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count();
    if (reply.find("\"ok\":true") == std::string::npos) {
      state.SkipWithError(("a start failed: " + reply).c_str());
      return;
    }
    starts.push_back(ms);
  }
  connection.send("{\"id\":" + std::to_string(++id) + ",\"verb\":\"stopAll\"}\n");
  connection.readReply();
  state.counters["p50_ms"] = bench::percentile(starts, 0.50);
  state.counters["p99_ms"] = bench::percentile(starts, 0.99);
}
BENCHMARK(CachedStart)->Name("CachedStart/plain")->Arg(0)->Iterations(200)->UseRealTime()->Unit(
    benchmark::kMillisecond);
BENCHMARK(CachedStart)->Name("CachedStart/metadata")->Arg(1)->Iterations(200)->UseRealTime()->Unit(
    benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
