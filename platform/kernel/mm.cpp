// Simulated physical memory, user buffers, MDLs, register mapping and
// register access.
//
// Simulated RAM is host memory mapped below 2 GB, and a block's bus address is
// its host address: DMA lands in the real buffer and 32-bit device addresses
// work. User buffers are such blocks too, backed by a memory file so that a
// system mapping of their pages is a second, distinct view of the same memory.
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <iterator>

#include "platform/kernel/world_internal.h"

#if defined(__SANITIZE_ADDRESS__)
// TVB_ASAN is 1 when the build uses AddressSanitizer and 0 otherwise. GCC signals it with a macro
// and Clang with __has_feature. It switches the poisoning of free RAM pieces on and off.
#define TVB_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TVB_ASAN 1
#endif
#endif
#ifndef TVB_ASAN
#define TVB_ASAN 0
#endif
#if TVB_ASAN
#include <sanitizer/asan_interface.h>
#endif

using namespace ki;

// One registered register window: the bus range [base, base + length) and the device that answers
// reads and writes in it. A removed window stays in the map with removed set until a new
// registration at the same base or ReleaseAllMemory deletes it.
struct HwMmioRange {
  uint64_t base;
  uint64_t length;
  IHwMmioDevice* device;
  bool removed;
};

namespace {

// Pool tag of MDL allocations: four characters packed into a ULONG, the first in the low byte.
constexpr ULONG kMdlTag = 'M' | ('d' << 8) | ('l' << 8 * 2) | (ULONG(' ') << 24);

// Rounds up to whole pages; with 4096-byte pages, 5000 becomes 8192 and 4096 stays 4096. The mask
// needs PAGE_SIZE to be a power of two.
uint64_t RoundUpPage(uint64_t n) {
  return (n + PAGE_SIZE - 1) & ~uint64_t(PAGE_SIZE - 1);
}

// MAP_32BIT places the mapping in the low 2 GB on x86-64 Linux, so the host address also serves as
// a 32-bit bus address. With a descriptor the mapping is shared with the file; without one it is
// private anonymous memory. Failure gives null, not MAP_FAILED.
void* MapLow(uint64_t length, int fd) {
  int flags = MAP_32BIT | (fd >= 0 ? MAP_SHARED : (MAP_PRIVATE | MAP_ANONYMOUS));
  void* p = mmap(nullptr, length, PROT_READ | PROT_WRITE, flags, fd, 0);
  return p == MAP_FAILED ? nullptr : p;
}

// upper_bound finds the first window starting above the address, so the one before it is the last
// starting at or below it, and the address must fall before that window's end. Removed windows are
// returned too, and callers check removed.
HwMmioRange* FindMmio(uint64_t physical) {
  World& w = W();
  auto it = w.mmio.upper_bound(physical);
  if (it == w.mmio.begin()) return nullptr;
  --it;
  HwMmioRange* r = it->second;
  return physical < r->base + r->length ? r : nullptr;
}

// The I/O mapping containing a host address, with its physical address.
bool FindIoMapping(const volatile void* address, uint64_t* physical) {
  World& w = W();
  auto a = reinterpret_cast<uint64_t>(address);
  // The same search as FindMmio, over the reserved views keyed by host address; the physical
  // address is the view's recorded physical base plus the offset into the view.
  auto it = w.ioMappings.upper_bound(a);
  if (it == w.ioMappings.begin()) return false;
  --it;
  if (a >= it->first + it->second.length) return false;
  *physical = it->second.physical + (a - it->first);
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Physical memory
// ---------------------------------------------------------------------------
PhysBlock* ki::FindPhysBlock(uint64_t address, uint64_t length, uint64_t* base) {
  World& w = W();
  // The block starting at or below address is accepted only when all of [address, address +
  // length) lies inside it; a range whose end wraps past 2^64 fails the first test. With length 0
  // an address exactly at a block's end passes, which is why HwResolvePhysical checks 1 byte
  // instead.
  auto it = w.phys.upper_bound(address);
  if (it == w.phys.begin()) return nullptr;
  --it;
  if (address + length < address || address + length > it->first + it->second.length) return nullptr;
  if (base != nullptr) *base = it->first;
  return &it->second;
}

namespace {

// Driver RAM comes from a few large mappings rather than one per block: a
// driver allocates and frees DMA pages by the hundred on every start, and a
// mapping each (and the unmapping, which stops every thread of the process to
// flush address translations) made the stand-in's system time the larger
// part of a test run. Freed blocks are zeroed only when the clean memory runs
// out, all at once; blocks stay apart from each other in the bus's eyes: a
// freed block is no RAM to the card until it is handed out again.
constexpr uint64_t kLowChunk = 64ull << 20;

// Under AddressSanitizer, free arena memory is marked unaddressable, so a driver touching a freed
// or never handed out block is reported; without it both helpers do nothing.
void PoisonFreed(uint64_t start, uint64_t length) {
  (void)start;
  (void)length;
#if TVB_ASAN
  __asan_poison_memory_region(reinterpret_cast<void*>(start), length);
#endif
}

void UnpoisonTaken(uint64_t start, uint64_t length) {
  (void)start;
  (void)length;
#if TVB_ASAN
  __asan_unpoison_memory_region(reinterpret_cast<void*>(start), length);
#endif
}

// Pieces join their neighbours of the same kind.
void AddFree(World& w, uint64_t start, uint64_t length, bool clean) {
  // Joins the following piece first, then the one before, each only if it touches and has the same
  // clean flag. Example: with clean pieces at 0x1000 and 0x3000, each 0x1000 long, freeing clean
  // 0x2000 of 0x1000 bytes absorbs the 0x3000 piece, then extends the 0x1000 piece into one. A
  // dirty piece between clean ones stays apart until ZeroFreed.
  auto next = w.lowFree.lower_bound(start);
  if (next != w.lowFree.end() && start + length == next->first && next->second.clean == clean) {
    length += next->second.length;
    next = w.lowFree.erase(next);
  }
  // next is now the first piece beyond the freed range (erase returned the one after the absorbed
  // piece), so its predecessor is the only candidate on the left.
  if (next != w.lowFree.begin()) {
    auto before = std::prev(next);
    if (before->first + before->second.length == start && before->second.clean == clean) {
      before->second.length += length;
      return;
    }
  }
  w.lowFree.emplace(start, World::LowPiece{length, clean});
}

// First fit of `size` clean bytes at `alignment` ending at or below `highest`.
uint64_t TakeFree(World& w, uint64_t size, uint64_t alignment, uint64_t highest) {
  // Dirty pieces are skipped. The piece's start is aligned up, the block must end within the
  // piece, and its last byte must be at or below highest. Example: a piece at 0x1000 of 0x10000
  // bytes, alignment 0x4000 and size 0x2000 give start 0x4000; the 0x3000-byte head stays as the
  // shortened piece and a clean tail of 0xB000 bytes is added at 0x6000. No fit returns 0.
  for (auto it = w.lowFree.begin(); it != w.lowFree.end(); ++it) {
    if (!it->second.clean) continue;
    const uint64_t start = (it->first + alignment - 1) & ~(alignment - 1);
    const uint64_t end = it->first + it->second.length;
    if (start + size > end || start + size - 1 > highest) continue;
    const uint64_t head = start - it->first;
    const uint64_t tail = end - (start + size);
    // The head keeps the piece's key and clean flag, so it is shortened in place; after erase the
    // iterator is not used again because the function returns.
    if (head != 0) {
      it->second.length = head;
    } else {
      w.lowFree.erase(it);
    }
    if (tail != 0) w.lowFree.emplace(start + size, World::LowPiece{tail, true});
    return start;
  }
  return 0;
}

// Zeroes every freed piece (the system gives the pages back as zero pages on
// their next touch) and joins them with their clean neighbours.
bool ZeroFreed(World& w) {
  // The dirty pieces are copied out first because erasing and re-adding them changes lowFree,
  // which a loop over it could not survive.
  std::vector<std::pair<uint64_t, uint64_t>> dirty;
  for (auto& [start, piece] : w.lowFree) {
    if (!piece.clean) dirty.emplace_back(start, piece.length);
  }
  for (auto& [start, length] : dirty) {
    // On private anonymous memory MADV_DONTNEED drops the pages and the next touch reads zeros, so
    // the piece becomes clean without writing to it.
    madvise(reinterpret_cast<void*>(start), length, MADV_DONTNEED);
    w.lowFree.erase(start);
    AddFree(w, start, length, true);
  }
  // True only when something was zeroed, which tells HwAllocatePhysical that a second search can
  // succeed.
  return !dirty.empty();
}

}  // namespace

uint64_t HwAllocatePhysical(uint64_t length, uint64_t alignment, uint64_t highestAddress) {
  World& w = W();
  // 0 is the failure value; zero length, an alignment that is not a power of two and a failed
  // mapping all give it.
  if (length == 0) return 0;
  // Alignments below a page are raised to a page, so every block starts and ends on page
  // boundaries.
  if (alignment < PAGE_SIZE) alignment = PAGE_SIZE;
  if ((alignment & (alignment - 1)) != 0) return 0;
  uint64_t size = RoundUpPage(length);
  uint64_t start = TakeFree(w, size, alignment, highestAddress);
  // The search order is clean free pieces, then all freed pieces zeroed at once and a second
  // search, then a new chunk.
  if (start == 0 && ZeroFreed(w)) start = TakeFree(w, size, alignment, highestAddress);
  if (start == 0) {
    // The chunk holds at least size + alignment, rounded up, leaving room for an aligned start of
    // size bytes anywhere in it. Example: size 0x2000 with alignment 0x100000 needs 0x102000
    // bytes, and the 64 MB minimum wins. If the chunk lies above highestAddress the fit still
    // fails: 0 is returned and the chunk stays as clean free memory.
    const uint64_t chunk = std::max(kLowChunk, RoundUpPage(size + alignment));
    void* raw = mmap(nullptr, chunk, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_32BIT, -1, 0);
    if (raw == MAP_FAILED) return 0;
    w.lowChunks.emplace_back(reinterpret_cast<uint64_t>(raw), chunk);
    PoisonFreed(reinterpret_cast<uint64_t>(raw), chunk);
    AddFree(w, reinterpret_cast<uint64_t>(raw), chunk, true);
    start = TakeFree(w, size, alignment, highestAddress);
    if (start == 0) return 0;
  }
  // Only the block handed out becomes addressable; the rest of the chunk stays poisoned.
  UnpoisonTaken(start, size);
  // Recording it in phys makes the block RAM to FindPhysBlock, and so to the bus and
  // MmGetPhysicalAddress. Its arena flag lets HwFreePhysical accept it.
  w.phys.emplace(start, PhysBlock{size, false, -1, true});
  return start;
}

void HwFreePhysical(uint64_t busAddress) {
  World& w = W();
  auto it = w.phys.find(busAddress);
  // Only an exact block start is found; an address inside a block, a user buffer or an unknown
  // address is ignored.
  if (it == w.phys.end() || !it->second.arena) return;
  const uint64_t length = it->second.length;
  w.phys.erase(it);
  PoisonFreed(busAddress, length);
  // The piece goes back dirty: it is not zeroed here and is handed out again only after ZeroFreed
  // clears it.
  AddFree(w, busAddress, length, false);
}

void* HwResolvePhysical(uint64_t busAddress, uint64_t length) {
  // Bus addresses equal host addresses, so a range inside one RAM block resolves to the same
  // pointer; a length of 0 is checked as one byte so an address just past a block's end is
  // refused.
  return FindPhysBlock(busAddress, length == 0 ? 1 : length, nullptr) != nullptr
             ? reinterpret_cast<void*>(busAddress)
             : nullptr;
}

void* KernelAllocateUserBuffer(size_t length) {
  World& w = W();
  if (length == 0) return nullptr;
  uint64_t size = RoundUpPage(length);
  // Each buffer gets its own anonymous memory file sized to whole pages. The descriptor stays open
  // in the block because MmMapLockedPagesSpecifyCache maps the file again for a system view.
  int fd = memfd_create("user-buffer", 0);
  if (fd < 0) return nullptr;
  if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
    close(fd);
    return nullptr;
  }
  // Mapped shared and low, the buffer's host address is also its bus address, and writes through
  // any view of the file reach the same pages.
  void* p = MapLow(size, fd);
  if (p == nullptr) {
    close(fd);
    return nullptr;
  }
  // The memory file's inode names the buffer for the whole life of any
  // mapping of it, where the descriptor's number is reused once closed.
  struct stat st {};
  fstat(fd, &st);
  // Recorded as a user block with its descriptor and inode; it is not arena memory, so
  // HwFreePhysical leaves it alone.
  w.phys.emplace(reinterpret_cast<uint64_t>(p), PhysBlock{size, true, fd, false, st.st_ino});
  return p;
}

void KernelFreeUserBuffer(void* buffer) {
  World& w = W();
  auto it = w.phys.find(reinterpret_cast<uint64_t>(buffer));
  // Only the exact start of a user buffer is freed. DropIdleUserViews is called with its inode
  // before the mapping is removed and the descriptor closed.
  if (it == w.phys.end() || !it->second.user) return;
  DropIdleUserViews(it->second.file);
  munmap(buffer, it->second.length);
  close(it->second.memfd);
  w.phys.erase(it);
}

void ki::ReleaseAllMemory() {
  World& w = W();
  DropIdleUserViews(0);
  // Aliases and register views are unmapped and forgotten first, so no lookup can return a view of
  // memory that is about to go.
  for (auto& [address, alias] : w.aliases) munmap(reinterpret_cast<void*>(address), alias.length);
  w.aliases.clear();
  for (auto& [address, mapping] : w.ioMappings) munmap(reinterpret_cast<void*>(address), mapping.length);
  w.ioMappings.clear();
  // Arena blocks are skipped because their memory belongs to a low chunk, which is unmapped whole
  // below; user buffers are unmapped and their memory files closed.
  for (auto& [address, block] : w.phys) {
    if (block.arena) continue;
    munmap(reinterpret_cast<void*>(address), block.length);
    if (block.memfd >= 0) close(block.memfd);
  }
  w.phys.clear();
  for (auto& [start, length] : w.lowChunks) {
    // Unpoisoning before the unmap keeps AddressSanitizer's shadow from flagging whatever is
    // mapped at these addresses later.
    UnpoisonTaken(start, length);
    munmap(reinterpret_cast<void*>(start), length);
  }
  w.lowChunks.clear();
  w.lowFree.clear();
  // Register windows, removed ones included, are owned by the map and deleted here.
  for (auto& [base, range] : w.mmio) delete range;
  w.mmio.clear();
}

PHYSICAL_ADDRESS MmGetPhysicalAddress(PVOID address) {
  Enter();
  World& w = W();
  PHYSICAL_ADDRESS result;
  result.QuadPart = 0;
  auto a = reinterpret_cast<uint64_t>(address);
  // A RAM block's address is its own physical address. An address in a system view from
  // MmMapLockedPagesSpecifyCache translates to the same offset in the user buffer it aliases: view
  // + 0x10 gives userAddress + 0x10. Anything else yields 0.
  if (FindPhysBlock(a, 1, nullptr) != nullptr) {
    result.QuadPart = static_cast<LONGLONG>(a);
    return result;
  }
  auto it = w.aliases.upper_bound(a);
  if (it != w.aliases.begin()) {
    --it;
    if (a < it->first + it->second.length)
      result.QuadPart = static_cast<LONGLONG>(it->second.userAddress + (a - it->first));
  }
  return result;
}

// ---------------------------------------------------------------------------
// MDLs
// ---------------------------------------------------------------------------
PMDL IoAllocateMdl(PVOID virtualAddress, ULONG length, BOOLEAN secondaryBuffer, BOOLEAN, PIRP irp) {
  Enter();
  // A zero length gives null silently; a secondary buffer or attaching to an IRP is not handled
  // and gives null with an error.
  if (length == 0 || secondaryBuffer || irp != nullptr) {
    if (irp != nullptr || secondaryBuffer) Error("IoAllocateMdl with an IRP or as a secondary buffer");
    return nullptr;
  }
  // Pool fault injection can make the allocation fail here.
  if (TakeFault(KernelFault::Pool)) return nullptr;
  auto va = reinterpret_cast<uint64_t>(virtualAddress);
  uint64_t pageStart = va & ~uint64_t(PAGE_SIZE - 1);
  // Pages are counted from the page of the first byte. Example with 4096-byte pages: va 0x1FF0 and
  // length 0x20 span 0x1000 through 0x200F, so 2 pages. The PFN array sized by this follows the
  // MDL header in the same allocation.
  uint64_t pages = (va + length - pageStart + PAGE_SIZE - 1) / PAGE_SIZE;
  auto* mdl = static_cast<MDL*>(InternalAlloc(sizeof(MDL) + pages * sizeof(PFN_NUMBER), kMdlTag));
  mdl->Size = static_cast<CSHORT>(sizeof(MDL) + pages * sizeof(PFN_NUMBER));
  mdl->StartVa = reinterpret_cast<PVOID>(pageStart);
  mdl->ByteOffset = static_cast<ULONG>(va - pageStart);
  mdl->ByteCount = length;
  return mdl;
}

void IoFreeMdl(PMDL mdl) {
  Enter();
  // An MDL still locked is reported but freed anyway.
  if (mdl->MdlFlags & MDL_PAGES_LOCKED) Error("IoFreeMdl of an MDL whose pages are still locked");
  InternalFree(mdl);
}

void MmProbeAndLockPages(PMDL mdl, KPROCESSOR_MODE accessMode, LOCK_OPERATION) {
  Enter();
  World& w = W();
  KIRQL irql = Self()->irql;
  // User-mode probes are allowed up to APC_LEVEL, kernel-mode ones up to DISPATCH_LEVEL; a higher
  // IRQL is reported.
  if (irql > DISPATCH_LEVEL || (accessMode == UserMode && irql > APC_LEVEL)) {
    Error("MmProbeAndLockPages at IRQL " + std::to_string(irql));
  }
  if (mdl->MdlFlags & MDL_PAGES_LOCKED) Error("MmProbeAndLockPages of an MDL already locked");
  uint64_t va = reinterpret_cast<uint64_t>(MmGetMdlVirtualAddress(mdl));
  if (accessMode == UserMode) {
    // In user mode, an injected probe fault or a range not wholly inside one user buffer raises
    // STATUS_ACCESS_VIOLATION, which the caller must catch; kernel-mode addresses are not checked.
    if (TakeFault(KernelFault::Probe)) ExRaiseStatus(STATUS_ACCESS_VIOLATION);
    PhysBlock* block = FindPhysBlock(va, mdl->ByteCount, nullptr);
    if (block == nullptr || !block->user) ExRaiseStatus(STATUS_ACCESS_VIOLATION);
  }
  // Each PFN is the page number of the host address, since bus addresses equal host addresses;
  // pages are counted as in IoAllocateMdl.
  uint64_t pages = (mdl->ByteOffset + mdl->ByteCount + PAGE_SIZE - 1) / PAGE_SIZE;
  for (uint64_t i = 0; i < pages; ++i) {
    MmGetMdlPfnArray(mdl)[i] = (reinterpret_cast<uint64_t>(mdl->StartVa) >> PAGE_SHIFT) + i;
  }
  mdl->MdlFlags |= MDL_PAGES_LOCKED;
  // lockedMdls counts MDLs locked and not yet unlocked; MmUnlockPages takes one off.
  ++w.lockedMdls;
}

void MmUnlockPages(PMDL mdl) {
  Enter();
  World& w = W();
  if (Self()->irql > DISPATCH_LEVEL) Error("MmUnlockPages at IRQL " + std::to_string(Self()->irql));
  if (!(mdl->MdlFlags & MDL_PAGES_LOCKED)) {
    Error("MmUnlockPages of an MDL that is not locked");
    return;
  }
  // A system view still mapped is unmapped before the lock is dropped, so unlocking never leaves
  // an alias behind.
  if (mdl->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA) MmUnmapLockedPages(mdl->MappedSystemVa, mdl);
  mdl->MdlFlags &= ~MDL_PAGES_LOCKED;
  --w.lockedMdls;
}

void MmBuildMdlForNonPagedPool(PMDL mdl) {
  Enter();
  // Nonpaged memory gets no second view: the PFNs are filled the same way and MappedSystemVa is
  // the buffer itself; MDL_PAGES_LOCKED is not set.
  uint64_t pages = (mdl->ByteOffset + mdl->ByteCount + PAGE_SIZE - 1) / PAGE_SIZE;
  for (uint64_t i = 0; i < pages; ++i) {
    MmGetMdlPfnArray(mdl)[i] = (reinterpret_cast<uint64_t>(mdl->StartVa) >> PAGE_SHIFT) + i;
  }
  mdl->MappedSystemVa = MmGetMdlVirtualAddress(mdl);
  mdl->MdlFlags |= MDL_SOURCE_IS_NONPAGED_POOL;
}

PVOID MmMapLockedPagesSpecifyCache(PMDL mdl, KPROCESSOR_MODE accessMode, MEMORY_CACHING_TYPE, PVOID, ULONG,
                                   ULONG) {
  Enter();
  World& w = W();
  if (accessMode != KernelMode || !(mdl->MdlFlags & MDL_PAGES_LOCKED)) {
    Error("MmMapLockedPagesSpecifyCache needs a locked MDL and KernelMode");
    return nullptr;
  }
  uint64_t start = reinterpret_cast<uint64_t>(mdl->StartVa);
  // The view covers whole pages from StartVa; ByteOffset 0x10 with ByteCount 0x1000 needs 0x2000
  // bytes.
  uint64_t length = RoundUpPage(mdl->ByteOffset + mdl->ByteCount);
  uint64_t base = 0;
  PhysBlock* block = FindPhysBlock(start, length, &base);
  void* view;
  // A user buffer gets a second shared mapping of its memory file: a distinct address with the
  // same contents. The file offset is the page's distance from the buffer start, and both are page
  // boundaries as mmap requires. The alias records view to user page for MmGetPhysicalAddress and
  // MmUnmapLockedPages.
  if (block != nullptr && block->user) {
    view = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, block->memfd,
                static_cast<off_t>(start - base));
    if (view == MAP_FAILED) return nullptr;
    w.aliases.emplace(reinterpret_cast<uint64_t>(view), Alias{length, start});
  } else {
    view = mdl->StartVa;  // kernel memory is already system memory
  }
  // The returned address keeps the caller's offset within the first page.
  mdl->MappedSystemVa = static_cast<char*>(view) + mdl->ByteOffset;
  mdl->MdlFlags |= MDL_MAPPED_TO_SYSTEM_VA;
  return mdl->MappedSystemVa;
}

