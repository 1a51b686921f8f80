#include "media/aiff_source.h"

namespace ku {

std::unique_ptr<Source> openAiffSource(const std::string&, std::string& error, SourceError* kind) {
  // The AIFF reader is not built yet.
  error = "AIFF files are not supported yet";
  if (kind != nullptr) *kind = kSourceErrorOpen;
  return nullptr;
}

} // namespace ku
