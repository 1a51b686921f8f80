// How well our own clocks keep pace, over OSTREL_PACE_SECONDS (20 by default) each:
//  - devicePace/jack, /pulseaudio, /alsa: the frames our playback stream rendered against the frames
//    a capture stream delivered in the same time from the server's own clock (JACK: the "system"
//    capture ports; PulseAudio: the monitor of the sink we play into; ALSA: its default device is
//    the PulseAudio plugin, through a private configuration unless ALSA_CONFIG_PATH names one, heard
//    on that sink's monitor). The ratio is 1 when we keep pace. Then dropouts: for as long again, a
//    render is made 150 ms late every two seconds ("injected"); "dropouts_counted" is what the
//    server reported (the stream's xruns), "dropouts_heard" the silences of 5 ms or more that the
//    listener found in the tone (-1 on JACK, whose dummy driver captures no loopback). Needs
//    running servers (JACK_DEFAULT_SERVER, PULSE_SERVER); a server that does not connect skips its
//    benchmark.
//  - engineDropouts/jack, /pulseaudio, /alsa: the program itself held now and then under a looping
//    tone: the dropouts info counts against those heard on the sink (see the function).
//  - silentPace: the program on the silent backend, its clock against the steady clock.
//  - testOutputTee: the program on the silent backend with a test output running 1000 ppm fast and
//    a looping tone patched to it: the silent gaps in the output's tee file once the tone is
//    flowing, and the output's drift estimate (it should settle near +1000 ppm).
//  - clockLateness: how late a thread that asks for real-time scheduling as the clock threads do
//    wakes for each 512-frame period.
// The clock threads ask for real-time scheduling; "realtime" counts those that got it. Run it on a
// quiet machine and beside a parallel build, each with and without real-time scheduling (as root:
// `setpriv --bounding-set=-sys_nice --inh-caps=-sys_nice bench_device_pace` takes it away).

#include <benchmark/benchmark.h>

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "common/clock.h"
#include "common/threads.h"
#include "common/wav_writer.h"
#include "devices/test_device_clock.h"
#include "backend/backend_context.h"
#include "backend/capture_device.h"
#include "backend/playback_device.h"
#include "engine_process.h"

namespace {

using namespace std::chrono_literals;

double paceSeconds() {
  const char* text = std::getenv("OSTREL_PACE_SECONDS");
  const double seconds = text != nullptr ? std::atof(text) : 20.0;
  return seconds > 0 ? seconds : 20.0;
}

// Threads of process `pid` (0: this one) named `name` that run first-in first-out.
int realtimeThreads(pid_t pid, const std::string& name) {
  const std::string folder = "/proc/" + (pid == 0 ? std::string("self") : std::to_string(pid)) + "/task";
  int count = 0;
  DIR* tasks = opendir(folder.c_str());
  if (tasks == nullptr) return 0;
  while (const dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    std::string comm;
    std::getline(std::ifstream(folder + "/" + entry->d_name + "/comm"), comm);
    const int policy = sched_getscheduler(std::atoi(entry->d_name));
    if (comm == name && policy >= 0 && (policy & ~SCHED_RESET_ON_FORK) == SCHED_FIFO) ++count;
  }
  closedir(tasks);
  return count;
}

// A render this late every so often, while `injecting`: a dropout the server should report.
constexpr double kInjectedStallMs = 150.0;
constexpr int64_t kInjectEveryFrames = 2 * 48000;

struct Frames {
  std::atomic<int64_t> count{0};
  std::atomic<bool> injecting{false};
  std::atomic<int> injected{0};
  int64_t nextStall = 0;  // render thread only
  double phase = 0.0;     // render thread only
  // Capture thread only: the silent frames so far in a row, and whether sound came yet.
  int64_t silentRun = 0;
  bool sounded = false;
  int64_t shortestGap = 240;  // 5 ms at 48 kHz; set from the capture rate
  std::atomic<int> gaps{0};   // silent runs of shortestGap or more between sounds: dropouts heard
};

// Never an exact zero: the only silence the listener hears is what the server inserts.
void render(void* user, float* out, int32_t frames) {
  auto& played = *static_cast<Frames*>(user);
  for (int32_t i = 0; i < frames; ++i) {
    const auto value = static_cast<float>(0.25 + 0.1 * std::sin(played.phase));
    played.phase = std::fmod(played.phase + 2 * M_PI * 440.0 / 48000.0, 2 * M_PI);
    out[2 * i] = out[2 * i + 1] = value;
  }
  const int64_t total = played.count.fetch_add(frames, std::memory_order_relaxed) + frames;
  if (!played.injecting.load(std::memory_order_relaxed)) {
    played.nextStall = total + kInjectEveryFrames;
  } else if (total >= played.nextStall) {
    played.nextStall = total + kInjectEveryFrames;
    played.injected.fetch_add(1, std::memory_order_relaxed);
    std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(kInjectedStallMs));
  }
}

