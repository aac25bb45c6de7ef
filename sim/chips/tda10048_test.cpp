#include "sim/chips/tda10048.h"

#include <gtest/gtest.h>

#include "sim/chips/testing/bus_driver.h"

namespace sim {
namespace {

using testing::Transfer;

constexpr uint8_t kTda10048Address = 0x16;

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
    Transfer(bus, kTda10048Address, bytes, 0, &acked);
    return acked;
  }
  uint8_t Read(uint8_t reg) { return Transfer(bus, kTda10048Address, {reg}, 1).at(0); }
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
  Tda10048Model chip{kTda10048Address, host, path};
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

// A multiplex at the chip's IF locks only with the bring-up in place: every
// need met (and the inverse ratio word that goes with the bandwidth), then
// each need broken in turn ends the search without lock.
TEST_F(Tda10048ModelTest, AcquisitionNeedsTheBringUp) {
  HostDownload(image);
  host.Advance(Tda10048Model::kBootTime);
  ASSERT_EQ(Read(0x1A) & 0x40, 0x40);
  Write({0x52, 10});
  Write({0x53, 0x40});                    // fs 55 MHz
  Write({0x86, 0x02, 0x0A});              // IF 4.3 MHz
  Write({0x8A, 0xBD, 0xE4, 0xA8, 0x02});  // 8 MHz: 8 MHz x 2^31 / (7 x 55 MHz)
  Write({0x88, 0x04, 0x06});              // 55 MHz x 224 / 8 MHz = 1,540
  Write({0x1E, 0x00});                    // out of standby
  for (const Tda10048Model::SetUpNeed& need : Tda10048Model::SetUpNeeds())
    Write({need.reg, uint8_t((Read(need.reg) & ~need.mask) | need.value)});
  ASSERT_EQ(chip.BandwidthMhz(), 8u);
  Station mux;
  mux.kind = RfKind::Dvbt;
  mux.frequencyHz = 602'000'000;
  scene.Add(mux);
  path.SetLocalOscillator(602'000'000 + 4'300'000, host.Now());
  auto acquire = [&] {
    Write({0x18, 0x87 | 0x40});  // every parameter detected
    host.Advance(Tda10048Model::kLockTime + Tda10048Model::kSearchTime);
    return chip.Locked();
  };
  ASSERT_EQ(chip.SetUpFault(), "");
  EXPECT_TRUE(acquire());
  for (const Tda10048Model::SetUpNeed& need : Tda10048Model::SetUpNeeds()) {
    const uint8_t right = Read(need.reg);
    Write({need.reg, uint8_t(right ^ (need.mask & -need.mask))});  // the lowest bit that matters
    EXPECT_NE(chip.SetUpFault(), "") << std::hex << int(need.reg);
    EXPECT_FALSE(acquire()) << std::hex << int(need.reg);
    Write({need.reg, right});
  }
  Write({0x88, 0x05});
  EXPECT_EQ(chip.SetUpFault(), "inverse ratio word 0x0605, not 0x0604");
  EXPECT_FALSE(acquire());
  Write({0x88, 0x04});
  EXPECT_TRUE(acquire());
}

}  // namespace
}  // namespace sim
