#pragma once
// Extra output devices: 8 slots beside the main device, each a real playback device of the
// engine's backend or one of the two test outputs ("test:out-a", "test:out-b"), which take the mix
// on a clock of their own and may tee what they take into WAV files.
//
// The audio thread pushes each open slot's block of the mix into the slot's DriftRing at the
// engine rate; the device's callback (or the test output's clock) pulls it out at the output's
// rate, so the two clocks may drift apart without clicks.
//
// Threads:
//  - request threads: open, find, close, halt, closeAll, status and list (under `mutex`, which is
//    never held while a device opens or starts: see AuxOutputs::open), fail;
//  - the background thread: checkHealth (only try-locks `mutex`), takeFailure, halt;
//  - the audio thread: push, and offline advanceSimulation;
//  - a real output's device thread: onDeviceData and fail on a loss notification;
//  - a live test output's clock thread.
// Stopping without a lock on the audio path: the slot's state is its StopHandshake's, and every
// push and pull is a step of it, so once stopStream has left the running state and waited, no ring
// access can follow. The running state is stored with release and tested with acquire (or
// stronger) by every thread that then uses the slot's configuration; every other state reading is
// relaxed.

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/stop_handshake.h"
#include "common/wake_signal.h"
#include "devices/aux_output_limit.h"
#include "devices/drift_ring.h"
#include "devices/real_devices.h"
#include "devices/test_device_clock.h"
#include "devices/tee_file.h"

namespace ku {

// What an output needs of the engine when it opens.
struct AuxHost {
  std::string backend;
  int32_t sampleRate = 48000;
  bool simulated = false;
  double startMs = 0.0;
  std::string capturePath;
};

struct OutputStatus {
  int32_t slot = 0;
  std::string device;
  std::string name;
  int32_t channels = 0;
  int32_t sampleRate = 0;
  bool running = false;
  bool failed = false;
  bool synthetic = false;  // a test device (the wire's word for it)
  std::string error;
  double latencyMs = 0.0;
  double targetMs = 0.0;
  double deviceLatencyMs = 0.0;
  double driftPpm = 0.0;
  int32_t periodFrames = 0;
  uint64_t underruns = 0;
  uint64_t overruns = 0;
  uint64_t resyncs = 0;
  uint64_t playedFrames = 0;
  double startedAtMs = 0.0;
};

struct TestOutputName {
  const char* id;
  const char* name;
};
// The two test outputs, in list order.
inline constexpr TestOutputName kTestOutputs[2] = {{"test:out-a", "Test output A"},
                                                   {"test:out-b", "Test output B"}};

// True for exactly "test:out-a" and "test:out-b".
bool isTestOutput(const std::string& id);
// Where a test output tees what it plays: beside the capture path, the id's non-alphanumeric
// characters turned into "-" and inserted before the extension ("/tmp/mix.wav" and "test:out-a"
// give "/tmp/mix.test-out-a.wav"; a path without an extension gets ".test-out-a.wav" appended).
std::string testOutputTeePath(const std::string& capturePath, const std::string& id);

class AuxOutput {
public:
  enum State : int32_t {
    kClosed = StopHandshake::kIdle,
    kRunning = StopHandshake::kRunning,
    kHalted = StopHandshake::kFirstOwnState,
    kFailed,
  };

  AuxOutput() = default;
  ~AuxOutput();
  AuxOutput(const AuxOutput&) = delete;
  AuxOutput& operator=(const AuxOutput&) = delete;

  // What an open makes before it takes the slot's place: the checked options and, for a real
  // device, the device opened (not started).
  struct Prepared {
    int32_t channels = 0;
    int32_t rate = 0;
    std::string name;
    double deviceLatencyMs = 0.0;
    RealDeviceHandle device;
  };
  // Request thread, no lock; may block (a real device opens, within the device layer's
  // deadline). Writes nothing of the slot, which is only the device callbacks' user. False with
  // `err`.
  bool prepare(const OutputOpenOptions& options, const AuxHost& host, Prepared& out, std::string& err);
  // Request thread, under the outputs' mutex: the prepared output takes the slot and runs (its
  // real device is started after, with no lock held, and joins the slot then). False with `err`
  // when a test output's clock cannot start.
  bool install(const OutputOpenOptions& options, const AuxHost& host, Prepared& prepared, std::string& err);
  // Under the outputs' mutex: a failed open leaves a slot used before failed with `err`, one never
  // used closed.
  void failOpen(int32_t previousState, const std::string& err);
  // Audio thread; never locks or allocates.
  void push(const float* frames, int32_t n, double time);
  // Control threads; waits (yielding) for the audio and device threads, joins the clock thread.
  void stopStream();
  void close();
  // Any thread: running -> failed; the text waits for takeFailure.
  void fail(const std::string& text);
  // Background thread: true once per failure, with its text.
  bool takeFailure(std::string& outText);
  // Background thread (under the outputs' mutex): fails a running device that reads stopped.
  void checkHealth();
  // Request threads (under the outputs' mutex).
  OutputStatus status(int32_t slot) const;
  // Offline render thread: runs a simulated test output's clock up to engine time t (seconds)
  // and returns the next due time. Never locks or allocates; appends to the tee.
  double advanceSimulation(double t);
  // A real output's device thread: fills `buffer` with n frames of the output's channels, silent
  // while the output does not run.
  void onDeviceData(float* buffer, int32_t n);

