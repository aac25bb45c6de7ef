// DMA adapters with common buffers in simulated physical memory.
#include <cstring>

#include "platform/kernel/world_internal.h"

using namespace ki;

namespace {

struct Adapter {
  // Kept first so the &a->header handed to drivers converts back to the Adapter by
  // reinterpret_cast.
  DMA_ADAPTER header;  // first: the driver sees only this
  uint64_t highestAddress;
  // Outstanding common buffers; PutDmaAdapter reports an error when it is not zero but deletes the
  // adapter anyway.
  size_t commonBuffers;
};

void PutDmaAdapter(PDMA_ADAPTER adapter) {
  Enter();
  auto* a = reinterpret_cast<Adapter*>(adapter);
  if (a->commonBuffers != 0) Error("DMA adapter put back with common buffers still allocated");
  --W().dmaAdapters;
  delete a;
}

PVOID AllocateCommonBuffer(PDMA_ADAPTER adapter, ULONG length, PPHYSICAL_ADDRESS logicalAddress, BOOLEAN) {
  Enter();
  if (Self()->irql != PASSIVE_LEVEL) Error("AllocateCommonBuffer above PASSIVE_LEVEL");
  auto* a = reinterpret_cast<Adapter*>(adapter);
  // Zero length, a missing out pointer or an injected pool fault returns nullptr with the count
  // unchanged.
  if (length == 0 || logicalAddress == nullptr || TakeFault(KernelFault::Pool)) return nullptr;
  // Page-aligned memory no higher than the adapter's limit; 0 means none was available.
  uint64_t address = HwAllocatePhysical(length, PAGE_SIZE, a->highestAddress);
  if (address == 0) return nullptr;
  ++a->commonBuffers;
  logicalAddress->QuadPart = static_cast<LONGLONG>(address);
  return HwResolvePhysical(address, length);
}

void FreeCommonBuffer(PDMA_ADAPTER adapter, ULONG length, PHYSICAL_ADDRESS logicalAddress,
                      PVOID virtualAddress, BOOLEAN) {
  Enter();
  auto* a = reinterpret_cast<Adapter*>(adapter);
  auto address = static_cast<uint64_t>(logicalAddress.QuadPart);
  // Only an exact address, length and pointer match frees the buffer; on a mismatch the error is
  // reported and the buffer and count are left as they were.
  if (HwResolvePhysical(address, length) != virtualAddress) {
    Error("FreeCommonBuffer with an address or length that does not match an allocation");
    return;
  }
  HwFreePhysical(address);
  --a->commonBuffers;
}

DMA_OPERATIONS g_operations = {sizeof(DMA_OPERATIONS), &PutDmaAdapter, &AllocateCommonBuffer,
                               &FreeCommonBuffer};

}  // namespace

PDMA_ADAPTER IoGetDmaAdapter(PDEVICE_OBJECT physicalDevice, DEVICE_DESCRIPTION* description,
                             PULONG numberOfMapRegisters) {
  Enter();
  if (Self()->irql != PASSIVE_LEVEL) Error("IoGetDmaAdapter above PASSIVE_LEVEL");
  if (!IsPhysicalDevice(physicalDevice) || description == nullptr || numberOfMapRegisters == nullptr) {
    return nullptr;
  }
  // Adapters are made only for bus masters.
  if (!description->Master || TakeFault(KernelFault::Pool)) return nullptr;
  auto* a = new Adapter{};
  a->header.Version = 1;
  a->header.Size = sizeof(DMA_ADAPTER);
  a->header.DmaOperations = &g_operations;
  // Without 64-bit addressing, buffers must lie below 4 GB.
  a->highestAddress = description->Dma64BitAddresses ? ~uint64_t(0) : 0xFFFFFFFFull;
  // A zero length counts as 0x10000; with a 4096-byte page, 4096 gives 1 + 1 = 2 map registers and
  // 0x10000 gives 16 + 1 = 17.
  ULONG maximum = description->MaximumLength == 0 ? 0x10000 : description->MaximumLength;
  *numberOfMapRegisters = static_cast<ULONG>((maximum + PAGE_SIZE - 1) / PAGE_SIZE) + 1;
  ++W().dmaAdapters;
  return &a->header;
}
