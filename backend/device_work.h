#pragma once
// Work of the device layer that may wait for a sound server, kept off the threads that ask for it.
//
// Every step that waits for a server (connecting, listing, opening, starting) runs on a thread of
// its own, and its caller waits for it only until the deadline in force on the calling thread; a
// step that has not finished by then is left to finish alone, and whatever it made is released on
// its own thread when it does. Releases that may wait for a server (closing a JACK client, an ALSA
// device behind a plugin) run the same way, with nobody waiting for them at all. So no caller, and
// no lock a caller holds, ever waits for a frozen server longer than the deadline.
//
// A frozen server costs one thread, not one per request: one step runs per server at a time, and
// while a step left to finish alone still waits for its server, every other step on that server is
// refused at once with kServerTooSlowText instead of starting (finishAllInTime).
//
// A verb sets one deadline for all the steps of its open (DeviceDeadline); a step asked without one
// gets kDeviceOpenBoundMs of its own.

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "backend/backend_context.h"

namespace ku {

// How long a verb waits for the sound server to open (or list) a device.
inline constexpr double kDeviceOpenBoundMs = 3000.0;
// How long the engine's stop waits for the layer's work still running (closes above all).
inline constexpr double kDeviceWorkDrainMs = 2000.0;
// The failure text of a step the server did not finish in time.
inline constexpr const char* kServerTooSlowText = "the sound server did not answer within 3 s";

// While one lives, the steps of the device layer that the calling thread asks for give up at its
// deadline (steady clock, ms): `boundMs` from now, or an enclosing scope's deadline if that is
// earlier; and, when `stopping` is given (or an enclosing scope gave one), as soon as it reads true
// (the engine is shutting down: nobody waits for the answer any more). `stopping` must outlive the
// scope. Scopes nest on one thread; a scope never outlives the one around it.
class DeviceDeadline {
public:
  explicit DeviceDeadline(double boundMs = kDeviceOpenBoundMs, const std::atomic<bool>* stopping = nullptr);
  ~DeviceDeadline();
  DeviceDeadline(const DeviceDeadline&) = delete;
  DeviceDeadline& operator=(const DeviceDeadline&) = delete;

  // The calling thread's deadline; without a scope, kDeviceOpenBoundMs from now.
  static double current();

private:
  double previousDeadline;
  const std::atomic<bool>* previousStopping;
};

// Any control thread: wakes every caller waiting for device work, so that one whose `stopping`
// flag (DeviceDeadline) now reads true stops waiting at once. Raise the flag first.
void wakeDeviceWaiters();

// Any control thread. Runs each of `works` on a thread of its own and waits for them until the
// calling thread's deadline. The result says, per work, whether it finished in time. A work that
// did not goes on alone and is destroyed (with everything it captured) on its own thread when it
// ends: it must own what it touches (shared pointers, copies) and borrow nothing from the caller.
// Where no thread can start (the process is at its thread limit) a work runs here, unbounded.
//
// One step runs per server at a time (`server`: the backend the works wait for; None: the one
// whose step the calling thread runs, or no server at all). The works of one call are one step,
// and the server is held until they have all ended, not only until the caller stops waiting. A
// call that finds its server held waits for it until its deadline; one that finds it held by a step
// past its own deadline (a server that did not answer) runs nothing and answers at once: every work
// unfinished, the caller's failure kServerTooSlowText. A step's own steps run inside it.
std::vector<bool> finishAllInTime(std::vector<std::function<void()>> works, AudioBackend server = AudioBackend::None);
// The same for one work.
bool finishInTime(std::function<void()> work, AudioBackend server = AudioBackend::None);

// Any control thread; never waits: `work` runs on a thread of its own ("ostrel-closer"), for as
// long as it takes. For releases that may wait for a frozen server. Where no thread can start,
// `work` runs at once, here.
void closeLater(std::function<void()> work);

// The threads of device work (steps and closes) belong to the layer, which joins each once it has
// ended: the caller of a step joins the works that finished in time, and the next step, close or
// drain joins any other that has ended since.
//
// Any control thread: waits until no work of the layer runs or `boundMs` passed, joins every
// thread that has ended, and says whether none runs any more. The engine's stop and the device
// tests' teardown call it, so that no release runs while the process exits or checks its memory.
// Past the bound, a work still waiting for a frozen server is kept running and counted
// (deviceWorkRunning): its thread is joined by a later drain once the server answers, or is left
// to the end of the process, which the layer never holds up (what the thread touches stays alive
// until it ends).
bool drainDeviceWork(double boundMs);
// Any thread: how many works of the layer run now.
int32_t deviceWorkRunning();

} // namespace ku
