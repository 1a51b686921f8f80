#pragma once
// The audio core: the mixer and everything the render writes into (the capture tee, the extra
// outputs, the live inputs' read side, the LTC generator voices), the command ring into the audio
// thread with its acknowledgements, the events and hand-backs out of it, the published snapshots,
// and the two threads of its own: the background thread and, on the silent backend, the silent
// clock. The services (cue, routing, analysis, timecode) are built over it; the main device
// renders through it. One per engine, never copied or moved.
//
// Threads that touch it:
//  - request threads (socket connections, file-work threads, the offline renderer, the services
//    on their behalf) submit commands and read the published state;
//  - the audio thread (the main device's callback, the silent clock thread, or offline the caller
//    of it) runs renderAudio: it never locks, allocates or waits;
//  - the background thread runs backgroundPass whenever the audio thread hands something over
//    (acknowledgements, events, reclaims: it raises the background wake) or a device is lost, and
//    otherwise sleeps until its next periodic duty (backgroundLoop lists them);
//  - the main device's notification thread only records a loss (engine/main_device.h).
//
// Locks: `ackMutex` and `callbackMutex` are taken alone (a submitter under the routing service's
// patch mutex takes them too, and a device loss under the main device's mutex takes `ackMutex`,
// never the other way round); nothing is taken under the command ring's producer lock; the audio
// thread takes none. The background thread only try-locks the main device's mutex. Lock order
// across the engine: the routing service's patch mutex -> the main device's mutex -> (its error
// mutex, the extra outputs' mutex, the command ring's producer lock, `ackMutex`, the LTC
// generator's queue lock -> its names lock).

#include <atomic>
#include <cstdint>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/wake_signal.h"
#include "backend/device_work.h"
#include "devices/aux_outputs.h"
#include "devices/capture_writer.h"
#include "devices/input_feeds.h"
#include "engine/command_ring.h"
#include "engine/mixer/command.h"
#include "engine/mixer/mix_snapshot.h"
#include "engine/mixer/mixer.h"
#include "engine/mixer/snapshot_cell.h"
#include "common/spsc_queue.h"
#include "engine/verb_results.h"
#include "media/decoded_cache.h"
#include "media/stream_pool.h"
#include "timecode/ltc_outputs.h"

namespace ku {

class MainDevice;

struct EngineOptions {
  std::string backend = "auto";
  std::string deviceId;
  int32_t sampleRate = 48000;
  int32_t channels = 0;
  bool exclusive = false;
  int32_t bufferFrames = 512;
  std::string capturePath;
  int64_t cacheMaxBytes = 536870912;
  int32_t cacheMaxFiles = 100;
  int64_t cacheMaxFileBytes = 33554432;
  int64_t streamPrerollMs = 2000;
  int64_t streamMaxBytesPerVoice = 16777216;
  int64_t streamMaxTotalBytes = 134217728;
  int64_t scheduleHorizonMs = 10000;
  bool testInputs = false;
  bool testOutputs = false;
  std::string offlineOutPath;
  int64_t testReadDelayUs = 0;
};

class AudioCore {
public:
  // What an acknowledged command gets back from the audio thread.
  using AckResult = CommandAck;

  static constexpr int32_t kRenderChunkFrames = Mixer::kMaxBlockFrames;

  AudioCore();
  ~AudioCore();
  AudioCore(const AudioCore&) = delete;
  AudioCore& operator=(const AudioCore&) = delete;

  // Lifecycle (request threads). The engine attaches its main device once, before start; start
  // opens it unless the backend is silent or offline, stop closes it.
  void attachMainDevice(MainDevice& device) { mainDevice = &device; }
  // After the last stop, before the device goes: later stops (the core's own destructor) leave it.
  void detachMainDevice() { mainDevice = nullptr; }
  void setOptions(const EngineOptions& options);
  bool start(const EngineOptions& options, EngineError& error);
  void stop();
  void setEventCallback(std::function<void(const Event&)> callback);
  // Any thread but the audio thread; takes callbackMutex: hands an event to the host now.
  void deliverEvent(const Event& event);
  // Request threads, no audio thread writing the capture: restarts the capture tee (if one is set)
  // at the mixer's current rate and channels.
  void restartCapture();

