// The mixer against the threads around it: a streamed voice read by the audio thread while another
// thread fills its ring, as the stream pool's background pass does; snapshots read while the audio
// thread publishes them.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/mixer_harness.h"

namespace ku {
namespace {

TEST(MixerStreamConcurrency, RingFilledWhileItPlays) {
  test::MixerHarness h(1, 48000);
  constexpr int64_t kCapacity = 1024;
  constexpr int64_t kTotal = 200000;
  std::vector<float> storage(kCapacity);
  StreamSlot& slot = *h.pool->at(0);
  slot.channels = 1;
  slot.ring.configure(storage.data(), kCapacity, 1, 48000);
  slot.active.store(true, std::memory_order_release);

  Command start = h.start("s", nullptr);
  start.streamSlot = 0;
  start.sourceFrames = kTotal;
  h.apply(start);

  // The producer side: writes into the free part of the ring, then commits them.
  std::thread filler([&] {
    int64_t written = 0;
    while (written < kTotal) {
      const int64_t free = slot.ring.consumed() + kCapacity - written;
      const int64_t n = std::min<int64_t>({free, 97, kTotal - written});
      for (int64_t f = written; f < written + n; ++f) {
        storage[static_cast<size_t>(f % kCapacity)] = static_cast<float>(f % 50000 + 1) / 65536.0f;
      }
      written += n;
      slot.ring.commit(n);
      if (n == 0) std::this_thread::yield();
    }
    slot.eof.store(true, std::memory_order_release);
  });

  std::vector<float> heard;
  int64_t silent = 0;
  for (int block = 0; block < 100000 && h.mixer->activeVoiceCount() > 0; ++block) {
    const std::vector<float> out = h.render(256);
    for (const float v : out) {
      if (v == 0.0f) {
        ++silent;
      } else {
        heard.push_back(v);
      }
    }
  }
  filler.join();

  ASSERT_EQ(static_cast<int64_t>(heard.size()), kTotal);
  for (int64_t f = 0; f < kTotal; ++f) {
    ASSERT_EQ(heard[static_cast<size_t>(f)], static_cast<float>(f % 50000 + 1) / 65536.0f) << "frame " << f;
  }
  // Every silent frame before the end was an underrun; the last block's tail after the end is not.
  EXPECT_LE(MixerProbe::underruns(*h.mixer).load(), silent);
  EXPECT_GE(MixerProbe::underruns(*h.mixer).load(), silent - 256);
  EXPECT_EQ(slot.underrunCount.load(), MixerProbe::underruns(*h.mixer).load());
}

TEST(MixerSnapshotConcurrency, ReadersNeverSeeATornSnapshot) {
  test::MixerHarness h(2, 48000);
  CacheEntry* file = h.entry(test::constantFrames(48000, {0.5f, 0.5f}), 2, 48000);
  auto scratch = std::make_unique<MixSnapshot>();
  auto cell = std::make_unique<SnapshotCell<MixSnapshot>>();
  std::atomic<bool> done{false};
  std::thread audio([&] {
    // Voices come and go; every published record keeps its counts and its clock in step.
    for (int block = 0; block < 4000; ++block) {
      if (block % 50 == 0) {
        Command start = h.start("cue" + std::to_string(block % 7), file);
        start.id = 0;
        h.mixer->apply(start);
        ReclaimItem item;
        while (h.reclaims->pop(item)) {}
        Event e;
        while (h.events->pop(e)) {}
      }
      h.render(64);
      const uint64_t frames = static_cast<uint64_t>(MixerProbe::clock(*h.mixer));
      h.mixer->writeSnapshot(*scratch, *cell, frames * 1000.0 / 48000, frames);
    }
    done.store(true, std::memory_order_release);
  });
  auto read = std::make_unique<MixSnapshot>();
  int64_t reads = 0;
  while (!done.load(std::memory_order_acquire)) {
    cell->read(*read);
    ASSERT_EQ(read->voiceCount, read->activeVoices);
    ASSERT_EQ(read->clockMs, static_cast<double>(read->framesRendered) * 1000.0 / 48000);
    ++reads;
  }
  audio.join();
  EXPECT_GT(reads, 0);
}

} // namespace
} // namespace ku
