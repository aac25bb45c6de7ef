#include "driver/bridge/dma_page_pool.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <vector>

#include "driver/bridge/testing/dma_test_support.h"
#include "platform/kernel/testing/kernel_test.h"

namespace {

class DmaPagePoolTest : public KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    function = HwRegisterPciFunction(&config);
    dma = std::make_unique<dma_test::DmaServices>(KernelWorld::PhysicalDeviceObject(function));
  }
  void TearDown() override {
    dma.reset();
    HwUnregisterPciFunction(function);
    KernelTest::TearDown();
  }
  dma_test::NullConfigSpace config;
  HwPciFunction* function = nullptr;
  std::unique_ptr<dma_test::DmaServices> dma;
};

TEST_F(DmaPagePoolTest, MakesTwoHundredFiftyAlignedPagesUpFront) {
  CDmaPagePool& pool = *dma->pool;
  ASSERT_EQ(pool.Status(), Status::Ok);
  EXPECT_EQ(pool.PageCount(), 250u);
  std::vector<CDmaPage*> pages;
  std::set<uint64_t> seen;
  for (int i = 0; i < 250; ++i) {
    CDmaPage* page = dma->services->GetDmaPage();
    ASSERT_NE(page, nullptr);
    void* at = nullptr;
    DmaPhysicalAddress a{};
    ASSERT_EQ(page->GetVirtualAddress(&at), Status::Ok);
    ASSERT_EQ(page->GetPhysicalAddress(&a), Status::Ok);
    const uint64_t physical = (uint64_t{a.high} << 32) | a.low;
    EXPECT_EQ(physical % 4096, 0u);
    EXPECT_EQ(HwResolvePhysical(physical, CDmaPage::kSize), at);  // the same 8 KB the card reaches
    EXPECT_TRUE(seen.insert(physical).second);
    pages.push_back(page);
  }
  EXPECT_EQ(pool.PagesInUse(), 250u);
  EXPECT_EQ(pool.PageCount(), 250u);
  // A page given back is the next one handed out.
  const uint64_t returned = pages[17]->Physical();
  delete pages[17];
  EXPECT_EQ(pool.PagesInUse(), 249u);
  pages[17] = dma->services->GetDmaPage();
  EXPECT_EQ(pages[17]->Physical(), returned);
  for (auto* p : pages) delete p;
  EXPECT_EQ(pool.PagesInUse(), 0u);
}

// Page 251 is made on demand once the 250 made up front are all in use.
TEST_F(DmaPagePoolTest, GrowsOnDemandOnceEveryPageIsInUse) {
  std::vector<CDmaPage*> pages;
  for (int i = 0; i < 250; ++i) pages.push_back(dma->services->GetDmaPage());
  EXPECT_EQ(dma->pool->PageCount(), 250u);
  CDmaPage* extra = dma->services->GetDmaPage();
  ASSERT_NE(extra, nullptr);
  EXPECT_EQ(extra->Status(), Status::Ok);
  EXPECT_EQ(dma->pool->PageCount(), 251u);
  EXPECT_EQ(dma->pool->PagesInUse(), 251u);
  delete extra;
  for (auto* p : pages) delete p;
}

TEST_F(DmaPagePoolTest, ArgumentsAndUnusablePages) {
  CDmaPagePool none(nullptr);
  EXPECT_EQ(none.Status(), Status::NotInitialised);
  EXPECT_EQ(none.GetPage(), nullptr);
  DmaPageRecord record{};
  EXPECT_EQ(none.AllocatePage(&record), Status::NotInitialised);
  EXPECT_EQ(dma->pool->AllocatePage(nullptr), Status::BadArgument);
  CDmaPage unusable(nullptr, record);  // no virtual address
  DmaPhysicalAddress a{1, 1};
  void* at = &a;
  EXPECT_EQ(unusable.GetPhysicalAddress(&a), Status::NotInitialised);
  EXPECT_EQ(a.low, 0u);
  EXPECT_EQ(unusable.GetVirtualAddress(&at), Status::NotInitialised);
  EXPECT_EQ(at, nullptr);
  EXPECT_EQ(unusable.GetPhysicalAddress(nullptr), Status::BadArgument);
  EXPECT_EQ(unusable.GetVirtualAddress(nullptr), Status::BadArgument);
}

