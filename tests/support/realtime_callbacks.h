#pragma once
// The real-time check (support/realtime_check.h) around the sound servers' callbacks into our
// device layer, for the device tests. Linked into the device test program only, realtime_callbacks.cpp
// stands in for the client libraries' registration calls and marks each callback as the server
// runs it:
//  - JACK: the process callback (jack_set_process_callback), whole;
//  - PulseAudio: the stream write and read callbacks (pa_stream_set_write_callback and
//    pa_stream_set_read_callback), whole;
//  - ALSA: the stream thread's cycle, from the return of its wait for the device (snd_pcm_wait)
//    to its next wait; the wait itself is the thread's sleep between periods.
// Inside a callback, what the client library's own entry points do (jack_port_get_buffer,
// pa_stream_begin_write, pa_stream_write, snd_pcm_writei, ...) is counted apart from the rest, per
// entry point, so that a test can allow a library its own calls by name without allowing them to
// our code; libraryAllowances() lists what each entry point may do there, and why. Callbacks are
// checked only while a `CallbackCheck` is armed; otherwise every stand-in only passes the call on.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/realtime_check.h"

namespace ku::test {

enum class CheckedCallback : int32_t { jack, pulseWrite, pulseRead, alsaCycle };
inline constexpr int32_t kCheckedCallbackKinds = 4;

// What the library's entry point `function` did inside the checked callbacks, over `calls` calls.
struct LibraryCallsDTO {
  std::string function;
  int64_t calls = 0;
  RealTimeReportDTO report;
};

// What the checked callbacks of one kind did since the check was armed.
struct CallbackReportDTO {
  int64_t callbacks = 0;
  RealTimeReportDTO ours;                // everything outside the library's entry points
  std::vector<LibraryCallsDTO> library;  // the entry points called, in the order of their list
};

// Arms the check: callbacks registered and cycles begun from now on are checked until it is
// destroyed. One at a time; control threads.
class CallbackCheck {
public:
  CallbackCheck();
  ~CallbackCheck();
  CallbackCheck(const CallbackCheck&) = delete;
  CallbackCheck& operator=(const CallbackCheck&) = delete;

  // Any thread: what the callbacks of that kind did so far.
  CallbackReportDTO report(CheckedCallback kind) const;
};

// A call a client library's entry point may make inside our callbacks, and why that is the
// library's own business. `perStart`: at most that many of them each time a stream starts (its
// first start, and its restart after each xrun); 0: any number.
struct LibraryAllowanceDTO {
  const char* function;
  std::vector<std::string_view> calls;
  int64_t perStart;
  const char* why;
};

// Every allowance, by the entry point it belongs to. JACK's entry points have none.
const std::vector<LibraryAllowanceDTO>& libraryAllowances();

// Fails the test when the checked callbacks of `kinds` made any call outside the library's entry
// points but those of `oursAllowed` (each at most once a callback), or any call inside them that
// libraryAllowances() does not allow. `streamStarts`: how often the streams started, restarts
// after xruns included.
void expectCallbacksRealTimeSafe(const CallbackCheck& check, const std::vector<CheckedCallback>& kinds,
                                 int64_t streamStarts, const std::vector<std::string_view>& oursAllowed = {});

} // namespace ku::test
