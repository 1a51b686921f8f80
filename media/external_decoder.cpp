/*
 * Opens a container in two steps: a parser reads its audio facts into a Mp4AudioInfo, then
 * openPipe hands those facts to an FfmpegPipeSource that delivers the sound. A failure leaves its
 * message in error and its category in kind, and nothing is kept between calls.
 */
#include "media/external_decoder.h"

#include "media/container_probe.h"
#include "media/ffmpeg_pipe_source.h"

namespace ku {
namespace {

// Callers may pass a null kind, so writes to it go through here.
void setKind(SourceError* kind, SourceError value) {
  if (kind != nullptr) *kind = value;
}

std::unique_ptr<Source> openPipe(const std::string& path, const Mp4AudioInfo& probe, std::string& error,
                                 Format format, SourceError* kind) {
  auto source = std::make_unique<FfmpegPipeSource>();
  // On failure the source is destroyed on return, and its destructor stops any decoder still
  // attached.
  if (source->open(path, probe, error, format)) return source;
  setKind(kind, kSourceErrorDecoder);
  return nullptr;
}

} // namespace

std::unique_ptr<Source> openM4aSource(const std::string& path, std::string& error, SourceError* kind) {
  setKind(kind, kSourceErrorNone);
  Mp4AudioInfo probe;
  std::string probeError;
  const bool probed = parseMp4AudioInfo(path, probe, probeError);
  // Only a definite lack of sound ends here; after any other probe failure the platform reader
  // still gets its try.
  if (!probed && probe.noSoundTrack) {
    error = probeError;
    setKind(kind, kSourceErrorNoAudio);
    return nullptr;
  }
  // Its failure is no news: on this platform there is no such service, and every MP4 file goes on
  // to the external decoder.
  std::string platformError;
  if (auto source = openAudioToolboxSource(path, platformError)) return source;
  // Needs a successful probe, whose rate, channels and track id shape the decoder's command line.
  if (probed) return openPipe(path, probe, error, kFormatM4a, kind);
  error = probeError.empty() ? "unrecognised M4A container" : probeError;
  setKind(kind, kSourceErrorOpen);
  return nullptr;
}

std::unique_ptr<Source> openMatroskaSource(const std::string& path, std::string& error, SourceError* kind) {
  setKind(kind, kSourceErrorNone);
  Mp4AudioInfo probe;
  std::string probeError;
  const int result = parseMatroskaAudioInfo(path, probe, probeError);
  if (result == kMatroskaNoSoundTrack) {
    error = probeError;
    setKind(kind, kSourceErrorNoAudio);
    return nullptr;
  }
  // Any result but the two named ones counts as an unreadable container.
  if (result != kMatroskaAudioFound) {
    error = probeError.empty() ? "unrecognised Matroska container" : probeError;
    setKind(kind, kSourceErrorOpen);
    return nullptr;
  }
  return openPipe(path, probe, error, kFormatMatroska, kind);
}

std::unique_ptr<Source> openAudioToolboxSource(const std::string&, std::string& error) {
  error = "AudioToolbox cannot open the file (-1)";
  return nullptr;
}

} // namespace ku
