#include "sim/chips/saa7136_video.h"

#include <gtest/gtest.h>

#include "sim/chips/testing/bus_driver.h"

namespace sim {
namespace {

using testing::Transfer;
using Signal = Saa7136Video::Signal;
using Mode = Saa7136Video::DetectMode;
using Sources = std::vector<std::pair<uint32_t, uint32_t>>;

constexpr uint8_t kSaa7136VideoAddress = 0x40;
constexpr uint8_t kCompositeInput = 10, kTunerInput = 48;  // input-mode codes

class Saa7136VideoTest : public ::testing::Test {
 protected:
  void SetUp() override { bus.Attach(&chip); }
  void Write(uint16_t reg, uint8_t value) {
    Transfer(bus, kSaa7136VideoAddress, {uint8_t(reg >> 8), uint8_t(reg), value}, 0);
  }
  uint8_t Read(uint16_t reg) {
    return Transfer(bus, kSaa7136VideoAddress, {uint8_t(reg >> 8), uint8_t(reg)}, 1).at(0);
  }
  // Group status bits the chip holds now.
  uint32_t Group4() { return chip.RegValue(0x50B, 2); }
  uint32_t Group3() { return chip.Reg(0x507); }

  ManualCardHost host;
  I2cBus bus;
  Saa7136 chip{kSaa7136VideoAddress};
  Saa7136Video video{chip, host};
};

TEST_F(Saa7136VideoTest, SdDetectionReadsTheSignalOfTheSelectedInput) {
  video.SetSignal(Saa7136Video::AnalogInput(kCompositeInput), Signal::Sd(false, 3, 1));
  video.SetSignal(Saa7136Video::AnalogInput(kTunerInput), Signal::Sd(true, 0, 2, false));
  EXPECT_EQ(Read(0x0CF) & 3, Saa7136Video::kSdNoLock);  // input mode 0 carries nothing
  EXPECT_EQ(Read(0x0CE), 0);

  Write(0x040, 0x80 | kCompositeInput);  // bit 7 is a neighbour's, not part of the code
  EXPECT_EQ(video.CurrentInput(), Saa7136Video::AnalogInput(kCompositeInput));
  EXPECT_EQ(Read(0x0CF) & 3, 1);
  EXPECT_EQ(Read(0x0CE), 3 << 2 | 1);
  EXPECT_EQ(Read(0x040), 0x80 | kCompositeInput);

  Write(0x040, kTunerInput);  // locked without colour, 60 Hz
  EXPECT_EQ(Read(0x0CF) & 3, 0);
  EXPECT_EQ(Read(0x0CE), 0x20 | 0 << 2 | 2);

  // Bit 2 of 0x0CF is storage; bits 1:0 do not take writes.
  Write(0x0CF, 0x07);
  EXPECT_EQ(Read(0x0CF), 0x04);
  Write(0x0CE, 0xFF);
  EXPECT_EQ(Read(0x0CE), 0x22);
}

TEST_F(Saa7136VideoTest, ExternalPortsAreChosenByOutputSourceOrPortSelect) {
  video.SetSignal(Saa7136Video::kExternalPort2, Signal::Sd(false, 1, 1));
  video.SetSignal(Saa7136Video::kExternalPort3, Signal::Sd(true, 1, 1));
  Write(0x4D0, 0x02);
  EXPECT_EQ(video.CurrentInput(), Saa7136Video::kExternalPort2);
  EXPECT_EQ(Read(0x0CE), 1 << 2 | 1);
  Write(0x4D0, 0x04);
  Write(0x181, 0x63);  // the port selector names port 3 (upper bits: the scaler clock)
  EXPECT_EQ(video.CurrentInput(), Saa7136Video::kExternalPort3);
  EXPECT_EQ(Read(0x0CE), 0x20 | 1 << 2 | 1);
  Write(0x181, 0x60);  // port select 0: the analog input again
  EXPECT_EQ(video.CurrentInput(), Saa7136Video::AnalogInput(0));
  EXPECT_EQ(Read(0x0CF) & 3, Saa7136Video::kSdNoLock);
  EXPECT_EQ(chip.Reg(0x181), 0x60);
}

TEST_F(Saa7136VideoTest, HdModesFindTheFormatsTheyAreSetFor) {
  Write(0x040, kCompositeInput);
  video.SetSignal(Saa7136Video::AnalogInput(kCompositeInput), Signal::Hd(4, true));
  video.SetHdModeFinds(Mode::Hd0, 0);
  video.SetHdModeFinds(Mode::Hd1080i, 1 << 4);
  video.SetHdModeFinds(Mode::Hd720p, 1 << 5);
  EXPECT_EQ(Read(0x0CF) & 3, Saa7136Video::kSdNoLock);  // an HD signal does not lock SD

  struct Row {
    uint8_t e7;
    Mode mode;
    uint8_t ec, eb;
  } rows[] = {
      {0x01, Mode::Hd0, 0, 0},    {0x11, Mode::Hd1080i, 0x21, 4 << 3},
      {0x21, Mode::Hd720p, 0, 0}, {0x31, Mode::Hd720p, 0, 0},
      {0x10, Mode::Sd, 0, 0},  // bit 0 clear: SD whatever bits 5:4 say
  };
  for (const Row& r : rows) {
    Write(0x0E7, r.e7);
    EXPECT_EQ(video.Mode(), r.mode) << int(r.e7);
    EXPECT_EQ(Read(0x0EC), r.ec) << int(r.e7);
    EXPECT_EQ(Read(0x0EB), r.eb) << int(r.e7);
  }
  EXPECT_EQ(Read(0x0CF) & 3, Saa7136Video::kSdNoLock);
  video.SetSignal(Saa7136Video::AnalogInput(kCompositeInput), Signal::Hd(5, false));
  Write(0x0E7, 0x21);
  EXPECT_EQ(Read(0x0EC), 0x01);
  EXPECT_EQ(Read(0x0EB), 5 << 3);
}

TEST_F(Saa7136VideoTest, StatusChangesRaiseTheirSourcesEitherWay) {
  chip.SetRegValue(0x509, 0xFFFF, 2);  // group enables, so the statuses show pending
  chip.SetReg(0x506, 0xFF);
  Saa7136Video::Input composite = Saa7136Video::AnalogInput(kCompositeInput);
  Write(0x040, kCompositeInput);
  EXPECT_TRUE(video.Raised().empty());

  video.SetSignal(composite, Signal::Sd(false, 0, 1));  // lock, colour standard
  EXPECT_EQ(video.Raised(), (Sources{{4, 5}, {4, 9}}));
  EXPECT_EQ(Group4(), 1u << 5 | 1u << 9);
  chip.SetRegValue(0x50B, 0, 2);

  video.SetSignal(composite, Signal::Sd(true, 0, 1));  // field rate only
  EXPECT_EQ(video.Raised().back(), (std::pair<uint32_t, uint32_t>{4, 6}));
  EXPECT_EQ(Group4(), 1u << 6);
  chip.SetRegValue(0x50B, 0, 2);

  video.SetSignal(composite, Signal::Sd(true, 0, 1, false));  // colour lost: still locked
  EXPECT_EQ(Group4(), 0u);

  video.SetSignal(composite, Signal::Hd(3, false));  // SD lock lost; the fields run on at 60 Hz
  EXPECT_EQ(Group4(), 1u << 5 | 1u << 9);
  Write(0x0E7, 0x01);  // HD0 finds every format by default: ready
  EXPECT_EQ(Group3(), 1u << 1);
  chip.SetReg(0x507, 0);
  video.SetSignal(composite, Signal::NoSignal());  // ready gone
  EXPECT_EQ(Group3(), 1u << 1);
  EXPECT_EQ(chip.FirstLevelStatus() & (1u << 3 | 1u << 4), 1u << 3 | 1u << 4);
}

// Without a signal the decoder's sync runs free at the field rate it last
// locked to: FIDT keeps it (no field-rate source is raised) until a signal
// of the other rate locks.
TEST_F(Saa7136VideoTest, WithoutLockTheFieldRateStaysTheLastLockedOne) {
  chip.SetRegValue(0x509, 0xFFFF, 2);
  const Saa7136Video::Input tuner = Saa7136Video::AnalogInput(kTunerInput);
  Write(0x040, kTunerInput);
  EXPECT_FALSE(video.FieldsAtSixtyHz());  // never locked: 50 Hz
  video.SetSignal(tuner, Signal::Sd(true, 0, 1));
  EXPECT_TRUE(video.SdLocked());
  chip.SetRegValue(0x50B, 0, 2);

  video.SetSignal(tuner, Signal::NoSignal());  // a retune: the lock goes
  EXPECT_FALSE(video.SdLocked());
  EXPECT_EQ(Read(0x0CF) & 3, Saa7136Video::kSdNoLock);
  EXPECT_EQ(Read(0x0CE), Saa7136Video::kSdFidt);  // colour gone, rate kept
  EXPECT_TRUE(video.FieldsAtSixtyHz());
  EXPECT_EQ(Group4(), 1u << 5 | 1u << 9);
  chip.SetRegValue(0x50B, 0, 2);
  video.SetSignal(tuner, Signal::Sd(true, 0, 1));  // the next 60 Hz station
  EXPECT_EQ(Group4(), 1u << 5 | 1u << 9);

  // An input without a signal runs at the same rate; a 50 Hz lock changes
  // it, and it stays after that lock goes too.
  chip.SetRegValue(0x50B, 0, 2);
  Write(0x040, kCompositeInput);
  EXPECT_EQ(Read(0x0CE), Saa7136Video::kSdFidt);
  EXPECT_EQ(Group4(), 1u << 5 | 1u << 9);
  chip.SetRegValue(0x50B, 0, 2);
  video.SetSignal(Saa7136Video::AnalogInput(kCompositeInput), Signal::Sd(false, 0, 1));
  EXPECT_EQ(Group4(), 1u << 5 | 1u << 6 | 1u << 9);
  video.SetSignal(Saa7136Video::AnalogInput(kCompositeInput), Signal::NoSignal());
  EXPECT_EQ(Read(0x0CE), 0);
  EXPECT_FALSE(video.FieldsAtSixtyHz());
}

TEST_F(Saa7136VideoTest, DetectWritesAreLoggedWithTheirTime) {
  host.Advance(5 * kMs);
  Write(0x0E7, 0x01);
  host.Advance(640 * kMs);
  Write(0x0E6, 0x04);
  Write(0x0E7, 0x00);
  ASSERT_EQ(video.DetectWrites().size(), 3u);
  EXPECT_EQ(video.DetectWrites()[0].at, 5 * kMs);
  EXPECT_EQ(video.DetectWrites()[0].mode, Mode::Hd0);
  EXPECT_EQ(video.DetectWrites()[1].reg, 0x0E6);
  EXPECT_EQ(video.DetectWrites()[1].at, 645 * kMs);
  EXPECT_EQ(video.DetectWrites()[2].mode, Mode::Sd);
}

TEST_F(Saa7136VideoTest, LineCountFieldInfoAndTheWipe) {
  video.SetLineCount(625);
  EXPECT_EQ((Read(0x074) & 0x0F) << 6 | Read(0x075) >> 2, 625);
  video.SetFieldInfo(0xA4);
  EXPECT_EQ(Read(0x07D), 0xA4);

  chip.SetRegValue(0x509, 0xFFFF, 2);
  Write(0x040, kCompositeInput);
  Write(0x0A1, 0x12);
  Write(0x19E, 0x34);
  Write(0x0CF, 0x04);
  video.SetSignal(Saa7136Video::AnalogInput(kCompositeInput), Signal::Sd(false, 0, 1));
  size_t raised = video.Raised().size();
  video.WipeVideoRegisters(0xA5);
  EXPECT_EQ(Read(0x0A1), 0xA5);
  EXPECT_EQ(Read(0x19E), 0xA5);
  EXPECT_EQ(Read(0x040), 0xA5);
  EXPECT_EQ(Read(0x0E7), 0xA5);
  EXPECT_EQ(video.Mode(), Mode::Hd720p);  // the detection follows the wiped registers
  EXPECT_EQ(video.Raised().size(), raised);
  // Status and neighbours' registers are not the video registers' storage.
  EXPECT_EQ(Read(0x07D), 0xA4);
  EXPECT_EQ((Read(0x074) & 0x0F) << 6 | Read(0x075) >> 2, 625);
  EXPECT_EQ(Read(0x0CF) & 0x04, 0x04);
  EXPECT_EQ(chip.RegValue(0x509, 2), 0xFFFFu);
  EXPECT_EQ(chip.Reg(0x06B), 0);
  EXPECT_EQ(chip.Reg(0x59A), 0);
}

}  // namespace
}  // namespace sim
