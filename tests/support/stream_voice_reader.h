#pragma once
// A test stand-in for the audio side of a streamed voice: reads a stream slot frame by frame the
// way the mixer does (hinted pad, ring window, any ready pad), moves the ring's consumed position,
// posts seek requests for jumps that nothing holds, leaves a pad for the ring near the pad's end,
// and frees ready pads the background side no longer wants. No locks, no allocation: it may run
// on its own thread against a pool that fills on another.

#include <cstdint>
#include <string>
#include <vector>

#include "media/stream_slot.h"
#include "support/media_fixtures.h"
#include "support/test_support.h"

namespace ku::test {

class StreamVoiceReader {
public:
  explicit StreamVoiceReader(StreamSlot& slot) : slot(slot) {}

  // Copies source frame f into out (the slot's channel count of floats). False is an underrun:
  // the slot's underrun count grows and the caller tries the same frame again later.
  bool read(int64_t f, float* out);
  // The read position jumps to f (a loop, a slice jump or a seek, with the pin of the seek's pad
  // on this slot, if any). A pad or the ring that holds f serves it; otherwise the ring is asked to
  // restart at f.
  void jump(int64_t f, const PadPin& seekPin = PadPin{});
  // Once per block: ready pads that are stale, not pinned and not in use become spent.
  void sweepPads();
  // Where the last read came from: -1 the ring, 0..3 a pad.
  int32_t source() const { return hint; }

private:
  const float* frameAt(int64_t f, int32_t& where) const;
  const float* padFrame(int32_t p, int64_t f) const;
  void postRingTarget();

  StreamSlot& slot;
  int32_t hint = -1;
  int64_t ringTarget = -1;
};

// A five-second stereo float WAV of the known signal, and its samples: the file the stream-pool
// tests play.
struct StreamFixture {
  static constexpr int32_t kRate = 48000;
  static constexpr int32_t kChannels = 2;
  static constexpr int64_t kFrames = 5 * kRate;
  TempDir dir;
  std::string path = dir.file("five-seconds.wav");
  std::vector<float> samples = knownSignal(kRate, kChannels, kFrames);
  StreamFixture() { writeFloatWav(path, kRate, kChannels, samples); }
  const float* frame(int64_t f) const { return samples.data() + f * kChannels; }
};

} // namespace ku::test
