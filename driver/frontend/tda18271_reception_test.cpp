// The TDA18271's channel programming judged by the simulated chip. The model
// lets a station through to the IF only when every programming byte suits it
// (band-pass filter, RF band, gain taper, image-rejection measure, PLL and
// VCO, mixer selection, IF filter shape, digital path, power, and on the C1
// its per-channel calibration), and the demodulator models and the decoder's
// IF block lock only on what arrives. So on both revisions a channel of every
// kind the modules tune must lock here, and a wrong byte fails because the
// chip misbehaves, not because a list of bytes is repeated.
#include <gtest/gtest.h>

#include "driver/frontend/front_end_module135_138.h"
#include "driver/frontend/front_end_module136_139.h"
#include "driver/frontend/front_end_module48.h"
#include "driver/frontend/tda18271.h"
#include "driver/frontend/testing/tda18271_bench.h"

namespace {

using Model = sim::Tda18271Model;

class Tda18271Reception : public Tda18271Bench, public ::testing::WithParamInterface<uint8_t> {
 protected:
  void SetUp() override {
    Tda18271Bench::SetUp();
    if (HasFatalFailure()) return;
    ReplaceTda10048(16'000'000);
    ReplaceTuner(GetParam());
    tunerChip->SetFmAntenna(Model::FmAntenna::FmInput);
    InstallImage(FirmwareId::Tda10048);
    InstallImage(FirmwareId::Af9013);
  }
  void TearDown() override {
    delete module;
    module = nullptr;
    Tda18271Bench::TearDown();
  }
  template <class M>
  void Make(uint32_t type, uint8_t demodAddress, std::vector<uint8_t> bytes) {
    delete module;
    module = nullptr;
    config = std::move(bytes);
    board = TunerDescriptor{type, kTda18271Address, 0, demodAddress, uint8_t(config.size()), config.data()};
    auto* m = new M(&board, i2c, gpio, services, audio, video, registry, decoderRegisters->Table());
    module = m;
    ASSERT_TRUE(m->Ready());
    ASSERT_EQ(module->SetPowerState(0, kPowerRequesterDevice), Status::Ok);
    if constexpr (std::is_same_v<M, CFrontEndModule48>) {
      for (int i = 0; i < 1000 && m->PowerUpPending(); ++i) RunFor(10);
    }
    ASSERT_EQ(static_cast<CTda18271Module*>(m->Tuner())->Config().family, 3u);
  }
  int32_t Locked(uint32_t kind) {
    int32_t out = -1;
    EXPECT_EQ(module->GetStatus(kSignalLocked, kind, &out), Status::Ok);
    return out;
  }
  DrvStatus TuneDvbt(uint32_t hz, uint32_t bandwidth) {
    DvbtTuneRequest r{hz, 1'000'000, bandwidth, 0, 0, 0, 0, 0, 0, 0, 0};
    return module->Tune(&r, sizeof r, kFrontEndDvbt);
  }
  DrvStatus TuneAnalog(uint32_t hz, uint32_t standard) {
    AnalogTuneRequest r{hz, 0, standard, 0};
    return module->Tune(&r, sizeof r, kFrontEndAnalogTv);
  }
  // Why the tuner keeps the station from the IF ("" when it does not).
  std::string Rejected(sim::RfScene::StationId id) { return tunerChip->Rejects(*scene.Find(id)); }

