#pragma once
// Timecode generator voices: up to four named voices, each writing a biphase-mark square wave of
// LTC frames into one channel of the main output, added to whatever the mixer put there.
//
// Threads:
//  - request threads call post() and status();
//  - the audio thread calls render() once per block, after the mixer, and apply() from it.
// The commands travel in an SpscQueue: producers serialise on queueMutex, so that one at a time
// is its producer; the audio thread is its consumer. The names of the voices live on the request side under
// namesMutex (always taken inside queueMutex); the audio thread never sees them, only the slot
// index the request side wrote into the queued command. What status() reports from the audio
// side (state, start rate and channel, published frame) is published through relaxed atomics:
// each value stands alone.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "common/spsc_queue.h"
#include "timecode/ltc_frame.h"

namespace ku {

// The generator of one voice. Audio thread only; never allocates.
struct LtcEncoder {
  LtcRate rate = kLtc25;
  bool active = false;
  bool halted = false;
  bool pauseAtFrameEnd = false;
  int64_t frame = 0;            // the frame being sent
  int64_t pendingLocate = -1;   // frame to jump to at the next frame boundary; -1 none
  float level = 0.25f;
  double samplesPerBit = 24.0;  // device rate / (80 x frames per second)
  double phase = 0.0;           // samples since the current bit began
  int32_t bitIndex = 0;
  bool midBitDone = false;
  float sign = 1.0f;
  uint8_t bits[kLtcFrameBits] = {};

  void start(LtcRate startRate, int64_t startFrame, float startLevel, int32_t deviceRate);
  // Encodes `frame` at the encoder's rate into `bits`.
  void loadFrame();
  // Adds n samples of the wave at out, out + stride, ...
  void render(float* out, int32_t n, int32_t stride);
};

class LtcOutputs {
public:
  enum CommandType : int32_t { kStart = 0, kStop = 1, kPause = 2, kResume = 3, kLocate = 4 };

  // One request, copied whole into the queue. Once queued, voiceId[0] holds the slot index and
  // voiceId[1] a NUL.
  struct Command {
    int32_t type = kStart;
    char voiceId[64] = {};
    int32_t channel = 0;  // zero-based output channel
    LtcRate rate = kLtc25;
    int64_t frame = 0;    // start frame, or the locate target
    float level = 0.25f;  // linear amplitude of the square wave
  };
  static_assert(std::is_trivially_copyable_v<Command>);

  struct SlotStatus {
    std::string voiceId;
    int32_t channel = 0;
    LtcRate rate = kLtc25;
    int64_t frame = 0;
    bool running = false;
    bool paused = false;
  };

  static constexpr int32_t kVoices = 4;
  static constexpr uint64_t kQueueSize = 64;

  LtcOutputs() = default;
  LtcOutputs(const LtcOutputs&) = delete;
  LtcOutputs& operator=(const LtcOutputs&) = delete;

  // Request threads; takes queueMutex then namesMutex, never waits for the audio thread.
  // Names the voice's slot and queues the command. False (nothing queued, no name changed) for an
  // empty id, an id no slot holds (anything but a start), a start when four voices hold names, or
  // when 64 commands are already waiting.
  bool post(Command command);
  // Request threads; takes namesMutex. Every named voice, in slot order.
  std::vector<SlotStatus> status() const;
  // Any thread; never locks or waits. Whether some voice runs (paused ones included, as status()
  // reports them), as the audio thread last left it.
  bool anyRunning() const;

  // Audio thread; never locks or allocates. Applies the queued commands, then adds every active
  // voice into its channel of the interleaved block.
  void render(float* out, int32_t frames, int32_t channels, int32_t deviceRate);
  // Audio thread; never locks or allocates. Applies one queued command to its slot.
  void apply(const Command& command, int32_t deviceRate);

private:
  enum SlotState : int32_t { kStopped = 0, kRunning = 1, kPaused = 2 };

  struct Slot {
    int32_t channel = 0;
    LtcEncoder encoder;
    std::atomic<int64_t> publishedFrame{0};
    std::atomic<int32_t> state{kStopped};
    std::atomic<int32_t> startRate{kLtc25};
    std::atomic<int32_t> startChannel{0};
  };

  std::mutex queueMutex;
  SpscQueue<Command, kQueueSize> queue;

  Slot slots[kVoices];

  mutable std::mutex namesMutex;
  std::string names[kVoices];  // the voice id owning each slot; empty = free
};

} // namespace ku
