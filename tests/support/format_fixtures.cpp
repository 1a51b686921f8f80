#include "support/format_fixtures.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

#include "support/engine_process.h"
#include "support/test_support.h"

namespace ku::test::formats {

bool ffmpeg(const std::string& args) { return runShell("ffmpeg -nostdin -v error -y " + args) == 0; }

std::vector<float> ffmpegDecode(const std::string& path, const std::string& outputArgs) {
  int status = 0;
  const std::string raw = runCapture("ffmpeg -nostdin -v error -i 'file:" + path + "' " + outputArgs + " -f f32le -", &status);
  if (status != 0) throw std::runtime_error("ffmpeg could not decode " + path);
  std::vector<float> samples(raw.size() / sizeof(float));
  if (!samples.empty()) std::memcpy(samples.data(), raw.data(), samples.size() * sizeof(float));
  return samples;
}

std::vector<float> readAll(Source& source, int64_t block) {
  const int64_t channels = source.info().channels;
  std::vector<float> out;
  std::vector<float> chunk(static_cast<size_t>(block * channels));
  for (int64_t got; (got = source.readFrames(chunk.data(), block)) > 0;)
    out.insert(out.end(), chunk.begin(), chunk.begin() + got * channels);
  return out;
}

double maxDifference(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.size() != b.size()) return std::numeric_limits<double>::infinity();
  double worst = 0.0;
  for (size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::fabs(double{a[i]} - double{b[i]}));
  return worst;
}

Bytes be(uint64_t value, int bytes) {
  Bytes out(static_cast<size_t>(bytes));
  for (int i = bytes - 1; i >= 0; --i, value >>= 8)
    out[static_cast<size_t>(i)] = static_cast<unsigned char>(value & 0xFF);
  return out;
}

Bytes text(const char* chars) { return Bytes(chars, chars + std::strlen(chars)); }

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

void writeAt(const std::string& path, int64_t offset, const Bytes& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0644);
  if (fd < 0 || pwrite(fd, bytes.data(), bytes.size(), offset) != static_cast<ssize_t>(bytes.size()))
    throw std::runtime_error("cannot write " + path);
  ::close(fd);
}

EnvOverride::EnvOverride(const char* variable, std::optional<std::string> value) : name(variable) {
  if (const char* old = std::getenv(variable)) saved = old;
  if (value) setenv(variable, value->c_str(), 1);
  else unsetenv(variable);
}

EnvOverride::~EnvOverride() {
  if (saved) setenv(name.c_str(), saved->c_str(), 1);
  else unsetenv(name.c_str());
}

std::vector<pid_t> childProcesses() { return childProcessesOf(getpid()); }

void writeScript(const std::string& path, const std::string& body) {
  {
    std::ofstream out(path);
    out << "#!/bin/sh\n" << body << "\n";
  }
  chmod(path.c_str(), 0755);
}

} // namespace ku::test::formats
