#pragma once
// Live inputs: 8 slots, each a capture device of the default backends opened by its id (or by a
// name only it has) and found by its id, or one of the two test inputs ("test:tone", a 1 kHz
// sine at a quarter of full scale, and "test:ramp", a sawtooth). The capture side pushes into the
// slot's DriftRing at its own rate; the audio thread pulls every running slot once per block at the
// engine rate into the slot's pull buffer, which the mixer's live voices read.
//
// Threads:
//  - request threads: open, close, closeAll, status, find and list (under `mutex`);
//  - the audio thread: pullAll, block, channels (no lock, no allocation);
//  - a capture device's thread (onCapture) or a live test input's clock thread: the ring's producer.
// Stopping without a lock on the audio path: the slot's state is its StopHandshake's and every
// pull is a step of it, so close leaves the running state and waits out a pull in progress, then
// joins the clock thread and releases the device (which waits out its capture callback). The
// running state is stored with release and tested with acquire (or stronger) where the slot's
// configuration is used next; every other state reading is relaxed.

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/block_limit.h"
#include "common/stop_handshake.h"
#include "devices/drift_ring.h"
#include "devices/real_devices.h"
#include "devices/test_device_clock.h"

namespace ku {

struct InputFeedStatus {
  int32_t slot = 0;
  std::string device;
  std::string name;
  int32_t channels = 0;
  int32_t sampleRate = 0;
  bool running = false;
  bool synthetic = false;  // a test device (the wire's word for it)
  double latencyMs = 0.0;
  double targetMs = 0.0;
  double ratioPpm = 0.0;
  int32_t periodFrames = 0;
  uint64_t underruns = 0;
  uint64_t overruns = 0;
  uint64_t resyncs = 0;
  uint64_t capturedFrames = 0;
  std::vector<float> peaks;  // one per channel, each reset by this read
};

class InputFeed {
public:
  enum State : int32_t {
    kNeverUsed = StopHandshake::kIdle,
    kRunning = StopHandshake::kRunning,
    kClosed = StopHandshake::kFirstOwnState,
  };
  enum Kind : int32_t { kTone = 0, kRamp = 1 };
  static constexpr int32_t kMaxPullFrames = kBlockFrameLimit;  // the mixer pulls a block at a time
  // A test period longer than the ring can never enter it whole; the signal buffer stops there.
  static constexpr int32_t kMaxSignalFrames = static_cast<int32_t>(DriftRing::kFrames);

  InputFeed() = default;
  ~InputFeed();
  InputFeed(const InputFeed&) = delete;
  InputFeed& operator=(const InputFeed&) = delete;

  // Request thread (under the inputs' mutex). A running slot is left as it is. A device is the one
  // `found` holds (options.device is the text it was asked for by), a test input the one
  // options.device names.
  bool open(const InputOpenOptions& options, RealInputChoice& found, int32_t engineRate,
            bool offline, std::string& err);
  // Control threads; waits (yielding) for the audio thread, joins the clock thread.
  void close();
  // Request thread (under the inputs' mutex); restarts the peak period.
  InputFeedStatus status(int32_t slot);
  // Request thread (under the inputs' mutex): open, and its device has not stopped on its own (a
  // source that went away stops its stream rather than moving it elsewhere).
  bool live() const;
  // Audio thread; never locks or allocates. Brings the pull buffer up to date for a block of n
  // frames starting at engine frame `engineFrames`.
  void pull(int32_t n, int32_t engineRate, int64_t engineFrames);
  // A capture device's thread.
  void onCapture(const float* buffer, int32_t n);

private:
  friend class InputFeeds;  // finds, opens and closes slots under its mutex, pulls them on the audio thread
  friend struct DevicesProbe;

  StopHandshake state;  // a State
  std::string device;  // the text the open that opened it asked for ("default" when empty)
  std::string id;      // what that text resolves to: a device's id text, "default", a test input's name
  std::string name;
  std::atomic<int32_t> channels{0};  // read by the mixer on the audio thread
  int32_t rate = 48000;
  bool synthetic = false;  // a test device (the wire's word for it)
  bool simulated = false;
  int32_t kind = kTone;
  double skewPpm = 0.0;
  int32_t periodFrames = 0;
  SimulatedClock simulatedClock;  // a simulated test input's jitter and last delivery
  double originTime = -1.0;  // engine time of the first pull of a simulated test input
  DriftRing ring;
  // A real device's dropouts: those its server reports and the stalls it survives (its device
  // thread counts them; status adds them to the ring's underruns). Reset as a device opens.
  std::atomic<uint64_t> deviceDropouts{0};
  std::vector<float> pullBuffer;
  std::vector<float> signal;
  int64_t generated = 0;
  RealDeviceHandle deviceHandle;
  std::thread clockThread;
  std::atomic<bool> stopThread{false};

  bool checkTestInput(const InputOpenOptions& options, int32_t engineRate, int32_t& outChannels,
                      int32_t& outRate, std::string& label, std::string& err);
  // Frames per test period: the option, else a hundredth of a second (1 below 200 Hz).
  int32_t testPeriod() const;
  // Generates one test period into the ring, stamped `time`. Never allocates.
  void generatePeriod(double time);
  // Delivers every simulated period due by engine time t (seconds).
  void runSimulatedClock(double t);
  // Body of a live test input's clock thread.
  void runClockThread();
};

class InputFeeds {
public:
  static constexpr int32_t kSlots = 8;

  // Request threads; take `mutex`. open returns the slot index, or -1 with `err` set. A device is
  // found by its id, whether it is opened by its id or by a name only it has, so that it is one
  // input; its status lists it by the text of the open that opened it (an open by its other text
  // finds it running and changes nothing). It closes by either: by its id, or by its label (that
  // name, when only it had the name at its open). find looks for a slot by id.
  int32_t open(const InputOpenOptions& options, int32_t engineRate, std::string& err);
  bool close(const std::string& name);
  void closeAll();
  std::vector<InputFeedStatus> status();
  bool list(std::vector<InputDeviceInfo>& out, std::string& err) const;
  int32_t find(const std::string& id) const;

  // Audio thread; never locks or allocates. The mixer calls pullAll at the start of each block
  // while `openCount` is above 0, then reads each live voice's slot through block and channels.
  void pullAll(int32_t n, int32_t engineRate, int64_t engineFrames);
  const float* block(int32_t slot) const;
  int32_t channels(int32_t slot) const;

  // Control thread, before any input opens: what the engine offers.
  void setOffer(bool offlineEngine, bool offerTestInputs);
  // Any thread; never blocks. A hint: some slot runs.
  bool anyOpen() const { return openCount.load(std::memory_order_relaxed) > 0; }

private:
  friend struct DevicesProbe;
  int32_t findLocked(const std::string& id) const;

  std::array<InputFeed, kSlots> slots;
  // Running slots; a hint for the audio thread, relaxed: each slot publishes itself through its own
  // state.
  std::atomic<int32_t> openCount{0};
  mutable std::mutex mutex;
  bool offline = false;
  bool testInputsOffered = false;
};

} // namespace ku
