#include "driver/os/pool.h"

#include <algorithm>
#include <cstring>

#include "driver/os/status.h"
#include "platform/kernel/kernel.h"

void* PoolAlloc(size_t size) {
  if (size == 0 || KeGetCurrentIrql() > DISPATCH_LEVEL) return nullptr;
  void* block = ExAllocatePoolWithTag(NonPagedPool, size, kPoolTagAlloc);
  if (block != nullptr) std::memset(block, 0, size);
  return block;
}

void PoolFree(void* block) {
  if (block == nullptr || KeGetCurrentIrql() > DISPATCH_LEVEL) return;
  // Freed under the tag it was allocated with: a mismatched tag is a bug
  // check under the kernel's verifier.
  ExFreePoolWithTag(block, kPoolTagAlloc);
}

void CopyErrorCodeText(void*, char* buffer, uint16_t* length) {
  if (length == nullptr) return;
  if (buffer == nullptr || *length == 0) {
    // Nothing was written, so there is no text to measure.
    *length = 0;
    return;
  }
  static const char kText[] = "Error Code:";
  size_t n = std::min<size_t>(sizeof kText - 1, *length - 1u);
  std::memcpy(buffer, kText, n);
  buffer[n] = '\0';
  *length = static_cast<uint16_t>(n);
}