void MmUnmapLockedPages(PVOID baseAddress, PMDL mdl) {
  Enter();
  World& w = W();
  // Subtracting ByteOffset gives the page start under which the alias was recorded; a view of
  // kernel memory has no alias, and only the flags change.
  uint64_t view = reinterpret_cast<uint64_t>(baseAddress) - mdl->ByteOffset;
  auto it = w.aliases.find(view);
  if (it != w.aliases.end()) {
    munmap(reinterpret_cast<void*>(view), it->second.length);
    w.aliases.erase(it);
  }
  mdl->MdlFlags &= ~MDL_MAPPED_TO_SYSTEM_VA;
  mdl->MappedSystemVa = nullptr;
}

PVOID MmGetSystemAddressForMdlSafe(PMDL mdl, ULONG priority) {
  // An MDL that is already mapped or nonpaged returns its stored address. Otherwise it must be
  // locked for the mapping call, which does its own Enter.
  if (mdl->MdlFlags & (MDL_MAPPED_TO_SYSTEM_VA | MDL_SOURCE_IS_NONPAGED_POOL)) {
    Enter();
    return mdl->MappedSystemVa;
  }
  return MmMapLockedPagesSpecifyCache(mdl, KernelMode, MmCached, nullptr, FALSE, priority);
}

