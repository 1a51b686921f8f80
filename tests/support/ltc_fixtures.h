#pragma once
// Timecode fixtures: audio rendered by a real generator voice, decoded by a fresh decoder.

#include <cstdint>
#include <string>
#include <vector>

#include "timecode/ltc_frame.h"

namespace ku::test {

// `samples` mono samples of one generator voice started at `startFrame`, rendered through
// LtcOutputs in 512-frame blocks as the engine does.
std::vector<float> renderLtc(LtcRate rate, int64_t startFrame, int64_t samples, int32_t sampleRate,
                             float level = 0.25f);
// Exact length in samples of `frames` whole frames at that rate.
int64_t ltcFrameSamples(LtcRate rate, int64_t frames, int32_t sampleRate);
// Writes renderLtc's audio as a mono 32-bit float WAV (a fixture for decoding files).
void writeLtcWav(const std::string& path, LtcRate rate, int64_t startFrame, int64_t samples,
                 int32_t sampleRate);
// Decodes one channel of interleaved samples with a fresh decoder.
std::vector<LtcDecoded> decodeLtc(const std::vector<float>& samples, int32_t sampleRate,
                                  int32_t channels = 1, int32_t channel = 0);
// Frame number of the fields at that rate (the inverse of ltcFieldsFromFrames within a day); the
// fields are not range-checked, and a rate outside the enumeration counts as 30 without drops.
int64_t ltcFramesFromFields(const LtcFields& fields, LtcRate rate);
// The frame number of each decoded frame at that rate.
std::vector<int64_t> ltcFrameNumbers(const std::vector<LtcDecoded>& frames, LtcRate rate);
// first, first + step, ... (count numbers).
std::vector<int64_t> ltcRun(int64_t first, int64_t count, int64_t step = 1);

} // namespace ku::test
