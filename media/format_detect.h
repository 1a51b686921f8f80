#pragma once
// Picks a media file's reader from its first 16 bytes. The name of a file never matters: a WAV
// file called "song.mp3" is a WAV file. Pure; any thread.

#include <cstddef>

#include "media/source.h"

namespace ku {

// The format whose reader takes a file starting with these bytes, or kFormatUnknown when fewer
// than 16 bytes are given or nothing matches. Tests run in a fixed order and the first match wins:
// RIFF/RF64 WAVE, Wave64, FLAC, Ogg (always taken as Vorbis), AIFF/AIFF-C, MP4 boxes, EBML
// (Matroska/WebM), then MP3 (an ID3 tag or an MPEG frame sync).
Format detectFormat(const unsigned char* header, std::size_t size);

} // namespace ku
