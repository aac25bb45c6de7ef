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

}  // namespace
}  // namespace sim