// ---------------------------------------------------------------------------
// Register windows
// ---------------------------------------------------------------------------
HwMmioRange* HwRegisterMmio(uint64_t physicalBase, uint64_t length, IHwMmioDevice* device) {
  World& w = W();
  // The call refuses zero length, a null device, a range wrapping past 2^64, an overlap with any
  // live window and a start inside RAM. Removed windows do not block a new one.
  if (length == 0 || device == nullptr || physicalBase + length < physicalBase) return nullptr;
  for (auto& [base, r] : w.mmio) {
    if (!r->removed && physicalBase < r->base + r->length && r->base < physicalBase + length) return nullptr;
  }
  // Only the first byte is checked against RAM.
  if (FindPhysBlock(physicalBase, 1, nullptr) != nullptr) return nullptr;
  auto* range = new HwMmioRange{physicalBase, length, device, false};
  // A removed window at the same base is deleted and replaced; a live one there would have
  // overlapped and been refused above.
  auto old = w.mmio.find(physicalBase);
  if (old != w.mmio.end()) {
    delete old->second;
    w.mmio.erase(old);
  }
  w.mmio.emplace(physicalBase, range);
  return range;
}

void HwUnregisterMmio(HwMmioRange* range) {
  // The window is marked removed, not freed. Existing mappings stay, reads through them return all
  // ones, writes are dropped and MmMapIoSpace refuses it.
  if (range != nullptr) range->removed = true;
}

