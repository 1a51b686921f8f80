/*
 * Gives end reasons their text names and empties a command of its pinned seek pads.
 */
#include "engine/mixer/command.h"

#include "media/stream_pool.h"

namespace ku {

const char* endReasonName(EndReason reason) {
  switch (reason) {
    case kEndStopped: return "stopped";
    case kEndReplaced: return "replaced";
    case kEndCancelled: return "cancelled";
    case kEndDeviceLost: return "device-lost";
    case kEndError: return "error";
    default: return "complete";
  }
}

void unpinSeekPads(StreamPool& streams, Command& command) {
  for (SeekPin& pin : command.seekPins) {
    streams.unpin(pin.pad);
    // Blanked so that a second call on the same command cannot unpin this pad again.
    pin = SeekPin{};
  }
}

} // namespace ku
