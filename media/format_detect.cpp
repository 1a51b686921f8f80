/*
 * Compares fixed signatures with the start of a file and returns at the first hit, so the loose
 * two-byte MP3 sync test sees only what the others let through.
 */
#include "media/format_detect.h"

#include <cstring>

namespace ku {
namespace {

constexpr unsigned char kWave64Guid[16] = {0x72, 0x69, 0x66, 0x66, 0x2E, 0x91, 0xCF, 0x11,
                                           0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00};
constexpr const char* kMp4Boxes[] = {"ftyp", "moov", "mdat", "free", "skip", "wide", "pnot"};
constexpr unsigned char kEbmlMagic[4] = {0x1A, 0x45, 0xDF, 0xA3};

bool tagAt(const unsigned char* header, std::size_t offset, const char* tag) {
  return std::memcmp(header + offset, tag, 4) == 0;
}

} // namespace

Format detectFormat(const unsigned char* header, std::size_t size) {
  // The Wave64 comparison reads all 16 bytes, so this one check keeps every later read in bounds.
  if (header == nullptr || size < 16) return kFormatUnknown;
  if ((tagAt(header, 0, "RIFF") || tagAt(header, 0, "RF64")) && tagAt(header, 8, "WAVE")) {
    return kFormatWav;
  }
  if (std::memcmp(header, kWave64Guid, sizeof kWave64Guid) == 0) return kFormatWav;
  if (tagAt(header, 0, "fLaC")) return kFormatFlac;
  if (tagAt(header, 0, "OggS")) return kFormatOgg;
  // A FORM file of another form type is not refused here: it goes on to the later tests.
  if (tagAt(header, 0, "FORM") && (tagAt(header, 8, "AIFF") || tagAt(header, 8, "AIFC"))) {
    return kFormatAiff;
  }
  // An MP4 box starts with its 4-byte size, so the tag sits at offset 4.
  for (const char* box : kMp4Boxes) {
    if (tagAt(header, 4, box)) return kFormatM4a;
  }
  if (std::memcmp(header, kEbmlMagic, sizeof kEbmlMagic) == 0) return kFormatMatroska;
  // A frame sync is eleven set bits: FF FB passes, FF D8 fails because D8 is below E0.
  if (std::memcmp(header, "ID3", 3) == 0 || (header[0] == 0xFF && header[1] >= 0xE0)) {
    return kFormatMp3;
  }
  return kFormatUnknown;
}

} // namespace ku
