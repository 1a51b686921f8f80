#pragma once
// Timecode generator voices: up to four named voices, each writing a biphase-mark square wave of
// LTC frames into one channel of the main output, added to whatever the mixer put there.
//
// Threads:
//  - request threads call post() and status();
//  - the engine stops every voice at a loss of its main device (stopEvery, setClosed) from its
//    background thread or under the main device's mutex;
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
  int32_t deviceRate = 48000;   // the rate the bit length is timed for
  double samplesPerBit = 24.0;  // device rate / (80 x frames per second)
  double phase = 0.0;           // samples since the current bit began
  int32_t bitIndex = 0;
  bool midBitDone = false;
  float sign = 1.0f;
  uint8_t bits[kLtcFrameBits] = {};

  void start(LtcRate startRate, int64_t startFrame, float startLevel, int32_t startDeviceRate);
  // Times the bits for a device now running at `newDeviceRate` (reopened at another rate): the
  // current bit keeps the share of it already sent, so the timecode goes on where it stands.
  void retime(int32_t newDeviceRate);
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
  // Names the voice's slot and queues the command. False (nothing queued, no name changed) while
  // the generator is closed, for a type that is none of the five, an empty id, an id no slot holds
  // (anything but a start), a start when four voices hold names, or when 64 commands are already
  // waiting.
  bool post(Command command);
  // Any thread but the audio thread; takes queueMutex then namesMutex; never refused, however many
  // commands wait. Every voice stops once the commands queued before this call are applied, and
  // before those queued after it; every name is free at once, as a stop of each would leave it.
  void stopEvery();
  // Any thread but the audio thread; takes queueMutex then namesMutex. While closed (no device
  // plays it) every post is refused; closing stops every voice as stopEvery does, in the same
  // hold, so that nothing posted before it plays once the generator is open again.
  void setClosed(bool closed);
  // Request threads; takes namesMutex. Every named voice, in slot order.
  std::vector<SlotStatus> status() const;
  // Any thread; never locks or waits. Whether some voice runs (paused ones included, as status()
  // reports them), as the audio thread last left it.
  bool anyRunning() const;

  // Audio thread; never locks or allocates. Applies the queued commands, then adds every active
  // voice into its channel of the interleaved block, timed for `deviceRate`.
  void render(float* out, int32_t frames, int32_t channels, int32_t deviceRate);
  // Audio thread; never locks or allocates. Applies one queued command to its slot.
  void apply(const Command& command, int32_t deviceRate);

private:
  enum SlotState : int32_t { kStopped = 0, kRunning = 1, kPaused = 2 };
  // Queued by stopEvery only: stops every slot.
  static constexpr int32_t kStopEvery = 5;

  struct Slot {
    int32_t channel = 0;
    LtcEncoder encoder;
    std::atomic<int64_t> publishedFrame{0};
    std::atomic<int32_t> state{kStopped};
    std::atomic<int32_t> startRate{kLtc25};
    std::atomic<int32_t> startChannel{0};
  };

  // Audio thread: the voice stops, as a stop command leaves it.
  static void stop(Slot& slot);
  // Under queueMutex.
  void stopEveryLocked();

  std::mutex queueMutex;
  // Room for the posts and a stop of every voice behind them: posts stop at kQueueSize waiting,
  // and a stop is never queued right behind another (it would stop nothing more), so no more than
  // kQueueSize + 1 commands ever wait and a stop always finds a place.
  SpscQueue<Command, 2 * kQueueSize> queue;
  bool lastQueuedStopsEvery = false;  // under queueMutex
  bool closed = false;                // under queueMutex

  Slot slots[kVoices];

  mutable std::mutex namesMutex;
  std::string names[kVoices];  // the voice id owning each slot; empty = free
};

} // namespace ku
