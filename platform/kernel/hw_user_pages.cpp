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
  uint64_t file = 0;    // scattered: the user buffer's memory file (inode)
  uint64_t offset = 0;  // and the first page's place in it
};

namespace {

// Mapping a page at a time and unmapping the span again costs the host a
// flush of every CPU's address translations per lock, and a capture locks a
// frame's pages once per frame. A client cycles the same few buffers, so the
// last views unlocked keep their mappings for the next lock of those pages.
constexpr size_t kIdleViewsKept = 32;

void DropIdleView(IdleUserView& idle) {
  munmap(idle.region, idle.regionLength);
}

}  // namespace

void ki::DropIdleUserViews(uint64_t file) {
  World& w = W();
  for (auto it = w.idleUserViews.begin(); it != w.idleUserViews.end();) {
    if (file == 0 || it->file == file) {
      DropIdleView(*it);
      it = w.idleUserViews.erase(it);
    } else {
      ++it;
    }
  }
}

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
  for (auto it = w.idleUserViews.begin(); it != w.idleUserViews.end(); ++it) {
    if (it->file != block->file || it->offset != first - base || it->pages.size() != count) continue;
    view->region = it->region;
    view->regionLength = it->regionLength;
    view->pages = std::move(it->pages);
    view->file = it->file;
    view->offset = it->offset;
    w.idleUserViews.erase(it);
    for (uint64_t page : view->pages) w.phys.emplace(page, PhysBlock{PAGE_SIZE, false, -1});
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
  view->file = block->file;
  view->offset = first - base;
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
    w.idleUserViews.push_front(
        IdleUserView{view->file, view->offset, view->region, view->regionLength, std::move(view->pages)});
    if (w.idleUserViews.size() > kIdleViewsKept) {
      DropIdleView(w.idleUserViews.back());
      w.idleUserViews.pop_back();
    }
  }
  delete view;
}

size_t HwUserPageCount(const HwUserPageView* view) {
  return view == nullptr ? 0 : view->pages.size();
}

uint64_t HwUserPageBusAddress(const HwUserPageView* view, size_t index) {
  return view == nullptr || index >= view->pages.size() ? 0 : view->pages[index];
}
