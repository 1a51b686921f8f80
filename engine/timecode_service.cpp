// The timecode verbs and their checks.

#include "engine/timecode_service.h"

#include <algorithm>
#include <cmath>

#include "common/text.h"
#include "common/channel_limit.h"
#include "engine/audio_core.h"

namespace ku {
namespace {

// The most frames one ltcRead hands out, whatever limit the caller asks for.
constexpr int32_t kMaxReadFrames = 1024;

bool invalid(EngineError& error, std::string message) {
  error = {"invalid", std::move(message)};
  return false;
}

} // namespace

TimecodeService::TimecodeService(AudioCore& core, LtcCaptureFactory factory)
    : core(core), input(std::move(factory)) {}

LtcOutputs& TimecodeService::generator() { return core.ltcOutputs(); }

// Checks everything before posting, so a refused request never reaches the generator. `atMs` is
// written only on success.
bool TimecodeService::ltcStart(const std::string& voiceId, const std::string& rateName, int32_t channel,
                               int64_t frame, double levelDb, double& atMs, EngineError& error) {
  LtcOutputs::Command command;
  // An id as long as the buffer is refused too, which leaves a byte for the terminating zero.
  if (voiceId.empty() || voiceId.size() >= sizeof command.voiceId) {
    return invalid(error, "missing or over-long LTC voice id");
  }
  LtcRate rate;
  if (!ltcRateFromName(rateName, rate)) return invalid(error, "unknown timecode rate '" + rateName + "'");
  if (channel < 0 || channel >= kChannelLimit) return invalid(error, "LTC output channel is outside the device");
  command.type = LtcOutputs::kStart;
  copyStr(command.voiceId, voiceId);
  command.channel = channel;
  command.rate = rate;
  command.frame = frame;
  // Decibels to a linear factor, capped at full level: -20 gives 10^-1 = 0.1, while +6 is cut to 0
  // and gives 1.0.
  command.level = static_cast<float>(std::pow(10.0, std::min(levelDb, 0.0) / 20.0));
  if (!core.ltcOutputs().post(command)) {
    // The generator is closed while the main device is lost: nothing asked of it then plays later.
    if (!core.deviceLostError(error)) error = {"limit", "every LTC voice is in use"};
    return false;
  }
  // Read after the post, so this is the engine clock once the command was accepted, not the moment
  // of the first timecode sample.
  atMs = core.clockMs();
  return true;
}

// Two answers are kept apart: an unknown action or a lost device returns false with `error` set,
// while a command the generator did not take with the device present returns true with `applied`
// false.
bool TimecodeService::ltcControl(const std::string& voiceId, const std::string& action, int64_t frame,
                                 bool& applied, EngineError& error) {
  LtcOutputs::Command command;
  if (action == "stop") command.type = LtcOutputs::kStop;
  else if (action == "pause") command.type = LtcOutputs::kPause;
  else if (action == "resume") command.type = LtcOutputs::kResume;
  else if (action == "locate") command.type = LtcOutputs::kLocate;
  else return invalid(error, "unknown LTC action '" + action + "'");
  copyStr(command.voiceId, voiceId);
  // Filled in for every action, not just "locate".
  command.frame = frame;
  applied = core.ltcOutputs().post(command);
  return applied || !core.deviceLostError(error);
}

std::vector<LtcOutputs::SlotStatus> TimecodeService::ltcStatus() const { return core.ltcOutputs().status(); }

bool TimecodeService::ltcInputs(std::vector<std::pair<std::string, std::string>>& out,
                                EngineError& error) const {
  std::string text;
  if (!ltcCaptureDevices(out, text)) {
    error = {"device", text};
    return false;
  }
  return true;
}

// On failure `description` keeps the caller's value and the capture's own text becomes the error
// message.
bool TimecodeService::ltcListen(const std::string& device, int32_t channel, std::string& description,
                                EngineError& error) {
  std::string text;
  if (!input.listen(device, channel, text)) {
    error = {"device", text};
    return false;
  }
  description = input.description();
  return true;
}

TimecodeService::ReadDTO TimecodeService::ltcRead(int32_t limit) {
  ReadDTO out;
  // Takes at least one frame and at most the cap: a limit of 0 or below becomes 1, and 5000
  // becomes 1024. Drained frames are handed over in this answer, and the listening state is asked
  // for afterwards, in a separate call.
  out.frames = input.drain(std::clamp(limit, 1, kMaxReadFrames));
  out.listening = input.isListening();
  out.description = input.description();
  return out;
}

void TimecodeService::ltcUnlisten() { input.close(); }

} // namespace ku
