// The main audio device. Not built yet: device backends refuse to start.

#include "engine/device_state.h"
#include "engine/engine.h"

namespace ku {



bool Engine::startDevice(EngineError& error) {
  error = {"device", "audio device backends are not available yet: use the silent or offline backend"};
  return false;
}

void Engine::stopAudioThreads() {}

bool Engine::drainLostDevice() { return true; }

void Engine::failDevice(const std::string&) {}

void Engine::checkDeviceHealth() {}

} // namespace ku
