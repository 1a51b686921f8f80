#pragma once
// A show that gives the engine's render every kind of consumer at once, for the real-time tests
// of the audio path: a resident cue patched to a test output (the extra output's ring), a
// streaming cue (a stream slot's ring), a live voice of a test input (the input's ring), an LTC
// generator voice, and the capture tee. Works on any backend whose engine offers test outputs
// and test inputs (offline always does; device backends with the testOutputs and testInputs
// options).

#include <string>

#include "engine/engine.h"

namespace ku::test {

// Options for an engine that runs the show: `backend`, test devices offered, a per-file cache
// budget that makes the long file stream, and the capture tee into `dir`.
EngineOptions consumerShowOptions(const std::string& backend, const std::string& dir);

// Request thread: writes the show's files into `dir` and starts every consumer on a running engine
// started with consumerShowOptions (offline, whose start leaves the tee alone, it starts the tee
// too). Fails the test when any of them does not start.
void startConsumerShow(Engine& engine, const std::string& dir);

// Request thread, after the render ran for a while: every consumer received audio. Stops the
// capture tee to read its file.
void expectConsumerShowFed(Engine& engine, const std::string& dir);

} // namespace ku::test
