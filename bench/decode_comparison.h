#pragma once
// What the decode benchmarks share: a folder of input files made for one run, and ffmpeg's decode
// of a file timed as a whole process with its start-up taken off, so that it counts the same work
// as our in-process decode.

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>

#include "media/source.h"

namespace bench {

// Our whole decode of a file, as the decoded cache makes it: open, then read into a buffer sized
// from the announced length.
inline bool decodeWholeFile(const std::string& path, ku::SampleVector& samples, ku::SourceInfo& info,
                            std::string& error) {
  std::unique_ptr<ku::Source> source = ku::openSource(path, error, nullptr);
  return source != nullptr && ku::decodeSource(*source, samples, info, error);
}

inline double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A fresh temporary folder named for the benchmark and this process, removed with everything in it
// when the object goes.
class FixtureFolder {
public:
  explicit FixtureFolder(const std::string& name)
      : dir(std::filesystem::temp_directory_path() / ("ostrel-" + name + "-" + std::to_string(::getpid()))) {
    std::filesystem::create_directories(dir);
  }
  ~FixtureFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
  FixtureFolder(const FixtureFolder&) = delete;
  FixtureFolder& operator=(const FixtureFolder&) = delete;

  std::string path(const std::string& file) const { return (dir / file).string(); }

  // Writes `file` with ffmpeg from `arguments` (inputs, filters and codec options); throws when
  // ffmpeg fails.
  void encode(const std::string& file, const std::string& arguments) const {
    const std::string command = "ffmpeg -nostdin -v error -y " + arguments + " '" + path(file) + "'";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("ffmpeg failed: " + command);
  }

private:
  std::filesystem::path dir;
};

// ffmpeg decoding `path` to 32-bit float into /dev/null, and the same for `shortPath` (a 0.1-second
// file of the same format: ffmpeg's start-up), each as a whole process; the two times are added to
// `whole` and `startup`. False when ffmpeg fails.
inline bool timeFfmpegDecode(const std::string& path, const std::string& shortPath, double& whole,
                             double& startup) {
  for (const std::string* file : {&shortPath, &path}) {
    const std::string command = "ffmpeg -nostdin -v error -i '" + *file + "' -f f32le -y /dev/null";
    const auto start = std::chrono::steady_clock::now();
    if (std::system(command.c_str()) != 0) return false;
    (file == &path ? whole : startup) += secondsSince(start);
  }
  return true;
}

} // namespace bench
