#pragma once
// A source decoded by an external ffmpeg program: a child process writes raw interleaved
// little-endian 32-bit float frames into a pipe, at the rate and channel count the container probe
// reported. A seek replaces the child with one started at the new position (with a short pre-roll
// so the decoder's state has settled when the wanted frame comes out). At most one child runs per
// source, and it is killed and reaped before the source goes away, so none outlives it; every
// child still running when the process exits is killed and reaped then.
// Opening waits at most kFirstFrameTimeoutMs for the decoder's first frame. A decoder that stops
// before the end of its stream (killed, crashed, failed) is told apart from one that finished:
// failed() says so after the read that met the end.
// One thread at a time; reads block on the pipe.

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
  // How long opening waits for the first frame before it gives up and kills the decoder.
  static constexpr int kFirstFrameTimeoutMs = 5000;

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
  bool failed() const override { return decoderFailed; }

private:
  void stopChild();
  // Reaps the child once its output has ended; records whether it failed.
  void finishChild();
  // Reads the first frame into primed, waiting at most kFirstFrameTimeoutMs; false on a timeout
  // (timedOut set), an early end or a read error.
  bool readFirstFrame(bool& timedOut);

  std::string decoderPath;
  std::string mediaPath;
  std::string streamMap;  // the decoder's -map argument: the probed track
  FILE* pipe = nullptr;
  pid_t pid = -1;
  int64_t position = 0;
  std::vector<float> primed;
  size_t primedPos = 0;
  bool decoderFailed = false;
  SourceInfo sourceInfo;
};

} // namespace ku