  // The options in force: written by start and (the device fields) by a configure under the main
  // device's mutex (takeDeviceOptions); read by request threads.
  const EngineOptions& options() const { return currentOptions; }
  // Under the main device's mutex only: takes the device fields of `from`, the only ones a
  // configure changes. A text is rewritten only when it changes, so threads that read the backend
  // name without the device mutex are not disturbed by a reopen that keeps it.
  void takeDeviceOptions(const EngineOptions& from);
  const std::string& session() const { return sessionId; }
  bool isRunning() const { return running.load(std::memory_order_acquire); }
  // Fixed at start: a configure may rewrite the backend option while the audio and request
  // threads ask this.
  bool isOffline() const { return offlineBackend.load(std::memory_order_acquire); }
  uint64_t renderedFrames() const { return framesRendered.load(std::memory_order_relaxed); }
  // The dropouts: the device's (its server's reports and the stalls it survived), or the silent
  // backend's late blocks (info reports them).
  uint64_t xrunCount() const { return xruns.load(std::memory_order_relaxed); }
  // Events the audio thread could not hand over because the event queue was full (info).
  uint64_t droppedEvents() const { return mix.droppedEvents(); }
  // Any thread: the mixer's rate and channels, as published by the last configureMixer.
  int32_t mixRate() const { return publishedRate.load(std::memory_order_acquire); }
  int32_t mixChannels() const { return publishedChannels.load(std::memory_order_acquire); }
  // Control threads, no audio thread running (start, a device open under the main device's mutex):
  // configures the mixer and publishes its figures.
  void configureMixer(int32_t channels, int32_t rate);
  // Raised by the socket server's drain before it waits for its connections: the scans, decodes
  // and device waits that watch it stop early ("cancelled", or the device layer's stopping text).
  // Any thread; never blocks for long (a short lock of the device layer).
  void beginShutdown() {
    shuttingDown.store(true, std::memory_order_release);
    wakeDeviceWaiters();
  }
  const std::atomic<bool>& shutdownFlag() const { return shuttingDown; }

  // Submission. Request threads. Takes the ring's producer lock, then (released) ackMutex to wait
  // up to 2 s for the acknowledgement; never holds two at once. Offline the submitter then stands
  // in for the audio and background threads (applyQueuedCommands, backgroundPass), which also
  // takes callbackMutex to deliver events. One outcome: true with what the audio thread did, or
  // false and the command never applies (a submitter that gives up withdraws it and gives back
  // what it held). While the main device is lost it fails at once with a "device" error.
  bool submitCommand(Command& command, AckResult& result, EngineError& error);
  // submitCommand for a verb whose reply is the clock and whether the command applied.
  bool submitSimple(Command& command, CommandResultDTO& out, EngineError& error);
  // Names the run, submits a start and maps its acknowledgement to the start's reply.
  bool submitStart(Command& command, const std::string& cueId, double whenMs, StartResultDTO& out,
                   EngineError& error);
  // Any control thread; takes the ring's producer lock; never waits for an acknowledgement. It
  // has room in the ring that acknowledged commands cannot take, so a ring they filled (a held
  // audio thread) still takes it, behind them.
  void submitInternalCommand(Command& command);
  // Any control thread (the loss report, a configure); never waits, and nothing refuses it, however
  // full the ring: every voice ends at the consumer's next drain, after the records the ring holds
  // then. A loss also stops every LTC generator voice, after the generator commands queued before
  // it (LtcOutputs::stopEvery), and ends the cues as a panic does, with the reason device-lost; a
  // reopen stops the cues without a fade and cancels those still waiting for their start.
  void stopEveryVoice(CommandRing::Stop stop);
  // The owner of a command that was not queued: gives back the pins, slots and pads it held.
  void releaseCommandResources(Command& command);
  // The ring's single consumer standing in for the audio thread (a drain while no device runs,
  // offline submissions); wakes the background thread when the mixer handed something over.
  // While the main device is lost it applies internal commands only and refuses the rest.
  void applyQueuedCommands();
  // The main device's loss drain (true) and its next open (false), under the main device's mutex,
  // no audio thread running; a loss takes ackMutex to wake the waiting submitters, and both take
  // the LTC generator's locks. While lost, commands that need the audio thread fail at once, the
  // waiting ones withdraw theirs, and the generator refuses every command (LtcOutputs::setClosed).
  void setDeviceLost(bool lost);
  // Any thread: true while the main device is lost, with the "device" error that every verb needing
  // the audio thread answers then in `error`.
  bool deviceLostError(EngineError& error) const;

  // Audio thread; never locks, allocates or waits.
  void renderAudio(float* out, int32_t frames);
  // Publishes the mix snapshot and the meters (after a render, or a drain standing in for one).
  void publishSnapshots();

  // One background pass: acknowledgements and events out, hand-backs freed, stream refills, the
  // device loss and health duties. The background thread, or offline (and while no thread runs)
  // the caller; offline the health checks run every 50th pass, there being no clock to time them.
  void backgroundPass();

  // Lock-free readers of the published state; any thread.
  double clockMs() const;
  const SnapshotCell<MixSnapshot>& snapshot() const { return snapshotCell; }
  const SnapshotCell<OptionalMeters>& meters() const { return metersCell; }
  // Whether the last published mix had a voice in use, without copying the whole record.
  bool anyVoiceActive() const;

