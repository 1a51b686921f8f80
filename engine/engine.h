#pragma once
// The audio engine: one per process, always on the heap, never copied or moved. It owns the audio
// core, the main device and the services over them, wires them together, and answers for the
// engine as a whole: start, stop, the event callback, and the status (info).
//
// Where each verb lives:
//  - AudioCore (engine/audio_core.h): the command ring, the render entry, the background pass,
//    the published snapshots and meters;
//  - CueService (engine/cue_service.h): prepare, probe, start and every verb on running cues;
//  - RoutingService (engine/routing_service.h): patches, output gains, extra outputs, live inputs,
//    the main device's list and configure;
//  - AnalysisService (engine/analysis_service.h): waveform, onsets, silence and loudness;
//  - TimecodeService (engine/timecode_service.h): the LTC generator and listener verbs.
// Each service header says which threads call it and which locks it takes; the core's says the
// engine-wide lock order.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/analysis_service.h"
#include "engine/audio_core.h"
#include "engine/cue_service.h"
#include "engine/main_device.h"
#include "engine/routing_service.h"
#include "engine/timecode_service.h"
#include "engine/verb_results.h"

namespace ku {

class Engine {
public:
  Engine();
  explicit Engine(const EngineOptions& options);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Lifecycle (request threads).
  bool start(const EngineOptions& options, EngineError& error);
  void stop();
  void setEventCallback(std::function<void(const Event&)> callback);
  // The socket server's drain, before it waits for its connections (AudioCore::beginShutdown).
  void beginShutdown() { audio.beginShutdown(); }

  const EngineOptions& currentOptions() const { return audio.options(); }
  const std::string& session() const { return audio.session(); }
  bool isRunning() const { return audio.isRunning(); }
  uint64_t renderedFrames() const { return audio.renderedFrames(); }

  // Status (request threads; never fails). Each part's figures are copied under that part's own
  // lock alone, never one nested in another: nothing here waits behind a device being opened.
  InfoDTO info() const;

  AudioCore& core() { return audio; }
  const AudioCore& core() const { return audio; }
  CueService& cues() { return cueVerbs; }
  const CueService& cues() const { return cueVerbs; }
  RoutingService& routing() { return routingVerbs; }
  const RoutingService& routing() const { return routingVerbs; }
  AnalysisService& analysis() { return analysisVerbs; }
  TimecodeService& timecode() { return timecodeVerbs; }

private:
  // In construction order: the core first, then the device that renders through it, then the
  // services over both. Destroyed in reverse: ~Engine stops the core before any of them goes.
  AudioCore audio;
  MainDevice mainDevice;
  RoutingService routingVerbs;
  CueService cueVerbs;
  AnalysisService analysisVerbs;
  TimecodeService timecodeVerbs;
};

} // namespace ku
