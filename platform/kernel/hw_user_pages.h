// The pages of a user buffer as a bus master sees them: what a
// scatter/gather list of the buffer gives a device. By default the pages lie
// at bus addresses that are not adjacent (page n + 1 is never right after
// page n), as pages of user memory are on a real machine, so code that
// assumes contiguity fails visibly; a contiguous view uses the buffer's own
// addresses. Either way the bus addresses reach the very bytes the user
// buffer holds: a device writing through them changes what its owner reads.
//
// Like the other hardware hooks, call from kernel context. A view must be
// unmapped before the KernelWorld ends.
#pragma once

#include <cstddef>
#include <cstdint>

struct HwUserPageView;  // opaque

// Views the pages touched by [address, address + length) of a buffer from
// KernelAllocateUserBuffer; null when the range is not inside one such
// buffer or length is 0.
HwUserPageView* HwMapUserPages(const void* address, size_t length, bool contiguous);
void HwUnmapUserPages(HwUserPageView* view);

size_t HwUserPageCount(const HwUserPageView* view);
// Bus address of the start of page `index` (page-aligned; the first page is
// the one holding `address`).
uint64_t HwUserPageBusAddress(const HwUserPageView* view, size_t index);
