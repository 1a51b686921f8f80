// File analysis verbs. Not built yet: every request fails with "decode".

#include "engine/engine.h"

namespace ku {
namespace {

bool notBuilt(EngineError& error) {
  error = {"decode", "file analysis is not available yet"};
  return false;
}

} // namespace

bool Engine::waveform(const std::string&, int32_t, const RegionQuery&, WaveformDTO&, EngineError& error) {
  return notBuilt(error);
}
bool Engine::onsets(const std::string&, double, int32_t, const RegionQuery&, OnsetDTO&, EngineError& error) {
  return notBuilt(error);
}
bool Engine::silence(const std::string&, double, SilenceDTO&, EngineError& error) { return notBuilt(error); }
bool Engine::loudness(const std::string&, LoudnessDTO&, EngineError& error) { return notBuilt(error); }

} // namespace ku
