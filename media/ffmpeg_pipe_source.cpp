#include "media/ffmpeg_pipe_source.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "common/log.h"
#include "media/decoder_children.h"

namespace ku {
namespace {

// The child writes little-endian floats, which are handed out as they come.
static_assert(std::endian::native == std::endian::little, "the decoder pipe carries little-endian floats");

bool isExecutable(const std::string& path) { return access(path.c_str(), X_OK) == 0; }

// The decoder named by OSTREL_FFMPEG alone, else the first executable "ffmpeg" in
// OSTREL_DECODER_DIR, beside this program, or on PATH.
bool findDecoder(std::string& path, std::string& error) {
  const char* forced = std::getenv("OSTREL_FFMPEG");
  if (forced != nullptr && *forced != '\0') {
    if (!isExecutable(forced)) {
      error = std::string("M4A/AAC decoder not found: ") + forced;
      return false;
    }
    path = forced;
    return true;
  }
  std::vector<std::string> directories;
  const char* decoderDir = std::getenv("OSTREL_DECODER_DIR");
  if (decoderDir != nullptr && *decoderDir != '\0') directories.emplace_back(decoderDir);
  std::error_code failed;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe", failed).string();
  if (const size_t slash = self.rfind('/'); !failed && slash != std::string::npos) {
    const std::string base = self.substr(0, slash);
    for (const char* sub : {"/decoders", "/audio/decoders", "/../decoders"}) directories.push_back(base + sub);
  }
  if (const char* searchPath = std::getenv("PATH"); searchPath != nullptr) {
    const std::string all = searchPath;
    for (size_t begin = 0; begin <= all.size();) {
      const size_t end = std::min(all.find(':', begin), all.size());
      if (end > begin) directories.push_back(all.substr(begin, end - begin));
      begin = end + 1;
    }
  }
  for (const std::string& directory : directories) {
    const std::string candidate = directory + "/ffmpeg";
    if (isExecutable(candidate)) {
      path = candidate;
      return true;
    }
  }
  error =
      "M4A/AAC decoding needs the packaged decoder (or ffmpeg on PATH) on this platform; run apt-get install ffmpeg";
  return false;
}

std::string seconds(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.6f", value);
  return text;
}

int64_t millisecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// The highest descriptor number a process may have, read before forking: the child may call
// nothing that is not async-signal-safe.
int descriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 65536;
  return static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 1 << 20));
}

// Runs in the forked child, so only async-signal-safe calls: point standard output at the pipe's
// write end and become the decoder, holding nothing of this process's but that pipe and standard
// input and error. Every other descriptor is closed, whoever opened it and whatever its flags (a
// client library's sockets, a file opened by another thread between its open and its flags), so
// a decoder never keeps a device, a connection or a file of ours open.
[[noreturn]] void execDecoder(const int fds[2], int limit, char* const* argv) {
  if (fds[0] != STDOUT_FILENO) close(fds[0]);
  if (fds[1] != STDOUT_FILENO) {
    dup2(fds[1], STDOUT_FILENO);
    close(fds[1]);
  } else {
    fcntl(STDOUT_FILENO, F_SETFD, 0);  // keep it open across exec
  }
  if (close_range(STDERR_FILENO + 1, ~0U, 0) != 0) {
    for (int fd = STDERR_FILENO + 1; fd < limit; ++fd) close(fd);  // a kernel without close_range
  }
  execvp(argv[0], argv);
  _exit(127);
}

// How the decoder is called in its texts: by the kind of file it decodes here.
std::string decoderNoun(Format format) {
  return format == kFormatMatroska ? "the Matroska decoder" : "the M4A decoder";
}

} // namespace

FfmpegPipeSource::~FfmpegPipeSource() { stopChild(); }

void FfmpegPipeSource::stopChild() {
  if (pid > 0) {
    if (releaseDecoderChild(pid)) {
      kill(pid, SIGKILL);
      reapChild(pid);
    }
    pid = -1;
  }
  if (pipeFd >= 0) {
    close(pipeFd);
    pipeFd = -1;
  }
  partial.clear();
  skipFrames = 0;
  waitedOn = {};
  framesSinceCheck = 0;
  behind = false;
}

