// The ZL1031x driver: its tables, its parameters read from registers set by
// hand (a plain register file stands in for the chip), and its machines
// against the chip model on the chip bench.
#include "driver/frontend/zl1031x.h"

#include <gtest/gtest.h>

#include "driver/frontend/front_end_module137.h"
#include "driver/frontend/testing/sat_front_end_bench.h"
#include "driver/frontend/testing/sim_i2c_bus.h"
#include "driver/frontend/zl1031x_placeholder_data.h"
#include "platform/kernel/testing/kernel_test.h"
#include "sim/chips/timed_register_chip.h"

namespace {

using namespace zl1031x;
namespace placeholder = zl1031x_placeholder;

TEST(Zl1031xTables, ClockSettingFollowsTheChipAndTheCrystal) {
  struct Case {
    uint8_t chipId;
    uint32_t crystalKhz;
    uint32_t setting;
  } cases[] = {
      {3, 10111, 3}, {4, 10111, 3}, {5, 10111, 3},                // the board's crystal
      {4, 4000, 6},  {4, 6000, 5},  {4, 8000, 4},  {3, 4000, 3},  // older chips start at 3
      {4, 20000, 1}, {3, 31000, 0}, {4, 40000, 0},                // above every limit: 0
  };
  for (const Case& c : cases)
    EXPECT_EQ(ClockSettingFor(c.chipId, c.crystalKhz), c.setting) << int(c.chipId) << " " << c.crystalKhz;
}

TEST(Zl1031xTables, LockClassPerState) {
  const int32_t expected[20] = {1, 7, 2, 3, 7, 7, 7, 7, 5, 7, 7, 4, 7, 6, 6, 6, 5, 6, 6, 4};
  for (uint16_t state = 0; state < 20; ++state) EXPECT_EQ(LockClassOf(state), expected[state]) << state;
  EXPECT_EQ(LockClassOf(20), 6);
}

// ---------------------------------------------------------------------------
// Parameters from registers set by hand.

class Zl1031xRegisters : public KernelTest {
 protected:
  static constexpr uint8_t kAddress = 0x1C;
  void SetUp() override {
    KernelTest::SetUp();
    chip = std::make_unique<sim::TimedRegisterChip>("registers", kAddress, 1, 256, clock);
    tuner = std::make_unique<sim::ZeroIfTunerModel>(0xC0, clock);
    bus.Attach(chip.get());
    bus.Attach(tuner.get());
    i2c = new CSimI2cBus(bus);
    context = new Zl1031xContext();
    ASSERT_TRUE(i2c != nullptr && context != nullptr);
    context->bus = i2c;
    context->tunerAddress = 0xC0;
    context->demodAddress = kAddress;
    in = Zl1031xCreate(context, CFrontEndModule137::DriverConfig(kAddress));
    ASSERT_NE(in, nullptr);
    in->state = kStateUnlocked;
  }
  void TearDown() override {
    delete context;
    delete i2c;
    bus.Detach(tuner.get());
    bus.Detach(chip.get());
    KernelTest::TearDown();
  }
  void Set(uint32_t reg, std::vector<uint8_t> bytes) {
    for (size_t i = 0; i < bytes.size(); ++i) chip->SetReg(reg + uint32_t(i), bytes[i]);
  }
  // The symbol clock: 182 x 8192000 / (5362 + 8192) = 110,000, decimation
  // 1 (bits 13-17 of monitor 5): (55,000 + 1) / 2 = 27,500 kHz.
  void SetSymbolClock() {
    Set(kClockMultiplier, {182});
    Set(kSymbolNco, {0x14, 0xF2});
    Set(kMonitorValue, {0x20, 0x00});
  }
  int32_t Parameter(uint32_t id) { return Zl1031xGetParameter(context, id); }

