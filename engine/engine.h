#pragma once
// The audio engine: one per process, always on the heap, never copied or moved.
//
// Threads that touch it:
//  - request threads (socket connections, file-work threads, the offline renderer) call the verbs;
//  - the audio thread (the main device's callback, the silent clock thread, or offline the caller
//    of it) runs renderAudio: it never locks, allocates or waits;
//  - the background thread runs a background pass whenever the audio thread hands something over
//    (acknowledgements, events, reclaims: it raises backgroundWake) or a device is lost, and
//    otherwise sleeps until its next periodic duty (backgroundLoop lists them);
//  - the backend's notification thread only records a device loss (engine/main_device.h).
//
// Lock order (a holder may take only those to its right):
//   patchMutex -> mainDevice.mutex -> (mainDevice.errorMutex, the extra outputs' mutex, the
//   command ring's producer lock). Nothing is taken under the ring's producer lock; ackMutex,
//   preparedMutex and the analysis cache's lock are taken alone. The background thread only
//   try-locks mainDevice.mutex; the audio thread takes no lock. No lock but patchMutex is held
//   while a sound server is waited for, and never longer than the device layer's open bound
//   (backend/device_work.h); configures run one at a time (engine/main_device.h).

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/version.h"
#include "common/wake_signal.h"
#include "devices/aux_outputs.h"
#include "devices/capture_writer.h"
#include "devices/input_feeds.h"
#include "engine/analysis_cache.h"
#include "engine/command_ring.h"
#include "engine/main_device.h"
#include "engine/mixer/command.h"
#include "engine/mixer/mix_snapshot.h"
#include "engine/mixer/mixer.h"
#include "engine/verb_results.h"
#include "media/decoded_cache.h"
#include "media/region_query.h"
#include "media/stream_pool.h"
#include "timecode/ltc_input.h"
#include "timecode/ltc_outputs.h"

namespace ku {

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

struct EngineError {
  std::string code;
  std::string message;
};

class Engine {
public:
  // What an acknowledged verb gets back from the audio thread.
  struct AckResult {
    bool applied = false;
    int32_t count = 0;
    int32_t voices = 0;
    // The voice's phase; an acknowledgement without a voice carries kPhaseEnded, which is also
    // the value before any acknowledgement.
    VoicePhase state = kPhaseEnded;
    double value = 0.0;
    bool done = false;
  };

  // One of the 16 patch slots: where a mixer bus plays.
  struct PatchState {
    bool enabled = false;
    std::vector<int32_t> channels;
    double level = 1.0;
    std::string outputId;  // the extra output it is meant to play on; empty: the main device
    int32_t auxSlot = -1;  // where it plays now; -1: the main device
  };

  // What prepare recorded for a cue.
  struct PreparedFile {
    std::string path;
    SourceInfo info;
    bool streaming = false;
  };

  static constexpr int32_t kRenderChunkFrames = 4096;

  Engine();
  explicit Engine(const EngineOptions& options);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Lifecycle (request threads).
  bool start(const EngineOptions& options, EngineError& error);
  void stop();
  void setEventCallback(std::function<void(const Event&)> callback);
  void restartCapture();

  // Command ring and acknowledgements.
  // Request threads; takes the ring's producer lock, then ackMutex (never both at once), and waits
  // up to 2 s for the acknowledgement.
  bool submitCommand(Command& command, AckResult& result, EngineError& error);
  // Any control thread; never waits.
  void submitInternalCommand(Command& command);
  void releaseCommandResources(Command& command);
  void resolveAck(const Event& event);
  // The ring's single consumer standing in for the audio thread (a drain while no device runs,
  // offline submissions); wakes the background thread when the mixer handed something over.
  void applyQueuedCommands();

  // Audio thread; never locks, allocates or waits.
  void renderAudio(float* out, int32_t frames);
  void pushAux(int32_t frames);
  // Publishes the mix snapshot and the meters (after a render, or a drain standing in for one).
  void publishSnapshots();

  // Background work: the background thread, or offline the caller.
  void handleBackgroundWork();
  void handleAuxFailures();

  // Lock-free readers of the published state; any thread.
  double clockMs() const;
  void copySnapshot(MixSnapshot& out) const;

  const EngineOptions& currentOptions() const { return options; }
  const std::string& session() const { return sessionId; }
  bool isRunning() const { return running.load(std::memory_order_acquire); }
  uint64_t renderedFrames() const { return framesRendered.load(std::memory_order_relaxed); }
  uint64_t xrunCount() const { return xruns.load(std::memory_order_relaxed); }
  int32_t backgroundPassCount() const { return backgroundPasses.load(std::memory_order_relaxed); }
  // Fixed at start: a configure may rewrite the backend option while the audio and request
  // threads ask this.
  bool isOffline() const { return offlineBackend.load(std::memory_order_acquire); }

