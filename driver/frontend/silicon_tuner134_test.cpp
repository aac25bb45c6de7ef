// The silicon tuner of module 134 on its own: the channel computation as
// tables, controls against the shadow, and what reaches the chip model.
#include "driver/frontend/silicon_tuner134.h"

#include <gtest/gtest.h>

#include "driver/frontend/testing/module134_bench.h"

namespace {

using namespace silicon_tuner134;

TEST(SiliconTuner134Tables, ShadowAndControlsHaveTheirSizes) {
  EXPECT_EQ(std::size(kShadowDefaults), 104u);
  EXPECT_EQ(std::size(kInitControls) + std::size(kChannelControls), 76u);
  // The tuner has no bus and no delay, so controls are set and read against the shadow alone.
  CSiliconTuner134 tuner(nullptr, nullptr, 0xC0);
  struct Case {
    uint32_t number, bits;
  } cases[] = {{1, 1}, {3, 2}, {15, 16}, {53, 9}, {66, 18}, {70, 3}, {71, 11}, {86, 6}};
  // Each case is a control number and its width in bits. The all-ones value is taken (0) and read
  // back, and one more is refused (-1): for 16 bits, 65535 passes and 65536 fails.
  for (const Case& c : cases) {
    uint32_t all = (1u << c.bits) - 1;
    EXPECT_EQ(tuner.SetControl(c.number, all), 0) << c.number;
    EXPECT_EQ(tuner.SetControl(c.number, all + 1), -1) << c.number;
    uint32_t v = 0;
    ASSERT_TRUE(tuner.GetControl(c.number, &v));
    EXPECT_EQ(v, all) << c.number;
  }
  // A zero fits any width, so these refusals come from the control number itself, not from the
  // value.
  EXPECT_EQ(tuner.SetControl(41, 0), -1);
  EXPECT_EQ(tuner.SetControl(50, 0), -1);
  EXPECT_EQ(tuner.SetControl(87, 0), -1);
}

// The trailing numbers name the control each value is written to when tuning. They match the
// readback in TuneProgramsTheChannelThenRunsTheSynthesiser.
TEST(SiliconTuner134Tables, ChannelAt474Mhz) {
  ChannelValues v{};
  ASSERT_TRUE(ComputeChannel(474'000'000, &v));
  EXPECT_EQ(v.vco[0], 36u);      // 64
  EXPECT_EQ(v.vco[1], 29u);      // 65
  EXPECT_EQ(v.vco[2], 163840u);  // 66
  EXPECT_EQ(v.vco[3], 4u);       // 67
  EXPECT_EQ(v.vco[4], 0u);       // 68
  EXPECT_EQ(v.tracking[0], 8u);  // 69
  EXPECT_EQ(v.tracking[1], 7u);  // 70
  EXPECT_EQ(v.tracking[2], 1416u);
  EXPECT_EQ(v.tracking[3], 28u);
  EXPECT_EQ(std::vector<uint32_t>(v.loBand, v.loBand + 6), (std::vector<uint32_t>{0, 1, 0, 1, 1, 0}));
  EXPECT_EQ(std::vector<uint32_t>(v.band, v.band + 7), (std::vector<uint32_t>{3, 1, 0, 0, 3, 1, 0}));
  EXPECT_TRUE(v.trackingFilter);
  EXPECT_EQ(std::vector<uint32_t>(v.filter, v.filter + 6), (std::vector<uint32_t>{0, 0, 0, 0, 1, 0}));
}

// Each edge frequency (75, 300 and 800 MHz) gives the same values as the frequencies just below
// it, and one hertz more moves to the next band. For example, control 53 is 423 at 75'000'000 but
// 222 at 75'000'001, the same as at 100 MHz.
TEST(SiliconTuner134Tables, BandEdgesBelongToTheLowerBand) {
  struct Case {
    uint32_t hz;
    uint32_t c51, c52, c53, c54, c55, c56, c63;
  } cases[] = {
      {75'000'000, 2, 3, 423, 1, 1, 1, 1},  {75'000'001, 3, 3, 222, 1, 1, 1, 1},
      {100'000'000, 3, 3, 222, 1, 1, 1, 1}, {150'000'000, 3, 3, 147, 1, 2, 1, 2},
      {200'000'000, 3, 3, 9, 1, 2, 1, 2},   {300'000'000, 3, 3, 0, 1, 3, 1, 4},
      {300'000'001, 3, 1, 0, 0, 3, 1, 0},   {650'000'000, 3, 1, 0, 0, 3, 1, 0},
      {800'000'000, 3, 2, 0, 0, 3, 1, 0},   {800'000'001, 3, 2, 0, 0, 3, 10, 0},
      {900'000'000, 3, 2, 0, 0, 3, 10, 0},
  };
  for (const Case& c : cases) {
    ChannelValues v{};
    ASSERT_TRUE(ComputeChannel(c.hz, &v)) << c.hz;
    EXPECT_EQ(v.band[0], c.c51) << c.hz;
    EXPECT_EQ(v.band[1], c.c52) << c.hz;
    EXPECT_EQ(v.band[2], c.c53) << c.hz;
    EXPECT_EQ(v.band[3], c.c54) << c.hz;
    EXPECT_EQ(v.band[4], c.c55) << c.hz;
    EXPECT_EQ(v.band[5], c.c56) << c.hz;
    EXPECT_EQ(v.loBand[5], c.c63) << c.hz;
  }
  ChannelValues v{};
  // The accepted range ends at 900 MHz inclusive, while 40 MHz lies below it.
  EXPECT_FALSE(ComputeChannel(40'000'000, &v));
  EXPECT_FALSE(ComputeChannel(900'000'001, &v));
  // Below 43 MHz the tracking filter's switches are not given.
  ASSERT_TRUE(ComputeChannel(42'000'000, &v));
  EXPECT_FALSE(v.trackingFilter);
  // The tracking generator above 600 MHz adds one.
  ASSERT_TRUE(ComputeChannel(700'000'000, &v));
  // With 698'250'000 Hz the expression runs 13965, 223440, 22344000, then 22344000 / 16000 = 1396
  // in integer division, and one more gives 1397. Every step fits in 32 bits.
  EXPECT_EQ(v.tracking[2], 16u * ((2u * 698'250'000u) / 100000u) * 100u / 16000u + 1u);
}

// tuner is the bench's chip model, which records the writes as frames of (register, value) pairs.
// tuner134 is the driver under test, built on the bench's bus with its own delay.
class SiliconTunerTest : public Module134ChipBench {
 protected:
  void SetUp() override {
    Module134ChipBench::SetUp();
    delay = services->CreateDelay();
    tuner134 = new CSiliconTuner134(Bus(), delay, kTunerAddress);
    ASSERT_NE(tuner134, nullptr);
  }
  void TearDown() override {
    // The driver is deleted before the delay it was given, so it never outlives it.
    delete tuner134;
    delete delay;
    Module134ChipBench::TearDown();
  }
  using Pairs = std::vector<std::pair<uint8_t, uint8_t>>;
  // Flattens every recorded frame into one list of pairs in send order, so a check can ignore how
  // the writes were batched.
  Pairs AllPairs() const {
    Pairs all;
    for (const auto& f : tuner->Frames()) all.insert(all.end(), f.pairs.begin(), f.pairs.end());
    return all;
  }

