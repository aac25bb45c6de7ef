/*
 * Drives the encoder model over a simulated I2C bus on a manually advanced clock, checking mailbox
 * replies, per-channel settings and streams, the reset pin and the knobs. The fixture attaches the
 * chip to the bus on construction and detaches it on destruction. Each test rings the mailbox
 * through Ring, advances the host clock past the reply delay, then reads the reply register back
 * with Reply.
 */
#include "sim/chips/encoder_chip5.h"

#include <gtest/gtest.h>

#include "sim/chips/testing/bus_driver.h"

namespace sim {
namespace {

using testing::Transfer;
constexpr uint8_t kEncoder5Address = 0x20;
constexpr uint8_t kResetPin = 11;

// Four address bytes, then four data bytes, each least significant first; e.g. address 0x3050 with
// data 0x0010010E (bit rate 16 on channel 1) gives 50 30 00 00 0E 01 10 00.
std::vector<uint8_t> RegisterWrite(uint32_t address, uint32_t data) {
  return {uint8_t(address), uint8_t(address >> 8), uint8_t(address >> 16), uint8_t(address >> 24),
          uint8_t(data),    uint8_t(data >> 8),    uint8_t(data >> 16),    uint8_t(data >> 24)};
}

class EncoderChip5ModelTest : public ::testing::Test {
 protected:
  EncoderChip5ModelTest() : chip(kEncoder5Address, host, kResetPin) { bus.Attach(&chip); }
  ~EncoderChip5ModelTest() override { bus.Detach(&chip); }
  // Keeps the mailbox order: the reply register is set to all ones first, so a reply still reading
  // all ones means the chip has not answered this message yet; then the message goes in, then the
  // doorbell rings.
  void Ring(uint8_t command, uint8_t channel, uint8_t arg0 = 0, uint8_t arg1 = 0) {
    Transfer(bus, kEncoder5Address, RegisterWrite(EncoderChip5Model::kReplyRegister, 0xFFFFFFFF), 0);
    Transfer(bus, kEncoder5Address,
             RegisterWrite(EncoderChip5Model::kMessageRegister,
                           uint32_t(command) | channel << 8 | uint32_t(arg0) << 16 | uint32_t(arg1) << 24),
             0);
    Transfer(bus, kEncoder5Address, RegisterWrite(EncoderChip5Model::kDoorbellRegister, 0xFFFFFFFF), 0);
  }
  // With lsbFirst false the address bytes go most significant first; the first test expects the
  // same reply either way.
  std::vector<uint8_t> Reply(bool lsbFirst = true) {
    std::vector<uint8_t> address =
        lsbFirst ? std::vector<uint8_t>{0xFC, 0x10, 0, 0} : std::vector<uint8_t>{0, 0, 0x10, 0xFC};
    return Transfer(bus, kEncoder5Address, address, 4);
  }