  // Cue verbs (request threads; probe runs on the probe worker).
  bool prepare(const std::string& cueId, const std::string& filePath, PrepareDTO& out,
               EngineError& error);
  bool probe(const std::string& filePath, ProbeDTO& out, EngineError& error);
  bool startCue(const std::string& cueId, double whenMs, const StartOptions& startOptions,
                StartResultDTO& out, EngineError& error);

  // Acknowledged verbs: one mixer command each, waiting for its acknowledgement.
  bool stopCue(const std::string& cueId, double fadeMs, double whenMs, CommandResultDTO& out,
               EngineError& error);
  bool stopAll(double fadeMs, CommandResultDTO& out, EngineError& error);
  bool seekCue(const std::string& cueId, double positionMs, double whenMs, SeekResultDTO& out,
               EngineError& error);
  bool releaseCue(const std::string& cueId, double whenMs, bool hasEnd, double endMs,
                  CommandResultDTO& out, EngineError& error, bool stopAtSliceEnd);
  bool pauseCue(const std::string& cueId, double whenMs, CommandResultDTO& out, EngineError& error);
  bool resumeCue(const std::string& cueId, double whenMs, CommandResultDTO& out, EngineError& error);
  bool setMaster(double level, CommandResultDTO& out, EngineError& error);
  bool cancelCue(const std::string& cueId, double whenMs, CancelResultDTO& out, EngineError& error);
  bool fadeCue(const std::string& cueId, FadeParam param, double value, double durationMs,
               Curve curve, double whenMs, CommandResultDTO& out, EngineError& error,
               const CurveTable* shape);
  bool routeCue(const std::string& cueId, bool defaultRouting,
                const std::vector<Crosspoint>& crosspoints, CommandResultDTO& out,
                EngineError& error);
  bool panic(double fadeMs, PanicResultDTO& out, EngineError& error);
  bool progress(const std::string& cueId, VoiceSnapshot& out, bool& found) const;

  // Patches, output gains, extra outputs and live inputs.
  bool setPatch(int32_t slot, bool enabled, const std::vector<int32_t>& channels, double level,
                const std::string& outputId, PatchResultDTO& out, EngineError& error);
  bool setOutputGains(const std::vector<double>& gains, CommandResultDTO& out, EngineError& error);
  bool outputDevices(std::vector<OutputDeviceInfo>& out, EngineError& error) const;
  bool openOutput(const OutputOpenOptions& openOptions, OutputStatus& out, EngineError& error);
  bool closeOutput(const std::string& id, bool& closed, EngineError& error);
  bool simulateOutputNotification(const std::string& id, NotificationType type, bool deliberate,
                                  EngineError& error);
  bool inputDevices(std::vector<InputDeviceInfo>& out, EngineError& error) const;
  bool openInput(const InputOpenOptions& openOptions, InputFeedStatus& out, EngineError& error);
  bool closeInput(const std::string& name, bool& closed, EngineError& error);
  std::vector<InputFeedStatus> inputStatus();
  bool startInput(const std::string& cueId, double whenMs, const InputOpenOptions& openOptions,
                  const std::vector<int32_t>& channels, StartOptions startOptions,
                  StartResultDTO& out, EngineError& error);
  // The main device's id text; empty when no device is open. Takes mainDevice.mutex.
  std::string mainDeviceId() const;

  // File analysis (waveform, onsets and loudness on the analysis worker; silence inline).
  bool waveform(const std::string& filePath, int32_t points, const RegionQuery& region,
                WaveformDTO& out, EngineError& error);
  bool onsets(const std::string& filePath, double sensitivity, int32_t maxOnsets,
              const RegionQuery& region, OnsetDTO& out, EngineError& error);
  bool silence(const std::string& filePath, double thresholdDb, SilenceDTO& out, EngineError& error);
  bool loudness(const std::string& filePath, LoudnessDTO& out, EngineError& error);

  // Results of the analysis verbs, answered from memory until the file changes. Any request thread;
  // locks its own mutex only for a lookup or an insertion.
  AnalysisCache analysisCache;

