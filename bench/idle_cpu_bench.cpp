// CPU of an idle engine: the program in socket mode on the silent backend with 512-frame blocks and
// one idle client connected, measured over 10 s after 2 s of settling. Every thread's time on the
// CPU comes from /proc/PID/task/*/schedstat (nanoseconds) and its wake-ups from the context switch
// counts in /proc/PID/task/*/status, read before and after.
// Reported: ours (percent of one core, all threads together), the floor (the silent clock thread
// alone, the one that wakes once per block: it must render every block whatever else happens), the
// ratio, the goal (1 %; goal_met 1 when it holds), and wake-ups per second of the whole process and
// of every thread but the clock.

#include <benchmark/benchmark.h>

#include <cmath>
#include <dirent.h>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "engine_process.h"

namespace {

constexpr double kBlocksPerSecond = 48000.0 / 512;

struct ThreadTimes {
  double cpuNs = 0;
  double switches = 0;  // voluntary and involuntary context switches
};

std::map<int, ThreadTimes> readThreads(pid_t pid) {
  std::map<int, ThreadTimes> out;
  const std::string base = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = ::opendir(base.c_str());
  if (dir == nullptr) return out;
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const int tid = std::atoi(entry->d_name);
    ThreadTimes times;
    std::ifstream(base + "/" + entry->d_name + "/schedstat") >> times.cpuNs;
    std::ifstream status(base + "/" + entry->d_name + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.find("ctxt_switches:") == std::string::npos) continue;
      std::istringstream fields(line.substr(line.find(':') + 1));
      double n = 0;
      fields >> n;
      times.switches += n;
    }
    out[tid] = times;
  }
  ::closedir(dir);
  return out;
}

void IdleEngineCpu(benchmark::State& state) {
  bench::EngineProcess engine({"--backend", "silent", "--buffer-frames", "512"});
  if (!engine.ok()) {
    state.SkipWithError("the engine did not start");
    return;
  }
  constexpr double kSeconds = 10.0;
  for (auto _ : state) {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const auto before = readThreads(engine.pid());
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(kSeconds));
    const auto after = readThreads(engine.pid());
    const double elapsedNs = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();

    double totalNs = 0;
    double totalSwitches = 0;
    double clockNs = 0;
    double clockSwitches = 0;
    double clockDistance = 1e300;
    for (const auto& [tid, end] : after) {
      const auto found = before.find(tid);
      const ThreadTimes begin = found == before.end() ? ThreadTimes{} : found->second;
      const double ns = end.cpuNs - begin.cpuNs;
      const double switches = end.switches - begin.switches;
      totalNs += ns;
      totalSwitches += switches;
      // The clock thread wakes once per block.
      const double distance = std::fabs(switches * 1e9 / elapsedNs - kBlocksPerSecond);
      if (distance < clockDistance) {
        clockDistance = distance;
        clockNs = ns;
        clockSwitches = switches;
      }
    }
    const double ours = 100.0 * totalNs / elapsedNs;
    const double floor = 100.0 * clockNs / elapsedNs;
    state.counters["ours_pct_core"] = ours;
    state.counters["floor_pct_core"] = floor;
    state.counters["ratio"] = floor > 0 ? ours / floor : 0;
    state.counters["goal_pct_core"] = 1.0;
    state.counters["goal_met"] = ours <= 1.0 ? 1 : 0;
    state.counters["wakeups_per_s"] = totalSwitches * 1e9 / elapsedNs;
    state.counters["other_wakeups_per_s"] = (totalSwitches - clockSwitches) * 1e9 / elapsedNs;
  }
}
BENCHMARK(IdleEngineCpu)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

} // namespace

BENCHMARK_MAIN();
