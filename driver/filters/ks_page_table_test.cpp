// The streaming pins' page tables: a buffer's pages in the entries (one
// entry per 4 KB page touched), the dummy page after them, the spare table,
// and the pages given back at completion.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "driver/bridge/dma_page_pool.h"
#include "driver/filters/ks_framework.h"
#include "platform/kernel/hw_hooks.h"
#include "platform/kernel/testing/kernel_test.h"

namespace {

// Configuration space that reads back as zeros and takes every write, reporting the full length
// each time; it gives the registered PCI function something to answer with.
struct NullConfig final : IHwConfigSpace {
  uint32_t ConfigRead(uint32_t, void* buffer, uint32_t length) override {
    std::memset(buffer, 0, length);
    return length;
  }
  uint32_t ConfigWrite(uint32_t, const void*, uint32_t length) override { return length; }
};

// A pin base with nothing of its own.
class CBarePin : public CCapturePinBase {
 public:
  CBarePin() : CCapturePinBase(PinKind::TransportStream) {}
  // Each override succeeds and does nothing, so the tests reach only the base's page-table code:
  // MapStreamPointer, CompleteBuffer and BuildSparePageTable.
  NTSTATUS Initialize(PKSPIN, PIRP) override { return STATUS_SUCCESS; }
  NTSTATUS Close(PIRP) override { return STATUS_SUCCESS; }
  NTSTATUS Acquire() override { return STATUS_SUCCESS; }
  NTSTATUS Run(uint32_t) override { return STATUS_SUCCESS; }
  NTSTATUS Pause(uint32_t) override { return STATUS_SUCCESS; }
  NTSTATUS Stop() override { return STATUS_SUCCESS; }
  NTSTATUS Process() override { return STATUS_SUCCESS; }
};

class PageTableTest : public KernelTest {
 protected:
  // The order matters: the adapter needs the registered function, the pool wraps the adapter, the
  // services take the pool, and the pin's dummy page comes from those services. dummy_ keeps that
  // page's physical address, which every unused entry is expected to hold.
  void SetUp() override {
    KernelTest::SetUp();
    function_ = HwRegisterPciFunction(&config_);
    DEVICE_DESCRIPTION description{};
    // A scatter-gather bus master with 32-bit addresses on PCI, with no limit on transfer length.
    description.Master = TRUE;
    description.ScatterGather = TRUE;
    description.Dma32BitAddresses = TRUE;
    description.InterfaceType = PCIBus;
    description.MaximumLength = 0xFFFFFFFF;
    ULONG registers = 0;
    adapter_ = IoGetDmaAdapter(KernelWorld::PhysicalDeviceObject(function_), &description, &registers);
    ASSERT_NE(adapter_, nullptr);
    pool_ = new CDmaPagePool(adapter_);
    services_ = new COsServices(KernelWorld::PhysicalDeviceObject(function_), adapter_, pool_);
    pin_ = new CBarePin();
    pin_->services = services_;
    pin_->dummyPage = services_->GetDmaPage();
    ASSERT_NE(pin_->dummyPage, nullptr);
    dummy_ = pin_->dummyPage->Physical();
  }
  void TearDown() override {
    // Torn down in the reverse order of SetUp; the adapter is put back before its function is
    // unregistered.
    delete pin_;
    delete services_;  // and its pool
    adapter_->DmaOperations->PutDmaAdapter(adapter_);
    HwUnregisterPciFunction(function_);
    KernelTest::TearDown();
  }

  // A stream pointer over `mappings`, its data starting `offset` bytes into
  // a page and `extent` bytes long.
  void Aim(ULONG offset, ULONG extent, const std::vector<KSMAPPING>& mappings) {
    // The mappings are copied into the fixture so that the pointer's Mappings stays valid after
    // the caller's vector is gone.
    mappings_ = mappings;
    header_ = KSSTREAM_HEADER{};
    header_.Size = sizeof header_;
    header_.FrameExtent = extent;
    // The base is page aligned, so Data's offset within its page equals `offset`; the tests expect
    // it back as firstPageOffset.
    header_.Data = reinterpret_cast<PVOID>(uintptr_t{0x40000000} + offset);
    pointer_ = KSSTREAM_POINTER{};
    pointer_.StreamHeader = &header_;
    pointer_.OffsetOut.Mappings = mappings_.data();
    // Count and Remaining both hold the whole list: nothing has been consumed yet.
    pointer_.OffsetOut.Count = pointer_.OffsetOut.Remaining = static_cast<ULONG>(mappings_.size());
    pointer_.Offset = &pointer_.OffsetOut;
  }

  static KSMAPPING Mapping(uint64_t address, ULONG bytes) {
    KSMAPPING m{};
    m.PhysicalAddress.QuadPart = static_cast<LONGLONG>(address);
    m.ByteCount = bytes;
    return m;
  }