void capture(void* user, const float* in, int32_t frames) {
  auto& heard = *static_cast<Frames*>(user);
  heard.count.fetch_add(frames, std::memory_order_relaxed);
  for (int32_t i = 0; i < frames; ++i) {
    if (in[2 * i] == 0.0f && in[2 * i + 1] == 0.0f) {
      ++heard.silentRun;
      continue;
    }
    if (heard.sounded && heard.silentRun >= heard.shortestGap) heard.gaps.fetch_add(1, std::memory_order_relaxed);
    heard.sounded = true;
    heard.silentRun = 0;
  }
}

// ALSA's default device as the PulseAudio plugin, unless the caller chose a configuration. The
// file stays for the program's life (alsa-lib may read it again) and goes with it.
void useAlsaOnPulse() {
  if (std::getenv("ALSA_CONFIG_PATH") != nullptr) return;
  static const struct Configuration {
    std::string path = "/tmp/ostrel-pace-asound-" + std::to_string(::getpid()) + ".conf";
    Configuration() {
      std::ofstream(path) << "</usr/share/alsa/alsa.conf>\npcm.!default { type pulse }\nctl.!default { type pulse }\n";
    }
    ~Configuration() { ::unlink(path.c_str()); }
  } configuration;
  ::setenv("ALSA_CONFIG_PATH", configuration.path.c_str(), 1);
}

void devicePace(benchmark::State& state, ku::AudioBackend backend) {
  // What ALSA plays is heard on the PulseAudio server behind its plugin.
  const ku::AudioBackend heardOn = backend == ku::AudioBackend::Alsa ? ku::AudioBackend::PulseAudio : backend;
  if (backend == ku::AudioBackend::Alsa) useAlsaOnPulse();
  std::string error;
  auto context = ku::BackendContext::connect(backend, error);
  auto listening = heardOn == backend ? nullptr : ku::BackendContext::connect(heardOn, error);
  ku::BackendContext* listenContext = heardOn == backend ? context.get() : listening.get();
  if (!context || listenContext == nullptr) {
    state.SkipWithError(("no server: " + error).c_str());
    return;
  }
  std::vector<ku::AudioDeviceInfo> sinks;
  listenContext->listDevices(ku::DeviceAim::Playback, sinks, error);
  std::string sink;
  for (const ku::AudioDeviceInfo& info : sinks) {
    if (info.isDefault) sink = info.id;
  }
  Frames played;
  Frames heard;
  std::atomic<uint64_t> xruns{0};
  ku::PlaybackConfig out;
  out.deviceId = backend == ku::AudioBackend::PulseAudio ? sink : std::string();
  out.channels = 2;
  out.render = render;
  out.user = &played;
  out.xruns = &xruns;
  ku::CaptureConfig in;
  in.deviceId = heardOn == ku::AudioBackend::PulseAudio ? sink + ".monitor" : std::string();
  in.capture = capture;
  in.user = &heard;
  in.channels = 2;
  std::unique_ptr<ku::PlaybackDevice> playback;
  std::unique_ptr<ku::CaptureDevice> listener;
  if (ku::PlaybackDevice::open(*context, out, playback, error) != ku::OpenResult::Opened ||
      ku::CaptureDevice::open(*listenContext, in, listener, error) != ku::OpenResult::Opened ||
      !playback->start(error) || !listener->start(error)) {
    state.SkipWithError(("cannot open: " + error).c_str());
    return;
  }
  heard.shortestGap = std::max(1, listener->figures().sampleRate / 200);
  std::this_thread::sleep_for(2s);  // past the servers' start-up bursts
  double ratio = 0.0;
  for (auto _ : state) {
    const int64_t played0 = played.count.load();
    const int64_t heard0 = heard.count.load();
    std::this_thread::sleep_for(std::chrono::duration<double>(paceSeconds()));
    const auto rendered = static_cast<double>(played.count.load() - played0);
    const auto clock = static_cast<double>(heard.count.load() - heard0);
    ratio = clock > 0 ? rendered / clock : 0.0;
  }
  // Dropouts: renders made late on purpose, against what the server reported and what the
  // listener heard.
  const uint64_t xruns0 = xruns.load();
  const int gaps0 = heard.gaps.load();
  played.injecting.store(true);
  std::this_thread::sleep_for(std::chrono::duration<double>(paceSeconds()));
  played.injecting.store(false);
  std::this_thread::sleep_for(1s);  // the last reports and sounds arrive
  state.counters["injected"] = played.injected.load();
  state.counters["dropouts_counted"] = static_cast<double>(xruns.load() - xruns0);
  // JACK's dummy driver captures silence, not what we play: nothing to hear there.
  state.counters["dropouts_heard"] = heardOn == ku::AudioBackend::Jack ? -1.0 : heard.gaps.load() - gaps0;
  state.counters["ratio"] = ratio;
  state.counters["deviation_ppm"] = (ratio - 1.0) * 1e6;
  state.counters["rate"] = playback->figures().sampleRate;
  state.counters["period"] = playback->figures().periodFrames;
  state.counters["server_xruns"] = static_cast<double>(xruns.load());
  state.counters["realtime"] = realtimeThreads(0, "ostrel-alsa");
}