  // The parts. Each guards itself or says in its header which thread may call what; the mixer's
  // calls other than configure are the audio thread's (or its stand-in's).
  Mixer& mixer() { return mix; }
  const Mixer& mixer() const { return mix; }
  DecodedCache& cache() { return decoded; }
  const DecodedCache& cache() const { return decoded; }
  StreamPool& streams() { return pool; }
  const StreamPool& streams() const { return pool; }
  CaptureWriter& capture() { return tee; }
  AuxOutputs& outputs() { return extraOutputs; }
  const AuxOutputs& outputs() const { return extraOutputs; }
  InputFeeds& inputs() { return liveInputs; }
  const InputFeeds& inputs() const { return liveInputs; }
  LtcOutputs& ltcOutputs() { return ltcVoices; }
  const LtcOutputs& ltcOutputs() const { return ltcVoices; }
  // Raised by the audio thread when it handed something over, by the device-loss paths and by
  // stop; the background thread sleeps on it between its periodic duties.
  WakeSignal& backgroundWake() { return wake; }
  // The main device's stream counts its dropouts here.
  std::atomic<uint64_t>& xrunCounter() { return xruns; }

private:
  // The core's own tests look at its ring and acknowledgements through it (tests/support).
  friend struct AudioCoreProbe;

  void backgroundLoop();
  void backgroundPass(bool healthChecks);
  void handleAuxFailures();
  // Audio thread: hands each attached extra output its block of the chunk that began at output
  // frame `chunkStart`.
  void pushAux(int32_t frames, int64_t chunkStart);
  // Background thread: wakes the submitters when acknowledgements were settled since the last call.
  void wakeSubmitters();
  // Producer side of the events and reclaims queues and the acknowledgements (whichever thread
  // runs the mixer): how many records it has handed over so far; two readings tell whether the
  // background thread has news.
  uint64_t handedOver() const {
    return events.pushedCount() + reclaims.pushedCount() + commands.settledCount();
  }
  void silentLoop();
  // The render's drain, once per chunk: the wake waits for the end of the block.
  void drainCommandRing();
  // Wakes the background thread when the mixer handed something over since `handedBefore`.
  void wakeBackgroundIfHandedOver(uint64_t handedBefore);

  // Members in construction order: the mixer is built over the cache, the pool and the queues.
  EngineOptions currentOptions;
  std::string sessionId;  // fixed at construction
  MainDevice* mainDevice = nullptr;  // attached by the engine before start; outlives the core's threads

  DecodedCache decoded;
  StreamPool pool;
  CommandRing commands;  // producers: any thread but the audio thread; consumer: the audio thread
  WakeSignal wake;
  // Producer: whichever thread runs the mixer; consumer: the background thread (offline the
  // caller of backgroundPass).
  SpscQueue<Event, 1024> events;
  SpscQueue<ReclaimItem, 512> reclaims;
  // Configured by start and a device open (request threads, no audio thread running); then the
  // audio thread's, or whoever stands in for it.
  Mixer mix;
  CaptureWriter tee;
  LtcOutputs ltcVoices;
  InputFeeds liveInputs;
  AuxOutputs extraOutputs;

  // Taken by waiting submitters and by whoever wakes them (the background pass when
  // acknowledgements were settled, a loss, stop); it orders the wait with the wake-ups.
  std::mutex ackMutex;
  std::condition_variable ackCondition;  // with ackMutex
  uint64_t settledSeen = 0;  // background thread (or its offline stand-in): wakeSubmitters
  std::atomic<uint64_t> runCounter{1};     // any request thread: numbers the run ids
  // How long a submitter waits for its acknowledgement (tests shorten it through their probe).
  std::atomic<int64_t> ackWaitMs{2000};
  // The main device is lost and no device runs: set and cleared by setDeviceLost, read by
  // submitters and by the ring's consumer.
  std::atomic<bool> deviceLost{false};
  // The mixer's figures, published by configureMixer for readers on any thread.
  std::atomic<int32_t> publishedRate{48000};
  std::atomic<int32_t> publishedChannels{2};

  // The audio thread's (or its stand-in's) scratch records, published into the cells.
  MixSnapshot snapshotScratch;
  OptionalMeters metersScratch;
  SnapshotCell<OptionalMeters> metersCell;  // one writer (the audio thread), readers anywhere
  SnapshotCell<MixSnapshot> snapshotCell;   // one writer (the audio thread), readers anywhere

  // Started: set by start, exchanged by stop (request threads); read by any thread.
  std::atomic<bool> running{false};
  std::atomic<bool> shuttingDown{false};    // beginShutdown
  std::atomic<bool> offlineBackend{false};  // fixed at start; isOffline()
  std::thread backgroundThread;             // started by start, joined by stop
  std::atomic<bool> backgroundStop{false};  // set by stop, read by the background thread
  std::thread silentThread;                 // started by start, joined by stop
  std::atomic<bool> silentStop{false};      // set by stop, read by the silent thread
  std::vector<float> silentBuffer;          // the silent thread's render buffer
  std::atomic<uint64_t> framesRendered{0};  // written by the audio thread; renderedFrames()
  // Written by the audio thread and by the device's own xrun notices.
  std::atomic<uint64_t> xruns{0};
  // Passes so far (whichever thread runs the pass): times the offline health checks.
  std::atomic<uint64_t> backgroundPasses{0};
  std::mutex callbackMutex;  // replacing and calling the event callback never overlap
  std::function<void(const Event&)> eventCallback;
};

// 16 lowercase hex digits of two 32-bit draws, the first in the upper half.
std::string formatSessionId(uint32_t high, uint32_t low);

} // namespace ku
