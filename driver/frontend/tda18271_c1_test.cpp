#include "driver/frontend/tda18271_c1.h"

#include <gtest/gtest.h>

#include "driver/frontend/testing/tda18271_bench.h"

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
  // A tune straight after and the module's end while the timer is due.
  ASSERT_EQ(c1->Tune(&r, sizeof r, kFrontEndAnalogTv), Status::Ok);
  RunFor(2'990);
  ForgetTuner();
  RunFor(100);
}

INSTANTIATE_TEST_SUITE_P(Seeds, Tda18271C1TimerTest, ::testing::Range<uint64_t>(1, 26));

}  // namespace
