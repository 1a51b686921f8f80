#include "support/ltc_alloc_probe.h"

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define OSTREL_ALLOCATOR_HOOKS 1
// From the sanitizer runtime (its allocator interface header is not shipped with g++ 12).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*mallocHook)(const volatile void*, size_t),
                                                         void (*freeHook)(const volatile void*));
#endif

namespace ku::test {
namespace {

thread_local bool t_probing = false;
thread_local int64_t t_allocations = 0;

[[maybe_unused]] void onMalloc(const volatile void*, size_t) {
  if (t_probing) ++t_allocations;
}
[[maybe_unused]] void onFree(const volatile void*) {}

bool installHooks() {
#ifdef OSTREL_ALLOCATOR_HOOKS
  static const bool installed = __sanitizer_install_malloc_and_free_hooks(onMalloc, onFree) != 0;
  return installed;
#else
  return false;
#endif
}

} // namespace

AllocationProbe::AllocationProbe() {
  installHooks();
  t_allocations = 0;
  t_probing = true;
}

AllocationProbe::~AllocationProbe() { t_probing = false; }

int64_t AllocationProbe::count() const { return t_allocations; }

bool AllocationProbe::available() { return installHooks(); }

} // namespace ku::test