BENCHMARK_CAPTURE(devicePace, jack, ku::AudioBackend::Jack)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK_CAPTURE(devicePace, pulseaudio, ku::AudioBackend::PulseAudio)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(devicePace, alsa, ku::AudioBackend::Alsa)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

double number(const std::string& reply, const std::string& key) {
  const size_t at = reply.find("\"" + key + "\":");
  return at == std::string::npos ? std::nan("") : std::atof(reply.c_str() + at + key.size() + 3);
}

std::string request(bench::Connection& connection, const std::string& line) {
  connection.send(line + "\n");
  return connection.readReply();
}

// One second of a tone that never crosses zero, whole cycles so that an endless loop is seamless.
void writeTone(const std::string& path) {
  std::vector<float> samples(2 * 48000);
  for (size_t f = 0; f < 48000; ++f) {
    samples[2 * f] = samples[2 * f + 1] = static_cast<float>(0.25 + 0.1 * std::sin(2 * M_PI * 440.0 * f / 48000.0));
  }
  ku::WavWriter writer;
  std::string error;
  writer.open(path, 48000, 2, error);
  writer.writeFrames(samples.data(), 48000);
  writer.finalize();
}

// The program playing a looping tone on a backend, held (SIGSTOP) for 300 ms every two seconds
// for OSTREL_PACE_SECONDS: "held" against the rise of info's xruns ("dropouts_counted") and the
// silences of 5 ms or more heard on the sink's monitor ("dropouts_heard"; -1 on JACK). The figure
// a host reads, against what the audience hears.
void engineDropouts(benchmark::State& state, ku::AudioBackend backend) {
  if (backend == ku::AudioBackend::Alsa) useAlsaOnPulse();
  const ku::AudioBackend heardOn = backend == ku::AudioBackend::Jack ? backend : ku::AudioBackend::PulseAudio;
  std::string error;
  std::unique_ptr<ku::BackendContext> listening;
  std::unique_ptr<ku::CaptureDevice> listener;
  Frames heard;
  if (heardOn == ku::AudioBackend::PulseAudio) {
    listening = ku::BackendContext::connect(heardOn, error);
    std::vector<ku::AudioDeviceInfo> sinks;
    if (listening) listening->listDevices(ku::DeviceAim::Playback, sinks, error);
    std::string sink;
    for (const ku::AudioDeviceInfo& info : sinks) {
      if (info.isDefault) sink = info.id;
    }
    ku::CaptureConfig in;
    in.deviceId = sink + ".monitor";
    in.capture = capture;
    in.user = &heard;
    in.channels = 2;
    if (!listening || ku::CaptureDevice::open(*listening, in, listener, error) != ku::OpenResult::Opened ||
        !listener->start(error)) {
      state.SkipWithError(("no listener: " + error).c_str());
      return;
    }
    heard.shortestGap = std::max(1, listener->figures().sampleRate / 200);
  }
  char pattern[] = "/tmp/ostrel-drops-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) std::abort();
  const std::string folder = pattern;
  writeTone(folder + "/tone.wav");
  int held = 0;
  double counted = 0.0;
  {
    bench::EngineProcess engine({"--backend", ku::audioBackendText(backend)});
    bench::Connection connection(engine.socketPath);
    if (!engine.ok() || !connection.ok()) {
      state.SkipWithError("the program did not start");
      return;
    }
    request(connection, R"({"id":1,"verb":"prepare","cueId":"tone","filePath":")" + folder + "/tone.wav\"}");
    request(connection, R"({"id":2,"verb":"start","cueId":"tone","options":{"loopCount":-1}})");
    std::this_thread::sleep_for(3s);  // past the servers' start-up bursts
    const double xruns0 = number(request(connection, R"({"id":3,"verb":"info"})"), "xruns");
    const int gaps0 = heard.gaps.load();
    for (auto _ : state) {
      for (const double start = ku::steadyNowMs(); ku::steadyNowMs() - start < paceSeconds() * 1000.0; ++held) {
        std::this_thread::sleep_for(1700ms);
        ::kill(engine.pid(), SIGSTOP);
        std::this_thread::sleep_for(300ms);
        ::kill(engine.pid(), SIGCONT);
      }
      std::this_thread::sleep_for(2s);  // the last reports and sounds arrive
    }
    counted = number(request(connection, R"({"id":4,"verb":"info"})"), "xruns") - xruns0;
    state.counters["dropouts_heard"] = listener ? heard.gaps.load() - gaps0 : -1.0;
  }
  std::system(("rm -rf '" + folder + "'").c_str());
  state.counters["held"] = held;
  state.counters["dropouts_counted"] = counted;
}

