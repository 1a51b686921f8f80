#pragma once
// The timecode verbs: LTC generator voices mixed into the main output (start, control, status),
// and the LTC listener on a capture device (the inputs it can use, listen, read, unlisten). The
// checks of the verbs' arguments live here, beside what they protect: a voice id that fits its
// record, a rate the generator knows, a channel the mixer has, an action it takes.
//
// Threads: request threads. Locks: the generator's command queue and the listener's own mutex
// (timecode/ltc_outputs.h, timecode/ltc_input.h), each alone. listen and the input list wait for a
// sound server one device open bound at most.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "engine/verb_results.h"
#include "timecode/ltc_frame.h"
#include "timecode/ltc_input.h"
#include "timecode/ltc_outputs.h"

namespace ku {

class AudioCore;

class TimecodeService {
public:
  // What ltcRead answers: the frames decoded since the last read and the listener's state.
  struct ReadDTO {
    std::vector<LtcDecoded> frames;
    bool listening = false;
    std::string description;
  };

  explicit TimecodeService(AudioCore& core, LtcCaptureFactory factory = makeSystemCaptureDevice);
  TimecodeService(const TimecodeService&) = delete;
  TimecodeService& operator=(const TimecodeService&) = delete;

  // Generator. `rateName` is the wire's name of the rate; `levelDb` above 0 plays at 0 dB.
  // `atMs`: the engine clock when the start was queued.
  bool ltcStart(const std::string& voiceId, const std::string& rateName, int32_t channel,
                int64_t frame, double levelDb, double& atMs, EngineError& error);
  // `action`: "stop", "pause", "resume" or "locate" (to `frame`); `applied` false when no voice
  // has the id or the queue is full.
  bool ltcControl(const std::string& voiceId, const std::string& action, int64_t frame,
                  bool& applied, EngineError& error);
  std::vector<LtcOutputs::SlotStatus> ltcStatus() const;

  // Listener.
  bool ltcInputs(std::vector<std::pair<std::string, std::string>>& out, EngineError& error) const;
  bool ltcListen(const std::string& device, int32_t channel, std::string& description,
                 EngineError& error);
  // At most `limit` frames (clamped to 1..1024).
  ReadDTO ltcRead(int32_t limit);
  void ltcUnlisten();

  LtcInput& listener() { return input; }
  LtcOutputs& generator();

private:
  AudioCore& core;
  LtcInput input;
};

} // namespace ku
