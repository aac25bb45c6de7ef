// The DMA interfaces keep their operations in the order their callers know
// them by: the deleting destructor first, then each operation in turn. On this
// ABI a pointer to a virtual member function carries its table slot.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "driver/bridge/dma_channel.h"
#include "driver/bridge/dma_page_pool.h"
#include "driver/bridge/dma_stream.h"
#include "driver/os/testing/table_slot.h"

namespace {

using table_slot::Slot;

std::vector<size_t> From(size_t first, size_t count) {
  std::vector<size_t> slots;
  for (size_t i = 0; i < count; ++i) slots.push_back(first + i);
  return slots;
}

TEST(DmaSlotOrder, ChannelInterface) {
  EXPECT_EQ((std::vector<size_t>{Slot(&IDmaChannel::GetStreamTypes), Slot(&IDmaChannel::GetBufferLayout),
                                 Slot(&IDmaChannel::GetPosition), Slot(&IDmaChannel::SetFormat),
                                 Slot(&IDmaChannel::Start), Slot(&IDmaChannel::SetBuffer),
                                 Slot(&IDmaChannel::Reset), Slot(&IDmaChannel::Stop),
                                 Slot(&IDmaChannel::ApplyFormat)}),
            From(2, 9));
  // Each channel class keeps the interface's table as its first.
  EXPECT_EQ(Slot(&CVipVideoChannel::ApplyFormat), 10u);
  EXPECT_EQ(Slot(&CAudioInChannel::GetStreamTypes), 2u);
}

TEST(DmaSlotOrder, StreamAsAnInterruptHandlerAndThePage) {
  EXPECT_EQ((std::vector<size_t>{Slot(&IMsiHandler::OnInterrupt), Slot(&IMsiHandler::OnDeferred)}),
            From(2, 2));
  EXPECT_EQ((std::vector<size_t>{Slot(&CDmaStream::OnInterrupt), Slot(&CDmaStream::OnDeferred)}), From(2, 2));
  EXPECT_EQ((std::vector<size_t>{Slot(&CDmaPage::GetPhysicalAddress), Slot(&CDmaPage::GetVirtualAddress)}),
            From(2, 2));
  EXPECT_EQ(Slot(&IDmaPagePool::GetPage), 2u);
}

}  // namespace
