// Test support for the DMA side of the bridge: a DMA adapter and page pool
// for a bridge's services, and the parts of a capture pin a stream calls: a
// clock over virtual time, a completion sink, and capture buffers on
// scattered pages of simulated RAM described by page tables the way a pin
// builds them.
#pragma once

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "driver/bridge/dma_page_pool.h"
#include "driver/bridge/dma_types.h"
#include "driver/os/kernel_helpers.h"
#include "driver/os/os_services.h"
#include "driver/os/pin_clock.h"
#include "platform/kernel/hw_hooks.h"
#include "platform/kernel/kernel.h"

namespace dma_test {

inline constexpr uint32_t kPage = 4096;

// Configuration space of a function that is not a card: a physical device
// object to get a DMA adapter from, for bridges on a card reached directly.
class NullConfigSpace : public IHwConfigSpace {
 public:
  uint32_t ConfigRead(uint32_t, void* buffer, uint32_t length) override {
    std::memset(buffer, 0, length);
    return length;
  }
  uint32_t ConfigWrite(uint32_t, const void*, uint32_t length) override { return length; }
};

// A bus-master DMA adapter for a physical device object, as the device's
// start gets one; put back once the services over it are gone.
inline PDMA_ADAPTER GetDmaAdapter(PDEVICE_OBJECT pdo) {
  DEVICE_DESCRIPTION description{};
  description.Master = TRUE;
  description.ScatterGather = TRUE;
  description.Dma64BitAddresses = TRUE;
  description.InterfaceType = PCIBus;
  ULONG mapRegisters = 0;
  return IoGetDmaAdapter(pdo, &description, &mapRegisters);
}
inline void PutDmaAdapter(PDMA_ADAPTER adapter) {
  if (adapter) adapter->DmaOperations->PutDmaAdapter(adapter);
}
// The driver's services with a page pool over `adapter` (what a bridge needs
// to build its DMA channels).
inline COsServices* NewServicesWithPagePool(PDEVICE_OBJECT pdo, PDMA_ADAPTER adapter) {
  return new COsServices(pdo, adapter, new CDmaPagePool(adapter));
}

// The DMA adapter of a physical device object, and the driver's services
// over it with a page pool of their own.
class DmaServices {
 public:
  explicit DmaServices(PDEVICE_OBJECT pdo) {
    adapter = GetDmaAdapter(pdo);
    pool = new CDmaPagePool(adapter);
    services = new COsServices(pdo, adapter, pool);
  }
  ~DmaServices() {
    delete services;  // and the pool with it
    PutDmaAdapter(adapter);
  }
  DmaServices(const DmaServices&) = delete;
  DmaServices& operator=(const DmaServices&) = delete;

  PDMA_ADAPTER adapter = nullptr;
  CDmaPagePool* pool = nullptr;
  COsServices* services = nullptr;
};

// The interrupt synchronisation of a rig whose fake interrupts run a stream's
// interrupt call at DISPATCH_LEVEL on the one processor: the routine runs at
// that level, so no fake interrupt comes meanwhile. (A CInterruptSync made
// without an interrupt refuses every call, as the driver's never is.)
class DispatchLevelSync : public CInterruptSync {
 public:
  DispatchLevelSync() : CInterruptSync(nullptr) {}
  DrvStatus Call(PKSYNCHRONIZE_ROUTINE routine, void* context) override {
    if (routine == nullptr || context == nullptr) return Status::BadArgument;
    KIRQL old = PASSIVE_LEVEL;
    const bool raise = KeGetCurrentIrql() < DISPATCH_LEVEL;
    if (raise) KeRaiseIrql(DISPATCH_LEVEL, &old);
    const BOOLEAN result = routine(context);
    if (raise) KeLowerIrql(old);
    return result ? Status::Ok : Status::SyncRoutineFalse;
  }
};

// A reference clock that reads virtual time, a second ahead of interrupt time.
class VirtualTimeSource : public IReferenceTimeSource {
 public:
  static constexpr int64_t kOffset = 10'000'000;
  int64_t GetTime() override { return static_cast<int64_t>(KeQueryInterruptTime()) + kOffset; }
};

class CountingSink : public INotifySink {
 public:
  void Notify() override {
    ++notified;
    if (onNotify) onNotify();
  }
  int notified = 0;
  std::function<void()> onNotify;
};

// One page of simulated RAM, zero-filled.
class RamPage {
 public:
  RamPage() : address_(HwAllocatePhysical(kPage, kPage, ~uint64_t{0})) {}
  ~RamPage() {
    if (address_) HwFreePhysical(address_);
  }
  RamPage(const RamPage&) = delete;
  RamPage& operator=(const RamPage&) = delete;
  uint64_t Address() const { return address_; }
  uint8_t* Data() const { return static_cast<uint8_t*>(HwResolvePhysical(address_, kPage)); }

