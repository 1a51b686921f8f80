#pragma once
// Reader of AIFF and AIFF-C files: uncompressed PCM of 8, 16, 24 or 32 bits in either byte order,
// and 32- or 64-bit IEEE floats. Opening walks the chunks once and reads only the few bytes it
// needs of each, so even a multi-gigabyte file opens in constant memory; samples are then read in
// loads of up to 8192 frames.

#include <memory>
#include <string>

#include "media/source.h"

namespace ku {

// Opens an AIFF or AIFF-C file (the caller has seen "FORM" and "AIFF"/"AIFC"). On failure returns
// null with one sentence in error; every failure is a decoder-level one, so kind (when given) is
// left at 0. The rate may come out as 0 for a file whose rate rounds to nothing or does not fit:
// openSource refuses that. Any thread; blocks on file I/O.
std::unique_ptr<Source> openAiffSource(const std::string& path, std::string& error, SourceError* kind);

} // namespace ku