  std::vector<uint8_t> config;
  TunerDescriptor board{};
  IFrontEndModule* module = nullptr;
};

// Module 48 (TDA10048 and the decoder's IF block): DVB-T in 8 and 7 MHz,
// every analog standard code, FM.
TEST_P(Tda18271Reception, Module48DvbtAnalogAndFm) {
  Make<CFrontEndModule48>(48, kTda10048Address, {0x32});
  struct Dvbt {
    uint32_t hz, mhz;
  };
  for (Dvbt c : {Dvbt{474'000'000, 8}, Dvbt{226'500'000, 7}}) {
    SCOPED_TRACE(c.hz);
    scene.Clear();
    auto id = AddMux(c.hz, {}, 70.0, c.mhz * 1'000'000);
    ASSERT_EQ(TuneDvbt(c.hz, c.mhz), Status::Ok);
    RunFor(500);
    EXPECT_EQ(Rejected(id), "");
    EXPECT_EQ(Locked(kFrontEndDvbt), 1);
  }
  struct Analog {
    uint32_t hz;
    sim::TvSystem system;
    uint32_t standard;
  };
  const Analog analogs[] = {
      {175'250'000, sim::TvSystem::NtscM, KsStandard::NtscM},    // tuner standard 0
      {210'250'000, sim::TvSystem::PalB, KsStandard::PalB},      // 1
      {503'250'000, sim::TvSystem::PalG, KsStandard::PalG},      // 2
      {615'250'000, sim::TvSystem::PalI, KsStandard::PalI},      // 3
      {623'250'000, sim::TvSystem::SecamK, KsStandard::SecamK},  // 4
      {639'250'000, sim::TvSystem::SecamL, KsStandard::SecamL},  // 5
  };
  for (const Analog& c : analogs) {
    SCOPED_TRACE(sim::Name(c.system));
    scene.Clear();
    auto id = AddAnalog(c.hz, c.system);
    ASSERT_EQ(TuneAnalog(c.hz, c.standard), Status::Ok);
    RunFor(1'500);
    EXPECT_EQ(Rejected(id), "");
    EXPECT_EQ(Locked(kFrontEndAnalogTv), 1);
  }
  // FM on the tuner's FM input: the station lands on the FM IF.
  scene.Clear();
  sim::Station fm;
  fm.kind = sim::RfKind::Fm;
  fm.frequencyHz = 100'000'000;
  auto id = scene.Add(fm);
  AnalogTuneRequest r{100'000'000, 0, 0, 0};
  ASSERT_EQ(module->Tune(&r, sizeof r, kFrontEndFm), Status::Ok);
  EXPECT_EQ(Rejected(id), "");
  EXPECT_TRUE(path.AtIf(1'250'000, 100'000, {sim::RfKind::Fm}).has_value());
}

// Module 138 (AF9013): DVB-T in 6 MHz, whose IF only the AF9013 listens on.
TEST_P(Tda18271Reception, Module138Dvbt6Mhz) {
  Make<CFrontEndModule138>(138, kAf9013Address,
                           {0x32, 0xFF, 0x00, 0x82, 0x84, 0xFF, 0x86, 0xFF, 0xFF, 0x89, 0xFF, 0xFF, 0xFF,
                            0x8D, 0xFF, 0xFF, 0x7F, 0x7F});
  auto id = AddMux(177'500'000, {}, 70.0, 6'000'000);
  ASSERT_EQ(TuneDvbt(177'500'000, 6), Status::Ok);
  EXPECT_EQ(Rejected(id), "");
  EXPECT_EQ(Locked(kFrontEndDvbt), 1);
}

// Module 135 (3304, listening on 3.25 MHz): ATSC 8VSB and 256-QAM, centred
// 1.75 MHz above the requested frequency.
TEST_P(Tda18271Reception, Module135AtscAndQam) {
  SetParameter("TDA18271_IF_FREQ", 3'250'000);
  SetParameter("TDA18271_IF_FREQ_QAM", 3'250'000);
  Make<CFrontEndModule135>(
      135, k3304Address,
      {0x31, 0xFF, 0x00, 0x82, 0x84, 0xFF, 0x86, 0xFF, 0xFF, 0x89, 0x0A, 0x4A, 0xFF, 0x8D, 0xFF, 0xFF});
  auto vsb = AddAtsc(575'000'000, 60);
  AtscTuneRequest atsc{573'250'000, 23};
  ASSERT_EQ(module->Tune(&atsc, sizeof atsc, kFrontEndAtsc), Status::Ok);
  RunFor(500);
  EXPECT_EQ(Rejected(vsb), "");
  EXPECT_EQ(Locked(kFrontEndAtsc), 1);
  auto qam = AddQam(599'000'000, 5'360'537, 60);
  AtscTuneRequest cable{597'250'000, 11};
  ASSERT_EQ(module->Tune(&cable, sizeof cable, kFrontEndAtsc), Status::Ok);
  RunFor(500);
  EXPECT_EQ(Rejected(qam), "");
  EXPECT_EQ(Locked(kFrontEndAtsc), 1);
}

// Module 139 (its demodulator listening on the cable path's 4 MHz): DVB-T
// through the tuner's cable path.
TEST_P(Tda18271Reception, Module139DvbtThroughTheCablePath) {
  benchBus.Detach(demod139.get());
  demod139 = std::make_unique<sim::Demod139Model>(k139Address, clock, path, 4'000'000);
  benchBus.Attach(demod139.get());
  Make<CFrontEndModule139>(139, k139Address, {0x22, 0x00, 0x00, 0x03, 0x04, 0x00, 0x06, 0x00, 0x08, 0x89});
  auto id = AddMux(666'000'000, {}, 75);
  ASSERT_EQ(TuneDvbt(666'000'000, 8), Status::Ok);
  EXPECT_EQ(Rejected(id), "");
  EXPECT_EQ(Locked(kFrontEndDvbt), 1);
}

// What the chip's filters do not show (the IF filter's exact standard bits,
// the IF and its level, the AGC take-over point): the tuner standard each
// kind of tune programs, held as a table of the bytes the chip ends up with,
// and the LO the IF puts the channel at.
TEST_P(Tda18271Reception, StandardsProgramTheirBytesAndIf) {
  const bool c1 = GetParam() == Model::kIdentityC1;
  ITunerModule* t = MakeTuner(afe, &fakeDemod);
  ASSERT_NE(t, nullptr);
  auto* tuner = static_cast<CTda18271Module*>(t);
  struct Row {
    const char* what;
    uint32_t kind;
    uint32_t hz, standardOrModulation, bandwidthOrHint;
    int32_t code;         // the tuner standard
    uint8_t ep3;          // EP3 bits 4-0
    uint32_t ifHz;        // LO - RF
    uint8_t ifLevel;      // EP4 bits 4-2
    bool fmInput;         // EP4 bit 7
    bool digital;         // MPD bit 7
    uint8_t eb22;         // AGC take-over point
    uint32_t rfOffsetHz;  // programmed RF minus the requested frequency
  };
  // The C2's standard table; the C1 differs in its analog bits (0x0D, 0x0E,
  // 0x0F) and takes its code 9 (the QAM IF) for QAM with hint 1 or 3.
  const std::vector<Row> rows = {
      {"NTSC M", kFrontEndAnalogTv, 175'250'000, KsStandard::NtscM, 0, kStdAnalogMn,
       uint8_t(c1 ? 0x0D : 0x1D), 5'750'000, 2, false, false, 0x2C, 0},
      {"PAL B", kFrontEndAnalogTv, 210'250'000, KsStandard::PalB, 0, kStdAnalogB, uint8_t(c1 ? 0x0E : 0x1E),
       6'750'000, 2, false, false, 0x2C, 0},
      {"PAL G", kFrontEndAnalogTv, 503'250'000, KsStandard::PalG, 0, kStdAnalogGh, uint8_t(c1 ? 0x0F : 0x1F),
       7'750'000, 2, false, false, 0x2C, 0},
      {"PAL I", kFrontEndAnalogTv, 615'250'000, KsStandard::PalI, 0, kStdAnalogI, uint8_t(c1 ? 0x0F : 0x1F),
       7'750'000, 2, false, false, 0x2C, 0},
      {"SECAM K", kFrontEndAnalogTv, 623'250'000, KsStandard::SecamK, 0, kStdAnalogDk,
       uint8_t(c1 ? 0x0F : 0x1F), 7'750'000, 2, false, false, 0x2C, 0},
      {"SECAM L", kFrontEndAnalogTv, 639'250'000, KsStandard::SecamL, 0, kStdAnalogL,
       uint8_t(c1 ? 0x0F : 0x1F), 7'750'000, 2, false, false, 0x2C, 0},
      {"SECAM L'", kFrontEndAnalogTv, 55'750'000, KsStandard::SecamL1, 0, kStdAnalogLPrime,
       uint8_t(c1 ? 0x0F : 0x1F), 1'250'000, 2, false, false, 0x2C, 0},
      {"FM", kFrontEndFm, 100'000'000, 0, 0, kStdFm, 0x18, 1'250'000, 2, true, false, 0x2C, 0},
      {"DVB-T 6", kFrontEndDvbt, 177'500'000, 0, 6, kStdDvbt6, 0x18, 3'250'000, 4, false, true, 0x37, 0},
      {"DVB-T 7", kFrontEndDvbt, 226'500'000, 0, 7, kStdDvbt7, 0x19, 3'800'000, 4, false, true, 0x37, 0},
      {"DVB-T 8", kFrontEndDvbt, 474'000'000, 0, 8, kStdDvbt8, 0x1A, 4'300'000, 4, false, true, 0x37, 0},
      {"8VSB", kFrontEndAtsc, 573'250'000, 23, 1, kStdAtsc, 0x10, 4'050'000, 7, false, true, 0x37, 1'750'000},
      {"256-QAM", kFrontEndAtsc, 597'250'000, 11, 1, c1 ? kStdDigitalOther : kStdQam, 0x10, 3'610'000, 7,
       false, true, 0x37, 1'750'000},
      {"QAM hint 0", kFrontEndAtsc, 597'250'000, 11, 0, kStdDigitalHint0, 0x1B, 5'380'000, 7, false, true,
       0x37, 1'750'000},
      {"QAM hint 3", kFrontEndAtsc, 597'250'000, 11, 3, c1 ? kStdDigitalOther : kStdDvbt6,
       uint8_t(c1 ? 0x10 : 0x18), c1 ? 3'610'000u : 3'250'000u, 7, false, true, 0x37, 1'750'000},
      {"DVB-C", kFrontEndDvbc, 346'000'000, 3, 4, kStdDvbc, 0x19, 4'000'000, 7, false, true, 0x37, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    fakeDemod.bandwidth = r.kind == kFrontEndDvbt ? r.bandwidthOrHint : 0;
    fakeDemod.ifHint = r.bandwidthOrHint;
    DrvStatus s = Status::Ok;
    switch (r.kind) {
      case kFrontEndAnalogTv:
      case kFrontEndFm: {
        AnalogTuneRequest q{r.hz, 0, r.standardOrModulation, 0};
        s = t->Tune(&q, sizeof q, r.kind);
        break;
      }
      case kFrontEndDvbt: {
        DvbtTuneRequest q{r.hz, 1'000'000, r.bandwidthOrHint, 0, 0, 0, 0, 0, 0, 0, 0};
        s = t->Tune(&q, sizeof q, r.kind);
        break;
      }
      case kFrontEndAtsc: {
        AtscTuneRequest q{r.hz, r.standardOrModulation};
        s = t->Tune(&q, sizeof q, r.kind);
        break;
      }
      default: {
        DvbcTuneRequest q{r.hz, r.standardOrModulation, 0, 0, 0, 0, 6'900'000, 0};
        s = t->Tune(&q, sizeof q, r.kind);
        break;
      }
    }
    ASSERT_EQ(s, Status::Ok);
    EXPECT_EQ(tuner->CurrentStandard(), r.code);
    EXPECT_EQ(tunerChip->Reg(Model::kEp3) & 0x1F, r.ep3);
    EXPECT_EQ((tunerChip->Reg(Model::kEp4) >> 2) & 7, r.ifLevel);
    EXPECT_EQ((tunerChip->Reg(Model::kEp4) & 0x80) != 0, r.fmInput);
    EXPECT_EQ((tunerChip->Reg(Model::kMpd) & 0x80) != 0, r.digital);
    EXPECT_EQ(tunerChip->Reg(Model::kEb22), r.eb22);
    EXPECT_EQ(tuner->IfFrequency(), r.ifHz);
    ASSERT_TRUE(tunerChip->LocalOscillator());
    EXPECT_NEAR(double(*tunerChip->LocalOscillator()), double(r.hz) + r.rfOffsetHz + r.ifHz, 2'000.0);
  }
}

INSTANTIATE_TEST_SUITE_P(Revisions, Tda18271Reception, ::testing::Values(uint8_t(0x84), uint8_t(0x83)),
                         [](const ::testing::TestParamInfo<uint8_t>& info) {
                           return info.param == 0x84 ? std::string("C2") : std::string("C1");
                         });

}  // namespace
