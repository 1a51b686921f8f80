#pragma once
// Placeholder of the timecode generator voices: the real voices replace this file.

#include <cstdint>

namespace ku {

class LtcOutputs {
public:
  // Audio thread: adds timecode into its output channels. No voice exists yet.
  void render(float*, int32_t, int32_t, int32_t) {}
};

} // namespace ku
