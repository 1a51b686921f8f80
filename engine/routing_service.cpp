// The routing verbs: patches, output gains, extra outputs, live inputs, the main device's list and
// configure, and the meters.

#include "engine/routing_service.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>

#include "backend/audio_backend.h"
#include "backend/device_work.h"
#include "common/text.h"
#include "engine/audio_core.h"
#include "engine/start_checks.h"

namespace ku {
namespace {

constexpr const char* kCrosspointBeyondInput = "crosspoint is outside the input or device channel range";

// The notification types a host may simulate, by their wire names; kNotifyNone unknown.
NotificationType notificationType(const std::string& name) {
  // The comparison is exact, case included; another spelling ends as kNotifyNone, which
  // simulateDeviceNotification reports as unknown.
  if (name == "stopped") return kNotifyStopped;
  if (name == "interruption_began") return kNotifyInterruptionBegan;
  if (name == "unlocked") return kNotifyUnlocked;
  return kNotifyNone;
}

} // namespace

// Empty while the main device has no figures; a named output then counts as an extra one.
std::string RoutingService::mainDeviceId() const {
  const std::optional<MainDevice::DeviceFiguresDTO> figures = device.currentFigures();
  return figures ? figures->deviceId : std::string();
}

// Builds the command from the state it is given, not from `patches`, so that a new state can be
// tried before it is stored and an old one sent again by rollBackLocked.
Command RoutingService::patchCommand(int32_t slot, const PatchState& state) {
  Command command;
  command.type = kCmdPatch;
  command.patchSlot = slot;
  command.patchEnabled = state.enabled;
  command.patchChannelCount = static_cast<int32_t>(state.channels.size());
  for (size_t i = 0; i < state.channels.size(); ++i) {
    const int32_t to = state.channels[i];
    // An unusable channel keeps its place as -1, so that the following ones do not shift: {0, -5,
    // 1} becomes {0, -1, 1}. The state must hold no more than kChannelLimit channels, which
    // setPatch checks.
    command.patchChannels[i] = to >= 0 && to < kChannelLimit ? to : -1;
  }
  command.value = state.level;
  command.patchAux = state.auxSlot;
  return command;
}

// The slot takes the new state only once the command has gone through, so after a failure
// `patches` still shows what it held before. `applied` and `undo` may be null. The caller holds
// patchMutex.
bool RoutingService::commitPatchLocked(int32_t slot, const PatchState& next, EngineError& error,
                                       bool* applied, Undo* undo) {
  Command command = patchCommand(slot, next);
  AudioCore::AckResult ack;
  if (!core.submitCommand(command, ack, error)) return false;
  // Recorded before the overwrite below, which would lose the old state, and only after success,
  // so a failed commit leaves nothing to undo.
  if (undo != nullptr) undo->patches.emplace_back(slot, patches[slot]);
  patches[slot] = next;
  if (applied != nullptr) *applied = ack.applied;
  return true;
}

// Changes the extra output alone and always records the old state: its callers move several
// patches in a row and must be able to put back the earlier ones when a later one fails.
bool RoutingService::pointPatchLocked(int32_t slot, int32_t auxSlot, EngineError& error, Undo& undo) {
  PatchState next = patches[slot];
  next.auxSlot = auxSlot;
  return commitPatchLocked(slot, next, error, nullptr, &undo);
}

// The undoing commands are the engine's own: queued behind what the verb had applied and never
// withdrawn, they reach the mixer whenever an audio thread (or, while the device is lost, the drain
// standing in for it) takes the ring, so the slots recorded here are what the mixer plays then. A
// closed output ignores what the mixer still sends it meanwhile.
void RoutingService::rollBackLocked(Undo& undo) {
  // Newest first, so that a slot recorded twice would end with its oldest state.
  for (auto it = undo.patches.rbegin(); it != undo.patches.rend(); ++it) {
    Command command = patchCommand(it->first, it->second);
    core.submitInternalCommand(command);
    patches[it->first] = it->second;
  }
  // Emptied, as openedAux is below, so that a second rollback with the same record does nothing:
  // setPatch may roll back again after openAuxLocked already has.
  undo.patches.clear();
  // Below 0 when this verb opened no output: one that was running before it stays open for its
  // other users.
  if (undo.openedAux < 0) return;
  // The patches have been pointed away above; now the mixer is told to let go of the output, and
  // the device is closed last. An output the mixer never accepted needs only the close.
  if (undo.auxAttached) {
    Command command;
    command.type = kCmdAuxOutputSet;
    command.auxSlot = undo.openedAux;
    command.auxChannels = 0;
    core.submitInternalCommand(command);
  }
  core.outputs().close(undo.openedAux);
  undo.openedAux = -1;
  undo.auxAttached = false;
}

// Returns the slot, or -1 with the reason in `text`. A device that already runs may be given
// again, so `undo` takes note of the slot only if this call started it. The caller holds
// patchMutex.
int32_t RoutingService::openAuxLocked(const OutputOpenOptions& openOptions, std::string& text, Undo& undo) {
  if (!core.isRunning()) {
    text = "audio engine is not running";
    return -1;
  }
  // All opens run under patchMutex: one found running here is still running after the open.
  bool wasRunning = false;
  for (const OutputStatus& status : core.outputs().status()) {
    if (status.device == openOptions.device && status.running) wasRunning = true;
  }
  const int32_t slot = core.outputs().open(openOptions, core.mixRate(), core.clockMs(), text);
  if (slot < 0) return -1;
  // Noted before the mixer is told, so that a failure of the command below closes the device
  // again.
  if (!wasRunning) undo.openedAux = slot;
  core.mixer().prepareAux();
  Command command;
  command.type = kCmdAuxOutputSet;
  command.auxSlot = slot;
  // The count the device was opened with, which need not be the one asked for.
  for (const OutputStatus& status : core.outputs().status()) {
    if (status.slot == slot) command.auxChannels = status.channels;
  }
  AudioCore::AckResult ack;
  EngineError error;
  if (!core.submitCommand(command, ack, error)) {
    text = error.message;
    // Leaves `undo` empty, so the caller may go on with it, as setPatch does when it falls back to
    // the main output.
    rollBackLocked(undo);
    return -1;
  }
  // From here on a rollback must also take the output away from the mixer, not just close it.
  if (!wasRunning) undo.auxAttached = true;
  return slot;
}

bool RoutingService::setPatch(int32_t slot, bool enabled, const std::vector<int32_t>& channels, double level,
                      const std::string& outputId, PatchResultDTO& out, EngineError& error) {
  if (slot < 0 || slot >= kPatchSlots) {
    error = {"invalid", "a patch slot is 0 to " + std::to_string(kPatchSlots - 1)};
    return false;
  }
  if (channels.size() > static_cast<size_t>(kChannelLimit)) {
    error = {"invalid", "a patch has at most " + std::to_string(kChannelLimit) + " channels"};
    return false;
  }
  if (!nonNegativeFinite(level)) {
    error = {"invalid", "a patch needs a level of zero or more"};
    return false;
  }
  DeviceDeadline deadline(kDeviceOpenBoundMs, &core.shutdownFlag());
  // Held through the device open and the commands, so that no other verb sees or changes the slots
  // between the two.
  std::lock_guard<std::mutex> lock(patchMutex);
  core.mixer().prepareBuses();
  PatchState next;
  // With no channels to play on, the patch is kept as disabled even if the caller enabled it.
  next.enabled = enabled && !channels.empty();
  next.channels = channels;
  next.level = level;
  // A slot that does not play opens no device for it.
  next.outputId = next.enabled && outputId != "default" ? outputId : std::string();
  next.auxSlot = -1;
  out.device.clear();
  out.fallback = false;
  out.reason.clear();
  Undo undo;
  // The main output is reached without an extra slot, by an empty id or by the main device's own.
  if (!next.outputId.empty() && next.outputId != mainDeviceId()) {
    OutputOpenOptions openOptions;
    openOptions.device = next.outputId;
    openOptions.sampleRate = 0;
    openOptions.channels = 2;
    std::string text;
    const int32_t aux = openAuxLocked(openOptions, text, undo);
    if (aux >= 0) {
      next.auxSlot = aux;
      out.device = next.outputId;
    } else {
      // A device that cannot be opened is reported but does not fail the verb. The id stays in the
      // patch while its auxSlot is -1, which is how openOutput later recognises it as waiting for
      // the device.
      out.fallback = true;
      out.reason = text;
    }
  }
  // Needs no undo record for the patch, which a failed commit leaves unchanged; the rollback only
  // concerns an output opened above.
  if (!commitPatchLocked(slot, next, error, &out.applied)) {
    rollBackLocked(undo);
    // The result was filled in before the commit; cleared, it does not name a device or a fallback
    // that never took effect.
    out.device.clear();
    out.fallback = false;
    out.reason.clear();
    return false;
  }
  out.at = core.clockMs();
  return true;
}

bool RoutingService::setOutputGains(const std::vector<double>& gains, CommandResultDTO& out,
                            EngineError& error) {
  if (gains.size() > static_cast<size_t>(kChannelLimit)) {
    error = {"invalid", "the engine has at most " + std::to_string(kChannelLimit) + " outputs"};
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
  for (int32_t i = 0; i < kChannelLimit; ++i) {
    // Every output gets a gain: those beyond the caller's list are set to 1, not left as they
    // were. An empty list so resets them all.
    command.gains[i] = i < static_cast<int32_t>(gains.size()) ? static_cast<float>(gains[i]) : 1.0f;
  }
  return core.submitSimple(command, out, error);
}

bool RoutingService::outputDevices(std::vector<OutputDeviceInfo>& out, EngineError& error) const {
  DeviceDeadline deadline(kDeviceOpenBoundMs, &core.shutdownFlag());
  std::string text;
  if (!core.outputs().list(out, text)) {
    error = {"device", text};
    return false;
  }
  return true;
}

bool RoutingService::openOutput(const OutputOpenOptions& openOptions, OutputStatus& out, EngineError& error) {
  // A NaN latency is neither below 0 nor above 1000, so the range alone would let it through.
  if (!std::isfinite(openOptions.skewPpm) || !std::isfinite(openOptions.jitterMs) ||
      !std::isfinite(openOptions.latencyMs) || openOptions.latencyMs < 0 ||
      openOptions.latencyMs > 1000) {
    error = {"invalid", "an output's buffer is between 0 and 1000 ms"};
    return false;
  }
  DeviceDeadline deadline(kDeviceOpenBoundMs, &core.shutdownFlag());
  std::lock_guard<std::mutex> lock(patchMutex);
  if (openOptions.device.empty() || openOptions.device == mainDeviceId()) {
    error = {"invalid", "the main device is opened in Settings → Audio, not as an extra output"};
    return false;
  }
  std::string text;
  Undo undo;
  const int32_t slot = openAuxLocked(openOptions, text, undo);
  if (slot < 0) {
    error = {"device", text};
    return false;
  }
  // Brings over the enabled patches that name this device but play elsewhere. If patches 2 and 5
  // wait for it and 5 fails, the rollback points 2 back to its former output and closes the device
  // if this call opened it.
  for (int32_t p = 0; p < kPatchSlots; ++p) {
    if (patches[p].enabled && patches[p].outputId == openOptions.device && patches[p].auxSlot != slot &&
        !pointPatchLocked(p, slot, error, undo)) {
      rollBackLocked(undo);
      return false;
    }
  }
  for (const OutputStatus& status : core.outputs().status()) {
    if (status.slot == slot) out = status;
  }
  return true;
}

bool RoutingService::closeOutput(const std::string& id, bool& closed, EngineError& error) {
  std::lock_guard<std::mutex> lock(patchMutex);
  closed = false;
  const int32_t slot = core.outputs().find(id);
  // Nothing to close counts as success, with `closed` false.
  if (slot < 0) return true;
  Undo undo;
  // Patches leave the output first, then the mixer drops it, and the device closes last. The undo
  // record holds only patches here, so a rollback restores them while the output stays open.
  for (int32_t p = 0; p < kPatchSlots; ++p) {
    if (patches[p].auxSlot == slot && !pointPatchLocked(p, -1, error, undo)) {
      rollBackLocked(undo);
      return false;
    }
  }
  Command command;
  command.type = kCmdAuxOutputSet;
  command.auxSlot = slot;
  command.auxChannels = 0;
  AudioCore::AckResult ack;
  if (!core.submitCommand(command, ack, error)) {
    rollBackLocked(undo);
    return false;
  }
  // Comes after the last step that can fail: a closed device could not be given back by a
  // rollback.
  core.outputs().close(slot);
  closed = true;
  return true;
}

bool RoutingService::simulateOutputNotification(const std::string& id, NotificationType type, bool deliberate,
                                        EngineError& error) {
  if (!isTestOutput(id)) {
    error = {"invalid", "only a test output's notifications can be simulated"};
    return false;
  }
  const int32_t slot = core.outputs().find(id);
  if (slot < 0) {
    error = {"invalid", "no output device " + id + " is open"};
    return false;
  }
  // Null when the notification is none that should fail the output; the verb still succeeds.
  if (const char* text = auxClassifyNotification(type, deliberate)) {
    core.outputs().fail(slot, text);
  }
  return true;
}

bool RoutingService::inputDevices(std::vector<InputDeviceInfo>& out, EngineError& error) const {
  DeviceDeadline deadline(kDeviceOpenBoundMs, &core.shutdownFlag());
  std::string text;
  if (!core.inputs().list(out, text)) {
    error = {"device", text};
    return false;
  }
  return true;
}

bool RoutingService::openInput(const InputOpenOptions& openOptions, InputFeedStatus& out, EngineError& error) {
  // The same mutex startInput holds for its whole run, so an input it may yet close again is not
  // handed out here in between.
  std::lock_guard<std::mutex> lock(inputMutex);
  bool opened = false;
  return openInputLocked(openOptions, out, opened, error);
}

// `opened` tells whether this call started the input, which decides if a failing caller may close
// it. It is set on every path, false on failure. The caller holds inputMutex.
bool RoutingService::openInputLocked(const InputOpenOptions& openOptions, InputFeedStatus& out, bool& opened,
                                     EngineError& error) {
  opened = false;
  if (!core.isRunning()) {
    error = {"engine", "audio engine is not running"};
    return false;
  }
  // The finite checks catch NaN, for which both latency comparisons are false.
  if (!std::isfinite(openOptions.skewPpm) || !std::isfinite(openOptions.latencyMs) ||
      openOptions.latencyMs < 0 || openOptions.latencyMs > 1000) {
    error = {"invalid", "an input's buffer is between 0 and 1000 ms"};
    return false;
  }
  // All opens run under inputMutex: a slot found running here is still running after the open,
  // unless a close meanwhile makes it anyone's to reopen. The open may find a running input by
  // another of its names (its id, or the name only it has): the slot it gives tells.
  std::vector<int32_t> wasRunning;
  for (const InputFeedStatus& status : core.inputs().status()) {
    if (status.running) wasRunning.push_back(status.slot);
  }
  DeviceDeadline deadline(kDeviceOpenBoundMs, &core.shutdownFlag());
  std::string text;
  const int32_t slot = core.inputs().open(openOptions, core.mixRate(), text);
  if (slot < 0) {
    error = {"device", text};
    return false;
  }
  // If slots 0 and 2 ran before, getting 2 means the input was shared and getting 1 means it was
  // started here.
  opened = std::find(wasRunning.begin(), wasRunning.end(), slot) == wasRunning.end();
  for (const InputFeedStatus& status : core.inputs().status()) {
    if (status.slot == slot) out = status;
  }
  return true;
}

// Takes no inputMutex, so it does not wait for an open or a start in progress. The error goes
// unused: an unknown name just leaves `closed` false.
bool RoutingService::closeInput(const std::string& name, bool& closed, EngineError&) {
  closed = core.inputs().close(name);
  return true;
}

std::vector<InputFeedStatus> RoutingService::inputStatus() const { return core.inputs().status(); }

std::vector<OutputStatus> RoutingService::outputStatus() const { return core.outputs().status(); }

bool RoutingService::startInput(const std::string& cueId, double whenMs, const InputOpenOptions& openOptions,
                        const std::vector<int32_t>& channels, StartOptions startOptions,
                        StartResultDTO& out, EngineError& error) {
  // A live voice has no slices.
  startOptions.sliceCount = 0;
  // Checked before the lock and the open, so a malformed start touches no device.
  if (!validStart(StartKind::liveInput, cueId, whenMs, startOptions, channels.size(), error)) return false;
  // Held until the start is submitted, since a failure closes the input: another start must not
  // come to share it meanwhile.
  std::lock_guard<std::mutex> lock(inputMutex);
  InputFeedStatus status;
  bool opened = false;
  if (!openInputLocked(openOptions, status, opened, error)) return false;
  // A failing start closes the input again if it opened it.
  const auto fail = [&] {
    // Closed by the device the status gives, as the caller may have asked for it by another name.
    // An input that ran before is left to its other users.
    if (opened) core.inputs().close(status.device);
    return false;
  };
  for (size_t i = 0; i < channels.size(); ++i) {
    // The channel count is known only once the input is open, hence the check here rather than in
    // validStart.
    if (channels[i] < 0 || channels[i] >= status.channels) {
      // Shown counted from 1, so index 0 is channel 1; widened first, as adding one to the largest
      // int32 would overflow.
      error = {"invalid", status.name + " has no channel " + std::to_string(static_cast<int64_t>(channels[i]) + 1)};
      return fail();
    }
  }
  // Crosspoint inputs index the `channels` list, not the device: with {6, 7}, input 0 is device
  // channel 6 and input 2 is out of range.
  if (!validCrosspoints(startOptions.crosspoints, startOptions.crosspointCount,
                        static_cast<int32_t>(channels.size()), kCrosspointBeyondInput,
                        kCrosspointBeyondInput, error)) {
    return fail();
  }
  // On the heap, because a command holds the full crosspoint and slice tables.
  auto command = std::make_unique<Command>();
  command->type = kCmdStart;
  copyStr(command->cueId, cueId);
  command->whenMs = whenMs;
  command->options = startOptions;
  StartOptions& o = command->options;
  o.inputSlot = status.slot;
  o.inputChannelCount = static_cast<int32_t>(channels.size());
  // The list must fit the kChannelLimit entries of inputChannels.
  std::copy(channels.begin(), channels.end(), o.inputChannels);
  // Media times, loops and rate mean nothing for a live input, so the caller's values give way to
  // neutral ones.
  o.startTime = 0;
  o.endTime = -1;
  o.loopCount = 0;
  o.rate = 1;
  if (!core.submitStart(*command, cueId, whenMs, out, error)) return fail();
  return true;
}

// All four results come from one snapshot and so belong to the same moment. Entries of `peaks`
// from `channels` on are not written.
void RoutingService::meters(int32_t& channels, float peaks[kChannelLimit], double& master, double& clock) const {
  auto snapshot = std::make_unique<MixSnapshot>();
  core.snapshot().read(*snapshot);
  channels = std::min(snapshot->outputChannels, kChannelLimit);
  if (channels > 0) std::copy(snapshot->outputPeaks, snapshot->outputPeaks + channels, peaks);
  master = snapshot->masterGain;
  clock = snapshot->clockMs;
}

// Rows have a fixed width of kChannelLimit: channel c of bus b is at peaks[b * kChannelLimit + c].
// Whole rows are copied, and `channels` tells how much of each counts.
void RoutingService::busMeters(int32_t channels[kPatchSlots], float peaks[kPatchSlots * kChannelLimit]) const {
  OptionalMeters m;
  core.meters().read(m);
  std::copy(m.busChannels, m.busChannels + kPatchSlots, channels);
  for (int32_t b = 0; b < kPatchSlots; ++b) {
    std::copy(m.busPeaks[b], m.busPeaks[b] + kChannelLimit, peaks + b * kChannelLimit);
  }
}

// Appends to `out` without clearing it. The meters and the list of outputs are read one after the
// other, so an output may have come or gone between them.
void RoutingService::outputMeters(std::vector<OutputMeterDTO>& out) const {
  OptionalMeters m;
  core.meters().read(m);
  for (const OutputStatus& status : core.outputs().status()) {
    // The slot indexes the meter arrays, so one outside them is passed over.
    if (status.slot < 0 || status.slot >= Mixer::kAuxOutputs) continue;
    const int32_t n = std::min(m.auxChannels[status.slot], kChannelLimit);
    // An output with no metered channels is left out rather than listed with an empty row.
    if (n <= 0) continue;
    out.push_back({status.device, std::vector<float>(m.auxPeaks[status.slot], m.auxPeaks[status.slot] + n)});
  }
}


// Returns a copy made under the lock, so it is never half of one state and half of another; a slot
// out of range gives a default state instead of an error.
RoutingService::PatchState RoutingService::patch(int32_t slot) {
  std::lock_guard<std::mutex> lock(patchMutex);
  return slot >= 0 && slot < kPatchSlots ? patches[slot] : PatchState{};
}

bool RoutingService::devices(std::vector<MainDevice::DeviceDTO>& out, EngineError& error) {
  return device.list(out, error);
}

bool RoutingService::configure(const MainDevice::DeviceRequest& request, EngineError& error) {
  return device.configure(request, error);
}

bool RoutingService::simulateDeviceNotification(const std::string& name, const std::string& typeName,
                                                bool deliberate, EngineError& error) {
  const NotificationType type = notificationType(typeName);
  const EngineError unknownType{"invalid", "unknown notification type '" + typeName + "'"};
  // A name means an extra output, whatever the main device is; an empty name means the main
  // device.
  if (!name.empty()) {
    if (type == kNotifyNone) {
      error = unknownType;
      return false;
    }
    return simulateOutputNotification(name, type, deliberate, error);
  }
  // Tested before the type, so with a device present the caller gets this error even for an
  // unknown type.
  if (device.exists()) {
    error = {"invalid", "simulateDeviceNotification is only available with the silent/offline backend"};
    return false;
  }
  if (type == kNotifyNone) {
    error = unknownType;
    return false;
  }
  device.simulateNotification(type, deliberate);
  return true;
}

} // namespace ku
