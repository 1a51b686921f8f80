#include "engine/mixer/command.h"

#include <type_traits>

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

void unpinSeekPad(StreamPool& streams, const Command& command) {
  constexpr int32_t kPads = static_cast<int32_t>(std::extent_v<decltype(StreamSlot::pads)>);
  if (command.seekPad < 0 || command.seekPad >= kPads) return;
  if (StreamSlot* slot = streams.at(command.seekSlot)) {
    slot->pads[command.seekPad].pinned.store(false, std::memory_order_release);
  }
}

} // namespace ku
