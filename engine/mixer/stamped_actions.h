#pragma once
// Cue commands stamped for a later frame than the mixer's clock, kept until the render reaches
// their frame: a fixed table, so that keeping one never allocates.
//
// A command stamped ahead belongs to its cue, not to a run: at its frame it acts on the run that
// is its cue's then, whichever that is, exactly as the same command sent then would. The one
// action that belongs to a voice is a waiting start's coming into view (`voice`). Actions of one
// frame act in the order they came.
//
// Threads: the mixer's own (the audio thread, or the thread standing in for it while no block
// renders); never allocates, locks or waits.

#include <cstdint>

#include "engine/mixer/command.h"
#include "engine/mixer/curve.h"

namespace ku {

// One kept command; only the fields its type reads are kept.
struct StampedAction {
  int64_t frame = -1;  // -1: the record is free
  // Arrival order: actions of one frame act in the order they came, and what they raise is sent in
  // that order, as when each command arrives just before a block starting at its frame.
  uint64_t order = 0;
  // A waiting start's coming into view: the slot of that voice. -1 for a command of the cue.
  int32_t voice = -1;
  char cueId[64] = {};
  CommandType type = kCmdNone;
  // Start (a start stamped while its cue has a voice): the slot of the waiting voice that replaces
  // the cue's run at the frame.
  int32_t successor = -1;
  double fadeFrames = 0.0;  // stop
  double positionMs = 0.0;  // seek
  bool hasEnd = false;  // release
  double endMs = 0.0;
  bool stopAtSliceEnd = false;
  FadeParam param = kFadeVolume;  // fade
  Curve curve = kCurveLinear;
  double value = 0.0;
  double durationMs = 0.0;
  CurveTable shape;
};

// A voice as the actions see it: the cue's run from (fromFrame, fromOrder) on, that is from its
// start, or for a start that waited, from its coming into view. A command of the cue concerns it
// when it comes after that point; what came before is an earlier run's.
struct ActionTaker {
  int32_t voice = -1;
  const char* cueId = "";
  int64_t fromFrame = 0;
  uint64_t fromOrder = 0;
};

class StampedActions {
public:
  // Actions waiting at once, over all cues; a command that finds the table full is not applied
  // (its acknowledgement says so).
  static constexpr int32_t kCapacity = 256;
  // What carrying out one action logs in the block's log beyond what its voice logs once in its
  // life (BlockLog::kPerVoice): at most one state event, the "fading" of a faded stop. A stop
  // without a fade, a replacement or a release that ends the voice log its end, counted with the
  // voice; a seek, a pause, a resume and a fade log nothing.
  static constexpr int32_t kLoggedPerAction = 1;

  bool empty() const { return used == 0; }
  int32_t freeRecords() const { return kCapacity - used; }
  // Keeps the action (its frame not below 0) and gives it the next arrival order, written back
  // into `action`; false when full.
  bool add(StampedAction& action);
  // An arrival order for something that is no action: a run that starts now, or comes into view.
  uint64_t takeOrder() { return nextOrder++; }
  // Whether the action is the taker's to carry out, once it is due.
  static bool concerns(const StampedAction& action, const ActionTaker& taker);
  // The taker's action due first by `frame` (the earliest frame, then the first to come); null
  // when none is due.
  StampedAction* nextDue(const ActionTaker& taker, int64_t frame);
  // Any action due first by `frame`; null when none is.
  StampedAction* firstDue(int64_t frame);
  // The frame of the taker's earliest action; -1 when it has none.
  int64_t earliest(const ActionTaker& taker) const;
  void remove(StampedAction& action);
  // A waiting voice that ends before its frame: drops its coming into view and its replacement.
  void dropWaitingStart(int32_t voice);
  // Drops the cue's fades and stops; returns how many.
  int32_t dropFadesAndStops(const char* cueId);
  // Drops the commands of every cue stamped for `frame` or later.
  void dropFrom(int64_t frame);
  // Drops the commands of every cue stamped before `frame`: those left found no run of their cue.
  void dropBefore(int64_t frame);
  void clear();

private:
  StampedAction records[kCapacity];
  int32_t used = 0;
  uint64_t nextOrder = 1;
};

} // namespace ku
