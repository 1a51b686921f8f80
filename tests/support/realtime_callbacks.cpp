// Stand-ins for the client libraries' entry points that realtime_callbacks.h names. This object is
// linked into the device test program whole, so our device layer calls these instead of the
// libraries' (a library loaded later, such as an ALSA plugin, still calls the library's own).
#include "support/realtime_callbacks.h"

#include <alsa/asoundlib.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <jack/jack.h>
#include <pulse/stream.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <string>

namespace ku::test {
namespace {

// The library entry points a callback may call, counted apart.
enum Library : int32_t {
  kJackPortGetBuffer,
  kPaStreamBeginWrite,
  kPaStreamWrite,
  kPaStreamCancelWrite,
  kPaStreamReadableSize,
  kPaStreamPeek,
  kPaStreamDrop,
  kSndPcmAvailUpdate,
  kSndPcmWritei,
  kSndPcmReadi,
  kSndPcmPrepare,
  kSndPcmResume,
  kSndPcmStart,
  // Sizes the tables indexed by this enumeration, so it must stay last.
  kLibraryCount
};
// Listed in the enumeration's order, since the enumerator is the index: kPaStreamPeek is 5 and
// selects the sixth name. A new entry needs its name at the same position, or its calls are
// forwarded to another function.
constexpr const char* kLibraryNames[kLibraryCount] = {
    "jack_port_get_buffer", "pa_stream_begin_write", "pa_stream_write", "pa_stream_cancel_write",
    "pa_stream_readable_size", "pa_stream_peek", "pa_stream_drop", "snd_pcm_avail_update",
    "snd_pcm_writei", "snd_pcm_readi", "snd_pcm_prepare", "snd_pcm_resume", "snd_pcm_start"};

// The registration and wait calls whose stand-ins mark the callbacks.
enum Seam : int32_t {
  kJackSetProcessCallback,
  kPaStreamSetWriteCallback,
  kPaStreamSetReadCallback,
  kSndPcmWait,
  kSeamCount
};
constexpr const char* kSeamNames[kSeamCount] = {"jack_set_process_callback", "pa_stream_set_write_callback",
                                                "pa_stream_set_read_callback", "snd_pcm_wait"};

// The library's own definitions, looked up when the program starts.
std::array<void*, kLibraryCount> g_library{};
std::array<void*, kSeamCount> g_seams{};

__attribute__((constructor)) void resolveLibraries() {
  for (int32_t i = 0; i < kLibraryCount; ++i) g_library[i] = dlsym(RTLD_NEXT, kLibraryNames[i]);
  for (int32_t i = 0; i < kSeamCount; ++i) g_seams[i] = dlsym(RTLD_NEXT, kSeamNames[i]);
}

// Fn must be the exact signature of the looked-up function, as the cast cannot check it.
template <typename Fn>
Fn real(void* address) {
  if (address == nullptr) std::abort();  // the program does not link the library
  return reinterpret_cast<Fn>(address);
}

// A report that device threads add to without a lock.
struct SharedReport {
  std::array<std::atomic<int64_t>, kRealTimeCallKinds> counts{};
  std::array<std::atomic<int64_t>, kRealTimeCallNames> byCall{};

  // Zero counts are skipped, so a callback that made no recorded calls writes to no shared
  // counter.
  void add(const RealTimeReportDTO& report) {
    for (size_t k = 0; k < counts.size(); ++k) {
      if (report.counts[k] != 0) counts[k].fetch_add(report.counts[k], std::memory_order_relaxed);
    }
    for (size_t c = 0; c < byCall.size(); ++c) {
      if (report.byCall[c] != 0) byCall[c].fetch_add(report.byCall[c], std::memory_order_relaxed);
    }
  }
  // The counters are loaded one by one, so a read taken while a device thread is adding may hold
  // only part of that addition.
  RealTimeReportDTO read() const {
    RealTimeReportDTO report;
    for (size_t k = 0; k < counts.size(); ++k) report.counts[k] = counts[k].load(std::memory_order_relaxed);
    for (size_t c = 0; c < byCall.size(); ++c) report.byCall[c] = byCall[c].load(std::memory_order_relaxed);
    return report;
  }
  void clear() {
    for (auto& c : counts) c.store(0, std::memory_order_relaxed);
    for (auto& c : byCall) c.store(0, std::memory_order_relaxed);
  }
};

// What the callbacks of one kind did.
struct Tally {
  std::atomic<int64_t> callbacks{0};
  // Calls made by our own callback code, with those made inside the library entry points already
  // taken out; these are kept per entry point in the library array.
  SharedReport ours;
  std::array<std::atomic<int64_t>, kLibraryCount> libraryCalls{};
  std::array<SharedReport, kLibraryCount> library;

