// How simulated hardware attaches to the kernel stand-in: the machine side of
// the bus. A card model registers its register window, configuration space
// and interrupt line here, moves data through simulated physical memory and
// drives its own timing through events on the virtual clock.
//
// Threading: there is one simulated CPU. Device callbacks run on whichever
// kernel thread holds it (inside a register access, a configuration request
// or the scheduler's clock advance), one at a time, so models need no locks.
// Every hook below must be called from kernel context: a device callback, a
// kernel thread, or a host thread attached to the kernel world.
//
// Nothing here knows about the driver; nothing in the driver includes this.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

// Virtual time in nanoseconds since the simulated boot.
using HwTime = uint64_t;

// ---------------------------------------------------------------------------
// Memory-mapped registers
// ---------------------------------------------------------------------------

// A register window (a PCI memory BAR). Offsets are from the window's base;
// accesses are 32 bits wide and 4-byte aligned (the kernel rounds down).
class IHwMmioDevice {
 public:
  virtual uint32_t MmioRead32(uint64_t offset) = 0;
  virtual void MmioWrite32(uint64_t offset, uint32_t value) = 0;

 protected:
  ~IHwMmioDevice() = default;
};

struct HwMmioRange;  // opaque registration

// Routes driver register reads and writes of physical addresses
// [physicalBase, physicalBase + length) to `device`, through any mapping the
// driver made with MmMapIoSpace. Null when the range overlaps another range
// or simulated RAM, or length is 0.
HwMmioRange* HwRegisterMmio(uint64_t physicalBase, uint64_t length, IHwMmioDevice* device);
// After removal, reads through existing mappings return 0xFFFFFFFF and writes
// are dropped, as with a card that has left the bus.
void HwUnregisterMmio(HwMmioRange* range);

// ---------------------------------------------------------------------------
// PCI configuration space
// ---------------------------------------------------------------------------

// Answers configuration requests (IRP_MN_READ_CONFIG / IRP_MN_WRITE_CONFIG
// sent to the function's physical device object). Returns the number of bytes
// transferred; fewer than `length` fails the request.
class IHwConfigSpace {
 public:
  virtual uint32_t ConfigRead(uint32_t offset, void* buffer, uint32_t length) = 0;
  virtual uint32_t ConfigWrite(uint32_t offset, const void* buffer, uint32_t length) = 0;

 protected:
  ~IHwConfigSpace() = default;
};

struct HwPciFunction;  // opaque registration

// A PCI function on the simulated bus. The kernel makes a physical device
// object for it whose configuration requests reach `config`.
HwPciFunction* HwRegisterPciFunction(IHwConfigSpace* config);
// After removal configuration requests fail with STATUS_NO_SUCH_DEVICE.
void HwUnregisterPciFunction(HwPciFunction* function);

// ---------------------------------------------------------------------------
// Interrupt line
// ---------------------------------------------------------------------------

enum class HwInterruptMode { Level, Edge };

struct HwInterruptLine;  // opaque registration

// A line with a vector chosen by the kernel (HwInterruptVector). The driver
// connects to the vector with IoConnectInterrupt.
HwInterruptLine* HwCreateInterruptLine(HwInterruptMode mode);
void HwDestroyInterruptLine(HwInterruptLine* line);
uint32_t HwInterruptVector(const HwInterruptLine* line);

// Level: the line stays asserted until the device deasserts it; the ISR runs
// at the next kernel call or register access made below the interrupt's
// level. A line still asserted after its ISRs ran (claimed without clearing
// the cause, or claimed by none) is a reported error and stays masked until
// the device deasserts it.
void HwAssertInterrupt(HwInterruptLine* line);
void HwDeassertInterrupt(HwInterruptLine* line);
// Edge: latches one interrupt, delivered once.
void HwPulseInterrupt(HwInterruptLine* line);

// ---------------------------------------------------------------------------
// Simulated physical memory (what DMA reaches)
// ---------------------------------------------------------------------------

// Allocates zero-filled RAM at a bus address below `highestAddress` (use
// 0xFFFFFFFF for 32-bit bus masters), aligned to `alignment` (a power of two,
// at least 4096 is used). Returns 0 when it cannot.
uint64_t HwAllocatePhysical(uint64_t length, uint64_t alignment, uint64_t highestAddress);
void HwFreePhysical(uint64_t busAddress);

// Host pointer for [busAddress, busAddress + length), or null when that range
// is not wholly inside one block of simulated RAM.
void* HwResolvePhysical(uint64_t busAddress, uint64_t length);

// ---------------------------------------------------------------------------
// Virtual clock and hardware events
// ---------------------------------------------------------------------------

HwTime HwNow();

using HwEventId = uint64_t;  // 0 is never a valid id

// Runs `callback` on the simulated CPU when virtual time reaches `when`
// (or at once, at the next kernel call, when `when` is already past).
// Events due at the same time run in the order they were scheduled.
HwEventId HwScheduleAt(HwTime when, std::function<void()> callback);
HwEventId HwScheduleAfter(HwTime delay, std::function<void()> callback);
// True when the event was pending and will not run.
bool HwCancelEvent(HwEventId id);

// Moves virtual time forward by the time a bus transfer takes, on the thread
// that makes the transfer (no other thread runs meanwhile). Events that fall
// due run at the next kernel call.
void HwChargeBusTime(HwTime duration);