  COsDelay* delay = nullptr;
  CSiliconTuner134* tuner134 = nullptr;
};

// Initialising at 8 MHz puts 3, 19, 19 and 11 bytes on the bus for the tuner's address. That is
// two bytes per pair plus one terminating byte, as the list of 1, 9, 9 and 5 pairs below shows.
TEST_F(SiliconTunerTest, InitialisationSendsTheListedBytesInBatchesOfNine) {
  bus->ClearMessages();
  ASSERT_EQ(tuner134->SiliconTunerInit(8), Status::Ok);
  std::vector<size_t> wire;
  for (const auto& m : bus->Messages())
    if (m.address == kTunerAddress) wire.push_back(m.bytes.size());
  EXPECT_EQ(wire, (std::vector<size_t>{3, 19, 19, 11}));
  const Pairs expected{{9, 0xB1},   {11, 0x16},  {12, 0xD9},  {13, 0x99},  {22, 0x5F},  {32, 0x40},
                       {43, 0x33},  {44, 0x20},  {53, 0x83},  {56, 0x88},  {59, 0x00},  {73, 0xA0},
                       {76, 0xFB},  {77, 0x93},  {91, 0x70},  {134, 0x04}, {135, 0x01}, {137, 0xC8},
                       {147, 0xDA}, {156, 0x57}, {166, 0x9D}, {167, 0x19}, {168, 0xD2}, {25, 0x36}};
  EXPECT_EQ(AllPairs(), expected);
  // Register 9 alone, then 23 registers as 9 + 9 + 5 pairs, each transfer
  // ended by 0xFE (19, 19 and 11 bytes).
  ASSERT_EQ(tuner->Frames().size(), 4u);
  std::vector<size_t> sizes;
  for (const auto& f : tuner->Frames()) {
    EXPECT_TRUE(f.ended);
    sizes.push_back(f.pairs.size());
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{1, 9, 9, 5}));
  EXPECT_EQ(tuner->ProtocolBreaches(), 0u);
  EXPECT_EQ(tuner134->InitRefusals(), 0);
  uint32_t v = 0;
  // After an 8 MHz init the IF controls hold 55705 and 22.
  ASSERT_TRUE(tuner134->GetControl(kIfFraction, &v));
  EXPECT_EQ(v, 55705u);
  ASSERT_TRUE(tuner134->GetControl(kIfDivider, &v));
  EXPECT_EQ(v, 22u);
  EXPECT_EQ(tuner134->Configuration().bandwidthHz, 8'000'000u);
}

