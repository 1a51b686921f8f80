#pragma once
// Null sinks that a PulseAudio device test loads for itself on the private server (through pactl
// and the PULSE_SERVER the fixture sets), so that it may remove them again: removing a sink while
// a stream plays into it is a real device loss, and the fixture's own sinks stay as other suites
// expect them.

#include <string>

namespace ku::test {

// A null sink named "ostrel_<role>_<pid>" whose device name ("Ostrel<role><pid>") no other sink
// has, so its monitor can be told apart by name; or, given one, a device name that other sinks may
// share. Unloaded by unload() or when destroyed.
class PulseSink {
public:
  explicit PulseSink(const std::string& role, const std::string& sharedDescription = "");
  ~PulseSink();
  PulseSink(const PulseSink&) = delete;
  PulseSink& operator=(const PulseSink&) = delete;

  bool loaded() const { return !module.empty(); }
  // The name of the capture device that hears the sink.
  std::string monitor() const { return "Monitor of " + description; }
  // The id of that capture device.
  std::string monitorId() const { return name + ".monitor"; }
  void unload();

  const std::string name;         // the sink's device id
  const std::string description;  // the sink's device name

private:
  std::string module;  // the module index pactl gave; empty once unloaded
};

} // namespace ku::test