 private:
  uint64_t address_;
};

// A capture buffer of `bytes` bytes starting `offset` bytes into its first
// page, its pages taken from simulated RAM one by one and put in the page
// table in a shuffled order, so the buffer is scattered through memory.
class CaptureBuffer {
 public:
  CaptureBuffer(COsServices* services, uint32_t bytes, uint32_t offset, const RamPage& dummy,
                std::mt19937_64& rng)
      : bytes_(bytes), offset_(offset) {
    const uint32_t pages = (offset + bytes + kPage - 1) / kPage;
    for (uint32_t i = 0; i < pages; ++i) pages_.push_back(new RamPage());
    std::shuffle(pages_.begin(), pages_.end(), rng);
    first_ = services->GetDmaPage();
    if (pages >= 512) second_ = services->GetDmaPage();
    // Entries of the buffer's pages, then the dummy page in every entry left.
    std::vector<uint64_t> entries;
    for (auto* p : pages_) entries.push_back(p->Address());
    const uint32_t capacity = second_ ? 1024 : 512;
    while (entries.size() < capacity) entries.push_back(dummy.Address());
    for (uint32_t half = 0; half < (second_ ? 2u : 1u); ++half) {
      void* at = nullptr;
      (half == 0 ? first_ : second_)->GetVirtualAddress(&at);
      auto* table = static_cast<uint32_t*>(at);
      for (uint32_t i = 0; i < 512; ++i) {
        table[2 * i] = uint32_t(entries[512 * half + i]);
        table[2 * i + 1] = uint32_t(entries[512 * half + i] >> 32);
      }
    }
    tableLength_ = pages * 8 + 8;
  }
  ~CaptureBuffer() {
    delete first_;
    delete second_;
    for (auto* p : pages_) delete p;
  }
  CaptureBuffer(const CaptureBuffer&) = delete;
  CaptureBuffer& operator=(const CaptureBuffer&) = delete;

  DmaBufferDescriptor Descriptor(uint32_t sequence) {
    DmaBufferDescriptor d{};
    d.firstPage = first_;
    d.secondPage = second_;
    d.pageTableLength = tableLength_;
    d.firstPageOffset = offset_;
    d.streamPointer = this;
    d.state = DmaBufferState::Armed;
    d.sequence = sequence;
    d.markWord = &mark;
    return d;
  }
  // Gathers [at, at + length) of the buffer.
  void Read(uint32_t at, void* out, uint32_t length) const {
    auto* o = static_cast<uint8_t*>(out);
    while (length) {
      const uint32_t position = offset_ + at;
      const uint32_t inPage = position % kPage;
      const uint32_t chunk = std::min(length, kPage - inPage);
      std::memcpy(o, pages_[position / kPage]->Data() + inPage, chunk);
      o += chunk;
      at += chunk;
      length -= chunk;
    }
  }
  std::vector<uint8_t> Contents() const {
    std::vector<uint8_t> out(bytes_);
    Read(0, out.data(), bytes_);
    return out;
  }
  void Clear() {
    for (auto* p : pages_) std::memset(p->Data(), 0, kPage);
  }
  uint32_t Bytes() const { return bytes_; }

  uint32_t mark = 0;

 private:
  uint32_t bytes_;
  uint32_t offset_;
  std::vector<RamPage*> pages_;
  CDmaPage* first_ = nullptr;
  CDmaPage* second_ = nullptr;
  uint32_t tableLength_ = 0;
};

// The spare page table a pin builds: every entry at the dummy page.
inline CDmaPage* SparePageTable(COsServices* services, const RamPage& dummy) {
  CDmaPage* page = services->GetDmaPage();
  void* at = nullptr;
  page->GetVirtualAddress(&at);
  auto* table = static_cast<uint32_t*>(at);
  for (uint32_t i = 0; i < 512; ++i) {
    table[2 * i] = uint32_t(dummy.Address());
    table[2 * i + 1] = uint32_t(dummy.Address() >> 32);
  }
  return page;
}

}  // namespace dma_test
