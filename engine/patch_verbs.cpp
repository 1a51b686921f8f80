// Patches, output gains, extra outputs and live inputs: the verbs that join the mixer to devices
// other than the main output. Request threads. setPatch, openOutput and closeOutput hold
// patchMutex for their whole run (device opening and submissions included). A verb that opens or
// lists devices waits for a sound server one device open bound at most, and not at all once the
// engine shuts down (backend/device_work.h).

#include <cmath>
#include <cstdio>

#include "common/text.h"
#include "backend/audio_backend.h"
#include "backend/device_work.h"
#include "engine/engine.h"
#include "engine/start_checks.h"

namespace ku {
namespace {

constexpr int32_t kPatchSlots = 16;
constexpr int32_t kMaxChannels = 32;
constexpr const char* kCrosspointBeyondInput = "crosspoint is outside the input or device channel range";

} // namespace

// Empty while the main device has no figures. A named output then never matches it, so the verbs
// below treat it as an extra output.
std::string Engine::mainDeviceId() const {
  const std::optional<MainDevice::DeviceFiguresDTO> figures = mainDevice.currentFigures();
  return figures ? figures->deviceId : std::string();
}

// Sends the slot as it stands in `patches`, so the caller writes the new state there first and
// holds patchMutex from that write to the acknowledgement.
bool Engine::submitPatchLocked(int32_t slot, EngineError& error, AckResult& ack) {
  const PatchState& patch = patches[slot];
  Command command;
  command.type = kCmdPatch;
  command.patchSlot = slot;
  command.patchEnabled = patch.enabled;
  command.patchChannelCount = static_cast<int32_t>(patch.channels.size());
  for (size_t i = 0; i < patch.channels.size(); ++i) {
    const int32_t to = patch.channels[i];
    // A channel out of range is sent as -1 rather than left out, so the later ones keep their
    // places: {0, 40, 1} becomes {0, -1, 1}. The index itself stays in range because setPatch
    // takes at most kMaxChannels channels.
    command.patchChannels[i] = to >= 0 && to < kMaxChannels ? to : -1;
  }
  command.value = patch.level;
  command.patchAux = patch.auxSlot;
  return submitCommand(command, ack, error);
}

// Changes only where the patch plays; its channels, level and wanted output id stay, which lets
// openOutput find it again by that id after the output was closed.
bool Engine::pointPatchLocked(int32_t slot, int32_t auxSlot, EngineError& error) {
  patches[slot].auxSlot = auxSlot;
  AckResult ack;
  return submitPatchLocked(slot, error, ack);
}

// Opens the device, prepares the mixer for extra outputs, and only then tells the mixer of the
// slot. Returns the slot, or -1 with the reason in `text`. The caller holds patchMutex.
int32_t Engine::openAuxLocked(const OutputOpenOptions& openOptions, std::string& text) {
  if (!running.load(std::memory_order_acquire)) {
    text = "audio engine is not running";
    return -1;
  }
  const int32_t slot = outputs.open(openOptions, mixer.sampleRate, clockMs(), text);
  if (slot < 0) return -1;
  mixer.prepareAux();
  Command command;
  command.type = kCmdAuxOutputSet;
  command.auxSlot = slot;
  // The channel count comes from the opened slot, not from the options, which only ask for one.
  for (const OutputStatus& status : outputs.status()) {
    if (status.slot == slot) command.auxChannels = status.channels;
  }
  AckResult ack;
  EngineError error;
  if (!submitCommand(command, ack, error)) {
    text = error.message;
    return -1;
  }
  return slot;
}

bool Engine::setPatch(int32_t slot, bool enabled, const std::vector<int32_t>& channels, double level,
                      const std::string& outputId, PatchResultDTO& out, EngineError& error) {
  if (slot < 0 || slot >= kPatchSlots) {
    error = {"invalid", "a patch slot is 0 to " + std::to_string(kPatchSlots - 1)};
    return false;
  }
  if (channels.size() > static_cast<size_t>(kMaxChannels)) {
    error = {"invalid", "a patch has at most " + std::to_string(kMaxChannels) + " channels"};
    return false;
  }
  // The arguments are all checked before the lock and before the slot is touched, so a refused
  // call leaves the patch as it was.
  if (!nonNegativeFinite(level)) {
    error = {"invalid", "a patch needs a level of zero or more"};
    return false;
  }
  DeviceDeadline deadline(kDeviceOpenBoundMs, &shuttingDown);
  std::lock_guard<std::mutex> lock(patchMutex);
  mixer.prepareBuses();
  PatchState& patch = patches[slot];
  // A patch without channels has nowhere to play and is kept as disabled, whatever the caller
  // asked.
  patch.enabled = enabled && !channels.empty();
  patch.channels = channels;
  patch.level = level;
  // A slot that does not play opens no device for it.
  patch.outputId = patch.enabled && outputId != "default" ? outputId : std::string();
  // Without an extra output unless the open below succeeds.
  patch.auxSlot = -1;
  out.device.clear();
  out.fallback = false;
  out.reason.clear();
  // An empty id and the main device's own id both mean the main output, which needs no slot here.
  if (!patch.outputId.empty() && patch.outputId != mainDeviceId()) {
    OutputOpenOptions openOptions;
    openOptions.device = patch.outputId;
    openOptions.sampleRate = 0;
    openOptions.channels = 2;
    std::string text;
    const int32_t aux = openAuxLocked(openOptions, text);
    if (aux >= 0) {
      patch.auxSlot = aux;
      out.device = patch.outputId;
    } else {
      // A device that does not open does not fail the verb: the patch is still sent, with no extra
      // output, and the caller learns why from `reason`. The wanted id stays in the slot, so a
      // later openOutput of that device picks the patch up.
      out.fallback = true;
      out.reason = text;
    }
  }
  AckResult ack;
  if (!submitPatchLocked(slot, error, ack)) return false;
  out.at = clockMs();
  // Success and `applied` are separate answers: the command may go through while its
  // acknowledgement says it was not applied.
  out.applied = ack.applied;
  return true;
}

bool Engine::setOutputGains(const std::vector<double>& gains, CommandResultDTO& out,
                            EngineError& error) {
  if (gains.size() > static_cast<size_t>(kMaxChannels)) {
    error = {"invalid", "the engine has at most " + std::to_string(kMaxChannels) + " outputs"};
    return false;
  }
  for (double g : gains) {
    if (!nonNegativeFinite(g)) {
      error = {"invalid", "an output needs a level of zero or more"};
      return false;
    }
  }
  Command command;
  command.type = kCmdOutputGains;
  for (int32_t i = 0; i < kMaxChannels; ++i) {
    // Outputs the caller does not list go back to unity, not to their former gain: {0.5} sets the
    // first output to 0.5 and the other 31 to 1.
    command.gains[i] = i < static_cast<int32_t>(gains.size()) ? static_cast<float>(gains[i]) : 1.0f;
  }
  return submitSimple(command, out, error);
}

bool Engine::outputDevices(std::vector<OutputDeviceInfo>& out, EngineError& error) const {
  DeviceDeadline deadline(kDeviceOpenBoundMs, &shuttingDown);
  std::string text;
  if (!outputs.list(out, text)) {
    error = {"device", text};
    return false;
  }
  return true;
}

bool Engine::openOutput(const OutputOpenOptions& openOptions, OutputStatus& out, EngineError& error) {
  // The finite checks are needed beside the range: a NaN latency would pass both comparisons, as
  // each is false for it.
  if (!std::isfinite(openOptions.skewPpm) || !std::isfinite(openOptions.jitterMs) ||
      !std::isfinite(openOptions.latencyMs) || openOptions.latencyMs < 0 ||
      openOptions.latencyMs > 1000) {
    error = {"invalid", "an output's buffer is between 0 and 1000 ms"};
    return false;
  }
  DeviceDeadline deadline(kDeviceOpenBoundMs, &shuttingDown);
  std::lock_guard<std::mutex> lock(patchMutex);
  // Compared under the lock, just before the open.
  if (openOptions.device.empty() || openOptions.device == mainDeviceId()) {
    error = {"invalid", "the main device is opened in Settings → Audio, not as an extra output"};
    return false;
  }
  std::string text;
  const int32_t slot = openAuxLocked(openOptions, text);
  if (slot < 0) {
    error = {"device", text};
    return false;
  }
  // Moves over the patches that asked for this device but do not play on the slot, such as those
  // that fell back when it could not be opened. Patches already on the slot are left alone and
  // cost no command.
  for (int32_t p = 0; p < kPatchSlots; ++p) {
    if (patches[p].enabled && patches[p].outputId == openOptions.device && patches[p].auxSlot != slot) {
      if (!pointPatchLocked(p, slot, error)) return false;
    }
  }
  for (const OutputStatus& status : outputs.status()) {
    if (status.slot == slot) out = status;
  }
  return true;
}

bool Engine::closeOutput(const std::string& id, bool& closed, EngineError& error) {
  std::lock_guard<std::mutex> lock(patchMutex);
  closed = false;
  const int32_t slot = outputs.find(id);
  // An output that is not open is no error: the verb succeeds and `closed` stays false.
  if (slot < 0) return true;
  // The order is patches first, then the mixer's output slot, then the device: each step takes
  // away a user of the next. A failed command ends the run before the device is closed.
  for (int32_t p = 0; p < kPatchSlots; ++p) {
    if (patches[p].auxSlot == slot && !pointPatchLocked(p, -1, error)) return false;
  }
  Command command;
  command.type = kCmdAuxOutputSet;
  command.auxSlot = slot;
  // Zero channels take the output away from the mixer; the device is still open at this point.
  command.auxChannels = 0;
  AckResult ack;
  if (!submitCommand(command, ack, error)) return false;
  outputs.close(slot);
  closed = true;
  return true;
}

bool Engine::simulateOutputNotification(const std::string& id, NotificationType type, bool deliberate,
                                        EngineError& error) {
  if (!isTestOutput(id)) {
    error = {"invalid", "only a test output's notifications can be simulated"};
    return false;
  }
  const int32_t slot = outputs.find(id);
  if (slot < 0) {
    error = {"invalid", "no output device " + id + " is open"};
    return false;
  }
  // A null text means the notification does not end the output, and the verb then succeeds without
  // touching it.
  if (const char* text = auxClassifyNotification(type, deliberate)) {
    outputs.slots[static_cast<size_t>(slot)].fail(text);
  }
  return true;
}

bool Engine::inputDevices(std::vector<InputDeviceInfo>& out, EngineError& error) const {
  DeviceDeadline deadline(kDeviceOpenBoundMs, &shuttingDown);
  std::string text;
  if (!inputs.list(out, text)) {
    error = {"device", text};
    return false;
  }
  return true;
}

bool Engine::openInput(const InputOpenOptions& openOptions, InputFeedStatus& out, EngineError& error) {
  if (!running.load(std::memory_order_acquire)) {
    error = {"engine", "audio engine is not running"};
    return false;
  }
  // NaN fails no range comparison, so it has to be caught by the finite checks.
  if (!std::isfinite(openOptions.skewPpm) || !std::isfinite(openOptions.latencyMs) ||
      openOptions.latencyMs < 0 || openOptions.latencyMs > 1000) {
    error = {"invalid", "an input's buffer is between 0 and 1000 ms"};
    return false;
  }
  DeviceDeadline deadline(kDeviceOpenBoundMs, &shuttingDown);
  std::string text;
  const int32_t slot = inputs.open(openOptions, mixer.sampleRate, text);
  if (slot < 0) {
    error = {"device", text};
    return false;
  }
  // The status is looked up by slot because the open returns nothing else about the device;
  // startInput needs its channel count and name.
  for (const InputFeedStatus& status : inputs.status()) {
    if (status.slot == slot) out = status;
  }
  return true;
}

bool Engine::closeInput(const std::string& name, bool& closed, EngineError&) {
  // Closing a name that is not open succeeds too; `closed` tells the two cases apart.
  closed = inputs.close(name);
  return true;
}

std::vector<InputFeedStatus> Engine::inputStatus() { return inputs.status(); }

bool Engine::startInput(const std::string& cueId, double whenMs, const InputOpenOptions& openOptions,
                        const std::vector<int32_t>& channels, StartOptions startOptions,
                        StartResultDTO& out, EngineError& error) {
  // A live voice has no slices.
  startOptions.sliceCount = 0;
  // Whatever can be checked without the device is checked first, so a malformed start opens no
  // input.
  if (!validStart(StartKind::liveInput, cueId, whenMs, startOptions, channels.size(), error)) return false;
  InputFeedStatus status;
  if (!openInput(openOptions, status, error)) return false;
  for (size_t i = 0; i < channels.size(); ++i) {
    // Only the opened device tells how many channels it has, so this check has to follow the open.
    if (channels[i] < 0 || channels[i] >= status.channels) {
      // Channels are counted from 1 in the message: index 2 reads as channel 3. The widening keeps
      // the largest int32 index from overflowing when one is added.
      error = {"invalid", status.name + " has no channel " + std::to_string(static_cast<int64_t>(channels[i]) + 1)};
      return false;
    }
  }
  // A crosspoint's input channel is a place in `channels`, not a channel of the device: with
  // channels {4, 5}, input 1 is device channel 5 and input 2 is refused.
  if (!validCrosspoints(startOptions.crosspoints, startOptions.crosspointCount,
                        static_cast<int32_t>(channels.size()), kCrosspointBeyondInput,
                        kCrosspointBeyondInput, error)) {
    return false;
  }
  // A command carries the whole StartOptions with its crosspoint and slice tables, so it is kept
  // off the stack.
  auto command = std::make_unique<Command>();
  command->type = kCmdStart;
  copyStr(command->cueId, cueId);
  command->whenMs = whenMs;
  command->options = startOptions;
  StartOptions& o = command->options;
  o.inputSlot = status.slot;
  o.inputChannelCount = static_cast<int32_t>(channels.size());
  // inputChannels has room for kChannelLimit entries; the list must be no longer than that by now.
  std::copy(channels.begin(), channels.end(), o.inputChannels);
  // A live input has no media time: start, end, loops and rate from the caller are overridden with
  // the neutral values.
  o.startTime = 0;
  o.endTime = -1;
  o.loopCount = 0;
  o.rate = 1;
  return submitStart(*command, cueId, whenMs, out, error);
}

} // namespace ku
