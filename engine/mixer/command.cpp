#include "engine/mixer/command.h"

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

} // namespace ku
