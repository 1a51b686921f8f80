#pragma once
// The real-time mixer: 64 voice slots and every table a voice needs, so that the audio path never
// allocates, locks or waits.
//
// Threads: everything runs on the audio thread, or on the one thread that renders or drains the
// command ring while no block renders (device stopped). The exceptions are prepareBuses and
// prepareAux (request threads, before the first command that needs them) and configure and reset
// (control threads, while the device is closed).
//
// Time bases:
//  - output frames: the mixer's clock at `sampleRate`; start and stop times and every ramp use them.
//    A command time in ms becomes (int64)(ms x rate / 1000 + 0.5), 0 for times not above 0, and a
//    command acts at the larger of that and `clock`. Times sent out are frame x 1000 / rate.
//  - source frames: fractional frames of the media at its own rate (regions, positions, slices),
//    ms x sourceRate / 1000 without rounding.
//
// A cue command stamped for a later frame than the clock changes nothing before that frame: the
// mixer keeps it as a stamped action of its cue and carries it out when the render reaches the
// frame, on the run that is the cue's then, exactly as if it had arrived just before a block
// starting there (on none when the cue has no run then). A cue has one run in view at a time. A
// start stamped while its cue has a voice is no exception: its voice waits out of view (no event
// or snapshot shows it, no command for an earlier frame finds it) and at its frame replaces
// whatever run of the cue plays then. Starts stamped ahead wait side by side, each taking over at
// its own frame. Two kinds act on arrival whatever their stamp: a stop of a voice that has not
// started yet cancels it, and cancel drops the stamped fades and stops of its cue and the starts
// still waiting.
//
// Rendering is specified frame by frame: for each output frame, each voice in slot order. The block
// path renders voice by voice instead and hoists what cannot change within a run of frames; a sum
// into an output sample still sees the voices in slot order, so every sample is the same. Events
// and hand-backs raised while rendering are logged with their frame and sent after the voices, in
// frame order, so the host sees them exactly as the frame-by-frame order would send them.

#include <atomic>
#include <cstring>
#include <cstdint>
#include <limits>
#include <mutex>
#include <vector>

#include "common/block_limit.h"
#include "devices/aux_output_limit.h"
#include "engine/mixer/block_log.h"
#include "engine/mixer/command.h"
#include "engine/mixer/curve.h"
#include "engine/mixer/mix_snapshot.h"
#include "engine/mixer/snapshot_cell.h"
#include "engine/mixer/stamped_actions.h"
#include "common/spsc_queue.h"
#include "engine/mixer/voice_plan.h"

