#include "common/wav_writer.h"

#include <cerrno>
#include <cstring>

#include <unistd.h>

namespace ku {
namespace {

constexpr uint32_t kUnknownSize = 0xFFFFFFFFu;
constexpr int64_t kMaxPatchableSamples = 0x3FFFFFC0;

void putLe16(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}

void putLe32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

bool writeLe32At(std::FILE* f, long offset, uint32_t v) {
  unsigned char b[4];
  putLe32(b, v);
  return std::fseek(f, offset, SEEK_SET) == 0 && std::fwrite(b, 1, 4, f) == 4;
}

} // namespace

bool WavWriter::open(const std::string& path, int32_t rate, int32_t chans, std::string& error) {
  if (rate <= 0 || chans <= 0 || chans > 64) {
    error = "invalid WAV format";
    return false;
  }
  std::FILE* f = std::fopen(path.c_str(), "wb+e");
  if (f == nullptr) {
    error = "cannot create " + path;
    return false;
  }
  // Unbuffered: a write that fails fails at once, so the frame count (and with it the header)
  // never includes audio that was only ever held in a buffer.
  std::setvbuf(f, nullptr, _IONBF, 0);
  sampleRate = rate;
  channels = chans;
  frames = 0;

  unsigned char h[44];
  std::memcpy(h, "RIFF", 4);
  putLe32(h + 4, kUnknownSize);
  std::memcpy(h + 8, "WAVEfmt ", 8);
  putLe32(h + 16, 16);
  putLe16(h + 20, 3);
  putLe16(h + 22, static_cast<uint32_t>(chans));
  putLe32(h + 24, static_cast<uint32_t>(rate));
  putLe32(h + 28, static_cast<uint32_t>(rate) * static_cast<uint32_t>(chans) * 4u);
  putLe16(h + 32, static_cast<uint32_t>(chans) * 4u);
  putLe16(h + 34, 32);
  std::memcpy(h + 36, "data", 4);
  putLe32(h + 40, kUnknownSize);
  if (std::fwrite(h, 1, sizeof h, f) != sizeof h) {
    std::fclose(f);
    error = "cannot write WAV header";
    return false;
  }
  file = f;
  return true;
}

bool WavWriter::writeFrames(const float* data, int64_t count) {
  if (file == nullptr) return false;
  if (count <= 0) return true;
  const auto samples = static_cast<size_t>(count) * static_cast<size_t>(channels);
  if (std::fwrite(data, sizeof(float), samples, file) != samples) {
    // Cut off whatever part of the block did reach the file (a full disk takes a block only in
    // part): the data then ends on a whole frame and the header counts exactly what it holds.
    const int code = errno;
    std::clearerr(file);
    const auto end = static_cast<off_t>(44 + frames * channels * 4);
    const int cut = ::ftruncate(::fileno(file), end);  // if it fails, the header still counts
    (void)cut;                                         // only the whole frames before `end`
    fseeko(file, end, SEEK_SET);
    errno = code;  // the caller may say why
    return false;
  }
  frames += count;
  return true;
}

void WavWriter::patchHeader() {
  if (file == nullptr) return;
  const int64_t samples = static_cast<int64_t>(channels) * frames;
  if (samples > kMaxPatchableSamples) return;
  const long here = std::ftell(file);
  const auto dataBytes = static_cast<uint32_t>(samples * 4);
  writeLe32At(file, 4, 36u + dataBytes);
  writeLe32At(file, 40, dataBytes);
  std::fseek(file, here, SEEK_SET);
}

void WavWriter::finalize() {
  if (file == nullptr) return;
  patchHeader();
  std::fflush(file);
  std::fclose(file);
  file = nullptr;
}

} // namespace ku
