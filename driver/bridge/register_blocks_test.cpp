/*
 * Tests single registers and register blocks against a fake register device whose values map seeds
 * reads and whose log records each bus access in order. They check access-mode rules, block
 * statuses without an accessor, the address arithmetic of the multi-part blocks, the
 * missing-register assertion, GREG save and restore per revision, and the PHI pass-through.
 */
#include "driver/bridge/register_blocks.h"

#include <gtest/gtest.h>

#include "driver/bridge/testing/fake_register_device.h"
#include "platform/kernel/testing/kernel_test.h"

namespace {

using Access = CFakeRegisterDevice::Access;

// Blocks come from the driver pool: every test runs in a simulated machine.
class MmioRegisterTest : public KernelTest {};
class RegisterBlocksTest : public KernelTest {};

// The log must show exactly one read, returning 7, and then one write of 22, both at the
// register's own address.
TEST_F(MmioRegisterTest, ReadsAndWritesOneDwordAtItsAddress) {
  CFakeRegisterDevice bar;
  bar.values[0x14000] = 7;
  CMmioRegister reg(&bar, 0x14000, RegisterAccessMode::ReadWrite);
  EXPECT_EQ(reg.Read(), 7u);
  reg.Write(22);
  EXPECT_EQ(reg.CachedValue(), 22u);
  EXPECT_EQ(bar.log, (std::vector<Access>{{false, 0x14000, 7}, {true, 0x14000, 22}}));
}

// 0xA000 is the write-only MSI head register. The log is cleared after the write, so an empty log
// proves the read used the last written value with no bus access.
TEST_F(MmioRegisterTest, WriteOnlyReadGivesLastValueWithoutBusAccess) {
  CFakeRegisterDevice bar;
  CMsiBlock msi(&bar);
  msi.At(0xA000).Write(5);
  bar.log.clear();
  EXPECT_EQ(msi.At(0xA000).Read(), 5u);
  EXPECT_TRUE(bar.log.empty());
}

// 0xAFC0 is the first, read-only MSI tail register, so the write must not reach the device.
TEST_F(MmioRegisterTest, ReadOnlyWriteCausesNoBusAccess) {
  CFakeRegisterDevice bar;
  CMsiBlock msi(&bar);
  msi.At(0xAFC0).Write(1);
  EXPECT_TRUE(bar.log.empty());
}

// A register without an accessor reports BadArgument, and one whose device fails reads 0 even
// though the fake holds 9.
TEST_F(MmioRegisterTest, UnusableRegisterReadsZeroAndIgnoresWrites) {
  CMmioRegister none(nullptr, 0x100, RegisterAccessMode::ReadWrite);
  EXPECT_EQ(none.Status(), Status::BadArgument);
  none.Write(3);
  EXPECT_EQ(none.Read(), 0u);

  CFakeRegisterDevice bar;
  bar.values[0x100] = 9;
  CMmioRegister reg(&bar, 0x100, RegisterAccessMode::ReadWrite);
  bar.failWith = Status::DeviceGone;
  EXPECT_EQ(reg.Read(), 0u);
}

// Both registers sit at 0xB000: the read-only RxData reads the seeded value and drops its write,
// while the write-only TxWord writes through.
TEST_F(RegisterBlocksTest, I2cBlockHasTwoRegistersAtOffsetZero) {
  CFakeRegisterDevice bar;
  bar.values[0xB000] = 0x5A;
  CI2cBlock i2c(&bar, 0xB000);
  EXPECT_EQ(i2c.RxData().Read(), 0x5Au);
  i2c.RxData().Write(1);  // read-only: nothing
  i2c.TxWord().Write(0x142);
  EXPECT_EQ(bar.log, (std::vector<Access>{{false, 0xB000, 0x5A}, {true, 0xB000, 0x142}}));
}

// The MMU and BAM channel blocks pass BadArgument for a missing accessor; the others keep
// NotInitialised.
TEST_F(RegisterBlocksTest, BlockStatusWithoutAccessor) {
  EXPECT_EQ(CVipBlock(nullptr, 0).Status(), Status::NotInitialised);
  EXPECT_EQ(CMmuBlock(nullptr).Status(), Status::BadArgument);
  EXPECT_EQ(CBamChannelBlock(nullptr, 0x8000).Status(), Status::BadArgument);
  EXPECT_EQ(CMmuChannelBlock(nullptr, 0).Status(), Status::NotInitialised);
  EXPECT_EQ(CCguBlock(nullptr).Status(), Status::NotInitialised);
  CFakeRegisterDevice bar;
  EXPECT_EQ(CCguBlock(&bar).Status(), Status::Ok);
  EXPECT_EQ(CBamBlock(&bar).Status(), Status::Ok);
}

// Expected addresses are computed from the block layouts: 0x8FF0 is 0x8000 + 0xFF0 from the shared
// tail. The CGU list covers a group register, a divider block's allocated and bound parts, and a
// divider, and 0x10000 is the PHI's entry at 0xF000 + 0x1000.
TEST_F(RegisterBlocksTest, AddressMaps) {
  CFakeRegisterDevice bar;
  CBamBlock bam(&bar);
  EXPECT_EQ(bam.Channel(11)->Reg(8).Address(), 0x8000u + 36 * 11 + 0x20);
  EXPECT_EQ(bam.At(0x8FF0).Mode(), RegisterAccessMode::WriteOnly);
  CMmuBlock mmu(&bar);
  EXPECT_EQ(mmu.Channel(3)->Control().Address(), 0x9010u);
  EXPECT_EQ(mmu.Channel(3)->PageTable(15).Address(), 0x9044u + 0xC0 + 0x3C);
  CMsiBlock msi(&bar);
  EXPECT_EQ(msi.VectorConfig(48).Address(), 0xA008u + 4 * 48);
  CCguBlock cgu(&bar);
  for (uint32_t address : {0x13014u, 0x1304Cu, 0x130ECu, 0x13124u, 0x131F4u, 0x1321Cu})
    EXPECT_EQ(cgu.At(address).Address(), address);
  EXPECT_EQ(cgu.Find(0x13300), nullptr);
  CPhiBlock phi(&bar);
  EXPECT_EQ(phi.At(0x10000).Address(), 0x10000u);
}

// Asking a block for a register it does not have is a caller's mistake: a
// debug build stops there; a release build hands out a register that reads 0
// and ignores writes.
TEST(RegisterBlocksDeathTest, UnknownAddressAssertsInDebugBuilds) {
  CFakeRegisterDevice bar;
  CControlBlock control(&bar);
  EXPECT_EQ(control.Find(0x14004), nullptr);
  EXPECT_EQ(&control.At(0x14000), control.Find(0x14000));
  // A debug build dies in the assertion; a release build writes to the detached register instead.
  EXPECT_DEBUG_DEATH(control.At(0x14004).Write(1), "no register at this address");
  // Neither path touches the fake device, since the detached register has no accessor.
  EXPECT_TRUE(bar.log.empty());
}

class GregSaveTest : public KernelTest, public ::testing::WithParamInterface<uint32_t> {};

// Every general register is seeded with its own address, then zeroed after Save, so a restored
// register shows its address again and an unrestored one stays 0.
TEST_P(GregSaveTest, SavesTheRevisionRegisterOnlyFromRevisionTwo) {
  CFakeRegisterDevice bar;
  for (uint32_t a = 0x12000; a <= 0x12028; a += 4) bar.values[a] = a;
  CGregBlock greg(&bar, GetParam());
  greg.Save();
  for (uint32_t a = 0x12000; a <= 0x12028; a += 4) bar.values[a] = 0;
  bar.log.clear();
  greg.Restore();
  bool withRevisionRegister = GetParam() > 1;
  EXPECT_EQ(bar.log.size(), withRevisionRegister ? 11u : 10u);
  EXPECT_EQ(bar.values[0x12024], 0x12024u);
  EXPECT_EQ(bar.values[0x12028], withRevisionRegister ? 0x12028u : 0u);
}

// Revisions 0 and 1 expect 10 restored registers; revisions 2 and 4 expect 11.
INSTANTIATE_TEST_SUITE_P(Revisions, GregSaveTest, ::testing::Values(0u, 1u, 2u, 4u));

TEST_F(RegisterBlocksTest, PhiBlockPassesRawBarAddresses) {
  CFakeRegisterDevice bar;
  CPhiBlock phi(&bar);
  uint32_t address = 0x20010, value = 0xABCD;
  // The four bytes of 0x20010 are the sub-address, so the write lands at that raw BAR address; 0
  // is the Ok status.
  EXPECT_EQ(phi.Write(reinterpret_cast<uint8_t*>(&address), 4, reinterpret_cast<uint8_t*>(&value), 4), 0u);
  EXPECT_EQ(bar.values[0x20010], 0xABCDu);
  EXPECT_EQ(phi.Write(nullptr, 4, reinterpret_cast<uint8_t*>(&value), 4), Status::BadArgument);
  EXPECT_EQ(phi.AttachGate(nullptr), Status::NullPointer);
  // After invalidation the block is no longer Ok, so Read answers NotInitialised before reaching
  // the device.
  phi.Invalidate();
  EXPECT_EQ(phi.Read(reinterpret_cast<uint8_t*>(&address), 4, reinterpret_cast<uint8_t*>(&value), 4),
            Status::NotInitialised);
}

}  // namespace
