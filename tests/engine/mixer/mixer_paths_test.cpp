// The block path must give exactly what the frame-by-frame rule gives: the same samples, bit for
// bit, and the same events in the same order. Random shows (decoded and streamed voices, loops,
// slices, fades, pauses, seeks, buses, gains and every command) are rendered both ways and compared.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "support/mixer_harness.h"

namespace ku {
namespace {

using test::MixerHarness;

// Builds a random show from a seed, renders it once frame by frame and once by the block path, and
// compares what came out. RandomShow's constructor sets up the mixer, files and streams; run then
// alternates stream feeding, commands and rendering, and gathers the results here. The test checks
// samples, events, reclaims and the final snapshot for each seed. Some draws depend on the mixer's
// clock and voices, so one early difference can change the rest of the show.
struct Rendered {
  std::vector<float> out;
  std::vector<Event> events;
  std::vector<ReclaimItem> reclaims;
  MixSnapshot snapshot;
};

// Choices come from one generator, so two shows with the same seed match as long as they draw in
// the same order. Adding or moving a draw gives every seed a different show. No draw may depend on
// frameByFrame, or the two runs would no longer be comparable.
class RandomShow {
public:
  RandomShow(uint32_t seed, bool frameByFrame) : random(seed) {
    const int32_t outChannels = pick({1, 2, 2, 4});
    h = std::make_unique<MixerHarness>(outChannels, pick({48000, 44100}));
    h->mixer->renderFrameByFrame(frameByFrame);
    h->mixer->prepareBuses();
    for (int i = 0; i < 6; ++i) files.push_back(makeFile());
    for (int32_t i = 0; i < kStreams; ++i) makeStream(i);
  }

  // Commands go in between blocks, and both runs draw the same block sizes, so they meet the same
  // clock. The sizes run from a single frame to 1024, which puts starts, fades and loop points at
  // many different places within a block.
  Rendered run() {
    Rendered r;
    for (int i = 0; i < 10; ++i) startVoice();
    for (int block = 0; block < 40; ++block) {
      for (int32_t i = 0; i < kStreams; ++i) feedStream(i);
      const int commands = between(0, 3);
      for (int c = 0; c < commands; ++c) randomCommand();
      const auto frames = static_cast<int32_t>(pick({1, 7, 64, 300, 512, 700, 1024}));
      const std::vector<float> out = h->render(frames);
      r.out.insert(r.out.end(), out.begin(), out.end());
    }
    r.events = h->takeEvents();
    r.reclaims = h->takeReclaims();
    SnapshotCell<MixSnapshot> cell;
    h->mixer->writeSnapshot(r.snapshot, cell, 0.0, 0);
    return r;
  }

private:
  static constexpr int32_t kStreams = 3;

  // A stream slot whose ring a small stand-in for the pool's disk side fills between blocks.
  struct Stream {
    // The ring is given a pointer into this vector, so it must not be resized after configure.
    std::vector<float> storage;
    int64_t total = 0;
  };

  // The value depends only on frame and channel, so a frame written again after a seek gets the
  // same sample. Results lie between -0.5 and 0.5: frame 0 of channel 1 gives 40503, remainder
  // 483, so about -0.2585.
  static float streamValue(int64_t f, int32_t c) {
    const uint32_t x = static_cast<uint32_t>(f * 2654435761u + static_cast<uint32_t>(c) * 40503u);
    return static_cast<float>(x % 2001) / 2000.0f - 0.5f;
  }

  void makeStream(int32_t index) {
    StreamSlot& slot = *h->pool->at(index);
    slot.channels = between(1, 2);
    slot.sampleRate = pick({48000, 44100});
    const int64_t capacity = between(300, 3000);
    // A ring can hold as few as 300 frames, less than one large block, so streamed voices can run
    // short of audio.
    streams[index].storage.assign(static_cast<size_t>(capacity * slot.channels), 0.0f);
    streams[index].total = between(2000, 20000);
    slot.ring.configure(streams[index].storage.data(), capacity, slot.channels, slot.sampleRate);
    slot.active.store(true);
  }

