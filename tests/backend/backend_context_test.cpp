// The device layer on its timer backend, whose streams run real callbacks on a timer: device
// lists, what a stream asks and gets, and when callbacks run.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include "backend/backend_context.h"
#include "backend/capture_device.h"
#include "backend/playback_device.h"
#include "support/device_test_support.h"

namespace ku {
namespace {

std::unique_ptr<BackendContext> timerContext() {
  std::string error;
  auto context = BackendContext::connect(AudioBackend::Timer, error);
  EXPECT_NE(context, nullptr) << error;
  return context;
}

struct Counter {
  std::atomic<int64_t> frames{0};
  std::atomic<int32_t> largestBlock{0};
  std::atomic<int32_t> notifications{0};
};

void countRender(void* user, float* out, int32_t frames) {
  auto* counter = static_cast<Counter*>(user);
  std::fill(out, out + frames * 3, 0.25f);
  counter->frames.fetch_add(frames);
  if (frames > counter->largestBlock.load()) counter->largestBlock.store(frames);
}

void countCapture(void* user, const float*, int32_t frames) { static_cast<Counter*>(user)->frames.fetch_add(frames); }

void countNotification(void* user, NotificationType) { static_cast<Counter*>(user)->notifications.fetch_add(1); }

TEST(BackendContext, ListsEachDirectionOnce) {
  auto context = timerContext();
  ASSERT_NE(context, nullptr);
  EXPECT_EQ(context->backend(), AudioBackend::Timer);
  for (DeviceAim aim : {DeviceAim::Playback, DeviceAim::Capture}) {
    std::vector<AudioDeviceInfo> list;
    std::string error;
    ASSERT_TRUE(context->listDevices(aim, list, error)) << error;
    ASSERT_EQ(list.size(), 1u);
    const AudioDeviceInfo& device = list[0];
    EXPECT_EQ(device.id, aim == DeviceAim::Playback ? "timer-out" : "timer-in");
    EXPECT_TRUE(device.isDefault);
    EXPECT_FALSE(device.hasRawVariant);
    EXPECT_TRUE(device.probed);
    EXPECT_GE(device.maxChannels, device.channels);
    EXPECT_GT(device.channels, 0);
    // Range bounds and the current rate, ascending without repeats.
    EXPECT_EQ(device.sampleRates, (std::vector<int32_t>{8000, 48000, 5644800}));
    EXPECT_EQ(device.formats.front(), "f32");
    EXPECT_EQ(std::count(device.formats.begin(), device.formats.end(), "s16"), 1);
  }
}

TEST(PlaybackDevice, RendersOnlyBetweenStartAndStop) {
  auto context = timerContext();
  ASSERT_NE(context, nullptr);
  Counter counter;
  PlaybackConfig config;
  config.channels = 3;
  config.periodFrames = 256;
  config.render = countRender;
  config.notify = countNotification;
  config.user = &counter;
  std::unique_ptr<PlaybackDevice> device;
  std::string text;
  ASSERT_EQ(PlaybackDevice::open(*context, config, device, text), OpenResult::Opened) << text;

  const StreamFigures& figures = device->figures();
  EXPECT_EQ(figures.deviceId, "timer-out");
  EXPECT_EQ(figures.sampleRate, 48000);
  EXPECT_EQ(figures.channels, 3);
  // Three periods of the asked size.
  EXPECT_EQ(figures.bufferFrames, 3 * 256);
  EXPECT_EQ(figures.periodFrames, 256);
  EXPECT_EQ(figures.internalFormat, "f32");
  EXPECT_EQ(device->state(), StreamState::Stopped);

  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(counter.frames.load(), 0) << "rendered before start";
  ASSERT_TRUE(device->start(text)) << text;
  EXPECT_TRUE(test::waitUntil([&] { return counter.frames.load() >= 9600; }, 5000));
  EXPECT_EQ(device->state(), StreamState::Started);
  device->stop();
  EXPECT_EQ(device->state(), StreamState::Stopped);
  const int64_t rendered = counter.frames.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(counter.frames.load(), rendered) << "rendered after stop";
  device->stop();  // a second stop is harmless
  EXPECT_EQ(counter.notifications.load(), 0);
}

// Device thread: the callback hangs once, on the call numbered `hangOn` (from 1), until the test
// lets it go (or 20 s passed), so the test looks at the stream while it surely hangs. On the call
// numbered `reportOn` it counts a dropout in `xruns` itself, as a server's late report of the hang
// would be.
struct Hanging {
  int32_t hangOn = 0;
  int32_t reportOn = 0;
  std::atomic<uint64_t>* xruns = nullptr;
  std::atomic<int32_t> calls{0};
  std::atomic<bool> hanging{false};
  std::atomic<bool> letGo{false};
};

void renderHanging(void* user, float* out, int32_t frames) {
  auto* hang = static_cast<Hanging*>(user);
  std::fill(out, out + frames, 0.0f);
  const int32_t call = hang->calls.fetch_add(1) + 1;
  if (call == hang->reportOn) hang->xruns->fetch_add(1);
  if (call == hang->hangOn) {
    hang->hanging = true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!hang->letGo.load() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    hang->hanging = false;
  }
}

// A callback that hangs past the loss bound reads stopped while it hangs; one that comes back
// sooner was a stall the stream survived, counted once in its xruns and its stalls (the start-up's
// first callbacks excepted: a server may take its time there). A dropout reported right after the
// callbacks resume is the stall's own report: the stall is one dropout, not two.
TEST(PlaybackDevice, ReadsStoppedWhileItsCallbackHangsPastTheLossBoundAndCountsAStallItSurvives) {
  auto context = timerContext();
  ASSERT_NE(context, nullptr);
  constexpr int kPastLossMs = static_cast<int>(DeviceStream::kSilentLossMs) + 300;
  const struct {
    int32_t hangOn;
    int holdMs;
    std::optional<StreamState> whileHanging;  // none: a short hold is not looked at while it lasts
    uint64_t stallsCounted;
    int32_t reportOn;  // the call that reports a dropout itself (0: none)
  } cases[] = {
      {3, kPastLossMs, StreamState::Stopped, 1, 0},  // a running stream that stops calling back is lost
      {3, 600, std::nullopt, 1, 0},                  // one that comes back sooner stalled
      {1, kPastLossMs, StreamState::Started, 0, 0},  // before its second callback a server may take its time
      {3, 600, std::nullopt, 1, 4},                  // the stall reported after the callbacks resumed
  };
  for (const auto& c : cases) {
    Hanging hang;
    hang.hangOn = c.hangOn;
    hang.reportOn = c.reportOn;
    std::atomic<uint64_t> xruns{0};
    hang.xruns = &xruns;
    StreamStalls stalls;
    PlaybackConfig config;
    config.channels = 1;
    config.render = renderHanging;
    config.user = &hang;
    config.xruns = &xruns;
    config.stalls = &stalls;
    std::unique_ptr<PlaybackDevice> device;
    std::string text;
    ASSERT_EQ(PlaybackDevice::open(*context, config, device, text), OpenResult::Opened) << text;
    ASSERT_TRUE(device->start(text)) << text;
    ASSERT_TRUE(test::waitUntil([&] { return hang.hanging.load(); }, 5000));
    std::this_thread::sleep_for(std::chrono::milliseconds(c.holdMs));
    if (c.whileHanging) {
      EXPECT_EQ(device->state(), *c.whileHanging) << "hanging on call " << c.hangOn;
    }
    // Once it calls back again it reads started.
    hang.letGo = true;
    ASSERT_TRUE(test::waitUntil([&] { return hang.calls.load() > std::max(c.hangOn, c.reportOn) + 1; }, 5000));
    EXPECT_EQ(device->state(), StreamState::Started);
    device->stop();
    EXPECT_EQ(xruns.load(), c.stallsCounted) << "hanging on call " << c.hangOn;
    EXPECT_EQ(stalls.count.load(), c.stallsCounted);
    if (c.stallsCounted != 0) {
      EXPECT_GE(stalls.longestMs.load(), c.holdMs);
    }
  }
}

TEST(CaptureDevice, DeliversOnlyBetweenStartAndStop) {
  auto context = timerContext();
  ASSERT_NE(context, nullptr);
  Counter counter;
  CaptureConfig config;
  config.capture = countCapture;
  config.user = &counter;
  config.notify = countNotification;
  std::unique_ptr<CaptureDevice> device;
  std::string text;
  ASSERT_EQ(CaptureDevice::open(*context, config, device, text), OpenResult::Opened) << text;
  EXPECT_EQ(device->figures().deviceId, "timer-in");
  EXPECT_GT(device->figures().channels, 0);
  ASSERT_TRUE(device->start(text)) << text;
  EXPECT_TRUE(test::waitUntil([&] { return counter.frames.load() >= 4800; }, 5000));
  device.reset();  // destroying a running stream stops it
  const int64_t captured = counter.frames.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(counter.frames.load(), captured);
}

TEST(PlaybackDevice, OpenChoosesOrRefusesTheDevice) {
  auto context = timerContext();
  ASSERT_NE(context, nullptr);
  const struct {
    const char* id;
    bool exclusive;
    int32_t rate;
    int32_t channels;
    OpenResult result;
    const char* text;        // library text on failure
    int32_t openedRate;      // on success
  } cases[] = {
      {"", false, 4000, 2, OpenResult::Opened, "", 8000},  // below the device's range: its nearest rate
      {"timer-out", false, 44100, 1, OpenResult::Opened, "", 44100},
      {"no-such-device", false, 48000, 2, OpenResult::NoSuchDevice, "no such device", 0},
      {"", true, 48000, 2, OpenResult::Failed, "no such device", 0},           // no raw variant
      {"timer-out", true, 48000, 2, OpenResult::Failed, "no such device", 0},
      {"", false, 48000, 65, OpenResult::Failed, "incompatible device", 0},    // more than a stream carries
  };
  for (const auto& c : cases) {
    PlaybackConfig config;
    config.deviceId = c.id;
    config.exclusive = c.exclusive;
    config.sampleRate = c.rate;
    config.channels = c.channels;
    config.render = countRender;
    std::unique_ptr<PlaybackDevice> device;
    std::string text;
    EXPECT_EQ(PlaybackDevice::open(*context, config, device, text), c.result) << c.id << " " << c.channels;
    if (c.result == OpenResult::Opened) {
      ASSERT_NE(device, nullptr);
      EXPECT_EQ(device->figures().sampleRate, c.openedRate);
      EXPECT_EQ(device->figures().channels, c.channels);
    } else {
      EXPECT_EQ(device, nullptr);
      EXPECT_EQ(text, c.text);
    }
  }
}

} // namespace
} // namespace ku
