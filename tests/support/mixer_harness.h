#pragma once
// A mixer on its own, with the objects it talks to, for driving it block by block in tests:
// decoded files are cache entries filled by hand, stream slots are filled by hand through the pool.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/mixer/command.h"
#include "engine/mixer/mixer.h"
#include "support/mixer_probe.h"
#include "engine/mixer/snapshot_cell.h"
#include "common/spsc_queue.h"
#include "media/decoded_cache.h"
#include "media/stream_pool.h"

namespace ku::test {

class MixerHarness {
public:
  explicit MixerHarness(int32_t channels = 2, int32_t rate = 48000);

  // A decoded file holding one pin (as prepare and start leave it).
  CacheEntry* entry(const std::vector<float>& samples, int32_t channels, int32_t rate);
  // A start command for a decoded file.
  Command start(const std::string& cueId, CacheEntry* file, const StartOptions& options = StartOptions(),
                double whenMs = 0.0);
  // A command of the given type for a cue.
  static Command command(CommandType type, const std::string& cueId = "");

  // Applies a command with a fresh id and returns its acknowledgement (taken off the event queue;
  // every other event stays queued).
  Event apply(Command command);
  // Renders one block (the mixer advances its clock by it).
  std::vector<float> render(int32_t frames);
  // Renders `total` frames in blocks of at most `block` frames and returns them all.
  std::vector<float> renderFrames(int64_t total, int32_t block = 512);

  std::vector<Event> takeEvents();
  std::vector<ReclaimItem> takeReclaims();
  const Voice* voice(const std::string& cueId);
  // Voices in use that read a stream slot.
  int32_t streamingVoices() const;

  DecodedCache cache;
  std::unique_ptr<StreamPool> pool;
  std::unique_ptr<SpscQueue<Event, 1024>> events;
  std::unique_ptr<SpscQueue<ReclaimItem, 512>> reclaims;
  std::unique_ptr<Mixer> mixer;

private:
  std::vector<std::unique_ptr<CacheEntry>> entries;
  std::vector<Event> held;  // events popped while looking for an acknowledgement
  uint64_t nextId = 1;
};

// Constant frames: every frame holds `values` (one per channel).
std::vector<float> constantFrames(int64_t frames, const std::vector<float>& values);
// Frame f of channel c holds (f + 1) * scale + c (distinct, easy to recognise).
std::vector<float> rampFrames(int64_t frames, int32_t channels, float scale);

} // namespace ku::test