  // Runs between blocks on the rendering thread, so the amount of audio ready at each block
  // depends on the seed and not on timing.
  void feedStream(int32_t index) {
    StreamSlot& slot = *h->pool->at(index);
    StreamRing& ring = slot.ring;
    // A value of zero or more is a seek waiting to be served, and -1 means none. The request is
    // served before anything is written, and eof is cleared because the new position may lie
    // before the end.
    const int64_t seek = ring.seekRequest.load();
    if (seek >= 0) {
      ring.reset(seek);
      ring.seekRequest.store(-1);
      slot.eof.store(false);
    }
    const int64_t write = ring.written();
    // Takes the least of free space, a random amount and what is left of the stream. With capacity
    // 1000, consumed 400, written 1100, a draw of 500 and a total of 1250, that is min(300, 500,
    // 150) = 150. The result is negative if the write position is past the total, hence the clamps
    // to zero below.
    const int64_t n = std::min<int64_t>({ring.consumed() + ring.capacity() - write, between(0, 900),
                                         streams[index].total - write});
    for (int64_t f = write; f < write + std::max<int64_t>(n, 0); ++f) {
      for (int32_t c = 0; c < slot.channels; ++c) {
        // Frame numbers keep growing while the storage wraps: with capacity 1000 and two channels,
        // frame 1100 lands in samples 200 and 201.
        streams[index].storage[static_cast<size_t>((f % ring.capacity()) * slot.channels + c)] = streamValue(f, c);
      }
    }
    // Commit comes after the copy, so the ring never counts frames that have not been filled in.
    if (n > 0) ring.commit(n);
    if (write + std::max<int64_t>(n, 0) >= streams[index].total) slot.eof.store(true);
  }

  // Both ends are included, so between(0, 2) == 0 holds one time in three.
  int between(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(random); }
  double real(double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(random); }
  template <typename T>
  T pick(std::initializer_list<T> values) {
    // Listing a value twice doubles its chance, as with rate 1.0 in startVoice.
    return values.begin()[between(0, static_cast<int>(values.size()) - 1)];
  }

  CacheEntry* makeFile() {
    const int32_t channels = between(1, 3);
    const int64_t frames = between(150, 6000);
    std::vector<float> samples(static_cast<size_t>(frames * channels));
    const bool smooth = between(0, 1) == 0;  // smooth files make seamless loops and joins
    for (size_t i = 0; i < samples.size(); ++i) {
      samples[i] = smooth ? 0.25f : static_cast<float>(real(-1.0, 1.0));
    }
    // The rates differ from the mixer's in many draws, which brings in resampling even when a
    // voice plays at rate 1.0.
    return h->entry(samples, channels, pick({48000, 44100, 22050, 96000}));
  }

  // The points are neither sorted nor tied to 0 and 1 at the ends, so a fade may jump or turn
  // back.
  CurveTable randomShape() {
    CurveTable shape;
    shape.count = between(2, 65);
    for (int k = 0; k < shape.count; ++k) shape.points[k] = static_cast<float>(real(0.0, 1.0));
    return shape;
  }

  // Only 14 names exist, so starts often reuse a cue that is already playing, and commands may
  // also name one that is not.
  std::string someCue() { return "cue" + std::to_string(between(0, 13)); }

