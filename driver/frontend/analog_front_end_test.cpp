/*
 * Checks CAnalogFrontEnd against a simulated IF block on a ChipBench. Each bench test builds a
 * front end through Make, clears the decoder's write log, drives a call and compares the logged
 * IF-block writes, model registers or returned values with expected ones. Stations are placed with
 * scene and path so the block's AFC, lock and level readings come from the model, and RunFor lets
 * it run before reading. Bench parameters are set before the front end that should see them is
 * built. The last two tests check the register adapter and the register table on their own,
 * without the bench.
 */
#include "driver/frontend/analog_front_end.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "driver/frontend/testing/front_end_bench.h"

namespace {

using W = FrontEndBenchBase::RegisterWrite;

// Fixture owning at most one front end in afe. Tests that rebuild one delete the old one first,
// and TearDown deletes whatever is left before the bench tears down, since the front end was built
// from the bench's register table, services and audio.
class AnalogFrontEndTest : public ChipBench {
 protected:
  void TearDown() override {
    delete afe;
    afe = nullptr;
    ChipBench::TearDown();
  }
  // Builds the front end for a board variant from the bench's decoder register table, services and
  // audio. Construction itself runs the initialisation writes that the tests log.
  void Make(uint32_t variant = 0) {
    afe = new CAnalogFrontEnd(variant, 0, decoderRegisters->Table(), services, audio);
    ASSERT_NE(afe, nullptr);
  }
  // Writes since the last ClearLog, IF block and 0x06B only.
  std::vector<W> BlockWrites() { return Writes(*decoder); }

