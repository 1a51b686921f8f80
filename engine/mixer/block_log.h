#pragma once
// The events and hand-backs that rendering one block raises, kept with their frame and given back
// in frame order once every voice has rendered. The block path renders voice by voice; the host
// must still hear of them as the frame-by-frame order raises them: frame by frame, and within a
// frame first what stamped actions raised (in their arrival order), then what the voices raised
// (in slot order).
//
// Threads: the mixer's own; never allocates, locks or waits.

#include <cstdint>
#include <limits>

#include "engine/mixer/command.h"
#include "engine/mixer/mixer_limits.h"
#include "engine/mixer/stamped_actions.h"

namespace ku {

class BlockLog {
public:
  // The order of what a voice raised while rendering: after every stamped action of its frame.
  static constexpr uint64_t kVoiceOrder = std::numeric_limits<uint64_t>::max();
  // What one voice logs at most in one block, once each in its life: the state of coming into
  // view (a start that waited for its cue's running voice), the state of its first frame, a
  // decode error, its end, its hand-back and the voice-less state after the end. Nothing else a
  // voice does while rendering logs anything, but what its stamped actions add.
  static constexpr int32_t kPerVoice = 6;
  // Room for the worst block: every voice living its whole life in it, and every stamped action
  // carried out in it. Nothing is ever sent ahead of an earlier frame for want of room.
  static constexpr int32_t kCapacity =
      kMaxVoices * kPerVoice + StampedActions::kCapacity * StampedActions::kLoggedPerAction;

  struct Item {
    int64_t frame = 0;
    uint64_t order = kVoiceOrder;  // a stamped action's arrival order, or kVoiceOrder
    bool isEvent = true;
    // The voice-less state event after an end: whether any voice is in view then is settled when
    // the log is sent, from the frame order.
    bool endState = false;
    // The state event of a voice coming into view: one voice more in view from here on.
    bool intoView = false;
    Event event;
    ReclaimItem handBack;
  };

  // Keeps the item; false only if more is logged than the capacity above allows.
  bool add(const Item& item);
  int32_t size() const { return count; }
  // Sorts the items (stably) into frame order; at(i) then gives the i-th.
  void sort();
  Item& at(int32_t i) { return items[order[i]]; }
  void clear() { count = 0; }

private:
  int32_t count = 0;
  Item items[kCapacity];
  int16_t order[kCapacity] = {};
};

static_assert(BlockLog::kCapacity <= 32767, "item indices fit the order table");

} // namespace ku