  void startVoice() {
    CacheEntry* file = files[static_cast<size_t>(between(0, static_cast<int>(files.size()) - 1))];
    const double lengthMs = file->frames * 1000.0 / file->sampleRate;
    StartOptions o;
    o.startTime = between(0, 2) == 0 ? real(0.0, lengthMs) : 0.0;
    // The end can fall before the start or up to a fifth past the file, so odd ranges are covered
    // as well.
    o.endTime = between(0, 2) == 0 ? real(0.0, lengthMs * 1.2) : -1.0;
    o.loopCount = pick({0, 1, 3, -1});
    o.rate = pick({1.0, 1.0, 0.5, 1.3333, 2.0, 0.0, 0.77});
    o.volume = real(0.2, 1.0);
    o.trim = pick({1.0, 0.8});
    o.pan = real(-1.2, 1.2);
    if (between(0, 2) == 0) o.fadeInDuration = real(0.0, 30.0);
    if (between(0, 3) == 0) o.fadeInShape = randomShape();
    if (between(0, 3) == 0) {
      o.defaultRouting = false;
      o.crosspointCount = between(0, 6);
      for (int k = 0; k < o.crosspointCount; ++k) {
        // Indices reach -1 and 5, though files have at most three channels and the mixer at most
        // four outputs, so some crosspoints name channels that do not exist.
        o.crosspoints[k] = {between(-1, 3), between(0, 5), static_cast<float>(real(0.0, 1.5))};
      }
    }
    if (between(0, 3) == 0) o.patch = between(0, 3);
    if (between(0, 3) == 0) {
      o.sliceCount = between(1, 4);
      for (int k = 0; k < o.sliceCount; ++k) {
        const double s = real(0.0, lengthMs);
        // Slices are drawn independently: they can overlap, come out of order or run past the end
        // of the file.
        o.slices[k] = {s, s + real(0.5, lengthMs / 2), pick({-1, 0, 1, 2, 3})};
      }
    }
    Command start = h->start(someCue(), file, o, between(0, 1) == 0 ? 0.0 : real(0.0, 300.0) + clockMs());
    // Half of the six possible draws are negative and keep the decoded file. If the slot drawn is
    // taken, the start also falls through to the file.
    const int32_t stream = between(-kStreams, kStreams - 1);
    if (stream >= 0 && h->streamingVoices() < kStreams) {
      // A slot serves one voice at a time, as the pool's do.
      bool taken = false;
      for (const Voice& v : MixerProbe::voices(*h->mixer)) taken = taken || (v.inUse && v.streamSlot == stream);
      if (!taken) {
        start.entry = nullptr;
        start.streamSlot = stream;
        // Zero channels and rate leave the slot to supply its own. The options stay as drawn for
        // the file, so their times may not fit the stream's length.
        start.sourceChannels = 0;
        start.sourceRate = 0;
        start.sourceFrames = between(0, 3) == 0 ? -1 : streams[stream].total;
        h->apply(start);
        return;
      }
    }
    h->apply(start);
  }

  double clockMs() const { return MixerProbe::clock(*h->mixer) * 1000.0 / MixerProbe::sampleRate(*h->mixer); }

  void randomCommand() {
    Command c = MixerHarness::command(kCmdNone, someCue());
    // Half the commands take effect at once. The rest are stamped up to 40 ms ahead, and as the
    // longest block is about 23 ms, they may fall inside the next block or a later one.
    c.whenMs = between(0, 1) == 0 ? 0.0 : clockMs() + real(0.0, 40.0);
    // Of 17 equally likely draws, 4 and 5 are full fades and 15 and 16 reach the default, so fades
    // make up four in 17.
    switch (between(0, 16)) {
      case 0: startVoice(); return;
      case 1:
        c.type = kCmdStop;
        c.fadeMs = pick({0.0, 5.0, 30.0});
        break;
      case 2:
        c.type = kCmdSeek;
        c.positionMs = real(-10.0, 200.0);
        break;
      case 3: c.type = kCmdCancel; break;
      case 4:
      case 5:
        c.type = kCmdFade;
        c.param = static_cast<FadeParam>(between(0, 3));
        c.curve = static_cast<Curve>(between(0, 4));
        c.shape = randomShape();
        // The range follows the parameter: pan is signed, rate stays between 0.5 and 2 and so
        // never reaches zero, and the others run from 0 to 1.
        c.value = c.param == kFadePan ? real(-1.0, 1.0) : (c.param == kFadeRate ? real(0.5, 2.0) : real(0.0, 1.0));
        c.durationMs = pick({0.0, 3.0, 20.0, 80.0});
        break;
      case 6:
        c.type = kCmdRouting;
        c.defaultRouting = between(0, 1) == 0;
        c.crosspointCount = between(0, 4);
        for (int k = 0; k < c.crosspointCount; ++k) c.crosspoints[k] = {between(0, 2), between(0, 3), 0.5f};
        break;
      case 7: c.type = kCmdPause; break;
      case 8: c.type = kCmdResume; break;
      case 9:
        c.type = kCmdRelease;
        c.hasEnd = between(0, 1) == 0;
        c.endMs = real(-5.0, 100.0);
        c.stopAtSliceEnd = between(0, 1) == 0;
        break;
      case 10:
        c.type = kCmdMaster;
        c.value = real(0.0, 2.5);
        break;
      case 11:
        c.type = kCmdPatch;
        c.patchSlot = between(0, 3);
        c.patchEnabled = between(0, 3) != 0;
        c.patchChannelCount = between(0, 3);
        // All three entries are filled whatever the count says, and some are out of range.
        for (int k = 0; k < 3; ++k) c.patchChannels[k] = between(-1, 4);
        c.value = real(0.0, 1.5);
        break;
      case 12:
        c.type = kCmdOutputGains;
        for (float& g : c.gains) g = between(0, 2) == 0 ? 1.0f : static_cast<float>(real(0.0, 2.0));
        break;
      case 13:
        c.type = kCmdStopAll;
        c.fadeMs = 10.0;
        // Three times in four the command is dropped, here and for panic below, since ending every
        // voice often would leave little to compare.
        if (between(0, 3) != 0) return;
        break;
      case 14:
        c.type = kCmdPanic;
        c.fadeMs = pick({0.0, 20.0});
        if (between(0, 3) != 0) return;
        break;
      default:
        c.type = kCmdFade;  // pan and volume fades are the common case
        c.param = static_cast<FadeParam>(between(0, 1));
        c.value = real(-1.0, 1.0);
        c.durationMs = real(1.0, 50.0);
        break;
    }
    h->apply(c);
  }

