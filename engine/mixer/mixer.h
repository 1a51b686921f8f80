#pragma once
// Placeholder of the real-time mixer: the real mixer replaces this file. It plays nothing and
// acknowledges every command as not applied.

#include <cstdint>

#include "engine/command.h"
#include "engine/mixer/mix_snapshot.h"

namespace ku {

class DecodedCache;
class StreamPool;
class InputFeeds;

class Mixer {
public:
  Mixer(DecodedCache& cache, StreamPool& streams, SpscQueue<Event, 1024>& events,
        SpscQueue<ReclaimItem, 512>& reclaims)
      : cache(cache), streams(streams), events(events), reclaims(reclaims) {}

  void setInputs(InputFeeds* feeds) { inputs = feeds; }
  void configure(int32_t outChannels, int32_t rate) {
    channels = outChannels < 1 ? 1 : (outChannels > 32 ? 32 : outChannels);
    sampleRate = rate <= 0 ? 48000 : rate;
  }
  void reset() {}
  void cancelUnstartedVoices() {}
  void apply(Command& command) {
    if (command.id == 0) return;
    Event ack;
    ack.type = kEventAck;
    ack.ackId = command.id;
    ack.state = 4;
    events.push(ack);
  }
  void render(float*, int32_t, int32_t) {}
  void writeSnapshot(MixSnapshot& scratch, SnapshotCell<MixSnapshot>& cell, double clockMs,
                     uint64_t framesRendered) {
    scratch.clockMs = clockMs;
    scratch.framesRendered = framesRendered;
    cell.publish(scratch);
  }
  void writeOptionalMeters(OptionalMeters& scratch, SnapshotCell<OptionalMeters>& cell) {
    cell.publish(scratch);
  }

  DecodedCache& cache;
  StreamPool& streams;
  SpscQueue<Event, 1024>& events;
  SpscQueue<ReclaimItem, 512>& reclaims;
  InputFeeds* inputs = nullptr;
  int32_t channels = 2;
  int32_t sampleRate = 48000;
  int64_t clock = 0;
  bool auxEnabled = false;
  int32_t auxChannels[8] = {};
  float* auxBuffers[8] = {};
};

} // namespace ku
