#pragma once
// MP4/M4A and Matroska/WebM sources: the platform reader where there is one, else the external
// decoder process.

#include <memory>
#include <string>

#include "media/source.h"

namespace ku {

std::unique_ptr<Source> openM4aSource(const std::string& path, std::string& error, SourceError* kind);
std::unique_ptr<Source> openMatroskaSource(const std::string& path, std::string& error, SourceError* kind);

} // namespace ku
