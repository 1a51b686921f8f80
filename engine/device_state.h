#pragma once
// The main device's state while it is open. Not built yet.

#include "engine/engine.h"

namespace ku {

struct Engine::DeviceState {};

} // namespace ku
