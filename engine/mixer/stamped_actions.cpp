#include "engine/mixer/stamped_actions.h"

namespace ku {

bool StampedActions::add(const StampedAction& action) {
  if (used >= kCapacity || action.frame < 0) return false;
  StampedAction* record = records;
  while (record->frame >= 0) ++record;  // a free record exists: fewer than all are in use
  *record = action;
  record->order = nextOrder++;
  ++used;
  return true;
}

StampedAction* StampedActions::nextDue(int32_t voice, int64_t frame) {
  StampedAction* due = nullptr;
  if (used == 0) return nullptr;
  for (StampedAction& action : records) {
    if (action.frame < 0 || action.voice != voice || action.frame > frame) continue;
    if (due == nullptr || action.frame < due->frame ||
        (action.frame == due->frame && action.order < due->order)) {
      due = &action;
    }
  }
  return due;
}

void StampedActions::remove(StampedAction& action) {
  if (action.frame < 0) return;
  action.frame = -1;
  --used;
}

int64_t StampedActions::earliest(int32_t voice) const {
  int64_t first = -1;
  if (used == 0) return first;
  for (const StampedAction& action : records) {
    if (action.frame >= 0 && action.voice == voice && (first < 0 || action.frame < first)) first = action.frame;
  }
  return first;
}

void StampedActions::retarget(int32_t from, int32_t to, int64_t after) {
  if (used == 0) return;
  for (StampedAction& action : records) {
    if (action.frame > after && action.voice == from) action.voice = to;
  }
}

StampedAction* StampedActions::replacementBy(int32_t successor) {
  if (used == 0) return nullptr;
  for (StampedAction& action : records) {
    if (action.frame >= 0 && action.type == kCmdStart && action.successor == successor) return &action;
  }
  return nullptr;
}

uint64_t StampedActions::comingIntoView(int32_t voice) const {
  if (used == 0) return 0;
  for (const StampedAction& action : records) {
    if (action.frame >= 0 && action.type == kCmdStart && action.voice == voice && action.successor < 0) {
      return action.order;
    }
  }
  return 0;
}

void StampedActions::clear() {
  for (StampedAction& action : records) action = StampedAction{};
  used = 0;
}

} // namespace ku
