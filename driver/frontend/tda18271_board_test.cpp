/*
 * Checks FmReceiverStatus against a scripted bus that records each read and fills the status with
 * known bytes, with byte 9 chosen per case. A table of cases sets that byte and the bus result,
 * then checks the returned status, the answer, and how many reads were made and what shape they
 * had. A last call with no output pointer checks the early rejection.
 */
#include "driver/frontend/tda18271_board.h"

#include <gtest/gtest.h>

#include <vector>

#include "driver/frontend/front_end_module.h"

namespace {

// The receiver chip's side of the bus: answers every read with its 12-byte
// status (or a scripted failure) and counts the reads.
class FmReceiverStatusBus : public II2cBus {
 public:
  DrvStatus SetSpeed(uint32_t) override { return Status::Ok; }
  DrvStatus Write(uint8_t, const uint8_t*, uint32_t) override { return Status::Ok; }
  // Each call is recorded before the scripted result is checked, so a failed read still counts.
  // Byte 9 gets tenthByte and every other byte gets 0x11 * i, so only byte 9 can decide an answer.
  DrvStatus WriteRead(uint8_t address, const uint8_t*, uint32_t writeLength, uint8_t* buffer,
                      uint32_t length) override {
    reads.push_back({address, writeLength, length});
    if (result != Status::Ok) return result;
    for (uint32_t i = 0; i < length; ++i) buffer[i] = i == 9 ? tenthByte : uint8_t(0x11 * i);
    return Status::Ok;
  }

  struct Read {
    uint8_t address;
    uint32_t writeLength, readLength;
  };
  std::vector<Read> reads;
  uint8_t tenthByte = 0;
  DrvStatus result = Status::Ok;
};

// Each threshold is tried on both sides: 0x90/0x8F for strength, 0xA0/0x9F for lock, and bit 0x04
// set (0x04) or clear (0xFB) for audio mode.
TEST(Tda18271BoardTest, FmReceiverStatusReadsTwelveBytesForEveryQueryButTheOffset) {
  struct Case {
    uint32_t which;
    uint8_t tenthByte;
    DrvStatus readResult;
    DrvStatus status;
    int32_t answer;  // -7: left as it was
    size_t reads;
  };
  // The offset case with read result 23 still answers Ok, because the bus is never read for it.
  const Case cases[] = {
      {kSignalStrength, 0x90, 0, 0, 100, 1},
      {kSignalStrength, 0x8F, 0, 0, 0, 1},
      {kSignalLocked, 0xA0, 0, 0, 1, 1},
      {kSignalLocked, 0x9F, 0, 0, 0, 1},
      {kSignalFmAudioMode, 0x04, 0, 0, 3, 1},
      {kSignalFmAudioMode, 0xFB, 0, 0, 1, 1},
      {kSignalFrequencyOffset, 0xFF, 0, 0, 0, 0},
      {kSignalFrequencyOffset, 0xFF, 23, 0, 0, 0},
      // A query the receiver has no answer for still reads it first.
      {kSignalPresent, 0xFF, 0, Status::WrongState, -7, 1},
      {kSignalQuality, 0xFF, 0, Status::WrongState, -7, 1},
      {kSignalAnalogLock, 0xFF, 23, 23, -7, 1},
      {kSignalLocked, 0xFF, 23, 23, -7, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "which " << c.which << ", byte 0x" << std::hex << int(c.tenthByte)
                                    << ", read " << std::dec << c.readResult);
    FmReceiverStatusBus bus;
    bus.tenthByte = c.tenthByte;
    bus.result = c.readResult;
    // -7 is a sentinel, so the check below shows whether the function wrote its answer at all.
    int32_t out = -7;
    EXPECT_EQ(tda18271board::FmReceiverStatus(&bus, 0xC0, c.which, &out), c.status);
    EXPECT_EQ(out, c.answer);
    ASSERT_EQ(bus.reads.size(), c.reads);
    for (const FmReceiverStatusBus::Read& r : bus.reads) {
      EXPECT_EQ(r.address, 0xC0);
      EXPECT_EQ(r.writeLength, 0u);  // no sub-address
      EXPECT_EQ(r.readLength, 12u);
    }
  }
  // With a null output the call fails before touching the bus, so no read is recorded.
  FmReceiverStatusBus bus;
  EXPECT_EQ(tda18271board::FmReceiverStatus(&bus, 0xC0, kSignalLocked, nullptr), Status::BadArgument);
  EXPECT_TRUE(bus.reads.empty());
}

}  // namespace
