#pragma once
// Helpers for the tests of the AIFF reader, the container probes and the external decoder:
// fixtures made and decoded by ffmpeg, big-endian byte builders for hand-made files, environment
// overrides, and a look at this process's children in /proc.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "media/source.h"

namespace ku::test::formats {

using Bytes = std::vector<unsigned char>;

// Runs "ffmpeg -nostdin -v error -y " + args; true when it succeeded.
bool ffmpeg(const std::string& args);
// Decodes a file with ffmpeg to interleaved floats; outputArgs go before "-f f32le" (e.g. "-ac 2").
std::vector<float> ffmpegDecode(const std::string& path, const std::string& outputArgs = "");

// Reads a source to its end in blocks of `block` frames.
std::vector<float> readAll(Source& source, int64_t block = 4096);
// Largest absolute difference between a and b over their common length (infinite when the sizes
// differ).
double maxDifference(const std::vector<float>& a, const std::vector<float>& b);

// Big-endian numbers and concatenation for hand-made files.
Bytes be(uint64_t value, int bytes);
Bytes text(const char* chars);
Bytes cat(std::initializer_list<Bytes> parts);
// Writes bytes at an offset of a file, creating it and leaving any gap sparse.
void writeAt(const std::string& path, int64_t offset, const Bytes& bytes);

// Sets (or, with nullopt, unsets) an environment variable for the life of the object.
class EnvOverride {
public:
  EnvOverride(const char* name, std::optional<std::string> value);
  ~EnvOverride();
  EnvOverride(const EnvOverride&) = delete;
  EnvOverride& operator=(const EnvOverride&) = delete;

private:
  std::string name;
  std::optional<std::string> saved;
};

// Processes whose parent is this process, zombies included.
std::vector<pid_t> childProcesses();

// Writes an executable shell script.
void writeScript(const std::string& path, const std::string& body);

} // namespace ku::test::formats
