#include "sim/chips/tda10048.h"

#include <gtest/gtest.h>

#include "sim/chips/testing/bus_driver.h"

namespace sim {
namespace {

using testing::Transfer;

constexpr uint8_t kAddress = 0x16;

class Tda10048ModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bus.Attach(&chip);
    image.resize(40);
    for (size_t i = 0; i < image.size(); ++i) image[i] = uint8_t(i * 5 + 7);
    chip.InstallFirmware(image);
  }
  bool Write(std::vector<uint8_t> bytes) {
    bool acked = false;
    Transfer(bus, kAddress, bytes, 0, &acked);
    return acked;
  }
  uint8_t Read(uint8_t reg) { return Transfer(bus, kAddress, {reg}, 1).at(0); }
  void HostDownload(const std::vector<uint8_t>& bytes) {
    Write({0x1E, 0x08});
    Write({0x0C, 0x00});
    for (size_t at = 0; at < bytes.size(); at += 16) {
      std::vector<uint8_t> m{0x0E};
      m.insert(m.end(), bytes.begin() + at, bytes.begin() + std::min(bytes.size(), at + 16));
      Write(m);
    }
  }

  ManualCardHost host;
  RfScene scene;
  SignalPath path{scene};
  I2cBus bus;
  Tda10048Model chip{kAddress, host, path};
  std::vector<uint8_t> image;
};

TEST_F(Tda10048ModelTest, HostDownloadAndEepromBoot) {
  EXPECT_EQ(Read(0x00), 0x48);
  HostDownload(image);
  EXPECT_EQ(Read(0x1A) & 0x40, 0);
  host.Advance(Tda10048Model::kBootTime);
  EXPECT_EQ(Read(0x1A) & 0x40, 0x40);
  Write({0x3D, 0x67});
  EXPECT_EQ(Read(0x3E), Tda10048Model::kImageVersion);
  // 0x44 bit 0 low stops the DSP; a partial image does not start it.
  Write({0x44, 0x00});
  Write({0x44, 0x01});
  EXPECT_EQ(Read(0x1A) & 0x40, 0);
  HostDownload(std::vector<uint8_t>(image.begin(), image.end() - 1));
  host.Advance(Tda10048Model::kBootTime);
  EXPECT_EQ(Read(0x1A) & 0x40, 0);
  // The boot EEPROM: only when the model has one.
  Write({0x1E, 0x0C});
  host.Advance(Tda10048Model::kEepromBootTime);
  EXPECT_EQ(Read(0x1A) & 0x40, 0);
  chip.SetBootEeprom(true);
  Write({0x1E, 0x0C});
  host.Advance(Tda10048Model::kEepromBootTime);
  EXPECT_EQ(Read(0x1A) & 0x40, 0x40);
  EXPECT_EQ(chip.EepromBoots(), 1u);
}

TEST_F(Tda10048ModelTest, PortStopsAcknowledgingAfterTheKnobsBytes) {
  chip.NackPortAfter(20);
  Write({0x1E, 0x08});
  EXPECT_TRUE(Write({0x0E, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}));
  EXPECT_FALSE(Write({0x0E, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}));
  EXPECT_EQ(chip.DownloadedBytes(), 20u);
  EXPECT_TRUE(Write({0x10, 0x01}));  // other registers still answer
}

TEST_F(Tda10048ModelTest, ClockIfAndBandwidthFromTheWords) {
  Write({0x52, 10});
  Write({0x53, 0x40});
  EXPECT_EQ(chip.SampleHz(), 55'000'000);
  Write({0x86, 0x02});  // 0x0A02: 4.3 MHz
  Write({0x87, 0x0A});
  EXPECT_NEAR(double(chip.ListeningIf()), 4'300'000.0, 2'000.0);
  Write({0x86, 0x2C});  // 0xD42C: 55 MHz - 18.83 MHz
  Write({0x87, 0xD4});
  EXPECT_NEAR(double(chip.ListeningIf()), 36'166'666.0, 2'000.0);
  Write({0x8A, 0x25, 0xC8, 0x53, 0x02});  // 7 MHz, in one message
  EXPECT_EQ(chip.BandwidthMhz(), 7u);
  Write({0x8D, 0x00});
  EXPECT_EQ(chip.BandwidthMhz(), 0u);
}

}  // namespace
}  // namespace sim
