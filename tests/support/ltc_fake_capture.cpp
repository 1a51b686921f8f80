#include "support/ltc_fake_capture.h"

namespace ku::test {
namespace {

std::unique_ptr<FakeCaptureSystem> g_system = std::make_unique<FakeCaptureSystem>();

class FakeCaptureDevice final : public LtcCaptureDevice {
public:
  bool connect() override {
    ++fakeCapture().connectCount;
    return fakeCapture().connects;
  }
  bool captureDevices(std::vector<NamedInput>& devices) override {
    if (!fakeCapture().lists) return false;
    devices = fakeCapture().devices;
    return true;
  }
  bool open(int32_t index, Callback callback, void* user, int32_t& channels,
            int32_t& sampleRate) override {
    FakeCaptureSystem& system = fakeCapture();
    system.openedIndex = index;
    if (!system.opens) return false;
    system.callback = callback;
    system.user = user;
    channels = system.channels;
    sampleRate = system.sampleRate;
    opened = true;
    system.liveDevices.fetch_add(1);
    return true;
  }
  bool start() override {
    if (!fakeCapture().starts) return false;
    fakeCapture().running.store(true);
    return true;
  }
  void release() override {
    if (!opened) return;
    opened = false;
    fakeCapture().running.store(false);
    fakeCapture().liveDevices.fetch_sub(1);
  }
  ~FakeCaptureDevice() override { release(); }

private:
  bool opened = false;
};

} // namespace

bool FakeCaptureSystem::deliver(const float* interleaved, int32_t frames) {
  if (!running.load()) return false;
  callback(user, interleaved, frames);
  return true;
}

FakeCaptureSystem& fakeCapture() { return *g_system; }

void resetFakeCapture() { g_system = std::make_unique<FakeCaptureSystem>(); }

std::unique_ptr<LtcCaptureDevice> makeFakeCaptureDevice() {
  return std::make_unique<FakeCaptureDevice>();
}

} // namespace ku::test
