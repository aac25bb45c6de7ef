// The audio side of the SAA7136 model: the DSP memory window that shares
// 0x7A0/0x7A4 with the high-latency port, and blocks hosted behind the port.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "sim/chips/saa7136.h"
#include "sim/chips/saa7136_audio.h"
#include "sim/chips/testing/bus_driver.h"

namespace sim {
namespace {

constexpr uint8_t kSaa7136AudioAddress = 0x40;
using Bytes = std::vector<uint8_t>;

class Saa7136AudioModelTest : public ::testing::Test {
 protected:
  void SetUp() override { bus.Attach(&chip); }

  bool Write(uint16_t reg, Bytes data) {
    Bytes message{uint8_t(reg >> 8), uint8_t(reg)};
    message.insert(message.end(), data.begin(), data.end());
    bool acked = false;
    testing::Transfer(bus, kSaa7136AudioAddress, message, 0, &acked);
    return acked;
  }
  Bytes Read(uint16_t reg, size_t count) {
    return testing::Transfer(bus, kSaa7136AudioAddress, {uint8_t(reg >> 8), uint8_t(reg)}, count);
  }
  // A word of the indirect range as the port hands it out.
  Bytes ReadThroughPort(uint16_t reg) {
    uint32_t index = (reg - Saa7136::kHighLatencyFirst) / 4;
    Write(Saa7136::kIndirectAddress, {uint8_t(index), 0, 0x01});
    return Read(Saa7136::kIndirectData, 4);
  }
  // 0x7A0 with bit 16 clear: memory in bits 13:12, address in bits 11:0.
  void SelectDsp(uint32_t memory, uint32_t address) {
    uint32_t value = memory << 12 | address;
    Write(Saa7136::kIndirectAddress, {uint8_t(value), uint8_t(value >> 8), 0, 0});
  }
  void WriteWord(uint32_t word) {
    Write(Saa7136::kIndirectData,
          {uint8_t(word), uint8_t(word >> 8), uint8_t(word >> 16), uint8_t(word >> 24)});
  }