// Re-initialising one tuner with 7, 6 and then 8 MHz shows that the bandwidth lives in bits 3-4 of
// register 53: 0x83 at 8, 0x93 at 7 and 0x9B at 6. Ending at 8 shows that a later init clears the
// bits an earlier one set.
TEST_F(SiliconTunerTest, NarrowerBandwidthsChangeRegister53) {
  struct Case {
    uint32_t mhz;
    uint8_t reg53;
  } cases[] = {{7, 0x93}, {6, 0x9B}, {8, 0x83}};
  for (const Case& c : cases) {
    tuner->ClearFrames();
    ASSERT_EQ(tuner134->SiliconTunerInit(c.mhz), Status::Ok);
    EXPECT_EQ(tuner->Reg(53), c.reg53) << c.mhz;
    EXPECT_EQ(tuner->Reg(11), 0x16) << c.mhz;
  }
}

TEST_F(SiliconTunerTest, TuneProgramsTheChannelThenRunsTheSynthesiser) {
  ASSERT_EQ(tuner134->SiliconTunerInit(8), Status::Ok);
  tuner->ClearFrames();
  int64_t begin = NowMs();
  ASSERT_EQ(tuner134->SiliconTunerTune(474'000'000), Status::Ok);
  // Tune must take at least 30 ms in all.
  EXPECT_GE(NowMs() - begin, 30);
  const struct {
    uint32_t number, value;
  } expected[] = {{64, 36}, {65, 29},   {66, 163840}, {67, 4}, {68, 0}, {69, 8},
                  {70, 7},  {71, 1416}, {72, 28},     {77, 1}, {73, 1}, {12, 6}};
  // Controls 64 to 72 carry the ComputeChannel values for 474 MHz, with 71 and 72 holding
  // tracking[2] and tracking[3]. Tuning itself sets 77, 73 and 12.
  for (const auto& e : expected) {
    uint32_t v = 0;
    ASSERT_TRUE(tuner134->GetControl(e.number, &v));
    EXPECT_EQ(v, e.value) << e.number;
  }
  // 0xB1 alone; 22 registers and 0xF3 as 9 + 9 + 5; then 43, 136 and 0xF3.
  std::vector<size_t> sizes;
  for (const auto& f : tuner->Frames()) sizes.push_back(f.pairs.size());
  EXPECT_EQ(sizes, (std::vector<size_t>{1, 9, 9, 5, 3}));
  const auto& programming = tuner->Frames()[1].pairs;
  EXPECT_EQ(programming[0].first, 14);
  EXPECT_EQ(tuner->Frames()[3].pairs.back(), (std::pair<uint8_t, uint8_t>{9, 0xF3}));
  // During programming the AGC take-over was 8 and the synthesiser held.
  uint8_t reg43 = 0, reg136 = 0;
  // Takes the first value written to registers 43 and 136. A register never written, or first
  // written as zero, stays 0 here.
  for (const auto& [reg, value] : AllPairs()) {
    if (reg == 43 && reg43 == 0) reg43 = value;
    if (reg == 136 && reg136 == 0) reg136 = value;
  }
  EXPECT_EQ((reg43 >> 3) & 0x1F, 8);
  EXPECT_EQ(reg136 & 0x80, 0);
  // The model's final registers show the take-over back at 6 and bit 7 of 136 set.
  EXPECT_EQ((tuner->Reg(43) >> 3) & 0x1F, 6);
  EXPECT_EQ(tuner->Reg(136) & 0x80, 0x80);
  // The model reads the channel back from the registers.
  ASSERT_TRUE(tuner->ChannelHz());
  EXPECT_EQ(*tuner->ChannelHz(), 474'000'000);
  ASSERT_TRUE(path.LocalOscillator());
  EXPECT_EQ(*path.LocalOscillator(), 474'000'000 + 4'570'000);
}