namespace ku {

class DecodedCache;
class StreamPool;
class InputFeeds;
struct StreamRing;
struct StreamSlot;

// One crosspoint of a voice, grouped by output channel (see Voice::routeStart).
struct VoiceRoute {
  int32_t sourceChannel = 0;
  float gain = 1.0f;
};

// Where the outgoing side of a crossfade reads (Voice::joinSource), besides a pad index 0..3.
enum JoinSource : int32_t {
  kJoinRing = -1,
  kJoinDecoded = -2,
  kJoinFrozenTail = -3,
};

// A stream pad that a voice's slot keeps for a seek until the render has passed the seek's frame.
struct SeekHold {
  PadPin pad;
  int64_t untilFrame = -1;
};

// One voice slot. Holding (pause) is not a phase: a held voice keeps its phase.
struct Voice {
  bool inUse = false;
  char cueId[64] = {};
  char runId[32] = {};
  VoicePhase phase = kPhaseNone;
  const float* samples = nullptr;  // decoded voice: the pinned entry's interleaved samples
  int64_t frames = 0;
  // Decoded voice: floats from one frame of `samples` to the next, the file's own channel count.
  // `channels` is what is mixed, at most 32 of them.
  int32_t frameStride = 0;
  CacheEntry* entry = nullptr;
  int32_t streamSlot = -1;
  int64_t streamBytes = 0;
  int32_t channels = 0;
  int32_t sourceRate = 0;
  int64_t length = -1;  // -1: cannot be told (live inputs, some streams)
  double position = 0.0;
  double regionStart = 0.0;
  double regionEnd = 0.0;
  int32_t loopCount = 0;  // repeats after the first pass; -1 endless
  int32_t loopsDone = 0;
  int32_t joinLeft = 0;  // frames of the running crossfade still to blend
  int32_t joinLength = 0;
  double joinPosition = 0.0;
  int32_t joinSource = kJoinRing;
  int32_t padHint = -1;     // stream pad that served the last read; -1 the ring
  int64_t ringTarget = -1;  // where the ring's consumed position moves once a pad is left
  int64_t startFrame = 0;
  int64_t stopFrame = -1;
  // No later than the frame of the earliest stamped action the voice is to carry out (-1 none):
  // the render stops there to look. Actions others carried out may leave it early, never late.
  int64_t nextStamped = -1;
  // A start stamped while its cue had a voice: out of view until `startFrame`, where it replaces
  // the cue's run of that moment.
  bool waiting = false;
  // The cue's run from (viewFrom, viewOrder) on: its start, or its coming into view. Stamped
  // commands of the cue from then on are this voice's to carry out (ActionTaker).
  int64_t viewFrom = 0;
  uint64_t viewOrder = 0;
  SeekHold seekHolds[kSeekPins];
  bool started = false;
  double volume = 1.0;
  double pan = 0.0;
  double trim = 1.0;
  double rate = 1.0;
  FadeRamp params[4];  // by FadeParam: volume, pan, trim, rate
  FadeRamp fadeIn;
  FadeRamp stopFade;
  bool defaultRouting = true;
  VoiceRoute routes[kMaxCrosspoints];
  int32_t routeStart[kChannelLimit + 1] = {};  // routes of output k: [routeStart[k], routeStart[k + 1])
  EndReason endReason = kEndComplete;
  int64_t pauseEnd = -1;
  int64_t holdFrom = -1;
  int64_t resumeAt = -1;
  FadeRamp pauseFade;
  int32_t bus = -1;
  int32_t inputSlot = -1;
  int32_t sliceCount = 0;
  int32_t currentSlice = 0;
  int32_t slicePass = 0;
  bool releaseRequested = false;
  bool stopAtSliceEnd = false;
  bool extended = false;  // needs the full frame path: a bus, a live input or slices
};

// Whether the slot holds a voice of that cue (ids compared as the mixer keeps them, 63 characters).
inline bool ofCue(const Voice& voice, const char* cueId) {
  return voice.inUse && std::strncmp(voice.cueId, cueId, sizeof voice.cueId - 1) == 0;
}

// Why a routing command found its voice and left it as it was: a crosspoint that cannot sound on
// the voice (its acknowledgement's `count`; 0 when routed or when no voice has the cue).
enum RoutingRefusal : int32_t {
  kRoutingNotRefused = 0,
  kRoutingBeyondFile = 1,   // an input channel the voice's file does not have
  kRoutingBeyondInput = 2,  // an input channel the live voice does not map
};

// One patch bus, fed by the patch of the same slot.
struct MixBus {
  bool active = false;
  int32_t channels = 0;
  int32_t destinations[kChannelLimit] = {};  // target channel of each bus channel; -1 none
  double gain = 1.0;
  double previousGain = 1.0;
  float peaks[kChannelLimit] = {};
  int32_t aux = -1;  // extra output fed; -1 the main output
};

class Mixer {
public:
  static constexpr int32_t kVoices = kMaxVoices;
  static constexpr int32_t kBuses = kPatchSlots;
  static constexpr int32_t kAuxOutputs = kAuxOutputLimit;
  static constexpr int32_t kMaxChannels = kChannelLimit;
  static constexpr int32_t kMaxBlockFrames = kBlockFrameLimit;
  static constexpr int64_t kRegionFloats = int64_t{kMaxBlockFrames} * kMaxChannels;  // one block

  // Control thread. `inputs` is set afterwards by the engine.
  Mixer(DecodedCache& cache, StreamPool& streams, SpscQueue<Event, 1024>& events,
        SpscQueue<ReclaimItem, 512>& reclaims);
  Mixer(const Mixer&) = delete;
  Mixer& operator=(const Mixer&) = delete;

  void setInputs(InputFeeds* feeds) { inputs = feeds; }

