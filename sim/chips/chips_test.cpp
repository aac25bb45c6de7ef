/*
 * Exercises the simpler bus devices on their own and through the bridge card's BAR registers: a
 * two-byte-sub-address I2C chip, an EEPROM, an SPI flash behind a GPIO chip select and windows
 * onto slots.
 */
#include <gtest/gtest.h>

#include "sim/bridge/bridge_card.h"
#include "sim/chips/i2c_register_chip.h"
#include "sim/chips/phi_logger.h"
#include "sim/chips/spi_flash.h"

namespace sim {
namespace {

// Drives a bus the way a controller does: start, bytes, stop.
std::vector<uint8_t> ControllerTransfer(I2cBus& bus, uint8_t address, std::vector<uint8_t> write,
                                        size_t readCount) {
  // A write phase runs only when there are bytes to send; a read phase starts again with the read
  // bit set, so a read with a sub-address sets the pointer first.
  std::vector<uint8_t> read;
  if (!write.empty()) {
    EXPECT_TRUE(bus.Start(address));
    for (uint8_t b : write) bus.WriteByte(b);
  }
  if (readCount) {
    EXPECT_TRUE(bus.Start(address | 1));
    // Every byte but the last asks for more, which is how a controller ends a sequential read.
    for (size_t i = 0; i < readCount; ++i) read.push_back(bus.ReadByte(i + 1 < readCount));
  }
  bus.Stop();
  return read;
}

TEST(I2cRegisterChipTest, TwoByteSubAddressMostSignificantFirst) {
  I2cBus bus;
  I2cRegisterChip chip(0x90, 2, 0x2000);
  bus.Attach(&chip);
  ControllerTransfer(bus, 0x90, {0x12, 0x34, 0xAA, 0xBB}, 0);
  EXPECT_EQ(chip.Reg(0x1234), 0xAA);
  EXPECT_EQ(chip.Reg(0x1235), 0xBB);
  EXPECT_EQ(ControllerTransfer(bus, 0x90, {0x12, 0x35}, 1), std::vector<uint8_t>{0xBB});
}

TEST(I2cEepromTest, SixteenBitAddressesAndPageWrap) {
  I2cBus bus;
  I2cEeprom eeprom(0xA0, 8192);
  eeprom.Load({1, 2, 3, 4}, 0x100);
  bus.Attach(&eeprom);
  // The two address bytes select 0x0100, and the read continues from there.
  EXPECT_EQ(ControllerTransfer(bus, 0xA0, {0x01, 0x00}, 4), (std::vector<uint8_t>{1, 2, 3, 4}));
  // A write running past a 32-byte page boundary wraps to the page start.
  ControllerTransfer(bus, 0xA0, {0x00, 0x1F, 0x55, 0x66}, 0);
  EXPECT_EQ(eeprom.Contents()[0x1F], 0x55);
  // 0x1F + 1 wraps to 0x00 inside the 32-byte page rather than moving on to 0x20, which stays
  // erased.
  EXPECT_EQ(eeprom.Contents()[0x00], 0x66);
  EXPECT_EQ(eeprom.Contents()[0x20], 0xFF);
  // Sequential reads roll over the whole array.
  EXPECT_EQ(ControllerTransfer(bus, 0xA0, {0x1F, 0xFF}, 2), (std::vector<uint8_t>{0xFF, 0x66}));
}

TEST(I2cEepromTest, AReadAfterOneAddressByteStaysInsideTheArray) {
  I2cBus bus;
  I2cEeprom eeprom(0xA0, 256);
  eeprom.Load({7, 8}, 0);
  bus.Attach(&eeprom);
  // 0xFF << 8 lies far past 256 bytes: it wraps like any other address.
  EXPECT_EQ(ControllerTransfer(bus, 0xA0, {0xFF}, 2), (std::vector<uint8_t>{7, 8}));
}

class SpiFlashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    card.Spi().Attach(&flash, 29, false);
    // Pin 29 carries the flash's chip select, which `Select` drives low to talk to the flash.
    card.BarWrite(0xE004, 1u << 29);     // chip select idles high
    card.BarWrite(0xE00C, ~(1u << 29));  // and is driven
  }
  void Select(bool on) { card.BarWrite(0xE004, on ? 0 : 1u << 29); }
  uint8_t Exchange(uint8_t out) {
    card.BarWrite(0xD008, out);
    // The test expects status bit 7 to be set once each byte exchange has finished.
    EXPECT_TRUE(card.BarRead(0xD004) & 0x80);
    return uint8_t(card.BarRead(0xD008));
  }

  ManualCardHost host;
  BridgeCard card{host};
  SpiFlash flash{1 << 20};
};

TEST_F(SpiFlashTest, ReadIdentityProgramAndRead) {
  Select(true);
  Exchange(0x9F);
  EXPECT_EQ(Exchange(0), 0xEF);
  EXPECT_EQ(Exchange(0), 0x40);
  Select(false);

  Select(true);
  // This program command comes before any write enable, so 0x001000 keeps its erased 0xFF.
  Exchange(0x02);  // no write enable: ignored
  for (uint8_t b : {0x00, 0x10, 0x00, 0x12}) Exchange(b);
  Select(false);
  EXPECT_EQ(flash.Contents()[0x1000], 0xFF);

  Select(true);
  Exchange(0x06);
  Select(false);
  Select(true);
  for (uint8_t b : {0x02, 0x00, 0x10, 0x00, 0x12, 0x34}) Exchange(b);
  Select(false);
  // The enable is used up by the program command that succeeded.
  EXPECT_FALSE(flash.WriteEnabled());

  Select(true);
  for (uint8_t b : {0x03, 0x00, 0x10, 0x00}) Exchange(b);
  EXPECT_EQ(Exchange(0), 0x12);
  EXPECT_EQ(Exchange(0), 0x34);
  // Past the two programmed bytes the read returns erased flash.
  EXPECT_EQ(Exchange(0), 0xFF);
  Select(false);
}

TEST_F(SpiFlashTest, NothingAnswersWithoutChipSelect) {
  // With chip select idle, nothing drives the line, so reads return all ones and the flash logs no
  // command.
  EXPECT_EQ(Exchange(0x9F), 0xFF);
  EXPECT_TRUE(flash.Commands().empty());
}

TEST_F(SpiFlashTest, ErrorBitsShowInStatus) {
  card.Spi().SetErrorBits(0x08);
  card.BarWrite(0xD008, 0);
  EXPECT_EQ(card.BarRead(0xD004), 0x08u);
}

TEST(PhiWindowTest, WindowsReachTheirSlots) {
  ManualCardHost host;
  BridgeCard card(host);
  PhiLoggingDevice type0slot1, type1slot3;
  card.Phi().Attach(0, 1, &type0slot1);
  card.Phi().Attach(1, 3, &type1slot3);
  // The write goes to 0x10810 and reaches the type 0, slot 1 device as a write at offset 0x10.
  card.BarWrite(0x10000 + 0x800 + 0x10, 0xAABB);
  type1slot3.QueueRead(0x1234);
  EXPECT_EQ(card.BarRead((3 + 2) << 16), 0x1234u);
  EXPECT_EQ(type0slot1.Accesses(), (std::vector<PhiLoggingDevice::Access>{{true, 0x10, 0xAABB}}));
  // A window with no device reads as all ones.
  EXPECT_EQ(card.BarRead(0x10000), 0xFFFFFFFFu);  // empty slot
}

}  // namespace
}  // namespace sim
