#include "support/devices_support.h"

#include <atomic>
#include <cstddef>
#include <cstring>

#include "support/test_support.h"

// The sanitizer runtimes call these hooks on every allocation; declared weak so that a build
// without a sanitizer allocator still links (the probe then reports itself unavailable).
extern "C" int __sanitizer_install_malloc_and_free_hooks(
    void (*mallocHook)(const volatile void*, std::size_t),
    void (*freeHook)(const volatile void*)) __attribute__((weak));

namespace ku::test {
namespace {

uint32_t le32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

thread_local bool t_counting = false;
thread_local int64_t t_allocations = 0;

void onMalloc(const volatile void*, std::size_t) {
  if (t_counting) ++t_allocations;
}
void onFree(const volatile void*) {}

bool installHooks() {
  static const bool installed = __sanitizer_install_malloc_and_free_hooks != nullptr &&
                                __sanitizer_install_malloc_and_free_hooks(onMalloc, onFree) != 0;
  return installed;
}

} // namespace

FloatWavFile parseFloatWav(const std::vector<unsigned char>& bytes) {
  FloatWavFile wav;
  if (bytes.size() < 44 || std::memcmp(bytes.data(), "RIFF", 4) != 0 ||
      std::memcmp(bytes.data() + 36, "data", 4) != 0) {
    return wav;
  }
  wav.riffSize = le32(bytes.data() + 4);
  wav.channels = static_cast<int32_t>(bytes[22] | bytes[23] << 8);
  wav.sampleRate = static_cast<int32_t>(le32(bytes.data() + 24));
  wav.dataSize = le32(bytes.data() + 40);
  wav.samples.resize((bytes.size() - 44) / sizeof(float));
  std::memcpy(wav.samples.data(), bytes.data() + 44, wav.samples.size() * sizeof(float));
  wav.ok = true;
  return wav;
}

FloatWavFile readFloatWavFile(const std::string& path) { return parseFloatWav(readFileBytes(path)); }

bool AllocationProbe::available() { return installHooks(); }

void AllocationProbe::begin() {
  installHooks();
  t_allocations = 0;
  t_counting = true;
}

int64_t AllocationProbe::end() {
  t_counting = false;
  return t_allocations;
}

} // namespace ku::test
