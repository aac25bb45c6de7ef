// The SAA7136 model's IR unit: frames as the receiver samples them, the
// receive buffer and its arming, and the transmitter's frames in time.
#include "sim/chips/saa7136_ir.h"

#include <gtest/gtest.h>

#include "sim/chips/testing/bus_driver.h"

namespace sim {
namespace {

constexpr uint8_t kSaa7136IrAddress = 0x40;
using Bytes = std::vector<uint8_t>;

// Only the characters 0 and 1 count, so spaces can group the expected samples by field.
Bytes Samples(const char* text) {
  Bytes out;
  for (const char* p = text; *p; ++p)
    if (*p == '0' || *p == '1') out.push_back(uint8_t(*p - '0'));
  return out;
}

TEST(Saa7136IrCodes, FramesHaveTheirLengthsAndHeaders) {
  ir::Frame rc5 = ir::Rc5(true, 5, 0x2A);
  EXPECT_EQ(rc5.family, ir::Family::Rc5);
  // 1 | start 01 | toggle 01 | 00101 | 101010
  EXPECT_EQ(rc5.samples, Samples("1 01 01 1010011001 011001100110"));
  // Every RC5 frame has 27 samples whatever its fields.
  EXPECT_EQ(ir::Rc5(false, 0, 0).samples.size(), 27u);

  ir::Frame m0 = ir::Rc6Mode0(true, 0x12, 0x34);
  ASSERT_EQ(m0.samples.size(), 52u);
  EXPECT_EQ(ir::Pack(m0.samples, 7), (Bytes{0xFC, 0x95, 0xC5, 0x65, 0x95, 0xA6, 0x50}));
  // The trailer takes samples 16 to 19, the high nibble of the third byte: 0011 for trailer 0,
  // against 1100 for trailer 1.
  EXPECT_EQ(ir::Pack(ir::Rc6Mode0(false, 0, 0).samples, 3)[2] >> 4, 0x3);

  ir::Frame longForm = ir::Rc6A(0x8000 | 0x1ABC, 16, 0x8000 | 0x25 << 8 | 0x67, 16);
  // 20 header samples plus 2 per bit of two 16-bit fields.
  ASSERT_EQ(longForm.samples.size(), 84u);
  EXPECT_EQ(ir::Pack(longForm.samples, 3), (Bytes{0xFC, 0xA9, 0x39}));  // trailer 0, first customer bit 1
  // A short customer field of 8 bits and a 2-bit information field.
  EXPECT_EQ(ir::Rc6A(0x21, 8, 0x3, 2).samples.size(), 20u + 16u + 4u);

  ir::Frame nec = ir::Nec(0x04, 0xFB, 0x08, 0xF7);
  // These bytes and their complements hold 16 one bits, each one sample longer than a zero bit.
  ASSERT_EQ(nec.samples.size(), 16u + 4u + 32u * 2 + 16u + 1u);
  Bytes packed = ir::Pack(nec.samples, 14);
  // The 16-sample burst fills the first two bytes.
  EXPECT_EQ(packed[0], 0xFF);
  EXPECT_EQ(packed[1], 0xFF);
  EXPECT_EQ(packed[2], 0x0A);  // 0000, then the first bits 0 0: 10 10
  // A repeat frame is the burst followed by 0 0 1, which gives 0x20 in the third byte.
  EXPECT_EQ(ir::Pack(ir::NecRepeat().samples, 3), (Bytes{0xFF, 0xFF, 0x20}));
  // Unpacking with the frame's own count restores the samples exactly; the 101 NEC samples fit in
  // the 14 bytes.
  EXPECT_EQ(ir::Unpack(packed, nec.samples.size()), nec.samples);
}

class Saa7136IrTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The unit must be hosted by the chip for bus accesses to 0x540-0x56F to reach it.
    bus.Attach(&chip);
    chip.Host(&unit);
  }
  void Write(uint16_t reg, Bytes data) {
    // The register number goes out high byte first, followed by the data, which the chip spreads
    // over consecutive registers.
    Bytes message{uint8_t(reg >> 8), uint8_t(reg)};
    message.insert(message.end(), data.begin(), data.end());
    testing::Transfer(bus, kSaa7136IrAddress, message, 0);
  }
  Bytes Read(uint16_t reg, size_t count) {
    return testing::Transfer(bus, kSaa7136IrAddress, {uint8_t(reg >> 8), uint8_t(reg)}, count);
  }
  // The receiver as the driver sets it for RC5 with a 32.11 MHz crystal.
  void SetUpRc5Receiver() {
    // 444 is 32110 / 72 - 1 with integer division, the divider for the 72 kHz bi-phase clock; mode
    // 8 selects RC5.
    Write(Saa7136Ir::kRxSetup, {1, 444 & 0xFF, 444 >> 8, 8, 32, 32, 32, 4});
    // Sets the armed bit; receiving a frame clears it again.
    Write(Saa7136Ir::kRxControl, {1});
  }

  ManualCardHost host;
  I2cBus bus;
  Saa7136 chip{kSaa7136IrAddress};
  Saa7136Ir unit{chip, host};
};

