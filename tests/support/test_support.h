#pragma once
// Helpers shared by the test suites: temporary folders, running commands, small WAV fixtures.

#include <cstdint>
#include <string>
#include <vector>

namespace ku::test {

// A fresh folder under the system's temporary folder, removed with everything in it on destruction.
class TempDir {
public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return dir; }
  std::string file(const std::string& name) const { return dir + "/" + name; }

private:
  std::string dir;
};

// Runs a shell command line (for test fixtures made by ffmpeg or sox); returns its exit status.
int runShell(const std::string& command);
// Runs a command line and returns what it printed on standard output; status gets the exit code.
std::string runCapture(const std::string& command, int* status = nullptr);

// Reads a whole file into bytes; empty when it cannot be read.
std::vector<unsigned char> readFileBytes(const std::string& path);
void writeFileBytes(const std::string& path, const std::vector<unsigned char>& bytes);

// Writes a 32-bit float WAV of the given interleaved samples.
void writeFloatWav(const std::string& path, int32_t rate, int32_t channels,
                   const std::vector<float>& samples);
// Overwrites a float WAV in place (same inode) with samples of the same byte size and sets its
// modification time within the same whole second as before, one nanosecond apart: a version that
// only the nanoseconds of its modification time tell from the last.
void rewriteFloatWavWithinTheSecond(const std::string& path, int32_t rate, int32_t channels,
                                    const std::vector<float>& samples);
// A sine of `seconds` at `hz` and linear `amplitude` on every channel.
std::vector<float> sine(int32_t rate, int32_t channels, double seconds, double hz, double amplitude);

// Path of the ostrel-audio program built with the tests.
const char* binaryPath();

} // namespace ku::test
