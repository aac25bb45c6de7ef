/*
 * Drives CDemod3304 against the bench's simulated 3304 chip (`demod3304`), which keeps registers,
 * a write log, a soft-reset count and simulated time. Helpers load SNR figures into the model's
 * registers and read answers back through GetSignal, so each figure is traced through the driver's
 * divisor, level thresholds and percentage. The tests cover the modulation set-ups and their
 * timing, property 5, settings and defaults, the flag gate, lock on simulated broadcasts and the
 * object without a context. Each test must call Make first, since `demod` stays null until then.
 */
#include "driver/frontend/demod3304.h"

#include <gtest/gtest.h>

#include "driver/frontend/testing/demod_bench.h"

namespace {

using Demod3304Sim = sim::Demod3304Model;
using WriteList = std::vector<FrontEndRig::RegisterWrite>;

class Demod3304Test : public DemodBench {
 protected:
  // Stores the bench's new object in `demod`, which Signal and every test use.
  CDemod3304* Make() { return demod = Make3304(); }
  WriteList WritesOf() const { return RegisterWrites(*demod3304); }
  // Presets 0xDEAD so a path that leaves `out` unwritten fails the comparison; flag 1 is the only
  // flag the driver answers.
  uint32_t Signal(uint32_t which, uint32_t flag = 1) {
    uint32_t out = 0xDEAD;
    EXPECT_EQ(demod->GetSignal(flag, which, &out), Status::Ok);
    return out;
  }
  void SetVsbFigure(uint32_t v) {
    demod3304->SetReg(Demod3304Sim::kMode, Demod3304Sim::kModeVsb);
    // The 8VSB figure is 19 bits: bits 16-18 go in the low three bits of the first register. For v
    // = 0x7FFFF the three registers hold 0xFF, 0xFF, 0xFF, and the 0xF8 fill checks that the
    // driver masks bits 3-7 away.
    demod3304->SetReg(Demod3304Sim::kVsbSnr0, uint8_t(0xF8 | (v >> 16)));  // bits 3-7 are not the figure's
    demod3304->SetReg(Demod3304Sim::kVsbSnr1, uint8_t(v >> 8));
    demod3304->SetReg(Demod3304Sim::kVsbSnr2, uint8_t(v));
  }
  void SetQamFigure(uint8_t mode, uint32_t raw) {
    demod3304->SetReg(Demod3304Sim::kMode, mode);
    // The QAM figure is 16 bits, split high then low.
    demod3304->SetReg(Demod3304Sim::kQamSnrHigh, uint8_t(raw >> 8));
    demod3304->SetReg(Demod3304Sim::kQamSnrLow, uint8_t(raw));
  }

