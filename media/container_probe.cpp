#include "media/container_probe.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "common/text.h"

namespace ku {
namespace {

struct FileCloser {
  void operator()(FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// Every number in both containers is big-endian.
uint64_t bigEndian(const unsigned char* p, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | p[i];
  return v;
}

double bigEndianDouble(const unsigned char* p) {
  const uint64_t bits = bigEndian(p, 8);
  double value;
  std::memcpy(&value, &bits, 8);
  return value;
}

// trunc(value + 0.5) as a rate; 0 when the value is not a usable positive rate (NaN, infinite,
// too large), which the callers then treat as a track without a rate.
int32_t roundedRate(double value) {
  const double rounded = value + 0.5;
  if (!(rounded >= 0.0 && rounded < 2147483648.0)) return 0;
  return static_cast<int32_t>(rounded);
}

// trunc(ms × rate / 1000) as a frame count; -1 (unknown) when it does not fit.
int64_t framesFromDuration(double durationMs, int32_t rate) {
  const double frames = durationMs * rate / 1000.0;
  if (!(frames >= 0.0 && frames < 9.2e18)) return -1;
  return static_cast<int64_t>(frames);
}

int64_t fileSizeOf(FILE* file) {
  if (fseeko(file, 0, SEEK_END) != 0) return -1;
  return ftello(file);
}

// ---------------------------------------------------------------------------------------------
// MP4 (ISO base media) boxes

struct Box {
  char type[5] = {};
  int64_t start = 0;
  int64_t payload = 0;
  int64_t end = 0;
};

bool readAt(FILE* file, int64_t offset, unsigned char* buffer, size_t n) {
  return offset >= 0 && fseeko(file, offset, SEEK_SET) == 0 && std::fread(buffer, 1, n, file) == n;
}

bool readBoxHeader(FILE* file, int64_t offset, int64_t limit, Box& box) {
  unsigned char header[8];
  if (offset + 8 > limit || !readAt(file, offset, header, 8)) return false;
  uint64_t length = bigEndian(header, 4);
  int64_t headerLength = 8;
  if (length == 1) {
    unsigned char large[8];
    if (!readAt(file, offset + 8, large, 8)) return false;
    length = bigEndian(large, 8);
    headerLength = 16;
  } else if (length == 0) {
    length = static_cast<uint64_t>(limit - offset);
  }
  if (length < static_cast<uint64_t>(headerLength) || length > static_cast<uint64_t>(limit - offset)) return false;
  std::memcpy(box.type, header + 4, 4);
  box.type[4] = 0;
  box.start = offset;
  box.payload = offset + headerLength;
  box.end = offset + static_cast<int64_t>(length);
  return true;
}

// The first box of the given type among the boxes from `from` to `to`. Every box is at least its
// 8-byte header long, so the scan always moves forward.
bool findBox(FILE* file, int64_t from, int64_t to, const char* type, Box& box) {
  Box candidate;
  while (from + 8 <= to) {
    if (!readBoxHeader(file, from, to, candidate)) return false;
    if (std::memcmp(candidate.type, type, 4) == 0) {
      box = candidate;
      return true;
    }
    from = candidate.end;
  }
  return false;
}

bool findPath(FILE* file, const Box& parent, std::initializer_list<const char*> types, Box& box) {
  Box current = parent;
  for (const char* type : types)
    if (!findBox(file, current.payload, current.end, type, current)) return false;
  box = current;
  return true;
}

struct HeaderTimes {
  uint64_t timescale = 0;
  uint64_t duration = 0;
};

// Timescale and duration of an mvhd or mdhd body: version 1 has 64-bit times.
HeaderTimes headerTimes(const unsigned char* body) {
  if (body[0] == 1) return {bigEndian(body + 20, 4), bigEndian(body + 24, 8)};
  return {bigEndian(body + 12, 4), bigEndian(body + 16, 4)};
}

double durationMsOf(const HeaderTimes& times) {
  return static_cast<double>(times.duration) * 1000.0 / static_cast<double>(times.timescale);
}

struct SampleEntry {
  int32_t sampleRate = 0;
  int32_t channels = 0;
  char codec[5] = {};
};

// The first box of a type among the boxes held in memory from `from` to `to` (offsets into bytes);
// its body as [body, end).
bool findInMemory(const std::vector<unsigned char>& bytes, size_t from, size_t to, const char* type, size_t& body,
                  size_t& end) {
  while (from + 8 <= to) {
    const uint64_t length = bigEndian(bytes.data() + from, 4);
    if (length < 8 || length > to - from) return false;
    if (std::memcmp(bytes.data() + from + 4, type, 4) == 0) {
      body = from + 8;
      end = from + static_cast<size_t>(length);
      return true;
    }
    from += static_cast<size_t>(length);
  }
  return false;
}

// One MPEG-4 descriptor header (tag, then a length of 1 to 4 bytes of 7 bits each).
bool readDescriptor(const std::vector<unsigned char>& bytes, size_t& at, size_t end, int& tag, size_t& length) {
  if (at >= end) return false;
  tag = bytes[at++];
  length = 0;
  for (int i = 0; i < 4; ++i) {
    if (at >= end) return false;
    const unsigned char byte = bytes[at++];
    length = (length << 7) | (byte & 0x7F);
    if ((byte & 0x80) == 0) return length <= end - at;
  }
  return false;
}

// Reads a bit field after another, most significant bit first; a read past the end sets `over`.
struct BitReader {
  const unsigned char* bytes;
  size_t size;
  size_t used = 0;
  bool over = false;
  uint32_t take(int width) {
    uint32_t value = 0;
    for (int i = 0; i < width; ++i, ++used) {
      if (used >= size * 8) {
        over = true;
        return 0;
      }
      value = (value << 1) | ((bytes[used / 8] >> (7 - used % 8)) & 1u);
    }
    return value;
  }
};

// The body of a child box of the sample entry, straight in the entry or inside a QuickTime "wave"
// box.
bool findCodecBox(const std::vector<unsigned char>& entry, size_t boxesFrom, const char* type, size_t& body,
                  size_t& end) {
  if (findInMemory(entry, boxesFrom, entry.size(), type, body, end)) return true;
  size_t waveBody = 0, waveEnd = 0;
  return findInMemory(entry, boxesFrom, entry.size(), "wave", waveBody, waveEnd) &&
         findInMemory(entry, waveBody, waveEnd, type, body, end);
}

// What a codec's own configuration says of the stream its decoder delivers; 0 where it does not
// tell.
struct CodecConfig {
  int32_t channels = 0;
  int32_t sampleRate = 0;
};

// A sampling frequency of an AudioSpecificConfig: a 4-bit index, 15 escaping to 24 bits.
int32_t aacFrequency(BitReader& bits) {
  static constexpr int32_t kRates[15] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050,
                                         16000, 12000, 11025, 8000,  7350,  0,     0};
  const uint32_t index = bits.take(4);
  return index == 15 ? static_cast<int32_t>(bits.take(24)) : kRates[index];
}

// The AudioSpecificConfig in the entry's esds box, for AAC. The sample entry's own fields say 2
// channels for most AAC whatever the stream holds, and cannot hold a rate above 65535.
CodecConfig aacConfig(const std::vector<unsigned char>& entry, size_t boxesFrom) {
  size_t body = 0, end = 0;
  if (!findCodecBox(entry, boxesFrom, "esds", body, end)) return {};
  size_t at = body + 4;  // version and flags
  int tag = 0;
  size_t length = 0;
  if (!readDescriptor(entry, at, end, tag, length) || tag != 0x03 || at + 3 > end) return {};
  const unsigned char flags = entry[at + 2];
  at += 3;                                    // ES_ID, flags
  if (flags & 0x80) at += 2;                  // depends on another stream
  if ((flags & 0x40) && at < end) at += 1 + entry[at];  // URL
  if (flags & 0x20) at += 2;                  // OCR stream
  if (!readDescriptor(entry, at, end, tag, length) || tag != 0x04 || at + 13 > end) return {};
  const unsigned char objectType = entry[at];
  if (objectType != 0x40 && (objectType < 0x66 || objectType > 0x68)) return {};  // not AAC
  at += 13;
  if (!readDescriptor(entry, at, end, tag, length) || tag != 0x05 || length < 2) return {};
  // audioObjectType (5 bits, 31 escapes to 6 more), the sampling frequency, the channel
  // configuration (4 bits); with explicit SBR (object type 5, or 29 with parametric stereo) the
  // output frequency follows.
  BitReader bits{entry.data() + at, length};
  uint32_t objectTypeBits = bits.take(5);
  if (objectTypeBits == 31) objectTypeBits = 32 + bits.take(6);
  CodecConfig config;
  config.sampleRate = aacFrequency(bits);
  const uint32_t configuration = bits.take(4);
  if (objectTypeBits == 5 || objectTypeBits == 29) config.sampleRate = aacFrequency(bits);
  if (bits.over) return {};
  static constexpr int32_t kChannels[8] = {0, 1, 2, 3, 4, 5, 6, 8};
  config.channels = configuration < 8 ? kChannels[configuration] : 0;
  // Parametric stereo makes two channels of a one-channel core.
  if (objectTypeBits == 29 && configuration == 1) config.channels = 2;
  return config;
}

// The magic cookie of an ALAC entry (its "alac" child box): version and flags, then frame length
// (4 bytes), compatible version, bit depth, three tuning bytes, channels (1), maximum run (2),
// maximum frame bytes (4), average bit rate (4) and the sample rate (4).
CodecConfig alacConfig(const std::vector<unsigned char>& entry, size_t boxesFrom) {
  size_t body = 0, end = 0;
  if (!findCodecBox(entry, boxesFrom, "alac", body, end) || end - body < 28) return {};
  CodecConfig config;
  config.channels = entry[body + 13];
  const uint64_t rate = bigEndian(entry.data() + body + 24, 4);
  config.sampleRate = rate > 0x7FFFFFFF ? 0 : static_cast<int32_t>(rate);
  return config;
}

constexpr int32_t kLargestSixteenBitRate = 65535;

// The sound description of an audio sample entry (the entry's bytes, header included).
// `mediaTimescale` is the track's mdhd timescale (0 when unknown).
bool parseSampleEntry(const std::vector<unsigned char>& entry, uint64_t mediaTimescale, SampleEntry& out) {
  if (entry.size() < 36) return false;
  std::memcpy(out.codec, entry.data() + 4, 4);
  const uint64_t version = bigEndian(entry.data() + 16, 2);
  // Where the entry's child boxes start: after the version 0 (36 bytes), 1 (52) or 2 (72) layout.
  size_t boxesFrom = 36;
  if (version == 2) {
    if (entry.size() < 52) return false;
    out.sampleRate = roundedRate(bigEndianDouble(entry.data() + 40));
    const uint64_t channels = bigEndian(entry.data() + 48, 4);
    out.channels = channels > 0x7FFFFFFF ? 0 : static_cast<int32_t>(channels);
    boxesFrom = 72;
  } else {
    out.channels = static_cast<int32_t>(bigEndian(entry.data() + 24, 2));
    out.sampleRate = static_cast<int32_t>(bigEndian(entry.data() + 32, 2));
    if (version == 1) boxesFrom = 52;
  }
  const bool aac = std::memcmp(out.codec, "mp4a", 4) == 0;
  const CodecConfig config = aac                                       ? aacConfig(entry, boxesFrom)
                             : std::memcmp(out.codec, "alac", 4) == 0 ? alacConfig(entry, boxesFrom)
                                                                      : CodecConfig{};
  // The channels reported are those the decoder delivers, so that what plays is what the
  // replies describe (a mono AAC track is not played as two copies of itself).
  if (aac && out.channels > 0 && config.channels > 0) out.channels = config.channels;
  // The 16-bit rate field of versions 0 and 1 cannot hold a rate above 65535: muxers write 0 (or
  // what is left of the rate). The codec's own configuration tells the rate then, else the media
  // timescale, which audio tracks keep at their rate.
  if (version != 2 && (out.sampleRate == 0 || config.sampleRate > kLargestSixteenBitRate)) {
    if (config.sampleRate > 0) {
      out.sampleRate = config.sampleRate;
    } else if (mediaTimescale > kLargestSixteenBitRate && mediaTimescale <= 0x7FFFFFFF) {
      out.sampleRate = static_cast<int32_t>(mediaTimescale);
    }
  }
  return out.sampleRate > 0 && out.channels > 0;
}

// The track's length in frames of `rate`: its media duration is counted in its own timescale,
// which need not be the rate. -1 when unknown or beyond 64 bits.
int64_t trackFrames(const HeaderTimes& media, int32_t rate) {
  if (media.timescale == 0) return -1;
  const unsigned __int128 frames =
      static_cast<unsigned __int128>(media.duration) * static_cast<uint64_t>(rate) / media.timescale;
  return frames > static_cast<unsigned __int128>(INT64_MAX) ? -1 : static_cast<int64_t>(frames);
}

struct Mp4Walk {
  FILE* file;
  int64_t fileSize;
  Mp4AudioInfo& info;
  bool soundSeen = false;
};

// One trak box: ignored unless its handler is "soun"; a sound track whose entry parses replaces
// what an earlier one set, so the last parsable sound track wins.
void probeTrack(Mp4Walk& walk, const Box& trak) {
  Box mdia, hdlr;
  unsigned char handler[12];
  if (!findBox(walk.file, trak.payload, trak.end, "mdia", mdia) ||
      !findBox(walk.file, mdia.payload, mdia.end, "hdlr", hdlr) ||
      !readAt(walk.file, hdlr.payload, handler, 12) || std::memcmp(handler + 8, "soun", 4) != 0)
    return;
  walk.soundSeen = true;

  // The track ID names the track for the decoder: version 1 headers have 64-bit times before it.
  uint32_t trackId = 0;
  Box tkhd;
  unsigned char trackHeader[24];
  if (findBox(walk.file, trak.payload, trak.end, "tkhd", tkhd) && readAt(walk.file, tkhd.payload, trackHeader, 24))
    trackId = static_cast<uint32_t>(bigEndian(trackHeader + (trackHeader[0] == 1 ? 20 : 12), 4));

  HeaderTimes media;
  Box mdhd;
  unsigned char mediaHeader[36];
  if (findBox(walk.file, mdia.payload, mdia.end, "mdhd", mdhd) && readAt(walk.file, mdhd.payload, mediaHeader, 36)) {
    media = headerTimes(mediaHeader);
    if (media.timescale != 0 && walk.info.durationMs <= 0.0) walk.info.durationMs = durationMsOf(media);
  }

  Box stsd;
  unsigned char description[16];
  if (!findPath(walk.file, mdia, {"minf", "stbl", "stsd"}, stsd) || !readAt(walk.file, stsd.payload, description, 16) ||
      bigEndian(description + 4, 4) == 0)
    return;
  const uint64_t entryLength = bigEndian(description + 8, 4);
  if (entryLength < 8 || entryLength > 4096 || stsd.payload + 8 + static_cast<int64_t>(entryLength) > walk.fileSize)
    return;
  std::vector<unsigned char> entry(entryLength);
  SampleEntry parsed;
  if (!readAt(walk.file, stsd.payload + 8, entry.data(), entry.size()) ||
      !parseSampleEntry(entry, media.timescale, parsed))
    return;
  walk.info.sampleRate = parsed.sampleRate;
  walk.info.channels = parsed.channels;
  copyStr(walk.info.codec, parsed.codec);
  walk.info.frames = trackFrames(media, parsed.sampleRate);
  walk.info.trackId = trackId;
  walk.info.found = true;
}

void probeMovie(Mp4Walk& walk, const Box& moov) {
  Box mvhd;
  unsigned char movieHeader[32];
  if (findBox(walk.file, moov.payload, moov.end, "mvhd", mvhd) && readAt(walk.file, mvhd.payload, movieHeader, 32)) {
    const HeaderTimes times = headerTimes(movieHeader);
    if (times.timescale != 0) walk.info.durationMs = durationMsOf(times);
  }
  Box child;
  for (int64_t offset = moov.payload; readBoxHeader(walk.file, offset, moov.end, child); offset = child.end)
    if (std::memcmp(child.type, "trak", 4) == 0) probeTrack(walk, child);
}

// ---------------------------------------------------------------------------------------------
// Matroska (EBML) elements

constexpr uint64_t kEbmlHeaderId = 0x1A45DFA3;
constexpr uint64_t kDocTypeId = 0x4282;
constexpr uint64_t kSegmentId = 0x18538067;
constexpr uint64_t kInfoId = 0x1549A966;
constexpr uint64_t kDurationId = 0x4489;
constexpr uint64_t kTimecodeScaleId = 0x2AD7B1;
constexpr uint64_t kTracksId = 0x1654AE6B;
constexpr uint64_t kTrackEntryId = 0xAE;
constexpr uint64_t kAudioId = 0xE1;
constexpr uint64_t kSamplingFrequencyId = 0xB5;
constexpr uint64_t kChannelsId = 0x9F;
constexpr uint64_t kCodecId = 0x86;
constexpr uint64_t kTrackTypeId = 0x83;
constexpr uint64_t kClusterId = 0x1F43B675;
constexpr uint64_t kAudioTrackType = 2;
// The segment walk stops at the first Cluster, and never looks beyond these bounds, so that a
// long file costs a handful of reads.
constexpr int64_t kMaxScanBytes = 64LL << 20;
constexpr int kMaxSegmentElements = 8192;

struct Reader {
  FILE* file;
  int64_t size;
};

struct Element {
  uint64_t id = 0;
  int64_t start = 0;  // offset of the element's data
  int64_t end = 0;    // offset just past it
};

// An EBML variable-length integer: the count of leading zero bits of the first byte gives the
// length. An ID keeps its length marker bit; a size has it cleared, and a size whose value bits are
// all ones means "unknown".
bool readVint(const Reader& reader, int64_t offset, bool isId, uint64_t& value, int& length, bool& unknownSize) {
  if (offset < 0 || offset >= reader.size || fseeko(reader.file, offset, SEEK_SET) != 0) return false;
  const int first = std::fgetc(reader.file);
  if (first == EOF || first == 0) return false;
  length = 1;
  while ((first & (0x80 >> (length - 1))) == 0) ++length;
  if ((isId && length > 4) || length > 8 || offset + length > reader.size) return false;
  const uint64_t valueMask = 0xFFu >> length;
  value = isId ? static_cast<uint64_t>(first) : (first & valueMask);
  bool allOnes = (first & valueMask) == valueMask;
  for (int i = 1; i < length; ++i) {
    const int byte = std::fgetc(reader.file);
    if (byte == EOF) return false;
    value = (value << 8) | static_cast<uint64_t>(byte);
    allOnes = allOnes && byte == 0xFF;
  }
  unknownSize = !isId && allOnes;
  return true;
}

// The element at `offset` inside a parent that ends at `parentEnd`; false when it cannot be read
// or passes the parent's end. An unknown size runs to the parent's end.
bool readElement(const Reader& reader, int64_t offset, int64_t parentEnd, Element& element) {
  uint64_t id = 0, size = 0;
  int idLength = 0, sizeLength = 0;
  bool unknown = false;
  if (!readVint(reader, offset, true, id, idLength, unknown) ||
      !readVint(reader, offset + idLength, false, size, sizeLength, unknown))
    return false;
  const int64_t start = offset + idLength + sizeLength;
  if (start > parentEnd) return false;
  if (!unknown && size > static_cast<uint64_t>(parentEnd - start)) return false;
  element.id = id;
  element.start = start;
  element.end = unknown ? parentEnd : start + static_cast<int64_t>(size);
  return true;
}

// Calls visit for each child of [start, end) in order until one cannot be read. An element is at
// least its ID and size bytes long, so the walk always moves forward.
template <typename Visit>
void forEachChild(const Reader& reader, int64_t start, int64_t end, Visit&& visit) {
  Element child;
  for (int64_t offset = start; offset < end && readElement(reader, offset, end, child); offset = child.end)
    visit(child);
}

bool readData(const Reader& reader, const Element& element, unsigned char* bytes) {
  const auto size = static_cast<size_t>(element.end - element.start);
  return fseeko(reader.file, element.start, SEEK_SET) == 0 && std::fread(bytes, 1, size, reader.file) == size;
}

void readString(const Reader& reader, const Element& element, std::string& text) {
  const int64_t size = element.end - element.start;
  unsigned char bytes[256];
  if (size > 256 || !readData(reader, element, bytes)) return;
  text.assign(reinterpret_cast<const char*>(bytes), static_cast<size_t>(size));
  text.resize(std::strlen(text.c_str()));
}

void readFloat(const Reader& reader, const Element& element, double& value) {
  const int64_t size = element.end - element.start;
  unsigned char bytes[8];
  if (size == 0) {
    value = 0.0;
  } else if (size == 4 && readData(reader, element, bytes)) {
    const auto bits = static_cast<uint32_t>(bigEndian(bytes, 4));
    float narrow;
    std::memcpy(&narrow, &bits, 4);
    value = narrow;
  } else if (size == 8 && readData(reader, element, bytes)) {
    value = bigEndianDouble(bytes);
  }
}

void readUnsigned(const Reader& reader, const Element& element, uint64_t& value) {
  const int64_t size = element.end - element.start;
  unsigned char bytes[8];
  if (size <= 8 && readData(reader, element, bytes)) value = bigEndian(bytes, static_cast<int>(size));
}

struct AudioTrack {
  double rate = 8000.0;
  uint64_t channels = 1;
  std::string codecId;
};

struct SegmentFacts {
  double duration = -1.0;
  uint64_t timecodeScale = 1000000;
  bool tracksSeen = false;
  bool audioRecorded = false;
  AudioTrack audio;
};

void readInfo(const Reader& reader, const Element& info, SegmentFacts& facts) {
  forEachChild(reader, info.start, info.end, [&](const Element& child) {
    if (child.id == kDurationId) {
      readFloat(reader, child, facts.duration);
    } else if (child.id == kTimecodeScaleId) {
      uint64_t scale = 0;
      readUnsigned(reader, child, scale);
      if (scale != 0) facts.timecodeScale = scale;
    }
  });
}

// The first audio TrackEntry of the file wins.
void readTracks(const Reader& reader, const Element& tracks, SegmentFacts& facts) {
  facts.tracksSeen = true;
  forEachChild(reader, tracks.start, tracks.end, [&](const Element& entry) {
    if (entry.id != kTrackEntryId) return;
    AudioTrack track;
    uint64_t type = 0;
    forEachChild(reader, entry.start, entry.end, [&](const Element& child) {
      if (child.id == kAudioId) {
        forEachChild(reader, child.start, child.end, [&](const Element& audio) {
          if (audio.id == kSamplingFrequencyId) readFloat(reader, audio, track.rate);
          else if (audio.id == kChannelsId) readUnsigned(reader, audio, track.channels);
        });
      } else if (child.id == kCodecId) {
        readString(reader, child, track.codecId);
      } else if (child.id == kTrackTypeId) {
        readUnsigned(reader, child, type);
      }
    });
    if (type == kAudioTrackType && !facts.audioRecorded) {
      facts.audio = track;
      facts.audioRecorded = true;
    }
  });
}

} // namespace

bool parseMp4AudioInfo(const std::string& path, Mp4AudioInfo& info, std::string& error) {
  FilePtr file(std::fopen(path.c_str(), "rbe"));
  if (!file) {
    error = "cannot open file";
    return false;
  }
  const int64_t size = fileSizeOf(file.get());
  if (size < 1) {
    error = "cannot read file size";
    return false;
  }
  Mp4Walk walk{file.get(), size, info};
  bool haveMovie = false;
  Box box;
  for (int64_t offset = 0; offset <= size - 8 && readBoxHeader(file.get(), offset, size, box); offset = box.end) {
    if (std::memcmp(box.type, "moov", 4) == 0) {
      probeMovie(walk, box);
      haveMovie = true;
      break;
    }
  }
  if (!haveMovie) {
    error = "MP4 container has no moov box";
    return false;
  }
  if (info.found) {
    if (info.frames < 0 && info.durationMs > 0.0) info.frames = framesFromDuration(info.durationMs, info.sampleRate);
    return true;
  }
  if (walk.soundSeen) {
    error = "MP4 container has no decodable audio sample entry";
  } else {
    info.noSoundTrack = true;
    error = "this video has no sound track";
  }
  return false;
}

int parseMatroskaAudioInfo(const std::string& path, Mp4AudioInfo& info, std::string& error) {
  FilePtr file(std::fopen(path.c_str(), "rbe"));
  if (!file) {
    error = "cannot open file";
    return kMatroskaNotMatroska;
  }
  const Reader reader{file.get(), std::max<int64_t>(fileSizeOf(file.get()), 0)};
  Element header;
  if (!readElement(reader, 0, reader.size, header) || header.id != kEbmlHeaderId) {
    error = "not a Matroska file";
    return kMatroskaNotMatroska;
  }
  std::string docType = "matroska";
  forEachChild(reader, header.start, header.end, [&](const Element& child) {
    if (child.id == kDocTypeId) readString(reader, child, docType);
  });
  if (docType != "matroska" && docType != "webm") {
    error = "an EBML file that is not Matroska or WebM (" + docType + ")";
    return kMatroskaNotMatroska;
  }
  Element segment;
  if (!readElement(reader, header.end, reader.size, segment) || segment.id != kSegmentId) {
    error = "Matroska file has no segment";
    return kMatroskaUnusable;
  }

  SegmentFacts facts;
  const int64_t bound = std::min(segment.end, kMaxScanBytes);
  Element child;
  int64_t offset = segment.start;
  for (int count = 1; offset < bound && readElement(reader, offset, segment.end, child); ++count) {
    if (child.id == kInfoId) readInfo(reader, child, facts);
    else if (child.id == kTracksId) readTracks(reader, child, facts);
    if (child.id == kClusterId || child.end >= bound || count >= kMaxSegmentElements) break;
    offset = child.end;
  }

  if (facts.duration > 0.0) info.durationMs = facts.duration * static_cast<double>(facts.timecodeScale) / 1000000.0;
  if (!facts.tracksSeen) {
    error = "Matroska file has no track list";
    return kMatroskaUnusable;
  }
  if (!facts.audioRecorded) {
    error = "this video has no sound track";
    return kMatroskaNoSoundTrack;
  }
  info.sampleRate = roundedRate(facts.audio.rate);
  info.channels = facts.audio.channels > 0x7FFFFFFF ? 0 : static_cast<int32_t>(facts.audio.channels);
  copyStr(info.codec, facts.audio.codecId);
  if (info.sampleRate <= 0 || info.channels <= 0) {
    error = "Matroska audio track has no rate or channel count";
    return kMatroskaUnusable;
  }
  info.frames = info.durationMs > 0.0 ? framesFromDuration(info.durationMs, info.sampleRate) : -1;
  info.found = true;
  return kMatroskaAudioFound;
}

} // namespace ku
