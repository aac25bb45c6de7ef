#include "sim/chips/silicon_tuner134.h"

#include <gtest/gtest.h>

#include "sim/chips/testing/bus_driver.h"

namespace sim {
namespace {

using testing::Transfer;

class SiliconTuner134ModelTest : public ::testing::Test {
 protected:
  void SetUp() override { bus.Attach(&tuner); }

  ManualCardHost host;
  RfScene scene;
  SignalPath path{scene};
  I2cBus bus;
  SiliconTuner134Model tuner{0xC0, host, path};
};

TEST_F(SiliconTuner134ModelTest, PairsGoIntoTheImageAtTheEndMark) {
  Transfer(bus, 0xC0, {11, 0x16, 12, 0xD9, 0xFE}, 0);
  EXPECT_EQ(tuner.Reg(11), 0x16);
  EXPECT_EQ(tuner.Reg(12), 0xD9);
  ASSERT_EQ(tuner.Frames().size(), 1u);
  EXPECT_TRUE(tuner.Frames()[0].ended);
  EXPECT_EQ(tuner.ProtocolBreaches(), 0u);
}

TEST_F(SiliconTuner134ModelTest, BrokenFramesAreBreachesAndChangeNothing) {
  Transfer(bus, 0xC0, {11, 0x16}, 0);              // no end mark
  Transfer(bus, 0xC0, {11, 0x16, 12, 0xFE}, 0);    // a register without its value before the mark
  Transfer(bus, 0xC0, {13, 0x99, 0xFE, 1, 2}, 0);  // bytes after the mark
  std::vector<uint8_t> ten;
  for (uint8_t r = 20; r < 30; ++r) {
    ten.push_back(r);
    ten.push_back(1);
  }
  ten.push_back(0xFE);
  Transfer(bus, 0xC0, ten, 0);  // ten pairs
  EXPECT_EQ(tuner.ProtocolBreaches(), 4u);
  EXPECT_EQ(tuner.Reg(11), 0);
  EXPECT_EQ(tuner.Reg(20), 0);
  EXPECT_EQ(tuner.Reg(13), 0x99);  // the frame itself was complete
}

TEST_F(SiliconTuner134ModelTest, RunningSynthesiserPutsTheChannelAtItsIf) {
  // 474 MHz: N 29, F 163840 (0x28000), G 4 (register 69 band 0, register
  // 111 bit 5).
  Transfer(bus, 0xC0, {14, 29, 15, 0xA0, 16, 0x00, 17, 0x00, 69, 0x00, 111, 0x20, 9, 0xB1, 0xFE}, 0);
  ASSERT_TRUE(tuner.ChannelHz());
  EXPECT_EQ(*tuner.ChannelHz(), 474'000'000);
  EXPECT_FALSE(path.LocalOscillator());  // held
  Transfer(bus, 0xC0, {9, 0xF3, 0xFE}, 0);
  ASSERT_TRUE(path.LocalOscillator());
  EXPECT_EQ(*path.LocalOscillator(), 474'000'000 + SiliconTuner134Model::kIfHz);
  // Band 1 with register 111 bit 4: G 64; 2: 16; 4: 8.
  Transfer(bus, 0xC0, {14, 41, 15, 0, 16, 0, 69, 0x04, 111, 0x10, 0xFE}, 0);
  EXPECT_EQ(*tuner.ChannelHz(), 41'000'000);
  Transfer(bus, 0xC0, {69, 0x1C, 0xFE}, 0);  // band 7: no divider
  EXPECT_FALSE(tuner.ChannelHz());
  EXPECT_FALSE(path.LocalOscillator());
}

}  // namespace
}  // namespace sim
