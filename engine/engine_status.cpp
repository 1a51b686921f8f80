// Read-only status of the engine: info and the meters. Request threads; none of them fails.

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "engine/engine.h"

namespace ku {
namespace {

constexpr int64_t kMiB = 1048576;

} // namespace

bool Engine::anyVoiceActive() const {
  // The flag sits near the head of the record: copy only up to it.
  MixSnapshot head;
  // The byte count ends just past anyVoice, so the fields after it in head receive nothing from
  // the cell and must not be read here.
  snapshotCell.read(head, offsetof(MixSnapshot, anyVoice) + sizeof head.anyVoice);
  return head.anyVoice;
}

// Each part's figures are copied under that part's own lock alone, never one nested in another:
// nothing here waits behind a device being opened.
InfoDTO Engine::info() const {
  InfoDTO out;
  out.name = kProgramName;
  out.version = kVersionText;
  out.protocol = kProtocolNumber;
  out.sessionId = sessionId;
  out.backend = "none";
  out.format = "f32";
  out.latencySource = "unknown";

  auto snapshot = std::make_unique<MixSnapshot>();
  copySnapshot(*snapshot);
  out.active = snapshot->anyVoice;
  out.activeVoices = snapshot->activeVoices;
  out.streamingVoices = snapshot->streamingVoices;
  // Bounds the copy below to 64 entries: a count of 70 lists 64 voices, a negative one lists none.
  const int32_t voiceCount = std::clamp(snapshot->voiceCount, 0, 64);
  out.activeCues.assign(snapshot->voices, snapshot->voices + voiceCount);

  out.cache = cache.stats();
  // Read once, so that both byte figures and the budget warning below agree even while streams
  // come and go.
  const int64_t poolBytes = streams.totalBytesUsed();
  out.residentBytes = poolBytes + out.cache.bytes;
  out.streamBufferBytes = poolBytes;
  out.streamBufferLimitBytes = options.streamMaxTotalBytes;
  out.decodeQueueDepth = streams.activeStreams();
  out.decodeUnderruns = static_cast<uint64_t>(snapshot->underruns);
  out.xruns = xruns.load(std::memory_order_relaxed);
  out.droppedFileChunks = 0;
  {
    std::lock_guard<std::mutex> lock(mainDevice.errorMutex);
    out.lastError = mainDevice.lastError;
  }

  // Defaults from the mixer, replaced below when a device state exists.
  out.sampleRate = mixer.sampleRate;
  out.channels = mixer.channels;
  std::string backendOption;  // a configure rewrites it under the device mutex
  {
    // The scope must end before currentFigures(), which takes this same non-recursive mutex. A
    // configure can slip in between, so the option and the figures may belong to different
    // moments.
    std::lock_guard<std::mutex> lock(mainDevice.mutex);
    backendOption = options.backend;
  }
  const std::optional<MainDevice::DeviceFiguresDTO> figures = mainDevice.currentFigures();
  // True for a lost or reopening device too, because its state is kept; such a loss shows through
  // lastError, not through the "no device" warning.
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
      // An unknown buffer size (-1) counts as one period. With 480-frame periods at 48000 Hz, a
      // 960-frame buffer gives 2.0 periods and 20 ms, an unknown one 10 ms. The cast keeps a
      // fractional period count.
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

  const int64_t budget = options.streamMaxTotalBytes;
  // Three quarters in whole numbers: with a 256 MiB budget, exactly 192 MiB stays quiet and one
  // byte more warns. A budget of zero or less turns the warning off.
  if (out.streamingVoices >= 1 && budget > 0 && poolBytes * 4 > budget * 3) {
    out.warnings.push_back("streaming pre-roll is using " + std::to_string(poolBytes / kMiB) +
                           " MiB of the " + std::to_string(budget / kMiB) + " MiB budget");
  }
  if (out.decodeUnderruns != 0) {
    out.warnings.push_back("streaming underruns: " + std::to_string(out.decodeUnderruns) +
                           " (audio waited for the disk)");
  }
  if (out.xruns != 0) out.warnings.push_back("device callback xruns: " + std::to_string(out.xruns));
  if (!out.lastError.empty()) out.warnings.push_back(out.lastError);
  for (const OutputStatus& status : outputs.status()) {
    if (status.failed) {
      out.warnings.push_back("output device " + status.name + " lost (" + status.error +
                             "): its patches play on the main device until it is reconnected");
    }
  }
  if (!hasDevice && backendOption != "silent" && backendOption != "offline") {
    out.warnings.push_back("audio engine has no device");
  }
  return out;
}

// Writes only the first `channels` peaks and leaves the rest of the caller's array untouched. The
// count is capped at 32 but not raised to zero.
void Engine::meters(int32_t& channels, float peaks[32], double& master, double& clock) const {
  auto snapshot = std::make_unique<MixSnapshot>();
  copySnapshot(*snapshot);
  channels = std::min(snapshot->outputChannels, 32);
  if (channels > 0) std::copy(snapshot->outputPeaks, snapshot->outputPeaks + channels, peaks);
  master = snapshot->masterGain;
  clock = snapshot->clockMs;
}

// Copies every row in full whatever the bus's channel count, so channels[b] tells how much of a
// row matters. Rows are 32 apart: bus 2, channel 5 lands at peaks[69].
void Engine::busMeters(int32_t channels[16], float peaks[16 * 32]) const {
  OptionalMeters m;
  metersCell.read(m);
  std::copy(m.busChannels, m.busChannels + 16, channels);
  for (int32_t b = 0; b < 16; ++b) std::copy(m.busPeaks[b], m.busPeaks[b] + 32, peaks + b * 32);
}

// Appends to `out` without clearing it. An output with no valid slot or no metered channels gets
// no entry, so match entries by device, not by position in the status list.
void Engine::outputMeters(std::vector<OutputMeterDTO>& out) const {
  OptionalMeters m;
  metersCell.read(m);
  for (const OutputStatus& status : outputs.status()) {
    // The slot indexes the meter arrays below, so this check must come before either is read.
    if (status.slot < 0 || status.slot >= 8) continue;
    const int32_t n = std::min(m.auxChannels[status.slot], 32);
    if (n <= 0) continue;
    out.push_back({status.device, std::vector<float>(m.auxPeaks[status.slot], m.auxPeaks[status.slot] + n)});
  }
}

} // namespace ku
