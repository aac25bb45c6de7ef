// Board images are written in the EEPROM's layout, and a simulated board
// attaches what its image names, with the tuner-side chips behind the
// decoder's pass-through.
#include <gtest/gtest.h>

#include "platform/kernel/testing/kernel_test.h"
#include "sim/boards/board_images.h"
#include "sim/boards/simulated_board.h"

namespace {

using namespace sim;
using namespace sim::boards;

TEST(BoardImage, LayoutOfMarkerHeaderAndRecords) {
  BoardImage image;
  image.markerOffset = 3;
  RecordLayout r;
  r.slot = 2;
  r.tmRecord = 0;
  r.bus = 1;
  r.typeCode = 0x0141;
  r.frontEnd = 1;
  r.part1 = {0xC0};
  r.subBlocks.push_back({board_bits::kAvDecoder, {}, {}, {0xAA, 0xBB}, {}});
  r.subBlocks.push_back({board_bits::kTuner, {}, {}, {0x22}, {}});
  r.extraFlags = board_bits::kParallelHost;
  image.records.push_back(r);
  std::vector<uint8_t> bytes = image.Bytes();
  ASSERT_GE(bytes.size(), 1024u);
  EXPECT_EQ(bytes[0], 0xFF);
  EXPECT_EQ(std::string(bytes.begin() + 3, bytes.begin() + 8), "START");
  const uint8_t* h = bytes.data() + 8;
  std::vector<uint8_t> data = image.Data();
  // The header starts right after the 5 marker bytes, at 3 + 5 = 8. Its first field is the default
  // headerLength of 8.
  EXPECT_EQ(h[0] | (h[1] << 8), 8);
  EXPECT_EQ(h[2], 0);
  EXPECT_EQ(h[4] | (h[5] << 8), int(data.size()));
  // One record was pushed, so the default record count is 1.
  EXPECT_EQ(h[6], 1);
  uint8_t sum = 0;
  for (uint8_t b : data) sum = uint8_t(sum + b);
  // Byte 7 must equal the 8-bit data sum, because checksumDelta is left at 0.
  EXPECT_EQ(h[7], sum);
  // Record header, part 1, then the sub-blocks in bit order with their
  // extra data behind each.
  std::vector<uint8_t> expected = {16,   2,    0,    1,    0x41, 0x02, 0,   0,
                                   0x41, 0x01, 1,    0,    1,    0,    7,   0,  // header
                                   0xC0,                                        // part 1
                                   2,    2,    0xAA, 0xBB, 2,    1,    0x22};   // part 2
  // Tracing the expected bytes: the flags are 0x01 | 0x40 | 0x200 = 0x241. The AV-decoder block is
  // {2, 2}, size and extra length, followed by AA BB. The tuner block is {2, 1} followed by 0x22.
  // That makes part 2 seven bytes long.
  EXPECT_EQ(data, expected);
  // The data begins at 3 + 5 + 8 = 16 in the image.
  EXPECT_TRUE(std::equal(data.begin(), data.end(), bytes.begin() + 16));
}

TEST(BoardImage, CrossbarRoutesComeBeforeItsExtraData) {
  BoardImage image;
  RecordLayout r;
  r.part1 = {0};
  r.subBlocks.push_back({board_bits::kCrossbar, {0, 7}, {1, 2, 3, 4, 5, 6}, {9}, {}});
  image.records.push_back(r);
  std::vector<uint8_t> data = image.Data();
  // Part 2 starts at 17, after the 16-byte record header and the 1-byte part 1.
  std::vector<uint8_t> part2(data.begin() + 17, data.end());
  // The crossbar block is 4 bytes. Byte 1 is set to the route count 6 / 3 = 2, byte 2 keeps
  // fields[1] = 7, and the last byte is the extra length 1. The routes and then the extra byte 9
  // follow.
  EXPECT_EQ(part2, (std::vector<uint8_t>{4, 2, 7, 1, 1, 2, 3, 4, 5, 6, 9}));
}

TEST(BoardImage, EveryBoardTypeHasAnImage) {
  std::vector<BoardImage> all = AllBoardImages();
  // 19 counts eight module boards plus eleven other builders, blank included.
  EXPECT_EQ(all.size(), 19u);
  for (const BoardImage& image : all) {
    std::vector<uint8_t> bytes = image.Bytes();
    EXPECT_GE(bytes.size(), 1024u) << image.name;
    if (!image.blank) {
      // The builders leave markerOffset at 0, so "START" opens the image.
      EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 5), "START") << image.name;
    }
  }
  EXPECT_EQ(BlankBoard().Bytes(), std::vector<uint8_t>(1024, 0xFF));
}