  // Control threads, while no block renders.
  void configure(int32_t channels, int32_t sampleRate);
  void reset();

  // Request threads, once each per engine life; a second call does nothing. They allocate.
  void prepareBuses();
  void prepareAux();

  // Audio thread (or the thread standing in for it); never allocates, locks or waits.
  void apply(Command& command);
  // The thread that applied the command, right after apply: the acknowledgement of the last
  // command applied with an id (its ackId names it). It travels in no queue, so nothing drops it.
  const Event& lastAcknowledgement() const { return acked; }
  // Any thread: events a full queue refused so far (written by the thread that runs the mixer).
  uint64_t droppedEvents() const { return eventsDropped.load(std::memory_order_relaxed); }
  // Mixes the next `frames` frames into `out` (cleared by the caller) and advances the clock by
  // them: the next block starts where this one ended.
  void render(float* out, int32_t frames, int32_t channels);
  void writeSnapshot(MixSnapshot& scratch, SnapshotCell<MixSnapshot>& cell, double clockMs,
                     uint64_t framesRendered);
  void writeOptionalMeters(OptionalMeters& scratch, SnapshotCell<OptionalMeters>& cell);
  void cancelUnstartedVoices();

  // Audio thread: the extra output's block of the last render, or null before prepareAux.
  float* auxBlock(int32_t index) const;
  // Audio thread: the channels of the extra output of that index (0: none attached), and whether
  // any is attached.
  int32_t auxChannelCount(int32_t index) const { return auxChannels[index]; }
  bool anyAuxAttached() const { return auxEnabled; }

  // The mixer's own thread, or a control thread while no block renders: the output figures and
  // the output frame at the start of the next block.
  int32_t outputChannels() const { return channels; }
  int32_t rate() const { return sampleRate; }
  int64_t frameClock() const { return clock; }

  // Voices in view: in use and not waiting for their stamped start.
  int32_t activeVoiceCount() const;

  // Control thread, while no block renders: renders every block in the plain frame-by-frame order
  // instead of the block path. The reference the block path must match, sample for sample and
  // event for event: the mixer's tests and its benchmark compare the two.
  void renderFrameByFrame(bool on) { frameByFrame = on; }

  // Value of a voice parameter at an output frame: 0 volume, 1 pan, 2 trim, any other rate.
  static double paramValue(const Voice& voice, FadeParam param, int64_t frame);

private:
  // The mixer's own tests look at its tables through it (tests/support/mixer_harness.h).
  friend struct MixerProbe;

  // The cue's run now: its voice in view (null: the cue has none).
  Voice* findVoice(const char* cueId);
  // The voice that, as things stand, will be the cue's run at `frame`: the run now, or the last
  // waiting start to take over by then (null: none).
  Voice* cueVoiceAt(const char* cueId, int64_t frame);
  // Whether the cue has a voice at all, in view or waiting.
  bool cueHasVoice(const char* cueId) const;
  Voice* freeVoice();

  // Voice lifecycle (audio thread).
  // Null when the start is refused, with why in `refusal`.
  Voice* startVoice(Command& command, StartRefusal& refusal);
  void emitRunError(const char* cueId, const char* runId, const char* code, const char* message,
                    int64_t frame);
  void beginVoice(Voice& voice, int64_t frame);
  void finishVoice(Voice& voice, int64_t frame, EndReason reason);
  // A start stamped while its cue has a voice: keeps the voice out of view with its replacement
  // of the cue's run at its frame; false when the stamped table has no room for the two.
  bool waitToReplace(Voice& voice, int64_t at);
  void emit(const Event& event);
  // A state event of the voice's phase, `at` the frame where the phase changed; `intoView` for a
  // waiting voice that comes into view.
  void emitState(const Voice* voice, bool playing, int64_t frame, bool intoView = false);
  void reclaim(Voice& voice);
  void reclaimResourcesForCommand(Command& command);
  void retryReclaims();
  // Places the crosspoints that can sound on the voice (crosspointFault); drops the others.
  void indexRouting(Voice& voice, const Crosspoint* crosspoints, int32_t count);

