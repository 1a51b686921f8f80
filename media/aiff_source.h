#pragma once
// Reader of AIFF and AIFF-C files.

#include <memory>
#include <string>

#include "media/source.h"

namespace ku {

// Opens an AIFF or AIFF-C file (the caller has seen "FORM" and "AIFF"/"AIFC"); null with error set
// on failure.
std::unique_ptr<Source> openAiffSource(const std::string& path, std::string& error, SourceError* kind);

} // namespace ku
