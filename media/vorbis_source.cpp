#include "media/vorbis_source.h"

#include <algorithm>
#include <climits>
#include <cstdio>

#include <vorbis/vorbisfile.h>

namespace ku {
namespace {

// The library reads the file only through these, so every byte goes through our own stream (64-bit
// offsets: files above 2 GiB seek correctly).
size_t onRead(void* buffer, size_t size, size_t count, void* file) {
  return std::fread(buffer, size, count, static_cast<std::FILE*>(file));
}
int onSeek(void* file, ogg_int64_t offset, int whence) {
  return fseeko(static_cast<std::FILE*>(file), static_cast<off_t>(offset), whence);
}
long onTell(void* file) { return static_cast<long>(ftello(static_cast<std::FILE*>(file))); }

// Which Vorbis channel feeds each output channel, so that 3 to 8 channels come out in WAV order
// (front left, front right, centre, LFE, back, side) like the files of every other reader. Vorbis
// orders them front left, centre, front right, surrounds, LFE last.
constexpr int kChannelOrder[8][8] = {
    {0},
    {0, 1},
    {0, 2, 1},
    {0, 1, 2, 3},
    {0, 2, 1, 3, 4},
    {0, 2, 1, 5, 3, 4},
    {0, 2, 1, 6, 5, 3, 4},
    {0, 2, 1, 7, 5, 6, 3, 4},
};

int vorbisChannelFor(int output, int channels) {
  return channels <= 8 ? kChannelOrder[channels - 1][output] : output;
}

void refuse(std::string& error, int code) {
  char text[64];
  std::snprintf(text, sizeof text, "not a readable Ogg Vorbis file (error %d)", code);
  error = text;
}

} // namespace

std::unique_ptr<Source> VorbisSource::open(const std::string& path, std::string& error) {
  std::unique_ptr<VorbisSource> source(new VorbisSource);
  source->file = std::fopen(path.c_str(), "rbe");
  if (source->file == nullptr) {
    refuse(error, OV_EREAD);
    return nullptr;
  }
  // No close callback: the destructor closes the stream itself, also when opening failed.
  const ov_callbacks callbacks{onRead, onSeek, nullptr, onTell};
  auto* vorbis = new OggVorbis_File{};
  const int code = ov_open_callbacks(source->file, vorbis, nullptr, 0, callbacks);
  if (code != 0) {
    delete vorbis;  // a failed open has already released everything it took
    refuse(error, code);
    return nullptr;
  }
  source->vorbis = vorbis;
  const vorbis_info* first = ov_info(vorbis, 0);
  if (first == nullptr) {
    refuse(error, OV_EBADHEADER);
    return nullptr;
  }
  SourceInfo& info = source->sourceInfo;
  info.format = kFormatOgg;
  info.sampleRate = static_cast<int32_t>(std::min<long>(first->rate, INT32_MAX));
  info.channels = first->channels;
  info.seekable = true;

  // The length is that of the leading links that share the first one's format.
  const long links = ov_streams(vorbis);
  int64_t frames = 0;
  int32_t playable = 0;
  for (long link = 0; link < links; ++link) {
    const vorbis_info* next = ov_info(vorbis, static_cast<int>(link));
    if (next == nullptr || next->rate != first->rate || next->channels != first->channels) break;
    const ogg_int64_t length = ov_pcm_total(vorbis, static_cast<int>(link));
    if (length < 0) {
      frames = -1;
      break;
    }
    frames += length;
    ++playable;
  }
  source->playableLinks = std::max(playable, 1);
  // With more than one link the library leaves its decoder on the last link it scanned, which
  // would skip the first links' audio: start over at the first frame.
  if (links > 1 && ov_pcm_seek(vorbis, 0) != 0) {
    refuse(error, OV_EBADLINK);
    return nullptr;
  }
  info.frames = frames > 0 ? frames : -1;
  return source;
}

VorbisSource::~VorbisSource() {
  if (vorbis != nullptr) {
    ov_clear(vorbis);
    delete vorbis;
  }
  if (file != nullptr) std::fclose(file);
}

int64_t VorbisSource::readFrames(float* out, int64_t frames) {
  const int channels = sourceInfo.channels;
  if (vorbis == nullptr || ended || frames <= 0 || channels < 1) return 0;
  int64_t done = 0;
  while (done < frames) {
    float** planes = nullptr;
    int link = 0;
    const long got = ov_read_float(vorbis, &planes, static_cast<int>(std::min<int64_t>(frames - done, INT_MAX)), &link);
    if (got == OV_HOLE) continue;  // a gap in the data: the library resynchronises on the next page
    if (got <= 0) break;           // the end, or a stream it cannot read on
    if (link >= playableLinks) {
      // A link of another rate or channel count: its frames would not fit what this source reports.
      ended = true;
      break;
    }
    float* at = out + done * channels;
    for (long i = 0; i < got; ++i) {
      for (int c = 0; c < channels; ++c) *at++ = planes[vorbisChannelFor(c, channels)][i];
    }
    done += got;
  }
  return done;
}

bool VorbisSource::seekToFrame(int64_t frame) {
  if (vorbis == nullptr || frame < 0) return false;
  if (sourceInfo.frames >= 0 && frame > sourceInfo.frames) return false;
  if (ov_pcm_seek(vorbis, static_cast<ogg_int64_t>(frame)) != 0) return false;
  ended = false;
  return true;
}

} // namespace ku
