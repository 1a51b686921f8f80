#pragma once
// The cue verbs: prepare and probe a media file, start a prepared cue, and the verbs on running
// cues (stop, seek, release, pause, resume, cancel, fade, routing, panic, the master level and
// progress), each one acknowledged mixer command. It keeps the prepared-cue registry: what prepare
// found for each cue id, which start plays.
//
// Threads: request threads (socket connections, the offline renderer, the no-client watchdog's
// stopAll); probe runs on the probe worker. Locks: `preparedMutex` and `seekMutex`, each taken alone
// and never while waiting; the submissions take the core's (AudioCore::submitCommand), and a start may wait for a
// decode (ended early by the engine's stop).

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "engine/mixer/command.h"
#include "engine/mixer/curve.h"
#include "engine/mixer/mix_snapshot.h"
#include "engine/mixer/voice_plan.h"
#include "engine/verb_results.h"
#include "media/source.h"

namespace ku {

class AudioCore;

class CueService {
public:
  // What prepare recorded for a cue.
  struct PreparedFile {
    std::string path;
    SourceInfo info;
    bool streaming = false;
  };

  explicit CueService(AudioCore& core) : core(core) {}
  CueService(const CueService&) = delete;
  CueService& operator=(const CueService&) = delete;

  bool prepare(const std::string& cueId, const std::string& filePath, PrepareDTO& out,
               EngineError& error);
  bool probe(const std::string& filePath, ProbeDTO& out, EngineError& error);
  bool startCue(const std::string& cueId, double whenMs, const StartOptions& startOptions,
                StartResultDTO& out, EngineError& error);

  bool stopCue(const std::string& cueId, double fadeMs, double whenMs, CommandResultDTO& out,
               EngineError& error);
  bool stopAll(double fadeMs, CommandResultDTO& out, EngineError& error);
  bool seekCue(const std::string& cueId, double positionMs, double whenMs, SeekResultDTO& out,
               EngineError& error);
  bool releaseCue(const std::string& cueId, double whenMs, bool hasEnd, double endMs,
                  CommandResultDTO& out, EngineError& error, bool stopAtSliceEnd);
  bool pauseCue(const std::string& cueId, double whenMs, CommandResultDTO& out, EngineError& error);
  bool resumeCue(const std::string& cueId, double whenMs, CommandResultDTO& out, EngineError& error);
  bool setMaster(double level, CommandResultDTO& out, EngineError& error);
  bool cancelCue(const std::string& cueId, double whenMs, CancelResultDTO& out, EngineError& error);
  bool fadeCue(const std::string& cueId, FadeParam param, double value, double durationMs,
               Curve curve, double whenMs, CommandResultDTO& out, EngineError& error,
               const CurveTable* shape);
  bool routeCue(const std::string& cueId, bool defaultRouting,
                const std::vector<Crosspoint>& crosspoints, CommandResultDTO& out,
                EngineError& error);
  bool panic(double fadeMs, PanicResultDTO& out, EngineError& error);
  // Lock-free (reads the published clock). Whether a request stamped `whenMs` may be scheduled:
  // false with a "limit" error naming `verb` when it lies beyond the engine clock by more than the
  // schedule horizon. A time in the past means now and passes. Checked before a stamped request
  // is read any further, so a refused one changes nothing.
  bool withinHorizon(const std::string& verb, double whenMs, EngineError& error) const;
  // Lock-free: from the last published mix.
  bool progress(const std::string& cueId, VoiceSnapshot& out, bool& found) const;

private:
  // A seek accepted for a later time: a streamed run of its cue started before that time may be
  // the one it finds, and reads only pads of its own stream.
  struct StampedSeek {
    std::string cueId;
    double whenMs = 0.0;
    double positionMs = 0.0;
  };
  static constexpr size_t kStampedSeeks = 256;  // as many as the mixer keeps stamped commands

  void noteStampedSeek(const std::string& cueId, double whenMs, double positionMs);
  // Holds a pad on the new run's stream `slot` for each seek of the cue stamped after `whenMs`.
  void padStampedSeeks(const std::string& cueId, double whenMs, int32_t slot, Command& command);

  AudioCore& core;
  std::mutex preparedMutex;  // guards prepared; taken alone
  std::map<std::string, PreparedFile> prepared;
  std::mutex seekMutex;  // guards stampedSeeks; taken alone, never while a pad fills
  std::vector<StampedSeek> stampedSeeks;
};

} // namespace ku
