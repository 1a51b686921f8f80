// The stream pool with its three kinds of threads at once: a background thread filling every
// slot, voices reading their rings and pads without locks (the audio side), and request threads
// acquiring, seeking and releasing. Every frame a voice plays must be the file's own frame at that
// position, underruns or not.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "engine/mixer/voice_plan.h"
#include "media/stream_pool.h"
#include "support/media_fixtures.h"
#include "support/stream_voice_reader.h"
#include "support/test_support.h"

namespace ku {
namespace {

using test::StreamVoiceReader;
using test::TempDir;

using test::StreamFixture;

constexpr int32_t kRate = StreamFixture::kRate;
constexpr int32_t kChannels = StreamFixture::kChannels;
constexpr int64_t kFrames = StreamFixture::kFrames;


// The engine's background thread: a pass, then a short sleep, until stopped. With a gate it
// fills nothing until the gate opens (a disk that has not answered yet).
class Background {
public:
  explicit Background(StreamPool& pool, const std::atomic<bool>* gate = nullptr)
      : thread([this, &pool, gate] {
          while (!stop.load(std::memory_order_acquire)) {
            if (gate == nullptr || gate->load(std::memory_order_acquire)) pool.fillAll();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
        }) {}
  ~Background() {
    stop.store(true, std::memory_order_release);
    thread.join();
  }

private:
  std::atomic<bool> stop{false};
  std::thread thread;
};

// A voice on its own thread: plays frames in order, waiting out underruns, and counts frames that
// differ from the file. Every 512 frames it sweeps its pads and, when pacing, sleeps briefly. At
// an underrun it raises `underran` when it has one.
struct Voice {
  StreamVoiceReader reader;
  const StreamFixture& file;
  int64_t wrong = 0;
  int64_t waits = 0;
  bool paced = true;
  std::atomic<bool>* underran = nullptr;

  Voice(StreamSlot& slot, const StreamFixture& file) : reader(slot), file(file) {}