  // A real output's context thread: the engine is closing the device itself, so a loss it
  // reports is none.
  bool closingOwnDevice() const { return closingDevice.load(std::memory_order_relaxed); }

private:
  friend class AuxOutputs;  // drives the open, close and health steps under its mutex
  friend struct DevicesProbe;

  StopHandshake state;  // a State
  std::atomic<bool> closingDevice{false};
  std::atomic<bool> failurePending{false};
  WakeSignal* failureWake = nullptr;  // raised by fail, so whoever takes failures hears at once
  mutable std::mutex failureMutex;
  std::string failureText;
  std::string id;
  std::string name;
  OutputOpenOptions options;
  int32_t rate = 48000;
  bool synthetic = false;  // a test device (the wire's word for it)
  bool simulated = false;
  double skewPpm = 0.0;
  int32_t periodFrames = 0;
  SimulatedClock simulatedClock;  // a simulated test output's jitter and last delivery
  double startTime = 0.0;
  double deviceLatencyMs = 0.0;
  std::atomic<uint64_t> consumedFrames{0};
  // A real device's dropouts: those its server reports and the stalls it survives (its device
  // thread counts them; status adds them to the ring's underruns). Reset as the slot installs.
  std::atomic<uint64_t> deviceDropouts{0};
  DriftRing ring;
  std::vector<float> block;
  TeeFile tee;
  RealDeviceHandle device;
  std::thread clockThread;
  std::atomic<bool> stopThread{false};
  // Under the outputs' mutex: an open is opening or starting the slot's device with no lock held
  // (no other open takes the slot meanwhile), and a close since has cancelled it.
  bool opening = false;
  bool openCancelled = false;

  // Checks a test output's options and names it; false with `err`.
  bool openTestOutput(const OutputOpenOptions& options, const AuxHost& host, Prepared& out, std::string& err);
  void openTee(const AuxHost& host, int32_t channels);
  // One period out of the ring into `block` (silence when not running), then into the tee.
  void consumePeriod(double time);
  // Body of a live test output's clock thread.
  void runClockThread();
  double effectiveRate() const;
};

class AuxOutputs {
public:
  static constexpr int32_t kSlots = kAuxOutputLimit;

  // Request threads; take `mutex`. open returns the slot index, or -1 with `err` set; it holds the
  // mutex only around its short steps, not while a real device opens and starts (one device
  // open bound at most).
  int32_t open(const OutputOpenOptions& options, int32_t engineRate, double engineClockMs,
               std::string& err);
  int32_t find(const std::string& id) const;
  void close(int32_t index);
  void halt(int32_t index, std::string& outName);
  void closeAll();
  std::vector<OutputStatus> status() const;
  bool list(std::vector<OutputDeviceInfo>& out, std::string& err) const;
  // Request thread: the main device was reopened on another backend.
  void setBackend(const std::string& name);

  // No lock. setSourceRate: control thread; advanceSimulation and push: audio thread.
  void setSourceRate(int32_t rate);
  void advanceSimulation(double t);
  void push(int32_t slot, const float* frames, int32_t n, double time);

  // Background thread. checkHealth only tries the mutex; takeFailure takes none.
  void checkHealth();
  int32_t takeFailure(std::string& outText);

  // Control thread, before any output opens: what the engine offers and where test outputs tee.
  void setHost(bool offlineEngine, bool offerTestOutputs, const std::string& backendName,
               const std::string& teePath);
  // Control thread, before any output opens: raised by every slot's failure.
  void setFailureWake(WakeSignal* wake);
  // Any thread; takes no lock: running -> failed for the slot, as a device loss does.
  void fail(int32_t slot, const std::string& text);
  // Any thread; never blocks. A hint: some slot is not closed.
  bool anyOpen() const { return openCount.load(std::memory_order_relaxed) > 0; }

private:
  friend struct DevicesProbe;
  int32_t findLocked(const std::string& id) const;
  void recountLocked();

  std::array<AuxOutput, kSlots> slots;
  // Slots whose state is not closed; a hint without the mutex, relaxed: each slot publishes itself
  // through its own state.
  std::atomic<int32_t> openCount{0};
  mutable std::mutex mutex;
  bool offline = false;
  bool testOutputsOffered = false;
  std::string backend = "auto";
  std::string capturePath;
};

} // namespace ku
