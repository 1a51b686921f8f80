#pragma once
// Container probes: read the structure of an MP4/M4A/QuickTime or Matroska/WebM file, without
// decoding anything, to learn whether it has a sound track and what the track holds. The external
// decoder uses the result to tell a video without sound from an undecodable file and to describe
// the raw stream it will deliver. Both probes only read headers and small bodies.
// Any thread; they block on file I/O and share nothing.

#include <cstdint>
#include <string>

namespace ku {

// What a probe found. Callers pass it freshly initialised.
struct Mp4AudioInfo {
  int32_t sampleRate = 0;  // Hz, 0 until found
  int32_t channels = 0;    // 0 until found
  int64_t frames = -1;     // the track's length in frames, -1 when unknown
  double durationMs = 0.0; // the file's or track's duration, 0 until found
  char codec[8] = {};      // MP4 sample entry format (mp4a, ...) or the first 7 chars of the CodecID
  bool found = false;        // a sound track with a rate and a channel count above 0
  bool noSoundTrack = false; // the MP4 movie has no sound track at all
  // Which stream the decoder must decode so that it plays the track described here: the MP4
  // track ID (tkhd), 0 when unknown; for Matroska the first audio track, which is always the
  // decoder's first audio stream.
  uint32_t trackId = 0;
};

// True when a sound track was found; otherwise false with a sentence in error (and noSoundTrack
// set when the movie has no sound track).
bool parseMp4AudioInfo(const std::string& path, Mp4AudioInfo& info, std::string& error);

// Results of parseMatroskaAudioInfo.
enum MatroskaProbeResult : int {
  kMatroskaAudioFound = 0,
  kMatroskaNotMatroska = 1,  // cannot be opened, or not Matroska/WebM
  kMatroskaNoSoundTrack = 2,
  kMatroskaUnusable = 3,     // no segment, no track list, or an audio track without rate/channels
};

// One of MatroskaProbeResult; every result but kMatroskaAudioFound comes with a sentence in error.
int parseMatroskaAudioInfo(const std::string& path, Mp4AudioInfo& info, std::string& error);

} // namespace ku
