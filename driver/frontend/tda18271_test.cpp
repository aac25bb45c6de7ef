#include "driver/frontend/tda18271.h"

#include <gtest/gtest.h>

#include <cmath>

#include "driver/frontend/chip_lock.h"
#include "driver/frontend/tda18271_c1.h"
#include "driver/frontend/tda18271_c2.h"
#include "driver/frontend/testing/search_watchdog.h"
#include "driver/frontend/testing/tda18271_bench.h"

namespace {

using Model = sim::Tda18271Model;

// ---------------------------------------------------------------------------
// Maps
// ---------------------------------------------------------------------------
TEST(Tda18271Maps, PinnedRowsAndMonotoneInteriors) {
  using namespace tda18271;
  EXPECT_EQ(kGainTaper.count, kC2GainTaperRows);
  EXPECT_EQ(kC2RfCalibration.count, kC2RfCalibrationRows);
  EXPECT_EQ(kC2TemperatureCoefficient.count, kC2TemperatureRows);
  EXPECT_EQ(kC2MainPll.count, kC2MainPllRows);
  EXPECT_EQ(kC2CalibrationPll.count, kC2CalibrationPllRows);
  struct Pinned {
    const ValueMap* map;
    uint32_t firstHz, lastHz;
    int32_t first, last;
  };
  for (const Pinned& p : {Pinned{&kGainTaper, 45'400'000, 865'000'000, 31, 4},
                          Pinned{&kC2RfCalibration, 41'000'000, 865'000'000, 15, 185},
                          Pinned{&kC2TemperatureCoefficient, 47'900'000, 865'000'000, 0, 154}}) {
    EXPECT_EQ(p.map->rows[0].upperHz, p.firstHz);
    EXPECT_EQ(p.map->rows[0].value, p.first);
    EXPECT_EQ(p.map->rows[p.map->count - 1].upperHz, p.lastHz);
    EXPECT_EQ(p.map->rows[p.map->count - 1].value, p.last);
    const int direction = p.last > p.first ? 1 : -1;
    for (size_t i = 1; i < p.map->count; ++i) {
      EXPECT_GT(p.map->rows[i].upperHz, p.map->rows[i - 1].upperHz) << i;
      EXPECT_GE(direction * (p.map->rows[i].value - p.map->rows[i - 1].value), 0) << i;
    }
  }
  struct PllPinned {
    const PllMap* map;
    PllRow first, last;
  };
  for (const PllPinned& p :
       {PllPinned{&kC2MainPll, {33'125'000, 0x5F, 240}, {994'000'000, 0x18, 8}},
        PllPinned{&kC2CalibrationPll, {33'812'500, 0xDD, 208}, {1'005'000'000, 0x93, 7}},
        PllPinned{&kC1MainPll, {32'000'000, 0x5F, 240}, {987'000'000, 0x18, 8}},
        PllPinned{&kC1CalibrationPll, {33'000'000, 0xDD, 208}, {1'010'000'000, 0x93, 7}}}) {
    const PllRow& first = p.map->rows[0];
    const PllRow& last = p.map->rows[p.map->count - 1];
    EXPECT_EQ(first.upperHz, p.first.upperHz);
    EXPECT_EQ(first.postDivider, p.first.postDivider);
    EXPECT_EQ(first.divider, p.first.divider);
    EXPECT_EQ(last.upperHz, p.last.upperHz);
    EXPECT_EQ(last.postDivider, p.last.postDivider);
    EXPECT_EQ(last.divider, p.last.divider);
    for (size_t i = 1; i < p.map->count; ++i) {
      EXPECT_GT(p.map->rows[i].upperHz, p.map->rows[i - 1].upperHz) << i;
      EXPECT_LE(p.map->rows[i].divider, p.map->rows[i - 1].divider) << i;
      // The simulated chip reads the same divider from the byte.
      const uint32_t divider = p.map == &kC2MainPll || p.map == &kC1MainPll
                                   ? Model::MainDivider(p.map->rows[i].postDivider)
                                   : Model::CalibrationDivider(p.map->rows[i].postDivider);
      EXPECT_EQ(divider, p.map->rows[i].divider) << i;
    }
  }
  // 474 MHz with the DVB-T 8 MHz IF.
  const PllRow& row = kC2MainPll.Lookup(474'000'000 + 4'300'000);
  EXPECT_EQ(row.postDivider, 0x28);
  EXPECT_EQ(row.divider, 16);
  EXPECT_EQ(RfBandOf(474'000'000), 6);
  EXPECT_EQ(kBandPass.Lookup(474'000'000), 6);
  EXPECT_EQ(kC1RfCalibration.Lookup(55'000'000), 53);
  EXPECT_EQ(C1ImageRejection(20'000'000), 4);
  EXPECT_EQ(C1ImageRejection(700'000'000), 7);
  EXPECT_EQ(C1ImageRejection(900'000'000), 0);
}

// ---------------------------------------------------------------------------
// Factory
// ---------------------------------------------------------------------------
class Tda18271FactoryTest : public Tda18271Bench {};

TEST_F(Tda18271FactoryTest, IdentityAndForceC1PickTheRevision) {
  struct Case {
    uint8_t identity;
    uint32_t forceC1;
    bool c2;
  };
  for (Case c : {Case{0x84, 0, true}, Case{0x04, 0, true}, Case{0x83, 0, false}, Case{0x03, 0, false},
                 Case{0x84, 1, false}}) {
    SCOPED_TRACE(testing::Message() << "identity 0x" << std::hex << int(c.identity) << " force "
                                    << c.forceC1);
    ForgetTuner();
    ReplaceTuner(c.identity);
    SetParameter("Force C1 code", c.forceC1);
    ITunerModule* t = MakeTuner(&scriptedAfe, &fakeDemod);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(dynamic_cast<CTda18271C2Module*>(t) != nullptr, c.c2);
    EXPECT_EQ(dynamic_cast<CTda18271C1Module*>(t) != nullptr, !c.c2);
    EXPECT_EQ(static_cast<CTda18271Module*>(t)->ConstructionStatus(), Status::Ok);
  }
}

TEST_F(Tda18271FactoryTest, ProbeOpensAndClosesTheGateOfItsMode) {
  // Gate mode 1: the demodulator's gate, open then closed before anything
  // else reaches the tuner.
  ASSERT_NE(MakeTuner(&scriptedAfe, &fakeDemod, kTda18271GateDemodulator), nullptr);
  ASSERT_GE(fakeDemod.calls.size(), 2u);
  EXPECT_EQ(fakeDemod.calls[0], "SetI2cGate 1");
  EXPECT_EQ(fakeDemod.calls[1], "SetI2cGate 0");
  EXPECT_EQ(scriptedAfe.Count("SetI2cGate"), 0u);
  // Gate mode 0: the analog front end's.
  ForgetTuner();
  fakeDemod.calls.clear();
  scriptedAfe.calls.clear();
  tunerChip->ClearLog();
  ASSERT_NE(MakeTuner(&scriptedAfe, &fakeDemod, kTda18271GateAnalogFrontEnd), nullptr);
  EXPECT_EQ(fakeDemod.Count("SetI2cGate 1") + fakeDemod.Count("SetI2cGate 0"), 0u);
  // Two per transfer: the probe's read and every transfer after it.
  size_t transfers = 0;
  for (const auto& t : tunerChip->Log()) transfers += t.read || !t.bytes.empty() ? 1 : 0;
  EXPECT_EQ(scriptedAfe.Count("SetI2cGate"), 2 * transfers);
  // Gate mode 2 touches neither.
  ForgetTuner();
  fakeDemod.calls.clear();
  scriptedAfe.calls.clear();
  ASSERT_NE(MakeTuner(&scriptedAfe, &fakeDemod, kTda18271GateNone), nullptr);
  EXPECT_EQ(scriptedAfe.Count("SetI2cGate"), 0u);
  EXPECT_EQ(fakeDemod.Count("SetI2cGate 1") + fakeDemod.Count("SetI2cGate 0"), 0u);
}

TEST_F(Tda18271FactoryTest, AFailedGateOrIdentityReadMakesNoTuner) {
  fakeDemod.gateStatus = Status::SystemFailure;
  EXPECT_EQ(MakeTuner(&scriptedAfe, &fakeDemod, kTda18271GateDemodulator), nullptr);
  EXPECT_EQ(MakeTuner(&scriptedAfe, nullptr, kTda18271GateDemodulator), nullptr);  // 62: no demodulator
  fakeDemod.gateStatus = Status::Ok;
  // A read that fails leaves no revision to go by (it would have read as a
  // zeroed C1): no tuner.
  tunerChip->SetAddressNack(true);
  EXPECT_EQ(MakeTuner(&scriptedAfe, &fakeDemod), nullptr);
  EXPECT_TRUE(tunerChip->WritesTo(0x01).empty());
}

// ---------------------------------------------------------------------------
// C2 against the simulated chip
// ---------------------------------------------------------------------------
class Tda18271C2Test : public Tda18271Bench {
 protected:
  CTda18271C2Module* MakeC2(IAnalogFrontEnd* analog = nullptr, IDemodulator* demod = nullptr) {
    ITunerModule* t =
        MakeTuner(analog != nullptr ? analog : &scriptedAfe, demod != nullptr ? demod : &fakeDemod);
    auto* c2 = dynamic_cast<CTda18271C2Module*>(t);
    EXPECT_NE(c2, nullptr);
    return c2;
  }
  DrvStatus TuneDvbt(ITunerModule* t, uint32_t hz, uint32_t bandwidth) {
    DvbtTuneRequest r{};
    r.frequency = hz;
    r.frequencyMultiplier = 1'000'000;
    r.bandwidth = bandwidth;
    return t->Tune(&r, sizeof r, kFrontEndDvbt);
  }
  // Channel programmings (registers 0x01-0x0F in one write) since the log
  // was cleared.
  size_t Programmings() const {
    size_t n = 0;
    for (const auto& t : tunerChip->WritesTo(Model::kTm)) n += t.bytes.size() == 15;
    return n;
  }
};

TEST_F(Tda18271C2Test, InitializeTraceAgcImageRejectionBandsRfPointsAndThermometer) {
  // The chip settles each point 3 above or 2 below its map byte, so the
  // coefficients can be worked by hand.
  tunerChip->SetSettledByte([](sim::Hz hz) {
    int delta = 0;
    if (std::llabs(hz - 489'500'000) < 500'000) delta = 3;
    if (std::llabs(hz - 697'500'000) < 500'000) delta = -2;
    if (std::llabs(hz - 842'000'000) < 500'000) delta = 5;
    return uint8_t(tda18271::kC2RfCalibration.Lookup(uint32_t(hz)) + delta);
  });
  CTda18271C2Module* c2 = MakeC2();
  ASSERT_NE(c2, nullptr);
  auto writes = TunerWrites();
  ASSERT_GT(writes.size(), 10u);
  // The whole image from TM on, then AGC1.
  EXPECT_EQ(writes[0][0], 0x01);
  EXPECT_EQ(writes[0].size(), 39u);
  const uint8_t agc1[] = {0x00, 0x03, 0x43, 0x4C};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(writes[1 + i][0], 0x20);
    EXPECT_EQ(writes[1 + i][1], agc1[i]);
  }
  // Three image-rejection bands with their MPD start values.
  std::vector<uint8_t> mpdStarts;
  for (const auto& w : writes) {
    if (w[0] == 0x04 && w.size() == 13) mpdStarts.push_back(w[9]);
    if (w[0] == 0x05 && w.size() == 12 && mpdStarts.size() < 3) mpdStarts.push_back(w[8]);
  }
  ASSERT_GE(mpdStarts.size(), 3u);
  EXPECT_EQ(mpdStarts[0], 0xCD);
  EXPECT_EQ(mpdStarts[1], 0xA9);
  EXPECT_EQ(mpdStarts[2], 0x99);
  EXPECT_TRUE(tunerChip->Calibrated());
  // Every RF calibration point, in order, at its default (the detector
  // reaches each target at once).
  const std::vector<uint32_t> points = {46'000'000,  52'200'000,  70'100'000,  136'800'000,
                                        156'700'000, 186'250'000, 230'000'000, 345'000'000,
                                        426'000'000, 489'500'000, 697'500'000, 842'000'000};
  ASSERT_EQ(tunerChip->Calibrations().size(), points.size());
  for (size_t i = 0; i < points.size(); ++i)
    EXPECT_NEAR(double(tunerChip->Calibrations()[i]), double(points[i]), 2'000.0) << i;
  // Band 6: b1 = 3; a1 = (-2 - 3) * 10^6 / 208 = -24,038; b2 = -2;
  // a2 = (5 - -2) * 10^6 / 144 = 48,611 (844 - 697.5 MHz is 144 whole MHz).
  const auto& band6 = c2->Band(6);
  EXPECT_EQ(band6.rf1, 489'500'000);
  EXPECT_EQ(band6.b1, 3);
  EXPECT_EQ(band6.a1, -24'038);
  EXPECT_EQ(band6.b2, -2);
  EXPECT_EQ(band6.a2, 48'611);
  // Band 0 calibrated where the map says: nothing to correct.
  EXPECT_EQ(c2->Band(0).b1, 0);
  EXPECT_EQ(c2->Band(0).a1, 0);
  // The thermometer was read at the model's 70 C (low range, reading 7).
  EXPECT_EQ(c2->CalibrationTemperature(), 70);
}

TEST_F(Tda18271C2Test, DetectorFoundOnlyBySweepMovesThePointAndNeverSkipsCalibration) {
  tunerChip->SetDetector(Model::Detector::OnlyAfterSweep);
  CTda18271C2Module* c2 = MakeC2();
  ASSERT_NE(c2, nullptr);
  EXPECT_EQ(c2->Band(6).rf1, 489'500'000 + 400'000);
  EXPECT_EQ(tunerChip->Calibrations().size(), 12u);
  ForgetTuner();
  ReplaceTuner(0x84);
  tunerChip->SetDetector(Model::Detector::Never);
  const uint64_t before = NowMs();
  c2 = MakeC2();
  ASSERT_NE(c2, nullptr);
  EXPECT_TRUE(tunerChip->Calibrations().empty());
  EXPECT_EQ(c2->Band(6).rf1, 489'500'000);
  EXPECT_EQ(c2->Band(6).b1, 0);
  EXPECT_LT(NowMs() - before, 5'000u);
}

TEST_F(Tda18271C2Test, TrackingFilterByteClampsWithNegativeCorrections) {
  tunerChip->SetSettledByte([](sim::Hz hz) {
    // Band 0's point settles far below its map byte.
    if (std::llabs(hz - 46'000'000) < 500'000) return uint8_t(0);
    return uint8_t(tda18271::kC2RfCalibration.Lookup(uint32_t(hz)));
  });
  CTda18271C2Module* c2 = MakeC2();
  ASSERT_NE(c2, nullptr);
  const int32_t m = tda18271::kC2RfCalibration.Lookup(46'000'000);
  EXPECT_EQ(c2->Band(0).b1, -m);
  // c = -m brings v to 0; a colder chip (negative d) cannot go below it.
  EXPECT_EQ(c2->TrackingFilterByte(46'000'000, c2->CalibrationTemperature()), 0);
  EXPECT_EQ(c2->TrackingFilterByte(46'000'000, c2->CalibrationTemperature() - 40), 0);
  // Above band 0 nothing was corrected; a hotter chip adds its d.
  const int32_t v = tda18271::kC2RfCalibration.Lookup(800'000'000);
  const int32_t k = tda18271::kC2TemperatureCoefficient.Lookup(800'000'000);
  EXPECT_EQ(c2->TrackingFilterByte(800'000'000, c2->CalibrationTemperature() + 20),
            std::min(255, v + 20 * k / 1000));
}

TEST_F(Tda18271C2Test, DvbtAt474MhzProgramsBandSixAndTheMainPllRow) {
  fakeDemod.bandwidth = 8;
  CTda18271C2Module* c2 = MakeC2();
  ASSERT_NE(c2, nullptr);
  ASSERT_EQ(TuneDvbt(c2, 474'000'000, 8), Status::Ok);
  EXPECT_EQ(c2->CurrentStandard(), kStdDvbt8);
  EXPECT_EQ(tunerChip->Reg(Model::kEp2) >> 5, 6);
  EXPECT_EQ(tunerChip->Reg(Model::kEp1) & 7, 6);
  EXPECT_EQ(tunerChip->Reg(Model::kMpd) & 0x7F, 0x28);
  EXPECT_EQ(Model::MainDivider(tunerChip->Reg(Model::kMpd)), 16u);
  ASSERT_TRUE(tunerChip->LocalOscillator());
  EXPECT_NEAR(double(*tunerChip->LocalOscillator()), 478'300'000.0, 2'000.0);
  EXPECT_EQ(fakeDemod.Count("StartAcquisition"), 1u);
}

TEST_F(Tda18271C2Test, DvbtWithoutBandwidthSplitsAt300Mhz) {
  CTda18271C2Module* c2 = MakeC2();
  ASSERT_NE(c2, nullptr);
  struct Case {
    uint32_t hz, bandwidth;
    int32_t standard;
    uint32_t ifHz;
  };
  for (Case c : {Case{300'000'000, 0, kStdDvbt7, 3'800'000}, Case{300'000'001, 0, kStdDvbt8, 4'300'000},
                 Case{300'000'001, 6, kStdDvbt6, 3'250'000}, Case{600'000'000, 7, kStdDvbt7, 3'800'000}}) {
    ASSERT_EQ(TuneDvbt(c2, c.hz, c.bandwidth), Status::Ok);
    EXPECT_EQ(c2->CurrentStandard(), c.standard) << c.hz << " " << c.bandwidth;
    EXPECT_EQ(c2->IfFrequency(), c.ifHz);
  }
}

TEST_F(Tda18271C2Test, AtscAnalogStandardsAndRegisterRange) {
  CTda18271C2Module* c2 = MakeC2();
  ASSERT_NE(c2, nullptr);
  AtscTuneRequest atsc{57'000'000, 23};
  fakeDemod.ifHint = 1;
  ASSERT_EQ(c2->Tune(&atsc, sizeof atsc, kFrontEndAtsc), Status::Ok);
  EXPECT_EQ(c2->RfFrequency(), 58'750'000u);
  EXPECT_EQ(c2->CurrentStandard(), kStdAtsc);
  EXPECT_EQ(c2->IfFrequency(), 4'050'000u);
  ASSERT_EQ(fakeDemod.properties.size(), 1u);
  EXPECT_EQ(fakeDemod.properties[0], 23u);
  AtscTuneRequest qam{57'000'000, 11};
  ASSERT_EQ(c2->Tune(&qam, sizeof qam, kFrontEndAtsc), Status::Ok);
  EXPECT_EQ(c2->CurrentStandard(), kStdQam);

  struct Case {
    uint32_t hz, country, standard;
    int32_t code;
  };
  for (Case c : {Case{615'250'000, 0, KsStandard::PalB, kStdAnalogGh},
                 Case{615'250'000, 61, KsStandard::PalG, kStdAnalogB},
                 Case{175'250'000, 0, KsStandard::PalG, kStdAnalogB},
                 Case{175'250'000, 0, KsStandard::NtscM, kStdAnalogMn},
                 Case{175'250'000, 0, KsStandard::SecamL1, kStdAnalogLPrime}}) {
    AnalogTuneRequest r{c.hz, c.country, c.standard, 0};
    ASSERT_EQ(c2->Tune(&r, sizeof r, kFrontEndAnalogTv), Status::Ok);
    EXPECT_EQ(c2->CurrentStandard(), c.code) << c.hz << " country " << c.country;
  }
  EXPECT_EQ(c2->WriteRegisterRange(38, 2), Status::BadArgument);
  EXPECT_EQ(c2->WriteRegisterRange(37, 2), Status::Ok);
  EXPECT_EQ(c2->Tune(&atsc, 4, kFrontEndAtsc), Status::BadArgument);
  EXPECT_EQ(c2->Tune(&atsc, sizeof atsc, 64), Status::Ok);
}

TEST_F(Tda18271C2Test, LostCalibrationRunsTheWholeInitialisationBeforeTheChannel) {
  fakeDemod.bandwidth = 8;
  CTda18271C2Module* c2 = MakeC2();
  ASSERT_NE(c2, nullptr);
  ASSERT_EQ(TuneDvbt(c2, 474'000'000, 8), Status::Ok);
  const size_t calibrations = tunerChip->Calibrations().size();
  tunerChip->ClearLog();
  tunerChip->SetCalibrated(false);
  ASSERT_EQ(TuneDvbt(c2, 506'000'000, 8), Status::Ok);
  auto writes = TunerWrites();
  ASSERT_GE(writes.size(), 2u);
  EXPECT_EQ(writes[0], (std::vector<uint8_t>{0x06, writes[0][1]}));  // the IF level
  EXPECT_EQ(writes[1][0], 0x01);                                     // then the whole image again
  EXPECT_EQ(writes[1].size(), 39u);
  EXPECT_TRUE(tunerChip->Calibrated());
  EXPECT_EQ(tunerChip->Calibrations().size(), 2 * calibrations);
  // The standard survived and the channel is there.
  EXPECT_EQ(c2->CurrentStandard(), kStdDvbt8);
  EXPECT_NEAR(double(*tunerChip->LocalOscillator()), 510'300'000.0, 2'000.0);
}

TEST_F(Tda18271C2Test, FailedInitialisationKeepsTheIfSettings) {
  SetParameter("TDA18271_DVBT_IF_FREQ_6M", 3'300'000);
  SetParameter("TDA18271_DVBT_IF_FREQ_8M", 4'500'000);
  // A write of the initialisation fails: the construction stops, the IF
  // settings are read all the same.
  i2c->FailNth(3, Status::I2cWriteFailure);
  CTda18271C2Module* c2 = MakeC2();
  ASSERT_NE(c2, nullptr);
  EXPECT_NE(c2->ConstructionStatus(), Status::Ok);
  EXPECT_FALSE(c2->WorkerRunning());
  uint32_t hz = 0;
  ASSERT_EQ(c2->GetDvbtIfFrequency(&hz), Status::Ok);
  EXPECT_EQ(hz, 3'300'000u);
  fakeDemod.bandwidth = 8;
  ASSERT_EQ(TuneDvbt(c2, 474'000'000, 8), Status::Ok);
  EXPECT_EQ(c2->IfFrequency(), 4'500'000u);
}

// A range search whose end lies near the top of the 32-bit frequency word
// ends after its last step instead of wrapping back to the bottom of the
// band (the caller's word is also the search's cancel flag).
TEST_F(Tda18271C2Test, SearchEndingNearTwoToTheThirtyTwoEnds) {
  CTda18271C2Module* c2 = MakeC2();
  ASSERT_NE(c2, nullptr);
  volatile int32_t cancel = 0;
  CSearchWatchdog watchdog(services, &cancel, 10'000);
  ASSERT_TRUE(watchdog.Armed());
  AnalogSearchRequest r{0xFFFFFFFFu - 2'500'000, 0xFFFFFFFFu, 0, KsStandard::PalG, 0};
  tunerChip->ClearLog();
  const uint64_t before = NowMs();
  EXPECT_EQ(c2->SearchAnalog(&r, sizeof r, kFrontEndAnalogTv, const_cast<int32_t*>(&cancel)), Status::Ok);
  EXPECT_FALSE(watchdog.Fired());
  EXPECT_LT(NowMs() - before, 2'000u);
  // Three steps, each at a frequency of the range.
  size_t programmings = 0;
  for (const auto& t : tunerChip->WritesTo(Model::kTm)) programmings += t.bytes.size() == 15;
  EXPECT_EQ(programmings, 3u);
  EXPECT_GE(c2->RfFrequency(), r.startHz);
}

TEST_F(Tda18271C2Test, AWorkerWhoseThreadWillNotEndIsLeftToItWithTheChipLock) {
  CTda18271C2Module* c2 = MakeC2();
  ASSERT_NE(c2, nullptr);
  ASSERT_TRUE(c2->WorkerRunning());
  CAftWorker* worker = &c2->Worker();
  CChipLock* lock = c2->ChipLock();
  // Held elsewhere, the chip lock keeps the worker inside the start state's
  // entry for longer than the module waits for it to stop.
  lock->Acquire();
  ASSERT_EQ(worker->Request(CAftWorker::kStart), Status::Ok);
  RunFor(100);
  ForgetTuner();
  EXPECT_TRUE(worker->Running());
  EXPECT_EQ(TraceLines("fine-tuning thread did not end"), 1u);
  // Let go, the worker touches nothing of the gone module and its thread ends.
  lock->Release();
  RunFor(100);
  EXPECT_FALSE(worker->Running());
  EXPECT_EQ(worker->LastEntryStatus(), Status::NotInitialised);
  delete worker;
  delete lock;
}

// The module stops its fine-tuning worker before it frees what the worker's
// register writes use: a module going away while the worker opens the gate
// for its AGC freeze write lets that write finish on the module's gate and
// delay object, the gate given its settling time before the write.
TEST_F(Tda18271C2Test, TeardownDuringTheWorkersFreezeWriteLetsTheWriteFinish) {
  auto* c2 =
      dynamic_cast<CTda18271C2Module*>(MakeTuner(&scriptedAfe, &fakeDemod, kTda18271GateAnalogFrontEnd));
  ASSERT_NE(c2, nullptr);
  ASSERT_TRUE(c2->WorkerRunning());
  AnalogTuneRequest r{175'250'000, 0, KsStandard::PalB, 0};
  ASSERT_EQ(c2->Tune(&r, sizeof r, kFrontEndAnalogTv), Status::Ok);
  // The worker's next gate opening is the freeze write's, half a second on;
  // the analog front end takes 3 ms over it, and the module goes meanwhile.
  const size_t writes = tunerChip->WriteCount(Model::kEb12);
  volatile bool inGate = false;
  uint64_t gateOpened = 0;
  scriptedAfe.onCall = [&](const std::string& call) {
    if (call != "SetI2cGate" || gateOpened != 0) return;
    gateOpened = NowMs();
    inGate = true;
    RunFor(3);
  };
  for (int ms = 0; ms < 2'000 && !inGate; ++ms) RunFor(1);
  ASSERT_TRUE(inGate);
  const size_t gates = scriptedAfe.Count("SetI2cGate");
  ForgetTuner();
  scriptedAfe.onCall = nullptr;
  ASSERT_EQ(tunerChip->WriteCount(Model::kEb12), writes + 1);
  EXPECT_EQ(scriptedAfe.Count("SetI2cGate"), gates + 1);  // and the gate closed again
  uint64_t written = 0;
  for (const auto& t : tunerChip->Log())
    if (!t.read && t.reg == Model::kEb12) written = t.at / 1'000'000;
  EXPECT_GE(written, gateOpened + 3 + 5);
}

TEST_F(Tda18271C2Test, ModeCapsAndPowerStates) {
  CTda18271C2Module* c2 = MakeC2();
  ASSERT_NE(c2, nullptr);
  TunerModeCaps caps{};
  ASSERT_EQ(c2->GetModeCaps(kFrontEndFm, sizeof caps, &caps), Status::Ok);
  EXPECT_EQ(caps.minFrequencyHz, 87'500'000u);
  AnalogTuneRequest japan{175'250'000, 0, KsStandard::NtscMJ, 0};
  ASSERT_EQ(c2->Tune(&japan, sizeof japan, kFrontEndAnalogTv), Status::Ok);
  ASSERT_EQ(c2->GetModeCaps(kFrontEndFm, sizeof caps, &caps), Status::Ok);
  EXPECT_EQ(caps.minFrequencyHz, 76'000'000u);
  EXPECT_EQ(caps.maxFrequencyHz, 90'000'000u);
  // Power down the analog side while the digital one is in use: the tuner
  // stays awake.
  ASSERT_EQ(c2->SetPowerState(3, kPowerRequesterAnalog), Status::Ok);
  EXPECT_EQ(tunerChip->Reg(Model::kEp3) & 0xE0, 0);
  ASSERT_EQ(c2->SetPowerState(3, kPowerRequesterDigital), Status::Ok);
  EXPECT_EQ(tunerChip->Reg(Model::kEp3) & 0xE0, 0xE0);
  EXPECT_TRUE(tunerChip->Standby());
  // A power-up repeats the tune of its side only while it is current: the
  // power-down cleared it, the next tune programs the channel.
  tunerChip->ClearLog();
  ASSERT_EQ(c2->SetPowerState(0, kPowerRequesterAnalog), Status::Ok);
  EXPECT_EQ(c2->CurrentKind(), -1);
  EXPECT_EQ(Programmings(), 0u);
  ASSERT_EQ(c2->Tune(&japan, sizeof japan, kFrontEndAnalogTv), Status::Ok);
  tunerChip->ClearLog();
  ASSERT_EQ(c2->SetPowerState(0, kPowerRequesterAnalog), Status::Ok);
  EXPECT_EQ(c2->CurrentKind(), int32_t(kFrontEndAnalogTv));
  EXPECT_EQ(Programmings(), 1u);
  EXPECT_FALSE(tunerChip->Standby());
  // The other side's tune is left alone.
  ASSERT_EQ(TuneDvbt(c2, 474'000'000, 8), Status::Ok);
  tunerChip->ClearLog();
  ASSERT_EQ(c2->SetPowerState(0, kPowerRequesterAnalog), Status::Ok);
  EXPECT_EQ(c2->CurrentKind(), int32_t(kFrontEndDvbt));
  EXPECT_EQ(Programmings(), 0u);
}

// A power-up whose tuner initialisation fails still powers the demodulator
// and takes the side into use; with no tune of its side to repeat it answers
// the initialisation's status.
TEST_F(Tda18271C2Test, PowerUpGoesOnAfterAFailedInitialisationAndAnswersIt) {
  i2c->FailNth(3, Status::I2cWriteFailure);
  CTda18271C2Module* c2 = MakeC2();
  ASSERT_NE(c2, nullptr);
  ASSERT_NE(c2->ConstructionStatus(), Status::Ok);
  ASSERT_EQ(c2->UsageFlags(), 0u);
  ASSERT_EQ(TuneDvbt(c2, 474'000'000, 8), Status::Ok);
  fakeDemod.calls.clear();
  tunerChip->SetAddressNack(true);
  EXPECT_EQ(c2->SetPowerState(0, kPowerRequesterAnalog), Status::I2cWriteFailure);
  tunerChip->SetAddressNack(false);
  EXPECT_EQ(fakeDemod.Count("Initialize"), 1u);
  EXPECT_EQ(c2->UsageFlags(), 1u);
  EXPECT_EQ(c2->CurrentKind(), int32_t(kFrontEndDvbt));
}

// With no tune to repeat (none yet, or its side powered down since) the
// power-up answers the tuner's initialisation: a chip that could not be
// initialised is not reported powered up.
TEST_F(Tda18271C2Test, PowerUpWithNoTuneToRepeatAnswersAFailedInitialisation) {
  CTda18271C2Module* c2 = MakeC2();
  ASSERT_NE(c2, nullptr);
  ASSERT_EQ(c2->ConstructionStatus(), Status::Ok);
  ASSERT_EQ(c2->CurrentKind(), -1);
  tunerChip->SetAddressNack(true);
  EXPECT_EQ(c2->SetPowerState(0, kPowerRequesterDevice), Status::I2cWriteFailure);
  tunerChip->SetAddressNack(false);
  ASSERT_EQ(c2->SetPowerState(0, kPowerRequesterDevice), Status::Ok);
  ASSERT_EQ(TuneDvbt(c2, 474'000'000, 8), Status::Ok);
  ASSERT_EQ(c2->SetPowerState(3, kPowerRequesterDevice), Status::Ok);
  ASSERT_EQ(c2->CurrentKind(), -1);
  tunerChip->SetAddressNack(true);
  EXPECT_EQ(c2->SetPowerState(0, kPowerRequesterDigital), Status::I2cWriteFailure);
  tunerChip->SetAddressNack(false);
}

// An offset search moves the frequency of the request it was given, through
// Tune as through TuneDvbt: the caller's tuning state then says where the
// multiplex lies, and its next tune goes there. The kept request keeps the
// frequency asked for.
TEST_F(Tda18271C2Test, TheOffsetSearchMovesTheCallersRequest) {
  SetParameter("EnableAutoOffset", 1);
  CTda18271C2Module* c2 = MakeC2();
  ASSERT_NE(c2, nullptr);
  fakeDemod.bandwidth = 8;
  fakeDemod.locked = 0;
  fakeDemod.offsetCode = kOffsetPlus333;
  DvbtTuneRequest r{};
  r.frequency = 474'000'000;
  r.frequencyMultiplier = 1'000'000;
  r.bandwidth = 8;
  ASSERT_EQ(c2->Tune(&r, sizeof r, kFrontEndDvbt), Status::Ok);
  EXPECT_EQ(r.frequency, 474'333'000u);
  EXPECT_EQ(c2->RfFrequency(), 474'333'000u);
  EXPECT_EQ(c2->KeptDvbt().frequency, 474'000'000u);
  EXPECT_EQ(fakeDemod.Count("StartAcquisition"), 2u);
  r.frequency = 474'000'000;
  ASSERT_EQ(c2->TuneDvbt(&r), Status::Ok);
  EXPECT_EQ(r.frequency, 474'333'000u);
  EXPECT_EQ(c2->KeptDvbt().frequency, 474'000'000u);
  // Locked where the search left it: the same request tunes there at once.
  fakeDemod.locked = 1;
  fakeDemod.calls.clear();
  ASSERT_EQ(c2->Tune(&r, sizeof r, kFrontEndDvbt), Status::Ok);
  EXPECT_EQ(c2->RfFrequency(), 474'333'000u);
  EXPECT_EQ(fakeDemod.Count("StartAcquisition"), 1u);
}

// A failed FM tune gives back the sound it muted, whichever step failed: a
// failed standard and a failed channel answer 17, a failed IF-level write
// its own status. A failed analog TV tune gives back picture and sound the
// same way.
TEST_F(Tda18271C2Test, AFailedFmOrAnalogTuneGivesPictureAndSoundBack) {
  SetParameter("TDA18271_Freeze_AGC", 0);  // no worker writes to the tuner
  struct Case {
    const char* what;
    uint32_t kind;
    bool tunedBefore;  // the standard is already the one of the tune
    uint32_t failNth;  // 0: the tuner answers nothing
    DrvStatus status;
  };
  const Case cases[] = {
      {"FM standard", kFrontEndFm, false, 0, Status::NotInitialised},
      {"FM IF level", kFrontEndFm, true, 0, Status::I2cWriteFailure},
      {"FM channel", kFrontEndFm, true, 2, Status::NotInitialised},
      {"TV IF level", kFrontEndAnalogTv, true, 0, Status::I2cWriteFailure},
      {"TV channel", kFrontEndAnalogTv, true, 2, Status::NotInitialised},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CTda18271C2Module* c2 = MakeC2();
    ASSERT_NE(c2, nullptr);
    AnalogTuneRequest r{c.kind == kFrontEndFm ? 100'000'000u : 175'250'000u, 0, KsStandard::PalB, 0};
    if (c.tunedBefore) {
      ASSERT_EQ(c2->Tune(&r, sizeof r, c.kind), Status::Ok);
      RunFor(200);
    }
    tables.calls.clear();
    if (c.failNth != 0) {
      i2c->FailNth(c.failNth, Status::I2cReadFailure);
    } else {
      tunerChip->SetAddressNack(true);
    }
    EXPECT_EQ(c2->Tune(&r, sizeof r, c.kind), c.status);
    tunerChip->SetAddressNack(false);
    i2c->FailNth(0, 0);
    EXPECT_EQ(tables.LastCall("Audio.SetMute"), "Audio.SetMute 0 64");
    if (c.kind == kFrontEndAnalogTv) {
      EXPECT_EQ(tables.LastCall("Video.Blank"), "Video.Blank 0 64");
    }
    EXPECT_GE(tables.Count("Audio.SetMute 1 64"), 1u);
  }
}

// Inputs the module cannot serve are refused before they are used: a
// demodulator information buffer too small for its answer, a digital tune
// without a demodulator, a register range that wraps. A range of no
// registers writes just the sub-address.
TEST_F(Tda18271C2Test, ShortBuffersMissingChipsAndWrappingRangesAreRefused) {
  CTda18271C2Module* c2 = MakeC2();
  ASSERT_NE(c2, nullptr);
  uint8_t small[2] = {0xAA, 0xAA};
  EXPECT_EQ(c2->GetDemodInfo(kDemodInfoModulation, small, sizeof small), Status::BadArgument);
  EXPECT_EQ(small[0], 0xAA);
  EXPECT_EQ(c2->WriteRegisterRange(0xFFFFFFFFu, 2), Status::BadArgument);
  tunerChip->ClearLog();
  EXPECT_EQ(c2->WriteRegisterRange(39, 0), Status::Ok);
  EXPECT_EQ(c2->WriteRegisterRange(40, 0), Status::BadArgument);
  auto* analogOnly = dynamic_cast<CTda18271C2Module*>(MakeTuner(&scriptedAfe, nullptr));
  ASSERT_NE(analogOnly, nullptr);
  AtscTuneRequest atsc{57'000'000, 23};
  EXPECT_EQ(analogOnly->Tune(&atsc, sizeof atsc, kFrontEndAtsc), Status::NullPointer);
  DvbcTuneRequest cable{474'000'000, 3, 0, 0, 0, 0, 6'900'000, 0};
  EXPECT_EQ(analogOnly->Tune(&cable, sizeof cable, kFrontEndDvbc), Status::NullPointer);
}

}  // namespace

namespace {

class Tda18271NeverLocks : public Tda18271Bench {};

TEST_F(Tda18271NeverLocks, DvbcPollsFifteenTimesAndAtscSettlesOnce) {
  auto* c2 = dynamic_cast<CTda18271C2Module*>(MakeTuner(&scriptedAfe, &fakeDemod));
  ASSERT_NE(c2, nullptr);
  fakeDemod.locked = 0;
  DvbcTuneRequest cable{474'000'000, 3, 0, 0, 0, 0, 6'900'000, 0};
  uint64_t before = NowMs();
  // The tune reports the last poll's status; the lock is the caller's query.
  ASSERT_EQ(c2->Tune(&cable, sizeof cable, kFrontEndDvbc), Status::Ok);
  uint64_t took = NowMs() - before;
  EXPECT_GE(took, 15u * 50u);
  EXPECT_LT(took, 15u * 50u + 200u);
  EXPECT_EQ(fakeDemod.Count("GetSignal"), 15u);
  EXPECT_EQ(c2->CurrentStandard(), kStdDvbc);
  AtscTuneRequest atsc{575'000'000, 23};
  before = NowMs();
  ASSERT_EQ(c2->Tune(&atsc, sizeof atsc, kFrontEndAtsc), Status::Ok);
  took = NowMs() - before;
  EXPECT_GE(took, 300u);
  EXPECT_LT(took, 300u + 200u);
  int32_t locked = -1;
  ASSERT_EQ(c2->GetDemodSignal(1, kSignalLocked, &locked), Status::Ok);
  EXPECT_EQ(locked, 0);
}

}  // namespace