  I2cBus bus;
  Saa7136 chip{kSaa7136AudioAddress};
};

TEST_F(Saa7136AudioModelTest, DspWindowStoresWordsAndAdvances) {
  std::vector<std::pair<uint32_t, uint32_t>> selected;
  chip.OnDspAddress([&](uint32_t memory, uint32_t address) { selected.push_back({memory, address}); });
  SelectDsp(2, 0);
  for (uint32_t w : {0x7FE012BBu, 0x7C00001Du, 0x7C000000u}) WriteWord(w);
  SelectDsp(0, 0xFB);
  WriteWord(0x4000);
  SelectDsp(3, 0xFFF);  // the address wraps within the memory
  WriteWord(1);
  WriteWord(2);
  EXPECT_EQ(chip.DspWord(2, 0), 0x7FE012BBu);
  EXPECT_EQ(chip.DspWord(2, 1), 0x7C00001Du);
  EXPECT_EQ(chip.DspWord(2, 2), 0x7C000000u);
  EXPECT_EQ(chip.DspWord(0, 0xFB), 0x4000u);
  EXPECT_EQ(chip.DspWord(3, 0xFFF), 1u);
  EXPECT_EQ(chip.DspWord(3, 0), 2u);
  EXPECT_EQ(selected, (std::vector<std::pair<uint32_t, uint32_t>>{{2, 0}, {0, 0xFB}, {3, 0xFFF}}));
  ASSERT_EQ(chip.DspWrites().size(), 6u);
  EXPECT_EQ(chip.DspWrites()[3], (Saa7136::DspWrite{0, 0xFB, 0x4000}));
  EXPECT_TRUE(chip.ProtocolViolations().empty());
}

// A word selection of the port in between takes the window away: the next
// data write lands in the register, not in DSP memory.
TEST_F(Saa7136AudioModelTest, PortSelectionTakesTheWindowAway) {
  SelectDsp(2, 5);
  WriteWord(0x11);
  ReadThroughPort(0x604);
  WriteWord(0x22);
  EXPECT_EQ(chip.DspWord(2, 5), 0x11u);
  EXPECT_EQ(chip.DspWord(2, 6), 0u);
  EXPECT_EQ(chip.DspWrites().size(), 1u);
  EXPECT_EQ(chip.RegValue(Saa7136::kIndirectData, 4), 0x22u);
  // Power-on: no window until an address is written.
  chip.PowerOnReset();
  WriteWord(0x33);
  EXPECT_EQ(chip.DspWord(0, 0), 0u);
}

// A block hosted for registers behind the port keeps the port's rules: its
// writes arrive through the port (write latency, indirect log) and a word
// selection reads it; a direct read is still a breach.
TEST_F(Saa7136AudioModelTest, BlockBehindThePortIsReachedThroughThePort) {
  struct Block : RegisterRange {
    bool Covers(uint32_t reg) const override { return reg >= 0x640 && reg < 0x644; }
    uint8_t Read(uint32_t reg) override { return uint8_t(regs[reg - 0x640] + 1); }
    void Write(uint32_t reg, uint8_t value) override { regs[reg - 0x640] = value; }
    uint8_t regs[4] = {};
  } block;
  chip.Host(&block);
  chip.SetPortLatencies(2, 0, 0);
  EXPECT_TRUE(Write(0x640, {0x10, 0x20, 0x30}));
  EXPECT_EQ(block.regs[0], 0x10);
  EXPECT_EQ(block.regs[2], 0x30);
  EXPECT_EQ(chip.Reg(0x640), 0);
  EXPECT_EQ(Read(Saa7136::kPortStatus, 1)[0] & 1, 0);  // the write's latency runs
  EXPECT_EQ(Read(Saa7136::kPortStatus, 1)[0] & 1, 0);
  EXPECT_EQ(ReadThroughPort(0x640), (Bytes{0x11, 0x21, 0x31, 0x01}));
  EXPECT_TRUE(chip.ProtocolViolations().empty());
  ASSERT_FALSE(chip.Log().empty());
  EXPECT_EQ(chip.Log()[0], (Saa7136::Access{Saa7136::Path::Indirect, true, 0x640, {0x10, 0x20, 0x30}}));
  EXPECT_EQ(Read(0x641, 1), (Bytes{0x21}));
  EXPECT_EQ(chip.ProtocolViolations().size(), 1u);
}

// --- The audio core behind the port -------------------------------------------

class Saa7136AudioBlockTest : public Saa7136AudioModelTest {
 protected:
  void SetUp() override {
    Saa7136AudioModelTest::SetUp();
    chip.Host(&audio);
  }
  uint32_t Status() {
    Bytes b = ReadThroughPort(Saa7136Audio::kStatus);
    return b[0] | b[1] << 8 | b[2] << 16;
  }
  // Control byte 0x658 through the port.
  void Control(uint8_t value) { Write(Saa7136Audio::kControl, {value}); }
  Saa7136Audio audio;
};

TEST_F(Saa7136AudioBlockTest, StatusReportsTheDetectedStandardAndTheFlags) {
  audio.SetDetectedStandard(10);
  audio.SetFlags(Saa7136Audio::kStereo | Saa7136Audio::kSecondLanguage | Saa7136Audio::kDigitalStereo);
  EXPECT_EQ(Status(), 10u | 1u << 5 | 1u << 12 | 1u << 16);
  Write(Saa7136Audio::kStatus, {0, 0, 0});  // read-only
  EXPECT_EQ(Status() & 0x1F, 10u);
  audio.SetWord(Saa7136Audio::kMeasureA, 0x800000);
  EXPECT_EQ(ReadThroughPort(Saa7136Audio::kMeasureA), (Bytes{0, 0, 0x80, 0}));
  // The version word stays the chip's.
  chip.SetVersionCode(0xA22011);
  EXPECT_EQ(ReadThroughPort(0x630), (Bytes{0x11, 0x20, 0xA2, 0}));
  EXPECT_TRUE(chip.ProtocolViolations().empty());
}

TEST_F(Saa7136AudioBlockTest, ForcedCodeIsReportedFromTheNextRestartEdge) {
  audio.SetDetectedStandard(3);
  Control(0x01 | 9 << 2);  // forced, code 9, no restart yet
  EXPECT_EQ(Status() & 0x1F, 3u);
  Control(0x01 | 9 << 2 | 0x80);
  EXPECT_EQ(Status() & 0x1F, 9u);
  Control(0x01 | 9 << 2 | 0x80);  // no edge: nothing evaluated
  Control(0x00 | 9 << 2 | 0x80);
  EXPECT_EQ(Status() & 0x1F, 9u);
  EXPECT_EQ(audio.Restarts(), 1u);
  Control(0x00);
  Control(0x80);  // automatic again
  EXPECT_EQ(Status() & 0x1F, 3u);
  EXPECT_EQ(audio.Restarts(), 2u);
  EXPECT_EQ(audio.Word(Saa7136Audio::kControl), 0x80u);
}

}  // namespace
}  // namespace sim
