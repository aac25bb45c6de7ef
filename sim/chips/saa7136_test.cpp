/*
 * Exercises the SAA7136 model over a simulated I2C bus. It covers identity and auto-increment, a
 * hosted register block, and the port's write, read and reset latencies counted in status reads.
 * It also covers the indirect word window, interrupt status and enables, the downstream master
 * window, the pass-through gate and per-register NACKs. Each fixture helper sends a full message
 * and stops the bus, so every test step is one complete bus transaction. The chip's log and
 * counters are checked alongside the register values.
 */
#include "sim/chips/saa7136.h"

#include <gtest/gtest.h>

#include "sim/bridge/bridge_card.h"
#include "sim/chips/i2c_register_chip.h"

namespace sim {
namespace {

constexpr uint8_t kSaa7136Address = 0x40;

// Drives the chip the way the bridge's controller does: a 16-bit register
// number high byte first, then data, or a repeated start and reads.
class Saa7136ModelTest : public ::testing::Test {
 protected:
  void SetUp() override { bus.Attach(&chip); }

  bool Write(uint16_t reg, std::vector<uint8_t> data) {
    bool ok = bus.Start(kSaa7136Address);
    // Each byte is written before ok is tested, so the rest of the message still goes out after a
    // refused byte, and the result reports whether any byte was refused.
    ok = bus.WriteByte(uint8_t(reg >> 8)) && ok;
    ok = bus.WriteByte(uint8_t(reg)) && ok;
    for (uint8_t b : data) ok = bus.WriteByte(b) && ok;
    bus.Stop();
    return ok;
  }
  std::vector<uint8_t> Read(uint16_t reg, size_t count) {
    bus.Start(kSaa7136Address);
    bus.WriteByte(uint8_t(reg >> 8));
    bus.WriteByte(uint8_t(reg));
    // A repeated start with the read bit set reads from the register number just written.
    bus.Start(kSaa7136Address | 1);
    std::vector<uint8_t> out;
    // Every byte but the last is acknowledged, which tells the chip to keep sending.
    for (size_t i = 0; i < count; ++i) out.push_back(bus.ReadByte(i + 1 < count));
    bus.Stop();
    return out;
  }
  uint8_t PortStatus() { return Read(Saa7136::kPortStatus, 1)[0]; }

