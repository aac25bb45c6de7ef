// Tracked, tagged pool.
#include <cstdlib>
#include <cstring>

#include "platform/kernel/world_internal.h"

using namespace ki;

namespace {

std::string TagText(ULONG tag) {
  // The tag's low byte comes first, so the tag the tests print as 'Test' becomes 'Uest' when 1 is
  // added to it.
  char text[5] = {char(tag & 0xFF), char((tag >> 8) & 0xFF), char((tag >> 16) & 0xFF), char(tag >> 24), 0};
  return text;
}

void* Track(SIZE_T size, ULONG tag, POOL_TYPE type) {
  World& w = W();
  // A zero-byte request still gets a one-byte block, so each allocation has a distinct non-null
  // address to track.
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) return nullptr;
  // Pool is not zeroed; a pattern makes code that relies on it fail visibly.
  std::memset(block, 0xCD, size);
  // poolSeq gives each block a number in allocation order.
  w.pool.emplace(block, PoolBlock{size, tag, type, ++w.poolSeq});
  return block;
}

}  // namespace

bool ki::FreeingActiveObjects(void* block, SIZE_T size) {
  World& w = W();
  auto inside = [&](const void* p) {
    auto a = reinterpret_cast<uintptr_t>(p);
    auto b = reinterpret_cast<uintptr_t>(block);
    // A pointer is inside when it lies in [block, block + size). Only an object's start address is
    // checked.
    return a >= b && a < b + size;
  };
  // Reported, then dropped: firing them would write into freed memory.
  bool bad = false;
  for (auto it = w.timers.begin(); it != w.timers.end();) {
    KTIMER* timer = it->second;
    if (inside(timer)) {
      Error("pool block freed while the timer " + Hex(reinterpret_cast<uintptr_t>(timer)) +
            " in it is queued");
      // The timer is removed from both tables so it can never fire.
      w.timerKeys.erase(timer);
      it = w.timers.erase(it);
      bad = true;
    } else {
      ++it;
    }
  }
  for (auto it = w.dpcQueue.begin(); it != w.dpcQueue.end();) {
    if (inside(*it)) {
      Error("pool block freed while the DPC " + Hex(reinterpret_cast<uintptr_t>(*it)) + " in it is queued");
      it = w.dpcQueue.erase(it);
      bad = true;
    } else {
      ++it;
    }
  }
  // Host threads attaching meanwhile add to the thread list under the
  // scheduler's lock: read it under the same lock.
  std::vector<std::string> waiters;
  {
    std::lock_guard<std::mutex> lk(w.m);
    for (auto& t : w.threads) {
      if (t->state != ThreadState::Waiting) continue;
      for (auto* h : t->waitObjects) {
        // Only threads in the Waiting state count. Names are collected under the lock and reported
        // after it is released.
        if (inside(h)) waiters.push_back(t->name);
      }
    }
  }
  for (const auto& name : waiters) {
    Error("pool block freed while thread '" + name + "' waits on an object in it");
    bad = true;
  }
  // True when any queued timer, queued DPC or waiter was found in the block.
  return bad;
}

PVOID ExAllocatePoolWithTag(POOL_TYPE poolType, SIZE_T numberOfBytes, ULONG tag) {
  Enter();
  KIRQL irql = Self()->irql;
  // Requests above DISPATCH_LEVEL are refused before the fault countdown is checked, so a refused
  // call does not use up an injected fault.
  if (irql > DISPATCH_LEVEL) {
    Error("pool allocation at IRQL " + std::to_string(irql));
    return nullptr;
  }
  if (poolType == PagedPool && irql > APC_LEVEL) {
    Error("paged pool allocation at IRQL " + std::to_string(irql));
    return nullptr;
  }
  // The Pool countdown is checked only after the IRQL checks pass. With FailNth(Pool, 2) the
  // second valid allocation returns nullptr, and the third succeeds.
  if (TakeFault(KernelFault::Pool)) return nullptr;
  return Track(numberOfBytes, tag, poolType);
}

namespace {

void FreeBlock(PVOID block, ULONG tag, bool checkTag) {
  Enter();
  World& w = W();
  if (Self()->irql > DISPATCH_LEVEL) Error("pool free at IRQL " + std::to_string(Self()->irql));
  auto it = w.pool.find(block);
  // An unknown address, such as one freed twice, is reported and nothing is freed.
  if (it == w.pool.end()) {
    Error("free of " + Hex(reinterpret_cast<uintptr_t>(block)) +
          ", which is not a pool block (freed twice?)");
    return;
  }
  // A tag mismatch is reported, but the block is still freed, so freeing again with the right tag
  // counts as a double free.
  if (checkTag && it->second.tag != tag) {
    Error("pool block tagged '" + TagText(it->second.tag) + "' freed with tag '" + TagText(tag) + "'");
  }
  FreeingActiveObjects(block, it->second.size);
  // The block is overwritten with a fill pattern before release, so reads through a stale pointer
  // do not see the old contents.
  std::memset(block, 0xDD, it->second.size);
  w.pool.erase(it);
  std::free(block);
}

}  // namespace

void ExFreePoolWithTag(PVOID block, ULONG tag) {
  FreeBlock(block, tag, true);
}

void ExFreePool(PVOID block) {
  FreeBlock(block, 0, false);
}

void* ki::InternalAlloc(SIZE_T size, ULONG tag) {
  // Zeroed, with no IRQL check and no fault injection. It is still tracked, so it counts among
  // leftover pool blocks until InternalFree.
  void* block = Track(size, tag, NonPagedPool);
  if (block != nullptr) std::memset(block, 0, size);
  return block;
}

void ki::InternalFree(void* block) {
  World& w = W();
  auto it = w.pool.find(block);
  if (it == w.pool.end()) {
    Error("free of " + Hex(reinterpret_cast<uintptr_t>(block)) + ", which the kernel did not allocate");
    return;
  }
  // Frees with no tag check and no fill. It still reports queued objects inside the block.
  FreeingActiveObjects(block, it->second.size);
  w.pool.erase(it);
  std::free(block);
}

void ExRaiseStatus(NTSTATUS status) {
  // Raised as a C++ exception carrying the status.
  throw KernelException{status};
}
