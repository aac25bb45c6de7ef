/*
 * Drives encoder variant 0 over an I2C bus with a manual clock, using the same framing a driver
 * would: data writes, one-byte commands, and a register byte followed by a read. The tests cover
 * command completion and chip state, the refuse, never-complete and status-bit knobs, version,
 * memory and noise reads, and how the configuration shapes the stream and power-off.
 */
#include "sim/chips/encoder_chip0.h"

#include <gtest/gtest.h>

#include "sim/chips/testing/bus_driver.h"

namespace sim {
namespace {

using testing::Transfer;
constexpr uint8_t kEncoder0Address = 0x20;

class EncoderChip0ModelTest : public ::testing::Test {
 protected:
  // The chip is attached in the constructor and detached in the destructor, so the bus never holds
  // a pointer to a destroyed chip.
  EncoderChip0ModelTest() : chip(kEncoder0Address, host) { bus.Attach(&chip); }
  ~EncoderChip0ModelTest() override { bus.Detach(&chip); }
  void Write(std::vector<uint8_t> bytes) { Transfer(bus, kEncoder0Address, bytes, 0); }
  // A register byte followed by a read selects that register, so it is not logged as a command.
  std::vector<uint8_t> Read(uint8_t reg, size_t n) { return Transfer(bus, kEncoder0Address, {reg}, n); }
  uint16_t Status() {
    std::vector<uint8_t> b = Read(EncoderChip0Model::kStatusRegister, 2);
    // The status word arrives high byte first.
    return uint16_t(b[0] << 8 | b[1]);
  }