BENCHMARK_CAPTURE(engineDropouts, jack, ku::AudioBackend::Jack)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK_CAPTURE(engineDropouts, pulseaudio, ku::AudioBackend::PulseAudio)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(engineDropouts, alsa, ku::AudioBackend::Alsa)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

double steadyMs() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The least-squares slope of y over x: a clock read every so often, whose readings step by whole
// blocks, against the steady clock.
double slope(const std::vector<double>& x, const std::vector<double>& y) {
  const auto n = static_cast<double>(x.size());
  double sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    sx += x[i];
    sy += y[i];
    sxx += x[i] * x[i];
    sxy += x[i] * y[i];
  }
  const double d = n * sxx - sx * sx;
  return d != 0 ? (n * sxy - sx * sy) / d : 0.0;
}

void silentPace(benchmark::State& state) {
  bench::EngineProcess engine({"--backend", "silent"});
  bench::Connection connection(engine.socketPath);
  if (!engine.ok() || !connection.ok()) {
    state.SkipWithError("the program did not start");
    return;
  }
  std::this_thread::sleep_for(1s);
  double ratio = 0.0;
  for (auto _ : state) {
    std::vector<double> wall;
    std::vector<double> clock;
    for (const double start = steadyMs(); steadyMs() - start < paceSeconds() * 1000.0;) {
      std::this_thread::sleep_for(50ms);
      const double before = steadyMs();
      clock.push_back(number(request(connection, R"({"id":1,"verb":"clock"})"), "clockMs"));
      wall.push_back((before + steadyMs()) / 2);
    }
    ratio = slope(wall, clock);
  }
  state.counters["ratio"] = ratio;
  state.counters["deviation_ppm"] = (ratio - 1.0) * 1e6;
  state.counters["realtime"] = realtimeThreads(engine.pid(), "ostrel-silent");
}
BENCHMARK(silentPace)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The clock threads' own timing: a thread that asks for real-time scheduling as they do and wakes
// every 512 frames at 48 kHz with the test devices' sleep, measuring how late each wake-up comes.
void clockLateness(benchmark::State& state) {
  std::vector<double> lateMs;
  bool granted = false;
  for (auto _ : state) {
    std::atomic<bool> never{false};
    std::thread clock([&] {
      granted = ku::requestRealtimeScheduling();
      const double period = 512.0 / 48000.0;
      const double t0 = ku::steadyNowMs() / 1000.0;
      for (int64_t k = 1; ku::steadyNowMs() / 1000.0 - t0 < paceSeconds(); ++k) {
        const double due = t0 + static_cast<double>(k) * period;
        ku::sleepUntilDue(due, never);
        lateMs.push_back((ku::steadyNowMs() / 1000.0 - due) * 1000.0);
      }
    });
    clock.join();
  }
  state.counters["late_p50_ms"] = bench::percentile(lateMs, 0.5);
  state.counters["late_p99_ms"] = bench::percentile(lateMs, 0.99);
  state.counters["late_max_ms"] = bench::percentile(lateMs, 1.0);
  state.counters["late_over_10ms"] =
      static_cast<double>(std::count_if(lateMs.begin(), lateMs.end(), [](double ms) { return ms > 10.0; }));
  state.counters["realtime"] = granted ? 1 : 0;
}
BENCHMARK(clockLateness)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// Silent runs of at least 5 ms in interleaved stereo, between the first and the last sound.
struct Gaps {
  int count = 0;
  double longestMs = 0.0;
  double firstAtS = 0.0;  // where the first one begins, from the first sound
};

