#include "support/thread_refusal.h"

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>

namespace ku::test {
namespace {

using CreateFunction = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

std::atomic<int> g_refusals{0};
std::atomic<CreateFunction> g_nextCreate{nullptr};

// Looked up once when the program starts: the definition in line after this one (a sanitizer's
// interceptor, or the C library's).
__attribute__((constructor(101))) void resolveNextCreate() {
  g_nextCreate.store(reinterpret_cast<CreateFunction>(dlsym(RTLD_NEXT, "pthread_create")),
                     std::memory_order_release);
}

} // namespace

ThreadRefusal::ThreadRefusal() { g_refusals.fetch_add(1, std::memory_order_acq_rel); }
ThreadRefusal::~ThreadRefusal() { g_refusals.fetch_sub(1, std::memory_order_acq_rel); }

} // namespace ku::test

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*body)(void*),
                              void* argument) {
  if (ku::test::g_refusals.load(std::memory_order_acquire) > 0) return EAGAIN;
  if (ku::test::g_nextCreate.load(std::memory_order_acquire) == nullptr) ku::test::resolveNextCreate();
  return ku::test::g_nextCreate.load(std::memory_order_acquire)(thread, attributes, body, argument);
}
