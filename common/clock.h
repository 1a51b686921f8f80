#pragma once

namespace ku {

// Monotonic clock in milliseconds at full resolution; only differences mean anything.
// Safe on the audio thread.
double steadyNowMs();

} // namespace ku
