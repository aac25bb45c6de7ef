#include "driver/frontend/tda18271_c1.h"

#include <gtest/gtest.h>

#include "driver/frontend/testing/tda18271_bench.h"
#include "platform/kernel/ke.h"

namespace {

using Model = sim::Tda18271Model;

class Tda18271C1Test : public Tda18271Bench {
 protected:
  CTda18271C1Module* MakeC1(bool calibrated) {
    ReplaceTuner(0x03);
    tunerChip->SetCalibrated(calibrated);
    auto* c1 = dynamic_cast<CTda18271C1Module*>(MakeTuner(&scriptedAfe, &fakeDemod));
    EXPECT_NE(c1, nullptr);
    return c1;
  }
  size_t FullImageWrites() const {
    size_t n = 0;
    for (const auto& w : TunerWrites()) n += w[0] == 0x00 && w.size() == 40 ? 1 : 0;
    return n;
  }
};

TEST_F(Tda18271C1Test, ACalibratedChipSkipsTheImageLoadAndCalibration) {
  CTda18271C1Module* c1 = MakeC1(true);
  ASSERT_NE(c1, nullptr);
  EXPECT_EQ(c1->ConstructionStatus(), Status::Ok);
  EXPECT_EQ(FullImageWrites(), 0u);
  EXPECT_TRUE(tunerChip->WritesTo(Model::kEb17).empty());
  // Standard 1 programmed, standby off.
  EXPECT_EQ(c1->CurrentStandard(), kStdAnalogB);
  EXPECT_EQ(tunerChip->Reg(Model::kEp3) & 0x1F, 0x0E);
  EXPECT_EQ(tunerChip->Reg(Model::kEp3) & 0xE0, 0);
  ForgetTuner();
  c1 = MakeC1(false);
  ASSERT_NE(c1, nullptr);
  EXPECT_EQ(FullImageWrites(), 1u);
  EXPECT_EQ(tunerChip->ValuesWritten(Model::kEb20).size() >= 4, true);
  EXPECT_TRUE(tunerChip->Calibrated());
}

TEST_F(Tda18271C1Test, LowChannelsTakeTheMapByteHigherOnesKeepTheCalibratedOne) {
  CTda18271C1Module* c1 = MakeC1(true);
  ASSERT_NE(c1, nullptr);
  fakeDemod.ifHint = 1;
  AtscTuneRequest low{55'000'000, 0};  // no RF offset for this modulation
  ASSERT_EQ(c1->Tune(&low, sizeof low, kFrontEndAtsc), Status::Ok);
  EXPECT_EQ(tunerChip->Reg(Model::kEb14), 53);
  AtscTuneRequest high{100'000'000, 0};
  ASSERT_EQ(c1->Tune(&high, sizeof high, kFrontEndAtsc), Status::Ok);
  ASSERT_FALSE(tunerChip->Calibrations().empty());
  EXPECT_EQ(tunerChip->Reg(Model::kEb14), Model::DefaultSettledByte(tunerChip->Calibrations().back()));
  // The per-tune calibration ran on the calibration PLL at f + width / 2.
  EXPECT_NEAR(double(tunerChip->Calibrations().back()), 103'000'000.0, 2'000.0);
}

// The C1's channel programming with its per-channel calibration, as the
// chip receives it (what the model does not judge: the order and the
// calibration steps' own values): band-pass filter; PLL start bits and EB14
// cleared, EB20 to 0xCC, calibration mode on; both PLLs in one block; K/M;
// EP2 and EP1 twice; the start bits down, EB20 to 0xEC (the settle); the
// calibration mode off; EP1; then, for a channel up to 61.1 MHz, the map's
// EB14; and the main PLL at the IF with registers 0x01-0x0F.
TEST_F(Tda18271C1Test, ChannelProgrammingSequence) {
  CTda18271C1Module* c1 = MakeC1(true);
  ASSERT_NE(c1, nullptr);
  fakeDemod.ifHint = 1;
  struct Case {
    uint32_t hz;
    bool mapByte;  // EB14 from the map (at most 61.1 MHz)
  };
  for (Case c : {Case{55'000'000, true}, Case{474'000'000, false}}) {
    SCOPED_TRACE(c.hz);
    AtscTuneRequest request{c.hz, 0};
    ASSERT_EQ(c1->Tune(&request, sizeof request, kFrontEndAtsc), Status::Ok);  // standard set
    tunerChip->ClearLog();
    ASSERT_EQ(c1->Tune(&request, sizeof request, kFrontEndAtsc), Status::Ok);
    std::vector<std::vector<uint8_t>> writes = TunerWrites();
    // The standard's bytes and the IF level come first.
    ASSERT_GE(writes.size(), 4u);
    writes.erase(writes.begin(), writes.begin() + 4);
    std::vector<std::pair<uint8_t, size_t>> shape;  // first register, bytes
    for (const auto& w : writes) shape.push_back({w[0], w.size() - 1});
    std::vector<std::pair<uint8_t, size_t>> expected = {
        {0x03, 1}, {0x13, 1}, {0x16, 1}, {0x1D, 1}, {0x23, 1}, {0x05, 11}, {0x1C, 1}, {0x04, 1},
        {0x03, 1}, {0x04, 1}, {0x03, 1}, {0x13, 1}, {0x16, 1}, {0x23, 1},  {0x06, 1}, {0x03, 1}};
    if (c.mapByte) expected.push_back({0x1D, 1});
    expected.push_back({0x01, 15});
    ASSERT_EQ(shape, expected);
    EXPECT_EQ(writes[1][1] & 0xF8, 0x60);   // EB4: start bits up
    EXPECT_EQ(writes[2][1], 0x60);          // EB7
    EXPECT_EQ(writes[3][1], 0x00);          // EB14 cleared
    EXPECT_EQ(writes[4][1], 0xCC);          // EB20
    EXPECT_EQ(writes[5][2] & 0x03, 0x03);   // EP4 in the block: calibration mode
    EXPECT_EQ(writes[11][1] & 0xF8, 0x40);  // EB4: start bit down
    EXPECT_EQ(writes[12][1], 0x40);         // EB7
    EXPECT_EQ(writes[13][1], 0xEC);         // EB20: the settle
    EXPECT_EQ(writes[14][1] & 0x03, 0x00);  // EP4: calibration mode off
    const std::vector<uint8_t>& last = writes.back();
    EXPECT_EQ(last[0x01] & 0x10, 0);  // TM bit 4 cleared (the block starts at 0x01)
    EXPECT_NE(last[0x03] & 0x40, 0);  // EP1 bit 6 set
    EXPECT_EQ(last[0x06] & 0x03, 0);  // EP4: no calibration mode
  }
}

TEST_F(Tda18271C1Test, QamWithHintOneUsesCodeNineWithTheQamIf) {
  CTda18271C1Module* c1 = MakeC1(true);
  ASSERT_NE(c1, nullptr);
  fakeDemod.ifHint = 1;
  AtscTuneRequest qam{573'000'000, 11};
  ASSERT_EQ(c1->Tune(&qam, sizeof qam, kFrontEndAtsc), Status::Ok);
  EXPECT_EQ(c1->CurrentStandard(), kStdDigitalOther);
  EXPECT_EQ(c1->IfFrequency(), 3'610'000u);
  EXPECT_EQ(tunerChip->Reg(Model::kEp3) & 0x1F, 16);
  AtscTuneRequest vsb{573'000'000, 23};
  ASSERT_EQ(c1->Tune(&vsb, sizeof vsb, kFrontEndAtsc), Status::Ok);
  EXPECT_EQ(c1->CurrentStandard(), kStdAtsc);
}

TEST_F(Tda18271C1Test, ALowLevelDoublesTheStepThenRaisesTheIfLevel) {
  CTda18271C1Module* c1 = MakeC1(true);
  ASSERT_NE(c1, nullptr);
  scriptedAfe.lock = 1;
  scriptedAfe.level = 3;
  AnalogTuneRequest r{175'250'000, 0, KsStandard::PalB, 0};
  ASSERT_EQ(c1->Tune(&r, sizeof r, kFrontEndAnalogTv), Status::Ok);
  ASSERT_FALSE(scriptedAfe.afcSteps.empty());
  EXPECT_EQ(scriptedAfe.afcSteps[0], 32u);
  EXPECT_EQ(c1->IfLevel(), 7u);
  EXPECT_EQ((tunerChip->Reg(Model::kEp4) >> 2) & 7, 7);
  // One IF level per round: 3, 4, 5, 6, 7.
  std::vector<uint8_t> levels;
  for (uint8_t v : tunerChip->ValuesWritten(Model::kEp4)) levels.push_back((v >> 2) & 7);
  for (uint8_t level = 3; level <= 7; ++level)
    EXPECT_NE(std::find(levels.begin(), levels.end(), level), levels.end()) << int(level);
  EXPECT_EQ(tables.Count("Video.Blank 0 64"), 1u);
  EXPECT_EQ(tables.Count("Audio.SetMute 0 64"), 1u);
}

// The decoder call three seconds after an analog tune runs on the helper
// thread, at passive level, once per tune; a tune in between re-arms it.
class Tda18271C1TimerTest : public Tda18271C1Test, public ::testing::WithParamInterface<uint64_t> {
 protected:
  KernelWorldOptions WorldOptions() const override {
    KernelWorldOptions options = Tda18271C1Test::WorldOptions();
    options.seed = GetParam();
    return options;
  }
};

TEST_P(Tda18271C1TimerTest, DecoderCallComesOnceAtPassiveLevelAfterTheLastTune) {
  SCOPED_TRACE("schedule seed " + std::to_string(GetParam()));
  CTda18271C1Module* c1 = MakeC1(true);
  ASSERT_NE(c1, nullptr);
  // The decoder's registers sit on I2C: the call must never come at the
  // timer's DISPATCH_LEVEL.
  std::vector<KIRQL> irqls;
  tables.onCall = [&](const std::string& entry) {
    if (entry == "Video.AccessSetting") irqls.push_back(KeGetCurrentIrql());
  };
  AnalogTuneRequest r{175'250'000, 0, KsStandard::PalB, 0};
  ASSERT_EQ(c1->Tune(&r, sizeof r, kFrontEndAnalogTv), Status::Ok);
  RunFor(2'000);
  EXPECT_EQ(c1->DeferredDecoderCalls(), 0u);
  ASSERT_EQ(c1->Tune(&r, sizeof r, kFrontEndAnalogTv), Status::Ok);  // re-arms
  RunFor(2'000);
  EXPECT_EQ(c1->DeferredDecoderCalls(), 0u);
  RunFor(1'500);
  EXPECT_EQ(c1->DeferredDecoderCalls(), 1u);
  EXPECT_EQ(tables.Count("Video.AccessSetting 1 10 0"), 1u);
  EXPECT_FALSE(irqls.empty());
  for (KIRQL irql : irqls) EXPECT_EQ(irql, PASSIVE_LEVEL);
  // A tune straight after and the module's end while the timer is due.
  ASSERT_EQ(c1->Tune(&r, sizeof r, kFrontEndAnalogTv), Status::Ok);
  RunFor(2'990);
  ForgetTuner();
  RunFor(100);
}

INSTANTIATE_TEST_SUITE_P(Seeds, Tda18271C1TimerTest, ::testing::Range<uint64_t>(1, 26));

}  // namespace
