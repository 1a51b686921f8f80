#pragma once
// A stream pad held for a seek (StreamPool::prepareSeek): which slot and pad, and the token of the
// hold. It crosses into the audio thread inside commands; only the hold of that token lets it go.

#include <cstdint>

namespace ku {

struct PadPin {
  int32_t slot = -1;
  int32_t pad = -1;
  uint64_t token = 0;  // 0: no pad held
};

} // namespace ku
