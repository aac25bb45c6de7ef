// The interface headers and the kernel stand-in's I/O header in one
// translation unit (a graph test sees both): one GUID, the same names.
#include "platform/kernel/io.h"

#include <gtest/gtest.h>

#include "filters/common/quor_mce_sync_control.h"

namespace {

TEST(ComBaseTest, SharesGuidWithTheKernelStandIn) {
  const GUID& id = IID_IQuorMceSyncControl;
  const LPCGUID pointer = &id;
  EXPECT_EQ(pointer->Data1, 0xA67A9175u);
  EXPECT_TRUE(IsEqualGUID(*pointer, IID_IQuorMceSyncControl));
}

}  // namespace
