#include "driver/frontend/tda18271_c1.h"

#include <gtest/gtest.h>

#include "driver/frontend/testing/tda18271_bench.h"
#include "platform/kernel/ke.h"

namespace {

using Model = sim::Tda18271Model;

// A write to the tuner as the chip saw it: when, the first register, bytes.
struct TunerWrite {
  sim::SimTime at;
  uint8_t reg;
  std::vector<uint8_t> bytes;
};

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

// A digital standard is programmed with IF level 1 in EP4 bits 4-2; the tune
// then writes its own level with the channel (DVB-T: the DigitalIFLevel
// setting; ATSC: 7). An analog standard carries the level in use.
TEST_F(Tda18271C1Test, DigitalStandardsStartAtIfLevelOne) {
  SetParameter("TDA18271_DigitalIFLevel", 5);
  CTda18271C1Module* c1 = MakeC1(true);
  ASSERT_NE(c1, nullptr);
  auto ifLevel = [](uint8_t ep4) { return (ep4 >> 2) & 7; };
  // EP4 as the standard's EP3-EP4 write and as the last write that holds it.
  auto standardAndLast = [&] {
    int standard = -1, last = -1;
    for (const auto& w : TunerWrites()) {
      if (w[0] > Model::kEp4 || w[0] + w.size() - 1 <= Model::kEp4) continue;
      const int ep4 = w[1 + Model::kEp4 - w[0]];
      if (standard < 0 && w[0] == Model::kEp3 && w.size() == 3) standard = ep4;
      last = ep4;
    }
    return std::pair<int, int>{standard < 0 ? -1 : ifLevel(uint8_t(standard)),
                               last < 0 ? -1 : ifLevel(uint8_t(last))};
  };
  fakeDemod.bandwidth = 8;
  tunerChip->ClearLog();
  DvbtTuneRequest dvbt{474'000'000, 1'000'000, 8, 0, 0, 0, 0, 0, 0, 0, 0};
  ASSERT_EQ(c1->Tune(&dvbt, sizeof dvbt, kFrontEndDvbt), Status::Ok);
  EXPECT_EQ(standardAndLast(), (std::pair<int, int>{1, 5}));
  fakeDemod.ifHint = 1;
  tunerChip->ClearLog();
  AtscTuneRequest vsb{573'000'000, 23};
  ASSERT_EQ(c1->Tune(&vsb, sizeof vsb, kFrontEndAtsc), Status::Ok);
  EXPECT_EQ(standardAndLast(), (std::pair<int, int>{1, 7}));
  // Back to analog: its standard goes out with the level last in use (7),
  // then the analog level (2) with the channel.
  scriptedAfe.level = 64;
  tunerChip->ClearLog();
  AnalogTuneRequest tv{175'250'000, 0, KsStandard::PalB, 0};
  ASSERT_EQ(c1->Tune(&tv, sizeof tv, kFrontEndAnalogTv), Status::Ok);
  EXPECT_EQ(standardAndLast(), (std::pair<int, int>{7, 2}));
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
  // After the channel programming: the step doubles in the first round, then
  // every round raises the IF level by one and writes EP4, at 7 as well.
  std::vector<std::vector<uint8_t>> writes = TunerWrites();
  auto block = std::find_if(writes.rbegin(), writes.rend(),
                            [](const std::vector<uint8_t>& w) { return w[0] == 0x01 && w.size() == 16; });
  ASSERT_NE(block, writes.rend());
  std::vector<uint8_t> levels;
  for (auto w = block.base(); w != writes.end(); ++w) {
    ASSERT_EQ((*w)[0], Model::kEp4);
    levels.push_back(((*w)[1] >> 2) & 7);
  }
  EXPECT_EQ(levels, (std::vector<uint8_t>{3, 4, 5, 6, 7, 7, 7, 7, 7}));
  EXPECT_EQ(tables.Count("Video.Blank 0 64"), 1u);
  EXPECT_EQ(tables.Count("Audio.SetMute 0 64"), 1u);
}

// The fine tune's lock wait ends 10 ms after the third lock in a row; the
// level is then read every 10 ms until two readings agree, at most ten times,
// and the tenth reading is the last thing the round waits for.
TEST_F(Tda18271C1Test, FineTuneWaitsAfterTheLockAndReadsTheLevelEveryTenMilliseconds) {
  CTda18271C1Module* c1 = MakeC1(true);
  ASSERT_NE(c1, nullptr);
  scriptedAfe.lock = 1;
  // Ten readings that never agree, the last above 5: one round.
  scriptedAfe.readLevels = {10, 20, 30, 40, 50, 60, 70, 80, 90, 100};
  std::vector<std::pair<std::string, uint64_t>> calls;
  scriptedAfe.onCall = [&](const std::string& name) {
    if (name == "GetLock" || name == "ReadLevel" || name == "SetMux") calls.push_back({name, NowMs()});
  };
  AnalogTuneRequest r{175'250'000, 0, KsStandard::PalB, 0};
  ASSERT_EQ(c1->Tune(&r, sizeof r, kFrontEndAnalogTv), Status::Ok);
  scriptedAfe.onCall = nullptr;
  // The lock, ten level readings, the mux, and the closing level reading.
  ASSERT_EQ(calls.size(), 3u + 10u + 1u + 1u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(calls[i].first, "GetLock");
  EXPECT_EQ(calls[3].first, "ReadLevel");
  EXPECT_EQ(calls[3].second - calls[2].second, 10u);
  for (size_t i = 4; i < 13; ++i) {
    EXPECT_EQ(calls[i].first, "ReadLevel");
    EXPECT_EQ(calls[i].second - calls[i - 1].second, 10u) << i;
  }
  EXPECT_EQ(calls[13].first, "SetMux");
  EXPECT_EQ(calls[13].second, calls[12].second);
}

// The fine tune's closing SECAM step (1, 50 ms, back) comes for a request
// with any SECAM standard bit, whatever else it has.
TEST_F(Tda18271C1Test, AnySecamBitGivesTheClosingSecamStep) {
  CTda18271C1Module* c1 = MakeC1(true);
  ASSERT_NE(c1, nullptr);
  scriptedAfe.lock = 1;
  scriptedAfe.level = 200;  // too high: 16 / 4 = 4, 4 / 4 = 1, done
  struct Case {
    uint32_t standard;
    std::vector<uint32_t> steps;
  };
  for (const Case& c : {Case{KsStandard::SecamD, {4, 1, 1, 1}}, Case{0x101000, {4, 1, 1, 1}},
                        Case{KsStandard::PalB, {4, 1}}}) {
    scriptedAfe.afcSteps.clear();
    AnalogTuneRequest r{175'250'000, 0, c.standard, 0};
    ASSERT_EQ(c1->Tune(&r, sizeof r, kFrontEndAnalogTv), Status::Ok);
    EXPECT_EQ(scriptedAfe.afcSteps, c.steps) << std::hex << c.standard;
  }
}

// The initialisation of an uncalibrated chip: the image from ID on, the AGC
// set-ups, then per band of the image-rejection calibration registers
// 0x05-0x0F, 5 ms, EP1, 5 ms, 0x05-0x0B, 5 ms, EP2, 30 ms; then EP4 and EP1.
TEST_F(Tda18271C1Test, ImageRejectionCalibrationBands) {
  CTda18271C1Module* c1 = MakeC1(false);
  ASSERT_NE(c1, nullptr);
  std::vector<TunerWrite> log;
  for (const auto& t : tunerChip->Log())
    if (!t.read) log.push_back({t.at, uint8_t(t.reg), t.bytes});
  auto first = std::find_if(log.begin(), log.end(),
                            [](const TunerWrite& e) { return e.reg == 0x05 && e.bytes.size() == 11; });
  ASSERT_NE(first, log.end());
  const uint8_t mpd[3] = {0xCD, 0xA9, 0x99};
  const uint8_t ep5[3] = {0x81, 0x82, 0x83};
  for (int band = 0; band < 3; ++band) {
    SCOPED_TRACE(band);
    ASSERT_GE(log.end() - first, 4);
    const TunerWrite* w = &*first;
    EXPECT_EQ(w[0].reg, 0x05);
    ASSERT_EQ(w[0].bytes.size(), 11u);
    EXPECT_EQ(w[0].bytes[0x07 - 0x05], ep5[band]);
    EXPECT_EQ(w[0].bytes[0x0C - 0x05], mpd[band]);
    EXPECT_EQ(w[1].reg, Model::kEp1);
    EXPECT_EQ(w[1].bytes, std::vector<uint8_t>{0xC6});
    EXPECT_EQ(w[1].at - w[0].at, 5 * sim::kMs);
    EXPECT_EQ(w[2].reg, 0x05);
    EXPECT_EQ(w[2].bytes.size(), 7u);
    EXPECT_EQ(w[2].at - w[1].at, 5 * sim::kMs);
    EXPECT_EQ(w[3].reg, Model::kEp2);
    EXPECT_EQ(w[3].bytes, std::vector<uint8_t>{0xDF});
    EXPECT_EQ(w[3].at - w[2].at, 5 * sim::kMs);
    first += 4;
    if (band < 2) {
      EXPECT_EQ(first->at - w[3].at, 30 * sim::kMs);
    }
  }
  EXPECT_EQ(first->reg, Model::kEp4);
  EXPECT_EQ(first->bytes, std::vector<uint8_t>{0x64});
  EXPECT_EQ((first + 1)->reg, Model::kEp1);
  EXPECT_EQ((first + 1)->bytes, std::vector<uint8_t>{0xC6});
}

// The C1 reads all 39 registers where it refreshes 0x00-0x0F: once at
// construction before its initialisation reads them again, and for each
// standby change.
TEST_F(Tda18271C1Test, RefreshesReadAllThirtyNineRegisters) {
  CTda18271C1Module* c1 = MakeC1(true);
  ASSERT_NE(c1, nullptr);
  std::vector<size_t> reads;
  for (const auto& t : tunerChip->Log()) {
    if (!t.read) break;
    reads.push_back(t.bytes.size());
  }
  EXPECT_EQ(reads, (std::vector<size_t>{1, 39, 39}));  // identity, construction, initialisation
  for (bool standby : {true, false}) {
    SCOPED_TRACE(standby);
    tunerChip->ClearLog();
    ASSERT_EQ(standby ? c1->EnterStandby() : c1->LeaveStandby(), Status::Ok);
    ASSERT_EQ(tunerChip->Log().size(), 2u);
    EXPECT_TRUE(tunerChip->Log()[0].read);
    EXPECT_EQ(tunerChip->Log()[0].bytes.size(), 39u);
    EXPECT_EQ(tunerChip->Standby(), standby);
  }
  // A refresh that fails keeps the image and goes on: the writes after it
  // are made and answer for the call.
  for (bool standby : {true, false}) {
    SCOPED_TRACE(standby);
    i2c->FailNth(1, Status::I2cReadFailure);
    EXPECT_EQ(standby ? c1->EnterStandby() : c1->LeaveStandby(), Status::Ok);
    EXPECT_EQ(tunerChip->Standby(), standby);
  }
  tunerChip->ClearLog();
  i2c->FailNth(1, Status::I2cReadFailure);
  EXPECT_EQ(c1->Initialize(), Status::Ok);
  EXPECT_EQ(FullImageWrites(), 0u);             // the image still says calibrated
  EXPECT_EQ(TunerWrites().back().size(), 16u);  // registers 0x01-0x0F
  EXPECT_EQ(c1->CurrentStandard(), kStdAnalogB);
}

// A failed initialisation at construction leaves the IF settings read: a
// later digital tune programs the board's IF, not an unset one.
TEST_F(Tda18271C1Test, FailedInitialisationKeepsTheIfSettings) {
  SetParameter("TDA18271_IF_FREQ", 3'250'000);
  SetParameter("TDA18271_DVBT_IF_FREQ_8M", 4'500'000);
  ReplaceTuner(0x03);
  tunerChip->SetCalibrated(true);
  i2c->FailNth(4, Status::I2cWriteFailure);  // the initialisation's first write
  auto* c1 = dynamic_cast<CTda18271C1Module*>(MakeTuner(&scriptedAfe, &fakeDemod));
  ASSERT_NE(c1, nullptr);
  EXPECT_EQ(c1->ConstructionStatus(), Status::I2cWriteFailure);
  ASSERT_EQ(c1->SetPowerState(0, kPowerRequesterDevice), Status::Ok);
  fakeDemod.ifHint = 1;
  AtscTuneRequest vsb{573'000'000, 23};
  ASSERT_EQ(c1->Tune(&vsb, sizeof vsb, kFrontEndAtsc), Status::Ok);
  EXPECT_EQ(c1->IfFrequency(), 3'250'000u);
  fakeDemod.bandwidth = 8;
  DvbtTuneRequest dvbt{474'000'000, 1'000'000, 8, 0, 0, 0, 0, 0, 0, 0, 0};
  ASSERT_EQ(c1->Tune(&dvbt, sizeof dvbt, kFrontEndDvbt), Status::Ok);
  EXPECT_EQ(c1->IfFrequency(), 4'500'000u);
}

// A failed analog tune gives picture and sound back: a failed IF-level write
// answers its own status, a failed channel 17. A failed FM tune gives the
// sound back whichever step failed (standard or channel: 17).
TEST_F(Tda18271C1Test, AFailedTuneGivesPictureAndSoundBack) {
  struct Case {
    const char* what;
    uint32_t kind;
    uint32_t failNth;  // of the tune's transfers (the standard's three first)
    DrvStatus status;
  };
  const Case cases[] = {
      {"TV IF level", kFrontEndAnalogTv, 4, Status::I2cWriteFailure},
      {"TV channel", kFrontEndAnalogTv, 5, Status::NotInitialised},
      {"FM standard", kFrontEndFm, 1, Status::NotInitialised},
      {"FM channel", kFrontEndFm, 4, Status::NotInitialised},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CTda18271C1Module* c1 = MakeC1(true);
    ASSERT_NE(c1, nullptr);
    AnalogTuneRequest r{c.kind == kFrontEndFm ? 100'000'000u : 175'250'000u, 0, KsStandard::PalB, 0};
    // The standard is the tune's already: the first writes are its own.
    ASSERT_EQ(c1->Tune(&r, sizeof r, c.kind), Status::Ok);
    tables.calls.clear();
    i2c->FailNth(c.failNth, Status::I2cWriteFailure);
    EXPECT_EQ(c1->Tune(&r, sizeof r, c.kind), c.status);
    i2c->FailNth(0, 0);
    EXPECT_EQ(tables.LastCall("Audio.SetMute"), "Audio.SetMute 0 64");
    if (c.kind == kFrontEndAnalogTv) {
      EXPECT_EQ(tables.LastCall("Video.Blank"), "Video.Blank 0 64");
    }
  }
}

// With EnableAutoOffset a DVB-T tune without lock moves to where the
// demodulator's offset search puts the multiplex and acquires once more. The
// caller's request is moved with it, so its next tune goes there; the kept
// request keeps the frequency asked for.
TEST_F(Tda18271C1Test, TheOffsetSearchRetunesAnUnlockedDvbtChannel) {
  SetParameter("EnableAutoOffset", 1);
  CTda18271C1Module* c1 = MakeC1(true);
  ASSERT_NE(c1, nullptr);
  fakeDemod.bandwidth = 8;
  fakeDemod.locked = 0;
  fakeDemod.offsetCode = kOffsetPlus333;
  DvbtTuneRequest r{474'000'000, 1'000'000, 8, 0, 0, 0, 0, 0, 0, 0, 0};
  ASSERT_EQ(c1->Tune(&r, sizeof r, kFrontEndDvbt), Status::Ok);
  EXPECT_EQ(r.frequency, 474'333'000u);
  EXPECT_EQ(c1->RfFrequency(), 474'333'000u);
  EXPECT_EQ(c1->KeptDvbt().frequency, 474'000'000u);
  EXPECT_EQ(fakeDemod.Count("StartAcquisition"), 2u);
  EXPECT_EQ(fakeDemod.Count("SetAutoOffset 0"), 1u);
  // Locked at once where the search left the request: one acquisition.
  fakeDemod.calls.clear();
  fakeDemod.locked = 1;
  ASSERT_EQ(c1->Tune(&r, sizeof r, kFrontEndDvbt), Status::Ok);
  EXPECT_EQ(c1->RfFrequency(), 474'333'000u);
  EXPECT_EQ(r.frequency, 474'333'000u);
  EXPECT_EQ(fakeDemod.Count("StartAcquisition"), 1u);
}

// Power-up repeats the tune still current; a power-down has cleared it, and
// the next tune programs the channel.
TEST_F(Tda18271C1Test, PowerUpRepeatsOnlyTheCurrentTune) {
  CTda18271C1Module* c1 = MakeC1(true);
  ASSERT_NE(c1, nullptr);
  fakeDemod.bandwidth = 8;
  DvbtTuneRequest r{474'000'000, 1'000'000, 8, 0, 0, 0, 0, 0, 0, 0, 0};
  ASSERT_EQ(c1->Tune(&r, sizeof r, kFrontEndDvbt), Status::Ok);
  fakeDemod.calls.clear();
  ASSERT_EQ(c1->SetPowerState(0, kPowerRequesterDevice), Status::Ok);
  EXPECT_EQ(fakeDemod.Count("StartAcquisition"), 1u);
  EXPECT_EQ(c1->CurrentKind(), int32_t(kFrontEndDvbt));
  ASSERT_EQ(c1->SetPowerState(3, kPowerRequesterDigital), Status::Ok);
  EXPECT_EQ(c1->CurrentKind(), -1);
  fakeDemod.calls.clear();
  ASSERT_EQ(c1->SetPowerState(0, kPowerRequesterDigital), Status::Ok);
  EXPECT_EQ(fakeDemod.Count("StartAcquisition"), 0u);
  EXPECT_EQ(c1->CurrentKind(), -1);
}

// Three seconds after the last analog tune the timer's DPC switches the
// decoder's VBI block off, once; a tune in between replaces the timer, and a
// timer that runs out while an analog tune is under way does nothing.
class Tda18271C1TimerTest : public Tda18271C1Test, public ::testing::WithParamInterface<uint64_t> {
 protected:
  KernelWorldOptions WorldOptions() const override {
    KernelWorldOptions options = Tda18271C1Test::WorldOptions();
    options.seed = GetParam();
    return options;
  }
};

TEST_P(Tda18271C1TimerTest, DecoderCallComesOnceFromTheTimerAfterTheLastTune) {
  SCOPED_TRACE("schedule seed " + std::to_string(GetParam()));
  CTda18271C1Module* c1 = MakeC1(true);
  ASSERT_NE(c1, nullptr);
  std::vector<KIRQL> irqls;
  tables.onCall = [&](const std::string& entry) {
    if (entry == "Video.AccessSetting") irqls.push_back(KeGetCurrentIrql());
  };
  const std::string off = "Video.AccessSetting 1 10 0";
  AnalogTuneRequest r{175'250'000, 0, KsStandard::PalB, 0};
  ASSERT_EQ(c1->Tune(&r, sizeof r, kFrontEndAnalogTv), Status::Ok);
  EXPECT_TRUE(c1->AnalogTimerArmed());
  RunFor(2'000);
  EXPECT_EQ(tables.Count(off), 0u);
  ASSERT_EQ(c1->Tune(&r, sizeof r, kFrontEndAnalogTv), Status::Ok);  // a new timer
  RunFor(2'000);
  EXPECT_EQ(tables.Count(off), 0u);
  RunFor(1'500);
  EXPECT_EQ(tables.Count(off), 1u);
  ASSERT_FALSE(irqls.empty());
  EXPECT_EQ(irqls.back(), DISPATCH_LEVEL);  // the timer's own DPC
  RunFor(5'000);
  EXPECT_EQ(tables.Count(off), 1u);  // one-shot
  // A tune whose fine tuning outlasts its own timer: the timer finds the
  // tune under way and leaves the decoder alone.
  bool slow = true;
  scriptedAfe.onReadLevel = [&] {
    if (slow) {
      slow = false;
      RunFor(3'500);
    }
  };
  ASSERT_EQ(c1->Tune(&r, sizeof r, kFrontEndAnalogTv), Status::Ok);
  scriptedAfe.onReadLevel = nullptr;
  RunFor(4'000);
  EXPECT_EQ(tables.Count(off), 1u);
  // The module's end while a timer is due.
  const uint64_t armed = NowMs();
  ASSERT_EQ(c1->Tune(&r, sizeof r, kFrontEndAnalogTv), Status::Ok);
  RunFor(int64_t(armed + 2'990 - NowMs()));
  ForgetTuner();
  RunFor(100);
  EXPECT_EQ(tables.Count(off), 1u);
}

INSTANTIATE_TEST_SUITE_P(Seeds, Tda18271C1TimerTest, ::testing::Range<uint64_t>(1, 26));

}  // namespace