  ManualCardHost host;
  I2cBus bus;
  EncoderChip0Model chip;
};

TEST_F(EncoderChip0ModelTest, ACommandCompletesAfterItsDelayAndMovesTheChipState) {
  chip.Encoder().commandDelay = 20 * kMs;
  Write({EncoderChip0Model::kStart});
  // Completion is 20 ms away, so the done bit is still clear and the chip is still idle.
  EXPECT_EQ(Status() & EncoderChip0Model::kStatusDone, 0);
  EXPECT_EQ(Read(EncoderChip0Model::kStateRegister, 1)[0], EncoderChip0Model::kStateIdle);
  host.Advance(20 * kMs);
  EXPECT_NE(Status() & EncoderChip0Model::kStatusDone, 0);
  EXPECT_EQ(Read(EncoderChip0Model::kStateRegister, 1)[0], EncoderChip0Model::kStateEncoding);
  EXPECT_TRUE(chip.Stream().Running());
  // The next command clears the completion bit until it is done itself.
  Write({EncoderChip0Model::kStop});
  EXPECT_EQ(Status() & EncoderChip0Model::kStatusDone, 0);
  host.Advance(20 * kMs);
  EXPECT_EQ(Read(EncoderChip0Model::kStateRegister, 1)[0], EncoderChip0Model::kStateIdle);
  EXPECT_FALSE(chip.Stream().Running());
  // A register byte followed by a read is no command.
  EXPECT_EQ(chip.Writes().size(), 2u);
}

TEST_F(EncoderChip0ModelTest, KnobsRefuseNeverCompleteAndShowStatusBits) {
  chip.Encoder().refuse = 0x41;
  Write({0x40, 1});
  // 0x40 is not the refused command, so the bit stays clear.
  EXPECT_EQ(Status() & EncoderChip0Model::kStatusRejected, 0);
  Write({0x41, 0});
  EXPECT_NE(Status() & EncoderChip0Model::kStatusRejected, 0);
  Write({0x42, 0});  // the next write clears it
  EXPECT_EQ(Status() & EncoderChip0Model::kStatusRejected, 0);
  chip.Encoder().neverCompletes = true;
  Write({EncoderChip0Model::kReset});
  // Ten seconds pass without the reset ever completing.
  host.Advance(10'000 * kMs);
  EXPECT_EQ(Status() & EncoderChip0Model::kStatusDone, 0);
  chip.Encoder().statusBits = EncoderChip0Model::kStatusStall | EncoderChip0Model::kStatusError;
  // The reset cleared the rejection bit and never completed, so only the knob bits 0x8000 and
  // 0x0010 remain, giving 0x8010.
  EXPECT_EQ(Status(), 0x8010);
}

TEST_F(EncoderChip0ModelTest, VersionBytesMemoryAndNoise) {
  for (uint32_t version : {86u, 87u, 57u}) {
    chip.Encoder().version = version;
    std::vector<uint8_t> b = Read(EncoderChip0Model::kVersionRegister, 2);
    // The two bytes recombine as a x 16 + b; 87 comes back as 5 and 7.
    EXPECT_EQ(b[0] * 16u + b[1], version);
  }
  // The four-byte big-endian address 0x07FE820C is followed by four data bytes.
  Write({EncoderChip0Model::kMemoryWrite, 0x07, 0xFE, 0x82, 0x0C, 0x0B, 0xB8, 0x0B, 0xB8});
  EXPECT_EQ(chip.MemoryWord(0x07FE820C), 0x0BB80BB8u);
  // A single transfer writes the read command with its address, then reads four bytes.
  EXPECT_EQ(Transfer(bus, kEncoder0Address, {EncoderChip0Model::kMemoryRead, 0x07, 0xFE, 0x82, 0x0C}, 4),
            (std::vector<uint8_t>{0x0B, 0xB8, 0x0B, 0xB8}));
  chip.Encoder().noise = 0x55;
  // The fifth byte after the address is ignored; only the first four form the read address.
  EXPECT_EQ(
      Transfer(bus, kEncoder0Address, {EncoderChip0Model::kMemoryRead, 0xA7, 0xFE, 0x81, 0xE4, 0x04}, 4),
      (std::vector<uint8_t>{0, 0, 0, 0x55}));
  // A chip that overwrote its stream-table area reads back changed bytes.
  Write({EncoderChip0Model::kMemoryWrite, 0x80, 0x00, 0x0E, 0x78, 0xFF, 0xFF, 0xFF, 0xFF});
  chip.Encoder().overwritesTableArea = true;
  // The knob makes the first byte read 0x47 instead of the stored 0xFF.
  EXPECT_NE(Transfer(bus, kEncoder0Address, {EncoderChip0Model::kMemoryRead, 0x80, 0x00, 0x0E, 0x78}, 4)[0],
            0xFF);
}

TEST_F(EncoderChip0ModelTest, TheStreamFollowsTheConfiguration) {
  Write({EncoderChip0Model::kSystem, 1});       // 525 lines
  // In a 525-line system the full height is 480, so half height gives 240.
  Write({EncoderChip0Model::kPictureSize, 3});  // 352 wide, half height
  Write({EncoderChip0Model::kContainer, 5});    // transport stream
  // 0x0FA0 is 4000, which gives a mux rate of 4,000,000.
  Write({EncoderChip0Model::kTotalRate, 0x0F, 0xA0});
  // 0x0BB8 is 3000, which gives a video rate of 3,000,000.
  Write({EncoderChip0Model::kMaxVideoRate, 0x0B, 0xB8});
  Write({EncoderChip0Model::kAudioRate, 0});
  Write({EncoderChip0Model::kStreamTable, 1, 0x47, 0x40, 0x20, 0x10});
  // Table 0 is loaded second, yet it comes first because tables are ordered by number; its byte 2
  // is 0x00, unlike table 1's 0x20.
  Write({EncoderChip0Model::kStreamTable, 0, 0x47, 0x40, 0x00, 0x10});
  SyntheticStreamFormat f = chip.ConfiguredFormat();
  EXPECT_EQ(f.container, StreamContainer::Transport);
  EXPECT_EQ(f.width, 352u);
  EXPECT_EQ(f.height, 240u);
  EXPECT_TRUE(f.frameRate30);
  EXPECT_EQ(f.muxRate, 4'000'000u);
  EXPECT_EQ(f.videoRate, 3'000'000u);
  EXPECT_EQ(f.audioRate, 256'000u);
  ASSERT_EQ(f.tables.size(), 2u);
  EXPECT_EQ(f.tables[0][2], 0x00);  // by table number
  // Powered off, the output stops.
  Write({EncoderChip0Model::kStart});
  // The default 5 ms command delay has passed by 10 ms.
  host.Advance(10 * kMs);
  EXPECT_TRUE(chip.Stream().Running());
  Write({EncoderChip0Model::kPower, EncoderChip0Model::kPowerOff});
  EXPECT_FALSE(chip.PoweredOn());
  EXPECT_FALSE(chip.Stream().Running());
}

}  // namespace
}  // namespace sim