  CDemod3304* demod = nullptr;
};

// Every preset is 0xFF except 0x030D, so the expected values show which bits each
// read-modify-write clears or sets, e.g. 0x0112 ends as 0xF7 with only bit 3 cleared.
TEST_F(Demod3304Test, ModulationThreeAndElevenSelectQamEverythingElse8Vsb) {
  // Values whose other bits the read-modify-writes keep.
  for (auto [reg, value] : WriteList{
           {0x0112, 0xFF}, {0x0113, 0xFF}, {0x0114, 0xFF}, {0x0116, 0xFF}, {0x0214, 0xFF}, {0x030D, 0x01}})
    demod3304->SetReg(reg, value);
  Make();
  const WriteList vsb = {{0x0000, 0x03},
                         {0x000D, 130},
                         {0x000E, 0x02},
                         {0x0012, 0x32},
                         {0x0013, 0xC4},
                         {0x0112, 0xF7},
                         {0x0113, 0xFD},
                         {0x0114, 0xFE},
                         {0x0115, 0xFF},
                         {0x0116, 0xFC},
                         {0x0214, 0xF7},
                         {0x0424, 0x8D},
                         {0x0427, 0x12},
                         {0x0428, 0x4F},
                         {0x0308, 0x80},
                         {0x0309, 0x00},
                         {0x030D, 0x15},
                         {0x030E, 0x4C},
                         {0x0314, 0xE1},
                         // The set-up's soft reset, then SetModulation's own, then the IF set.
                         {0x0002, 0x00},
                         {0x0002, 0x01},
                         {0x0002, 0x00},
                         {0x0002, 0x01},
                         {0x0106, 254},
                         {0x0107, 235},
                         {0x0108, 232},
                         {0x0109, 30}};
  // The two QAM set-ups differ only in the mode byte at 0x0000 and in 0x0013 (0x80 for 256-QAM).
  auto qam = [](bool q256) {
    return WriteList{{0x0000, uint8_t(q256 ? 0x01 : 0x00)},
                     {0x0012, 0x2A},
                     {0x0013, uint8_t(q256 ? 0x80 : 0x00)},
                     {0x000D, 130},
                     {0x0314, 0xE3},
                     {0x030E, 0x4C},
                     {0x0308, 0x66},
                     {0x0309, 0x66},
                     {0x030A, 0x08},
                     {0x030B, 0x9B},
                     {0x030D, 0x15},
                     {0x0002, 0x00},
                     {0x0002, 0x01},
                     {0x0002, 0x00},
                     {0x0002, 0x01},
                     {0x0106, 201},
                     {0x0107, 61},
                     {0x0108, 217},
                     {0x0109, 127}};
  };
  struct Case {
    uint32_t modulation;
    uint32_t mode;
  };
  // Only 3 and 11 select QAM; 23, 0, 1, 20 and the largest value all fall back to 8VSB (mode 3).
  for (Case c :
       {Case{3, 0}, Case{11, 1}, Case{23, 3}, Case{0, 3}, Case{1, 3}, Case{20, 3}, Case{0xFFFFFFFF, 3}}) {
    SCOPED_TRACE(c.modulation);
    demod3304->ClearLog();
    uint64_t start = NowMs();
    ASSERT_EQ(demod->SetModulation(c.modulation), Status::Ok);
    // Each soft reset waits kResetMs (20 ms).
    EXPECT_EQ(NowMs() - start, 2u * 20u);  // two soft resets
    EXPECT_EQ(demod->Mode(), c.mode);
    EXPECT_EQ(demod3304->Mode(), c.mode);
    EXPECT_EQ(WritesOf(), c.mode == 3 ? vsb : qam(c.mode == 1));
  }
  // Seven cases times two resets is 14, so Make itself performed no soft reset.
  EXPECT_EQ(demod3304->SoftResets(), 14u);
}

TEST_F(Demod3304Test, PropertyFiveCarriesTheModulation) {
  Make();
  uint32_t modulation = 11;
  // The first u32 of the data is the BDA modulation; 11 selects 256-QAM.
  EXPECT_EQ(demod->SetProperty(5, &modulation, sizeof modulation), Status::Ok);
  EXPECT_EQ(demod3304->Mode(), Demod3304Sim::kModeQam256);
  demod3304->ClearLog();
  // Another id, null data and a size below four are all ignored without touching the chip, yet
  // still answer 0.
  EXPECT_EQ(demod->SetProperty(14, &modulation, sizeof modulation), Status::Ok);
  EXPECT_EQ(demod->SetProperty(5, nullptr, 4), Status::Ok);
  EXPECT_EQ(demod->SetProperty(5, &modulation, 2), Status::Ok);
  EXPECT_TRUE(demod3304->Log().empty());
  // A chip that does not answer: still 0.
  demod3304->SetAddressNack(true);
  modulation = 23;
  // SetProperty answers 0 even when the bus fails, while SetModulation passes the failure out.
  EXPECT_EQ(demod->SetProperty(5, &modulation, sizeof modulation), Status::Ok);
  EXPECT_EQ(demod->SetModulation(23), Status::I2cWriteFailure);  // the soft reset's failure
  demod3304->SetAddressNack(false);
}

TEST_F(Demod3304Test, SettingsOrTheirDefaults) {
  // The setting names number the IF bytes from 1, so IF_2 replaces the second 8VSB byte and
  // QAM_IF_4 the fourth QAM byte.
  SetParameter("3304_8VSB_IF_2", 17);
  SetParameter("3304_QAM_IF_4", 18);
  SetParameter("Enable_SAW_FILTER", 1);
  // Any value other than 1 selects kSawOff (130).
  SetParameter("Enable_SAW_FILTER_QAM", 2);
  Make();
  EXPECT_EQ(std::vector<uint8_t>(demod->VsbIf(), demod->VsbIf() + 4),
            (std::vector<uint8_t>{254, 17, 232, 30}));
  EXPECT_EQ(std::vector<uint8_t>(demod->QamIf(), demod->QamIf() + 4),
            (std::vector<uint8_t>{201, 61, 217, 18}));
  EXPECT_EQ(demod->VsbSaw(), 2);
  EXPECT_EQ(demod->QamSaw(), 130);
  EXPECT_EQ(Parameter("3304_8VSB_IF_1"), 0xDEADBEEFu);  // missing values are not created
  // Without a registry object.
  CDemod3304 bare(services, delay, i2c, k3304Address, nullptr);
  // Without a registry the IF bytes keep the member defaults 80, 0, 0, 0 and both SAW settings
  // keep kSawOn.
  EXPECT_EQ(std::vector<uint8_t>(bare.VsbIf(), bare.VsbIf() + 4), (std::vector<uint8_t>{80, 0, 0, 0}));
  EXPECT_EQ(std::vector<uint8_t>(bare.QamIf(), bare.QamIf() + 4), (std::vector<uint8_t>{80, 0, 0, 0}));
  EXPECT_EQ(bare.VsbSaw(), 2);
  EXPECT_EQ(bare.QamSaw(), 2);
}

TEST_F(Demod3304Test, SignalOnlyForFlagOne) {
  Make();
  SetVsbFigure(100);
  demod3304->SetReg(Demod3304Sim::kVsbLock, 0x80);
  // The unchanged transfer count shows that flags other than 1 answer 0 without reading the chip.
  uint64_t before = i2c->Transfers();
  for (uint32_t flag : {0u, 2u, 0xFFFFFFFFu}) {
    for (uint32_t which : {1u, 2u, 4u, 8u}) EXPECT_EQ(Signal(which, flag), 0u);
  }
  EXPECT_EQ(i2c->Transfers(), before);
  EXPECT_EQ(Signal(kSignalLocked), 1u);
  EXPECT_EQ(Signal(kSignalPresent), 1u);
  // Figure 100 gives 25,600 / 100 = 256, at least the 8VSB top edge of 252, so level 8 and 100
  // percent.
  EXPECT_EQ(Signal(kSignalQuality), 100u);
  // 16 is no SignalQuery, so the answer is 0.
  EXPECT_EQ(Signal(16), 0u);
  EXPECT_EQ(demod->GetSignal(1, 1, nullptr), Status::NullPointer);
  // Mode 2 is none.
  demod3304->SetReg(Demod3304Sim::kMode, 0x02);
  uint32_t out = 0xDEAD;
  // Mode 2 is reported through the status, with the output cleared to 0.
  EXPECT_EQ(demod->GetSignal(1, kSignalQuality, &out), kDemod3304NoMode);
  EXPECT_EQ(out, 0u);
  // A chip that does not answer: 0 and 0.
  demod3304->SetAddressNack(true);
  // A bus failure still answers Ok (Signal expects it), with 0.
  EXPECT_EQ(Signal(kSignalLocked), 0u);
  demod3304->SetAddressNack(false);
}

TEST_F(Demod3304Test, LevelEdges) {
  struct Edge {
    uint32_t mode, figure, level;
  };
  // Edges per mode: 8VSB rises to level 1, 2, 4, 8 at 2, 11, 41, 252; 64-QAM at 2, 101, 317,
  // 1,001; 256-QAM at 2, 502, 1,001, 1,585. Mode 2 has no level.
  const Edge edges[] = {
      {3, 0, 0},     {3, 1, 0},     {3, 2, 1},     {3, 10, 1},    {3, 11, 2},    {3, 40, 2},  {3, 41, 4},
      {3, 251, 4},   {3, 252, 8},   {0, 1, 0},     {0, 2, 1},     {0, 100, 1},   {0, 101, 2}, {0, 316, 2},
      {0, 317, 4},   {0, 1'000, 4}, {0, 1'001, 8}, {1, 1, 0},     {1, 2, 1},     {1, 501, 1}, {1, 502, 2},
      {1, 1'000, 2}, {1, 1'001, 4}, {1, 1'584, 4}, {1, 1'585, 8}, {2, 5'000, 0},
  };
  for (const Edge& e : edges)
    EXPECT_EQ(Demod3304SignalLevel(e.mode, e.figure), e.level) << e.mode << " " << e.figure;

  // Through the chip's registers: the figure's divisor and the percentage.
  Make();
  struct Reading {
    uint32_t raw;
    uint32_t percent;
  };
  // 8VSB: v -> 25,600 / v.
  for (Reading r :
       {Reading{2'560, 30}, Reading{2'327, 60}, Reading{640, 60}, Reading{624, 90}, Reading{102, 90},
        Reading{101, 100}, Reading{12'800, 30}, Reading{12'801, 0}, Reading{0, 0}, Reading{0x7FFFF, 0}}) {
    // Levels map to 0, 30, 60, 90, 100 percent. E.g. v = 640 gives 25,600 / 640 = 40, below 41, so
    // level 2 and 60; v = 0x7FFFF divides to 0, so 0.
    SetVsbFigure(r.raw);
    EXPECT_EQ(Signal(kSignalStrength), r.percent) << "8VSB " << r.raw;
    EXPECT_EQ(Signal(kSignalQuality), r.percent) << "8VSB " << r.raw;
  }
  // 64-QAM: 688,128 / raw.
  for (Reading r : {Reading{6'881, 30}, Reading{6'813, 60}, Reading{2'177, 60}, Reading{2'170, 90},
                    Reading{688, 90}, Reading{687, 100}, Reading{0, 0}, Reading{0xFFFF, 0}}) {
    // E.g. raw 2,170 gives 688,128 / 2,170 = 317, level 4, so 90; raw 2,177 gives 316, level 2, so
    // 60.
    SetQamFigure(Demod3304Sim::kModeQam64, r.raw);
    EXPECT_EQ(Signal(kSignalQuality), r.percent) << "64-QAM " << r.raw;
  }
  // 256-QAM: 696,320 / raw (1,582 and 1,586 straddle the last edge); only
  // 0 is no figure, 0xFFFF is the weakest reading (696,320 / 65,535 = 10).
  for (Reading r : {Reading{1'389, 30}, Reading{1'387, 60}, Reading{696, 60}, Reading{695, 90},
                    Reading{440, 90}, Reading{439, 100}, Reading{0xFFFF, 30}, Reading{0, 0}}) {
    // E.g. raw 439 gives 696,320 / 439 = 1,586, level 8 and 100; raw 440 gives 1,582, level 4 and
    // 90.
    SetQamFigure(Demod3304Sim::kModeQam256, r.raw);
    EXPECT_EQ(Signal(kSignalQuality), r.percent) << "256-QAM " << r.raw;
  }
}

TEST_F(Demod3304Test, LockAndLevelOnSceneSignalsAtAGoodAndAWeakLevel) {
  Make();
  struct Case {
    const char* what;
    uint32_t modulation;
    bool vsb;
    uint32_t symbolRate;
    double level;
    uint32_t percent;
  };
  // SNR = level - 25 dB. 8VSB 70 dBuV: v = 1, d = 25,600; 40 dBuV: 31.6,
  // v = 810, d = 31 (level 2). 256-QAM 70 dBuV: raw 22; 64-QAM 45 dBuV:
  // SNR 100, raw 6,881, d = 100 (level 1).
  const Case cases[] = {
      {"8VSB good", 23, true, 0, 70.0, 100},
      {"8VSB weak", 23, true, 0, 40.0, 60},
      {"256-QAM good", 11, false, 5'360'537, 70.0, 100},
      {"64-QAM weak", 3, false, 5'056'941, 45.0, 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    scene.Clear();
    if (c.vsb) {
      AddAtsc(605'000'000, c.level);
    } else {
      AddQam(605'000'000, c.symbolRate, c.level);
    }
    // Tunes the simulated tuner to the signal, using the model's default IF.
    Aim(605'000'000, Demod3304Sim::kDefaultIfHz);
    ASSERT_EQ(demod->SetModulation(c.modulation), Status::Ok);
    // Straight after the set-up the chip has not locked; 310 simulated ms are enough for it to
    // lock.
    EXPECT_EQ(Signal(kSignalLocked), 0u);
    RunFor(310);
    EXPECT_EQ(Signal(kSignalLocked), 1u);
    EXPECT_EQ(Signal(kSignalPresent), 1u);
    EXPECT_EQ(Signal(kSignalStrength), c.percent);
    EXPECT_EQ(Signal(kSignalQuality), c.percent);
  }
  // 64-QAM asked, 256-QAM on the air; and a chip that never locks.
  scene.Clear();
  AddQam(605'000'000, 5'360'537, 70.0);
  // A 64-QAM set-up cannot lock onto a 256-QAM broadcast.
  ASSERT_EQ(demod->SetModulation(3), Status::Ok);
  RunFor(310);
  EXPECT_EQ(Signal(kSignalLocked), 0u);
  scene.Clear();
  AddAtsc(605'000'000, 70.0);
  demod3304->Knobs().neverLocks = true;
  ASSERT_EQ(demod->SetModulation(23), Status::Ok);
  RunFor(1'000);
  uint64_t start = NowMs();
  EXPECT_EQ(Signal(kSignalLocked), 0u);
  EXPECT_EQ(Signal(kSignalQuality), 0u);
  EXPECT_EQ(NowMs(), start);  // no polls: the answer is at once
  // StartAcquisition is a soft reset.
  demod3304->Knobs().neverLocks = false;
  uint32_t resets = demod3304->SoftResets();
  EXPECT_EQ(demod->StartAcquisition(), Status::Ok);
  // StartAcquisition performs exactly one soft reset and nothing more.
  EXPECT_EQ(demod3304->SoftResets(), resets + 1);
  RunFor(310);
  EXPECT_EQ(Signal(kSignalLocked), 1u);
}

TEST_F(Demod3304Test, WithoutAContextTheSlotsAnswer17) {
  World().FailNth(KernelFault::Pool, 2);  // the object, then its context
  CDemod3304* d = Make();
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(d->Context(), nullptr);
  // Without a context, SetModulation, StartAcquisition and flag 1 of GetSignal answer
  // NotInitialised (17).
  EXPECT_EQ(d->SetModulation(3), Status::NotInitialised);
  EXPECT_EQ(d->StartAcquisition(), Status::NotInitialised);
  uint32_t out = 0xDEAD;
  EXPECT_EQ(d->GetSignal(1, kSignalLocked, &out), Status::NotInitialised);
  EXPECT_EQ(out, 0u);
  // Flag 0 answers Ok even without a context, since the flag is checked before the context.
  EXPECT_EQ(d->GetSignal(0, kSignalLocked, &out), Status::Ok);
  // A null context is answered with NullPointer before any bus access.
  EXPECT_EQ(Demod3304WriteRegister(nullptr, 0, 0), Status::NullPointer);
  uint8_t value = 0;
  EXPECT_EQ(Demod3304ReadRegister(nullptr, 0, &value), Status::NullPointer);
  // The context is null here, yet mode 3 answers BadArgument, so the mode is checked before the
  // context.
  EXPECT_EQ(Demod3304SelectMode(d->Context(), 3, 2), Status::BadArgument);
}

}  // namespace
