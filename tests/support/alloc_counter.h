#pragma once
// Counts heap allocations and frees made by one thread, to prove that a real-time path makes none.
// Under a sanitizer the sanitizer's allocator hooks count (they see malloc and operator new alike);
// in plain builds global operator new/delete and malloc/calloc/realloc/free are replaced.

#include <cstdint>

namespace ku::test {

// Starts counting the calling thread's allocations and frees from zero.
void beginAllocationCount();
// Stops counting on the calling thread and returns what it counted since the begin.
int64_t endAllocationCount();

} // namespace ku::test