  // Raw owned pointer, null whenever no front end exists.
  CAnalogFrontEnd* afe = nullptr;
};

TEST_F(AnalogFrontEndTest, InitializeWriteListsOfBothBoardVariants) {
  struct Case {
    uint32_t variant;
    bool flag5ac;
    std::vector<W> writes;
  };
  // The standard-setting sequence both variants end with. The same four writes appear whenever a
  // standard is applied; compare the repeat checks in the next test.
  const std::vector<W> standard{{0x580, 2}, {0x581, 1}, {0x581, 0}, {0x59B, 0x62}};
  std::vector<W> zero{{0x585, 4}, {0x594, 0}, {0x5A8, 4}, {0x5AA, 0x2B}, {0x5AC, 3}};
  zero.insert(zero.end(), standard.begin(), standard.end());
  zero.insert(zero.end(), {{0x5A6, 2}, {0x59B, 0x62}});
  // Variant 1 differs in 0x5A8, 0x5AA and 0x5AC, and adds 0x20 to 0x06B before the last 0x59B.
  std::vector<W> one{{0x585, 4}, {0x594, 0}, {0x5A8, 3}, {0x5AA, 0x1A}, {0x5AC, 2}};
  one.insert(one.end(), standard.begin(), standard.end());
  one.insert(one.end(), {{0x5A6, 2}, {0x06B, 0x20}, {0x59B, 0x62}});
  for (const Case& c : {Case{0, false, zero}, Case{1, true, one}}) {
    decoder->ClearLog();
    // Seeds the 0x5AC value read at construction: variant 1 runs with bit 0x08 set, variant 0 with
    // it clear.
    ifBlock->Store(0x5AC, c.flag5ac ? 0x08 : 0x00);
    HwTime before = HwNow();
    Make(c.variant);
    EXPECT_EQ(afe->IsReady(), Status::Ok);
    EXPECT_EQ(BlockWrites(), c.writes) << c.variant;
    EXPECT_GE(HwNow() - before, 100ull * 1'000'000);  // the 100 ms settle
    // Both variants come up on the default 0x40 (PAL G) at 6.75 MHz, the mode-2 carrier.
    uint32_t standard = 0, hz = 0;
    afe->GetStandard(&standard);
    afe->GetIfFrequency(&hz);
    EXPECT_EQ(standard, KsStandard::PalG);
    EXPECT_EQ(hz, 6'750'000u);
    // Deleted here rather than in TearDown so the second case starts from a fresh front end with
    // its own log.
    delete afe;
    afe = nullptr;
  }
}

TEST_F(AnalogFrontEndTest, StandardsModesCarriersAndRepeats) {
  Make();
  struct Case {
    uint32_t bit;
    uint8_t mode;
    uint32_t carrier;
  };
  // Each standard bit maps to a one-hot mode byte. PAL N combo shares mode 1 and 5.75 MHz with
  // NTSC M, and only SECAM L1 uses 1.75 MHz.
  const Case cases[] = {
      {KsStandard::NtscM, 1, 5'750'000},    {KsStandard::PalB, 2, 6'750'000},
      {KsStandard::SecamH, 4, 7'750'000},   {KsStandard::PalI, 8, 7'750'000},
      {KsStandard::SecamK, 16, 7'750'000},  {KsStandard::SecamL, 32, 7'750'000},
      {KsStandard::SecamL1, 64, 1'750'000}, {KsStandard::PalNCombo, 1, 5'750'000},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(afe->SetStandard(c.bit), Status::Ok);
    uint32_t hz = 0;
    afe->GetIfFrequency(&hz);
    EXPECT_EQ(ifBlock->Mode(), c.mode) << c.bit;
    EXPECT_EQ(hz, c.carrier) << c.bit;
  }
  // 0 and unknown bits select mode 2 at 6.75 MHz and are remembered as 0x40.
  for (uint32_t bit : {0u, 0x200000u, 0x3u}) {
    afe->SetStandard(KsStandard::PalI);
    ASSERT_EQ(afe->SetStandard(bit), Status::Ok);
    uint32_t standard = 0, hz = 0;
    afe->GetStandard(&standard);
    afe->GetIfFrequency(&hz);
    EXPECT_EQ(ifBlock->Mode(), 2) << bit;
    EXPECT_EQ(hz, 6'750'000u) << bit;
    EXPECT_EQ(standard, KsStandard::PalG) << bit;
  }
  // A repeat is the caller's own bit: 0 while 0x40 is current is applied
  // again (mode 2), and so is PAL G proper after it (mode 4 at 7.75 MHz).
  afe->SetStandard(KsStandard::PalG);
  decoder->ClearLog();
  ASSERT_EQ(afe->SetStandard(0), Status::Ok);
  EXPECT_EQ(BlockWrites(), (std::vector<W>{{0x580, 2}, {0x581, 1}, {0x581, 0}, {0x59B, 0x62}}));
  decoder->ClearLog();
  afe->SetStandard(0);
  EXPECT_EQ(BlockWrites(), (std::vector<W>{{0x580, 2}, {0x581, 1}, {0x581, 0}, {0x59B, 0x62}}));
  // The same standard again writes nothing; Restart(32) forces it.
  afe->SetStandard(KsStandard::PalI);
  decoder->ClearLog();
  EXPECT_EQ(afe->SetStandard(KsStandard::PalI), Status::Ok);
  EXPECT_TRUE(BlockWrites().empty());
  EXPECT_EQ(afe->Restart(32), Status::Ok);
  EXPECT_EQ(BlockWrites(), (std::vector<W>{{0x580, 8}, {0x581, 1}, {0x581, 0}, {0x59B, 0x62}}));
  decoder->ClearLog();
  afe->Restart(16);
  EXPECT_EQ(BlockWrites(), (std::vector<W>{{0x580, 0x80}, {0x581, 1}, {0x581, 0}, {0x59B, 0x62}}));
}

// 0 and unknown bits run mode 2 at 6.75 MHz and are remembered as PAL G.
// PAL G asked for next is no repeat: left at mode 2, the block and the tuner
// (which takes its IF from here) would run PAL G 1 MHz off.
TEST_F(AnalogFrontEndTest, PalGAfterAStandardTakenAsPalGRunsItsOwnMode) {
  Make();
  // 0x20000 is one more unknown bit; both it and 0 leave mode 2 in place before PAL G is asked
  // for.
  for (uint32_t taken : {0u, 0x20000u}) {
    SCOPED_TRACE(taken);
    ASSERT_EQ(afe->SetStandard(taken), Status::Ok);
    ASSERT_EQ(ifBlock->Mode(), 2);
    ASSERT_EQ(afe->SetStandard(KsStandard::PalG), Status::Ok);
    uint32_t standard = 0, hz = 0;
    afe->GetStandard(&standard);
    afe->GetIfFrequency(&hz);
    EXPECT_EQ(ifBlock->Mode(), 4);
    EXPECT_EQ(hz, 7'750'000u);
    EXPECT_EQ(standard, KsStandard::PalG);
  }
}

TEST_F(AnalogFrontEndTest, SecamLWithTheVariantByteAndEmiTune) {
  SetParameter("SECAML_EMITune", 1);
  Make();
  // With SECAML_EMITune set before construction and variant 1 selected, SECAM L runs at 6.75 MHz
  // instead of the 7.75 MHz that mode 32 has in the table above.
  afe->SetVariant(1);
  decoder->ClearLog();
  afe->SetStandard(KsStandard::SecamL);
  // 6.75 MHz as the IF word 2^23, range bits 2, then the L fix-up.
  EXPECT_EQ(BlockWrites(), (std::vector<W>{{0x580, 32},
                                           {0x581, 1},
                                           {0x581, 0},
                                           {0x589, 0x80},
                                           {0x588, 0x00},
                                           {0x587, 0x00},
                                           {0x58D, 2},
                                           {0x59F, 8},
                                           {0x59B, 0x62}}));
  uint32_t hz = 0;
  afe->GetIfFrequency(&hz);
  EXPECT_EQ(hz, 6'750'000u);
  // The model's expected IF agreeing with GetIfFrequency shows that the word 0x800000, written
  // high byte first as 0x80, 0x00, 0x00 to 0x589 down to 0x587, was taken as 6.75 MHz.
  EXPECT_EQ(*ifBlock->ExpectedIf(), 6'750'000);
}

TEST_F(AnalogFrontEndTest, AfcIsSignedSevenBitsBothWays) {
  struct Case {
    uint8_t reading;
    int32_t khz;
    int32_t steps;
  };
  // Readings are 7-bit two's complement: 0x40 is -64 and 0x7F is -1. So 0x69 is -23 and mirrors
  // 0x17 (23) at -303 kHz and -4 steps, while -1 is -13 kHz but rounds to 0 steps.
  const Case cases[] = {{0x00, 0, 0},      {0x17, 303, 4},   {0x3F, 830, 13},
                        {0x40, -843, -13}, {0x69, -303, -4}, {0x7F, -13, 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(CAnalogFrontEnd::AfcKhz(c.reading), c.khz) << int(c.reading);
    EXPECT_EQ(CAnalogFrontEnd::AfcSteps(c.reading), c.steps) << int(c.reading);
  }
  // 0x40 through the registers, with and without the mapping.
  scene.Add(
      {.kind = sim::RfKind::AnalogTv, .frequencyHz = 503'250'000 - 843'000, .system = sim::TvSystem::PalG});
  // The station sits 843 kHz below 503.25 MHz with the oscillator set for a 6.75 MHz IF, so the
  // block reads 0x40, the most negative value.
  path.SetLocalOscillator(503'250'000 + 6'750'000, HwNow());
  Make();  // mode 2: 6.75 MHz
  RunFor(20);
  int32_t afc = 0, khz = 0;
  uint32_t locked = 0;
  // By default GetAfcAndLock answers in steps, and GetStatus(16) gives the same steps.
  ASSERT_EQ(afe->GetAfcAndLock(&afc, &locked), Status::Ok);
  EXPECT_EQ(afc, -13);
  EXPECT_EQ(locked, 1u);
  afe->ReadAfcKhz(&khz);
  EXPECT_EQ(khz, -843);
  int32_t status = 0;
  afe->GetStatus(16, &status);
  EXPECT_EQ(status, -13);
  afe->GetStatus(4, &status);
  EXPECT_EQ(status, 0);  // locked, but 13 steps off the carrier
  delete afe;
  // With Ignore_AFC_Mapping set before the rebuild, GetAfcAndLock returns the same reading in kHz
  // instead of steps.
  SetParameter("Ignore_AFC_Mapping", 1);
  Make();
  RunFor(20);
  ASSERT_EQ(afe->GetAfcAndLock(&afc, &locked), Status::Ok);
  EXPECT_EQ(afc, -843);
}

// Signal strength and lock count a vision lock only where the AFC reads 0
// steps: on the carrier, within about 50 kHz of it.
TEST_F(AnalogFrontEndTest, LockCountsOnlyOnTheCarrier) {
  Make();  // mode 2: 6.75 MHz
  struct Case {
    int32_t offsetHz;  // of the station from the frequency aimed at
    int32_t afcSteps, answer;
  };
  // ±39 kHz stays inside the 0-step band and ±80 kHz falls one step out, in line with 303 kHz
  // reading as 4 steps in the AFC test.
  for (Case c : {Case{0, 0, 1}, Case{39'000, 0, 1}, Case{-39'000, 0, 1}, Case{80'000, 1, 0},
                 Case{-80'000, -1, 0}, Case{-300'000, -4, 0}}) {
    SCOPED_TRACE(c.offsetHz);
    sim::RfScene::StationId id = scene.Add({.kind = sim::RfKind::AnalogTv,
                                            .frequencyHz = 503'250'000 + c.offsetHz,
                                            .system = sim::TvSystem::PalG});
    path.SetLocalOscillator(503'250'000 + 6'750'000, HwNow());
    RunFor(20);
    int32_t afc = 99, locked = 99, strength = 99;
    ASSERT_EQ(afe->GetStatus(16, &afc), Status::Ok);
    ASSERT_EQ(afe->GetStatus(4, &locked), Status::Ok);
    ASSERT_EQ(afe->GetStatus(2, &strength), Status::Ok);
    uint32_t full = 0;
    afe->GetLock(&full);
    EXPECT_EQ(full, 1u);  // the block has a vision lock in every case
    EXPECT_EQ(afc, c.afcSteps);
    EXPECT_EQ(locked, c.answer);
    EXPECT_EQ(strength, c.answer);
    // Removed so each case sees only its own station.
    scene.Remove(id);
  }
}

// The lock answer is a whole word: a caller's stale bytes above the lock
// byte would read as a lock that is not there.
TEST_F(AnalogFrontEndTest, LockStatusIsAWholeWord) {
  Make();
  RunFor(20);  // nothing on the air: no lock, AFC 0
  for (uint32_t which : {2u, 4u}) {
    // -1 fills all four bytes with 0xFF. A reply that wrote only a low byte of 0 would leave
    // 0xFFFFFF00, which is -256, and fail.
    int32_t out = -1;
    ASSERT_EQ(afe->GetStatus(which, &out), Status::Ok);
    EXPECT_EQ(out, 0) << which;
  }
}

TEST_F(AnalogFrontEndTest, SettersAndTheirAllowedValues) {
  Make();
  decoder->ClearLog();
  // 3 is not a single bit. SetAfcStep still answers Ok but writes nothing, while SelectInput and
  // SetLowBits refuse it.
  EXPECT_EQ(afe->SetAfcStep(3), Status::Ok);
  EXPECT_TRUE(BlockWrites().empty());
  EXPECT_EQ(afe->SelectInput(3), Status::BadArgument);
  EXPECT_EQ(afe->SetLowBits(3), Status::BadArgument);
  EXPECT_TRUE(BlockWrites().empty());
  EXPECT_EQ(afe->SetAfcStep(32), Status::Ok);
  EXPECT_EQ(afe->SelectInput(16), Status::Ok);
  // Seeded bytes show SetMux and SetLowBits as read-modify-write: 0x07 keeps its low bits and
  // becomes 0x47, and 0xE0 keeps its high bits and becomes 0xE4.
  ifBlock->Store(0x585, 0x07);
  EXPECT_EQ(afe->SetMux(1), Status::Ok);
  ifBlock->Store(0x58D, 0xE0);
  EXPECT_EQ(afe->SetLowBits(4), Status::Ok);
  afe->SetVideoMute(1);
  afe->SetVideoMute(0);
  afe->SetFmMode(1);
  afe->SetAfcWide(0);
  afe->SetMode5A6(1);
  EXPECT_EQ(BlockWrites(), (std::vector<W>{{0x583, 32},
                                           {0x584, 16},
                                           {0x585, 0x47},
                                           {0x58D, 0xE4},
                                           {0x59A, 7},
                                           {0x59A, 3},
                                           {0x590, 8},
                                           {0x5B0, 8},
                                           {0x583, 16},
                                           {0x5A6, 3}}));
  uint8_t input = 0;
  afe->GetInput(&input);
  EXPECT_EQ(input, 16);
  // Unsupported26 checks its pointer before its state: null gives NullPointer, anything else
  // WrongState. GetStatus accepts 2, 4 and 16 elsewhere but not 1.
  EXPECT_EQ(afe->Reserved33(5), Status::NotSupported);
  int dummy = 0;
  EXPECT_EQ(afe->Unsupported26(0, 0, &dummy), Status::WrongState);
  EXPECT_EQ(afe->Unsupported26(0, 0, nullptr), Status::NullPointer);
  EXPECT_EQ(afe->GetLock(nullptr), Status::NullPointer);
  int32_t out = 0;
  EXPECT_EQ(afe->GetStatus(1, &out), Status::WrongState);
  // The audio mute goes to the audio interface, recorded in tables.calls, and not to the IF block.
  EXPECT_EQ(afe->SetAudioMute(1), Status::Ok);
  EXPECT_EQ(tables.calls.back(), "Audio.SetMute 1 64");
}

// Every operation's register writes as one table (what no model judges:
// the paths, AGC, mux, mute and control values): each row starts from a
// fresh front end with its settings (the mux's bits 0-2 are 4 from the
// initialisation), runs the operation and finds exactly these writes.
TEST_F(AnalogFrontEndTest, OperationsWriteTheirValues) {
  struct Row {
    const char* what;
    uint32_t fastAgc;
    uint32_t standard;  // set first (0: none)
    std::function<void(CAnalogFrontEnd&)> run;
    std::vector<W> writes;
  };
  // With fast AGC, the alternative path writes 0x80 to 0x593 instead of 0x20 and adds 0x591: 0xC0
  // under PAL G, 0x88 under SECAM L.
  const Row rows[] = {
      {"TV path",
       0,
       0,
       [](CAnalogFrontEnd& a) { a.SelectTvPath(); },
       {{0x5B0, 0}, {0x584, 1}, {0x585, 0x44}, {0x583, 0x10}}},
      {"alternative IF path",
       0,
       0,
       [](CAnalogFrontEnd& a) { a.SelectAltIfPath(); },
       {{0x590, 0x11}, {0x593, 0x20}, {0x5B0, 8}, {0x585, 0x44}, {0x583, 4}}},
      {"alternative IF path, fast AGC",
       1,
       KsStandard::PalG,
       [](CAnalogFrontEnd& a) { a.SelectAltIfPath(); },
       {{0x590, 0x11}, {0x593, 0x80}, {0x591, 0xC0}, {0x5B0, 8}, {0x585, 0x44}, {0x583, 4}}},
      {"alternative IF path, fast AGC, SECAM L",
       1,
       KsStandard::SecamL,
       [](CAnalogFrontEnd& a) { a.SelectAltIfPath(); },
       {{0x590, 0x11}, {0x593, 0x80}, {0x591, 0x88}, {0x5B0, 8}, {0x585, 0x44}, {0x583, 4}}},
      {"video unmuted, PAL D",
       0,
       KsStandard::PalD,
       [](CAnalogFrontEnd& a) { a.SetVideoMute(0); },
       {{0x59A, 3}, {0x590, 9}}},
      {"FM mode off, wide AFC, mux off",
       0,
       0,
       [](CAnalogFrontEnd& a) {
         a.SetFmMode(0);
         a.SetAfcWide(1);
         a.SetMux(0);
       },
       {{0x5B0, 0}, {0x583, 4}, {0x585, 0x24}}},
      {"control bit 1",
       0,
       0,
       [](CAnalogFrontEnd& a) {
         a.SetBit1(1);
         a.SetBit1(0);
       },
       {{0x590, 0x02}, {0x590, 0x00}}},
      {"AGC mode register off", 0, 0, [](CAnalogFrontEnd& a) { a.SetMode5A6(0); }, {{0x5A6, 0}}},
      {"AFC steps",
       0,
       0,
       [](CAnalogFrontEnd& a) {
         // Each single-bit step value is written unchanged to 0x583.
         for (uint32_t step : {1u, 2u, 4u, 8u, 16u, 32u}) a.SetAfcStep(step);
       },
       {{0x583, 1}, {0x583, 2}, {0x583, 4}, {0x583, 8}, {0x583, 16}, {0x583, 32}}},
      {"inputs",
       0,
       0,
       [](CAnalogFrontEnd& a) {
         // Each single-bit input is written unchanged to 0x584.
         for (uint32_t input : {1u, 2u, 4u, 8u}) a.SelectInput(input);
       },
       {{0x584, 1}, {0x584, 2}, {0x584, 4}, {0x584, 8}}},
      {"IF range bits",
       0,
       0,
       [](CAnalogFrontEnd& a) {
         // With 0x58D seeded to 0, the read-modify-write leaves just the given bits.
         for (uint32_t bits : {1u, 2u, 8u, 16u}) a.SetLowBits(bits);
       },
       {{0x58D, 1}, {0x58D, 2}, {0x58D, 8}, {0x58D, 16}}},
      {"IF word",
       0,
       0,
       [](CAnalogFrontEnd& a) { a.WriteIfWord(0x123456); },
       {{0x589, 0x12}, {0x588, 0x34}, {0x587, 0x56}}},
      {"IF word for 5.5 MHz",
       0,
       0,
       [](CAnalogFrontEnd& a) { a.SetIfHz(5'500'000); },
       {{0x589, 0x97}, {0x588, 0xB4}, {0x587, 0x25}}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    // Fast_AGC_Speed is set before the rebuild, so each row's choice is in place when its front
    // end is constructed.
    SetParameter("Fast_AGC_Speed", r.fastAgc);
    delete afe;
    afe = nullptr;
    // Seeding the read-modify-write registers to 0 makes every row start from the same bytes,
    // whatever the previous row left there.
    ifBlock->Store(0x590, 0);
    ifBlock->Store(0x591, 0);
    ifBlock->Store(0x585, 0);
    ifBlock->Store(0x58D, 0);
    Make();
    // The standard is applied before the log is cleared, so its own writes are not counted;
    // standard 0 skips this call.
    if (r.standard != 0) afe->SetStandard(r.standard);
    decoder->ClearLog();
    r.run(*afe);
    EXPECT_EQ(BlockWrites(), r.writes);
  }
  // The video DAC's gain and the fast AGC, written at construction first.
  SetParameter("DAC_VideoGain", 1);
  SetParameter("Fast_AGC_Speed", 1);
  delete afe;
  afe = nullptr;
  decoder->ClearLog();
  Make();
  // Only the first two writes are compared; the rest of the initialisation follows them.
  const std::vector<W> writes = BlockWrites();
  ASSERT_GE(writes.size(), 2u);
  EXPECT_EQ(std::vector<W>(writes.begin(), writes.begin() + 2),
            (std::vector<W>{{0x5B2, 0x3F}, {0x591, 0xC0}}));
}

// The readings and their thresholds against the block's own readings: no
// signal when 0x5A0 reads 0, a low level up to 112 (the block reads
// 2 x (100 - dBuV) + 60), full lock with the vision and sound locks both.
TEST_F(AnalogFrontEndTest, ReadingsAndTheirThresholds) {
  Make();
  // Fixed at PAL G so the oscillator can be placed for its 7.75 MHz carrier.
  ASSERT_EQ(afe->SetStandard(KsStandard::PalG), Status::Ok);  // mode 4, 7.75 MHz
  path.SetLocalOscillator(503'250'000 + 7'750'000, HwNow());
  struct Row {
    const char* what;
    sim::TvSystem system;
    double level;  // 0: no station
    uint32_t noSignal, low, lock, fullLock;
  };
  const Row rows[] = {
      {"nothing there", sim::TvSystem::PalG, 0, 1, 0, 0, 0},
      {"PAL G at 74 dBuV: level 112", sim::TvSystem::PalG, 74.0, 0, 1, 1, 1},
      {"PAL G at 73.5 dBuV: level 113", sim::TvSystem::PalG, 73.5, 0, 0, 1, 1},
      {"PAL I: vision, not its sound", sim::TvSystem::PalI, 80.0, 0, 1, 1, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    scene.Clear();
    // Level is in dBuV, and the first row adds no station at all.
    if (r.level > 0) AddAnalog(503'250'000, r.system, r.level);
    // Re-applies the current standard, as the Restart check above shows, before each row runs.
    afe->Restart(32);
    RunFor(20);
    // 7 is neither 0 nor 1, so each getter has to overwrite its output for the checks to pass.
    uint32_t noSignal = 7, low = 7, lock = 7, full = 7;
    ASSERT_EQ(afe->GetNoSignal(&noSignal), Status::Ok);
    ASSERT_EQ(afe->IsLevelLow(&low), Status::Ok);
    ASSERT_EQ(afe->GetLock(&lock), Status::Ok);
    ASSERT_EQ(afe->GetFullLock(&full), Status::Ok);
    EXPECT_EQ(noSignal, r.noSignal);
    EXPECT_EQ(low, r.low);
    EXPECT_EQ(lock, r.lock);
    EXPECT_EQ(full, r.fullLock);
  }
}

TEST_F(AnalogFrontEndTest, AgcModesFollowThe5acFlag) {
  ifBlock->Store(0x5AC, 0x08);
  Make();
  decoder->ClearLog();
  // With 0x5AC bit 0x08 set, each AGC mode writes both 0x5A6 and 0x590: mode 1 writes 3 and 0x11,
  // mode 0 writes 2 and 0x91.
  afe->SetAgcMode(1);
  afe->SetAgcMode(0);
  EXPECT_EQ(BlockWrites(), (std::vector<W>{{0x5A6, 3}, {0x590, 0x11}, {0x5A6, 2}, {0x590, 0x91}}));
  delete afe;
  ifBlock->Store(0x5AC, 0x00);
  Make();
  decoder->ClearLog();
  // With the bit clear, only 0x5A6 is written and the values swap: mode 1 gives 2, mode 0 gives 3.
  afe->SetAgcMode(1);
  afe->SetAgcMode(0);
  EXPECT_EQ(BlockWrites(), (std::vector<W>{{0x5A6, 2}, {0x5A6, 3}}));
}

TEST_F(AnalogFrontEndTest, DestructorRestores0x5acOnlyWhenItWasRead) {
  ifBlock->Store(0x5AC, 0x0B);
  Make(1);
  // Variant 1's initialisation overwrites 0x5AC with 2, so the destructor's single write puts back
  // the 0x0B read at construction.
  EXPECT_EQ(ifBlock->Stored(0x5AC), 2);
  decoder->ClearLog();
  delete afe;
  afe = nullptr;
  EXPECT_EQ(BlockWrites(), (std::vector<W>{{0x5AC, 0x0B}}));
  // Without services the constructor stops before reading 0x5AC: nothing to
  // put back, and nothing is written.
  decoder->ClearLog();
  afe = new CAnalogFrontEnd(0, 0, decoderRegisters->Table(), nullptr, audio);
  EXPECT_EQ(afe->IsReady(), Status::NotInitialised);
  uint32_t locked = 0;
  EXPECT_EQ(afe->GetLock(&locked), Status::NotInitialised);
  delete afe;
  afe = nullptr;
  EXPECT_TRUE(decoder->Log().empty());
  // Without a register table nothing is reached either.
  afe = new CAnalogFrontEnd(0, 0, nullptr, services, audio);
  EXPECT_EQ(afe->IsReady(), Status::NotInitialised);
  delete afe;
  afe = nullptr;
  EXPECT_TRUE(decoder->Log().empty());
}

// A front end that is not ready refuses what needs its registers (17) and
// answers the rest: its remembered standard and carrier (none yet), the
// charge-pump hint, the default carrier and the audio mute.
TEST_F(AnalogFrontEndTest, NotReadyRefusesOnlyWhatNeedsTheRegisters) {
  afe = new CAnalogFrontEnd(0, 0, decoderRegisters->Table(), nullptr, audio);
  ASSERT_EQ(afe->IsReady(), Status::NotInitialised);
  // Outputs are preset to 7 so the Ok answers are seen to write 0.
  uint32_t standard = 7, hz = 7, locked = 7;
  uint8_t hint = 7;
  EXPECT_EQ(afe->GetLock(&locked), Status::NotInitialised);
  EXPECT_EQ(afe->SetStandard(KsStandard::PalI), Status::NotInitialised);
  EXPECT_EQ(afe->SetIfHz(5'500'000), Status::NotInitialised);
  EXPECT_EQ(afe->GetStandard(&standard), Status::Ok);
  EXPECT_EQ(standard, 0u);
  EXPECT_EQ(afe->GetIfFrequency(&hz), Status::Ok);
  EXPECT_EQ(hz, 0u);
  EXPECT_EQ(afe->GetChargePumpHint(&hint), Status::Ok);
  EXPECT_EQ(hint, 0);
  EXPECT_EQ(afe->GetDefaultCarrier(&hz), Status::Ok);
  EXPECT_EQ(afe->GetStandard(nullptr), Status::NullPointer);
  EXPECT_EQ(afe->SetAudioMute(1), Status::Ok);
  EXPECT_EQ(tables.calls.back(), "Audio.SetMute 1 64");
  EXPECT_TRUE(decoder->Log().empty());
}

TEST(DecoderRegisterAdapterTest, OneRegisterWhateverWidthAndLength) {
  struct Seen {
    uint8_t sub[2];
    uint32_t subLength;
    uint32_t length;
  } seen{};
  tmRegAccessCInterface table{};
  table.privateData = &seen;
  // Captures the sub-address bytes and lengths the adapter passes on. Returning 24 shows that the
  // adapter hands SetReg's result back.
  table.SetReg = [](tmRegAccessCInterface* t, const uint8_t* sub, uint32_t subLength, const uint8_t*,
                    uint32_t length) {
    auto* s = static_cast<Seen*>(t->privateData);
    s->sub[0] = sub[0];
    s->sub[1] = sub[1];
    s->subLength = subLength;
    s->length = length;
    return uint32_t(24);
  };
  CDecoderRegisterAdapter adapter(&table);
  // 0x5A1 becomes a two-byte sub-address, low byte first (0xA1 then 0x05), with one data byte,
  // whatever widths the caller gives.
  uint32_t address = 0x5A1, value = 0x1234;
  EXPECT_EQ(adapter.Write(reinterpret_cast<uint8_t*>(&address), 4, reinterpret_cast<uint8_t*>(&value), 4),
            24u);
  EXPECT_EQ(seen.sub[0], 0xA1);
  EXPECT_EQ(seen.sub[1], 0x05);
  EXPECT_EQ(seen.subLength, 2u);
  EXPECT_EQ(seen.length, 1u);
  // An adapter without a table refuses reads but still answers Invalidate, and does not support a
  // gate.
  CDecoderRegisterAdapter none(nullptr);
  EXPECT_EQ(none.Read(reinterpret_cast<uint8_t*>(&address), 4, reinterpret_cast<uint8_t*>(&value), 4),
            Status::NotInitialised);
  EXPECT_EQ(none.Invalidate(), Status::Ok);
  EXPECT_EQ(none.AttachGate(nullptr), Status::NotSupported);
}

TEST(AnalogFrontEndRegistersTest, FiftyTwoRegistersWithReadOnlyStatusBlock) {
  // A table without an adapter reports NotInitialised, and any register taken from it reports
  // BadArgument. An adapter holding a null table is enough for Ok.
  CAnalogFrontEndRegisters none(nullptr);
  EXPECT_EQ(none.Status(), Status::NotInitialised);
  EXPECT_EQ(none.At(0x580).Status(), Status::BadArgument);
  CDecoderRegisterAdapter adapter(nullptr);
  CAnalogFrontEndRegisters regs(&adapter);
  EXPECT_EQ(regs.Status(), Status::Ok);
  uint32_t known = 0;
  // Exactly 52 addresses below 0x800 are known, including 0x06B outside the 0x5xx block; 0x5A7 and
  // 0x5AE are left out.
  for (uint32_t a = 0; a < 0x800; ++a) known += CAnalogFrontEndRegisters::Known(a);
  EXPECT_EQ(known, 52u);
  for (uint32_t a : {0x5A0u, 0x5A4u, 0x5B4u}) EXPECT_EQ(regs.At(a).Mode(), RegisterAccessMode::ReadOnly) << a;
  for (uint32_t a : {0x59Fu, 0x5A5u, 0x5A6u, 0x523u, 0x06Bu})
    EXPECT_EQ(regs.At(a).Mode(), RegisterAccessMode::ReadWrite) << a;
  EXPECT_FALSE(CAnalogFrontEndRegisters::Known(0x5A7));
  EXPECT_FALSE(CAnalogFrontEndRegisters::Known(0x5AE));
}

}  // namespace
