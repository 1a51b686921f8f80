// Playback pace against the sound server's own clock, over 20 s: the frames our playback stream
// rendered against the frames a capture stream of the same server delivered in the same time
// (JACK: the "system" capture ports; PulseAudio: the monitor of the sink we play into). Both are
// driven by the server's clock, so their ratio is 1 when we keep pace. Needs running servers
// (JACK_DEFAULT_SERVER, PULSE_SERVER); a server that does not connect skips its benchmark.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/backend/backend_context.h"
#include "engine/backend/capture_device.h"
#include "engine/backend/playback_device.h"

namespace {

using namespace std::chrono_literals;

struct Frames {
  std::atomic<int64_t> count{0};
};

void render(void* user, float* out, int32_t frames) {
  for (int32_t i = 0; i < frames * 2; ++i) out[i] = 0.0f;
  static_cast<Frames*>(user)->count.fetch_add(frames, std::memory_order_relaxed);
}

void capture(void* user, const float*, int32_t frames) {
  static_cast<Frames*>(user)->count.fetch_add(frames, std::memory_order_relaxed);
}

void devicePace(benchmark::State& state, ku::AudioBackend backend) {
  std::string error;
  auto context = ku::BackendContext::connect(backend, error);
  if (!context) {
    state.SkipWithError(("no server: " + error).c_str());
    return;
  }
  std::vector<ku::AudioDeviceInfo> sinks;
  context->listDevices(ku::DeviceAim::Playback, sinks, error);
  std::string sink;
  for (const ku::AudioDeviceInfo& info : sinks) {
    if (info.isDefault) sink = info.id;
  }
  Frames played;
  Frames heard;
  std::atomic<uint64_t> xruns{0};
  ku::PlaybackConfig out;
  out.deviceId = sink;
  out.channels = 2;
  out.render = render;
  out.user = &played;
  out.xruns = &xruns;
  ku::CaptureConfig in;
  in.deviceId = backend == ku::AudioBackend::PulseAudio ? sink + ".monitor" : std::string();
  in.capture = capture;
  in.user = &heard;
  std::unique_ptr<ku::PlaybackDevice> playback;
  std::unique_ptr<ku::CaptureDevice> listener;
  if (ku::PlaybackDevice::open(*context, out, playback, error) != ku::OpenResult::Opened ||
      ku::CaptureDevice::open(*context, in, listener, error) != ku::OpenResult::Opened ||
      !playback->start(error) || !listener->start(error)) {
    state.SkipWithError(("cannot open: " + error).c_str());
    return;
  }
  std::this_thread::sleep_for(2s);  // past the servers' start-up bursts
  double ratio = 0.0;
  for (auto _ : state) {
    const int64_t played0 = played.count.load();
    const int64_t heard0 = heard.count.load();
    std::this_thread::sleep_for(20s);
    const auto rendered = static_cast<double>(played.count.load() - played0);
    const auto clock = static_cast<double>(heard.count.load() - heard0);
    ratio = clock > 0 ? rendered / clock : 0.0;
  }
  state.counters["ratio"] = ratio;
  state.counters["deviation_ppm"] = (ratio - 1.0) * 1e6;
  state.counters["rate"] = playback->figures().sampleRate;
  state.counters["period"] = playback->figures().periodFrames;
  state.counters["server_xruns"] = static_cast<double>(xruns.load());
}

BENCHMARK_CAPTURE(devicePace, jack, ku::AudioBackend::Jack)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK_CAPTURE(devicePace, pulseaudio, ku::AudioBackend::PulseAudio)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

} // namespace

BENCHMARK_MAIN();
