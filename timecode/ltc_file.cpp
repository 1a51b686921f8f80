/*
 * Reads a source block by block, passes one interleaved channel to a decoder and collects the
 * frames found, then formats a decode result as one JSON object.
 */
#include "timecode/ltc_file.h"

#include <cinttypes>
#include <cstdio>

#include "common/text.h"
#include "media/source.h"
#include "timecode/ltc_decoder.h"

namespace ku {

bool ltcDecodeSource(Source& source, int32_t channel, std::vector<LtcDecoded>& frames,
                     int32_t& sampleRate, std::string& error) {
  const SourceInfo& info = source.info();
  if (channel < 0 || channel >= info.channels) {
    // Channels count from 0 but the message counts from 1: index 2 on a stereo source reports
    // channel 3. Widening first keeps the addition from overflowing.
    error = "the file has no channel " + std::to_string(static_cast<int64_t>(channel) + 1);
    return false;
  }
  sampleRate = info.sampleRate;
  LtcDecoder decoder(info.sampleRate);
  constexpr int64_t kBlockFrames = 4096;
  std::vector<float> block(static_cast<size_t>(kBlockFrames) * static_cast<size_t>(info.channels));
  for (;;) {
    const int64_t got = source.readFrames(block.data(), kBlockFrames);
    if (got < 1) break;
    // Starts at the channel's first sample and steps by the channel count: channel 1 of 2 reads
    // indexes 1, 3, 5. Frames are appended, so earlier entries in the caller's vector stay.
    decoder.process(block.data() + channel, got, info.channels,
                    [&](const LtcDecoded& decoded, int64_t) { frames.push_back(decoded); });
  }
  return true;
}

std::string ltcDecodeJson(bool ok, int32_t sampleRate, const std::vector<LtcDecoded>& frames,
                          const std::string& error) {
  // On failure the rate and frames are ignored.
  if (!ok) return "{\"ok\":false,\"error\":\"" + jsonEscape(error) + "\"}";
  std::string out = "{\"ok\":true,\"sampleRate\":" + std::to_string(sampleRate) + ",\"frames\":[";
  char buf[320];
  for (size_t i = 0; i < frames.size(); ++i) {
    const LtcDecoded& f = frames[i];
    std::snprintf(buf, sizeof buf,
                  "%s{\"hours\":%d,\"minutes\":%d,\"seconds\":%d,\"frames\":%d,\"dropFrame\":%s,"
                  "\"reverse\":%s,\"endSample\":%" PRId64 ",\"cellSamples\":%.4f}",
                  i == 0 ? "" : ",", f.fields.hours, f.fields.minutes, f.fields.seconds,
                  f.fields.frames, f.fields.dropFrame ? "true" : "false",
                  f.reverse ? "true" : "false", f.endSample, f.cellSamples);
    out += buf;
  }
  out += "]}";
  return out;
}

} // namespace ku
