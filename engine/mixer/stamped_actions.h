#pragma once
// Cue commands stamped for a later frame than the mixer's clock, each kept for the voice it acts on
// until the render reaches its frame: a fixed table, so that keeping one never allocates.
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
  int32_t voice = -1;  // slot of the voice it acts on
  CommandType type = kCmdNone;
  // Start (a start stamped while its cue plays): the slot of the voice that replaces this one at
  // the frame; -1 on that waiting voice itself, which comes into view there.
  int32_t successor = -1;
  double fadeFrames = 0.0;  // stop
  double positionMs = 0.0;  // seek
  int32_t seekSlot = -1;
  int32_t seekPad = -1;
  bool hasEnd = false;  // release
  double endMs = 0.0;
  bool stopAtSliceEnd = false;
  FadeParam param = kFadeVolume;  // fade
  Curve curve = kCurveLinear;
  double value = 0.0;
  double durationMs = 0.0;
  CurveTable shape;
};

class StampedActions {
public:
  // Actions waiting at once, over all voices; a command that finds the table full is not applied
  // (its acknowledgement says so).
  static constexpr int32_t kCapacity = 256;
  // What carrying out one action logs in the block's log beyond what its voice logs once in its
  // life (BlockLog::kPerVoice): at most one state event, the "fading" of a faded stop. A stop
  // without a fade, a replacement or a release that ends the voice log its end, counted with the
  // voice; a seek, a pause, a resume and a fade log nothing.
  static constexpr int32_t kLoggedPerAction = 1;

  int32_t freeRecords() const { return kCapacity - used; }
  // Keeps the action (its frame not below 0) with the next arrival order; false when full.
  bool add(const StampedAction& action);
  // The voice's action due first at `frame` (the earliest frame, then the first to come); null
  // when none is due.
  StampedAction* nextDue(int32_t voice, int64_t frame);
  void remove(StampedAction& action);
  // The voice's earliest frame; -1 when it has none.
  int64_t earliest(int32_t voice) const;
  // Gives the voice's actions stamped later than `after` to voice `to`: they act on the run that is
  // their cue's at their frame, and a start hands the cue to a new run.
  void retarget(int32_t from, int32_t to, int64_t after);
  // The replacement a waiting voice is to make: the start action kept on the voice it replaces.
  StampedAction* replacementBy(int32_t successor);
  // The arrival order of a waiting voice's coming into view; 0 when it has none.
  uint64_t comingIntoView(int32_t voice) const;
  void clear();

  // Every record, free ones (frame -1) included.
  StampedAction* begin() { return records; }
  StampedAction* end() { return records + kCapacity; }

private:
  StampedAction records[kCapacity];
  int32_t used = 0;
  uint64_t nextOrder = 0;
};

} // namespace ku
