#pragma once
// The routing verbs: where the mix plays. The 16 patches (each mixer bus to channels of the main
// device or of an extra output), the output gains, the extra outputs and live inputs (list, open,
// close, status, simulated notifications), a live-input cue (startInput), the main device's list
// and configure, and the meters of outputs and buses.
//
// Threads: request threads. Locks: setPatch, openOutput and closeOutput hold `patchMutex` for their
// whole run (device opening and submissions included); under it they take the main device's mutex
// (mainDeviceId), the extra outputs' mutex and the command ring's producer lock, never the other
// way round. The other verbs take only the locks of the part they use. A verb that opens or lists
// devices waits for a sound server one device open bound at most, and not at all once the engine
// shuts down (backend/device_work.h); configures run one at a time (engine/main_device.h).

#include <cstdint>
#include <mutex>
#include <string>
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
  // The next three run with patchMutex held.
  int32_t openAuxLocked(const OutputOpenOptions& openOptions, std::string& text);
  bool pointPatchLocked(int32_t slot, int32_t auxSlot, EngineError& error);
  bool submitPatchLocked(int32_t slot, EngineError& error, bool* applied = nullptr);

  AudioCore& core;
  MainDevice& device;
  std::mutex patchMutex;  // guards patches; see the lock order above
  PatchState patches[kPatchSlots];
};

} // namespace ku