  ManualCardHost host;
  I2cBus bus;
  EncoderChip5Model chip;
};

TEST_F(EncoderChip5ModelTest, TheMailboxAnswersAfterItsDelayInEitherAddressOrder) {
  Ring(EncoderChip5Model::kVersion, 0);
  // The default reply delay is 30 ms, so the register still holds the all-ones value written by
  // Ring.
  EXPECT_EQ(Reply(), (std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xFF}));
  host.Advance(30 * kMs);
  // Version 0x0200 with selector 0 answers its high byte, 0x02, in reply byte 3; selector 1 below
  // answers the low byte, 0x00.
  EXPECT_EQ(Reply(), (std::vector<uint8_t>{252, 0, 0, 0x02}));
  EXPECT_EQ(Reply(false), (std::vector<uint8_t>{252, 0, 0, 0x02}));
  Ring(EncoderChip5Model::kVersion, 1);
  host.Advance(30 * kMs);
  EXPECT_EQ(Reply(), (std::vector<uint8_t>{252, 1, 0, 0x00}));
  ASSERT_EQ(chip.Messages().size(), 2u);
  // Message equality ignores the time field, so the 0 given for it does not matter.
  EXPECT_EQ(chip.Messages()[1], (EncoderChip5Model::Message{0, 252, 1, 0, 0}));
}

TEST_F(EncoderChip5ModelTest, ChannelsKeepTheirSettingsAndStreams) {
  // The two argument bytes form the value low byte first: 0x60 + 0x01 * 256 = 352, and 0x20 + 0x01
  // * 256 = 288.
  Ring(EncoderChip5Model::kWidth, 1, 0x60, 0x01);  // 352
  host.Advance(30 * kMs);
  Ring(EncoderChip5Model::kHeight, 1, 0x20, 0x01);  // 288
  host.Advance(30 * kMs);
  // 16 units of 125,000 bit/s give the 2,000,000 bit/s expected as the video rate.
  Ring(EncoderChip5Model::kBitRate, 1, 16);
  host.Advance(30 * kMs);
  Ring(EncoderChip5Model::kStart, 1);
  host.Advance(30 * kMs);
  EXPECT_TRUE(chip.Encoding(1));
  EXPECT_FALSE(chip.Encoding(0));
  SyntheticStreamFormat f = chip.ConfiguredFormat(1);
  EXPECT_EQ(f.width, 352u);
  EXPECT_EQ(f.height, 288u);
  EXPECT_EQ(f.videoRate, 2'000'000u);
  EXPECT_EQ(f.container, StreamContainer::WrappedProgram);
  host.Advance(100 * kMs);
  EXPECT_GT(chip.Source(1).Available(), 0u);
  EXPECT_EQ(chip.Source(0).Available(), 0u);
  // Old firmware takes sizes in units of 16.
  chip.Encoder().version = 0x0101;
  Ring(EncoderChip5Model::kWidth, 0, 45);
  host.Advance(30 * kMs);
  // With version 0x0101 the width argument 45 is expected to be stored as 45 * 16 = 720.
  EXPECT_EQ(chip.Setting(0, EncoderChip5Model::kWidth), 720);
}

TEST_F(EncoderChip5ModelTest, AResetSilencesTheChipUntilItHasBooted) {
  chip.OnPin(kResetPin, false);
  chip.OnPin(kResetPin, true);
  EXPECT_EQ(chip.Resets(), 1u);
  Ring(EncoderChip5Model::kStatus, 0);
  // 500 ms is within the default boot time of 1000 ms, so the status message stays unanswered; the
  // next 600 ms bring the total to 1100 ms.
  host.Advance(500 * kMs);
  EXPECT_EQ(Reply()[0], 0xFF);
  host.Advance(600 * kMs);
  EXPECT_TRUE(chip.Booted());
  Ring(EncoderChip5Model::kStatus, 0);
  host.Advance(30 * kMs);
  EXPECT_EQ(Reply()[0], 0);
}

TEST_F(EncoderChip5ModelTest, KnobsSilenceOtherCommandResultsAndRefusedStarts) {
  chip.Encoder().replyNamesOtherCommand = true;
  Ring(EncoderChip5Model::kStatus, 0);
  host.Advance(30 * kMs);
  // The status command is 0, but with the knob set the reply names command 1.
  EXPECT_EQ(Reply()[0], 1);
  chip.Encoder().replyNamesOtherCommand = false;
  chip.Encoder().twoByteResult = 9;
  Ring(EncoderChip5Model::kHeight, 0, 0x40, 0x02);
  host.Advance(30 * kMs);
  EXPECT_EQ(Reply()[3], 9);
  chip.Encoder().refuseStarts = 1;
  Ring(EncoderChip5Model::kStart, 0);
  host.Advance(100 * kMs);
  // refuseStarts of 1 leaves only the first start unanswered; the second start below gets its
  // reply.
  EXPECT_EQ(Reply()[0], 0xFF);
  Ring(EncoderChip5Model::kStart, 0);
  host.Advance(30 * kMs);
  EXPECT_EQ(Reply()[0], EncoderChip5Model::kStart);
  chip.Encoder().replyDelay.reset();
  Ring(EncoderChip5Model::kStop, 0);
  host.Advance(1000 * kMs);
  // With no reply delay the chip never answers, even after a full second.
  EXPECT_EQ(Reply()[0], 0xFF);
}

}  // namespace
}  // namespace sim
