// Kernel memory of tvbridge: every object and buffer comes from PoolAlloc and
// goes back through PoolFree.
#pragma once

#include <cstddef>
#include <cstdint>

// Zero-filled non-paged block tagged 'Duzi'; null for size 0, above
// DISPATCH_LEVEL, or when the pool is exhausted.
void* PoolAlloc(size_t size);
// Releases a PoolAlloc block; nothing for null or above DISPATCH_LEVEL.
void PoolFree(void* block);

// Base of every driver class: `new` and `delete` go through the pool. A
// failed allocation makes `new` yield null (no exception); callers check.
class CPoolObject {
 public:
  static void* operator new(size_t size) noexcept { return PoolAlloc(size); }
  static void operator delete(void* block) noexcept { PoolFree(block); }
  // Construction in storage the caller already holds.
  static void* operator new(size_t, void* where) noexcept { return where; }
  static void operator delete(void*, void*) noexcept {}
};

// Fills `buffer` with "Error Code:" (at most *length - 1 characters and a
// terminating zero) when *length is not 0, then sets *length to the text's
// length. The decoder layer's error reports call it.
void CopyErrorCodeText(void* ignored, char* buffer, uint16_t* length);