bool FfmpegPipeSource::open(const std::string& path, const Mp4AudioInfo& probe, std::string& error, Format format) {
  if (!findDecoder(decoderPath, error)) return false;
  mediaPath = path;
  sourceInfo.format = format;
  sourceInfo.sampleRate = probe.sampleRate > 0 ? probe.sampleRate : 48000;
  sourceInfo.channels = probe.channels > 0 ? probe.channels : 2;
  sourceInfo.frames = probe.frames;
  sourceInfo.seekable = true;
  // The probed track, whatever the decoder would pick by itself: the facts reported and the audio
  // played come from the same track.
  streamMap = format == kFormatMatroska || probe.trackId == 0 ? "0:a:0" : "0:i:" + std::to_string(probe.trackId);
  if (!spawn(0, error)) return false;
  bool timedOut = false;
  if (readFirstFrame(timedOut)) {
    primedPos = 0;
    position = 0;
    return true;
  }
  stopChild();
  primed.clear();
  // The decoder's own diagnosis, whatever the platform reader said before it was started.
  const std::string noun = decoderNoun(format);
  if (timedOut) {
    logError("the decoder gave no audio within %d ms: %s", kFirstFrameTimeoutMs, mediaPath.c_str());
    error = noun + " produced no audio within " + std::to_string(kFirstFrameTimeoutMs / 1000) + " seconds (is " +
            decoderPath + " a working build?)";
  } else {
    error = noun + " produced no audio (is " + decoderPath + " a working build?)";
  }
  return false;
}