  void clear() {
    callbacks.store(0, std::memory_order_relaxed);
    ours.clear();
    for (auto& c : libraryCalls) c.store(0, std::memory_order_relaxed);
    for (SharedReport& r : library) r.clear();
  }
};

std::array<Tally, kCheckedCallbackKinds> g_tallies;
// Tested both when a callback is registered and each time a wrapped callback runs, because a
// registration outlives the check that was armed when it was made.
std::atomic<bool> g_armed{false};

// The calling thread's checked callback, if it is in one.
thread_local bool t_inCallback = false;
// Holds a meaningful kind only while t_inCallback is true.
thread_local CheckedCallback t_kind = CheckedCallback::jack;
// Above zero while a library entry point is running, so that entry points it calls in turn are
// passed through uncounted.
thread_local int32_t t_libraryDepth = 0;
// What the library entry points did so far in the current callback; endCallback subtracts it from
// the total.
thread_local RealTimeReportDTO t_librarySum;

// Resets the thread's state first and starts the recording last, so that this bookkeeping stays
// out of the recorded calls.
void beginCallback(CheckedCallback kind) {
  t_kind = kind;
  t_librarySum = RealTimeReportDTO{};
  t_inCallback = true;
  beginRealTime();
}

// The recording covers the whole callback, library included. If it saw five malloc calls and three
// happened inside library entry points, the subtraction leaves two as ours. The recording ends
// before the shared tallies are touched.
void endCallback() {
  RealTimeReportDTO ours = endRealTime();
  t_inCallback = false;
  ours -= t_librarySum;
  Tally& tally = g_tallies[static_cast<size_t>(t_kind)];
  tally.ours.add(ours);
  // The release increment comes after the other counts and pairs with the acquire load in
  // report(): a reader that sees this callback counted also sees what it did.
  tally.callbacks.fetch_add(1, std::memory_order_release);
}

// Passes a call on to the library; inside a checked callback, what it did is counted as the
// library's (a library entry point the library calls itself counts with the outer one).
template <typename Fn, typename... Args>
auto throughLibrary(Library entry, Args... args) {
  const Fn call = real<Fn>(g_library[entry]);
  // Outside a checked callback, or nested in another entry point, the call is only forwarded.
  if (!t_inCallback || t_libraryDepth > 0) return call(args...);
  ++t_libraryDepth;
  // The thread's running totals before and after the call give the library's share by difference.
  // That share goes both to the callback's sum, to be subtracted from ours, and to this entry
  // point's own report.
  const RealTimeReportDTO before = realTimeSoFar();
  auto result = call(args...);
  RealTimeReportDTO during = realTimeSoFar();
  --t_libraryDepth;
  during -= before;
  t_librarySum += during;
  Tally& tally = g_tallies[static_cast<size_t>(t_kind)];
  tally.libraryCalls[entry].fetch_add(1, std::memory_order_relaxed);
  tally.library[entry].add(during);
  return result;
}

// A callback registered while the check was armed, with what the library is to call instead.
// Never freed: a server may call a client's callback until the client is closed, which the device
// layer leaves to its closer thread.
struct Registration {
  CheckedCallback kind = CheckedCallback::jack;
  JackProcessCallback process = nullptr;
  pa_stream_request_cb_t request = nullptr;
  void* user = nullptr;
};
constexpr int32_t kRegistrations = 256;
// A fixed array, so the address handed to a library as user data never moves.
std::array<Registration, kRegistrations> g_registrations;
std::atomic<int32_t> g_registered{0};

// The atomic increment gives each caller a slot of its own, even from several threads. Slots are
// not reused and the counter is not reset between checks, so the limit of 256 applies to the whole
// run of the program. The caller fills in the process or request callback before passing the slot
// to the library.
Registration& registration(CheckedCallback kind, void* user) {
  const int32_t index = g_registered.fetch_add(1, std::memory_order_relaxed);
  if (index >= kRegistrations) std::abort();  // more streams than any test opens
  Registration& r = g_registrations[static_cast<size_t>(index)];
  r.kind = kind;
  r.user = user;
  return r;
}

// Receives the Registration as its user data and hands the original pointer on to the real
// callback. Once the check is disarmed it still forwards, but without recording.
int checkedProcess(jack_nframes_t frames, void* user) {
  const Registration& r = *static_cast<const Registration*>(user);
  if (!g_armed.load(std::memory_order_acquire)) return r.process(frames, r.user);
  beginCallback(CheckedCallback::jack);
  const int result = r.process(frames, r.user);
  endCallback();
  return result;
}

void checkedRequest(pa_stream* stream, size_t bytes, void* user) {
  const Registration& r = *static_cast<const Registration*>(user);
  if (!g_armed.load(std::memory_order_acquire)) return r.request(stream, bytes, r.user);
  // Serves both write and read requests, so the kind comes from the registration.
  beginCallback(r.kind);
  r.request(stream, bytes, r.user);
  endCallback();
}

void setPulseCallback(Seam seam, CheckedCallback kind, pa_stream* stream, pa_stream_request_cb_t callback, void* user) {
  const auto set = real<void (*)(pa_stream*, pa_stream_request_cb_t, void*)>(g_seams[seam]);
  // A null callback removes the registration and must reach the library as null; wrapping it would
  // leave checkedRequest with nothing to call. While disarmed, the callback goes in unwrapped and
  // stays unwrapped even if a check is armed later.
  if (callback == nullptr || !g_armed.load(std::memory_order_acquire)) return set(stream, callback, user);
  Registration& r = registration(kind, user);
  r.request = callback;
  set(stream, checkedRequest, &r);
}

} // namespace

// The tallies are global, so only one check should exist at a time. They are cleared before arming
// so that no newly recorded callback is wiped. JACK and PulseAudio callbacks registered before
// this point are not wrapped, so their streams must be opened while the check exists; an ALSA
// thread joins at its next return from snd_pcm_wait.
CallbackCheck::CallbackCheck() {
  for (Tally& tally : g_tallies) tally.clear();
  g_armed.store(true, std::memory_order_release);
}

// Wrapped callbacks remain registered and simply forward from here on. A callback already under
// way still finishes its count.
CallbackCheck::~CallbackCheck() { g_armed.store(false, std::memory_order_release); }

// Calls that the libraries are known to make inside their entry points, each with its reason. A
// function may have several rows, and expectCallbacksRealTimeSafe applies them all. The third
// value is a limit per stream start, where 0 means that the number of calls is not limited. An
// entry point with no row, such as pa_stream_cancel_write, is allowed nothing.
const std::vector<LibraryAllowanceDTO>& libraryAllowances() {
  static const std::vector<std::string_view> kAllocations = {"malloc", "calloc", "realloc", "free"};
  // Takes the list by value, so the allocation calls are added to a copy and kRestart keeps its
  // own contents.
  static const auto with = [](std::vector<std::string_view> calls) {
    calls.insert(calls.end(), kAllocations.begin(), kAllocations.end());
    return calls;
  };
  // PulseAudio.
  static const char* const kFreeLists =
      "libpulse takes memory blocks and queue entries from lock-free free lists, and allocates "
      "(or frees) one when a list is empty (or full)";
  static const char* const kWakeSelf =
      "the written block is queued for the mainloop, which the library wakes with one byte on its "
      "own non-blocking pipe";
  // ALSA through its PulseAudio plugin.
  static const char* const kMainloopLock = "the plugin reads and moves the stream under its mainloop's lock";
  static const char* const kPollPipe =
      "the plugin keeps the descriptor that snd_pcm_wait polls (a pipe of its own) in step with the "
      "stream, and wakes its mainloop through another";
  static const char* const kPluginFreeLists = "the plugin's PulseAudio stream allocates as libpulse does";
  static const std::vector<std::string_view> kRestart = {
      "pthread_mutex_lock", "pthread_cond_wait", "pthread_cond_signal", "pthread_cond_broadcast", "read", "write"};
  static const char* const kStart =
      "the plugin starts the stream (inside the transfer that fills a playback buffer, before "
      "anything plays) or restarts it after an xrun: it asks the server and waits for the answer "
      "on its mainloop's condition";
  // The rows copy from the statics above, which are initialised in order on the first call, so
  // this table must come after them.
  static const std::vector<LibraryAllowanceDTO> kAllowances = {
      {"pa_stream_begin_write", kAllocations, 0, kFreeLists},
      {"pa_stream_write", with({"write"}), 0, kWakeSelf},
      {"pa_stream_peek", kAllocations, 0, kFreeLists},
      {"pa_stream_drop", kAllocations, 0, kFreeLists},
      {"snd_pcm_avail_update", {"pthread_mutex_lock"}, 0, kMainloopLock},
      {"snd_pcm_writei", {"pthread_mutex_lock"}, 0, kMainloopLock},
      {"snd_pcm_readi", {"pthread_mutex_lock"}, 0, kMainloopLock},
      {"snd_pcm_writei", {"read", "write"}, 0, kPollPipe},
      {"snd_pcm_readi", {"read", "write"}, 0, kPollPipe},
      {"snd_pcm_writei", kAllocations, 0, kPluginFreeLists},
      {"snd_pcm_readi", kAllocations, 0, kPluginFreeLists},
      {"snd_pcm_writei", {"pthread_cond_wait", "pthread_cond_signal", "pthread_cond_broadcast"}, 4, kStart},
      {"snd_pcm_prepare", with(kRestart), 256, kStart},
      {"snd_pcm_start", with(kRestart), 256, kStart},
  };
  return kAllowances;
}

void expectCallbacksRealTimeSafe(const CallbackCheck& check, const std::vector<CheckedCallback>& kinds,
                                 int64_t streamStarts, const std::vector<std::string_view>& oursAllowed) {
  for (CheckedCallback kind : kinds) {
    const CallbackReportDTO report = check.report(kind);
    SCOPED_TRACE("checked callback kind " + std::to_string(static_cast<int>(kind)));
    // An allowed call of ours may occur at most once per callback on average: 1000 callbacks
    // permit up to 1000 of each listed name. Whatever is not listed must not occur at all.
    for (std::string_view call : oursAllowed) EXPECT_LE(report.ours.calls(call), report.callbacks) << call;
    EXPECT_TRUE(report.ours.without(oursAllowed).clean()) << report.ours;
    for (const LibraryCallsDTO& entry : report.library) {
      // Starts as everything the entry point did; each matching row strips its calls, and whatever
      // remains is a failure.
      RealTimeReportDTO rest = entry.report;
      for (const LibraryAllowanceDTO& allowance : libraryAllowances()) {
        if (entry.function != allowance.function) continue;
        rest = rest.without(allowance.calls);
        if (allowance.perStart == 0) continue;
        int64_t made = 0;
        // Summed over all names in the row and taken from the full report, not the stripped one.
        // With two stream starts, the snd_pcm_writei row limited to 4 permits 8 condition calls in
        // total, and with no starts it permits none.
        for (std::string_view call : allowance.calls) made += entry.report.calls(call);
        EXPECT_LE(made, allowance.perStart * streamStarts) << entry.function << ": " << allowance.why;
      }
      EXPECT_TRUE(rest.clean()) << entry.function << " (" << entry.calls << " calls): " << rest;
    }
  }
}

CallbackReportDTO CallbackCheck::report(CheckedCallback kind) const {
  const Tally& tally = g_tallies[static_cast<size_t>(kind)];
  CallbackReportDTO out;
  // Loaded first, with acquire, so that the counts read below include at least the callbacks
  // reported here.
  out.callbacks = tally.callbacks.load(std::memory_order_acquire);
  out.ours = tally.ours.read();
  for (int32_t i = 0; i < kLibraryCount; ++i) {
    const int64_t calls = tally.libraryCalls[static_cast<size_t>(i)].load(std::memory_order_relaxed);
    // Entry points that were not called are left out of the report.
    if (calls > 0) out.library.push_back({kLibraryNames[i], calls, tally.library[static_cast<size_t>(i)].read()});
  }
  return out;
}

} // namespace ku::test

