#include "media/external_decoder.h"

namespace ku {

// Not built yet: the container probes and the external decoder come later.
std::unique_ptr<Source> openM4aSource(const std::string&, std::string& error, SourceError* kind) {
  error = "MP4 files are not supported yet";
  if (kind != nullptr) *kind = kSourceErrorDecoder;
  return nullptr;
}

std::unique_ptr<Source> openMatroskaSource(const std::string&, std::string& error, SourceError* kind) {
  error = "Matroska files are not supported yet";
  if (kind != nullptr) *kind = kSourceErrorDecoder;
  return nullptr;
}

} // namespace ku
