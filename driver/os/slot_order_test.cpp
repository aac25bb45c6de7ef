// Virtual operations sit in the order the driver's callers know them by: the
// deleting destructor first, then each operation in turn. On this ABI a
// pointer to a virtual member function carries its table slot, which is
// what these tests read.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "driver/os/kernel_helpers.h"
#include "driver/os/os_services.h"
#include "driver/os/register_access.h"
#include "driver/os/state_machine_thread.h"
#include "driver/os/testing/table_slot.h"

namespace {

using table_slot::Slot;

// Slots of a class with a virtual destructor: the destructor takes the first
// two (complete and deleting), the operations follow from slot 2.
std::vector<size_t> Consecutive(size_t first, size_t count) {
  // Consecutive(2, 3) gives {2, 3, 4}: the slots of three operations after a virtual destructor.
  std::vector<size_t> slots;
  for (size_t i = 0; i < count; ++i) slots.push_back(first + i);
  return slots;
}

TEST(SlotOrder, OsServicesAndTheObjectsItMakes) {
  // The eight factory operations must take slots 2 to 9 in exactly this order, so a reorder in the
  // class fails here.
  EXPECT_EQ((std::vector<size_t>{Slot(&COsServices::CreateDelay), Slot(&COsServices::CreateFileReader),
                                 Slot(&COsServices::CreateTimer), Slot(&COsServices::CreateSpinLock),
                                 Slot(&COsServices::CreateThread), Slot(&COsServices::CreateEvent),
                                 Slot(&COsServices::GetDmaPage), Slot(&COsServices::CreateRegistry)}),
            Consecutive(2, 8));
  EXPECT_EQ((std::vector<size_t>{Slot(&COsDelay::Sleep), Slot(&COsDelay::Stall)}), Consecutive(2, 2));
  EXPECT_EQ((std::vector<size_t>{Slot(&COsTimer::Start), Slot(&COsTimer::GetTickTime)}), Consecutive(2, 2));
  // Without a virtual destructor ahead of it, the callback's one operation sits in slot 0.
  EXPECT_EQ(Slot(&IOsTimerCallback::OnTimer), 0u);  // its first slot: no virtual destructor
  EXPECT_EQ((std::vector<size_t>{Slot(&COsSpinLock::Acquire), Slot(&COsSpinLock::Release)}),
            Consecutive(2, 2));
  EXPECT_EQ((std::vector<size_t>{Slot(&COsEvent::Set), Slot(&COsEvent::Clear), Slot(&COsEvent::ReadState),
                                 Slot(&COsEvent::Wait)}),
            Consecutive(2, 4));
  EXPECT_EQ((std::vector<size_t>{Slot(&COsFileReader::ReadWholeFile), Slot(&COsFileReader::QueryFileSize)}),
            Consecutive(2, 2));
  EXPECT_EQ((std::vector<size_t>{Slot(&COsThread::Start), Slot(&COsThread::Exit)}), Consecutive(2, 2));
}

TEST(SlotOrder, RegistryMainInterfaceAndItsNarrowFace) {
  // The full registry interface has eight operations in slots 2 to 9.
  EXPECT_EQ(
      (std::vector<size_t>{Slot(&COsRegistry::ReadAbsoluteDword), Slot(&COsRegistry::ReadAbsoluteString),
                           Slot(&COsRegistry::ReadDword), Slot(&COsRegistry::ReadString),
                           Slot(&COsRegistry::ReadBinary), Slot(&COsRegistry::WriteDword),
                           Slot(&COsRegistry::WriteString), Slot(&COsRegistry::WriteAbsolute)}),
      Consecutive(2, 8));
  // The narrow face has no ReadBinary or WriteAbsolute, so its six operations take slots 2 to 7
  // and WriteDword sits in slot 6, not 7 as in the full interface.
  EXPECT_EQ((std::vector<size_t>{Slot(&IOsRegistryLite::ReadAbsoluteDword),
                                 Slot(&IOsRegistryLite::ReadAbsoluteString),
                                 Slot(&IOsRegistryLite::ReadDword), Slot(&IOsRegistryLite::ReadString),
                                 Slot(&IOsRegistryLite::WriteDword), Slot(&IOsRegistryLite::WriteString)}),
            Consecutive(2, 6));
  // Two interface pointers and the device object.
  EXPECT_EQ(sizeof(COsRegistry), 3 * sizeof(void*));
}

TEST(SlotOrder, RegisterDevicesKeepTheInterfaceOrder) {
  // Write in slot 2 through SetGateState in slot 6; each implementation below is checked against
  // the same list.
  const std::vector<size_t> order = Consecutive(2, 5);
  EXPECT_EQ((std::vector<size_t>{Slot(&IRegisterDevice::Write), Slot(&IRegisterDevice::Read),
                                 Slot(&IRegisterDevice::Invalidate), Slot(&IRegisterDevice::AttachGate),
                                 Slot(&IRegisterDevice::SetGateState)}),
            order);
  // Each accessor must keep the interface order, so a caller holding only an IRegisterDevice
  // reaches the right operation.
  EXPECT_EQ((std::vector<size_t>{Slot(&CBarRegisterAccess::Write), Slot(&CBarRegisterAccess::Read),
                                 Slot(&CBarRegisterAccess::Invalidate), Slot(&CBarRegisterAccess::AttachGate),
                                 Slot(&CBarRegisterAccess::SetGateState)}),
            order);
  EXPECT_EQ((std::vector<size_t>{Slot(&CPciConfigAccess::Write), Slot(&CPciConfigAccess::Read),
                                 Slot(&CPciConfigAccess::Invalidate), Slot(&CPciConfigAccess::AttachGate),
                                 Slot(&CPciConfigAccess::SetGateState)}),
            order);
  EXPECT_EQ((std::vector<size_t>{Slot(&CEepromImageFile::Write), Slot(&CEepromImageFile::Read),
                                 Slot(&CEepromImageFile::Invalidate), Slot(&CEepromImageFile::AttachGate),
                                 Slot(&CEepromImageFile::SetGateState)}),
            order);
}

TEST(SlotOrder, InterruptCallsAndStateMachine) {
  // Slot 2, right after the destructor pair.
  EXPECT_EQ(Slot(&CInterruptSync::Call), 2u);
  // CInterruptCall has no virtual destructor, so Call takes slot 0.
  EXPECT_EQ(Slot(&CInterruptCall::Call), 0u);  // no virtual destructor
  // CanEnterState, OnTick and OnEnterState in slots 2, 3 and 4: the worker calls them in that
  // layout.
  EXPECT_EQ(
      (std::vector<size_t>{Slot(&CStateMachineThread::CanEnterState), Slot(&CStateMachineThread::OnTick),
                           Slot(&CStateMachineThread::OnEnterState)}),
      Consecutive(2, 3));
}

}  // namespace