bool FfmpegPipeSource::readFirstFrame(bool& timedOut) {
  // Each read is preceded by a wait that the deadline bounds.
  const int fd = pipeFd;
  const auto start = std::chrono::steady_clock::now();
  const size_t frameBytes = static_cast<size_t>(sourceInfo.channels) * sizeof(float);
  // The first sample alone tells whether the decoder accepted the stream at all; only then is room
  // made for the rest of the frame, so a bogus channel count in a header costs no allocation.
  primed.resize(1);
  size_t got = 0;
  while (got < frameBytes) {
    const int64_t left = kFirstFrameTimeoutMs - millisecondsSince(start);
    if (left <= 0) {
      timedOut = true;
      return false;
    }
    pollfd ready{fd, POLLIN, 0};
    const int polled = poll(&ready, 1, static_cast<int>(left));
    if (polled < 0 && errno == EINTR) continue;
    if (polled < 0) return false;
    if (polled == 0) continue;  // the deadline check above ends the wait
    if (got >= sizeof(float)) primed.resize(sourceInfo.channels);
    const ssize_t n = ::read(fd, reinterpret_cast<char*>(primed.data()) + got,
                             std::min(frameBytes, primed.size() * sizeof(float)) - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;  // the decoder ended (or failed) before a whole frame
    got += static_cast<size_t>(n);
  }
  return true;
}

void FfmpegPipeSource::finishChild() {
  if (pid <= 0) return;
  const pid_t child = pid;
  pid = -1;
  if (!releaseDecoderChild(child)) {
    decoderFailed = true;  // the shutdown took it
    return;
  }
  // Its output has ended, so a decoder that finished exits at once; one that does not within a
  // short while is killed, and counts as failed.
  int status = 0;
  bool exited = false;
  const auto start = std::chrono::steady_clock::now();
  while (millisecondsSince(start) < 2000) {
    const pid_t done = waitpid(child, &status, WNOHANG);
    if (done == child) {
      exited = true;
      break;
    }
    if (done < 0 && errno != EINTR) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (!exited) {
    kill(child, SIGKILL);
    reapChild(child);
  }
  decoderFailed = !exited || !WIFEXITED(status) || WEXITSTATUS(status) != 0;
  if (decoderFailed) logError("the decoder stopped before the end of %s", mediaPath.c_str());
}

bool FfmpegPipeSource::spawn(int64_t startFrame, std::string& error) {
  // Up to 0.2 s before the target is decoded and discarded, so the decoder's state has settled on
  // the first frame it hands out.
  const int64_t rate = sourceInfo.sampleRate < 2 ? 1 : sourceInfo.sampleRate;
  const int64_t preroll = std::min(std::max<int64_t>(startFrame, 0), rate / 5);
  const double inputSeek = static_cast<double>(startFrame - preroll) / static_cast<double>(rate);
  const double outputSeek = static_cast<double>(preroll) / static_cast<double>(rate);

  // "file:" keeps the path a local file whatever it looks like, so a name can never select
  // another of the decoder's protocols.
  std::vector<std::string> args = {decoderPath, "-v", "error", "-nostdin"};
  if (inputSeek > 0) args.insert(args.end(), {"-ss", seconds(inputSeek)});
  args.insert(args.end(), {"-i", "file:" + mediaPath});
  if (outputSeek > 0) args.insert(args.end(), {"-ss", seconds(outputSeek)});
  args.insert(args.end(), {"-map", streamMap, "-vn", "-sn", "-dn", "-f", "f32le", "-ac", std::to_string(sourceInfo.channels), "-ar",
                           std::to_string(sourceInfo.sampleRate), "pipe:1"});
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  stopChild();
  // Close-on-exec, so that a decoder started meanwhile by another source never holds this pipe's
  // write end open (which would keep this reader from ever seeing the end of the stream).
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    error = "cannot create decoder pipe";
    return false;
  }
  const int limit = descriptorLimit();
  const pid_t child = fork();
  if (child < 0) {
    close(fds[0]);
    close(fds[1]);
    error = "cannot fork decoder process";
    return false;
  }
  if (child == 0) execDecoder(fds, limit, argv.data());
  close(fds[1]);
  if (!adoptDecoderChild(child)) {
    kill(child, SIGKILL);
    reapChild(child);
    close(fds[0]);
    error = "the engine is shutting down";
    return false;
  }
  pipeFd = fds[0];
  pid = child;
  position = startFrame;
  decoderFailed = false;
  return true;
}

size_t FfmpegPipeSource::takePrimed(float* out, size_t frames) {
  const auto channels = static_cast<size_t>(sourceInfo.channels);
  const size_t taken = std::min(frames, (primed.size() - primedPos) / channels);
  std::copy_n(primed.data() + primedPos, taken * channels, out);
  primedPos += taken * channels;
  return taken;
}

size_t FfmpegPipeSource::restorePartial(char* dest) {
  std::copy(partial.begin(), partial.end(), dest);
  const size_t bytes = partial.size();
  partial.clear();
  return bytes;
}

size_t FfmpegPipeSource::keepPartial(const char* dest, size_t bytes) {
  const size_t frameBytes = static_cast<size_t>(sourceInfo.channels) * sizeof(float);
  const size_t whole = bytes / frameBytes;
  partial.assign(dest + whole * frameBytes, dest + bytes);
  return whole;
}

// Reads the pipe's descriptor directly (no stdio buffer), so that blocking and non-blocking reads
// of the same source can follow each other without losing bytes: what a read got beyond its last
// whole frame is kept for the next one.
int64_t FfmpegPipeSource::readFrames(float* out, int64_t frames) { return read(out, frames, true); }

int64_t FfmpegPipeSource::readAvailableFrames(float* out, int64_t frames) { return read(out, frames, false); }

int64_t FfmpegPipeSource::read(float* out, int64_t frames, bool wait) {
  if (frames <= 0) return 0;
  while (skipFrames > 0) {
    const int64_t got = pull(out, std::min(frames, skipFrames), wait);
    if (got <= 0) return got;  // the end (the target lies beyond it), a failure, or nothing yet
    skipFrames -= got;
  }
  const int64_t got = pull(out, frames, wait);
  if (got > 0) position += got;
  return got;
}

int64_t FfmpegPipeSource::pull(float* out, int64_t frames, bool wait) {
  if (pipeFd < 0) return 0;
  const auto channels = static_cast<size_t>(sourceInfo.channels);
  const size_t frameBytes = channels * sizeof(float);
  const auto wanted = static_cast<size_t>(frames);
  size_t delivered = takePrimed(out, wanted);
  if (delivered == wanted) return static_cast<int64_t>(delivered);
  char* dest = reinterpret_cast<char*>(out + delivered * channels);
  const size_t room = (wanted - delivered) * frameBytes;
  size_t got = restorePartial(dest);
  bool ended = false;
  const auto limit = std::chrono::milliseconds(kStallTimeoutMs);
  while (got < room && waitedOn < limit) {
    int timeout = 0;
    if (wait) timeout = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(limit - waitedOn).count());
    pollfd ready{pipeFd, POLLIN, 0};
    const auto before = std::chrono::steady_clock::now();
    const int polled = poll(&ready, 1, timeout);
    if (wait) waitedOn += std::chrono::steady_clock::now() - before;
    if (polled < 0 && errno == EINTR) continue;
    if (polled == 0) {
      if (wait) continue;  // the loop's condition ends the wait once the rule's budget is spent
      break;               // nothing there yet
    }
    // Readable (or failed): data, or the end of the stream; a read returns what is there at once.
    const ssize_t n = ::read(pipeFd, dest + got, room - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ended = true;
      break;
    }
    const size_t framesBefore = got / frameBytes;
    got += static_cast<size_t>(n);
    credit(static_cast<int64_t>(got / frameBytes - framesBefore));
    if (!wait) break;
  }
  delivered += keepPartial(dest, got);
  if (ended) {
    partial.clear();  // a trailing partial frame at the end of the stream is dropped
    finishChild();    // the stream ended: finished, or the decoder died
    return static_cast<int64_t>(delivered);
  }
  if (!wait) {
    // Found behind: the time until the next read counts as waiting on the decoder.
    const auto now = std::chrono::steady_clock::now();
    if (delivered < wanted && behind) {
      waitedOn += std::min<std::chrono::steady_clock::duration>(now - behindSince,
                                                                std::chrono::milliseconds(kMaxCountedGapMs));
    }
    behind = delivered < wanted;
    behindSince = now;
  }
  if (waitedOn >= limit) {
    giveUpStalled();
    return static_cast<int64_t>(delivered);
  }
  return delivered == 0 && !wait ? kNothingYet : static_cast<int64_t>(delivered);
}