  sim::KernelClock clock;
  sim::I2cBus bus;
  std::unique_ptr<sim::TimedRegisterChip> chip;
  std::unique_ptr<sim::ZeroIfTunerModel> tuner;
  CSimI2cBus* i2c = nullptr;
  Zl1031xContext* context = nullptr;
  Zl1031xInstance* in = nullptr;
};

TEST_F(Zl1031xRegisters, CarrierOffsetWorkedByHand) {
  SetSymbolClock();
  struct Case {
    std::vector<uint8_t> bytes;  // 0x6F..0x73
    int32_t kHz;
  } cases[] = {
      // y 256, x -200: 256 x 182 + round(-200 x 27,500 / 2000) = 46,592 - 2,750
      // = 43,842; / 131 = 334.67 -> 335.
      {{0x01, 0x00, 0x00, 0xFF, 0x38}, 335},
      // Mirrored: -335 (half away from zero both ways).
      {{0xFF, 0x00, 0x00, 0x00, 0xC8}, -335},
      // y 0, x 131: 131 x 27,500 / 2000 = 1801.25 -> 1801; / 131 = 13.75 -> 14.
      {{0x00, 0x00, 0x00, 0x00, 0x83}, 14},
      {{0x00, 0x00, 0x00, 0x00, 0x00}, 0},
  };
  for (const Case& c : cases) {
    Set(kCarrierOffset, c.bytes);
    EXPECT_EQ(Parameter(1002), c.kHz);
  }
  // An odd decimated clock rounds its halving up: 182 x 8192000 / (5300 +
  // 8192) = 110,505, decimation 0: (110,505 + 1) / 2 = 55,253 kHz. y 2,
  // x 20,000: 364 + 552,530 = 552,894; / 131 = 4220.56 -> 4221 (a halving
  // that dropped the half would give 4220).
  Set(kSymbolNco, {0x14, 0xB4});
  Set(kMonitorValue, {0x00, 0x00});
  Set(kCarrierOffset, {0x00, 0x02, 0x00, 0x4E, 0x20});
  EXPECT_EQ(Parameter(1002), 4221);
  SetSymbolClock();
  // No symbol clock: 0.
  Set(kClockMultiplier, {0});
  Set(kCarrierOffset, {0x01, 0x00, 0x00, 0xFF, 0x38});
  EXPECT_EQ(Parameter(1002), 0);
  // The carrier (1012) is the target frequency plus the offset.
  SetSymbolClock();
  in->frequency = 11'778;
  EXPECT_EQ(Parameter(1012), 11'778'000 + 335);
}

TEST_F(Zl1031xRegisters, BitErrorRatioWorkedByHandInEachRange) {
  Set(kBerWindow, {3});
  struct Case {
    uint32_t b;
    int32_t ratio;
  } cases[] = {
      // b <= 171,798: c = ((3 << 16) + 65,540) / 10 = 26,214; b x 25,000 / c.
      {1000, 953},
      {171798, 163841},
      // Middle: c = ((3 << 16) + 65,585) / 100 = 2,621; b x 2,500 / c.
      {171799, 163867},
      {500000, 476917},
      {1717986, 1638674},
      // b > 1,717,986: c = ((3 << 16) + 66,035) / 1000 = 262; b x 250 / c.
      {1717987, 1639300},
      {2000000, 1908396},
      {0, 0},
  };
  for (const Case& c : cases) {
    Set(kBitErrors, {uint8_t(c.b >> 16), uint8_t(c.b >> 8), uint8_t(c.b)});
    EXPECT_EQ(Parameter(1004), c.ratio) << c.b;
  }
}

TEST_F(Zl1031xRegisters, LevelWorkedByHand) {
  struct Case {
    std::vector<uint8_t> bytes;
    int32_t level;
  } cases[] = {
      {{0x0D, 0x0F}, 145},                     // (0x3400 - 0x0D0F) x 10 / 683 = 99,690 / 683
      {{0x8D, 0x0F}, 145},                     // bit 15 is not part of the reading
      {{0x34, 0x00}, 0},   {{0x7F, 0xFF}, 0},  // weaker than the zero point: 0, not negative
      {{0x00, 0x00}, 194},
  };
  for (const Case& c : cases) {
    Set(kLevel, c.bytes);
    EXPECT_EQ(Parameter(1010), c.level);
  }
}

TEST_F(Zl1031xRegisters, QualityWorkedByHand) {
  Set(kClockMultiplier, {182});
  Set(kNoiseEstimate, {80});
  struct Case {
    uint8_t chipId;
    uint8_t options;  // 0x60
    uint8_t flags;    // 0x61
    int32_t quality;
  } cases[] = {
      // (182 x 5000 / (80 / 16 + 6) + 5) / 10 = (82,727 + 5) / 10.
      {4, 0x80, 0x00, 8273}, {4, 0x80, 0x80, 8273},  // 0x61 matters for ids 3 and 5 only
      {3, 0x80, 0x80, -3},   {5, 0x80, 0x80, -3},   {5, 0x80, 0x00, 8273},
      {4, 0x00, 0x00, -2},   {3, 0x00, 0x80, -1},   {3, 0x00, 0x00, -2},
  };
  for (const Case& c : cases) {
    in->chipId = c.chipId;
    Set(kOptions, {c.options});
    Set(kChipFlags, {c.flags});
    EXPECT_EQ(Parameter(1013), c.quality) << int(c.chipId) << " " << int(c.options) << " " << int(c.flags);
  }
  chip->SetAddressNack(true);
  EXPECT_EQ(Parameter(1013), -1);
  EXPECT_EQ(Parameter(1004), -1);
}

TEST_F(Zl1031xRegisters, OtherParametersAndTheirAvailability) {
  Set(kAgcWord, {0x12, 0x34, 0x56});
  EXPECT_EQ(Parameter(1022), 0x123456 >> 14);
  EXPECT_EQ(Parameter(1023), 0x16);
  Set(kClockMultiplier, {182});
  EXPECT_EQ(Parameter(1020), 182);
  Set(kFecStatus, {0x30, 0x00, 0x0C});
  Set(kErrorEvents, {placeholder::kStatusBits.noCarrier});
  tuner->SetAddressNack(true);  // the tuner is not ready
  EXPECT_EQ(Parameter(1025), 0x30000C + 0x20000000 + 0x10000000);
  // Monitors: 0x67's low nibble selects, 0x7B/0x7C answer.
  Set(kMonitorSelect, {0x80});
  Set(kMonitorValue, {0xAB, 0xCD});
  EXPECT_EQ(Parameter(1107), 0xABCD);
  EXPECT_EQ(chip->Reg(kMonitorSelect), 0x87);
  EXPECT_EQ(Parameter(1116), -1);
  EXPECT_EQ(Parameter(1999), -1);

  in->progress = 1234;
  EXPECT_EQ(Parameter(1001), 1000);
  // Before state 2 only the bookkeeping parameters answer.
  in->state = kStateChipStart;
  EXPECT_EQ(Parameter(1010), -1);
  EXPECT_EQ(Parameter(1003), 7);
  EXPECT_EQ(Parameter(1007), 20);
  EXPECT_EQ(Parameter(1014), 10);
  in->controlFlags = kCallerBurst | kCallerVoltage;
  EXPECT_EQ(Parameter(1021), 5);
  // An incomplete driver answers -1.
  Zl1031xDestroy(context);
  EXPECT_EQ(Parameter(1003), -1);
}

// ---------------------------------------------------------------------------
// The machines against the chip model.

class Zl1031xDriverTest : public SatChipBench {
 protected:
  void SetUp() override {
    SatChipBench::SetUp();
    delay = services->CreateDelay();
    context = new Zl1031xContext();
    ASSERT_NE(context, nullptr);
    context->bus = Bus();
    context->delay = delay;
    context->tunerAddress = kTunerAddress;
    context->demodAddress = kDemodAddress;
    in = Zl1031xCreate(context, CFrontEndModule137::DriverConfig(kDemodAddress));
    ASSERT_NE(in, nullptr);
  }
  void TearDown() override {
    delete context;
    delete delay;
    SatChipBench::TearDown();
  }
  void Start() {
    Zl1031xPost(context, kRequestStart);
    Zl1031xRunCycles(context, 1);
  }
  // A universal LNB's words and an acquisition at `mhz`.
  void Acquire(uint16_t mhz, uint8_t flags = 0, uint32_t tone = 1) {
    const uint16_t words[4] = {10600, 9750, 11700, 10};
    Zl1031xSetLnb(context, words);
    Zl1031xSetTone(context, tone);
    Zl1031xAcquire(context, mhz, 27'500, flags);
  }
  // Cycles until the state is `state` (at most `budget`).
  bool RunUntil(uint16_t state, uint32_t budget = 200) {
    for (uint32_t i = 0; i < budget; ++i) {
      if (in->state == state) return true;
      Zl1031xRunCycles(context, 1);
    }
    return in->state == state;
  }

  COsDelay* delay = nullptr;
  Zl1031xContext* context = nullptr;
  Zl1031xInstance* in = nullptr;
};

TEST_F(Zl1031xDriverTest, ChipStartProgramsTheClockAndStartsTheTuner) {
  struct Case {
    uint8_t chipId;
    uint8_t clockSource, clockControl, config, config2;
  } cases[] = {
      {3, 0x80, 0x00, 0x00, 0x00},
      {4, 0x69, 0x80, 0x00, 0xB0},
      {5, 0x69, 0x80, 0x00, 0xA0},  // 0xB0, then bit 4 cleared
  };
  for (const Case& c : cases) {
    demod->SetChipId(c.chipId);
    ASSERT_NE(Zl1031xCreate(context, CFrontEndModule137::DriverConfig(kDemodAddress)), nullptr);
    in = context->instance;
    Start();
    EXPECT_EQ(in->chipId, c.chipId);
    EXPECT_TRUE(demod->Running());
    // Clock setting 3 for 10,111 kHz: 0x22 = (9 x 10,111 + 250) / 500 = 182,
    // 0x23 = (10,111 + 44) / 88 = 115, 0x7F = 0x80 | 3 << 2.
    EXPECT_EQ(demod->Reg(kClockMultiplier), 182);
    EXPECT_EQ(demod->Reg(kClockDivider), 115);
    EXPECT_EQ(demod->Reg(kChipStart), 0x8C);
    EXPECT_EQ(demod->Reg(kClockSource), c.clockSource);
    EXPECT_EQ(demod->Reg(kClockControl), c.clockControl);
    EXPECT_EQ(demod->Reg(kChipConfig), c.config);
    EXPECT_EQ(demod->Reg(kChipConfig2), c.config2);
    EXPECT_EQ(demod->Reg(kLoopControl31), 0x32);
    EXPECT_EQ(demod->Reg(kLoopControl37), 0x90);
    EXPECT_EQ(demod->Reg(kOptions), 0x80 | 0x30);  // options 24: bits 3 and 4
    EXPECT_EQ(demod->Reg(kInputControl), 0xBF);
    EXPECT_TRUE(demod->Reg(kAcquisitionControl) & 0x40);  // the tuner's zero-IF input
    EXPECT_TRUE(tuner->Running());
    // Nothing to acquire yet (no symbol rate): waiting unlocked.
    EXPECT_EQ(in->state, kStateUnlocked);
    EXPECT_EQ(context->lockClass, 3);
  }
}

TEST_F(Zl1031xDriverTest, ChipThatNeverStartsIsReportedStopped) {
  demod->Knobs().neverBoots = true;
  Start();
  EXPECT_EQ(in->state, kStateStopped);
  EXPECT_EQ(context->lockClass, 2);
}

TEST_F(Zl1031xDriverTest, SilentChipGivesUpTheStartAfter600Ms) {
  demod->SetAddressNack(true);
  Start();
  EXPECT_EQ(in->state, kStateChipStart);
  int64_t begin = NowMs();
  ASSERT_TRUE(RunUntil(kStateIdle));
  EXPECT_GE(NowMs() - begin, 600 - 16);
  EXPECT_LE(NowMs() - begin, 600 + 2 * 16);
}

TEST_F(Zl1031xDriverTest, AcquisitionRunsTheLnbControlsThenLocks) {
  AddTransponder(11'778'000'000, sim::Polarisation::Vertical, sim::SatBand::High, 27'500'000, 75,
                 sim::CodeRate::R5_6);
  Start();
  Acquire(11'778);
  Zl1031xRunCycles(context, 1);
  EXPECT_EQ(in->state, kStateLnb);
  EXPECT_EQ(context->lockClass, 7);
  // Symbol rate (27,500 x 256 + 500) / 1000 = 7040, high byte first; the
  // tuner at 11,778 - 10,600 MHz with the symbol rate in the top byte.
  EXPECT_EQ(demod->Reg(kSymbolRate), 0x1B);
  EXPECT_EQ(demod->Reg(kSymbolRate + 1), 0x80);
  EXPECT_EQ(tuner->Divider(), 1'178'000u / 1011);
  ASSERT_TRUE(RunUntil(kStateTracking));
  EXPECT_EQ(context->lockClass, 4);
  // The burst (unmodulated), the band's tone, the voltage for polarisation 2.
  EXPECT_EQ(lnb.Bursts(), (std::vector<uint32_t>{0}));
  EXPECT_TRUE(lnb.ToneOn());
  EXPECT_EQ(lnb.CurrentVoltage(), sim::LnbModel::Voltage::V13);
  // The lock record: carrier in MHz and hundreds of kHz, code-rate index 5.
  EXPECT_EQ(context->lock.carrierMhz, 11'778);
  EXPECT_EQ(context->lock.codeRateIndex, 5);
  EXPECT_EQ(context->lock.symbolRate, 27'500);
  EXPECT_EQ(context->tunerFrequencyMhz, int32_t(1'178'000 / 1011 * 1011 / 1000));
  EXPECT_GT(context->level, 0);
  EXPECT_EQ(in->locks, 1u);
  // Once the counter has run for a while the estimate gives the rate back.
  RunFor(2000);
  Zl1031xRunCycles(context, 1);
  EXPECT_NEAR(context->symbolRateEstimate, 27'500, 300);
}

// A failed wait passes through state 12, which the same cycle's monitoring
// turns into 3 (unlocked).
TEST_F(Zl1031xDriverTest, NoCarrierFailsTheWaitAfterThreeCarrierEvents) {
  Start();
  Acquire(11'778);
  ASSERT_TRUE(RunUntil(kStateAcquisitionWait));
  ASSERT_TRUE(RunUntil(kStateUnlocked));
  EXPECT_EQ(in->carrierEvents, kMaxCarrierEvents + 1);
  EXPECT_EQ(in->otherEvents, 0u);
  EXPECT_EQ(context->lockClass, 3);
  EXPECT_EQ(demod->Searches(), 1u);
}

TEST_F(Zl1031xDriverTest, ErrorEventsFailTheWaitAfterTen) {
  AddTransponder(11'778'000'000, sim::Polarisation::Vertical, sim::SatBand::High);
  demod->Knobs().lateLock = 2000 * sim::kMs;
  demod->SetErrorEventsOnEveryRead(true);
  Start();
  Acquire(11'778);
  ASSERT_TRUE(RunUntil(kStateAcquisitionWait));
  ASSERT_TRUE(RunUntil(kStateUnlocked));
  EXPECT_EQ(in->otherEvents, kMaxOtherEvents + 1);
  EXPECT_EQ(in->carrierEvents, 0u);
}

TEST_F(Zl1031xDriverTest, LockLostWhileTrackingGoesBackToUnlocked) {
  AddTransponder(11'778'000'000, sim::Polarisation::Vertical, sim::SatBand::High);
  demod->Knobs().lockDropsAfter = 1000 * sim::kMs;
  Start();
  Acquire(11'778);
  ASSERT_TRUE(RunUntil(kStateTracking));
  ASSERT_TRUE(RunUntil(kStateUnlocked));
  // The tuner's filter went back to its widest on the way.
  EXPECT_EQ(tuner->FilterCode(), 200);
}

TEST_F(Zl1031xDriverTest, TrackingNarrowsTheTunerFilterToTheSignal) {
  AddTransponder(11'778'000'000, sim::Polarisation::Vertical, sim::SatBand::High);
  Start();
  Acquire(11'778);
  ASSERT_TRUE(RunUntil(kStateTracking));
  RunFor(300);
  Zl1031xRunCycles(context, 2);
  // |offset| ~ 880 kHz (the tuner's step below 11,778 MHz): (880 + 500) /
  // 1000 + (27,500 + 625) / 1250 = 1 + 22 = 23 MHz.
  int32_t offset = Zl1031xGetParameter(context, 1002);
  EXPECT_NEAR(offset, 11'778'000 - int32_t(10'600'000 + 1'178'000 / 1011 * 1011), 2);
  EXPECT_EQ(tuner->FilterCode(),
            CSatTunerPlugin::BandwidthCode((uint32_t(std::abs(offset)) + 500) / 1000 + 22));
}

TEST_F(Zl1031xDriverTest, MeasurementPeriodRaisesItsResultAfterTrackPeriod) {
  AddTransponder(11'778'000'000, sim::Polarisation::Vertical, sim::SatBand::High);
  Start();
  Acquire(11'778);
  ASSERT_TRUE(RunUntil(kStateTracking));
  uint32_t base = in->counterBase;
  bool measured = false;
  for (int i = 0; i < 2000 && !measured; ++i) {
    Zl1031xRunCycles(context, 1);
    if (in->lastCounter != base) measured = true;
  }
  ASSERT_TRUE(measured);
  EXPECT_GE(in->measuredMs, 20'000u);
  EXPECT_LE(in->measuredMs, 20'000u + 300);
  EXPECT_EQ(Zl1031xGetParameter(context, 1006), int32_t(in->lastCounter));
}

TEST_F(Zl1031xDriverTest, ErrorStatisticsSumSixReadings) {
  demod->SetBlockErrors(7);
  Start();
  // Readings every 200 ms from state 3 on; the sixth gives 1008.
  for (int i = 0; i < 6 * 14 && Zl1031xGetParameter(context, 1008) == 0; ++i) Zl1031xRunCycles(context, 1);
  EXPECT_EQ(Zl1031xGetParameter(context, 1008), 42);
  EXPECT_EQ(Zl1031xGetParameter(context, 1009), 7);
  EXPECT_EQ(Zl1031xGetParameter(context, 1009), 0);  // cleared by the read
}

TEST_F(Zl1031xDriverTest, DiseqcMessageGoesThroughTheFifoAndRestoresTheTone) {
  Start();
  demod->SetReg(kLnbControl, kToneContinuous);
  lnb.SetTone(true);
  demod->ClearLog();
  lnb.ClearLog();
  const uint8_t message[] = {0xE0, 0x10, 0x38, 0xF3};
  ASSERT_EQ(Zl1031xSendDiseqcMessage(context, message, 4), 1u);
  // One write of the four bytes to the FIFO, the length in 0x16, the start
  // bit in 0x79, then the DiSEqC tone mode and the tone back.
  auto fifo = demod->WritesTo(kDiseqcFifo);
  ASSERT_EQ(fifo.size(), 1u);
  EXPECT_EQ(fifo[0].bytes, (std::vector<uint8_t>(message, message + 4)));
  EXPECT_EQ(demod->ValuesWritten(kLnbControl),
            (std::vector<uint8_t>{0x19, 0x1C, 0x19}));  // length 3 | tone 1; DiSEqC mode; tone again
  EXPECT_EQ(demod->ValuesWritten(kDiseqcControl), (std::vector<uint8_t>{kDiseqcStart}));
  EXPECT_EQ(lnb.Messages(), (std::vector<std::vector<uint8_t>>{{0xE0, 0x10, 0x38, 0xF3}}));
  EXPECT_EQ(lnb.ToneChanges(), (std::vector<bool>{false, true}));
  EXPECT_EQ(in->diseqcState, 0);
  EXPECT_EQ(demod->ReadsOf(kDiseqcReceive), 0u);
}

TEST_F(Zl1031xDriverTest, DiseqcRefusedWhileBusyAndOutsideOneToEightBytes) {
  Start();
  const uint8_t message[9] = {0xE0, 0x10, 0x38, 0xF0, 1, 2, 3, 4, 5};
  EXPECT_EQ(Zl1031xSendDiseqcMessage(context, message, 0), 0u);
  EXPECT_EQ(Zl1031xSendDiseqcMessage(context, message, 9), 0u);
  EXPECT_EQ(Zl1031xSendDiseqcMessage(context, nullptr, 4), 0u);
  // A message still going out refuses the next one.
  in->diseqcState = 2;
  EXPECT_EQ(Zl1031xSendToneBurst(context, 1), 0u);
  in->diseqcState = 0;
  EXPECT_EQ(Zl1031xSendDiseqcMessage(context, message, 8), 1u);
  EXPECT_EQ(lnb.Messages().back(), (std::vector<uint8_t>(message, message + 8)));
}

TEST_F(Zl1031xDriverTest, ToneBurstTypesAreFourByteMessages) {
  Start();
  EXPECT_EQ(Zl1031xSendToneBurst(context, 0), 0u);
  EXPECT_EQ(Zl1031xSendToneBurst(context, 3), 0u);
  EXPECT_EQ(Zl1031xSendToneBurst(context, 1), 1u);
  EXPECT_EQ(Zl1031xSendToneBurst(context, 2), 1u);
  EXPECT_EQ(lnb.Messages(),
            (std::vector<std::vector<uint8_t>>{{0xE0, 0x80, 0x00, 0x00}, {0xE0, 0x80, 0x00, 0xFF}}));
}

TEST_F(Zl1031xDriverTest, ReplyExpectedPollsTheReceiveRegister) {
  struct Case {
    sim::Zl1031xModel::DiseqcReply reply;
    uint32_t event;
    bool noRepliesFlag;
  } cases[] = {
      {sim::Zl1031xModel::DiseqcReply::Reply, kEventReply, false},
      {sim::Zl1031xModel::DiseqcReply::NoReplyMark, kEventNoReply, false},
      {sim::Zl1031xModel::DiseqcReply::Silent, kEventNoReply, false},  // after 400 ms
      {sim::Zl1031xModel::DiseqcReply::Reply, 0, true},                // replies never expected
  };
  Start();
  for (const Case& c : cases) {
    demod->SetDiseqcReply(c.reply);
    in->controlFlags = c.noRepliesFlag ? kNoReplies : 0;
    demod->ClearLog();
    const uint8_t message[] = {0xE2, 0x10, 0x00};
    int64_t begin = NowMs();
    ASSERT_EQ(Zl1031xSendDiseqcMessage(context, message, 3), 1u);
    for (int i = 0; i < 60 && in->diseqcState != 0; ++i) Zl1031xRunCycles(context, 1);
    EXPECT_EQ(in->diseqcState, 0);
    if (c.noRepliesFlag) {
      EXPECT_EQ(demod->ReadsOf(kDiseqcReceive), 0u);
      EXPECT_EQ(in->diseqcOutcome, kEventToneRestored);
      continue;
    }
    EXPECT_GT(demod->ReadsOf(kDiseqcReceive), 0u);
    EXPECT_EQ(in->diseqcOutcome, kEventAwaitingReply | c.event) << int(c.reply);
    if (c.reply == sim::Zl1031xModel::DiseqcReply::Silent) {
      // Ten cycles before the message is queued, then 400 ms from the end
      // of the transmission.
      EXPECT_GE(NowMs() - begin, 10 * int64_t(kCyclePeriodMs) + 400);
    }
  }
}

TEST_F(Zl1031xDriverTest, FailedFifoWriteRefusesTheMessage) {
  Start();
  demod->SetFifoRefuses(true);
  const uint8_t message[] = {0xE0, 0x10, 0x38, 0xF0};
  EXPECT_EQ(Zl1031xSendDiseqcMessage(context, message, 4), 0u);
  EXPECT_EQ(in->diseqcState, 0);
  EXPECT_TRUE(lnb.Messages().empty());
}

TEST_F(Zl1031xDriverTest, CyclesInARowArePaced) {
  Start();
  int64_t begin = NowMs();
  Zl1031xRunCycles(context, 101);
  int64_t spent = NowMs() - begin;
  EXPECT_GE(spent, 100 * int64_t(kCyclePeriodMs));
  EXPECT_LE(spent, 101 * int64_t(kCyclePeriodMs) + 2);
}

TEST_F(Zl1031xDriverTest, RequestsFromOutside) {
  Start();
  EXPECT_EQ(Zl1031xRequest(context, 7), 1u);
  EXPECT_EQ(in->request, kRequestContinue);
  EXPECT_EQ(Zl1031xRequest(context, 8), 1u);
  EXPECT_EQ(in->request, kRequestEndScan);
  in->request = 0;
  EXPECT_EQ(Zl1031xRequest(context, 9), 1u);  // state 3: calibration requested
  EXPECT_EQ(in->request, kRequestCalibrate);
  Zl1031xRunCycles(context, 2);
  EXPECT_EQ(in->state, kStateUnlocked);  // through 4 and 5 back to 3
  EXPECT_EQ(Zl1031xRequest(context, 10), 1u);
  EXPECT_TRUE(tuner->Reg(4) & 0x02);
  EXPECT_EQ(Zl1031xRequest(context, 11), 1u);
  EXPECT_FALSE(tuner->Reg(4) & 0x02);
  EXPECT_EQ(Zl1031xRequest(context, 6), 0u);
  EXPECT_EQ(Zl1031xRequest(context, 12), 0u);
}

}  // namespace
