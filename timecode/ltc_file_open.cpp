// The parts of file decoding that open the file by path, kept apart from the decoding itself so
// that the decoding links without the media readers.
#include <cstdio>

#include "media/source.h"
#include "timecode/ltc_file.h"

namespace ku {

bool ltcDecodeFile(const std::string& path, int32_t channel, std::vector<LtcDecoded>& frames,
                   int32_t& sampleRate, std::string& error) {
  SourceError kind = kSourceErrorNone;
  std::unique_ptr<Source> source = openSource(path, error, &kind);
  if (!source) return false;
  return ltcDecodeSource(*source, channel, frames, sampleRate, error);
}

int printLtcDecode(const std::string& path, int32_t channel) {
  std::vector<LtcDecoded> frames;
  int32_t sampleRate = 0;
  std::string error;
  const bool ok = ltcDecodeFile(path, channel, frames, sampleRate, error);
  const std::string line = ltcDecodeJson(ok, sampleRate, frames, error) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  return ok ? 0 : 1;
}

} // namespace ku
