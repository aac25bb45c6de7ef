// The 8 KB DMA pages that page tables live in: CDmaPagePool hands them out
// as CDmaPage objects (through COsServices::GetDmaPage) to the capture pins
// and to the DMA channels, and takes them back when a page object is deleted.
// The pages are common buffers of the card's DMA adapter, made up front so
// that streaming rarely has to grow the pool.
#pragma once

#include <cstdint>

#include "driver/os/os_services.h"
#include "driver/os/pool.h"
#include "driver/os/status.h"

// A bus address as the page tables hold it: low word, then high word.
struct DmaPhysicalAddress {
  uint32_t low;
  uint32_t high;
};

// One common buffer of the pool.
struct DmaPageRecord {
  uint32_t size;            // 8192
  uint8_t* virtualAddress;  // 4 KB aligned
  uint32_t physicalLow;     // 4 KB aligned
  uint32_t physicalHigh;
  void* allocationVirtual;  // what the adapter returned
  PHYSICAL_ADDRESS allocationPhysical;
  uint8_t inUse;
};

class CDmaPagePool;

class CDmaPage : public CPoolObject {
 public:
  static constexpr uint32_t kSize = 8192;

  CDmaPage(CDmaPagePool* pool, const DmaPageRecord& record);
  // Gives the page back to its pool.
  virtual ~CDmaPage();
  CDmaPage(const CDmaPage&) = delete;
  CDmaPage& operator=(const CDmaPage&) = delete;

  // 9 for a null out; an unusable page zeroes out and returns its status.
  virtual DrvStatus GetPhysicalAddress(DmaPhysicalAddress* out);
  // 9 for a null out; the 4 KB aligned start of the page's 8 KB, or null and
  // the page's status.
  virtual DrvStatus GetVirtualAddress(void** out);

  // 0, or 17 when the record has no virtual address or a zero low word.
  DrvStatus Status() const { return status_; }
  // The bus address as one number (0 when unusable).
  uint64_t Physical() const {
    return status_ == Status::Ok ? (uint64_t{record_.physicalHigh} << 32) | record_.physicalLow : 0;
  }

 private:
  DrvStatus status_;
  CDmaPagePool* pool_;
  DmaPageRecord record_;
};

class CDmaPagePool : public IDmaPagePool, public CPoolObject {
 public:
  static constexpr uint32_t kInitialPages = 250;

  // Makes up to 250 pages from `adapter` (stopping at the first failure);
  // usable (0) even with fewer. 17 without an adapter or lock. The pool
  // makes its own spin lock: COsServices takes the pool when it is built.
  explicit CDmaPagePool(PDMA_ADAPTER adapter);
  // Frees every common buffer; pages still handed out must be gone first.
  ~CDmaPagePool() override;
  CDmaPagePool(const CDmaPagePool&) = delete;
  CDmaPagePool& operator=(const CDmaPagePool&) = delete;

  // A free page, or a new one when every page is in use; null when the pool
  // failed or could not grow. Called at PASSIVE_LEVEL (a new page is a new
  // common buffer).
  CDmaPage* GetPage() override;

  // One more common buffer of 8 KB, used from its first 4 KB boundary. 9 for
  // a null out, the pool's status, 12 when the adapter gives none, 19 for an
  // address width other than 4 or 8.
  DrvStatus AllocatePage(DmaPageRecord* out);

  DrvStatus Status() const { return status_; }
  uint32_t PageCount() const { return count_; }
  uint32_t PagesInUse();

 private:
  friend class CDmaPage;
  struct Node {
    DmaPageRecord record;
    Node* next;
  };
  void Append(Node* node);
  void GiveBack(const DmaPageRecord& record);
  void FreeRecord(const DmaPageRecord& record);

  DrvStatus status_ = Status::NotInitialised;
  COsSpinLock* lock_ = nullptr;
  PDMA_ADAPTER adapter_ = nullptr;
  Node* first_ = nullptr;
  Node* last_ = nullptr;
  uint32_t count_ = 0;
  uint32_t addressWidth_ = 8;
};
