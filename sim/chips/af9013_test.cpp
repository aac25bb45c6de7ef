#include "sim/chips/af9013.h"

#include <gtest/gtest.h>

#include "sim/chips/testing/bus_driver.h"

namespace sim {
namespace {

using testing::Transfer;

constexpr uint8_t kAddress = 0x38;

class Af9013ModelTest : public ::testing::Test {
 protected:
  void SetUp() override { bus.Attach(&chip); }
  void Frame(std::vector<uint8_t> bytes) { Transfer(bus, kAddress, bytes, 0); }
  uint8_t Read(uint16_t reg) {
    Frame({uint8_t(reg >> 8), uint8_t(reg), 0x00});
    return Transfer(bus, kAddress, {}, 1).at(0);
  }
  // The image with its header and the last burst marked, as a host sends it.
  void Download(const std::vector<uint8_t>& image, uint16_t sum) {
    size_t n = image.size();
    Frame({0x50, 0xFC, 0x4F, uint8_t(sum >> 8), uint8_t(sum), uint8_t(n >> 8), uint8_t(n)});
    size_t at = 0;
    for (; at + 16 < n; at += 16) {
      uint16_t reg = uint16_t(0x5100 + at);
      std::vector<uint8_t> f{uint8_t(reg >> 8), uint8_t(reg), 0x7F};
      f.insert(f.end(), image.begin() + at, image.begin() + at + 16);
      Frame(f);
    }
    uint16_t reg = uint16_t(0x5100 + at);
    std::vector<uint8_t> last{uint8_t(reg >> 8), uint8_t(reg), uint8_t(0x80 | (0x43 + ((n - at - 1) << 2)))};
    last.insert(last.end(), image.begin() + at, image.end());
    Frame(last);
    Frame({0xE2, 0x05, 0x01, 0x01});
    host.Advance(Af9013Model::kBootTime);
  }

