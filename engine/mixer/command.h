#pragma once
// The fixed-size records that cross the audio-thread boundary: commands in, events and hand-backs
// out. They travel in SpscQueue rings (common/spsc_queue.h).

#include <cstdint>
#include <type_traits>

#include "engine/mixer/curve.h"
#include "engine/mixer/voice_plan.h"
#include "media/pad_pin.h"

namespace ku {

struct CacheEntry;

enum CommandType : int32_t {
  kCmdNone = 0,  // a record not given a kind yet; the mixer ignores it
  kCmdStart = 1,
  kCmdStop = 2,
  kCmdStopAll = 3,
  kCmdSeek = 4,
  kCmdCancel = 5,
  kCmdFade = 6,
  kCmdRouting = 7,
  kCmdPanic = 8,
  kCmdRelease = 10,
  kCmdPause = 11,
  kCmdResume = 12,
  kCmdMaster = 13,
  kCmdPatch = 14,
  kCmdOutputGains = 15,
  kCmdAuxOutputSet = 16,
  kCmdAuxOutputLost = 17,
};

enum EndReason : int32_t {
  kEndComplete = 0,
  kEndStopped = 1,
  kEndReplaced = 2,
  kEndCancelled = 3,
  kEndDeviceLost = 4,
  kEndError = 5,
};

// The value a fade command changes; also the index of the voice's ramp for it.
enum FadeParam : int32_t {
  kFadeVolume = 0,
  kFadePan = 1,
  kFadeTrim = 2,
  kFadeRate = 3,
};

// Why the mixer refused a start: its acknowledgement's `count`.
enum StartRefusal : int32_t {
  kStartNoVoice = 0,       // no free voice, or no usable source
  kStartStampedFull = 1,   // stamped while its cue plays, and no room to keep the replacement
};
inline constexpr const char* kStampedTableFullText = "too many stamped commands are waiting";

// "complete", "stopped", ...; any other value prints as "complete".
const char* endReasonName(EndReason reason);

class StreamPool;
struct Command;

// A stream pad held for a seek until the seek's time has passed: on a seek, one on each stream of
// its cue; on the start of a streamed run, one on the run's stream for each seek stamped for the
// cue before the run came. Whichever run the seek finds at its frame then reads a pad of its own.
struct SeekPin {
  PadPin pad;
  double whenMs = 0.0;  // the seek's time
};
inline constexpr int32_t kSeekPins = 4;

// Whoever owns the command (the mixer applying it, a submitter that could not queue it): lets go
// the stream pads held for seeks that it carries. Never locks or allocates.
void unpinSeekPads(StreamPool& streams, Command& command);

// Where a voice stands in its life.
enum VoicePhase : int32_t {
  kPhaseNone = 0,
  kPhaseScheduled = 1,
  kPhasePlaying = 2,
  kPhaseFading = 3,
  kPhaseEnded = 4,
};

// One request to the audio thread, copied whole into the command ring.
struct Command {
  CommandType type = kCmdNone;
  char cueId[64] = {};
  char runId[32] = {};
  double whenMs = 0.0;
  double fadeMs = 0.0;
  EndReason reason = kEndStopped;
  double positionMs = 0.0;
  bool hasEnd = false;
  double endMs = 0.0;
  bool stopAtSliceEnd = false;
  FadeParam param = kFadeVolume;
  Curve curve = kCurveLinear;
  CurveTable shape;
  int32_t patchSlot = -1;
  bool patchEnabled = false;
  int32_t patchChannelCount = 0;
  int32_t patchChannels[kChannelLimit] = {};
  int32_t patchAux = -1;
  int32_t auxSlot = -1;
  int32_t auxChannels = 0;
  float gains[kChannelLimit] = {};
  double value = 0.0;
  double durationMs = 0.0;
  StartOptions options;
  bool defaultRouting = true;
  int32_t crosspointCount = 0;
  Crosspoint crosspoints[kMaxCrosspoints];
  CacheEntry* entry = nullptr;  // pinned decoded file, owned by the command until the mixer takes it
  int64_t sourceFrames = 0;
  int32_t sourceChannels = 0;
  int32_t sourceRate = 0;
  int32_t streamSlot = -1;  // claimed stream slot, owned by the command until the mixer takes it
  SeekPin seekPins[kSeekPins];  // owned by the command until the mixer takes them
  uint64_t id = 0;  // acknowledgement id; 0 = internal, no acknowledgement
};

enum EventType : int32_t {
  kEventEnded = 0,
  kEventError = 1,
  kEventPanic = 2,
  kEventState = 3,
  kEventAck = 4,
};

// One report from the audio thread or a device-failure path.
struct Event {
  EventType type = kEventError;
  char cueId[64] = {};
  bool hasCueId = false;
  char runId[32] = {};
  bool hasRunId = false;
  EndReason reason = kEndComplete;
  int32_t loopsCompleted = 0;
  char code[32] = {};
  char message[512] = {};
  double at = 0.0;
  double fadeMs = 0.0;
  bool active = false;
  bool playing = false;
  VoicePhase state = kPhaseNone;
  uint64_t ackId = 0;
  bool applied = false;
  int32_t count = 0;
  int32_t voices = 0;
  double value = 0.0;
};

// What a finished voice hands back: a stream slot and a cache pin.
struct ReclaimItem {
  int32_t streamSlot = -1;
  CacheEntry* entry = nullptr;
};

static_assert(std::is_trivially_copyable_v<Command>);
static_assert(std::is_trivially_copyable_v<Event>);
static_assert(std::is_trivially_copyable_v<ReclaimItem>);

} // namespace ku
