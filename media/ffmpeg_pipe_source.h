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
// One thread at a time. readFrames waits on the pipe, readAvailableFrames never does; both give up
// a decoder that has given nothing for kStallTimeoutMs while it was being asked for more (it is
// killed and counts as failed), so no reader waits on a hung decoder for good.

#include <chrono>
#include <cstdint>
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
  // How long a decoder may give nothing while it is asked for more before it counts as stalled
  // (stopped, hung, or reading from a mount that no longer answers). Far longer than any working
  // decoder needs to start or to get past a slow stretch of disk, and short enough that the cue
  // ends with an error while the operator can still act on it.
  static constexpr int kStallTimeoutMs = 10000;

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
  int64_t readAvailableFrames(float* out, int64_t frames) override;
  bool seekToFrame(int64_t frame) override;
  bool failed() const override { return decoderFailed; }

private:
  void stopChild();
  // Reaps the child once its output has ended; records whether it failed.
  void finishChild();
  // Reads the first frame into primed, waiting at most kFirstFrameTimeoutMs; false on a timeout
  // (timedOut set), an early end or a read error.
  bool readFirstFrame(bool& timedOut);
  // A stalled decoder: killed, and the reader failed from here on.
  void giveUpStalled();
  // Hands out whole frames from primed; returns how many.
  size_t takePrimed(float* out, size_t frames);
  // Puts the bytes of a partial frame kept by the last pipe read at the start of dest; returns
  // how many.
  size_t restorePartial(char* dest);
  // dest holds `bytes` read from the pipe: keeps the bytes past the last whole frame for the next
  // read and returns the whole frames.
  size_t keepPartial(const char* dest, size_t bytes);

  std::string decoderPath;
  std::string mediaPath;
  std::string streamMap;  // the decoder's -map argument: the probed track
  int pipeFd = -1;
  pid_t pid = -1;
  int64_t position = 0;
  std::vector<float> primed;
  size_t primedPos = 0;
  std::vector<char> partial;  // bytes of a frame the pipe has only partly delivered
  // When readAvailableFrames began finding nothing; unset while the decoder delivers.
  std::chrono::steady_clock::time_point idleSince;
  bool idle = false;
  bool decoderFailed = false;
  SourceInfo sourceInfo;
};

} // namespace ku
