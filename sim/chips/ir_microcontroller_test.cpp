/*
 * Drives the remote-control chip over an I2C bus. Each read sets the register pointer with a
 * one-byte write, then reads a single byte after a repeated start. The test checks that keys show
 * oldest first and leave only when their type is read.
 */
#include "sim/chips/ir_microcontroller.h"

#include <gtest/gtest.h>

namespace sim {
namespace {

uint8_t ReadRegister(I2cBus& bus, uint8_t reg) {
  EXPECT_TRUE(bus.Start(IrMicrocontroller::kAddress));
  bus.WriteByte(reg);
  EXPECT_TRUE(bus.Start(IrMicrocontroller::kAddress | 1));
  // The master does not acknowledge, ending the read after one byte.
  uint8_t value = bus.ReadByte(false);
  bus.Stop();
  return value;
}

TEST(IrMicrocontrollerTest, ShowsTheOldestKeyUntilItsTypeIsRead) {
  I2cBus bus;
  IrMicrocontroller chip;
  bus.Attach(&chip);
  EXPECT_EQ(ReadRegister(bus, 13), 0xFF);
  chip.Press(0x03, 2);
  chip.Press(0x05, 3);
  EXPECT_EQ(ReadRegister(bus, 13), 0x03);
  EXPECT_EQ(ReadRegister(bus, 13), 0x03);  // reading the code alone keeps the key
  EXPECT_EQ(ReadRegister(bus, 11), 2);
  EXPECT_EQ(ReadRegister(bus, 13), 0x05);
  EXPECT_EQ(ReadRegister(bus, 11), 3);
  EXPECT_EQ(ReadRegister(bus, 13), 0xFF);
  EXPECT_EQ(chip.KeysTaken(), 2u);
  EXPECT_EQ(chip.Waiting(), 0u);
}

}  // namespace
}  // namespace sim
