/*
 * Drives a mixer through commands and rendered blocks, then compares samples, meters and published
 * snapshots with values worked out by hand. Voices play into the main output or into a bus, which
 * sends its channels on to the main output or to an extra output; gains act on the way and peaks
 * are measured after them. A command's new gain is reached over the next block rendered, so block
 * lengths are part of the expected numbers. Bus and extra-output buffers have to be prepared
 * before the commands that use them.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "support/mixer_harness.h"

namespace ku {
namespace {

using test::MixerHarness;
using test::constantFrames;

// Entry k of `destinations` is the output channel that bus channel k feeds, and the list's length
// is the bus's channel count, so it must fit in patchChannels. The default aux of -1 leaves the
// bus on the main output.
Command patch(int32_t slot, bool enabled, std::vector<int32_t> destinations, double gain, int32_t aux = -1) {
  Command c = MixerHarness::command(kCmdPatch);
  c.patchSlot = slot;
  c.patchEnabled = enabled;
  c.patchChannelCount = static_cast<int32_t>(destinations.size());
  for (size_t k = 0; k < destinations.size(); ++k) c.patchChannels[k] = destinations[k];
  c.value = gain;
  c.patchAux = aux;
  return c;
}

StartOptions onBus(int32_t bus) {
  StartOptions options;
  options.patch = bus;
  return options;
}

TEST(MixerMaster, RampsAcrossOneBlock) {
  MixerHarness h(1, 48000);
  h.apply(h.start("a", h.entry(constantFrames(4800, {0.5f}), 1, 48000)));
  Command master = MixerHarness::command(kCmdMaster);
  master.value = 2.0;
  h.apply(master);
  std::vector<float> out = h.render(512);
  // Frame i has the gain 1 + (i + 1) / 512: the ramp has already moved on the first frame and
  // arrives exactly on the last. Frame 255 therefore gets 1.5, and 0.5 * 1.5 = 0.75.
  EXPECT_EQ(out[0], static_cast<float>(0.5 * (1.0 + 1.0 / 512)));
  EXPECT_EQ(out[255], 0.75f);
  EXPECT_EQ(out[511], 1.0f);
  EXPECT_EQ(MixerProbe::outputPeaks(*h.mixer)[0], 1.0f);
  out = h.render(4);
  EXPECT_EQ(out[0], 1.0f);
}

TEST(MixerOutputGains, RampThenReturnToUnity) {
  MixerHarness h(2, 48000);
  h.apply(h.start("a", h.entry(constantFrames(4800, {0.5f, 0.5f}), 2, 48000)));
  Command gains = MixerHarness::command(kCmdOutputGains);
  // The command carries a gain for every channel, so the others are set to 1 to make channel 1 the
  // only one that moves.
  std::fill(std::begin(gains.gains), std::end(gains.gains), 1.0f);
  gains.gains[1] = 0.0f;
  h.apply(gains);
  std::vector<float> out = h.render(100);
  EXPECT_EQ(out[0], 0.5f);
  EXPECT_EQ(out[1], static_cast<float>(0.5 * (1.0 - 1.0 / 100)));
  EXPECT_EQ(out[199], 0.0f);
  EXPECT_FALSE(MixerProbe::outputGainsUnity(*h.mixer));
  // The peak is taken after the gain, so the loudest sample is the first frame's 0.495, not the
  // source's 0.5.
  EXPECT_EQ(MixerProbe::outputPeaks(*h.mixer)[1], static_cast<float>(0.5 * (1.0 - 1.0 / 100)));

  gains.gains[1] = 1.0f;
  h.apply(gains);
  out = h.render(100);
  EXPECT_EQ(out[199], 0.5f);
  EXPECT_TRUE(MixerProbe::outputGainsUnity(*h.mixer)) << "every target is 1 again";
}

TEST(MixerOutputGains, ChannelsFromThirtyTwoOnGetOnlyTheMaster) {
  MixerHarness h(32, 48000);
  Command gains = MixerHarness::command(kCmdOutputGains);
  std::fill(std::begin(gains.gains), std::end(gains.gains), 0.25f);
  h.apply(gains);
  Command master = MixerHarness::command(kCmdMaster);
  master.value = 0.5;
  h.apply(master);
  // Forty channels straight to the mixer: the engine never passes more than 32, the rule still holds.
  std::vector<float> out(40 * 10, 1.0f);
  // No voice plays: the mixer works on what the buffer already holds, so the 1.0 in each sample is
  // the test signal. The last frame is read because both ramps have ended there, giving 0.25 * 0.5
  // = 0.125 below channel 32 and the master's 0.5 alone above.
  h.mixer->render(out.data(), 10, 40);
  EXPECT_EQ(out[9 * 40 + 0], 0.125f);
  EXPECT_EQ(out[9 * 40 + 35], 0.5f);
  EXPECT_EQ(MixerProbe::meterChannels(*h.mixer), 32);
}

TEST(MixerBuses, BusGainDestinationsAndPeaks) {
  MixerHarness h(2, 48000);
  h.mixer->prepareBuses();
  // Bus channel 0 goes to output 1 and bus channel 1 to output 40, which a two-channel mixer does
  // not have. The patch is still applied.
  EXPECT_TRUE(h.apply(patch(3, true, {1, 40}, 0.5)).applied);
  EXPECT_EQ(MixerProbe::activeBuses(*h.mixer), 1);
  h.apply(h.start("a", h.entry(constantFrames(4800, {0.5f, 0.25f}), 2, 48000), onBus(3)));
  h.apply(h.start("b", h.entry(constantFrames(4800, {0.125f}), 1, 48000)));
  std::vector<float> out = h.render(64);
  // A bus switched on starts at its gain; its second channel goes nowhere on two outputs.
  const float direct = static_cast<float>(0.125 * std::cos(3.14159265358979323846 / 4));
  EXPECT_EQ(out[0], direct);
  EXPECT_EQ(out[1], direct + 0.25f);
  EXPECT_EQ(MixerProbe::buses(*h.mixer)[3].peaks[0], 0.25f);
  // Bus peaks follow the bus gain but not the routing: the channel that goes nowhere still meters
  // 0.25 * 0.5.
  EXPECT_EQ(MixerProbe::buses(*h.mixer)[3].peaks[1], 0.125f);

  // A new gain is reached at the end of the next block.
  h.apply(patch(3, true, {1, 40}, 1.0));
  out = h.render(64);
  EXPECT_EQ(out[63 * 2 + 1], direct + 0.5f);
  EXPECT_EQ(out[1], direct + static_cast<float>(0.5 * (0.5 + 0.5 / 64)));

  // Switched off: the bus's voice plays to the main output.
  h.apply(patch(3, false, {1, 40}, 1.0));
  EXPECT_EQ(MixerProbe::activeBuses(*h.mixer), 0);
  out = h.render(4);
  // Without the bus its gain and channel mapping are gone too: the source's 0.5 is back on output
  // 0 and its 0.25 on output 1.
  EXPECT_EQ(out[0], 0.5f + direct);
  EXPECT_EQ(out[1], 0.25f + direct);
}

TEST(MixerBuses, ExtraOutputsAndTheirLoss) {
  MixerHarness h(2, 48000);
  h.mixer->prepareBuses();
  Command set = MixerHarness::command(kCmdAuxOutputSet);
  set.auxSlot = 2;
  set.auxChannels = 2;
  EXPECT_FALSE(h.apply(set).applied) << "no buffer yet";
  h.mixer->prepareAux();
  EXPECT_TRUE(h.apply(set).applied);
  EXPECT_TRUE(MixerProbe::auxEnabled(*h.mixer));
  h.apply(patch(1, true, {0, 1}, 1.0, 2));
  CacheEntry* file = h.entry(constantFrames(48000, {0.5f, 0.25f}), 2, 48000);
  h.apply(h.start("out", file, onBus(1)));
  // The second voice is due at 500 ms, frame 24000, so it is still waiting when the output is lost
  // after 64 frames.
  h.apply(h.start("later", file, onBus(1), 500));
  Command master = MixerHarness::command(kCmdMaster);
  master.value = 0.5;
  h.apply(master);
  // Repeating the command before a block is rendered changes nothing: the ramp still runs from 1
  // to 0.5 over the next 64 frames, as the peak below shows.
  h.apply(master);
  std::vector<float> out = h.render(64);
  EXPECT_EQ(out[0], 0.0f) << "the bus feeds the extra output, not the main one";
  const float* aux = h.mixer->auxBlock(2);
  EXPECT_EQ(aux[63 * 2], 0.25f) << "the master applies to extra outputs";
  EXPECT_EQ(MixerProbe::auxPeaks(*h.mixer)[2][1], static_cast<float>(0.25 * (1.0 - 0.5 / 64))) << "peaks after the gain";

  // Empties the event list, so that the endings collected below come from the loss alone.
  h.takeEvents();
  Command lost = MixerHarness::command(kCmdAuxOutputLost);
  lost.auxSlot = 2;
  const Event ack = h.apply(lost);
  EXPECT_TRUE(ack.applied);
  EXPECT_EQ(ack.voices, 2);
  std::vector<int32_t> reasons;
  for (const Event& e : h.takeEvents()) {
    if (e.type == kEventEnded) reasons.push_back(e.reason);
  }
  // The loss ends both voices of the bus, for different reasons: the one that was sounding lost
  // its device, the one still waiting is cancelled.
  EXPECT_EQ(reasons, (std::vector<int32_t>{kEndDeviceLost, kEndCancelled}));
  EXPECT_FALSE(MixerProbe::auxEnabled(*h.mixer));
  EXPECT_EQ(MixerProbe::auxChannels(*h.mixer)[2], 0);

  // The bus keeps pointing at the lost output and plays to the main output from now on.
  h.apply(h.start("again", file, onBus(1)));
  out = h.render(64);
  // The master has settled at 0.5, so the source's 0.5 arrives on the main output as 0.25.
  EXPECT_EQ(out[63 * 2], 0.25f);
}

TEST(MixerSnapshot, PublishesEveryVoiceField) {
  MixerHarness h(2, 48000);
  StartOptions looping;
  looping.loopCount = 1;
  h.apply(h.start("loop", h.entry(constantFrames(1000, {0.5f}), 1, 48000), looping));
  StartOptions sliced;
  sliced.sliceCount = 2;
  // The first slice is empty and takes up no frames. The second lasts 10 ms, 480 frames. The voice
  // starts at 2.5 ms, frame 120, so 1380 of the 1500 frames are its own: two full passes and 420
  // frames of the third.
  sliced.slices[0] = {0, 0, 0};
  sliced.slices[1] = {0, 10, 3};
  h.apply(h.start("slices", h.entry(constantFrames(48000, {0.5f}), 1, 48000), sliced, 2.5));
  Command streamed = h.start("stream", nullptr);
  streamed.streamSlot = 9;
  streamed.sourceChannels = 1;
  streamed.sourceRate = 44100;
  // A negative length means unknown, which leaves the duration and the fraction at 0 in the
  // snapshot.
  streamed.sourceFrames = -1;
  h.apply(streamed);
  h.renderFrames(1500);

  auto snapshot = std::make_unique<MixSnapshot>();
  auto cell = std::make_unique<SnapshotCell<MixSnapshot>>();
  h.mixer->writeSnapshot(*snapshot, *cell, 31.25, 1500);
  auto read = std::make_unique<MixSnapshot>();
  cell->read(*read);
  EXPECT_EQ(read->clockMs, 31.25);
  EXPECT_EQ(read->framesRendered, 1500u);
  EXPECT_EQ(read->activeVoices, 3);
  EXPECT_EQ(read->voiceCount, 3);
  EXPECT_EQ(read->streamingVoices, 1);
  EXPECT_TRUE(read->anyVoice);
  // Underruns count output frames, 1500 here, although the 44100 Hz source would have supplied
  // fewer frames of its own.
  EXPECT_EQ(read->underruns, 1500) << "the stream slot holds no audio";
  EXPECT_EQ(read->outputChannels, 2);
  // Two mono voices of 0.5 overlap, each scaled by sqrt(0.5) for the centre; the empty stream adds
  // nothing.
  EXPECT_FLOAT_EQ(read->outputPeaks[0], 2 * 0.5f * static_cast<float>(std::sqrt(0.5)));
  EXPECT_EQ(read->outputPeaks[2], 0.0f);
  EXPECT_EQ(read->masterGain, 1.0);

  const VoiceSnapshot& loop = read->voices[0];
  EXPECT_STREQ(loop.cueId, "loop");
  EXPECT_STREQ(loop.runId, "run-loop");
  EXPECT_EQ(loop.phase, kPhasePlaying);
  EXPECT_DOUBLE_EQ(loop.elapsedMs, 500 * 1000.0 / 48000);
  EXPECT_DOUBLE_EQ(loop.durationMs, 1000 * 1000.0 / 48000);
  // One loop means two passes of 1000 frames. After 1500 frames the current pass is at 500 / 1000
  // and the whole run at 1500 / 2000.
  EXPECT_DOUBLE_EQ(loop.fraction, 0.5);
  EXPECT_DOUBLE_EQ(loop.runFraction, 0.75);
  EXPECT_EQ(loop.loopsCompleted, 1);
  EXPECT_TRUE(loop.playing);
  EXPECT_EQ(loop.sliceIndex, -1);
  EXPECT_EQ(loop.slicePass, 0);

  const VoiceSnapshot& slices = read->voices[1];
  EXPECT_DOUBLE_EQ(slices.startedAtMs, 2.5);
  EXPECT_EQ(slices.sliceIndex, 1);
  EXPECT_EQ(slices.slicePass, 3) << "two passes done, the third playing";

  const VoiceSnapshot& stream = read->voices[2];
  EXPECT_EQ(stream.durationMs, 0.0) << "a length that cannot be told";
  EXPECT_EQ(stream.fraction, 0.0);
  EXPECT_EQ(stream.streamBytes, h.pool->at(9)->bytes());
}

TEST(MixerSnapshot, OptionalMetersPublishOnceMoreAfterTheLastBusStops) {
  MixerHarness h(2, 48000);
  h.mixer->prepareBuses();
  auto scratch = std::make_unique<OptionalMeters>();
  auto cell = std::make_unique<SnapshotCell<OptionalMeters>>();
  auto read = std::make_unique<OptionalMeters>();
  // A publish rewrites the scratch record, so a value planted in an unused slot shows whether one
  // took place.
  const int32_t sentinel = 77;

  scratch->auxChannels[7] = sentinel;
  h.mixer->writeOptionalMeters(*scratch, *cell);
  EXPECT_EQ(scratch->auxChannels[7], sentinel) << "nothing on, nothing published";

  h.apply(patch(4, true, {0, 1, 0}, 1.0));
  h.apply(h.start("a", h.entry(constantFrames(4800, {0.5f}), 1, 48000), onBus(4)));
  h.render(16);
  h.mixer->writeOptionalMeters(*scratch, *cell);
  cell->read(*read);
  EXPECT_EQ(read->busChannels[4], 3);
  EXPECT_FLOAT_EQ(read->busPeaks[4][0], static_cast<float>(0.5 * std::sqrt(0.5)));
  EXPECT_EQ(read->busPeaks[4][2], 0.0f) << "a mono source feeds the first two channels only";

  h.apply(patch(4, false, {0, 1, 0}, 1.0));
  h.render(16);
  h.mixer->writeOptionalMeters(*scratch, *cell);
  cell->read(*read);
  // This extra record carries the zeros; without it a reader would keep seeing the bus's last
  // peaks.
  EXPECT_EQ(read->busChannels[4], 0);
  EXPECT_EQ(read->busPeaks[4][0], 0.0f);

  scratch->auxChannels[7] = sentinel;
  h.mixer->writeOptionalMeters(*scratch, *cell);
  EXPECT_EQ(scratch->auxChannels[7], sentinel) << "exactly one record after the buses turned off";
}

} // namespace
} // namespace ku
