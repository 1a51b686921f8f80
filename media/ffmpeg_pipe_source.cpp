#include "media/ffmpeg_pipe_source.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/wait.h>
#include <unistd.h>

#include "common/log.h"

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

void reap(pid_t child) {
  while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// Runs in the forked child, so only async-signal-safe calls: point standard output at the pipe's
// write end, drop both inherited pipe descriptors, and become the decoder.
[[noreturn]] void execDecoder(const int fds[2], char* const* argv) {
  if (fds[0] != STDOUT_FILENO) close(fds[0]);
  if (fds[1] != STDOUT_FILENO) {
    dup2(fds[1], STDOUT_FILENO);
    close(fds[1]);
  } else {
    fcntl(STDOUT_FILENO, F_SETFD, 0);  // keep it open across exec
  }
  execvp(argv[0], argv);
  _exit(127);
}

} // namespace

FfmpegPipeSource::~FfmpegPipeSource() { stopChild(); }

void FfmpegPipeSource::stopChild() {
  if (pid > 0) {
    kill(pid, SIGKILL);
    reap(pid);
    pid = -1;
  }
  if (pipe != nullptr) {
    std::fclose(pipe);
    pipe = nullptr;
  }
}

bool FfmpegPipeSource::open(const std::string& path, const Mp4AudioInfo& probe, std::string& error, Format format) {
  if (!findDecoder(decoderPath, error)) return false;
  mediaPath = path;
  sourceInfo.format = format;
  sourceInfo.sampleRate = probe.sampleRate > 0 ? probe.sampleRate : 48000;
  sourceInfo.channels = probe.channels > 0 ? probe.channels : 2;
  sourceInfo.frames = probe.frames;
  sourceInfo.seekable = true;
  if (!spawn(0, error)) return false;
  // The first sample alone tells whether the decoder accepted the stream at all; only then is room
  // made for the rest of the frame, so a bogus channel count in a header costs no allocation.
  const auto channels = static_cast<size_t>(sourceInfo.channels);
  primed.resize(1);
  if (std::fread(primed.data(), 4, 1, pipe) == 1) {
    primed.resize(channels);
    if (std::fread(primed.data() + 1, 4, channels - 1, pipe) == channels - 1) {
      primedPos = 0;
      position = 0;
      return true;
    }
  }
  stopChild();
  primed.clear();
  if (error.empty()) error = "the M4A decoder produced no audio (is " + decoderPath + " a working build?)";
  return false;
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
  args.insert(args.end(), {"-vn", "-sn", "-dn", "-f", "f32le", "-ac", std::to_string(sourceInfo.channels), "-ar",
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
  const pid_t child = fork();
  if (child < 0) {
    close(fds[0]);
    close(fds[1]);
    error = "cannot fork decoder process";
    return false;
  }
  if (child == 0) execDecoder(fds, argv.data());
  close(fds[1]);
  FILE* stream = fdopen(fds[0], "rb");
  if (stream == nullptr) {
    close(fds[0]);
    kill(child, SIGKILL);
    reap(child);
    error = "cannot open decoder stream";
    return false;
  }
  pipe = stream;
  pid = child;
  position = startFrame;
  return true;
}

int64_t FfmpegPipeSource::readFrames(float* out, int64_t frames) {
  if (frames <= 0 || pipe == nullptr) return 0;
  const auto channels = static_cast<size_t>(sourceInfo.channels);
  const auto wanted = static_cast<size_t>(frames);
  const size_t fromPrimed = std::min(wanted, (primed.size() - primedPos) / channels);
  std::copy_n(primed.data() + primedPos, fromPrimed * channels, out);
  primedPos += fromPrimed * channels;
  size_t delivered = fromPrimed;
  if (delivered < wanted) {
    // A trailing partial frame at the end of the stream is dropped.
    const size_t frameBytes = channels * sizeof(float);
    delivered += std::fread(out + delivered * channels, 1, (wanted - delivered) * frameBytes, pipe) / frameBytes;
  }
  position += static_cast<int64_t>(delivered);
  return static_cast<int64_t>(delivered);
}

bool FfmpegPipeSource::seekToFrame(int64_t frame) {
  const int64_t target = std::max<int64_t>(frame, 0);
  if (target == position) return true;
  primed.clear();
  primedPos = 0;
  std::string error;
  if (!spawn(target, error)) {
    logError("the M4A decoder could not seek: %s", error.c_str());
    return false;
  }
  return true;
}

} // namespace ku