// 950 MHz is past ComputeChannel's limit, yet Tune returns Ok and records the frequency. Control
// 65 keeps 29 from the 474 MHz tune, so no channel control was rewritten.
TEST_F(SiliconTunerTest, OutOfRangeFrequencyLeavesTheChannelControls) {
  ASSERT_EQ(tuner134->SiliconTunerInit(8), Status::Ok);
  ASSERT_EQ(tuner134->SiliconTunerTune(474'000'000), Status::Ok);
  ASSERT_EQ(tuner134->SiliconTunerTune(950'000'000), Status::Ok);
  uint32_t v = 0;
  tuner134->GetControl(65, &v);
  EXPECT_EQ(v, 29u);
  EXPECT_EQ(tuner134->Configuration().rfHz, 950'000'000u);
}

TEST_F(SiliconTunerTest, TooLargeControlValueChangesNothing) {
  ASSERT_EQ(tuner134->SiliconTunerInit(8), Status::Ok);
  uint8_t before = 0, after = 0;
  ASSERT_TRUE(tuner134->ShadowValue(53, &before));
  // A value of 4 needs three bits, so it is refused and the shadow of register 53 keeps its value.
  EXPECT_EQ(tuner134->SetControl(kBandwidthControl, 4), -1);  // two bits
  ASSERT_TRUE(tuner134->ShadowValue(53, &after));
  EXPECT_EQ(after, before);
  // v starts at 9, so the read proves that the control holds 0 after an 8 MHz init.
  uint32_t v = 9;
  tuner134->GetControl(kBandwidthControl, &v);
  EXPECT_EQ(v, 0u);
  EXPECT_EQ(tuner134->SetControl(kBandwidthControl, 3), 0);
  ASSERT_TRUE(tuner134->ShadowValue(53, &after));
  EXPECT_EQ(after, before | 0x18);
}

// With the second transfer failing, init stops there and returns that status, leaving only the
// register-9 frame in the model. Tune passes on the status of its failing transfer the same way.
TEST_F(SiliconTunerTest, FirstFailingTransferEndsTheListWithItsStatus) {
  i2c->FailNth(2, Status::I2cWriteFailure);
  EXPECT_EQ(tuner134->SiliconTunerInit(8), Status::I2cWriteFailure);
  EXPECT_EQ(tuner->Frames().size(), 1u);  // register 9 only
  i2c->FailNth(1, Status::I2cWriteFailure);
  EXPECT_EQ(tuner134->SiliconTunerTune(474'000'000), Status::I2cWriteFailure);
}

}  // namespace
