/*
 * Wraps shell commands, temporary folders and WAV fixtures for the tests. Failures show in
 * different ways: creating a folder or opening a WAV throws, the command runners report -1, and
 * the raw byte helpers raise nothing. The in-place rewrite builds on writeFloatWav() and then
 * checks the result against the file's earlier state.
 */
#include "support/test_support.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "common/wav_writer.h"

namespace ku::test {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "ostrel-test-XXXXXX").string();
  // mkdtemp writes the final name over the X's, so it needs the string's own writable buffer.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(dir, ignored);
}

int runShell(const std::string& command) {
  const int status = std::system(command.c_str());
  // A status of -1 means the shell did not exit normally, for example because a signal ended it.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string runCapture(const std::string& command, int* status) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    if (status != nullptr) *status = -1;
    return out;
  }
  std::array<char, 4096> buf;
  // Reads to the end of the output before pclose waits for the command. Standard error is not
  // captured unless the command redirects it.
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0) out.append(buf.data(), n);
  const int rc = pclose(pipe);
  if (status != nullptr) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

std::vector<unsigned char> readFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeFileBytes(const std::string& path, const std::vector<unsigned char>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void writeFloatWav(const std::string& path, int32_t rate, int32_t channels,
                   const std::vector<float>& samples) {
  WavWriter writer;
  std::string error;
  if (!writer.open(path, rate, channels, error)) throw std::runtime_error(error);
  // The writer counts frames, not floats: 96000 stereo samples are 48000 frames.
  writer.writeFrames(samples.data(), static_cast<int64_t>(samples.size()) / channels);
  writer.finalize();
}

void rewriteFloatWavWithinTheSecond(const std::string& path, int32_t rate, int32_t channels,
                                    const std::vector<float>& samples) {
  // Taken before the write, which changes the modification time that has to be nearly restored.
  struct stat before{};
  if (::stat(path.c_str(), &before) != 0) throw std::runtime_error("cannot stat " + path);
  writeFloatWav(path, rate, channels, samples);
  struct timespec times[2] = {before.st_atim, before.st_mtim};
  // Steps back one nanosecond, or forward from zero, where stepping back would leave the second:
  // 500 becomes 499, 0 becomes 1.
  times[1].tv_nsec += times[1].tv_nsec > 0 ? -1 : 1;
  struct stat after{};
  // Size and inode are compared too, since samples of another length would give the change away by
  // size.
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0 || ::stat(path.c_str(), &after) != 0 ||
      after.st_size != before.st_size || after.st_ino != before.st_ino) {
    throw std::runtime_error("cannot rewrite " + path + " in place with its size and second");
  }
}

std::vector<float> sine(int32_t rate, int32_t channels, double seconds, double hz, double amplitude) {
  // A fractional last frame is cut off. The phase comes from the frame index, not a running sum,
  // so rounding errors do not build up over long signals.
  const auto frames = static_cast<size_t>(seconds * rate);
  std::vector<float> out(frames * static_cast<size_t>(channels));
  for (size_t i = 0; i < frames; ++i) {
    const auto v = static_cast<float>(amplitude * std::sin(2.0 * M_PI * hz * static_cast<double>(i) / rate));
    for (int32_t c = 0; c < channels; ++c) out[i * static_cast<size_t>(channels) + static_cast<size_t>(c)] = v;
  }
  return out;
}

const char* binaryPath() { return OSTREL_BINARY; }

} // namespace ku::test
