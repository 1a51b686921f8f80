// The timer backend: no sound server and no device, one playback and one capture device whose
// streams are driven by a timer thread at the stream's rate. It lets the layer's own behaviour be
// exercised without a sound server; no backend name selects it.

#include <algorithm>
#include <chrono>
#include <cstring>

#include "common/threads.h"
#include "backend/backend_driver.h"

namespace ku {
namespace {

// Imitates a sound server with nothing but a clock. The driver checks a request against one
// made-up device, sets the link's channel count and scratch block, and hands back a stream whose
// thread calls the link's render or capture callback once per period. Rendered audio is dropped
// and captured audio is silence. The link is filled in before the stream exists because the
// thread, launched by start and joined on destruction, reads it.
constexpr int32_t kMinRate = 8000;
constexpr int32_t kMaxRate = 5644800;
constexpr int32_t kOwnRate = 48000;
constexpr int32_t kOwnChannels = 2;

AudioDeviceInfo timerDevice(DeviceAim aim) {
  AudioDeviceInfo info;
  info.id = aim == DeviceAim::Playback ? "timer-out" : "timer-in";
  info.name = aim == DeviceAim::Playback ? "Timer Output" : "Timer Input";
  info.isDefault = true;
  info.probed = true;
  info.channels = kOwnChannels;
  info.maxChannels = kOwnChannels;
  info.sampleRate = kOwnRate;
  info.sampleRates = {kMinRate, kOwnRate, kMaxRate};
  info.formats = {"f32", "s16"};
  return info;
}

class TimerStream final : public StreamDriver {
public:
  // A tick lasts period / rate seconds: 480 frames at 48000 give 10 ms. Any remainder finer than
  // the clock's own tick is cut off.
  TimerStream(std::shared_ptr<StreamLink> streamLink, int32_t rate, int32_t period)
      : link(std::move(streamLink)), period(period),
        periodTime(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(static_cast<double>(period) / rate))) {}

  ~TimerStream() override {
    // The thread looks at the flag only between ticks, so the join can take about a period; it
    // must end before the members it uses are destroyed.
    running.store(false, std::memory_order_release);
    if (thread.joinable()) thread.join();
  }

  bool start(std::string& text) override {
    // Set before the thread exists, since run would otherwise find it false and return at once.
    running.store(true, std::memory_order_release);
    if (startThread(thread, "ostrel-timerdev", [this] { run(); }, text)) return true;
    running.store(false, std::memory_order_release);
    return false;
  }

private:
  // The stream's thread: one period per tick, never waiting inside a callback.
  void run() {
    auto next = std::chrono::steady_clock::now();
    const size_t samples = static_cast<size_t>(period) * static_cast<size_t>(link->channels);
    while (running.load(std::memory_order_acquire)) {
      // Deadlines add up from the start time, not from each wake-up, so a late tick does not shift
      // later ones; after a stall the missed periods run back to back until caught up.
      next += periodTime;
      std::this_thread::sleep_until(next);
      // leave is owed only after an enter that succeeded; a refused tick still keeps its place in
      // the schedule.
      if (!link->enter()) continue;
      float* block = link->scratch.get();
      if (link->aim == DeviceAim::Playback) {
        link->render(link->user, block, period);
      } else {
        std::memset(block, 0, samples * sizeof(float));
        link->capture(link->user, block, period);
      }
      link->noteCallback();
      link->leave();
    }
  }

  std::shared_ptr<StreamLink> link;
  const int32_t period;
  const std::chrono::steady_clock::duration periodTime;
  std::atomic<bool> running{false};
  std::thread thread;
};

class TimerDriver final : public BackendDriver {
public:
  bool list(DeviceAim aim, std::vector<AudioDeviceInfo>& out, std::string&) override {
    out.assign(1, timerDevice(aim));
    return true;
  }

  OpenResult open(const StreamRequest& request, const std::shared_ptr<StreamLink>& link, StreamFigures& figures,
                  std::unique_ptr<StreamDriver>& out, std::string& text) override {
    const std::vector<AudioDeviceInfo> list(1, timerDevice(link->aim));
    OpenResult result = OpenResult::Opened;
    const AudioDeviceInfo* device = pickListed(list, request.deviceId, result, text);
    if (device == nullptr) return result;
    if (request.exclusive) {
      text = "no such device";
      return OpenResult::Failed;
    }
    int32_t channels = 0;
    if (!streamChannels(request.channels, device->channels, channels, text)) return OpenResult::Failed;
    // A rate below 1 counts as not asked for and gives 48000; 4000 is raised to 8000, and 96000
    // stays.
    const int32_t rate = request.sampleRate >= 1 ? std::clamp(request.sampleRate, kMinRate, kMaxRate) : kOwnRate;
    const int32_t period = requestedPeriod(request);
    link->channels = channels;
    link->sizeScratch(period);
    // Nothing is queued here: the buffer is simply reported as three periods, 1440 frames for a
    // period of 480.
    figures = {.deviceId = device->id, .deviceName = device->name, .sampleRate = rate, .channels = channels,
               .nativeSampleRate = rate, .internalFormat = "f32", .bufferFrames = 3 * period, .periodFrames = period};
    out = std::make_unique<TimerStream>(link, rate, period);
    return OpenResult::Opened;
  }
};

} // namespace

std::unique_ptr<BackendDriver> connectTimer(const std::shared_ptr<ContextSignals>&, std::string&) {
  return std::make_unique<TimerDriver>();
}

} // namespace ku
