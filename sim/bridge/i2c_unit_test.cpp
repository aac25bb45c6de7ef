/*
 * Drives an I2cUnit through its registers against one register chip at 0x42. The tests check
 * status bits, the event latch at 0xFE0, the bus message log, charged wire time and the fault
 * knobs.
 */
#include "sim/bridge/i2c_unit.h"

#include <gtest/gtest.h>

#include "sim/chips/i2c_register_chip.h"

namespace sim {
namespace {

class I2cUnitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    unit.PowerOnReset();
    unit.Bus().Attach(&chip);
    // 0xC1 enables the controller and requests a reset; the first read still shows bit 0, the
    // second does not.
    unit.Write(I2cUnit::kControl, 0xC1);
    ASSERT_EQ(unit.Read(I2cUnit::kControl), 0xC1u);  // reset still running
    ASSERT_EQ(unit.Read(I2cUnit::kControl), 0xC0u);
  }
  void Send(uint32_t word) {
    unit.Write(I2cUnit::kData, word);
    // Status bit 0x40 proves the word ran rather than being dropped.
    ASSERT_TRUE(unit.Read(I2cUnit::kStatus) & 0x40);
  }

  ManualCardHost host;
  I2cUnit unit{"I2C", 0xB000, host};
  I2cRegisterChip chip{0x42, 1, 256};
};

TEST_F(I2cUnitTest, IdleControllerShowsIdleNibbleAndEmptyReceiver) {
  EXPECT_EQ(unit.Read(I2cUnit::kStatus) & 0xF, 0xDu);
  EXPECT_EQ(unit.Read(I2cUnit::kStatus) & 0x410, 0x410u);
}

TEST_F(I2cUnitTest, InterruptEnableReadsBack) {
  unit.Write(0xFD8, 0x1FFF);
  unit.Write(0xFDC, 0xC7);
  EXPECT_EQ(unit.Read(0xFE4), 0xC7u);
}

TEST_F(I2cUnitTest, WriteThenReadWithRepeatedStart) {
  Send(0x100 | 0x42);
  EXPECT_EQ(unit.Read(0xFE0) & 0xC7, I2cUnit::kEventAck);
  unit.Write(0xFE8, 0x1FFF);
  // Register pointer 0x10, then two data bytes, which the chip stores at 0x10 and 0x11.
  Send(0x10);
  Send(0xAB);
  Send(0x200 | 0xCD);
  EXPECT_EQ(chip.Reg(0x10), 0xAB);
  EXPECT_EQ(chip.Reg(0x11), 0xCD);
  EXPECT_EQ(unit.Read(I2cUnit::kStatus) & 0xF, 0xDu);

  Send(0x100 | 0x42);
  // No stop after the pointer byte, so the bus stays held for the repeated start to read address
  // 0x43.
  Send(0x10);
  EXPECT_EQ(unit.Read(I2cUnit::kStatus) & 0xF, 0x5u);  // bus held for the repeated start
  Send(0x100 | 0x43);
  Send(0x000);
  EXPECT_EQ(unit.Read(I2cUnit::kStatus) & 0x410, 0u);
  EXPECT_EQ(unit.Read(I2cUnit::kData), 0xABu);
  Send(0x200);
  EXPECT_EQ(unit.Read(I2cUnit::kData), 0xCDu);
  EXPECT_EQ(unit.Read(I2cUnit::kStatus) & 0x410, 0x410u);

  // The log holds the write, the pointer write ended by the repeated start, and the read with its
  // two bytes.
  ASSERT_EQ(unit.Bus().Messages().size(), 3u);
  EXPECT_EQ(unit.Bus().Messages()[2].address, 0x43);
  EXPECT_EQ(unit.Bus().Messages()[2].bytes, (std::vector<uint8_t>{0xAB, 0xCD}));
}

TEST_F(I2cUnitTest, AbsentChipIsNotAcknowledgedAndReadsPullUps) {
  // 0x51 reads from 0x50, where nothing is attached; the stop word then clocks in a byte that
  // reads 0xFF.
  Send(0x100 | 0x51);
  EXPECT_EQ(unit.Read(0xFE0) & 0x46, I2cUnit::kEventNack);
  Send(0x200);
  EXPECT_EQ(unit.Read(I2cUnit::kData), 0xFFu);
}

TEST_F(I2cUnitTest, NackKnobAndGate) {
  chip.SetAddressNack(true);
  Send(0x100 | 0x42);
  EXPECT_TRUE(unit.Read(0xFE0) & I2cUnit::kEventNack);
  Send(0x200);
  chip.SetAddressNack(false);

  bool open = false;
  I2cRegisterChip behind{0xC0, 1, 16};
  // The gate captures `open` by reference, so flipping it opens the path without reattaching.
  unit.Bus().Attach(&behind, [&] { return open; });
  unit.Write(0xFE8, 0x1FFF);
  Send(0x100 | 0xC0);
  EXPECT_TRUE(unit.Read(0xFE0) & I2cUnit::kEventNack);
  Send(0x200);
  open = true;
  unit.Write(0xFE8, 0x1FFF);
  Send(0x100 | 0xC0);
  EXPECT_EQ(unit.Read(0xFE0) & 0x46, 0u);
  Send(0x200 | 0x01);
}

TEST_F(I2cUnitTest, WireTimeIsChargedAtTheProgrammedSpeed) {
  SimTime before = host.Charged();
  Send(0x100 | 0x42);
  SimTime standard = host.Charged() - before;
  EXPECT_NEAR(double(standard), 10 * 10000.0, 1000.0);  // 10 bit times at 100 kHz
  unit.Write(I2cUnit::kTiming0, 0x1A);
  unit.Write(I2cUnit::kTiming1, 0x21);
  before = host.Charged();
  // 0x1A + 0x21 = 59 clocks gives 59000 / 24 = 2458 per bit; this 10-bit word costs 24580, under
  // 99580 / 3.
  Send(0x200 | 0x00);
  EXPECT_LT(host.Charged() - before, standard / 3);
}

TEST_F(I2cUnitTest, FaultKnobs) {
  unit.SetStuck(true);
  EXPECT_EQ(unit.Read(I2cUnit::kStatus) & 0x880, 0x880u);
  // Written directly because Send asserts 0x40, which a dropped word leaves clear.
  unit.Write(I2cUnit::kData, 0x100 | 0x42);
  EXPECT_EQ(unit.WordsTransmitted(), 0u);
  unit.SetStuck(false);

  unit.SetStuckInReset(true);
  unit.Write(I2cUnit::kControl, 0xC1);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(unit.Read(I2cUnit::kControl), 0xC1u);
  unit.SetStuckInReset(false);

  unit.SetAllOnes(true);
  EXPECT_EQ(unit.Read(I2cUnit::kStatus), 0xFFFFFFFFu);
}

TEST_F(I2cUnitTest, DisabledControllerSendsNothing) {
  unit.Write(I2cUnit::kControl, 0x00);
  unit.Write(I2cUnit::kData, 0x100 | 0x42);
  EXPECT_FALSE(unit.Read(I2cUnit::kStatus) & 0x40);
  EXPECT_TRUE(unit.Bus().Messages().empty());
}

}  // namespace
}  // namespace sim
