#pragma once
// A source decoded by an external ffmpeg program: a child process writes raw interleaved
// little-endian 32-bit float frames into a pipe, at the rate and channel count the container probe
// reported. At most one child runs per source, and it is killed and reaped before the source goes
// away, so none outlives it; every child still running when the process exits is killed and
// reaped then.
// Seeks land on the frame a decode from the start delivers there, as the cached copy holds it:
//  - MP4 keeps its timestamps in the track's own units, so a child started shortly before the
//    target (a pre-roll so the decoder's state has settled) and told to drop what comes before it
//    lands exactly;
//  - Matroska keeps them in whole milliseconds, and a child started at a time there lands off the
//    frame asked for by a few up to hundreds of frames, depending on the codec and the place. Its
//    only exact seek is a decode counted from a known frame: the frames up to the target are read
//    and dropped, from where the reader stands when the target lies ahead, else from a child
//    started at frame 0. Such a seek costs decoding up to the target (seekCost() kFromStart).
// Opening waits at most kFirstFrameTimeoutMs for the decoder's first frame. A decoder that stops
// before the end of its stream (killed, crashed, failed) is told apart from one that finished:
// failed() says so after the read that met the end.
// One thread at a time. readFrames waits on the pipe, readAvailableFrames never does; both give up
// a decoder that does not deliver a second of audio within kStallTimeoutMs of being waited on
// (see there; it is killed and counts as failed), so no reader waits on a hung or trickling
// decoder for long.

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
  // The stall rule: a decoder must deliver each second of audio (sampleRate frames) within
  // kStallTimeoutMs of being waited on. The time its readers wait on it adds up (blocked in
  // readFrames; for readAvailableFrames, the time from one read that found it behind to the
  // next, each such gap counted up to kMaxCountedGapMs, since a reader that asks seldom is not kept
  // waiting by the decoder), and starts again from 0 with each second of audio delivered. A
  // decoder that reaches kStallTimeoutMs first is stopped: one that hangs, or that works at less
  // than a tenth of real time while asked, or trickles a few bytes now and then however it spaces
  // them. Ten seconds is far longer than any working decoder needs to start or to get past a slow
  // stretch of disk, and short enough that the cue ends with an error while the operator can still
  // act on it.
  static constexpr int kStallTimeoutMs = 10000;
  static constexpr int kMaxCountedGapMs = 100;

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
  SeekCost seekCost() const override {
    return sourceInfo.format == kFormatMatroska ? SeekCost::kFromStart : SeekCost::kRestart;
  }
  bool failed() const override { return decoderFailed; }

private:
  void stopChild();
  // Reaps the child once its output has ended; records whether it failed.
  void finishChild();
  // Reads the first frame into primed, waiting at most kFirstFrameTimeoutMs; false on a timeout
  // (timedOut set), an early end or a read error.
  bool readFirstFrame(bool& timedOut);
  // Both reads: the frames before a seek's target first, dropped, then the wanted ones.
  int64_t read(float* out, int64_t frames, bool wait);
  // Up to `frames` whole frames from primed and the pipe: with `wait` until they have all come, the
  // stream ends or the decoder stalls; without it only what the pipe holds now. Frames read, 0 at
  // the end or after a failure, kNothingYet when a read that does not wait found nothing.
  int64_t pull(float* out, int64_t frames, bool wait);
  // The stall rule's books: frames that came from the decoder; each second of audio starts the
  // count of the time waited on it anew.
  void credit(int64_t frames);
  // A stalled decoder: killed, and the reader failed from here on.
  void giveUpStalled();
  // Matroska's exact seek: a decode counted from where the reader stands or from frame 0.
  bool seekByDecoding(int64_t target);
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
  int64_t position = 0;     // the frame the next read delivers
  int64_t skipFrames = 0;   // frames the child delivers before `position`, still to be dropped
  std::vector<float> primed;
  size_t primedPos = 0;
  std::vector<char> partial;  // bytes of a frame the pipe has only partly delivered
  // The stall rule's books since the last second of audio delivered.
  std::chrono::steady_clock::duration waitedOn{};
  int64_t framesSinceCheck = 0;
  // When a read that does not wait last found the decoder behind; unset after one that got all.
  std::chrono::steady_clock::time_point behindSince;
  bool behind = false;
  bool decoderFailed = false;
  SourceInfo sourceInfo;
};

} // namespace ku