  static std::vector<uint64_t> Entries(CDmaPage* page, size_t count) {
    void* table = nullptr;
    EXPECT_EQ(page->GetVirtualAddress(&table), Status::Ok);
    std::vector<uint64_t> out(count);
    auto* words = static_cast<const uint32_t*>(table);
    // Each entry is two 32-bit words, low word first. For example, 0x7000000 is stored as the word
    // 0x7000000 followed by 0.
    for (size_t i = 0; i < count; ++i) out[i] = uint64_t{words[2 * i + 1]} << 32 | words[2 * i];
    return out;
  }

  NullConfig config_;
  HwPciFunction* function_ = nullptr;
  PDMA_ADAPTER adapter_ = nullptr;
  CDmaPagePool* pool_ = nullptr;
  COsServices* services_ = nullptr;
  CBarePin* pin_ = nullptr;
  uint64_t dummy_ = 0;
  std::vector<KSMAPPING> mappings_;
  KSSTREAM_HEADER header_{};
  KSSTREAM_POINTER pointer_{};
};

TEST_F(PageTableTest, ABufferAt4000IntoAPageOverThreePages) {
  // Pages that lie apart on the bus, as user pages do.
  Aim(4000, 3 * 4096 - 4000 - 100,
      {Mapping(0x7000FA0, 96), Mapping(0x5000000, 4096), Mapping(0x9000000, 3996)});
  DmaBufferDescriptor d{};
  ASSERT_EQ(pin_->MapStreamPointer(&d, &pointer_), Status::Ok);
  EXPECT_EQ(d.pageTableLength, 32u);
  EXPECT_EQ(d.firstPageOffset, 4000u);
  EXPECT_EQ(d.secondPage, nullptr);
  EXPECT_EQ(d.extraPage, nullptr);
  EXPECT_EQ(d.streamPointer, &pointer_);
  EXPECT_EQ(d.state, DmaBufferState::Armed);
  std::vector<uint64_t> entries = Entries(d.firstPage, 512);
  // 0x7000FA0 rounded down to its page.
  EXPECT_EQ(entries[0], 0x7000000u);  // the buffer's own first page
  EXPECT_EQ(entries[1], 0x5000000u);
  EXPECT_EQ(entries[2], 0x9000000u);
  for (size_t i = 3; i < 512; ++i) ASSERT_EQ(entries[i], dummy_) << i;
  const uint32_t inUse = pool_->PagesInUse();
  // Completion hands back the single table page and clears the descriptor's firstPage.
  EXPECT_EQ(pin_->CompleteBuffer(&d, 1), Status::Ok);
  EXPECT_EQ(pool_->PagesInUse(), inUse - 1);
  EXPECT_EQ(d.firstPage, nullptr);
}

TEST_F(PageTableTest, AMappingOverTwoPagesFillsTwoEntries) {
  // Contiguous pages: the middle mapping runs across a page boundary.
  Aim(4000, 96 + 8192 + 100, {Mapping(0x6000FA0, 96), Mapping(0x6001000, 8192), Mapping(0x6003000, 100)});
  DmaBufferDescriptor d{};
  ASSERT_EQ(pin_->MapStreamPointer(&d, &pointer_), Status::Ok);
  EXPECT_EQ(d.pageTableLength, 5u * 8);
  std::vector<uint64_t> entries = Entries(d.firstPage, 5);
  EXPECT_EQ(entries, (std::vector<uint64_t>{0x6000000, 0x6001000, 0x6002000, 0x6003000, dummy_}));
  pin_->CompleteBuffer(&d, 0);
  // A mapping that starts inside the page the previous one ended in shares
  // its entry.
  Aim(4000, 4096 + 100, {Mapping(0x6000FA0, 4096), Mapping(0x6001FA0, 100)});
  ASSERT_EQ(pin_->MapStreamPointer(&d, &pointer_), Status::Ok);
  EXPECT_EQ(d.pageTableLength, 4u * 8);
  EXPECT_EQ(Entries(d.firstPage, 4), (std::vector<uint64_t>{0x6000000, 0x6001000, 0x6002000, dummy_}));
  pin_->CompleteBuffer(&d, 0);
}

TEST_F(PageTableTest, MoreThan512PagesUseTheSecondTable) {
  std::vector<KSMAPPING> mappings;
  // The pages are 0x3000 apart, so no two mappings share an entry.
  for (uint64_t i = 0; i < 600; ++i) mappings.push_back(Mapping(0x10000000 + i * 0x3000, 4096));
  Aim(0, 600 * 4096, mappings);
  DmaBufferDescriptor d{};
  ASSERT_EQ(pin_->MapStreamPointer(&d, &pointer_), Status::Ok);
  ASSERT_NE(d.secondPage, nullptr);
  // A 4096-byte table holds 512 eight-byte entries. The first table takes pages 0 to 511; the
  // second takes the other 88 and then the dummy, giving 601 entries in all.
  EXPECT_EQ(d.pageTableLength, 601u * 8);
  std::vector<uint64_t> first = Entries(d.firstPage, 512);
  std::vector<uint64_t> second = Entries(d.secondPage, 512);
  for (size_t i = 0; i < 512; ++i) ASSERT_EQ(first[i], 0x10000000 + i * 0x3000) << i;  // no dummy here
  for (size_t i = 0; i < 88; ++i) ASSERT_EQ(second[i], 0x10000000 + (512 + i) * 0x3000) << i;
  for (size_t i = 88; i < 512; ++i) ASSERT_EQ(second[i], dummy_) << i;
  const uint32_t inUse = pool_->PagesInUse();
  pin_->CompleteBuffer(&d, 1);
  // Both table pages go back to the pool.
  EXPECT_EQ(pool_->PagesInUse(), inUse - 2);
}

// With 512 pages the first table is full, so the dummy alone is what needs the second table,
// giving 513 entries.
TEST_F(PageTableTest, ExactlyFiveHundredTwelvePagesPutTheDummyInTheSecondTable) {
  std::vector<KSMAPPING> mappings;
  for (uint64_t i = 0; i < 512; ++i) mappings.push_back(Mapping(0x20000000 + i * 0x2000, 4096));
  Aim(0, 512 * 4096, mappings);
  DmaBufferDescriptor d{};
  ASSERT_EQ(pin_->MapStreamPointer(&d, &pointer_), Status::Ok);
  ASSERT_NE(d.secondPage, nullptr);
  EXPECT_EQ(d.pageTableLength, 513u * 8);
  EXPECT_EQ(Entries(d.secondPage, 1)[0], dummy_);
  pin_->CompleteBuffer(&d, 1);
}

TEST_F(PageTableTest, AnEmptyFrameMapsToTheDummyPageAlone) {
  Aim(0, 0, {});
  DmaBufferDescriptor d{};
  ASSERT_EQ(pin_->MapStreamPointer(&d, &pointer_), Status::Ok);
  // With no pages, the single entry is the dummy's; every entry of the table points at the dummy
  // anyway.
  EXPECT_EQ(d.pageTableLength, 8u);
  EXPECT_EQ(d.firstPageOffset, 0u);
  EXPECT_EQ(d.secondPage, nullptr);
  for (uint64_t entry : Entries(d.firstPage, 512)) ASSERT_EQ(entry, dummy_);
  const uint32_t inUse = pool_->PagesInUse();
  pin_->CompleteBuffer(&d, 1);
  EXPECT_EQ(pool_->PagesInUse(), inUse - 1);
}

TEST_F(PageTableTest, MappingsBeyondTheBuffersPagesAreRefused) {
  const uint32_t inUse = pool_->PagesInUse();
  // Two pages of data, but mappings over three.
  Aim(0, 8192, {Mapping(0x1000000, 4096), Mapping(0x2000000, 4096), Mapping(0x3000000, 4096)});
  DmaBufferDescriptor d{};
  EXPECT_EQ(pin_->MapStreamPointer(&d, &pointer_), Status::BadArgument);
  // The table page taken for the attempt is not kept on failure.
  EXPECT_EQ(pool_->PagesInUse(), inUse);  // nothing kept
  // More pages than two tables hold with the dummy after them.
  Aim(0, 1024 * 4096, {});
  EXPECT_EQ(pin_->MapStreamPointer(&d, &pointer_), Status::BadArgument);
  EXPECT_EQ(pin_->MapStreamPointer(nullptr, &pointer_), Status::BadArgument);
  EXPECT_EQ(pin_->MapStreamPointer(&d, nullptr), Status::BadArgument);
  CBarePin unbound;
  Aim(0, 100, {Mapping(0x1000000, 100)});
  // A pin without services has no pool to take a table page from.
  EXPECT_EQ(unbound.MapStreamPointer(&d, &pointer_), Status::NotInitialised);
}

TEST_F(PageTableTest, TheSpareTablePointsEveryEntryAtTheDummy) {
  CDmaPage* spare = services_->GetDmaPage();
  // Given a nonzero length, every one of the 512 entries is set to the dummy; a zero length or a
  // missing page is refused.
  ASSERT_EQ(pin_->BuildSparePageTable(spare, pin_->dummyPage, 131224), Status::Ok);
  for (uint64_t entry : Entries(spare, 512)) ASSERT_EQ(entry, dummy_);
  EXPECT_EQ(pin_->BuildSparePageTable(spare, pin_->dummyPage, 0), Status::BadArgument);
  EXPECT_EQ(pin_->BuildSparePageTable(nullptr, pin_->dummyPage, 100), Status::BadArgument);
  EXPECT_EQ(pin_->BuildSparePageTable(spare, nullptr, 100), Status::BadArgument);
  delete spare;
}

}  // namespace
