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
//  - the backend's notification thread only records a device loss.
//
// Lock order (a holder may take only those to its right):
//   patchMutex -> deviceMutex -> (deviceErrorMutex, the extra outputs' mutex, commandMutex);
//   commandMutex -> ackMutex. The background thread only try-locks deviceMutex.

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
    int32_t state = 4;
    double value = 0.0;
    bool done = false;
  };

  struct DeviceState;  // the main device while it is open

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

  static constexpr uint64_t kCommandSlots = 512;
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
  // Request threads; takes commandMutex and ackMutex and waits up to 2 s for the acknowledgement.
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
  bool fadeCue(const std::string& cueId, int32_t param, double value, double durationMs,
               int32_t curve, double whenMs, CommandResultDTO& out, EngineError& error,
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
  bool simulateOutputNotification(const std::string& id, int32_t type, bool deliberate,
                                  EngineError& error);
  bool inputDevices(std::vector<InputDeviceInfo>& out, EngineError& error) const;
  bool openInput(const InputOpenOptions& openOptions, InputFeedStatus& out, EngineError& error);
  bool closeInput(const std::string& name, bool& closed, EngineError& error);
  std::vector<InputFeedStatus> inputStatus();
  bool startInput(const std::string& cueId, double whenMs, const InputOpenOptions& openOptions,
                  const std::vector<int32_t>& channels, StartOptions startOptions,
                  StartResultDTO& out, EngineError& error);
  // The main device's id text; empty when no device is open. Takes deviceMutex.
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

  // ---- Main device and device verbs (engine_device.cpp, engine_device_config.cpp) ----------
  // One entry of the device list.
  struct DeviceDTO {
    std::string id;                    // the device's id text (deviceIdToString)
    std::string name;
    bool isDefault = false;
    int32_t channels = 0;              // the largest channel count it offers
    int32_t defaultSampleRate = 0;     // the upper middle of sampleRates, 0 when there is none
    int32_t minSampleRate = 0;
    int32_t maxSampleRate = 0;
    std::vector<int32_t> sampleRates;  // ascending, no repeats
    std::vector<std::string> formats;  // "u8", "s16", "s24", "s32", "f32", "unknown"; first seen first
    bool exclusive = false;            // the device can be opened exclusively
  };
  // The configure verb's options; only the present ones change the device.
  struct DeviceRequest {
    bool hasDeviceId = false;
    std::string deviceId;  // "default" means the system default
    bool hasSampleRate = false;
    int32_t sampleRate = 0;
    bool hasChannels = false;
    int32_t channels = 0;
    bool hasExclusive = false;
    bool exclusive = false;
    bool hasBufferFrames = false;
    int32_t bufferFrames = 0;
    bool hasBackend = false;
    std::string backend;
  };
  // The open (or lost) main device, as info reports it.
  struct DeviceFiguresDTO {
    std::string backend;           // "jack", "pulseaudio", ...
    std::string deviceId;          // id text
    std::string deviceName;
    std::string format;            // what the engine exchanges with the device: "f32"
    std::string internalFormat;    // the device's own format
    int32_t sampleRate = 48000;    // the engine's rate on this device
    int32_t channels = 2;
    int32_t nativeSampleRate = 0;  // the device's own rate; differs when the server resamples
    bool exclusive = false;
    int32_t bufferFrames = -1;     // -1: the device did not say
    int32_t periodFrames = -1;
  };

  // Request threads; take deviceMutex for the whole call. `devices` also works on an engine that
  // was built but not started (the device-listing mode). `configureDevice` may reopen the device
  // (voices end) and then rolls back to the previous one when the new one fails.
  bool devices(std::vector<DeviceDTO>& out, EngineError& error);
  bool configureDevice(const DeviceRequest& request, EngineError& error);
  // The caller holds deviceMutex: closes the main device, opens it with `next`, else `previous`.
  bool reopenDeviceLocked(const EngineOptions& next, const EngineOptions& previous, EngineError& error);
  // The caller holds deviceMutex (info does for its whole read). False when no device state exists.
  bool deviceFigures(DeviceFiguresDTO& out) const;
  // Any thread: whether a main device state exists (open, or lost and not yet closed).
  bool hasDevice() const;
  // Request threads (start, reopen; deviceMutex held or no device yet): opens and starts the main
  // device from `options`.
  bool startDevice(EngineError& error);
  // Request thread (stop); takes deviceMutex: stops and releases the device and its context.
  void stopAudioThreads();
  // Background thread; try-locks deviceMutex; false when it must be retried on the next pass.
  bool drainLostDevice();
  // Background thread, or the configuring thread when a rollback fails: records the failure text
  // and sends the "device" error event to the event callback on the calling thread.
  void failDevice(const std::string& text);
  // Background thread, every 50th pass; try-locks deviceMutex.
  void checkDeviceHealth();
  // Request thread (simulateDeviceNotification on the silent and offline backends): what the
  // device's notification callback does for a notification of that type.
  void handleSimulatedNotification(int32_t type);
  // Any thread; takes deviceErrorMutex: forgets the recorded failure while a device runs.
  void clearDeviceError();
  // Notification thread, health check, simulated notifications; takes deviceErrorMutex: records a
  // loss with its message. The background thread reports it on its next pass.
  void recordDeviceLoss(const char* message);
  // ---- end of main device -------------------------------------------------------------------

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

public:
  EngineOptions options;
  std::string sessionId;
  DecodedCache cache;
  StreamPool streams;

  // The command ring: producers hold commandMutex; one lock-free consumer at a time.
  alignas(64) std::atomic<uint64_t> commandHead{0};
  alignas(64) std::atomic<uint64_t> commandTail{0};
  std::unique_ptr<Command[]> commandSlots;

  // Raised by the audio thread when it has handed something over, by the device-loss paths (the
  // main device and the extra outputs, which keep a pointer to it: it outlives them) and by stop;
  // the background thread sleeps on it between its periodic duties.
  WakeSignal backgroundWake;
  SpscQueue<Event, 1024> events;
  SpscQueue<ReclaimItem, 512> reclaims;
  Mixer mixer;
  CaptureWriter capture;
  LtcOutputs ltcOutputs;
  LtcInput ltcInput;
  InputFeeds inputs;
  AuxOutputs outputs;

  PatchState patches[16];
  std::mutex patchMutex;

  std::unique_ptr<DeviceState> device;
  mutable std::mutex deviceMutex;
  std::mutex commandMutex;
  std::mutex ackMutex;
  std::condition_variable ackCondition;
  std::unordered_map<uint64_t, AckResult> acks;
  std::atomic<uint64_t> nextCommandId{0};
  std::mutex preparedMutex;
  std::map<std::string, PreparedFile> prepared;

  MixSnapshot snapshotScratch;
  SnapshotCell<MixSnapshot> snapshotCell;
  OptionalMeters metersScratch;
  SnapshotCell<OptionalMeters> metersCell;

  std::atomic<bool> running{false};
  std::atomic<bool> offlineBackend{false};
  std::atomic<bool> backgroundStop{false};
  std::thread backgroundThread;
  std::thread silentThread;
  std::atomic<uint64_t> framesRendered{0};
  std::atomic<uint64_t> xruns{0};
  std::atomic<bool> deviceFailed{false};
  std::atomic<bool> deviceRunning{false};
  std::atomic<bool> lostPending{false};
  std::atomic<bool> closingDevice{false};
  std::atomic<bool> silentStop{false};
  std::atomic<bool> shuttingDown{false};
  std::atomic<int32_t> backgroundPasses{0};
  mutable std::mutex deviceErrorMutex;
  std::string lastDeviceError;
  bool hasDeviceError = false;
  std::atomic<uint64_t> runCounter{1};
  std::vector<float> silentBuffer;

private:
  std::mutex callbackMutex;  // replacing and calling the event callback never overlap
  std::function<void(const Event&)> eventCallback;
};

// 16 lowercase hex digits of two 32-bit draws, the first in the upper half.
std::string formatSessionId(uint32_t high, uint32_t low);

} // namespace ku
