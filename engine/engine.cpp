// The engine as a whole: wiring the core, the main device and the services, start and stop, and
// the status.

#include "engine/engine.h"

#include <algorithm>
#include <memory>

#include "common/version.h"

namespace ku {
namespace {

// Builds the engine's parts around one audio core and passes start, stop and the event callback on
// to it. The rest is the status: info copies figures from the core's snapshot, the cache, the
// stream pool and the main device, then derives the latency estimate and the warnings from those
// copies. The parts are read one after another, so the figures need not belong to the same
// instant.
constexpr int64_t kMiB = 1048576;

} // namespace

// The core is built before the device that refers to it, so the link back from core to device has
// to be attached here, once both exist.
Engine::Engine()
    : mainDevice(audio),
      routingVerbs(audio, mainDevice),
      cueVerbs(audio),
      analysisVerbs(audio.cache(), audio.shutdownFlag()),
      timecodeVerbs(audio) {
  audio.attachMainDevice(mainDevice);
}

// Delegates first, so the options reach a fully wired core; the audio is not started.
Engine::Engine(const EngineOptions& options) : Engine() { audio.setOptions(options); }

// Members are destroyed in reverse order, so the device goes while the core still exists. Stopping
// and detaching first keeps the core from reaching a device that is gone.
Engine::~Engine() {
  stop();
  audio.detachMainDevice();  // the device goes before the core
}

bool Engine::start(const EngineOptions& options, EngineError& error) {
  return audio.start(options, error);
}

void Engine::stop() {
  audio.stop();
}

void Engine::setEventCallback(std::function<void(const Event&)> callback) {
  audio.setEventCallback(std::move(callback));
}

InfoDTO Engine::info() const {
  InfoDTO out;
  out.name = kProgramName;
  out.version = kVersionText;
  out.protocol = kProtocolNumber;
  out.sessionId = audio.session();
  out.backend = "none";
  out.format = "f32";
  out.latencySource = "unknown";

  // On the heap because it holds the whole voice array, too much for a request thread's stack.
  auto snapshot = std::make_unique<MixSnapshot>();
  audio.snapshot().read(*snapshot);
  out.active = snapshot->anyVoice;
  out.activeVoices = snapshot->activeVoices;
  out.streamingVoices = snapshot->streamingVoices;
  // Bounds the copy below to the snapshot's array, whatever count was read.
  const int32_t voiceCount = std::clamp(snapshot->voiceCount, 0, kMaxVoices);
  out.activeCues.assign(snapshot->voices, snapshot->voices + voiceCount);

  out.cache = audio.cache().stats();
  // Read once, so that the resident total, the buffer figure and the budget warning agree.
  const int64_t poolBytes = audio.streams().totalBytesUsed();
  out.residentBytes = poolBytes + out.cache.bytes;
  out.streamBufferBytes = poolBytes;
  out.streamBufferLimitBytes = audio.options().streamMaxTotalBytes;
  out.decodeQueueDepth = audio.streams().activeStreams();
  out.decodeUnderruns = static_cast<uint64_t>(snapshot->underruns);
  out.xruns = audio.xrunCount();
  out.droppedFileChunks = 0;
  out.droppedEvents = audio.droppedEvents();
  out.lastError = mainDevice.lastError();

  // The mix figures stand when no device is open; an open device's own figures replace them below.
  out.sampleRate = audio.mixRate();
  out.channels = audio.mixChannels();
  const std::string backendOption = mainDevice.backendOption();
  const std::optional<MainDevice::DeviceFiguresDTO> figures = mainDevice.currentFigures();
  const bool hasDevice = figures.has_value();
  if (hasDevice) {
    const MainDevice::DeviceFiguresDTO& d = *figures;
    out.backend = d.backend;
    out.deviceId = d.deviceId;
    out.deviceName = d.deviceName;
    out.sampleRate = d.sampleRate;
    out.channels = d.channels;
    out.format = d.format;
    out.exclusive = d.exclusive;
    out.bufferFrames = d.bufferFrames;
    out.periodFrames = d.periodFrames;
    if (d.periodFrames > 0 && d.nativeSampleRate > 0) {
      // A buffer of 1920 frames with periods of 480 is 4 periods, 40 ms at 48000 Hz. With the
      // buffer size unknown one period is assumed, here 10 ms.
      const double periods =
          d.bufferFrames > 0 ? static_cast<double>(d.bufferFrames) / d.periodFrames : 1.0;
      out.latencyMs = periods * d.periodFrames * 1000.0 / d.nativeSampleRate;
      out.latencySource = "estimated";
    }
    if (d.nativeSampleRate > 0 && d.nativeSampleRate != d.sampleRate) {
      out.warnings.push_back("device runs at " + std::to_string(d.nativeSampleRate) +
                             " Hz; the engine resamples from " + std::to_string(d.sampleRate) + " Hz");
    }
  } else if (backendOption == "silent") {
    out.backend = "silent";
    out.deviceName = "(silent backend - no device I/O)";
    out.warnings.push_back("no audio device: the silent backend is running (explicit opt-in)");
  }

  const int64_t budget = audio.options().streamMaxTotalBytes;
  // Above three quarters of the budget, in whole numbers: a 64 MiB budget warns once the pool
  // passes 48 MiB, not at 48 exactly.
  if (out.streamingVoices >= 1 && budget > 0 && poolBytes * 4 > budget * 3) {
    out.warnings.push_back("streaming pre-roll is using " + std::to_string(poolBytes / kMiB) +
                           " MiB of the " + std::to_string(budget / kMiB) + " MiB budget");
  }
  if (out.decodeUnderruns != 0) {
    out.warnings.push_back("streaming underruns: " + std::to_string(out.decodeUnderruns) +
                           " (audio waited for the disk)");
  }
  if (out.xruns != 0) out.warnings.push_back("device callback xruns: " + std::to_string(out.xruns));
  const MainDevice::StallsDTO stalls = mainDevice.stalls();
  if (stalls.count != 0) {
    out.warnings.push_back("sound server stalls: " + std::to_string(stalls.count) + ", the longest " +
                           std::to_string(static_cast<int64_t>(stalls.longestMs)) +
                           " ms (the device came back and the cues played on)");
  }
  if (!out.lastError.empty()) out.warnings.push_back(out.lastError);
  for (const OutputStatus& status : audio.outputs().status()) {
    if (status.failed) {
      out.warnings.push_back("output device " + status.name + " lost (" + status.error +
                             "): its patches play on the main device until it is reconnected");
    }
  }
  // The silent and offline backends run without a device by choice, so its absence is worth a
  // warning just for the others.
  if (!hasDevice && backendOption != "silent" && backendOption != "offline") {
    out.warnings.push_back("audio engine has no device");
  }
  return out;
}

} // namespace ku