Gaps silentGaps(const std::vector<float>& samples, int32_t rate) {
  const size_t frames = samples.size() / 2;
  auto silent = [&](size_t f) { return samples[2 * f] == 0.0f && samples[2 * f + 1] == 0.0f; };
  size_t first = 0;
  while (first < frames && silent(first)) ++first;
  size_t last = frames;
  while (last > first && silent(last - 1)) --last;
  Gaps gaps;
  const auto shortest = static_cast<size_t>(rate / 200);
  for (size_t f = first; f < last;) {
    size_t end = f;
    while (end < last && silent(end)) ++end;
    if (end - f >= shortest) {
      if (gaps.count++ == 0) gaps.firstAtS = static_cast<double>(f - first) / rate;
      gaps.longestMs = std::max(gaps.longestMs, static_cast<double>(end - f) * 1000.0 / rate);
    }
    f = end + 1;
  }
  return gaps;
}

std::vector<float> readFloatWav(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.size() <= 44) return {};
  std::vector<float> samples((bytes.size() - 44) / sizeof(float));
  std::copy_n(bytes.data() + 44, samples.size() * sizeof(float), reinterpret_cast<char*>(samples.data()));
  return samples;
}

void testOutputTee(benchmark::State& state) {
  char pattern[] = "/tmp/ostrel-pace-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) std::abort();
  const std::string folder = pattern;
  // One second of a 440 Hz tone: whole cycles, so the endless loop is seamless.
  const std::string tone = folder + "/tone.wav";
  {
    std::vector<float> samples(2 * 48000);
    for (size_t f = 0; f < 48000; ++f) {
      samples[2 * f] = samples[2 * f + 1] = static_cast<float>(0.25 * std::sin(2 * M_PI * 440.0 * f / 48000.0));
    }
    ku::WavWriter writer;
    std::string error;
    writer.open(tone, 48000, 2, error);
    writer.writeFrames(samples.data(), 48000);
    writer.finalize();
  }
  std::vector<double> drift;
  std::vector<double> wall;
  std::vector<double> played;
  std::string lastStatus;
  int realtime = 0;
  {
    bench::EngineProcess engine({"--backend", "silent", "--test-outputs", "--capture", folder + "/mix.wav"});
    bench::Connection connection(engine.socketPath);
    if (!engine.ok() || !connection.ok()) {
      state.SkipWithError("the program did not start");
      return;
    }
    request(connection, R"({"id":1,"verb":"outputOpen","device":"test:out-a","skewPpm":1000})");
    request(connection, R"({"id":2,"verb":"patch","slot":0,"outputs":[0,1],"device":"test:out-a"})");
    request(connection, R"({"id":3,"verb":"prepare","cueId":"tone","filePath":")" + tone + "\"}");
    request(connection, R"({"id":4,"verb":"start","cueId":"tone","options":{"patch":0,"loopCount":-1}})");
    for (auto _ : state) {
      const double start = steadyMs();
      while (steadyMs() - start < paceSeconds() * 1000.0) {
        std::this_thread::sleep_for(100ms);
        const double before = steadyMs();
        const std::string status = request(connection, R"({"id":5,"verb":"outputStatus"})");
        wall.push_back((before + steadyMs()) / 2);
        played.push_back(number(status, "playedFrames"));
        lastStatus = status;
        // The second half: the estimate has had time to settle.
        if (steadyMs() - start >= paceSeconds() * 500.0) drift.push_back(number(status, "driftPpm"));
      }
    }
    realtime = realtimeThreads(engine.pid(), "ostrel-silent") + realtimeThreads(engine.pid(), "ostrel-outclock");
    request(connection, R"({"id":6,"verb":"stop","cueId":"tone"})");
  }
  const Gaps gaps = silentGaps(readFloatWav(folder + "/mix.test-out-a.wav"), 48000);
  std::system(("rm -rf '" + folder + "'").c_str());
  // The output's own clock against the steady clock: 1 when it keeps its 1000 ppm fast pace.
  state.counters["output_ratio"] = slope(wall, played) * 1000.0 / (48000.0 * 1.001);
  state.counters["gaps"] = gaps.count;
  state.counters["longest_gap_ms"] = gaps.longestMs;
  state.counters["first_gap_s"] = gaps.firstAtS;
  state.counters["underruns"] = number(lastStatus, "underruns");
  state.counters["resyncs"] = number(lastStatus, "resyncs");
  // The ring's target grows with the lateness it has seen between the two clocks.
  state.counters["target_ms"] = number(lastStatus, "targetMs");
  state.counters["drift_median_ppm"] = bench::percentile(drift, 0.5);
  state.counters["drift_min_ppm"] = bench::percentile(drift, 0.0);
  state.counters["drift_max_ppm"] = bench::percentile(drift, 1.0);
  state.counters["realtime"] = realtime;
}
BENCHMARK(testOutputTee)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