  ManualCardHost host;
  RfScene scene;
  SignalPath path{scene};
  I2cBus bus;
  Af9013Model chip{kAddress, host, path};
};

TEST_F(Af9013ModelTest, FramesAreCheckedAgainstTheirLengthField) {
  Frame({0x12, 0x34, 0x01, 0x56});  // single write
  Frame({0x12, 0x40, 0x47, 1, 2});  // burst of 2
  Frame({0x12, 0x50, 0x41, 9});     // burst of 1
  EXPECT_EQ(chip.FramingErrors(), 0u);
  EXPECT_EQ(chip.Reg(0x1234), 0x56);
  EXPECT_EQ(chip.Reg(0x1241), 2);
  EXPECT_EQ(Read(0x1234), 0x56);
  EXPECT_EQ(chip.FramingErrors(), 0u);
  Frame({0x12, 0x40, 0x47, 1, 2, 3});     // says 2, carries 3
  Frame({0x12, 0x34, 0x01, 0x56, 0x57});  // a single write of two
  Frame({0x12, 0x34});                    // no command
  EXPECT_EQ(chip.FramingErrors(), 3u);
  ASSERT_EQ(chip.Frames().size(), 7u);
  EXPECT_EQ(chip.Frames()[1].command, 0x47);
  EXPECT_EQ(chip.Frames()[1].data, (std::vector<uint8_t>{1, 2}));
}

TEST_F(Af9013ModelTest, OnlyTheInstalledImageWithItsSumAndLengthRuns) {
  std::vector<uint8_t> image(100);
  uint16_t sum = 0;
  for (size_t i = 0; i < image.size(); ++i) sum = uint16_t(sum + (image[i] = uint8_t(i * 13 + 1)));
  chip.InstallFirmware(image);
  Download(image, uint16_t(sum + 1));
  EXPECT_EQ(Read(0x98BE) & 0x0C, 0x04);  // booted, not accepted
  Download(image, sum);
  EXPECT_EQ(Read(0x98BE) & 0x0C, 0x0C);
  EXPECT_TRUE(chip.FirmwareRunning());
  chip.SetReg(0x98BE, 0);
  std::vector<uint8_t> other = image;
  other[5] ^= 0x10;
  Download(other, uint16_t(sum + 0x10));  // its own sum, but not the chip's image
  EXPECT_EQ(Read(0x98BE) & 0x0C, 0x04);
}

TEST_F(Af9013ModelTest, IfWordAndBusyBit) {
  chip.SetReg(0xD140, 0x00);
  chip.SetReg(0xD141, 0xE0);
  chip.SetReg(0xD142, 0x1A);
  EXPECT_EQ(chip.ListeningIf(), 4'300'000);
  EXPECT_TRUE(chip.ListensInverted());
  chip.SetReg(0xD141, 0x20);
  chip.SetReg(0xD142, 0x65);
  EXPECT_EQ(chip.ListeningIf(), 4'300'000);
  EXPECT_FALSE(chip.ListensInverted());
  EXPECT_EQ(Read(0xC913) & 0x04, 0);
  chip.SetBusyStuck(true);
  EXPECT_EQ(Read(0xC913) & 0x04, 0x04);
  EXPECT_EQ(chip.BusyReads(), 2u);
}

// The set-up written by hand (registers as they are stored, no framing):
// every need, the IF words of 4.3 MHz inverted and the 8 MHz coefficients.
class Af9013LockTest : public Af9013ModelTest {
 protected:
  void SetUp() override {
    Af9013ModelTest::SetUp();
    std::vector<uint8_t> image(64, 0x5A);
    chip.InstallFirmware(image);
    Download(image, uint16_t(64 * 0x5A));
    ASSERT_TRUE(chip.FirmwareRunning());
    for (const Af9013Model::SetUpNeed& need : Af9013Model::SetUpNeeds())
      chip.SetReg(need.reg, uint8_t((chip.Reg(need.reg) & ~need.mask) | need.value));
    const uint32_t word = Af9013Model::IfWordFor(4'300'000, true),
                   other = Af9013Model::IfWordFor(4'300'000, false);
    for (uint32_t i = 0; i < 3; ++i) {
      chip.SetReg(Af9013Model::kIf0 + i, uint8_t(word >> (8 * i)));
      chip.SetReg(Af9013Model::kIfCopy0 + i, uint8_t(word >> (8 * i)));
      chip.SetReg(Af9013Model::kIfOpposite0 + i, uint8_t(other >> (8 * i)));
    }
    chip.SetReg(Af9013Model::kBandwidth, 0x08);  // 8 MHz
    // The six words of 8 MHz: 59,918,630, 29,959,315 (three parts),
    // 14,981,486, 14,979,657, 14,977,829, 7,489,829 (three parts).
    const uint8_t coefficients[24] = {0x03, 0x92, 0x49, 0x26, 0x07, 0x24, 0x92, 0x13, 0x00, 0xE4, 0x99, 0x6E,
                                      0x00, 0xE4, 0x92, 0x49, 0x00, 0xE4, 0x8B, 0x25, 0x01, 0xC9, 0x24, 0x25};
    for (uint32_t i = 0; i < 24; ++i) chip.SetReg(Af9013Model::kCoefficients0 + i, coefficients[i]);
    ASSERT_EQ(chip.SetUpFault(), "");
    path.SetLocalOscillator(602'000'000 + 4'300'000, host.Now());
  }
  void AddMux(double level) {
    Station mux;
    mux.kind = RfKind::Dvbt;
    mux.frequencyHz = 602'000'000;
    mux.levelDbuv = level;
    scene.Add(mux);
  }
  void Acquire() { Frame({0xFF, 0xFF, 0x01, 0x00}); }
  // The lock flags as the driver reads them: 0xD1A0 bit 6 set, 0xD333 bit 7
  // clear, 0xD334 bit 6 clear, 0xD330 bit 3 set, 0xD507 bit 6 set.
  std::string Flags() {
    std::string f;
    f += (Read(0xD1A0) & 0x40) ? '1' : '-';
    f += (Read(0xD333) & 0x80) ? '-' : '2';
    f += (Read(0xD334) & 0x40) ? '-' : '3';
    f += (Read(0xD330) & 0x08) ? '4' : '-';
    f += (Read(0xD507) & 0x40) ? '5' : '-';
    return f;
  }
};

TEST_F(Af9013LockTest, LockComesInStagesAndAWeakMultiplexNeverGetsTheMpegLock) {
  AddMux(70.0);
  Acquire();
  auto at = [&](SimTime t) {
    host.Advance(t - host.Now());
    return Flags();
  };
  const SimTime start = host.Now();
  EXPECT_EQ(at(start), "-----");
  EXPECT_EQ(at(start + 65 * kMs), "-23--");   // the carrier
  EXPECT_EQ(at(start + 125 * kMs), "123--");  // AGC and symbols
  EXPECT_EQ(at(start + 165 * kMs), "1234-");  // TPS
  EXPECT_EQ(at(start + 205 * kMs), "12345");  // MPEG: locked
  EXPECT_TRUE(chip.Locked());
  // Too weak to decode: synchronised, never the MPEG lock.
  scene.Clear();
  AddMux(15.0);
  Acquire();
  EXPECT_EQ(at(host.Now() + 1'000 * kMs), "1234-");
  EXPECT_FALSE(chip.Locked());
}

TEST_F(Af9013LockTest, ALostLockDropsTheTpsLockFirstAndALostSignalTheAgcLockAtOnce) {
  AddMux(70.0);
  chip.Knobs().lockDropsAfter = 300 * kMs;
  Acquire();
  const SimTime start = host.Now();
  host.Advance(205 * kMs);
  EXPECT_EQ(Flags(), "12345");
  host.Advance(start + 510 * kMs - host.Now());
  EXPECT_EQ(Flags(), "123-5");  // the MPEG lock holds a little longer
  host.Advance(start + 550 * kMs - host.Now());
  EXPECT_EQ(Flags(), "123--");
  // Locked again, then the signal goes: the AGC lock with it.
  chip.Knobs().lockDropsAfter = 0;
  Acquire();
  host.Advance(205 * kMs);
  EXPECT_EQ(Flags(), "12345");
  scene.Clear();
  EXPECT_EQ(Flags(), "-2345");
}

TEST_F(Af9013LockTest, AcquisitionNeedsTheSetUp) {
  AddMux(70.0);
  Acquire();
  host.Advance(205 * kMs);
  ASSERT_TRUE(chip.Locked());
  // Each need broken in turn (its lowest bit that matters): no lock.
  for (const Af9013Model::SetUpNeed& need : Af9013Model::SetUpNeeds()) {
    const uint8_t right = chip.Reg(need.reg);
    chip.SetReg(need.reg, uint8_t(right ^ (need.mask & -need.mask)));
    EXPECT_NE(chip.SetUpFault(), "") << std::hex << need.reg;
    Acquire();
    host.Advance(205 * kMs);
    EXPECT_FALSE(chip.Locked()) << std::hex << need.reg;
    chip.SetReg(need.reg, right);
  }
  struct Word {
    uint32_t reg;
    const char* fault;
  };
  for (Word w : {Word{Af9013Model::kIfCopy0, "the IF word's copy differs"},
                 Word{Af9013Model::kIfOpposite0 + 1, "the other spectrum's IF word"},
                 Word{Af9013Model::kCoefficients0 + 13, "coefficient register 0xAE0D is 0xE5"}}) {
    const uint8_t right = chip.Reg(w.reg);
    chip.SetReg(w.reg, uint8_t(right ^ 1));
    EXPECT_EQ(chip.SetUpFault(), w.fault);
    Acquire();
    host.Advance(205 * kMs);
    EXPECT_FALSE(chip.Locked()) << w.fault;
    chip.SetReg(w.reg, right);
  }
  Acquire();
  host.Advance(205 * kMs);
  EXPECT_TRUE(chip.Locked());
}

}  // namespace
}  // namespace sim