  bool play(int64_t from, int64_t frames) {
    float frame[kChannels];
    for (int64_t i = 0; i < frames; ++i) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (!reader.read(from + i, frame)) {
        ++waits;
        if (underran != nullptr) underran->store(true, std::memory_order_release);
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
      }
      if (std::memcmp(frame, file.frame(from + i), sizeof frame) != 0) ++wrong;
      if (i % 512 == 511) {
        reader.sweepPads();
        if (paced) std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    }
    return true;
  }
};

TEST(StreamPoolConcurrency, AVoiceHearsTheFileThroughLoopsSlicesAndSeeks) {
  StreamFixture file;
  StreamPool pool;
  StartOptions options;
  options.sliceCount = 3;
  options.slices[0] = {500, 1500, 2};   // frames 24000..72000, twice
  options.slices[1] = {1500, 2000, 1};  // adjacent
  options.slices[2] = {3500, 4500, 1};  // a jump
  StreamRefusal refusal;
  std::string error;
  SourceInfo info;
  const int32_t index = pool.acquire(file.path, 500, 0, 0, refusal, error, info, streamPlanner(options), "cue");
  ASSERT_GE(index, 0) << error;
  StreamSlot& slot = *pool.at(index);

  std::atomic<int64_t> seekTarget{-1};
  PadPin seekPin;  // written before seekReady is set
  std::atomic<bool> seekReady{false};
  std::atomic<bool> wantSeek{false};
  Voice voice(slot, file);
  bool played = true;
  {
    Background background(pool);
    std::thread request([&] {
      while (!wantSeek.load(std::memory_order_acquire)) std::this_thread::yield();
      pool.prepareSeek("cue", 4000, false, &seekPin, 1);
      seekTarget.store(4000 * kRate / 1000, std::memory_order_relaxed);
      seekReady.store(true, std::memory_order_release);
    });
    std::thread audio([&] {
      played = voice.play(24000, 48000);
      voice.reader.jump(24000);  // the slice repeats
      played = played && voice.play(24000, 48000);
      slot.currentSlice.store(1);
      played = played && voice.play(72000, 24000);  // adjacent slice: straight on
      slot.currentSlice.store(2);
      voice.reader.jump(168000);
      played = played && voice.play(168000, 12000);
      wantSeek.store(true, std::memory_order_release);
      played = played && voice.play(180000, 4000);
      while (!seekReady.load(std::memory_order_acquire)) std::this_thread::yield();
      voice.reader.jump(seekTarget.load(std::memory_order_relaxed), seekPin);
      played = played && voice.play(192000, 24000);
    });
    audio.join();
    request.join();
  }
  EXPECT_TRUE(played) << "a frame never arrived";
  EXPECT_EQ(voice.wrong, 0);
  EXPECT_EQ(slot.underrunCount.load(), voice.waits);
  pool.release(index, true);
  EXPECT_EQ(pool.totalBytesUsed(), 0);
}

TEST(StreamPoolConcurrency, ASlowDiskUnderrunsAndResumesWhereItStopped) {
  StreamFixture file;
  StreamPool pool;
  pool.setTestReadDelayUs(2000);
  StartOptions options;
  options.loopCount = 1;
  options.endTime = 2000;
  StreamRefusal refusal;
  std::string error;
  SourceInfo info;
  const int32_t index = pool.acquire(file.path, 200, 0, 0, refusal, error, info, streamPlanner(options), "slow");
  ASSERT_GE(index, 0) << error;
  StreamSlot& slot = *pool.at(index);
  // The disk answers nothing beyond what the start read until the voice has run dry: the voice
  // underruns in the middle of the file however the threads are scheduled, then waits there for
  // the slow disk, which it keeps catching up with (no pacing) to the end.
  std::atomic<bool> underran{false};
  Voice voice(slot, file);
  voice.paced = false;
  voice.underran = &underran;
  bool played = true;
  {
    Background background(pool, &underran);
    std::thread audio([&] {
      played = voice.play(0, 96000);
      voice.reader.jump(0);
      played = played && voice.play(0, 96000);
    });
    audio.join();
  }
  EXPECT_TRUE(played);
  EXPECT_EQ(voice.wrong, 0) << "after an underrun the voice must resume at the same frame";
  EXPECT_GT(voice.waits, 0);
  EXPECT_EQ(pool.underruns(), voice.waits);
  pool.closeAll();
}

TEST(StreamPoolConcurrency, SlotsComeAndGoWhileTheBackgroundFills) {
  StreamFixture file;
  StreamPool pool;
  // Room for about five slots of a 500 ms ring with pads: some starts are refused for the budget.
  const int64_t budget = 5 * (24000 + 4 * 48000) * 8;
  std::atomic<int32_t> granted{0};
  std::atomic<int32_t> refused{0};
  std::atomic<int64_t> wrong{0};
  std::atomic<bool> stalled{false};
  {
    Background background(pool);
    std::vector<std::thread> requests;
    for (int t = 0; t < 6; ++t) {
      requests.emplace_back([&, t] {
        StartOptions options;
        options.loopCount = -1;
        options.startTime = 100.0 * t;
        options.endTime = options.startTime + 1000;
        const std::string cue = "cue" + std::to_string(t);
        for (int round = 0; round < 6; ++round) {
          StreamRefusal refusal;
          std::string error;
          SourceInfo info;
          const int32_t index = pool.acquire(file.path, 500, 0, budget, refusal, error, info, streamPlanner(options), cue);
          if (index < 0) {
            EXPECT_EQ(refusal.kind, kRefusalBudgetFull) << error;
            ++refused;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            continue;
          }
          ++granted;
          Voice voice(*pool.at(index), file);
          const int64_t start = 4800 * t;
          if (!voice.play(start, 9000)) stalled = true;
          PadPin pin;
          if (pool.prepareSeek(cue, options.startTime + 700, false, &pin, 1) == 1) {
            EXPECT_EQ(pin.slot, index);
          }
          voice.reader.jump(start + 33600, pin);
          if (!voice.play(start + 33600, 4000)) stalled = true;
          wrong += voice.wrong;
          // Half the voices go back as the reclaim queue hands them: without waiting.
          pool.release(index, round % 2 == 0);
        }
      });
    }
    for (std::thread& thread : requests) thread.join();
  }
  pool.fillAll();  // finishes any deferred release
  EXPECT_FALSE(stalled.load());
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(granted.load() + refused.load(), 36);
  EXPECT_GT(granted.load(), 0);
  EXPECT_EQ(pool.activeStreams(), 0);
  EXPECT_EQ(pool.totalBytesUsed(), 0);
}

} // namespace
} // namespace ku
