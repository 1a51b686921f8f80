/*
 * Creates a PulseAudio null sink by running pactl and removes it the same way. The module index
 * stays empty when loading fails, so callers must check loaded().
 */
#include "support/pulse_sinks.h"

#include <unistd.h>

#include "support/test_support.h"

namespace ku::test {

PulseSink::PulseSink(const std::string& role, const std::string& sharedDescription)
    : name("ostrel_" + role + "_" + std::to_string(getpid())),
      description(sharedDescription.empty() ? "Ostrel" + role + std::to_string(getpid()) : sharedDescription) {
  int status = -1;
  const std::string index = runCapture("pactl load-module module-null-sink sink_name=" + name +
                                           " sink_properties=device.description=" + description,
                                       &status);
  if (status == 0) module = index.substr(0, index.find_first_of("\r\n"));
}

PulseSink::~PulseSink() { unload(); }

void PulseSink::unload() {
  if (!loaded()) return;
  runShell("pactl unload-module " + module);
  // Clearing the index makes a later unload, including the destructor's, do nothing.
  module.clear();
}

} // namespace ku::test
