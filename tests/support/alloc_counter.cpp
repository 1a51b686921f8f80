/*
 * Counts heap calls per thread through one function, note(), which adds to a thread-local counter
 * while that thread's flag is set. beginAllocationCount() clears the counter and raises the flag;
 * endAllocationCount() lowers it and hands back the total. Sanitizer builds feed note() from the
 * runtime's hooks, other builds from replacements that forward to glibc's __libc_ functions. Other
 * threads go through the same code, but their own flag decides whether they count.
 */
#include "support/alloc_counter.h"

#include <cstddef>
#include <cstdlib>
#include <mutex>
#include <new>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define OSTREL_ALLOC_HOOKS 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define OSTREL_ALLOC_HOOKS 1
#endif

#ifdef OSTREL_ALLOC_HOOKS
// The sanitizer runtimes' allocator hooks (GCC ships no header for them).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*mallocHook)(const volatile void*, std::size_t),
                                                         void (*freeHook)(const volatile void*));
#endif

namespace {

// Thread-local, so counting never races and never allocates (static TLS of the executable).
thread_local bool t_counting = false;
thread_local int64_t t_count = 0;

inline void note() {
  if (t_counting) ++t_count;
}

#ifdef OSTREL_ALLOC_HOOKS
void mallocHook(const volatile void*, std::size_t) { note(); }
void freeHook(const volatile void*) { note(); }
#endif

} // namespace

namespace ku::test {

void beginAllocationCount() {
#ifdef OSTREL_ALLOC_HOOKS
  static std::once_flag installed;
  // Hooks are process-wide and add up, so a second installation would count each event twice. The
  // first call installs them before the flag is raised, which keeps the installation out of the
  // count.
  std::call_once(installed, [] { __sanitizer_install_malloc_and_free_hooks(mallocHook, freeHook); });
#endif
  t_count = 0;
  t_counting = true;
}

int64_t endAllocationCount() {
  t_counting = false;
  return t_count;
}

} // namespace ku::test

#ifndef OSTREL_ALLOC_HOOKS

extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* pointer, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void __libc_free(void* pointer);

void* malloc(std::size_t size) {
  note();
  return __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size) {
  note();
  return __libc_calloc(count, size);
}
void* realloc(void* pointer, std::size_t size) {
  // One realloc is one event, whether the block grows in place or moves.
  note();
  return __libc_realloc(pointer, size);
}
void free(void* pointer) {
  // Freeing null touches no heap and is not counted; a malloc and its free give 2.
  if (pointer != nullptr) note();
  __libc_free(pointer);
}
}

namespace {

// Calls the __libc_ functions directly: going through the malloc above would count each new twice.
// The attempt is noted first, so a failed one counts too.
void* allocate(std::size_t size, std::size_t alignment) {
  note();
  // operator new must return a non-null pointer even for size 0, and a null from the allocator is
  // taken as failure below.
  if (size == 0) size = 1;
  // The unaligned forms pass 0 and so take plain malloc; an alignment of 64 takes memalign.
  void* p = alignment > alignof(std::max_align_t) ? __libc_memalign(alignment, size) : __libc_malloc(size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void release(void* pointer) noexcept {
  if (pointer != nullptr) note();
  // glibc's free accepts malloc and memalign blocks alike, so every delete form can share this
  // function.
  __libc_free(pointer);
}

} // namespace

void* operator new(std::size_t size) { return allocate(size, 0); }
void* operator new[](std::size_t size) { return allocate(size, 0); }
void* operator new(std::size_t size, std::align_val_t a) { return allocate(size, static_cast<std::size_t>(a)); }
void* operator new[](std::size_t size, std::align_val_t a) { return allocate(size, static_cast<std::size_t>(a)); }
// This form reports failure as null, so the bad_alloc from allocate() must not leave it.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size, 0);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size, 0);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }

#endif
