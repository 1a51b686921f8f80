#pragma once
// The records of one streaming voice, shared by the stream pool (disk side, background thread) and
// the mixer (audio side). The audio side reads a slot without any lock and writes only its
// audio-side fields (the ring's consumed position and seek request, the underrun count, the current
// slice and region); everything else belongs to the pool, which changes it under the slot mutex.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/sample_ring.h"
#include "media/pad_pin.h"
#include "media/source.h"
#include "media/voice_slice.h"

namespace ku {

// Why the pool gave no slot.
enum StreamRefusalKind : int32_t {
  kRefusalNoFreeSlot = 0,  // also when nothing was refused
  kRefusalOpenFailed = 1,  // the file would not open
  kRefusalBudgetFull = 2,  // the streaming budget is full
};

struct StreamRefusal {
  StreamRefusalKind kind = kRefusalNoFreeSlot;
};

// The ring of a streaming voice: a SampleRing whose producer is the background side and whose
// consumer is the audio side, positioned in source frames (frame f of the source lives at slot f
// mod capacity; the window is [consumed, written)). A seek is the audio side's request: while one
// is pending the audio side leaves the ring alone, and the background side moves both positions
// to the target (reset) before it clears the request.
struct StreamRing : SampleRing {
  double rate = 48000.0;
  std::atomic<int64_t> seekRequest{-1};

  void configure(float* storage, int64_t frames, int32_t chans, double sourceRate) {
    attach(storage, frames, chans);
    rate = sourceRate;
    seekRequest.store(-1, std::memory_order_release);
  }
};

// Audio decoded ahead at a place the voice will jump to. Serves [startFrame, startFrame +
// filledFrames) once its state is ready.
struct StreamPad {
  enum State : int32_t { kFree = 0, kFilling = 1, kReady = 2, kSpent = 3 };
  enum Kind : int32_t { kLoopBack = 0, kJumpTarget = 1 };

  std::vector<float> samples;
  int64_t capacity = 0;
  std::atomic<int32_t> state{kFree};
  int64_t startFrame = 0;
  int64_t filledFrames = 0;
  int32_t sliceIndex = -1;
  int32_t kind = kLoopBack;
  std::atomic<bool> stale{false};  // written by the background side, read by the audio side
  // Non-zero while a seek holds the pad: the token of that hold (PadPin), so that only its holder
  // lets it go, never one whose slot has been released and taken by another voice since.
  std::atomic<uint64_t> pinToken{0};

  // Any thread; never locks. Lets the pad go if `token` still holds it.
  void unpin(uint64_t token) {
    // acq_rel: whoever held the pad is done with it before the pool may take it again.
    if (token != 0) pinToken.compare_exchange_strong(token, 0, std::memory_order_acq_rel, std::memory_order_relaxed);
  }
  int64_t wantFrames = 0;
  bool fromRing = false;
};

struct StreamSlot {
  std::atomic<bool> inUse{false};
  std::atomic<bool> active{false};
  StreamRing ring;
  std::unique_ptr<Source> source;
  std::string path;
  std::vector<float> ringStorage;
  int64_t ringFrames = 0;
  int32_t channels = 2;
  int32_t sampleRate = 48000;
  int64_t totalFrames = -1;
  std::atomic<bool> eof{false};  // written by the background side, read by the audio side
  // Set with eof when the reader ended because its decoder failed rather than at the file's end;
  // stored before eof, so the audio side that sees eof sees it too.
  std::atomic<bool> failed{false};
  std::atomic<int64_t> underrunCount{0};
  StreamPad pads[4];
  int64_t padFrames = 0;
  int64_t padTargetFrames = 0;
  int64_t guardFrames = 0;
  std::unique_ptr<Source> padReader;
  int64_t padReaderPos = -1;
  std::mutex mutex;
  VoiceSlice slices[kMaxSlices];
  int32_t sliceCount = 0;
  bool hasSlices = false;
  std::atomic<int32_t> currentSlice{0};
  std::atomic<int64_t> regionStart{0};
  std::atomic<int64_t> regionEnd{0};
  std::string owner;
  uint64_t ownerSeq = 0;
  bool releasePending = false;

  // Bytes of the slot's ring and pads: the figure of the streaming budget and of a voice's snapshot.
  int64_t bytes() const { return (ringFrames + 4 * padFrames) * channels * 4; }
};

} // namespace ku