  I2cBus bus;
  Saa7136 chip{kSaa7136Address};
};

TEST_F(Saa7136ModelTest, ResetStateIdentityAndAutoIncrement) {
  // Both identity registers answer with the same two bytes at reset.
  EXPECT_EQ(Read(Saa7136::kChipIdA, 2), (std::vector<uint8_t>{0x36, 0x71}));
  EXPECT_EQ(Read(Saa7136::kChipIdB, 2), (std::vector<uint8_t>{0x36, 0x71}));
  EXPECT_EQ(Read(Saa7136::kVideoSignalStatus, 1)[0] & 3, 2);
  EXPECT_EQ(PortStatus() & Saa7136::kPortWriteReady, Saa7136::kPortWriteReady);
  EXPECT_TRUE(Write(0x1234, {1, 2, 3}));
  // Three bytes written from 0x1234 land in 0x1234-0x1236 by auto-increment.
  EXPECT_EQ(chip.Reg(0x1236), 3);
  EXPECT_EQ(Read(0x1235, 2), (std::vector<uint8_t>{2, 3}));
  chip.SetIdentity(0x7160);
  EXPECT_EQ(Read(Saa7136::kChipIdB, 2), (std::vector<uint8_t>{0x71, 0x60}));
  ASSERT_FALSE(chip.Log().empty());
  // The first logged access is the bus read of the identity, with the bytes it returned.
  EXPECT_EQ(chip.Log().front(), (Saa7136::Access{Saa7136::Path::Bus, false, 2, {0x36, 0x71}}));
}

// A block with its own state answers for its registers; the register file
// keeps the rest of a message that runs past the block.
TEST_F(Saa7136ModelTest, HostedBlockTakesItsRegisters) {
  // Answers 0x80 plus the register offset plus the number of earlier reads, so the test can tell
  // which reads reached the block.
  struct Counter : RegisterRange {
    bool Covers(uint32_t reg) const override { return reg >= 0x580 && reg <= 0x581; }
    uint8_t Read(uint32_t reg) override { return uint8_t(0x80 + reg - 0x580 + reads++); }
    void Write(uint32_t reg, uint8_t value) override { written.push_back({reg, value}); }
    int reads = 0;
    std::vector<std::pair<uint32_t, uint8_t>> written;
  } block;
  chip.Host(&block);
  EXPECT_TRUE(Write(0x580, {7, 8, 9}));
  EXPECT_EQ(block.written, (std::vector<std::pair<uint32_t, uint8_t>>{{0x580, 7}, {0x581, 8}}));
  EXPECT_EQ(chip.Reg(0x580), 0);
  // Only 7 and 8 go to the block. The third byte falls outside it at 0x582 and the register file
  // takes it, while 0x580 in the file stays 0.
  EXPECT_EQ(chip.Reg(0x582), 9);
  // The first read gives 0x80 + 0 + 0 and the second 0x80 + 1 + 1 = 0x82; the third returns 9 from
  // the register file.
  EXPECT_EQ(Read(0x580, 3), (std::vector<uint8_t>{0x80, 0x82, 9}));
}

TEST_F(Saa7136ModelTest, HighLatencyWriteDropsWriteReadyForItsLatency) {
  chip.SetPortLatencies(3, 0, 0);
  EXPECT_TRUE(Write(0x604, {0xAA, 0xBB}));
  // A write latency of 3 keeps bit 0 of the port status clear for three status reads and sets it
  // on the fourth.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(PortStatus() & 1, 0) << i;
  EXPECT_EQ(PortStatus() & 1, 1);
  // A second write before the port is ready again breaks the protocol.
  EXPECT_TRUE(Write(0x608, {1}));
  EXPECT_TRUE(Write(0x609, {2}));
  // Both writes are still acknowledged on the bus; only the second, made before bit 0 came back,
  // is recorded as a violation.
  ASSERT_EQ(chip.ProtocolViolations().size(), 1u);
}

TEST_F(Saa7136ModelTest, IndirectReadSelectsTheWordAfterItsLatency) {
  chip.SetPortLatencies(0, 2, 0);
  chip.SetVersionCode(0x1E2231);
  // Word 12 (0x630) with the select bit 16.
  EXPECT_TRUE(Write(Saa7136::kIndirectAddress, {12, 0, 1}));
  // With a read latency of 2, status bit 1 stays clear for two reads and shows on the third.
  EXPECT_EQ(PortStatus() & 2, 0);
  EXPECT_EQ(PortStatus() & 2, 0);
  EXPECT_EQ(PortStatus() & 2, 2);
  // The word comes back low byte first: 0x1E2231 reads as 31 22 1E 00.
  EXPECT_EQ(Read(Saa7136::kIndirectData, 4), (std::vector<uint8_t>{0x31, 0x22, 0x1E, 0}));
  EXPECT_TRUE(chip.ProtocolViolations().empty());
  // Without the select bit nothing is selected.
  chip.PowerOnReset();
  EXPECT_TRUE(Write(Saa7136::kIndirectAddress, {12, 0, 0}));
  EXPECT_EQ(PortStatus() & 2, 0);
  Read(Saa7136::kIndirectData, 4);
  // Reading the data without a selected word counts as one protocol violation.
  EXPECT_EQ(chip.ProtocolViolations().size(), 1u);
}

TEST_F(Saa7136ModelTest, PortErrorUntilProtocolReset) {
  chip.SetPortLatencies(0, 0, 2);
  chip.SetPortErrorUntilReset();
  // The error state shows as bits 0 and 3 set with bit 1 clear.
  EXPECT_EQ(PortStatus() & 0x0B, 0x09);
  EXPECT_TRUE(Write(Saa7136::kPortControl, {0, 0x02, 0x03, 0}));
  EXPECT_EQ(chip.Reg(Saa7136::kPortControl + 2), 0);  // self-clearing
  EXPECT_EQ(chip.Reg(Saa7136::kPortControl + 1), 0x02);
  // With a reset latency of 2, the status shows neither bit 0 nor bit 3 for two reads; the third
  // read shows bit 0 again with the error gone.
  EXPECT_EQ(PortStatus() & 0x09, 0);
  EXPECT_EQ(PortStatus() & 0x09, 0);
  EXPECT_EQ(PortStatus() & 0x09, 1);
  EXPECT_EQ(chip.PortResets(), 1u);
  chip.SetResetNeverEnds(true);
  Write(Saa7136::kPortControl + 2, {0x01});
  // With the reset never ending, bit 0 stays clear however often the status is read.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(PortStatus() & 1, 0);
}

TEST_F(Saa7136ModelTest, InterruptOutputFollowsEnabledStatus) {
  std::vector<bool> output;
  chip.ConnectInterrupt([&](bool active) { output.push_back(active); });
  chip.RaiseSource(11);  // latched although disabled
  EXPECT_FALSE(chip.InterruptActive());
  // Source 11 is bit 3 of the second status byte, so the status reads low byte first.
  EXPECT_EQ(Read(Saa7136::kIntStatus, 2), (std::vector<uint8_t>{0x00, 0x08}));
  Write(Saa7136::kIntEnable, {0x00, 0x08});
  EXPECT_TRUE(chip.InterruptActive());
  Write(Saa7136::kIntStatus, {0x00, 0x08});  // write 1 clears
  EXPECT_FALSE(chip.InterruptActive());
  EXPECT_EQ(output, (std::vector<bool>{false, true, false}));

  // Group 4: the first-level bit shows while an enabled second-level bit is set.
  chip.RaiseGroupSource(4, 6);
  EXPECT_EQ(chip.FirstLevelStatus() & 0x10, 0);
  Write(0x509, {0x40, 0x00});
  // Enabling second-level bit 6 of group 4 at 0x509 makes first-level bit 4 (0x10) show.
  EXPECT_EQ(chip.FirstLevelStatus() & 0x10, 0x10);
  EXPECT_FALSE(chip.InterruptActive());
  Write(Saa7136::kIntEnable, {0x10, 0x00});
  EXPECT_TRUE(chip.InterruptActive());
  // Writing the bit back to the group's status at 0x50B clears it and drops the output.
  Write(0x50B, {0x40});
  EXPECT_FALSE(chip.InterruptActive());
  chip.RaiseGroupSource(4, 11);
  // Second-level bit 11 lands in bit 3 of the next byte, 0x50C.
  EXPECT_EQ(chip.Reg(0x50C), 0x08);
}

TEST(Saa7136CardTest, InterruptPullsTheBridgeGpioPinLow) {
  ManualCardHost host;
  BridgeCard card{host};
  Saa7136 chip{kSaa7136Address};
  chip.ConnectInterruptTo(card.Gpio(), 6);
  // The pin idles high, and the chip's interrupt pulls it low.
  EXPECT_TRUE(card.Gpio().PinLevel(6));
  // Enables source 8 with a two-byte write of the enable register before raising it.
  chip.SetRegValue(Saa7136::kIntEnable, 1u << 8, 2);
  chip.RaiseSource(8);
  EXPECT_FALSE(card.Gpio().PinLevel(6));
}

class Saa7136MasterTest : public Saa7136ModelTest {
 protected:
  void SetUp() override {
    Saa7136ModelTest::SetUp();
    // The tuner sits on the chip's own downstream bus, which the test reaches only through the
    // master window.
    chip.DownstreamBus().Attach(&tuner);
  }
  // Window of n + 2 bytes ending at 0x535.
  bool Start(std::vector<uint8_t> window) {
    // The start is chosen so the last byte lands on kWindowLength and the window fills downward
    // from there.
    return Write(uint16_t(Saa7136::kWindowLength + 1 - window.size()), window);
  }
  I2cRegisterChip tuner{0xC0, 1, 256};
};

TEST_F(Saa7136MasterTest, WriteAndReadThroughTheWindow) {
  chip.SetSequencerLatency(2);
  // Write 0x11 0x22 to register 5 of the chip at 0xC0.
  ASSERT_TRUE(Start({0x11, 0x22, 0x05, 0xC0, 0x12}));
  EXPECT_EQ(Read(Saa7136::kSequencerStatus, 1)[0] & 0x20, 0x20);
  EXPECT_EQ(Read(Saa7136::kSequencerStatus, 1)[0] & 0x20, 0x20);
  // With a sequencer latency of 2, the busy bit 0x20 shows for two status reads. On the third read
  // neither it nor 0x10 is set, and the bytes have reached the tuner.
  EXPECT_EQ(Read(Saa7136::kSequencerStatus, 1)[0] & 0x30, 0);
  EXPECT_EQ(tuner.Reg(5), 0x11);
  // The two data bytes went to registers 5 and 6 through the tuner's own auto-increment.
  EXPECT_EQ(tuner.Reg(6), 0x22);
  EXPECT_EQ(chip.Reg(Saa7136::kMasterStatus), Saa7136::kMasterDone);
  // Read three bytes from register 5: they come back below 0x534.
  tuner.SetReg(7, 0x33);
  ASSERT_TRUE(Start({0, 0, 0, 0x05, 0xC1, 0x13}));
  EXPECT_EQ(Read(0x534 - 3, 3), (std::vector<uint8_t>{0x11, 0x22, 0x33}));
  const auto& log = chip.Log();
  std::vector<Saa7136::Access> master;
  for (const auto& a : log)
    if (a.path == Saa7136::Path::Master) master.push_back(a);
  ASSERT_EQ(master.size(), 2u);
  EXPECT_EQ(master[0], (Saa7136::Access{Saa7136::Path::Master, true, 0xC0, {0x05, 0x11, 0x22}}));
  // Each master log entry keeps the sub-address first. The read entry carries the read address
  // 0xC1 and the three bytes read after it, including 0x11 and 0x22 from the first message.
  EXPECT_EQ(master[1], (Saa7136::Access{Saa7136::Path::Master, false, 0xC1, {0x05, 0x11, 0x22, 0x33}}));
}

TEST_F(Saa7136MasterTest, TwoByteSubAddressGoesOutFromTheByteNearestTheAddress) {
  I2cRegisterChip wide{0xC4, 2, 0x1000};
  chip.DownstreamBus().Attach(&wide);
  // Memory order (low byte first) 0x34 0x02 -> register 0x234 on the wire.
  ASSERT_TRUE(Start({0x99, 0x34, 0x02, 0xC4, 0x21}));
  EXPECT_EQ(wide.Reg(0x234), 0x99);
}

TEST_F(Saa7136MasterTest, NackAndStuckSequencer) {
  tuner.SetAddressNack(true);
  ASSERT_TRUE(Start({0x01, 0x05, 0xC0, 0x11}));
  // An address NACK ends the message with the NACK code in the master status and bit 0x10 in the
  // sequencer status.
  EXPECT_EQ(chip.Reg(Saa7136::kMasterStatus), Saa7136::kMasterAddressNack);
  EXPECT_EQ(Read(Saa7136::kSequencerStatus, 1)[0] & 0x10, 0x10);
  Write(Saa7136::kMasterStatus, {Saa7136::kMasterAddressNack});  // written back to clear
  EXPECT_EQ(chip.Reg(Saa7136::kMasterStatus), 0);
  EXPECT_EQ(Read(Saa7136::kSequencerStatus, 1)[0] & 0x10, 0);
  chip.SetSequencerStuck(true);
  tuner.SetAddressNack(false);
  ASSERT_TRUE(Start({0x01, 0x05, 0xC0, 0x11}));
  // A stuck sequencer reports busy on every read and never writes to the tuner, so register 5
  // keeps the 0 left by the refused first message.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Read(Saa7136::kSequencerStatus, 1)[0] & 0x20, 0x20);
  EXPECT_EQ(tuner.Reg(5), 0);
}

TEST_F(Saa7136MasterTest, SilentBitOpensThePassThroughOnTheBridgeBus) {
  I2cRegisterChip behind{0xC2, 1, 16};
  // The device is attached behind the chip's gate, so the bridge bus cannot find it until the gate
  // opens.
  bus.Attach(&behind, chip.PassThroughGate());
  EXPECT_EQ(bus.Find(0xC2), nullptr);
  Write(Saa7136::kSilentEnable, {1});
  EXPECT_EQ(bus.Find(0xC2), &behind);
  Write(Saa7136::kSilentEnable, {0});
  EXPECT_EQ(bus.Find(0xC2), nullptr);
  // Each write of the silent enable is logged, opening and closing alike.
  EXPECT_EQ(chip.SilentWrites(), (std::vector<uint8_t>{1, 0}));
}

TEST_F(Saa7136ModelTest, RegisterNackRefusesMessagesAndBytes) {
  chip.SetRegisterNack(0x101, true);
  EXPECT_FALSE(Write(0x101, {1}));
  // The first byte is stored at 0x100; the refused second byte leaves 0x101 unchanged.
  EXPECT_FALSE(Write(0x100, {1, 2}));  // the second byte lands on 0x101
  EXPECT_EQ(chip.Reg(0x100), 1);
  EXPECT_EQ(chip.Reg(0x101), 0);
  // The && stops at the first refused byte, here the low byte of the register number, which names
  // 0x101.
  EXPECT_FALSE(bus.Start(kSaa7136Address) && bus.WriteByte(0x01) && bus.WriteByte(0x01));
  EXPECT_FALSE(bus.Start(kSaa7136Address | 1));  // the read address of a refused register
  bus.Stop();
  chip.SetRegisterNack(0x101, false);
  EXPECT_TRUE(Write(0x101, {1}));
}

}  // namespace
}  // namespace sim