  std::mt19937 random;
  std::unique_ptr<MixerHarness> h;
  // The harness owns these entries, so the pointers are good only while h lives.
  std::vector<CacheEntry*> files;
  Stream streams[kStreams];
};

// Times and values are compared exactly, without a tolerance, because both paths must reach the
// same doubles. A size mismatch returns from this helper only, and the caller carries on with its
// other checks.
void expectSameEvents(const std::vector<Event>& a, const std::vector<Event>& b, uint32_t seed) {
  ASSERT_EQ(a.size(), b.size()) << "seed " << seed;
  for (size_t i = 0; i < a.size(); ++i) {
    const Event& x = a[i];
    const Event& y = b[i];
    EXPECT_EQ(x.type, y.type) << "seed " << seed << " event " << i;
    EXPECT_STREQ(x.cueId, y.cueId) << "seed " << seed << " event " << i;
    EXPECT_EQ(x.reason, y.reason) << "seed " << seed << " event " << i;
    EXPECT_EQ(x.loopsCompleted, y.loopsCompleted) << "seed " << seed << " event " << i;
    EXPECT_EQ(x.at, y.at) << "seed " << seed << " event " << i;
    EXPECT_EQ(x.active, y.active) << "seed " << seed << " event " << i;
    EXPECT_EQ(x.state, y.state) << "seed " << seed << " event " << i;
    EXPECT_EQ(x.applied, y.applied) << "seed " << seed << " event " << i;
    EXPECT_EQ(x.value, y.value) << "seed " << seed << " event " << i;
  }
}

TEST(MixerPaths, BlockPathMatchesFrameByFrame) {
  for (uint32_t seed = 1; seed <= 60; ++seed) {
    const Rendered frame = RandomShow(seed, true).run();
    const Rendered block = RandomShow(seed, false).run();
    ASSERT_EQ(frame.out.size(), block.out.size()) << "seed " << seed;
    // The buffer size stands for "no difference"; the loop stops at the first sample that differs.
    size_t firstDifference = frame.out.size();
    for (size_t i = 0; i < frame.out.size() && firstDifference == frame.out.size(); ++i) {
      // Comparing bytes is stricter than ==: it tells 0.0 from -0.0 and accepts identical NaNs.
      if (std::memcmp(&frame.out[i], &block.out[i], sizeof(float)) != 0) firstDifference = i;
    }
    // The message operands are evaluated only on failure, when the index is inside both buffers.
    EXPECT_EQ(firstDifference, frame.out.size())
        << "seed " << seed << ": frame path " << frame.out[firstDifference] << ", block path "
        << block.out[firstDifference];
    expectSameEvents(frame.events, block.events, seed);
    ASSERT_EQ(frame.reclaims.size(), block.reclaims.size()) << "seed " << seed;
    for (size_t i = 0; i < frame.reclaims.size(); ++i) {
      EXPECT_EQ(frame.reclaims[i].streamSlot, block.reclaims[i].streamSlot);
    }
    // The counts must match before the loop, which indexes both snapshots with one bound.
    ASSERT_EQ(frame.snapshot.voiceCount, block.snapshot.voiceCount) << "seed " << seed;
    for (int32_t v = 0; v < frame.snapshot.voiceCount; ++v) {
      EXPECT_EQ(frame.snapshot.voices[v].elapsedMs, block.snapshot.voices[v].elapsedMs) << "seed " << seed;
      EXPECT_EQ(frame.snapshot.voices[v].loopsCompleted, block.snapshot.voices[v].loopsCompleted);
    }
  }
}

} // namespace
} // namespace ku
