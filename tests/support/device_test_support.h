#pragma once
// Helpers of the device tests (tests/**/*_device_test.cpp): the private sound servers that CTest
// starts for them (tests/device_fixtures.cmake), private JACK servers of a test's own, and a
// recorder of engine events. A program that links them waits, after its last test, for the device
// layer's closes still running (a bounded wait), so that none runs while the process exits or
// checks its memory.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "engine/mixer/command.h"
#include "support/test_support.h"

typedef struct _jack_client jack_client_t;

namespace ku {
class Engine;
}

namespace ku::test {

enum class SoundServer { Jack, PulseAudio };

// Call from a test's SetUp: when the fixture's server of that kind is not running, the test is
// skipped with the reason, or fails with it under CI=true. Check IsSkipped() / HasFatalFailure()
// after it before doing more.
void requireSoundServer(SoundServer server);
// What requireSoundServer does with a reason: fail under CI=true, else skip.
void skipOrFail(const std::string& why);

// A JACK server of the test's own (for killing it), through the fixture's script. `start` waits
// until it accepts clients and returns false with the script's reason when it does not.
bool startJackServer(const std::string& name, std::string& why);
void killJackServer(const std::string& name);   // at once, as a crash would
void stopJackServer(const std::string& name);
// Sends SIGSTOP (`frozen`) or SIGCONT to a JACK server of the test's own: a frozen server is a hung
// driver as its clients see it.
void freezeJackServer(const std::string& name, bool frozen);

// A PulseAudio server of the test's own, in a folder of its own (its two null sinks are the
// fixture's). Killed at once by kill(), as a crash would; start() again brings it back at the same
// address. Stopped when destroyed.
class PulseServer {
public:
  explicit PulseServer(const std::string& role);
  ~PulseServer();
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

  // False with the script's reason when it does not accept clients. With `logStreams` the server
  // logs what it tells each stream (its underruns among it): see log().
  bool start(std::string& why, bool logStreams = false);
  // What the server has logged so far.
  std::string log() const;
  void kill();
  // SIGSTOP (`frozen`) or SIGCONT: a frozen server is a hung server as its clients see it.
  void freeze(bool frozen);
  // The PULSE_SERVER value of its clients.
  std::string address() const { return "unix:" + dir + "/pulse/pulse/native"; }

private:
  std::string dir;
};

// Polls `done` every 10 ms until it holds or `timeoutMs` passed; returns its last value.
bool waitUntil(const std::function<bool()>& done, double timeoutMs);

// Sets environment variables for a while; restores them when destroyed.
class ScopedEnv {
public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv();
  void set(const char* name, const std::string& value);

private:
  struct Saved {
    std::string name;
    bool had;
    std::string value;
  };
  std::vector<Saved> saved;
};

// A test on the fixture's PulseAudio server that must find it first: JACK clients are pointed at a
// server that does not exist while the test runs, so that what takes the first of JACK, PulseAudio
// and ALSA that connects (live inputs, the timecode listener) takes PulseAudio. Skips (or fails)
// as requireSoundServer does when the server is not running.
class PulseFirstTest : public ::testing::Test {
protected:
  void SetUp() override;

  ScopedEnv env;
};

// A private ALSA configuration whose default device is the PulseAudio plugin, aimed at the
// fixture's server through PULSE_SERVER (the machine has no sound card): ALSA_CONFIG_PATH points
// at it while this lives. Given a PulseAudio sink, it also has a device kSinkDevice that plays
// into that sink.
class AlsaOnPulse {
public:
  static constexpr const char* kSinkDevice = "ostrel_sink";

  explicit AlsaOnPulse(const std::string& sink = "");
  AlsaOnPulse(const AlsaOnPulse&) = delete;
  AlsaOnPulse& operator=(const AlsaOnPulse&) = delete;

private:
  TempDir dir;
  ScopedEnv env;
};

// A plain JACK client of the test's own beside the engine, on the server named (empty: the default
// one). With `inputPorts` it owns that many terminal input ports ("in_1", ...): to the engine, a
// playback device of its own. It counts the xruns its server reports to its clients. Close it
// while its server runs: a frozen server would hold the close.
class JackTestClient {
public:
  JackTestClient(const char* name, const std::string& server, int inputPorts);
  ~JackTestClient();
  JackTestClient(const JackTestClient&) = delete;
  JackTestClient& operator=(const JackTestClient&) = delete;

  bool ready() const { return active; }
  int xruns() const { return xrunsReported.load(); }

private:
  static int countXrun(void* arg);

  jack_client_t* client = nullptr;
  bool active = false;
  std::atomic<int> xrunsReported{0};
};

// A cue "sentinel" prepared on an engine that loops without end once started: whether a run of it
// is listed tells whether the engine stopped its voices since.
class SentinelCue {
public:
  explicit SentinelCue(Engine& engine);

  // Starts a run and waits until progress lists it (a test failure when it does not).
  void start();
  // Whether progress lists a run of it now.
  bool listed() const;

private:
  Engine& engine;
  TempDir dir;
};

// Collects the events an engine sends to its event callback (any thread).
class EventRecorder {
public:
  std::function<void(const Event&)> callback();
  // Waits up to `timeoutMs` for an event of that type and code; true when one arrived.
  bool waitFor(EventType type, const std::string& code, double timeoutMs);
  std::vector<Event> events();

private:
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<Event> received;
};

} // namespace ku::test
