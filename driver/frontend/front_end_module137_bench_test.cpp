// Module 137 on the kernel-attached card, in virtual time: the I2C port of
// type 137 over the bridge (the tuner behind the demodulator's repeater, not
// the decoder's gate), the bridge's GPIO, whole DVB-S tunes with their bus
// time against the scene.
#include <gtest/gtest.h>

#include "driver/adapters/i2c_port.h"
#include "driver/frontend/front_end_module137.h"
#include "driver/frontend/testing/sat_front_end_bench.h"

namespace {

using sim::Polarisation;
using sim::SatBand;

class Module137OnCard : public SatCardBench {
 protected:
  void TearDown() override {
    delete module;
    module = nullptr;
    SatCardBench::TearDown();
  }
  void Make() {
    descriptor = Descriptor();
    module = CreateFrontEndModule(&descriptor, port, Gpio(), services, nullptr, nullptr, registry, nullptr);
    ASSERT_NE(module, nullptr);
    ASSERT_EQ(module->GetCaps(), 8);
  }
  DrvStatus TuneTo(uint32_t rfKhz, uint32_t polarisation, uint32_t rangeWord = 0) {
    DvbsTuneRequest r = Request(rfKhz, polarisation, 27'500, rangeWord);
    return module->Tune(&r, sizeof r, kFrontEndDvbs);
  }
  int32_t Answer(uint32_t which) {
    int32_t out = -1;
    EXPECT_EQ(module->GetStatus(which, kFrontEndDvbs, &out), Status::Ok);
    return out;
  }

  TunerDescriptor descriptor{};
  IFrontEndModule* module = nullptr;
};

TEST_F(Module137OnCard, TunesBothBandsThroughTheBridge) {
  AddTransponder(11'778'000'000, Polarisation::Vertical, SatBand::High);
  AddTransponder(10'979'000'000, Polarisation::Horizontal, SatBand::Low, 22'000'000);
  Make();
  EXPECT_TRUE(boardDevice->Started());
  // The reset and LNB lines on the bridge's GPIO.
  uint8_t level = 0;
  ASSERT_EQ(Gpio()->ReadPin(6, &level), Status::Ok);
  EXPECT_EQ(level, 1);
  ASSERT_EQ(Gpio()->ReadPin(5, &level), Status::Ok);
  EXPECT_EQ(level, 0);

  int64_t begin = NowMs();
  ASSERT_EQ(TuneTo(11'778'000, 2), Status::Ok);
  EXPECT_LT(NowMs() - begin, 1000);
  EXPECT_EQ(Answer(kSignalLocked), 1);
  EXPECT_EQ(Answer(kSignalStrength), 75);
  EXPECT_TRUE(lnb.ToneOn());
  EXPECT_EQ(lnb.CurrentVoltage(), sim::LnbModel::Voltage::V13);

  DvbsTuneRequest low = Request(10'979'000, 1, 22'000);
  ASSERT_EQ(module->Tune(&low, sizeof low, kFrontEndDvbs), Status::Ok);
  EXPECT_EQ(Answer(kSignalLocked), 1);
  EXPECT_FALSE(lnb.ToneOn());
  EXPECT_EQ(lnb.CurrentVoltage(), sim::LnbModel::Voltage::V18);
  ASSERT_TRUE(demod->LockedStation());
  EXPECT_EQ(demod->LockedStation()->symbolRate, 22'000'000u);
  // The tuner's transfers went through the repeater, never the decoder gate.
  EXPECT_FALSE(port->Gated(CI2cPort::kOwn));
  EXPECT_FALSE(demod->RepeaterOpen());
}

// A tune's DiSEqC word reaches the dish; the BDA filter's message is
// accepted and sends nothing until it comes back as the next tune's word.
TEST_F(Module137OnCard, DiseqcWordsOfTunesReachTheDish) {
  AddTransponder(11'778'000'000, Polarisation::Vertical, SatBand::High);
  Make();
  ASSERT_EQ(TuneTo(11'778'000, 2, 0xE0103873), Status::Ok);
  DiseqcMessage m{3, {0xE0, 0x10, 0x38, 0xF1}, 4, {}};
  ASSERT_EQ(module->SetProperty(kFrontEndPropertyDiseqcMessage, &m, sizeof m), Status::Ok);
  EXPECT_EQ(lnb.Messages(), (std::vector<std::vector<uint8_t>>{{0xE0, 0x10, 0x38, 0x73}}));
  ASSERT_EQ(TuneTo(11'778'000, 2, 0xE01038F1), Status::Ok);
  EXPECT_EQ(lnb.Messages(),
            (std::vector<std::vector<uint8_t>>{{0xE0, 0x10, 0x38, 0x73}, {0xE0, 0x10, 0x38, 0xF1}}));
  EXPECT_TRUE(lnb.ToneOn());
  EXPECT_EQ(Answer(kSignalLocked), 1);
}

TEST_F(Module137OnCard, NoTransponderStaysWithinThePacedBound) {
  Make();
  // The first tune also starts the chip (a 20 ms settle and its registers).
  int64_t begin = NowMs();
  ASSERT_EQ(TuneTo(11'778'000, 2), Status::Ok);
  EXPECT_LE(NowMs() - begin, 106 * 15 + 100);
  begin = NowMs();
  ASSERT_EQ(TuneTo(11'778'000, 2), Status::Ok);
  int64_t spent = NowMs() - begin;
  EXPECT_GE(spent, 105 * 15);
  EXPECT_LE(spent, 106 * 15 + 30);  // the bus time hides inside the cycles' period
  EXPECT_EQ(Answer(kSignalLocked), 0);
  size_t messages = bus->Messages().size();
  EXPECT_EQ(Answer(kSignalStrength), 0);
  EXPECT_EQ(bus->Messages().size(), messages);
}

TEST_F(Module137OnCard, ReturnToD0RepeatsTheTune) {
  AddTransponder(11'778'000'000, Polarisation::Vertical, SatBand::High);
  Make();
  ASSERT_EQ(TuneTo(11'778'000, 2), Status::Ok);
  ASSERT_EQ(module->SetPowerState(3, kPowerRequesterDevice), Status::Ok);
  uint32_t searches = demod->Searches();
  ASSERT_EQ(module->SetPowerState(0, kPowerRequesterDevice), Status::Ok);
  EXPECT_EQ(demod->Searches(), searches + 1);
  EXPECT_EQ(Answer(kSignalLocked), 1);
}

}  // namespace
