/*
 * Keeps the adapter's 8 KB common buffers in a singly linked list of nodes, each a record with an
 * inUse flag; the constructor fills the list up front and GetPage grows it by one buffer when no
 * node is free. A handed-out CDmaPage holds its own copy of the node's record, and deleting it
 * calls GiveBack, which finds the node by bus address and clears the flag. Nodes leave the list
 * only in the pool's destructor, which frees every buffer whatever its flag.
 */
#include "driver/bridge/dma_page_pool.h"

#include "driver/bridge/spin_lock_guard.h"

namespace {
constexpr uint32_t kPageAlignment = 4096;

uint64_t AlignUp(uint64_t value) {
  // Rounds up to the next 4 KB boundary: 0x1340 becomes 0x2000, while 0x2000 stays 0x2000.
  return (value + kPageAlignment - 1) & ~uint64_t{kPageAlignment - 1};
}
}  // namespace

// --- CDmaPage ----------------------------------------------------------------------------

CDmaPage::CDmaPage(CDmaPagePool* pool, const DmaPageRecord& record)
    : status_(record.virtualAddress != nullptr && record.physicalLow != 0 ? Status::Ok
                                                                          : Status::NotInitialised),
      pool_(pool),
      record_(record) {}

CDmaPage::~CDmaPage() {
  // GiveBack runs only while the pool reports Ok; the pool's destructor clears that status before
  // it walks the list.
  if (pool_ != nullptr && pool_->Status() == Status::Ok) pool_->GiveBack(record_);
  pool_ = nullptr;
  status_ = Status::NotInitialised;
}

DrvStatus CDmaPage::GetPhysicalAddress(DmaPhysicalAddress* out) {
  if (out == nullptr) return Status::BadArgument;
  // An unusable page answers with its status and a zeroed address, never with a stale record.
  if (status_ != Status::Ok) {
    *out = {};
    return status_;
  }
  *out = {record_.physicalLow, record_.physicalHigh};
  return Status::Ok;
}

DrvStatus CDmaPage::GetVirtualAddress(void** out) {
  if (out == nullptr) return Status::BadArgument;
  if (status_ != Status::Ok) {
    *out = nullptr;
    return status_;
  }
  *out = record_.virtualAddress;
  return Status::Ok;
}

// --- CDmaPagePool ------------------------------------------------------------------------

CDmaPagePool::CDmaPagePool(PDMA_ADAPTER adapter) : adapter_(adapter) {
  lock_ = new COsSpinLock();
  // The lock is made first so the destructor has one to delete; on failure the status stays
  // NotInitialised and no page is made.
  if (adapter_ == nullptr || adapter_->DmaOperations == nullptr || lock_ == nullptr) return;
  status_ = Status::Ok;
  // The pool stays Ok even if the first allocation fails and it holds no pages at all.
  for (uint32_t i = 0; i < kInitialPages; ++i) {
    auto* node = static_cast<Node*>(PoolAlloc(sizeof(Node)));
    if (node == nullptr) break;
    if (AllocatePage(&node->record) != Status::Ok) {
      PoolFree(node);
      break;
    }
    Append(node);
  }
}

CDmaPagePool::~CDmaPagePool() {
  status_ = Status::NotInitialised;
  for (Node* node = first_; node != nullptr;) {
    Node* next = node->next;
    FreeRecord(node->record);
    PoolFree(node);
    node = next;
  }
  first_ = last_ = nullptr;
  count_ = 0;
  delete lock_;
}

void CDmaPagePool::Append(Node* node) {
  node->next = nullptr;
  if (last_ != nullptr)
    last_->next = node;
  else
    first_ = node;
  last_ = node;
  ++count_;
}