class SimulatedBoardTest : public KernelTest {};

TEST_F(SimulatedBoardTest, TunerAnswersOnlyWhileTheDecoderPassesThrough) {
  SimulatedBoard board(ModuleBoard(41));
  ASSERT_NE(board.Decoder(), nullptr);
  I2cBus& bus = board.Bus(kDecoderBus);
  EXPECT_NE(bus.Find(kDecoderAddress), nullptr);
  // Before the pass-through register is written, the tuner address finds no device on the decoder
  // bus.
  EXPECT_EQ(bus.Find(kTunerAddress), nullptr);
  // The second and third chips of module 41 are wired directly.
  EXPECT_NE(bus.Find(kSecondChipAddress), nullptr);
  EXPECT_NE(bus.Find(kThirdChipAddress), nullptr);
  board.Decoder()->SetReg(SimulatedBoard::kPassThroughRegister, SimulatedBoard::kPassThroughEnable);
  // After the pass-through enable is written, the same lookup finds the tuner.
  EXPECT_NE(bus.Find(kTunerAddress), nullptr);
  EXPECT_NE(board.Bus(kEepromBus).Find(0xA0), nullptr);
}

TEST_F(SimulatedBoardTest, Module41WithItsSecondChipOnTheOtherBusReachesTheTunerDirectly) {
  SimulatedBoard board(Module41SplitBusBoard());
  // With the second chip moved to the EEPROM bus, this board reaches the tuner on the decoder bus
  // without any pass-through write.
  EXPECT_NE(board.Bus(kDecoderBus).Find(kTunerAddress), nullptr);
  EXPECT_NE(board.Bus(kEepromBus).Find(kSecondChipAddress), nullptr);
}

TEST_F(SimulatedBoardTest, DecoderInterruptIsAnActiveLowInputAndPinChangesAreLogged) {
  SimulatedBoard board(ModuleBoard(48));
  EXPECT_EQ(board.DecoderIrqPin(), kDecoderIrqPin);
  GpioUnit& gpio = board.Card().Card().Gpio();
  // The interrupt pin reads high while no interrupt is raised, so raising one must drive it low.
  EXPECT_TRUE(gpio.PinLevel(kDecoderIrqPin));
  // The log is cleared first so that only the change caused by the raised interrupt is counted.
  board.ClearPinLog();
  board.SetDecoderInterrupt(true);
  EXPECT_FALSE(gpio.PinLevel(kDecoderIrqPin));
  ASSERT_EQ(board.PinLog().size(), 1u);
  EXPECT_EQ(board.PinLog()[0].pin, kDecoderIrqPin);
  EXPECT_FALSE(board.PinLog()[0].level);
}

TEST_F(SimulatedBoardTest, TheNthAddressPhaseIsNotAcknowledged) {
  SimulatedBoard board(ModuleBoard(41));
  I2cBus& bus = board.Bus(kEepromBus);
  // Only the second address phase fails. The third Start succeeds again, and the failed phase
  // still counts toward the total of 3.
  board.FailNthTransfer(2);
  EXPECT_TRUE(bus.Start(0xA0));
  bus.Stop();
  EXPECT_FALSE(bus.Start(0xA0));
  bus.Stop();
  EXPECT_TRUE(bus.Start(0xA0));
  bus.Stop();
  EXPECT_EQ(board.AddressPhases(), 3u);
}

}  // namespace
