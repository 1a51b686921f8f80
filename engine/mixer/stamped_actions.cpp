/*
 * Keeps cue commands in a fixed table until the render reaches their frame, and finds the one due
 * next by frame and then arrival. add fills a free record and stamps its order; nextDue and
 * firstDue hand out pointers into the table, and a record stays in use until remove or a drop
 * frees it. A negative frame marks a free record, and `used` counts the others so that an empty
 * table skips the scan.
 */
#include "engine/mixer/stamped_actions.h"

#include <cstring>

namespace ku {
namespace {

// 63 characters: ids that differ only beyond them count as the same cue.
constexpr size_t kCueIdChars = sizeof StampedAction::cueId - 1;

bool sameCue(const StampedAction& action, const char* cueId) {
  return action.voice < 0 && std::strncmp(action.cueId, cueId, kCueIdChars) == 0;
}

// Whether a comes before b: the earlier frame, then the first to come.
bool before(const StampedAction& a, const StampedAction& b) {
  return a.frame < b.frame || (a.frame == b.frame && a.order < b.order);
}

} // namespace

bool StampedActions::add(StampedAction& action) {
  if (used >= kCapacity || action.frame < 0) return false;
  StampedAction* record = records;
  while (record->frame >= 0) ++record;  // a free record exists: fewer than all are in use
  action.order = nextOrder++;
  *record = action;
  ++used;
  return true;
}

bool StampedActions::concerns(const StampedAction& action, const ActionTaker& taker) {
  if (action.frame < 0) return false;
  if (action.voice >= 0) return action.voice == taker.voice;
  if (!sameCue(action, taker.cueId)) return false;
  // For a run from frame 4800, order 7, an action at 4800 with order 8 is its own; one with order
  // 6 came before the run.
  return action.frame > taker.fromFrame || (action.frame == taker.fromFrame && action.order > taker.fromOrder);
}

StampedAction* StampedActions::nextDue(const ActionTaker& taker, int64_t frame) {
  StampedAction* due = nullptr;
  if (used == 0) return nullptr;
  for (StampedAction& action : records) {
    // Free records (-1) pass the frame test, so concerns is what turns them away.
    if (action.frame > frame || !concerns(action, taker)) continue;
    if (due == nullptr || before(action, *due)) due = &action;
  }
  return due;
}

StampedAction* StampedActions::firstDue(int64_t frame) {
  StampedAction* due = nullptr;
  if (used == 0) return nullptr;
  for (StampedAction& action : records) {
    if (action.frame < 0 || action.frame > frame) continue;
    if (due == nullptr || before(action, *due)) due = &action;
  }
  return due;
}

int64_t StampedActions::earliest(const ActionTaker& taker) const {
  int64_t first = -1;
  if (used == 0) return first;
  for (const StampedAction& action : records) {
    if (concerns(action, taker) && (first < 0 || action.frame < first)) first = action.frame;
  }
  return first;
}

void StampedActions::remove(StampedAction& action) {
  // Freeing a record twice must not lower `used` twice: add trusts it to promise a free record.
  if (action.frame < 0) return;
  action.frame = -1;
  --used;
}

void StampedActions::dropWaitingStart(int32_t voice) {
  if (used == 0) return;
  for (StampedAction& action : records) {
    if (action.frame < 0 || action.type != kCmdStart) continue;
    if (action.voice == voice || (action.voice < 0 && action.successor == voice)) remove(action);
  }
}

int32_t StampedActions::dropFadesAndStops(const char* cueId) {
  int32_t dropped = 0;
  if (used == 0) return dropped;
  for (StampedAction& action : records) {
    if (action.frame < 0 || !sameCue(action, cueId)) continue;
    if (action.type != kCmdFade && action.type != kCmdStop) continue;
    remove(action);
    ++dropped;
  }
  return dropped;
}

void StampedActions::dropFrom(int64_t frame) {
  if (used == 0) return;
  for (StampedAction& action : records) {
    if (action.voice < 0 && action.frame >= frame) remove(action);
  }
}

void StampedActions::dropBefore(int64_t frame) {
  if (used == 0) return;
  for (StampedAction& action : records) {
    if (action.voice < 0 && action.frame >= 0 && action.frame < frame) remove(action);
  }
}

void StampedActions::clear() {
  // nextOrder runs on, so orders taken before the clear stay lower than later ones.
  for (StampedAction& action : records) action = StampedAction{};
  used = 0;
}

} // namespace ku
