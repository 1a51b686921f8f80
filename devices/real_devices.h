#pragma once
// The one seam between the extra devices and the audio backend adapter: opening, starting,
// watching and releasing a real playback device (extra outputs) or capture device (live inputs),
// and listing them. Everything else in devices/ is backend-free.
//
// What the adapter behind these functions must do from the device's own threads:
//  - playback data callback: AuxOutput::onDeviceData(buffer, frames);
//  - playback notification: when auxClassifyNotification(type, slot.closingDevice) gives a loss
//    message, AuxOutput::fail(message);
//  - capture data callback: InputFeed::onCapture(buffer, frames).
// Releasing a handle uninitialises the device first (its callbacks have stopped when that returns)
// and then its backend context.
//
// All functions run on request threads (realDeviceStopped on the background thread) and may block,
// each for one device open bound at most (backend/device_work.h; within the caller's
// deadline when it set one): a server that does not answer in time fails the step with the bound's
// text.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "devices/device_records.h"

namespace ku {

class AuxOutput;
class InputFeed;

// A backend context and one device, each released only when it was initialised.
struct RealDevice;
struct RealDeviceRelease {
  void operator()(RealDevice* device) const;
};
using RealDeviceHandle = std::unique_ptr<RealDevice, RealDeviceRelease>;

struct RealOutputDevice {
  RealDeviceHandle handle;
  std::string name;
  int32_t channels = 0;    // the device's playback channel count
  int32_t sampleRate = 0;  // the opened device's rate
  double latencyMs = 0.0;  // periods × period frames × 1000 / internal rate, 0 when unknown
};

// Opens the playback device whose id text on `backend` is `id`, at the engine rate, with `slot`
// as the callbacks' user data; not started. The device's dropouts (those its server reports and
// the stalls it survives) count in `dropouts`, which must outlive the device. False with the whole
// failure sentence in `err`.
bool openRealOutput(const std::string& backend, const std::string& id, int32_t engineRate,
                    AuxOutput& slot, std::atomic<uint64_t>& dropouts, RealOutputDevice& out,
                    std::string& err);
// Appends every playback device of `backend`. False when no backend context could be made, with
// the context's failure text in `contextError`; an enumeration failure adds nothing and is true.
bool listRealOutputs(const std::string& backend, std::vector<OutputDeviceInfo>& out,
                     std::string& contextError);

// A capture device of the default backends as a request named it: found, not opened yet.
struct RealInputChoice {
  RealDeviceHandle handle;  // the backend context it was found on, which its open takes
  std::string id;           // its id text; "default": the system default input
  std::string label;        // its inputLabel, or "the default input"
  std::string backendId;    // the backend's own id of it; empty: the system default input
};

struct RealInputDevice {
  RealDeviceHandle handle;
  int32_t channels = 0;    // the device's capture channel count
  int32_t sampleRate = 0;  // the device's native rate
};

// Finds the capture device whose id text is `name`, or the only one whose name it is ("default":
// the system default), on the default backends. False with the whole sentence in `err`.
bool findRealInput(const std::string& name, RealInputChoice& out, std::string& err);
// Opens the device that a successful findRealInput chose, on its context (which `out` takes),
// with `slot` as the callback's user data; not started. Its dropouts count in `dropouts`, as an
// output's do. False with the whole sentence in `err`.
bool openRealInput(RealInputChoice& choice, InputFeed& slot, std::atomic<uint64_t>& dropouts,
                   RealInputDevice& out, std::string& err);
// Appends every capture device of the default backends, by id text and name; false when no
// backend context could be made.
bool listRealInputs(std::vector<InputDeviceInfo>& out);

// Starts an opened device; false with the library's result text.
bool startRealDevice(RealDevice& device, std::string& resultText);
// Whether a started device's state reads stopped or stopping (the health checks): failed, its
// server gone, or silent for DeviceStream::kSilentLossMs; a stall that ends sooner is a dropout.
bool realDeviceStopped(const RealDevice& device);

} // namespace ku
