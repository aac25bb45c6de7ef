/*
 * Exercises TimedRegisterChip through an I2cBus: two-byte and one-byte sub-addresses with
 * auto-increment, data ports, read and write hooks, a hosted register range, the transaction log,
 * address NACK, and timed events that end with the chip. The last test checks that
 * DecoderRegisterStandIn's gate hides a second chip until a register bit opens it. Each test
 * drives the bus with Transfer, which writes the given bytes, then reads the given count, and can
 * report the acknowledge.
 */
#include "sim/chips/timed_register_chip.h"

#include <gtest/gtest.h>

#include "sim/chips/testing/bus_driver.h"

namespace sim {
namespace {

using testing::Transfer;

// Hosts registers 0x580..0x583; reads return the stored value plus one, so a test can tell a range
// read from a plain register read.
class RangeOfFour : public RegisterRange {
 public:
  bool Covers(uint32_t reg) const override { return reg >= 0x580 && reg < 0x584; }
  uint8_t Read(uint32_t reg) override { return uint8_t(values[reg - 0x580] + 1); }
  void Write(uint32_t reg, uint8_t value) override { values[reg - 0x580] = value; }
  uint8_t values[4] = {};
};

TEST(TimedRegisterChipTest, SubAddressesPortsHooksAndRanges) {
  ManualCardHost host;
  I2cBus bus;
  TimedRegisterChip chip("test", 0x20, 2, 0x1000, host);
  RangeOfFour range;
  chip.Host(&range);
  std::vector<uint8_t> port;
  chip.AddDataPort(0x058, [&](uint8_t b) { port.push_back(b); });
  std::vector<std::pair<uint32_t, uint8_t>> hooked;
  chip.OnWrite(0x101, [&](uint32_t reg, uint8_t v) { hooked.push_back({reg, v}); });
  chip.OnRead(0x200, [](uint32_t) { return uint8_t{0x5A}; });
  bus.Attach(&chip);

  // The clock reads 7 when the first message is logged, which the Transaction check below expects.
  host.Advance(7);
  // Sub-address bytes 0x01 0x00 select register 0x100, and auto-increment puts 0xAA, 0xBB and 0xCC
  // in 0x100..0x102, with the 0x101 write also reaching the hook.
  Transfer(bus, 0x20, {0x01, 0x00, 0xAA, 0xBB, 0xCC}, 0);
  EXPECT_EQ(chip.Reg(0x100), 0xAA);
  EXPECT_EQ(chip.Reg(0x102), 0xCC);
  EXPECT_EQ(hooked, (std::vector<std::pair<uint32_t, uint8_t>>{{0x101, 0xBB}}));
  // All three bytes go to the data port at 0x58 and none is stored in the register, so Reg(0x58)
  // stays 0.
  Transfer(bus, 0x20, {0x00, 0x58, 1, 2, 3}, 0);
  EXPECT_EQ(port, (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(chip.Reg(0x58), 0);
  EXPECT_EQ(Transfer(bus, 0x20, {0x02, 0x00}, 1), std::vector<uint8_t>{0x5A});
  // Register 0x581 falls in the hosted range, so 9 lands in range.values[1]; reading it back gives
  // 9 + 1 = 10, and 0x582 gives 0 + 1 = 1.
  Transfer(bus, 0x20, {0x05, 0x81, 9}, 0);
  EXPECT_EQ(range.values[1], 9);
  EXPECT_EQ(Transfer(bus, 0x20, {0x05, 0x81}, 2), (std::vector<uint8_t>{10, 1}));

  ASSERT_GE(chip.Log().size(), 3u);
  EXPECT_EQ(chip.Log()[0], (TimedRegisterChip::Transaction{7, false, 0x100, {0xAA, 0xBB, 0xCC}}));
  // The data port counts one write message but records each of its bytes.
  EXPECT_EQ(chip.WriteCount(0x58), 1u);
  EXPECT_EQ(chip.ValuesWritten(0x58), (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(chip.ValuesWritten(0x102), std::vector<uint8_t>{0xCC});
  auto last = chip.Log().back();
  EXPECT_TRUE(last.read);
  EXPECT_EQ(last.reg, 0x581u);
}

TEST(TimedRegisterChipTest, OneByteSubAddressAndNack) {
  ManualCardHost host;
  I2cBus bus;
  // One sub-address byte and 256 registers: 0x54 and 0x03 land in 0x31 and 0x32.
  TimedRegisterChip chip("test", 0x10, 1, 256, host);
  bus.Attach(&chip);
  Transfer(bus, 0x10, {0x31, 0x54, 0x03}, 0);
  EXPECT_EQ(Transfer(bus, 0x10, {0x31}, 2), (std::vector<uint8_t>{0x54, 0x03}));
  chip.SetAddressNack(true);
  bool acked = true;
  // With address NACK on, the write is not acknowledged and register 0x31 keeps 0x54.
  Transfer(bus, 0x10, {0x31, 0x00}, 0, &acked);
  EXPECT_FALSE(acked);
  EXPECT_EQ(chip.Reg(0x31), 0x54);
}

TEST(TimedRegisterChipTest, EventsRunOnTheClockAndDieWithTheChip) {
  ManualCardHost host;
  int fired = 0;
  {
    TimedRegisterChip chip("test", 0x10, 1, 256, host);
    chip.After(5 * kMs, [&] { ++fired; });
    TimedRegisterChip::EventId cancelled = chip.After(6 * kMs, [&] { fired += 100; });
    // Cancel resets the id to zero, so a repeated Cancel on it is harmless.
    chip.Cancel(cancelled);
    EXPECT_EQ(cancelled, 0u);
    host.Advance(4 * kMs);
    EXPECT_EQ(fired, 0);
    host.Advance(2 * kMs);
    EXPECT_EQ(fired, 1);
    chip.After(kMs, [&] { fired += 10; });
  }
  host.Advance(10 * kMs);  // the chip is gone: its event never runs
  EXPECT_EQ(fired, 1);
}

TEST(DecoderRegisterStandInTest, BitZeroOf0x523OpensThePassThrough) {
  ManualCardHost host;
  I2cBus bus;
  DecoderRegisterStandIn decoder(0x42, host);
  TimedRegisterChip behind("behind", 0xC2, 1, 256, host);
  bus.Attach(&decoder);
  bus.Attach(&behind, decoder.PassThroughGate());
  bool acked = true;
  // The pass-through gate is closed, so the chip behind the decoder never acknowledges.
  Transfer(bus, 0xC2, {0x00, 0x01}, 0, &acked);
  EXPECT_FALSE(acked);
  // Two-byte sub-address 0x0523 with value 0x01 sets bit 0 and opens the gate.
  Transfer(bus, 0x42, {0x05, 0x23, 0x01}, 0);
  Transfer(bus, 0xC2, {0x00, 0x01}, 0, &acked);
  EXPECT_TRUE(acked);
  EXPECT_EQ(behind.Reg(0), 1);
}

}  // namespace
}  // namespace sim
