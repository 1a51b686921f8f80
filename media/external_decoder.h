#pragma once
// MP4/M4A and Matroska/WebM sources. The container is probed first, so that a video without sound
// and a broken container are told apart from a file the decoder cannot handle; the sound is then
// read by the platform's audio file service where there is one, else by the external decoder
// process (FfmpegPipeSource). Any thread; opening blocks on file I/O and on the decoder's start.

#include <memory>
#include <string>

#include "media/source.h"

namespace ku {

// Both return null on failure with one sentence in error and kind (when given; set to 0 on entry):
// kSourceErrorNoAudio for a file without sound track, kSourceErrorOpen for a container that cannot
// be read, kSourceErrorDecoder when the decoder is missing or failed.
std::unique_ptr<Source> openM4aSource(const std::string& path, std::string& error, SourceError* kind);
std::unique_ptr<Source> openMatroskaSource(const std::string& path, std::string& error, SourceError* kind);

// The platform's audio file service. Linux has none: this always fails, so MP4 files go to the
// external decoder.
std::unique_ptr<Source> openAudioToolboxSource(const std::string& path, std::string& error);

} // namespace ku
