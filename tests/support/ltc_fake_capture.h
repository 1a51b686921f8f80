#pragma once
// A capture device layer without a sound server, for the timecode listener: the test says what
// the system holds and then plays the device's thread by calling deliver().

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "timecode/ltc_input.h"

namespace ku::test {

struct FakeCaptureSystem {
  // What the system offers (set by the test before listening).
  bool connects = true;
  bool lists = true;
  std::vector<NamedInput> devices;  // by id text and name
  bool opens = true;
  bool starts = true;
  int32_t channels = 2;
  int32_t sampleRate = 48000;

  // What the listener did.
  int32_t openedIndex = -2;
  int32_t connectCount = 0;
  std::atomic<int32_t> liveDevices{0};  // opened and not yet released
  std::atomic<bool> running{false};

  // The device thread: hands a block to the opened device's callback, as long as it runs.
  bool deliver(const float* interleaved, int32_t frames);

  LtcCaptureDevice::Callback callback = nullptr;
  void* user = nullptr;
};

// The one fake system the factory below opens on; reset() before each test.
FakeCaptureSystem& fakeCapture();
void resetFakeCapture();
std::unique_ptr<LtcCaptureDevice> makeFakeCaptureDevice();

} // namespace ku::test