using ku::test::CheckedCallback;
using ku::test::throughLibrary;

extern "C" {

// The seams: registrations while armed go through the checking callbacks above.
int jack_set_process_callback(jack_client_t* client, JackProcessCallback process, void* user) {
  using ku::test::g_seams;
  const auto set = ku::test::real<decltype(&jack_set_process_callback)>(g_seams[ku::test::kJackSetProcessCallback]);
  // As with PulseAudio, a null callback or a disarmed check goes straight to the library with the
  // caller's own user pointer.
  if (process == nullptr || !ku::test::g_armed.load(std::memory_order_acquire)) return set(client, process, user);
  ku::test::Registration& r = ku::test::registration(CheckedCallback::jack, user);
  // Must be set before the registration is passed on, since JACK may run the callback from its own
  // thread afterwards.
  r.process = process;
  return set(client, ku::test::checkedProcess, &r);
}
void pa_stream_set_write_callback(pa_stream* stream, pa_stream_request_cb_t callback, void* user) {
  ku::test::setPulseCallback(ku::test::kPaStreamSetWriteCallback, CheckedCallback::pulseWrite, stream, callback, user);
}
void pa_stream_set_read_callback(pa_stream* stream, pa_stream_request_cb_t callback, void* user) {
  ku::test::setPulseCallback(ku::test::kPaStreamSetReadCallback, CheckedCallback::pulseRead, stream, callback, user);
}
// The ALSA stream thread's cycle ends where it waits for the device and begins when the wait
// returns.
int snd_pcm_wait(snd_pcm_t* pcm, int timeoutMs) {
  using ku::test::t_inCallback;
  // Ending the cycle before the real wait keeps the time spent blocked out of the recording. The
  // kind is compared so that a wait made inside a JACK or PulseAudio callback does not end that
  // callback's recording.
  if (t_inCallback && ku::test::t_kind == CheckedCallback::alsaCycle) ku::test::endCallback();
  const int result = ku::test::real<decltype(&snd_pcm_wait)>(ku::test::g_seams[ku::test::kSndPcmWait])(pcm, timeoutMs);
  // A cycle begins whatever the wait returned, so handling of a timeout or an error is checked
  // too. A cycle is tallied only at the thread's next wait; one that ends with the thread leaving
  // its loop is not counted.
  if (ku::test::g_armed.load(std::memory_order_acquire)) ku::test::beginCallback(CheckedCallback::alsaCycle);
  return result;
}

// The library's own work inside a callback.
void* jack_port_get_buffer(jack_port_t* port, jack_nframes_t frames) {
  return throughLibrary<decltype(&jack_port_get_buffer)>(ku::test::kJackPortGetBuffer, port, frames);
}
int pa_stream_begin_write(pa_stream* stream, void** data, size_t* bytes) {
  return throughLibrary<decltype(&pa_stream_begin_write)>(ku::test::kPaStreamBeginWrite, stream, data, bytes);
}
int pa_stream_write(pa_stream* stream, const void* data, size_t bytes, pa_free_cb_t freeData, int64_t offset,
                    pa_seek_mode_t seek) {
  return throughLibrary<decltype(&pa_stream_write)>(ku::test::kPaStreamWrite, stream, data, bytes, freeData, offset,
                                                    seek);
}
int pa_stream_cancel_write(pa_stream* stream) {
  return throughLibrary<decltype(&pa_stream_cancel_write)>(ku::test::kPaStreamCancelWrite, stream);
}
size_t pa_stream_readable_size(const pa_stream* stream) {
  return throughLibrary<decltype(&pa_stream_readable_size)>(ku::test::kPaStreamReadableSize, stream);
}
int pa_stream_peek(pa_stream* stream, const void** data, size_t* bytes) {
  return throughLibrary<decltype(&pa_stream_peek)>(ku::test::kPaStreamPeek, stream, data, bytes);
}
int pa_stream_drop(pa_stream* stream) {
  return throughLibrary<decltype(&pa_stream_drop)>(ku::test::kPaStreamDrop, stream);
}
snd_pcm_sframes_t snd_pcm_avail_update(snd_pcm_t* pcm) {
  return throughLibrary<decltype(&snd_pcm_avail_update)>(ku::test::kSndPcmAvailUpdate, pcm);
}
snd_pcm_sframes_t snd_pcm_writei(snd_pcm_t* pcm, const void* buffer, snd_pcm_uframes_t frames) {
  return throughLibrary<decltype(&snd_pcm_writei)>(ku::test::kSndPcmWritei, pcm, buffer, frames);
}
snd_pcm_sframes_t snd_pcm_readi(snd_pcm_t* pcm, void* buffer, snd_pcm_uframes_t frames) {
  return throughLibrary<decltype(&snd_pcm_readi)>(ku::test::kSndPcmReadi, pcm, buffer, frames);
}
int snd_pcm_prepare(snd_pcm_t* pcm) {
  return throughLibrary<decltype(&snd_pcm_prepare)>(ku::test::kSndPcmPrepare, pcm);
}
// No allowance names this function, so a recorded call made inside it during a checked callback
// fails the expectation.
int snd_pcm_resume(snd_pcm_t* pcm) {
  return throughLibrary<decltype(&snd_pcm_resume)>(ku::test::kSndPcmResume, pcm);
}
int snd_pcm_start(snd_pcm_t* pcm) {
  return throughLibrary<decltype(&snd_pcm_start)>(ku::test::kSndPcmStart, pcm);
}

} // extern "C"
