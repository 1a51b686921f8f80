// The queue of records and the ring of samples that every cross-thread structure of the engine is
// built on, each driven by a producer and a consumer thread at once, every ring call made while
// the thread is marked real-time: a table of (producer block, consumer block, size) cases that
// wrap the storage many times, checking that every record and sample arrives once, whole and in
// order. The structures on top (drift ring, capture tee, stream pool, timecode queues) test only
// what they add.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/sample_ring.h"
#include "common/spsc_queue.h"
#include "support/realtime_check.h"

namespace ku {
namespace {

// Runs one ring call marked real-time, adding what the check saw to `seen`. The waits between
// calls (a yield while the ring is full or empty) are the test's, not the ring's.
bool marked(test::RealTimeReportDTO& seen, const std::function<bool()>& call) {
  test::beginRealTime();
  const bool done = call();
  seen += test::endRealTime();
  return done;
}

struct SampleCase {
  const char* name;
  int64_t producerBlock;
  int64_t consumerBlock;
  int64_t capacity;  // frames
  int32_t channels;
  bool writeInPlace;  // the producer fills writeSpan and commits, as a decoder does
  bool readInPlace;   // the consumer reads at frameAt and releases, as the mixer does
};

constexpr SampleCase kSampleCases[] = {
    {"one frame at a time through 8", 1, 1, 8, 1, false, false},
    {"odd blocks straddle the wrap", 7, 3, 64, 2, false, false},
    {"blocks as large as the ring", 64, 64, 64, 2, false, false},
    {"a capacity that is no power of two", 480, 512, 1000, 3, false, false},
    {"many channels", 5, 13, 48, 32, false, false},
    {"written in place", 7, 5, 100, 2, true, false},
    {"read in place", 9, 4, 128, 2, false, true},
    {"both in place, no power of two", 33, 17, 250, 1, true, true},
};

float sampleValue(int64_t frame, int32_t c) { return static_cast<float>((frame * 37 + c) % 1000003); }

TEST(RingsConcurrency, SampleRingDeliversEveryFrameWholeAndInOrder) {
  for (const SampleCase& c : kSampleCases) {
    SCOPED_TRACE(c.name);
    std::vector<float> storage(static_cast<size_t>(c.capacity * c.channels));
    SampleRing ring;
    ring.attach(storage.data(), c.capacity, c.channels);
    const int64_t total = c.capacity * 24 + c.producerBlock / 2;  // wraps the storage many times

    test::RealTimeReportDTO producerSeen;
    std::thread producer([&] {
      std::vector<float> block(static_cast<size_t>(c.producerBlock * c.channels));
      for (int64_t done = 0; done < total;) {
        const int64_t n = std::min(c.producerBlock, total - done);
        if (c.writeInPlace) {
          int64_t room = 0;
          float* at = nullptr;
          if (!marked(producerSeen, [&] { at = ring.writeSpan(room); return room > 0; })) {
            std::this_thread::yield();
            continue;
          }
          const int64_t k = std::min(room, n);
          for (int64_t f = 0; f < k; ++f) {
            for (int32_t ch = 0; ch < c.channels; ++ch) at[f * c.channels + ch] = sampleValue(done + f, ch);
          }
          marked(producerSeen, [&] { ring.commit(k); return true; });
          done += k;
          continue;
        }
        for (int64_t f = 0; f < n; ++f) {
          for (int32_t ch = 0; ch < c.channels; ++ch) {
            block[static_cast<size_t>(f * c.channels + ch)] = sampleValue(done + f, ch);
          }
        }
        while (!marked(producerSeen, [&] { return ring.write(block.data(), n); })) std::this_thread::yield();
        done += n;
      }
    });

    test::RealTimeReportDTO consumerSeen;
    std::vector<float> out(static_cast<size_t>(c.consumerBlock * c.channels));
    int64_t wrong = 0;
    for (int64_t done = 0; done < total;) {
      int64_t got = 0;
      if (c.readInPlace) {
        marked(consumerSeen, [&] {
          got = std::min(ring.available(), c.consumerBlock);
          const int64_t from = ring.consumed();
          for (int64_t f = 0; f < got; ++f) {
            const float* frame = ring.frameAt(from + f);
            for (int32_t ch = 0; ch < c.channels; ++ch) out[static_cast<size_t>(f * c.channels + ch)] = frame[ch];
          }
          ring.releaseTo(from + got);
          return true;
        });
      } else {
        marked(consumerSeen, [&] { got = ring.read(out.data(), c.consumerBlock); return true; });
      }
      if (got == 0) {
        std::this_thread::yield();
        continue;
      }
      for (int64_t f = 0; f < got; ++f) {
        for (int32_t ch = 0; ch < c.channels; ++ch) {
          wrong += out[static_cast<size_t>(f * c.channels + ch)] != sampleValue(done + f, ch) ? 1 : 0;
        }
      }
      done += got;
    }
    producer.join();
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(ring.written(), total);
    EXPECT_EQ(ring.consumed(), total);
    EXPECT_TRUE(producerSeen.clean()) << producerSeen;
    EXPECT_TRUE(consumerSeen.clean()) << consumerSeen;
  }
}

// What one thread sees at the edges: a block that does not fit is refused whole, the free space
// and the span stop at the consumer's position and at the storage's end, and positions far from
// zero (a stream seeks anywhere in its file) find the same slots.
TEST(RingsConcurrency, SampleRingRefusesWholeBlocksAndFindsSlotsAnywhere) {
  std::vector<float> storage(10 * 2);
  SampleRing ring;
  ring.attach(storage.data(), 10, 2);
  std::vector<float> block(11 * 2, 1.0f);
  EXPECT_FALSE(ring.write(block.data(), 11)) << "larger than the ring";
  EXPECT_TRUE(ring.write(block.data(), 7));
  EXPECT_FALSE(ring.write(block.data(), 4)) << "3 frames free";
  EXPECT_EQ(ring.written(), 7);
  EXPECT_EQ(ring.space(), 3);
  int64_t room = 0;
  ring.writeSpan(room);
  EXPECT_EQ(room, 3);
  std::vector<float> out(5 * 2);
  EXPECT_EQ(ring.read(out.data(), 5), 5);
  ring.writeSpan(room);
  EXPECT_EQ(room, 3) << "the span stops at the storage's end";
  EXPECT_EQ(ring.space(), 8);

  const int64_t far = (int64_t{1} << 40) + 3;
  ring.reset(far);
  EXPECT_EQ(ring.available(), 0);
  EXPECT_EQ(ring.slotOf(far), far % 10);
  EXPECT_EQ(ring.frameAt(far), storage.data() + (far % 10) * 2);

  std::vector<float> masked(16);
  ring.attach(masked.data(), 16, 1);
  EXPECT_EQ(ring.slotOf(-1), 15) << "a power of two masks positions before 0 too";
  EXPECT_EQ(ring.slotOf(far), far % 16);
}

// A record larger than a cache line, so a torn copy would show as fields that disagree.
struct Record {
  std::array<uint64_t, 12> fields;
};

template <uint64_t N>
void runQueueCase(int32_t producerBurst, int32_t consumerBurst, uint64_t total) {
  auto queue = std::make_unique<SpscQueue<Record, N>>();
  test::RealTimeReportDTO producerSeen;
  std::thread producer([&] {
    for (uint64_t i = 0; i < total;) {
      for (int32_t b = 0; b < producerBurst && i < total; ++b) {
        Record r;
        r.fields.fill(i);
        if (!marked(producerSeen, [&] { return queue->push(r); })) break;
        ++i;
      }
      std::this_thread::yield();
    }
  });
  test::RealTimeReportDTO consumerSeen;
  uint64_t expected = 0;
  uint64_t wrong = 0;
  while (expected < total) {
    int32_t got = 0;
    Record r;
    while (got < consumerBurst && marked(consumerSeen, [&] { return queue->pop(r); })) {
      for (uint64_t field : r.fields) wrong += field != expected ? 1 : 0;
      ++expected;
      ++got;
    }
    if (got == 0) std::this_thread::yield();
  }
  producer.join();
  Record extra;
  EXPECT_FALSE(queue->pop(extra));
  EXPECT_EQ(wrong, 0u);
  EXPECT_EQ(queue->pushedCount(), total);
  EXPECT_EQ(queue->size(), 0u);
  EXPECT_TRUE(producerSeen.clean()) << producerSeen;
  EXPECT_TRUE(consumerSeen.clean()) << consumerSeen;
}

TEST(RingsConcurrency, SpscQueueDeliversEveryRecordWholeAndInOrder) {
  struct QueueCase {
    const char* name;
    std::function<void()> run;
  };
  const QueueCase cases[] = {
      {"two slots, one at a time", [] { runQueueCase<2>(1, 1, 20000); }},
      {"bursts larger than the queue", [] { runQueueCase<8>(50, 3, 20000); }},
      {"the timecode listener's size", [] { runQueueCase<256>(7, 300, 50000); }},
      {"the event queue's size", [] { runQueueCase<1024>(1000, 64, 100000); }},
  };
  for (const QueueCase& c : cases) {
    SCOPED_TRACE(c.name);
    c.run();
  }
}

TEST(RingsConcurrency, SpscQueueRefusesWhenFullAndCountsWhatWasPushed) {
  SpscQueue<Record, 4> queue;
  Record r{};
  for (uint64_t i = 0; i < 4; ++i) {
    r.fields.fill(i);
    ASSERT_TRUE(queue.push(r));
  }
  EXPECT_FALSE(queue.push(r));
  EXPECT_EQ(queue.size(), 4u);
  EXPECT_EQ(queue.pushedCount(), 4u);
  ASSERT_TRUE(queue.pop(r));
  EXPECT_EQ(r.fields[0], 0u);
  EXPECT_TRUE(queue.push(r)) << "a pop frees one slot";
  EXPECT_EQ(queue.pushedCount(), 5u);
}

} // namespace
} // namespace ku
