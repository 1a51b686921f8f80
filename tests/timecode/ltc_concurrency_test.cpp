// The timecode queues under concurrent use: request threads posting while the audio thread
// renders, and several readers draining while the capture callback decodes.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/text.h"
#include "support/ltc_fake_capture.h"
#include "support/ltc_fixtures.h"
#include "timecode/ltc_input.h"
#include "timecode/ltc_outputs.h"

namespace ku {
namespace {

TEST(LtcConcurrency, PostingWhileTheAudioThreadRenders) {
  LtcOutputs outputs;
  std::atomic<bool> stop{false};
  std::thread audio([&] {
    std::vector<float> block(256 * 4);
    while (!stop.load(std::memory_order_acquire)) outputs.render(block.data(), 256, 4, 48000);
  });
  std::thread watcher([&] {
    while (!stop.load(std::memory_order_acquire)) {
      for (const auto& s : outputs.status()) ASSERT_FALSE(s.voiceId.empty());
    }
  });
  std::vector<std::thread> requests;
  for (int t = 0; t < 3; ++t) {
    requests.emplace_back([&outputs, t] {
      const std::string id = "voice-" + std::to_string(t);
      for (int i = 0; i < 400; ++i) {
        LtcOutputs::Command c;
        copyStr(c.voiceId, id);
        c.type = i % 5;  // start, stop, pause, resume, locate in turn
        c.channel = t;
        c.rate = static_cast<LtcRate>(i % 5);
        c.frame = i;
        outputs.post(c);
      }
      LtcOutputs::Command last;
      copyStr(last.voiceId, id);
      last.type = LtcOutputs::kStop;
      while (!outputs.post(last)) {
        // Either the queue is full (wait for the audio thread) or the voice is already stopped.
        bool named = false;
        for (const auto& s : outputs.status()) named = named || s.voiceId == id;
        if (!named) break;
        std::this_thread::yield();
      }
    });
  }
  for (auto& r : requests) r.join();
  stop.store(true, std::memory_order_release);
  audio.join();
  watcher.join();
  // This thread is the audio thread now: once the queue is drained every voice is stopped.
  std::vector<float> block(256 * 4, 0.0f);
  outputs.render(block.data(), 256, 4, 48000);
  std::fill(block.begin(), block.end(), 0.0f);
  outputs.render(block.data(), 256, 4, 48000);
  for (float v : block) ASSERT_EQ(v, 0.0f);
  EXPECT_TRUE(outputs.status().empty());
}

TEST(LtcConcurrency, ReadersNeverShareAFrame) {
  test::resetFakeCapture();
  test::fakeCapture().sampleRate = 16000;
  test::fakeCapture().channels = 1;
  LtcInput input(test::makeFakeCaptureDevice);
  std::string error;
  ASSERT_TRUE(input.listen("", 0, error)) << error;
  // 1000 frames of "30" at 16 kHz, 533.3 samples each.
  const std::vector<float> audio = test::renderLtc(kLtc30, 0, 1000 * 16000 / 30 + 200, 16000);

  std::atomic<bool> produced{false};
  std::thread device([&] {
    for (size_t done = 0; done < audio.size(); done += 256) {
      test::fakeCapture().deliver(audio.data() + done, static_cast<int32_t>(std::min<size_t>(256, audio.size() - done)));
      if (done % 4096 == 0) std::this_thread::yield();
    }
    produced.store(true, std::memory_order_release);
  });
  std::mutex seenMutex;
  std::vector<int64_t> seen;
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      int64_t previous = -1;
      for (;;) {
        const bool last = produced.load(std::memory_order_acquire);
        const std::vector<LtcDecoded> batch = input.drain(7);
        for (const LtcDecoded& f : batch) {
          const int64_t n = test::ltcFramesFromFields(f.fields, kLtc30);
          // The queue is first in, first out, and drains are serialised: each reader sees
          // ever later frames.
          ASSERT_GT(n, previous);
          previous = n;
          std::lock_guard<std::mutex> lock(seenMutex);
          seen.push_back(n);
        }
        if (last && batch.empty()) break;
        (void)input.description();
      }
    });
  }
  device.join();
  for (auto& r : readers) r.join();
  const std::set<int64_t> unique(seen.begin(), seen.end());
  EXPECT_EQ(unique.size(), seen.size()) << "a frame was handed to two readers";
  EXPECT_GT(seen.size(), 256u);
  EXPECT_LE(seen.size(), 999u);
}

} // namespace
} // namespace ku