// An adapter whose common buffers do not start on a 4 KB boundary (the
// platform's always do): the pool uses such a buffer from its first
// boundary on, where the first 4 KB of the page, all a page table takes,
// still lie inside it.
class OffsetAdapter {
 public:
  static constexpr uint64_t kOffset = 0x340;
  OffsetAdapter() {
    ops_.Size = sizeof(ops_);
    ops_.PutDmaAdapter = [](PDMA_ADAPTER) {};
    ops_.AllocateCommonBuffer = &Allocate;
    ops_.FreeCommonBuffer = &Free;
    self_.header.DmaOperations = &ops_;
    self_.owner = this;
  }
  ~OffsetAdapter() { EXPECT_TRUE(live_.empty()); }
  PDMA_ADAPTER Adapter() { return &self_.header; }
  // Every buffer handed out: start and length.
  std::map<uint64_t, uint32_t> live_;
  std::vector<uint32_t> lengthsAsked;

 private:
  struct Self {
    DMA_ADAPTER header;
    OffsetAdapter* owner;
  };
  static OffsetAdapter* Of(PDMA_ADAPTER a) { return reinterpret_cast<Self*>(a)->owner; }
  static PVOID Allocate(PDMA_ADAPTER a, ULONG length, PPHYSICAL_ADDRESS physical, BOOLEAN) {
    uint64_t base = HwAllocatePhysical(length + 4096, 4096, ~uint64_t{0});
    if (!base) return nullptr;
    Of(a)->lengthsAsked.push_back(length);
    Of(a)->live_[base + kOffset] = length;
    physical->QuadPart = int64_t(base + kOffset);
    return reinterpret_cast<PVOID>(base + kOffset);
  }
  static void Free(PDMA_ADAPTER a, ULONG length, PHYSICAL_ADDRESS physical, PVOID virtualAddress, BOOLEAN) {
    auto& live = Of(a)->live_;
    auto it = live.find(uint64_t(physical.QuadPart));
    ASSERT_NE(it, live.end());
    EXPECT_EQ(it->second, length);
    EXPECT_EQ(reinterpret_cast<uint64_t>(virtualAddress), it->first);
    live.erase(it);
    HwFreePhysical(uint64_t(physical.QuadPart) - kOffset);
  }
  DMA_OPERATIONS ops_{};
  Self self_{};
};

TEST_F(DmaPagePoolTest, AnUnalignedCommonBufferIsUsedFromItsFirstPageBoundary) {
  OffsetAdapter adapter;
  {
    CDmaPagePool pool(adapter.Adapter());
    ASSERT_EQ(pool.Status(), Status::Ok);
    EXPECT_EQ(pool.PageCount(), 250u);
    EXPECT_EQ(adapter.live_.size(), 250u);
    CDmaPage* page = pool.GetPage();
    void* at = nullptr;
    ASSERT_EQ(page->GetVirtualAddress(&at), Status::Ok);
    const uint64_t start = reinterpret_cast<uint64_t>(at);
    auto it = adapter.live_.upper_bound(start);
    ASSERT_NE(it, adapter.live_.begin());
    --it;
    EXPECT_EQ(start, it->first - OffsetAdapter::kOffset + 4096);  // the first boundary in the buffer
    EXPECT_LE(start + 4096, it->first + it->second);              // its first 4 KB inside
    EXPECT_EQ(page->Physical(), start);
    delete page;
  }
  // One 8 KB buffer a page, each given back with the length it was asked.
  EXPECT_EQ(adapter.lengthsAsked.size(), 250u);
  for (uint32_t length : adapter.lengthsAsked) EXPECT_EQ(length, 8192u);
}

}  // namespace
