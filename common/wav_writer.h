#pragma once
// Writer of 32-bit float WAV files (offline render, capture tee, test-output tees).
// The header is written with both sizes 0xFFFFFFFF so that a file cut short by a crash still
// reads to its end; patchHeader() fixes the sizes while they fit 32 bits. One thread at a time.
// Writes go to the file unbuffered: writeFrames() is true only when the whole block is in the
// file, and after a failure the file is cut back to the frames counted before it.

#include <cstdint>
#include <cstdio>
#include <string>

namespace ku {

class WavWriter {
public:
  WavWriter() = default;
  WavWriter(const WavWriter&) = delete;
  WavWriter& operator=(const WavWriter&) = delete;

  bool open(const std::string& path, int32_t sampleRate, int32_t channels, std::string& error);
  bool writeFrames(const float* data, int64_t frames);
  void patchHeader();
  void finalize();

  bool isOpen() const { return file != nullptr; }
  int64_t frameCount() const { return frames; }
  int32_t channelCount() const { return channels; }

private:
  std::FILE* file = nullptr;
  int32_t sampleRate = 0;
  int32_t channels = 0;
  int64_t frames = 0;
};

} // namespace ku