  // Status (request threads; never fail).
  InfoDTO info() const;
  // Any thread, lock-free, never blocks: whether the last published mix had a voice in use (info's
  // `active`), without building the whole status. The offline renderer asks after every block.
  bool anyVoiceActive() const;
  void meters(int32_t& channels, float peaks[32], double& master, double& clock) const;
  void busMeters(int32_t channels[16], float peaks[16 * 32]) const;
  void outputMeters(std::vector<OutputMeterDTO>& out) const;

private:
  void backgroundLoop();
  // One background pass; `healthChecks`: run the device health checks in it.
  void backgroundPass(bool healthChecks);
  // Producer side of the events and reclaims queues (whichever thread runs the mixer): how many
  // records it has handed over so far; two readings tell whether the background thread has news.
  uint64_t handedOver() const { return events.pushedCount() + reclaims.pushedCount(); }
  void silentLoop();
  void deliverEvent(const Event& event);
  // The render's drain, once per chunk: the wake waits for the end of the block.
  void drainCommandRing();
  // Wakes the background thread when the mixer handed something over since `handedBefore`.
  void wakeBackgroundIfHandedOver(uint64_t handedBefore);
  bool submitSimple(Command& command, CommandResultDTO& out, EngineError& error);
  // Names the run, submits a start and maps its acknowledgement to the start's reply.
  bool submitStart(Command& command, const std::string& cueId, double whenMs, StartResultDTO& out,
                   EngineError& error);
  // The next three run with patchMutex held.
  int32_t openAuxLocked(const OutputOpenOptions& openOptions, std::string& text);
  bool pointPatchLocked(int32_t slot, int32_t auxSlot, EngineError& error);
  bool submitPatchLocked(int32_t slot, EngineError& error, AckResult& ack);

  friend class MainDevice;  // the main device is the engine's own part, split out for size

  // Members in construction order: the mixer is built over the cache, the pool and the queues.
  //
  // The options in force: written by start and (the device fields) by a configure under
  // mainDevice.mutex; read by request threads. currentOptions() for readers outside.
  EngineOptions options;
  std::string sessionId;  // fixed at construction

public:
  // The cache and the pool guard themselves; their headers say which thread may call what.
  DecodedCache cache;
  StreamPool streams;
  CommandRing commands;  // producers: any thread but the audio thread; consumer: the audio thread

  // Raised by the audio thread when it has handed something over, by the device-loss paths (the
  // main device and the extra outputs, which keep a pointer to it: it outlives them) and by stop;
  // the background thread sleeps on it between its periodic duties.
  WakeSignal backgroundWake;

private:
  // Producer: whichever thread runs the mixer; consumer: the background thread (offline the
  // caller of handleBackgroundWork).
  SpscQueue<Event, 1024> events;
  SpscQueue<ReclaimItem, 512> reclaims;

public:
  // Configured by start and a device open (request threads, no audio thread running); then the
  // audio thread's, or whoever stands in for it. Its header says which of its calls other threads
  // may make.
  Mixer mixer;
  // These guard themselves; each header says which thread may call what. The engine opens and
  // closes live inputs and extra outputs under patchMutex.
  CaptureWriter capture;
  LtcOutputs ltcOutputs;
  LtcInput ltcInput;
  InputFeeds inputs;
  AuxOutputs outputs;

  PatchState patches[16];  // guarded by patchMutex
  std::mutex patchMutex;

  MainDevice mainDevice;  // its own locks (engine/main_device.h)

  std::mutex ackMutex;  // guards acks; taken alone
  std::unordered_map<uint64_t, AckResult> acks;  // the waiting submissions, by command id

private:
  std::condition_variable ackCondition;  // with ackMutex: resolveAck and stop wake the submitters
  std::atomic<uint64_t> nextCommandId{0};  // any submitter; the last id given out
  std::mutex preparedMutex;  // guards prepared; taken alone
  std::map<std::string, PreparedFile> prepared;

  // The audio thread's (or its stand-in's) scratch records, published into the cells.
  MixSnapshot snapshotScratch;
  OptionalMeters metersScratch;
  SnapshotCell<OptionalMeters> metersCell;  // one writer (the audio thread), readers anywhere

public:
  SnapshotCell<MixSnapshot> snapshotCell;  // one writer (the audio thread), readers anywhere

  // Started: set by start, exchanged by stop (request threads); read by any thread.
  std::atomic<bool> running{false};
  // Set by the socket server's drain; the analysis scans stop with "cancelled" when they see it.
  std::atomic<bool> shuttingDown{false};
  // Started by start and joined by stop (request threads).
  std::thread backgroundThread;

private:
  std::atomic<bool> offlineBackend{false};  // fixed at start; isOffline()
  std::atomic<bool> backgroundStop{false};  // set by stop, read by the background thread
  std::thread silentThread;                 // started by start, joined by stop
  std::atomic<bool> silentStop{false};      // set by stop, read by the silent thread
  std::vector<float> silentBuffer;          // the silent thread's render buffer
  std::atomic<uint64_t> framesRendered{0};  // written by the audio thread; renderedFrames()
  // Written by the audio thread and by the device's own xrun notices; xrunCount().
  std::atomic<uint64_t> xruns{0};
  std::atomic<int32_t> backgroundPasses{0};  // written by the background pass; backgroundPassCount()
  std::atomic<uint64_t> runCounter{1};       // any request thread: numbers the run ids
  std::mutex callbackMutex;  // replacing and calling the event callback never overlap
  std::function<void(const Event&)> eventCallback;
};

// 16 lowercase hex digits of two 32-bit draws, the first in the upper half.
std::string formatSessionId(uint32_t high, uint32_t low);

} // namespace ku
