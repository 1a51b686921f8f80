#pragma once
// Decoding timecode from a media file, and the one JSON line the command line's decode mode
// prints. Any thread; each call works on its own decoder.

#include <cstdint>
#include <string>
#include <vector>

#include "timecode/ltc_frame.h"

namespace ku {

class Source;

// Decodes `channel` of a source from where it stands to its end; endSample counts from there and
// atMs stays 0. False with a sentence when the source lacks the channel.
bool ltcDecodeSource(Source& source, int32_t channel, std::vector<LtcDecoded>& frames,
                     int32_t& sampleRate, std::string& error);
// Opens the file by its content and decodes `channel` of it from the first sample.
bool ltcDecodeFile(const std::string& path, int32_t channel, std::vector<LtcDecoded>& frames,
                   int32_t& sampleRate, std::string& error);

// The decode mode's JSON object (without the newline): the frames when ok, else the error.
std::string ltcDecodeJson(bool ok, int32_t sampleRate, const std::vector<LtcDecoded>& frames,
                          const std::string& error);
// Prints ltcDecodeJson of the file's decode and a newline on standard output; returns the
// process exit status, 0 on success and 1 on failure.
int printLtcDecode(const std::string& path, int32_t channel);

} // namespace ku