TEST_F(Saa7136IrTest, ArmedReceiverTakesOneFrameAndRaisesItsSource) {
  SetUpRc5Receiver();
  ir::Frame frame = ir::Rc5(false, 5, 0x2A);
  ASSERT_TRUE(unit.Receive(frame));
  Bytes buffer = Read(Saa7136Ir::kRxCount, 16);
  // 27 frame samples plus the 8 trailing idle samples.
  EXPECT_EQ(buffer[0], 27 + Saa7136Ir::kDefaultTrailingIdle);
  EXPECT_EQ(Bytes(buffer.begin() + 1, buffer.begin() + 15), ir::Pack(frame.samples, 14));
  EXPECT_EQ(buffer[15], 0);  // disarmed, no error
  // Source 11 is the receive source.
  EXPECT_EQ(chip.FirstLevelStatus(), 1u << 11);
  // Not armed again: the next frame is lost.
  EXPECT_FALSE(unit.Receive(frame));
  EXPECT_EQ(unit.FramesLost(), 1u);
  Write(Saa7136Ir::kRxControl, {1});
  unit.SetTrailingIdle(3);
  EXPECT_TRUE(unit.Receive(frame));
  // 27 samples plus a trailing idle of 3.
  EXPECT_EQ(Read(Saa7136Ir::kRxCount, 1)[0], 30);
  EXPECT_EQ(unit.FramesReceived(), 2u);
}

TEST_F(Saa7136IrTest, FrameArrivesWithTheErrorBitUnlessTheReceiverIsSetForItsFamily) {
  struct Case {
    Bytes setup;
    uint32_t crystalKHz;
    ir::Frame frame;
    bool error;
  };
  // Each case rewrites the setup and rearms the receiver, since every received frame clears the
  // armed bit. Dividers 0x1BC = 444 and 0x1BD = 445 lie within one step of 444. 0x154 = 340 suits
  // only the 24576 kHz crystal, and 0x1A5 = 421 is 32110 / 76 - 1 for NEC. A frame of family Any
  // arrives without error even with all setup bytes zero.
  const Case cases[] = {
      {{1, 0xBC, 0x01, 8, 32, 32, 32, 4}, 32110, ir::Rc5(false, 1, 1), false},
      {{1, 0xBD, 0x01, 8, 32, 32, 32, 4}, 32110, ir::Rc5(false, 1, 1), false},  // one step off
      {{1, 0x54, 0x01, 8, 32, 32, 32, 4}, 32110, ir::Rc5(false, 1, 1), true},   // 24.576 MHz divider
      {{1, 0x54, 0x01, 8, 32, 32, 32, 4}, 24576, ir::Rc5(false, 1, 1), false},
      {{1, 0xBC, 0x01, 7, 16, 16, 16, 4}, 32110, ir::Rc5(false, 1, 1), true},  // set for RC6
      {{1, 0xBC, 0x01, 7, 16, 16, 16, 4}, 32110, ir::Rc6Mode0(false, 1, 2), false},
      {{1, 0xA5, 0x01, 10, 21, 21, 42, 5}, 32110, ir::Nec(1, 0xFE, 2, 0xFD), false},
      {{1, 0xBC, 0x01, 10, 21, 21, 42, 5}, 32110, ir::Nec(1, 0xFE, 2, 0xFD), true},
      {{0, 0, 0, 0, 0, 0, 0, 0}, 32110, {ir::Family::Any, {1, 0, 1}}, false},
  };
  for (const Case& c : cases) {
    Write(Saa7136Ir::kRxSetup, c.setup);
    Write(Saa7136Ir::kRxControl, {1});
    unit.SetCrystalKHz(c.crystalKHz);
    ASSERT_TRUE(unit.Receive(c.frame));
    // Streams the divider's low byte into the failure message to tell the cases apart.
    EXPECT_EQ(Read(Saa7136Ir::kRxControl, 1)[0], c.error ? 0x02 : 0x00) << int(c.setup[1]);
  }
}

TEST_F(Saa7136IrTest, TransmitterSendsTheFrameForItsDurationAndLoopsItBack) {
  unit.SetLoopback(true);
  SetUpRc5Receiver();
  Write(Saa7136Ir::kTxSetup, {1, 0xBC, 0x01, 32, 32, 32, 100});
  // One message writes the count at 0x55F and, by auto-increment, four data bytes from 0x560; 27
  // samples need exactly four.
  Write(Saa7136Ir::kTxCount, {27, 0xAD, 0x66, 0x99, 0x60});
  Write(Saa7136Ir::kTxStart, {1});
  ASSERT_EQ(unit.Transmissions().size(), 1u);
  EXPECT_EQ(unit.Transmissions()[0].data, (Bytes{0xAD, 0x66, 0x99, 0x60}));
  EXPECT_EQ(unit.Transmissions()[0].count, 27);
  EXPECT_TRUE(unit.Transmitting());
  // The start register reads 1 while the frame is going out.
  EXPECT_EQ(Read(Saa7136Ir::kTxStart, 1)[0], 1);
  // One sample: 32 ticks of 32.11 MHz / 445 / 2, 886.9 us; 27 of them.
  SimTime duration = unit.FrameDuration(27);
  EXPECT_EQ(duration, SimTime(27ull * 32 * 445 * 2 * 1'000'000 / 32110));
  Write(Saa7136Ir::kTxStart, {1});  // still going out
  EXPECT_EQ(unit.StartsWhileBusy(), 1u);
  // One step short of the duration, neither source has been raised.
  host.Advance(duration - 1);
  EXPECT_EQ(chip.FirstLevelStatus(), 0u);
  host.Advance(1);
  EXPECT_FALSE(unit.Transmitting());
  // Both the transmit source 10 and, through loopback, the receive source 11 are set.
  EXPECT_EQ(chip.FirstLevelStatus(), 1u << 10 | 1u << 11);
  Bytes buffer = Read(Saa7136Ir::kRxCount, 16);
  EXPECT_EQ(buffer[0], 27 + 8);
  // The looped-back samples pack back into the same four bytes, and the rest of the buffer is
  // zero.
  EXPECT_EQ(Bytes(buffer.begin() + 1, buffer.begin() + 5), (Bytes{0xAD, 0x66, 0x99, 0x60}));
  EXPECT_EQ(buffer[5], 0);
}

}  // namespace
}  // namespace sim