PVOID MmMapIoSpace(PHYSICAL_ADDRESS physicalAddress, SIZE_T numberOfBytes, MEMORY_CACHING_TYPE) {
  Enter();
  World& w = W();
  auto physical = static_cast<uint64_t>(physicalAddress.QuadPart);
  if (numberOfBytes == 0) return nullptr;
  // Bus addresses inside RAM map to the RAM itself.
  if (void* ram = HwResolvePhysical(physical, numberOfBytes)) return ram;
  HwMmioRange* range = FindMmio(physical);
  // A live window must hold the whole requested range.
  if (range == nullptr || range->removed || physical + numberOfBytes > range->base + range->length)
    return nullptr;
  // Reserved, inaccessible address space: only the register accessors reach
  // the device behind it.
  uint64_t offset = physical & (PAGE_SIZE - 1);
  // Example with 4096-byte pages: physical 0x5010 and 0x20 bytes give offset 0x10 and a
  // 0x1000-byte reservation recorded at physical 0x5000. The caller gets the reservation + 0x10.
  uint64_t length = RoundUpPage(offset + numberOfBytes);
  void* p = mmap(nullptr, length, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  w.ioMappings.emplace(reinterpret_cast<uint64_t>(p), IoMapping{length, physical - offset});
  return static_cast<char*>(p) + offset;
}

void MmUnmapIoSpace(PVOID baseAddress, SIZE_T) {
  Enter();
  World& w = W();
  // Rounding down to the page recovers the reservation's start from the offset pointer
  // MmMapIoSpace returned.
  auto a = reinterpret_cast<uint64_t>(baseAddress) & ~uint64_t(PAGE_SIZE - 1);
  auto it = w.ioMappings.find(a);
  if (it == w.ioMappings.end()) return;  // a RAM mapping is the RAM itself
  munmap(reinterpret_cast<void*>(a), it->second.length);
  w.ioMappings.erase(it);
}

ULONG READ_REGISTER_ULONG(volatile ULONG* reg) {
  Enter();
  uint64_t physical;
  // An address outside every I/O mapping is read as plain memory, so RAM returned by MmMapIoSpace
  // works with the same accessor.
  if (!FindIoMapping(reg, &physical)) return *reg;
  HwMmioRange* range = FindMmio(physical);
  // A missing or removed window reads as all ones.
  if (range == nullptr || range->removed) return 0xFFFFFFFFu;
  World& w = W();
  // inDevice counts calls currently inside a device's register handler.
  ++w.inDevice;
  // Offsets are rounded down to a multiple of 4, so base + 0x13 reads offset 0x10.
  ULONG value = range->device->MmioRead32((physical - range->base) & ~uint64_t(3));
  --w.inDevice;
  return value;
}

void WRITE_REGISTER_ULONG(volatile ULONG* reg, ULONG value) {
  Enter();
  uint64_t physical;
  if (!FindIoMapping(reg, &physical)) {
    *reg = value;
    return;
  }
  HwMmioRange* range = FindMmio(physical);
  // Writes to a missing or removed window are dropped.
  if (range == nullptr || range->removed) return;
  World& w = W();
  ++w.inDevice;
  range->device->MmioWrite32((physical - range->base) & ~uint64_t(3), value);
  --w.inDevice;
}