DrvStatus CDmaPagePool::AllocatePage(DmaPageRecord* out) {
  if (out == nullptr) return Status::BadArgument;
  if (status_ != Status::Ok) return status_;
  *out = {};
  // The platform's common buffers start on a page boundary, where the
  // rounding below changes nothing; from another start the page's first
  // 4 KB (all a page table uses) still lie inside the buffer.
  PHYSICAL_ADDRESS physical{};
  void* virtualAddress =
      adapter_->DmaOperations->AllocateCommonBuffer(adapter_, CDmaPage::kSize, &physical, FALSE);
  if (virtualAddress == nullptr) return Status::NoMemory;
  // The rounding is applied to the low word only, e.g. 0x1_0001_2340 gives low 0x13000 and high 1.
  const uint64_t physicalAddress = static_cast<uint64_t>(physical.QuadPart);
  const uint32_t alignedLow = static_cast<uint32_t>(AlignUp(static_cast<uint32_t>(physicalAddress)));
  DmaPageRecord record{};
  record.size = CDmaPage::kSize;
  record.virtualAddress = reinterpret_cast<uint8_t*>(AlignUp(reinterpret_cast<uintptr_t>(virtualAddress)));
  // The unrounded addresses are kept because FreeCommonBuffer must be given exactly what the
  // adapter returned.
  record.allocationVirtual = virtualAddress;
  record.allocationPhysical = physical;
  // addressWidth_ counts bytes: 8 keeps the high word, 4 drops it.
  switch (addressWidth_) {
    case 8:
      record.physicalLow = alignedLow;
      record.physicalHigh = static_cast<uint32_t>(physicalAddress >> 32);
      break;
    case 4:
      record.physicalLow = alignedLow;
      record.physicalHigh = 0;
      break;
    default:
      // The buffer is given back here because the caller never receives this record.
      FreeRecord(record);
      return Status::NotSupported;
  }
  *out = record;
  return Status::Ok;
}

void CDmaPagePool::FreeRecord(const DmaPageRecord& record) {
  if (record.allocationVirtual == nullptr) return;
  adapter_->DmaOperations->FreeCommonBuffer(adapter_, CDmaPage::kSize, record.allocationPhysical,
                                            record.allocationVirtual, FALSE);
}

CDmaPage* CDmaPagePool::GetPage() {
  if (status_ != Status::Ok) return nullptr;
  Node* taken = nullptr;
  {
    CSpinLockGuard guard(lock_);
    // First-fit scan from the head, so a page just given back is handed out again before any later
    // free one.
    for (Node* node = first_; node != nullptr; node = node->next) {
      if (!node->record.inUse) {
        // Setting the flag under the lock keeps two callers from taking the same node.
        node->record.inUse = 1;
        taken = node;
        break;
      }
    }
  }
  if (taken != nullptr) {
    auto* page = new CDmaPage(this, taken->record);
    // If the page object cannot be made, the node is freed for the next caller.
    if (page == nullptr) {
      CSpinLockGuard guard(lock_);
      taken->record.inUse = 0;
    }
    return page;
  }
  // Every page is in use: one more, made outside the lock (the pins and
  // channels ask for pages at PASSIVE_LEVEL, where common buffers are made).
  auto* node = static_cast<Node*>(PoolAlloc(sizeof(Node)));
  if (node == nullptr) return nullptr;
  if (AllocatePage(&node->record) != Status::Ok) {
    PoolFree(node);
    return nullptr;
  }
  auto* page = new CDmaPage(this, node->record);
  // The node joins the list even without a page object; it then counts as free.
  node->record.inUse = page != nullptr ? 1 : 0;
  CSpinLockGuard guard(lock_);
  Append(node);
  return page;
}

void CDmaPagePool::GiveBack(const DmaPageRecord& record) {
  CSpinLockGuard guard(lock_);
  for (Node* node = first_; node != nullptr; node = node->next) {
    // Bus addresses are distinct per buffer, so the first match is the page's own node.
    if (node->record.physicalLow == record.physicalLow && node->record.physicalHigh == record.physicalHigh) {
      node->record.inUse = 0;
      return;
    }
  }
}

uint32_t CDmaPagePool::PagesInUse() {
  uint32_t n = 0;
  CSpinLockGuard guard(lock_);
  // inUse is only ever 0 or 1, so the sum counts taken pages.
  for (Node* node = first_; node != nullptr; node = node->next) n += node->record.inUse;
  return n;
}
