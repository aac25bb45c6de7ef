/*
 * Checks the register file through the bus and checks that the reset line clears it, blocks writes
 * while held and logs its changes with their times.
 */
#include "sim/chips/aux_video_chip.h"

#include <gtest/gtest.h>

#include "sim/chips/testing/bus_driver.h"

namespace sim {
namespace {

using testing::Transfer;

TEST(AuxVideoChipModel, RegistersAndResetLine) {
  ManualCardHost host;
  I2cBus bus;
  AuxVideoChipModel chip(0x88, host, 8, true);
  bus.Attach(&chip);
  // A write starting at sub-address 0x48 auto-increments, so 0xE7 lands in 0x49.
  Transfer(bus, 0x88, {0x48, 0x02, 0xE7}, 0);
  EXPECT_EQ(chip.Registers(0x48, 2), (std::vector<uint8_t>{0x02, 0xE7}));
  EXPECT_EQ(Transfer(bus, 0x88, {0x49}, 1), std::vector<uint8_t>{0xE7});
  host.Advance(5 * kMs);
  chip.OnPin(8, true);
  EXPECT_TRUE(chip.InReset());
  EXPECT_EQ(chip.Reg(0x49), 0);
  Transfer(bus, 0x88, {0x40, 0xC0}, 0);  // lost while held
  host.Advance(10 * kMs);
  chip.OnPin(8, false);
  chip.OnPin(9, true);  // another pin
  EXPECT_EQ(chip.Reg(0x40), 0);
  // Only the two reset-pin calls are logged; the pin 9 call leaves no entry.
  ASSERT_EQ(chip.ResetLog().size(), 2u);
  EXPECT_EQ(chip.ResetLog()[1].at - chip.ResetLog()[0].at, 10 * kMs);
  // Entering reset counted once; the release does not count.
  EXPECT_EQ(chip.Resets(), 1u);
  bus.Detach(&chip);
}

}  // namespace
}  // namespace sim