  // Voice operations behind the commands (audio thread).
  void stopVoice(Voice& voice, int64_t frame, double fadeFrames, EndReason reason);
  void panic(int64_t frame, double fadeFrames, EndReason reason);
  bool pauseVoice(Voice& voice, int64_t frame);
  bool resumeVoice(Voice& voice, int64_t frame);
  void letGo(Voice& voice, int64_t frame);
  void cancelVoice(Voice& voice, int64_t frame, int32_t& count);
  // Where a seek to `positionMs` lands on the voice's region as it stands: the slice it plays (-1:
  // the voice has none), the source frame and its time in ms of media.
  struct SeekLanding {
    int32_t slice = -1;
    double frame = 0.0;
    double ms = 0.0;
  };
  SeekLanding seekLanding(const Voice& voice, double positionMs) const;
  // Moves the voice to where a seek lands; returns its time in ms of media.
  double seekVoice(Voice& voice, double positionMs);
  bool releaseVoice(Voice& voice, bool hasEnd, double endMs, bool stopAtSliceEnd);
  void fadeVoice(Voice& voice, FadeParam param, Curve curve, const CurveTable& shape, double value,
                 double durationMs, int64_t at);

  // Rendering pieces (audio thread).
  template <bool Full>
  void mixVoiceFrame(Voice& voice, int64_t frame, int64_t blockStart, float* out,
                     int32_t outChannels);
  const float* frameAt(Voice& voice, int64_t frame, int32_t& hint);
  bool readSample(Voice& voice, double position, int32_t& hint, float* out);
  void beginJoin(Voice& voice, double oldPosition);
  void blendOutgoing(Voice& voice, float* frame, double step);
  void afterStreamRead(Voice& voice, int32_t hint, int64_t frame, double step);
  void postRingTarget(Voice& voice);
  void sweepPads(Voice& voice);
  void publishRegion(Voice& voice);
  void requestStreamSeek(Voice& voice, int64_t frame);
  void advanceSlices(Voice& voice, int64_t frame);

  // Closing a block (audio thread).
  void mixBuses(float* out, int32_t frames, int32_t channels);
  void applyMaster(float* out, int32_t frames, int32_t channels);
  void masterAux(int32_t frames, double from, double to);
  void loseAux(int32_t index);
  void snapshotVoice(const Voice& voice, VoiceSnapshot& snapshot) const;

  DecodedCache& cache;
  StreamPool& streams;
  SpscQueue<Event, 1024>& events;
  SpscQueue<ReclaimItem, 512>& reclaims;

  Voice voices[kVoices];
  int32_t channels = 2;
  int32_t sampleRate = 48000;
  int64_t clock = 0;  // output frame of the start of the block being rendered
  int32_t joinFrames = 144;
  std::atomic<int64_t> underruns{0};
  int32_t pendingReclaims[kVoices] = {};
  int32_t pendingCount = 0;
  // Stream slots that found the reclaim queue and `pendingReclaims` both full, one bit per pool
  // slot. A slot is handed back once, so the 64-entry list cannot fill with the pool's 32 real
  // slots; the mask keeps even that case bounded without losing a slot.
  uint32_t overflowReclaims = 0;
  double masterGain = 1.0;
  double masterPrevious = 1.0;
  int32_t meterChannels = 0;
  float outputPeaks[kMaxChannels] = {};
  MixBus buses[kBuses];
  std::vector<float> busBuffer;
  std::once_flag busPrepared;
  double outputGains[kMaxChannels];
  double outputGainsPrevious[kMaxChannels];
  bool outputGainsUnity = true;
  int32_t auxChannels[kAuxOutputs] = {};
  bool auxEnabled = false;
  std::vector<float> auxBuffer;
  std::once_flag auxPrepared;
  float auxPeaks[kAuxOutputs][kMaxChannels] = {};
  InputFeeds* inputs = nullptr;
  int32_t extendedVoices = 0;
  int32_t activeBuses = 0;
  bool metersWereActive = false;
  VoiceSlice voiceSlices[kVoices][kMaxSlices];
  int32_t inputMaps[kVoices][kMaxChannels] = {};
  float joinTails[kVoices][kMaxChannels] = {};
  CurveTable voiceCurves[kVoices][5];  // custom shapes: the four parameter fades, then the fade-in

