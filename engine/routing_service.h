#pragma once
// The routing verbs: where the mix plays. The 16 patches (each mixer bus to channels of the main
// device or of an extra output), the output gains, the extra outputs and live inputs (list, open,
// close, status, simulated notifications), a live-input cue (startInput), the main device's list
// and configure, and the meters of outputs and buses.
//
// A verb answered with a failure leaves no trace: a patch is recorded only once the audio thread
// acknowledged its command, and what a failing verb did before its failure (an output it opened,
// patches it pointed) is undone before it answers.
//
// Threads: request threads. Locks: setPatch, openOutput and closeOutput hold `patchMutex` for their
// whole run (device opening and submissions included); under it they take the main device's mutex
// (mainDeviceId), the extra outputs' mutex and the command ring's producer lock, never the other
// way round. openInput and startInput hold `inputMutex` for their whole run (startInput's
// submission included), so that a start which closes the input it opened never closes one another
// verb found open meanwhile; under it they take the live inputs' mutex and the submission's locks.
// The other verbs take only the locks of the part they use. A verb that opens or lists
// devices waits for a sound server one device open bound at most, and not at all once the engine
// shuts down (backend/device_work.h); configures run one at a time (engine/main_device.h).

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "backend/device_stream.h"
#include "devices/aux_outputs.h"
#include "devices/device_records.h"
#include "devices/input_feeds.h"
#include "engine/main_device.h"
#include "engine/mixer/mixer_limits.h"
#include "engine/mixer/voice_plan.h"
#include "engine/verb_results.h"

namespace ku {

class AudioCore;

class RoutingService {
public:
  // One patch slot: where the mixer bus of the same slot plays.
  struct PatchState {
    bool enabled = false;
    std::vector<int32_t> channels;
    double level = 1.0;
    std::string outputId;  // the extra output it is meant to play on; empty: the main device
    int32_t auxSlot = -1;  // where it plays now; -1: the main device
  };

  RoutingService(AudioCore& core, MainDevice& mainDevice) : core(core), device(mainDevice) {}
  RoutingService(const RoutingService&) = delete;
  RoutingService& operator=(const RoutingService&) = delete;

  // Patches and output gains.
  bool setPatch(int32_t slot, bool enabled, const std::vector<int32_t>& channels, double level,
                const std::string& outputId, PatchResultDTO& out, EngineError& error);
  // Takes patchMutex: a copy of the slot (0 to kPatchSlots - 1).
  PatchState patch(int32_t slot);
  bool setOutputGains(const std::vector<double>& gains, CommandResultDTO& out, EngineError& error);

  // Extra outputs.
  bool outputDevices(std::vector<OutputDeviceInfo>& out, EngineError& error) const;
  bool openOutput(const OutputOpenOptions& openOptions, OutputStatus& out, EngineError& error);
  bool closeOutput(const std::string& id, bool& closed, EngineError& error);
  std::vector<OutputStatus> outputStatus() const;
  bool simulateOutputNotification(const std::string& id, NotificationType type, bool deliberate,
                                  EngineError& error);

  // Live inputs.
  bool inputDevices(std::vector<InputDeviceInfo>& out, EngineError& error) const;
  bool openInput(const InputOpenOptions& openOptions, InputFeedStatus& out, EngineError& error);
  bool closeInput(const std::string& name, bool& closed, EngineError& error);
  std::vector<InputFeedStatus> inputStatus() const;
  // Opens (or reuses) the input and starts a voice on its `channels`.
  bool startInput(const std::string& cueId, double whenMs, const InputOpenOptions& openOptions,
                  const std::vector<int32_t>& channels, StartOptions startOptions,
                  StartResultDTO& out, EngineError& error);

  // The main device.
  bool devices(std::vector<MainDevice::DeviceDTO>& out, EngineError& error);
  bool configure(const MainDevice::DeviceRequest& request, EngineError& error);
  // `device` empty: the main device, which only the silent and offline backends can simulate
  // (a real one has its server's own notices); else a test output. `typeName` is the wire's.
  bool simulateDeviceNotification(const std::string& device, const std::string& typeName,
                                  bool deliberate, EngineError& error);
  // The main device's id text; empty when no device is open. Takes the main device's mutex.
  std::string mainDeviceId() const;
  MainDevice& mainDevice() { return device; }
  const MainDevice& mainDevice() const { return device; }

  // Meters from the last published mix; lock-free apart from the extra outputs' list.
  void meters(int32_t& channels, float peaks[kChannelLimit], double& master, double& clock) const;
  void busMeters(int32_t channels[kPatchSlots], float peaks[kPatchSlots * kChannelLimit]) const;
  void outputMeters(std::vector<OutputMeterDTO>& out) const;

private:
  // What a routing verb changed so far, to be undone when a later step of it fails.
  struct Undo {
    std::vector<std::pair<int32_t, PatchState>> patches;  // slot and its state before, in order
    int32_t openedAux = -1;    // an extra output this verb opened; -1: none
    bool auxAttached = false;  // the mixer acknowledged that output
  };

  // These run with patchMutex held.
  // Opens (or finds running) the output and attaches it to the mixer; -1 with `text`. An output it
  // opened is recorded in `undo`, and closed again when attaching it fails.
  int32_t openAuxLocked(const OutputOpenOptions& openOptions, std::string& text, Undo& undo);
  // Submits the slot's patch command for `next`; the slot becomes `next` only once the command is
  // acknowledged, its previous state then joins `undo` (when given).
  bool commitPatchLocked(int32_t slot, const PatchState& next, EngineError& error,
                         bool* applied = nullptr, Undo* undo = nullptr);
  bool pointPatchLocked(int32_t slot, int32_t auxSlot, EngineError& error, Undo& undo);
  // A failing verb's last step: puts back the patches it changed, newest first, then detaches and
  // closes the output it opened. Its commands are queued without a wait and are never withdrawn.
  void rollBackLocked(Undo& undo);
  static Command patchCommand(int32_t slot, const PatchState& state);
  // With inputMutex held: openInput, saying whether it opened the input (false: found it running).
  bool openInputLocked(const InputOpenOptions& openOptions, InputFeedStatus& out, bool& opened,
                       EngineError& error);

  AudioCore& core;
  MainDevice& device;
  std::mutex patchMutex;  // guards patches; see the lock order above
  std::mutex inputMutex;  // one input open or live start at a time; see above
  PatchState patches[kPatchSlots];
};

} // namespace ku