void FfmpegPipeSource::credit(int64_t frames) {
  framesSinceCheck += frames;
  if (framesSinceCheck < std::max(sourceInfo.sampleRate, 1)) return;
  framesSinceCheck = 0;
  waitedOn = {};
}

void FfmpegPipeSource::giveUpStalled() {
  logError("the decoder gave less than a second of audio in %d ms of waiting and was stopped: %s", kStallTimeoutMs,
           mediaPath.c_str());
  stopChild();
  decoderFailed = true;
}

bool FfmpegPipeSource::seekToFrame(int64_t frame) {
  const int64_t target = std::max<int64_t>(frame, 0);
  if (target == position) return true;
  if (seekCost() == SeekCost::kFromStart) return seekByDecoding(target);
  primed.clear();
  primedPos = 0;
  std::string error;
  if (!spawn(target, error)) {
    logError("%s could not seek: %s", decoderNoun(sourceInfo.format).c_str(), error.c_str());
    decoderFailed = true;
    return false;
  }
  return true;
}

bool FfmpegPipeSource::seekByDecoding(int64_t target) {
  if (target > position && pipeFd >= 0 && !decoderFailed) {
    skipFrames += target - position;
    position = target;
    return true;
  }
  primed.clear();
  primedPos = 0;
  std::string error;
  if (!spawn(0, error)) {
    logError("%s could not seek: %s", decoderNoun(sourceInfo.format).c_str(), error.c_str());
    decoderFailed = true;
    return false;
  }
  skipFrames = target;
  position = target;
  return true;
}

} // namespace ku