  bool frameByFrame = false;  // renderFrameByFrame

  int64_t framesOf(double ms) const;
  int64_t effectiveFrame(double whenMs) const;
  double msOf(int64_t frame) const { return static_cast<double>(frame) * 1000.0 / sampleRate; }
  int32_t slotOf(const Voice& voice) const { return static_cast<int32_t>(&voice - voices); }
  StreamSlot* streamOf(const Voice& voice) const;
  void handBack(int32_t slot, CacheEntry* entry);
  void pushReclaim(int32_t slot, CacheEntry* entry);
  // Sends an event or a hand-back: into the block's log while rendering, else out at once.
  void log(BlockLog::Item& item);
  void flushLog();
  void acknowledge(const Command& command, bool applied, int32_t count, int32_t voicesValue,
                   VoicePhase state, double value);

  void voiceFrame(Voice& voice, int64_t frame, float* out, int32_t outChannels, bool extendedBlock);
  bool streamAtEnd(Voice& voice);
  // Frames in the voice's source when it is known where they end: a decoded file's frames, a
  // streamed file's length, or where its reader met the end (no seek on its way); else -1.
  int64_t sourceEnd(Voice& voice);
  void afterAdvance(Voice& voice, int64_t frame, bool full);
  void renderVoice(Voice& voice, float* out, int32_t frames, int32_t outChannels,
                   bool extendedBlock);
  float* busTarget(const Voice& voice, int64_t row, int32_t& n);
  int64_t blockRun(Voice& voice, int64_t frame, int64_t end, float* out, int32_t outChannels,
                   bool full);
  int64_t mixRun(Voice& voice, int64_t frame, int64_t count, float* out, int32_t outChannels, bool full,
                 const float* src, int64_t origin, double lastFrame, StreamRing* ring);
  void panFactors(const Voice& voice, double pan, double& left, double& right);
  bool gainRun(const Voice& voice, int64_t frame, int64_t count, double* gains, double& constant);

  void applySeek(Command& command, int64_t at, bool& applied, VoicePhase& state, double& value);
  bool applyFade(Command& command, int64_t at);

  // Keeps the cue command for its frame, when its cue has a voice; false when it has none or the
  // table is full.
  bool stamp(const Command& command, int64_t at, double fadeFrames);
  // Lowers the stop of the render of each voice the kept action concerns.
  void noteStamped(const StampedAction& action);
  ActionTaker takerOf(const Voice& voice) const;
  // Carries out the voice's stamped actions due at frame j, in order (the render calls it).
  void runStamped(Voice& voice, int64_t frame);
  // Carries out the actions stamped for the clock's frame before a command arriving now acts: they
  // came first.
  void runDueNow();
  void carryOut(const StampedAction& action, Voice& voice);
  void noteNextStamped(Voice& voice);
  // Gives each of the command's seek pins to the voice reading its stream (`voice`, or the cue's
  // voice on that slot), or lets it go.
  void holdSeekPins(Command& command, Voice* voice);
  // Lets go the voice's seek pads whose seek frame lies before `frame`.
  void releaseSeekHolds(Voice& voice, int64_t frame);
  bool applyPatch(const Command& command);

  // The pan law of each slot's voice as last computed: the trigonometry is done again only when
  // the pan (or the source's width) changes.
  struct PanFactors {
    double pan = std::numeric_limits<double>::quiet_NaN();
    bool mono = false;
    double left = 1.0;
    double right = 1.0;
  };

  std::atomic<float*> busData{nullptr};
  std::atomic<float*> auxData{nullptr};
  bool deferring = false;
  Event acked;  // lastAcknowledgement
  std::atomic<uint64_t> eventsDropped{0};  // droppedEvents
  int64_t deferFrame = 0;
  // The order of what is logged now: the stamped action's being carried out, else the voices'.
  uint64_t deferOrder = BlockLog::kVoiceOrder;
  // The frame at which the command being carried out acts: the clock for a command as it arrives,
  // its stamp for a stamped action.
  int64_t now = 0;
  BlockLog blockLog;
  double gainScratch[kMaxBlockFrames];
  PanFactors panCache[kVoices];
  StampedActions stamped;
};

} // namespace ku
