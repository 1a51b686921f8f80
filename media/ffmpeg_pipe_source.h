#pragma once
// A source decoded by an external ffmpeg program: a child process writes raw interleaved
// little-endian 32-bit float frames into a pipe, at the rate and channel count the container probe
// reported. A seek replaces the child with one started at the new position (with a short pre-roll
// so the decoder's state has settled when the wanted frame comes out). At most one child runs per
// source, and it is killed and reaped before the source goes away, so none outlives it.
// One thread at a time; reads and opening block on the pipe.

#include <cstdint>
#include <cstdio>
#include <string>
#include <sys/types.h>
#include <vector>

#include "media/container_probe.h"
#include "media/source.h"

namespace ku {

class FfmpegPipeSource final : public Source {
public:
  FfmpegPipeSource() = default;
  ~FfmpegPipeSource() override;
  FfmpegPipeSource(const FfmpegPipeSource&) = delete;
  FfmpegPipeSource& operator=(const FfmpegPipeSource&) = delete;

  // Finds the decoder, starts it at frame 0 and waits for its first frame. On failure sets error
  // (the "no audio" sentence only when error is still empty) and leaves no child behind.
  bool open(const std::string& path, const Mp4AudioInfo& probe, std::string& error, Format format);
  // (Re)starts the child so that its output begins at startFrame.
  bool spawn(int64_t startFrame, std::string& error);

  const SourceInfo& info() const override { return sourceInfo; }
  int64_t readFrames(float* out, int64_t frames) override;
  bool seekToFrame(int64_t frame) override;

private:
  void stopChild();

  std::string decoderPath;
  std::string mediaPath;
  FILE* pipe = nullptr;
  pid_t pid = -1;
  int64_t position = 0;
  std::vector<float> primed;
  size_t primedPos = 0;
  SourceInfo sourceInfo;
};

} // namespace ku
