/*
 * Drives a Mixer without an audio device: a test builds a command, applies it, renders blocks and
 * then collects the events and reclaims. The harness owns the queues, stream pool and cache that
 * the mixer holds on to, and fills cache entries directly from sample vectors. Events popped while
 * applying commands are kept aside, so takeEvents still returns them.
 */
#include "support/mixer_harness.h"

#include <algorithm>

#include "common/text.h"

namespace ku::test {

MixerHarness::MixerHarness(int32_t channels, int32_t rate)
    : pool(std::make_unique<StreamPool>()),
      events(std::make_unique<SpscQueue<Event, 1024>>()),
      reclaims(std::make_unique<SpscQueue<ReclaimItem, 512>>()),
      mixer(std::make_unique<Mixer>(cache, *pool, *events, *reclaims)) {
  mixer->configure(channels, rate);
}

// The returned pointer stays valid while the harness lives: growing the vector moves the owning
// pointers, not the entries. The channel count must not be zero, because the frame count is
// divided by it.
CacheEntry* MixerHarness::entry(const std::vector<float>& samples, int32_t channels, int32_t rate) {
  auto e = std::make_unique<CacheEntry>();
  e->samples.assign(samples.begin(), samples.end());
  e->channels = channels;
  e->sampleRate = rate;
  e->frames = static_cast<int64_t>(samples.size()) / channels;
  e->resident = true;
  e->pins.store(1);
  entries.push_back(std::move(e));
  return entries.back().get();
}

Command MixerHarness::start(const std::string& cueId, CacheEntry* file, const StartOptions& options,
                            double whenMs) {
  Command c = command(kCmdStart, cueId);
  copyStr(c.runId, "run-" + cueId);
  c.whenMs = whenMs;
  c.options = options;
  // Without a file the source fields keep their defaults, for starts that do not play a cache
  // entry.
  if (file != nullptr) {
    c.entry = file;
    c.sourceFrames = file->frames;
    c.sourceChannels = file->channels;
    c.sourceRate = file->sampleRate;
  }
  return c;
}

Command MixerHarness::command(CommandType type, const std::string& cueId) {
  Command c;
  c.type = type;
  copyStr(c.cueId, cueId);
  return c;
}

Event MixerHarness::apply(Command c) {
  // The fresh id overwrites whatever the caller set, which lets the check below tell this
  // command's acknowledgement from an older one.
  c.id = nextId++;
  mixer->apply(c);
  Event found = mixer->lastAcknowledgement();
  if (found.ackId != c.id) found.type = static_cast<EventType>(-1);  // no acknowledgement came
  Event e;
  while (events->pop(e)) held.push_back(e);
  return found;
}

std::vector<float> MixerHarness::render(int32_t frames) {
  std::vector<float> out(static_cast<size_t>(frames) * mixer->outputChannels(), 0.0f);
  mixer->render(out.data(), frames, mixer->outputChannels());
  return out;
}

std::vector<float> MixerHarness::renderFrames(int64_t total, int32_t block) {
  std::vector<float> all;
  for (int64_t done = 0; done < total;) {
    // The last block is cut short: 1000 frames in blocks of 512 render as 512 and 488. The block
    // size must be positive or the loop never advances.
    const auto n = static_cast<int32_t>(std::min<int64_t>(block, total - done));
    const std::vector<float> part = render(n);
    all.insert(all.end(), part.begin(), part.end());
    done += n;
  }
  return all;
}

std::vector<Event> MixerHarness::takeEvents() {
  std::vector<Event> out;
  // Held events were popped earlier than those still queued, so they go first to keep the order.
  out.swap(held);
  Event e;
  while (events->pop(e)) out.push_back(e);
  return out;
}

std::vector<ReclaimItem> MixerHarness::takeReclaims() {
  std::vector<ReclaimItem> out;
  ReclaimItem item;
  while (reclaims->pop(item)) out.push_back(item);
  return out;
}

const Voice* MixerHarness::voice(const std::string& cueId) { return MixerProbe::findVoice(*mixer, cueId.c_str()); }

std::vector<float> constantFrames(int64_t frames, const std::vector<float>& values) {
  std::vector<float> out;
  out.reserve(static_cast<size_t>(frames) * values.size());
  for (int64_t f = 0; f < frames; ++f) out.insert(out.end(), values.begin(), values.end());
  return out;
}

std::vector<float> rampFrames(int64_t frames, int32_t channels, float scale) {
  std::vector<float> out;
  out.reserve(static_cast<size_t>(frames * channels));
  for (int64_t f = 0; f < frames; ++f) {
    // With scale 0.5, frame 0 of channel 1 holds 1 * 0.5 + 1 = 1.5.
    for (int32_t c = 0; c < channels; ++c) out.push_back(static_cast<float>(f + 1) * scale + static_cast<float>(c));
  }
  return out;
}

int32_t MixerHarness::streamingVoices() const {
  int32_t count = 0;
  for (const Voice& v : MixerProbe::voices(*mixer)) count += v.inUse && v.streamSlot >= 0 ? 1 : 0;
  return count;
}

} // namespace ku::test
