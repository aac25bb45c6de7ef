// Scattered bus views of user pages: each page of the user buffer's memory
// file is mapped once more, alone, at a place of its own in simulated RAM.
#include "platform/kernel/hw_user_pages.h"

#include <sys/mman.h>

#include <vector>

#include "platform/kernel/world_internal.h"

using namespace ki;

struct HwUserPageView {
  bool contiguous;
  uint8_t* region;  // scattered: reserved span holding the page mappings
  size_t regionLength;
  std::vector<uint64_t> pages;
};

HwUserPageView* HwMapUserPages(const void* address, size_t length, bool contiguous) {
  World& w = W();
  if (length == 0) return nullptr;
  auto start = reinterpret_cast<uint64_t>(address);
  uint64_t base = 0;
  PhysBlock* block = FindPhysBlock(start, length, &base);
  if (block == nullptr || !block->user) return nullptr;
  const uint64_t first = start & ~uint64_t(PAGE_SIZE - 1);
  const size_t count = static_cast<size_t>((start + length - first + PAGE_SIZE - 1) / PAGE_SIZE);
  auto* view = new HwUserPageView{contiguous, nullptr, 0, {}};
  view->pages.resize(count);
  if (contiguous) {
    for (size_t i = 0; i < count; ++i) view->pages[i] = first + i * PAGE_SIZE;
    return view;
  }
  // Pages in reverse order with a hole after each: never adjacent.
  view->regionLength = 2 * count * PAGE_SIZE;
  void* region = mmap(nullptr, view->regionLength, PROT_NONE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_32BIT, -1, 0);
  if (region == MAP_FAILED) {
    delete view;
    return nullptr;
  }
  view->region = static_cast<uint8_t*>(region);
  for (size_t i = 0; i < count; ++i) {
    uint8_t* target = view->region + 2 * (count - 1 - i) * PAGE_SIZE;
    void* p = mmap(target, PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, block->memfd,
                   static_cast<off_t>(first - base + i * PAGE_SIZE));
    if (p == MAP_FAILED) {
      for (size_t j = 0; j < i; ++j) w.phys.erase(view->pages[j]);
      munmap(region, view->regionLength);
      delete view;
      return nullptr;
    }
    view->pages[i] = reinterpret_cast<uint64_t>(target);
    w.phys.emplace(view->pages[i], PhysBlock{PAGE_SIZE, false, -1});
  }
  return view;
}

void HwUnmapUserPages(HwUserPageView* view) {
  if (view == nullptr) return;
  if (!view->contiguous) {
    World& w = W();
    for (uint64_t page : view->pages) w.phys.erase(page);
    munmap(view->region, view->regionLength);
  }
  delete view;
}

size_t HwUserPageCount(const HwUserPageView* view) {
  return view == nullptr ? 0 : view->pages.size();
}

uint64_t HwUserPageBusAddress(const HwUserPageView* view, size_t index) {
  return view == nullptr || index >= view->pages.size() ? 0 : view->pages[index];
}
