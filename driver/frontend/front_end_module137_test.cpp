// Module 137 on the chip bench: the request's conversion as tables, whole
// DVB-S tunes against the scene with the LNB at the dish end, DiSEqC from a
// tune and from the BDA filter, the paced lock wait and its bounds.
#include "driver/frontend/front_end_module137.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "driver/frontend/testing/sat_front_end_bench.h"
#include "driver/frontend/zl1031x_placeholder_data.h"

namespace {

using Voltage = sim::LnbModel::Voltage;
using sim::Polarisation;
using sim::SatBand;

constexpr uint32_t kHorizontal = 1, kVertical = 2;  // BDA polarisations

class Module137Test : public SatChipBench {
 protected:
  void TearDown() override {
    delete module;
    module = nullptr;
    SatChipBench::TearDown();
  }
  void Make() {
    descriptor = Descriptor();
    module = new CFrontEndModule137(&descriptor, Bus(), services, Gpio());
    ASSERT_NE(module, nullptr);
  }
  DrvStatus TuneWith(DvbsTuneRequest r) { return module->Tune(&r, sizeof r, kFrontEndDvbs); }
  DrvStatus TuneTo(uint32_t rfKhz, uint32_t polarisation, uint32_t rangeWord = 0) {
    return TuneWith(Request(rfKhz, polarisation, 27'500, rangeWord));
  }
  int32_t Answer(uint32_t which) {
    int32_t out = -1;
    EXPECT_EQ(module->GetStatus(which, kFrontEndDvbs, &out), Status::Ok);
    return out;
  }
  DrvStatus SendMessage(std::vector<uint8_t> bytes, uint32_t size = sizeof(DiseqcMessage)) {
    DiseqcMessage m{};
    m.repeatCount = 3;
    m.length = uint8_t(bytes.size());
    if (!bytes.empty()) std::memcpy(m.bytes, bytes.data(), std::min<size_t>(bytes.size(), 8));
    return module->SetProperty(kFrontEndPropertyDiseqcMessage, &m, size);
  }
  // A message queued with the driver itself, as a tune's DiSEqC word is.
  bool QueueWithTheDriver(std::vector<uint8_t> bytes) {
    return Zl1031xSendDiseqcMessage(module->Driver(), bytes.data(), uint32_t(bytes.size())) != 0;
  }
  // Write messages to the DiSEqC FIFO, refused ones included.
  size_t FifoAttempts() const {
    size_t n = 0;
    for (const auto& t : demod->Log())
      if (!t.read && t.reg == zl1031x::kDiseqcFifo) ++n;
    return n;
  }
  int32_t LockClass() const { return module->Driver()->lockClass; }

  TunerDescriptor descriptor{};
  CFrontEndModule137* module = nullptr;
};

// ---------------------------------------------------------------------------
// The request's conversion.

TEST(Module137Plan, RequestBecomesRfLnbWordsToneAndTuningValues) {
  struct Case {
    const char* what;
    uint32_t frequency, a, b, sw, symbolRate, polarisation;
    uint32_t rf;
    uint16_t words[3];
    uint32_t tone;
    uint16_t mhz, rate;
    uint8_t flags;
  } cases[] = {
      {"Ku IF",
       1'200'000,
       10'600'000,
       9'750'000,
       11'700'000,
       27'500,
       1,  //
       10'950'000,
       {10600, 9750, 11700},
       0,
       10950,
       27'500,
       0x08},
      {"C-band IF mirrored",
       1'200'000,
       5'150'000,
       5'150'000,
       0,
       27'500,
       2,  //
       3'950'000,
       {5150, 0, 0},
       0,
       3950,
       27'500,
       0},
      {"RF high band",
       11'778'000,
       10'600'000,
       9'750'000,
       11'700'000,
       27'500,
       2,  //
       11'778'000,
       {10600, 9750, 11700},
       1,
       11778,
       27'500,
       0},
      {"no switch: one oscillator",
       11'778'000,
       10'600'000,
       9'750'000,
       0xFFFFFFFF,
       22'000,
       2,  //
       11'778'000,
       {10600, 0, 0},
       1,
       11778,
       22'000,
       0},
      {"symbol rate 50,000",
       11'778'000,
       10'600'000,
       9'750'000,
       11'700'000,
       50'000,
       2,  //
       11'778'000,
       {10600, 9750, 11700},
       1,
       11778,
       1000,
       0},
      {"symbol rate 999",
       11'778'000,
       10'600'000,
       9'750'000,
       11'700'000,
       999,
       2,  //
       11'778'000,
       {10600, 9750, 11700},
       1,
       11778,
       1000,
       0},
      {"rate read from the low half",
       11'778'000,
       10'600'000,
       9'750'000,
       11'700'000,
       0x12340000 | 27'500,
       2,
       11'778'000,
       {10600, 9750, 11700},
       1,
       11778,
       27'500,
       0},
      {"900 MHz",
       900'000,
       0,
       1'800'000,
       0,
       27'500,
       2,  //
       900'000,
       {1800, 0, 0},
       0,
       950,
       27'500,
       0},
      {"above the oscillator's reach",
       13'000'000,
       10'600'000,
       9'750'000,
       11'700'000,
       27'500,
       2,  //
       13'000'000,
       {10600, 9750, 11700},
       1,
       950,
       27'500,
       0},
  };
  for (const Case& c : cases) {
    DvbsTuneRequest r = SatFrontEndRig::Request(c.frequency, c.polarisation, c.symbolRate);
    r.highBandOscillatorKhz = c.a;
    r.lowBandOscillatorKhz = c.b;
    r.lnbSwitchKhz = c.sw;
    CFrontEndModule137::TunePlan p = CFrontEndModule137::Plan(r);
    EXPECT_EQ(p.rfKhz, c.rf) << c.what;
    EXPECT_EQ(p.lnbWords[0], c.words[0]) << c.what;
    EXPECT_EQ(p.lnbWords[1], c.words[1]) << c.what;
    EXPECT_EQ(p.lnbWords[2], c.words[2]) << c.what;
    EXPECT_EQ(p.lnbWords[3], 10) << c.what;
    EXPECT_EQ(p.tone, c.tone) << c.what;
    EXPECT_EQ(p.frequencyMhz, c.mhz) << c.what;
    EXPECT_EQ(p.symbolRate, c.rate) << c.what;
    EXPECT_EQ(p.tuneFlags, c.flags) << c.what;
  }
}

TEST(Module137Plan, StrengthIsSignedAndNeverBelowZero) {
  struct Case {
    uint32_t word;
    int32_t strength;
  } cases[] = {
      {0x0000, 141},                      // (19 - 2) x 100 / 12
      {0x3400 - 683 * 14, 100},           // (14 - 2) x 100 / 12
      {0x3400 - 683 * 8, 50},             //
      {0x3400 - 683 * 3, 8},              //
      {0x3400 - 683 * 2, 0},              //
      {0x3400 - 683, 0},                  // -1 x 100 / 12: was a wrap to 4,294,967,288
      {0x3400, 0},                        //
      {0x7FFF, 0},                        // weaker than the zero point
      {0x8000 | (0x3400 - 683 * 8), 50},  // bit 15 is not part of the reading
  };
  for (const Case& c : cases) EXPECT_EQ(CFrontEndModule137::StrengthOf(c.word), c.strength) << c.word;
}

// ---------------------------------------------------------------------------
// Construction and start-up.

TEST_F(Module137Test, StartUpPulsesTheChipsWritesTheBoardDeviceAndSetsTheLnbLines) {
  int64_t begin = NowMs();
  Make();
  EXPECT_TRUE(module->Initialised());
  EXPECT_EQ(module->GetCaps(), 8);
  EXPECT_EQ(module->LnbSelectPin(), 6);
  EXPECT_EQ(module->LnbEnablePin(), 5);
  EXPECT_EQ(gpio->calls,
            (std::vector<std::string>{"WriteControlMasked 0x60 0x0", "WritePin 16 1", "WritePin 16 0",
                                      "WritePin 16 1", "WritePin 5 0", "WritePin 6 0", "WritePin 6 1"}));
  EXPECT_GE(NowMs() - begin, 4 * 55);
  EXPECT_TRUE(boardDevice->Started());
  EXPECT_EQ(boardDevice->ValuesWritten(0x00), (std::vector<uint8_t>{0x00}));
  EXPECT_EQ(boardDevice->ValuesWritten(0x01), (std::vector<uint8_t>{0xCC}));
  // The driver exists and has been asked to start the chip; the next cycle
  // does it.
  EXPECT_EQ(module->Driver()->instance->request, zl1031x::kRequestStart);
  EXPECT_FALSE(demod->Running());
  EXPECT_EQ(module->TunedKind(), -1);
  EXPECT_EQ(module->RequestedKind(), -1);
}

TEST_F(Module137Test, ConfigurationBytesNameTheLnbPins) {
  config = {0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x83, 0xFF, 0x7F};  // select 3, enable none
  Make();
  EXPECT_EQ(module->LnbSelectPin(), 3);
  EXPECT_EQ(module->LnbEnablePin(), 0x7F);
  EXPECT_EQ(gpio->calls,
            (std::vector<std::string>{"WriteControlMasked 0x8 0x0", "WritePin 16 1", "WritePin 16 0",
                                      "WritePin 16 1", "WritePin 3 0", "WritePin 3 1"}));
  delete module;
  module = nullptr;
  gpio->calls.clear();
  config.resize(8);  // too short: the defaults
  Make();
  EXPECT_EQ(module->LnbSelectPin(), 6);
  EXPECT_EQ(module->LnbEnablePin(), 5);
  delete module;
  module = nullptr;
  config = {0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x84, 0xFF, 0x82};
  config.resize(255, 0xFF);  // the longest a description gives: read like any other
  Make();
  EXPECT_EQ(module->LnbSelectPin(), 4);
  EXPECT_EQ(module->LnbEnablePin(), 2);
}

TEST_F(Module137Test, BoardDeviceThatDoesNotAnswerGetsOneWrite) {
  boardDevice->SetAddressNack(true);
  Make();
  EXPECT_FALSE(boardDevice->Started());
  EXPECT_EQ(i2c->TransfersTo()[kBoardDeviceAddress], 1u);
  EXPECT_TRUE(module->Initialised());
}

TEST_F(Module137Test, WithoutBusOrServicesTheModuleIsNotInitialised) {
  descriptor = Descriptor();
  DvbsTuneRequest r = Request(11'778'000, kVertical);
  for (int missing = 0; missing < 3; ++missing) {
    CFrontEndModule137 m(&descriptor, missing == 0 ? nullptr : Bus(), missing == 1 ? nullptr : services,
                         missing == 2 ? nullptr : Gpio());
    EXPECT_FALSE(m.Initialised());
    EXPECT_EQ(m.GetCaps(), 0);  // no DVB-S filters for a module that is not complete
    EXPECT_EQ(m.Tune(&r, sizeof r, kFrontEndDvbs), Status::NotInitialised);
    EXPECT_EQ(m.GetModeCaps(kFrontEndDvbs, sizeof(TunerModeCaps), nullptr), Status::NotInitialised);
    EXPECT_EQ(m.GetDemodInfo(5, nullptr, 4), Status::NotInitialised);
    EXPECT_EQ(m.SetProperty(kFrontEndPropertyDiseqcMessage, &r, 16), Status::Ok);  // accepted, nothing done
    EXPECT_EQ(m.SetPowerState(0, kPowerRequesterDevice), Status::Ok);
  }
  EXPECT_EQ(i2c->Transfers(), 0u);
}

// Services whose spin locks cannot be made; the rest is the machine's.
class NoSpinLockServices : public COsServices {
 public:
  explicit NoSpinLockServices(COsServices* inner) : COsServices(nullptr, nullptr), inner_(inner) {}
  COsDelay* CreateDelay() override { return inner_->CreateDelay(); }
  COsSpinLock* CreateSpinLock() override { return nullptr; }

 private:
  COsServices* inner_;
};

// A module whose construction stopped (no spin lock) offers nothing and
// touches no chip; a return to D0 still starts the chips.
TEST_F(Module137Test, ModuleThatStoppedHalfWayStartsTheChipsAtD0) {
  descriptor = Descriptor();
  NoSpinLockServices noLocks(services);
  CFrontEndModule137 m(&descriptor, Bus(), &noLocks, Gpio());
  EXPECT_FALSE(m.Initialised());
  EXPECT_EQ(m.GetCaps(), 0);
  EXPECT_TRUE(gpio->calls.empty());
  EXPECT_EQ(i2c->Transfers(), 0u);
  DvbsTuneRequest r = Request(11'778'000, kVertical);
  EXPECT_EQ(m.Tune(&r, sizeof r, kFrontEndDvbs), Status::NotInitialised);
  EXPECT_EQ(m.SetPowerState(0, kPowerRequesterDevice), Status::Ok);
  EXPECT_EQ(gpio->calls, (std::vector<std::string>{"WritePin 16 1", "WritePin 16 0", "WritePin 16 1",
                                                   "WritePin 5 0", "WritePin 6 0", "WritePin 6 1"}));
  EXPECT_TRUE(boardDevice->Started());
  ASSERT_NE(m.Driver()->instance, nullptr);
  EXPECT_EQ(m.Driver()->instance->request, zl1031x::kRequestStart);
  EXPECT_EQ(m.TunedKind(), -1);
}

TEST_F(Module137Test, FactoryMakesModule137) {
  descriptor = Descriptor();
  IFrontEndModule* made =
      CreateFrontEndModule(&descriptor, nullptr, Gpio(), services, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->GetCaps(), 0);
  EXPECT_FALSE(static_cast<CFrontEndModule137*>(made)->Initialised());  // no I2C port given
  delete made;
}

// ---------------------------------------------------------------------------
// Tunes.

TEST_F(Module137Test, TunesInBothBandsAndPolarisationsReachLock) {
  struct Case {
    sim::Hz rf;
    Polarisation polarisation;
    SatBand band;
    uint32_t bda;
    Voltage voltage;
    bool tone;
  } cases[] = {
      {11'778'000'000, Polarisation::Vertical, SatBand::High, kVertical, Voltage::V13, true},
      {11'778'000'000, Polarisation::Horizontal, SatBand::High, kHorizontal, Voltage::V18, true},
      {10'979'000'000, Polarisation::Horizontal, SatBand::Low, kHorizontal, Voltage::V18, false},
      {10'979'000'000, Polarisation::Vertical, SatBand::Low, kVertical, Voltage::V13, false},
  };
  for (const Case& c : cases) AddTransponder(c.rf, c.polarisation, c.band, 27'500'000, 75.0);
  Make();
  for (const Case& c : cases) {
    int64_t begin = NowMs();
    ASSERT_EQ(TuneTo(uint32_t(c.rf / 1000), c.bda), Status::Ok);
    EXPECT_LT(NowMs() - begin, 1000);  // locks well inside the wait
    EXPECT_EQ(LockClass(), 4);
    EXPECT_EQ(Answer(kSignalLocked), 1);
    EXPECT_EQ(Answer(kSignalPresent), 1);
    EXPECT_EQ(Answer(kSignalQuality), 100);
    // 75 dBuV: (45 / 4 x 683 / 683 - 2) x 100 / 12.
    EXPECT_EQ(Answer(kSignalStrength), 75);
    ASSERT_TRUE(demod->LockedStation().has_value());
    EXPECT_EQ(demod->LockedStation()->frequencyHz, c.rf);
    EXPECT_EQ(demod->LockedStation()->polarisation, c.polarisation);
    EXPECT_EQ(lnb.CurrentVoltage(), c.voltage);
    EXPECT_EQ(lnb.ToneOn(), c.tone);
    EXPECT_EQ(module->TunedKind(), 8);
    EXPECT_EQ(module->RequestedKind(), 8);
  }
}

// The chip runs at the rate word's rate, so the word is the rate rounded to
// the nearest 1/256 ksym/s step: rates whose product lies just below and just
// above a half step, the band's ends and two common rates.
TEST_F(Module137Test, SymbolRateWordIsTheRateRoundedToTheNearestStep) {
  struct Case {
    uint32_t ksps;
    uint16_t word;
  } cases[] = {
      {1'000, 256},      // exact
      {1'041, 266},      // 266.496: down
      {1'084, 278},      // 277.504: up
      {1'002, 257},      // 256.512: up
      {22'000, 5'632},   // exact
      {27'500, 7'040},   // exact
      {29'998, 7'679},   // 7,679.488: down
      {44'997, 11'519},  // 11,519.232: down
      {45'000, 11'520},  // the highest a request keeps
  };
  AddTransponder(11'778'000'000, Polarisation::Vertical, SatBand::High, 27'500'000, 75.0);
  Make();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ksps);
    ASSERT_EQ(TuneWith(Request(11'778'000, kVertical, c.ksps)), Status::Ok);
    const uint32_t word = uint32_t(demod->Reg(sim::Zl1031xModel::kRateWord)) << 8 |
                          demod->Reg(sim::Zl1031xModel::kRateWord + 1);
    EXPECT_EQ(word, c.word);
  }
}

// The BDA filter hands over its own tuning state. It keeps the IF it was
// given: a caller that corrects the LNB's oscillator and tunes again is
// tuned at the IF with the new oscillator, not at the RF the old one gave.
TEST_F(Module137Test, IfRequestIsTunedAsRfAndTheCallersRequestIsLeftAlone) {
  AddTransponder(10'950'000'000, Polarisation::Horizontal, SatBand::Low);
  Make();
  const DvbsTuneRequest request = Request(1'200'000, kHorizontal);
  DvbsTuneRequest copy = request;
  ASSERT_EQ(module->Tune(&copy, sizeof copy, kFrontEndDvbs), Status::Ok);
  EXPECT_EQ(std::memcmp(&copy, &request, sizeof copy), 0);
  EXPECT_EQ(module->LastRequest().frequencyKhz, 10'950'000u);
  EXPECT_EQ(Answer(kSignalLocked), 1);
  // Low band: the tuner at 10,950 - 9,750 MHz.
  EXPECT_EQ(tuner->Divider(), 1'200'000u / 1011);

  DvbsTuneRequest state = Request(1'200'000, kHorizontal);
  state.lowBandOscillatorKhz = 10'600'000;  // a wrong oscillator first: nothing there
  ASSERT_EQ(module->Tune(&state, sizeof state, kFrontEndDvbs), Status::Ok);
  EXPECT_EQ(Answer(kSignalLocked), 0);
  state.lowBandOscillatorKhz = 9'750'000;  // corrected, the frequency left as it was
  ASSERT_EQ(module->Tune(&state, sizeof state, kFrontEndDvbs), Status::Ok);
  EXPECT_EQ(module->LastRequest().frequencyKhz, 10'950'000u);
  EXPECT_EQ(Answer(kSignalLocked), 1);
}

TEST_F(Module137Test, CBandIfIsMirroredAtTheTuner) {
  Make();
  DvbsTuneRequest r = Request(1'200'000, kVertical);
  r.highBandOscillatorKhz = r.lowBandOscillatorKhz = 5'150'000;
  r.lnbSwitchKhz = 0;
  ASSERT_EQ(TuneWith(r), Status::Ok);
  EXPECT_EQ(module->LastRequest().frequencyKhz, 3'950'000u);
  // 3,950 - 5,150 MHz = -1,200: the tuner at 1,200 MHz.
  EXPECT_EQ(tuner->Divider(), 1'200'000u / 1011);
}

TEST_F(Module137Test, NoTransponderEndsWithinThePacedBoundWithoutLock) {
  Make();
  int64_t begin = NowMs();
  ASSERT_EQ(TuneTo(11'778'000, kVertical), Status::Ok);
  int64_t spent = NowMs() - begin;
  // 4 + 1 + 101 cycles of 15 ms.
  EXPECT_GE(spent, 105 * 15);
  EXPECT_LE(spent, 106 * 15 + 20);
  EXPECT_EQ(Answer(kSignalLocked), 0);
  EXPECT_EQ(Answer(kSignalQuality), 20);
  uint64_t transfers = i2c->Transfers();
  size_t messages = bus->Messages().size();
  EXPECT_EQ(Answer(kSignalStrength), 0);
  EXPECT_EQ(i2c->Transfers(), transfers);
  EXPECT_EQ(bus->Messages().size(), messages);
}

TEST_F(Module137Test, ChipThatNeverStartsEndsWithinThePacedBoundWithoutLock) {
  AddTransponder(11'778'000'000, Polarisation::Vertical, SatBand::High);
  demod->Knobs().neverBoots = true;
  Make();
  int64_t begin = NowMs();
  ASSERT_EQ(TuneTo(11'778'000, kVertical), Status::Ok);
  EXPECT_LE(NowMs() - begin, 106 * 15 + 20);
  // The start itself is not refused; the search the stopped chip was asked
  // for never ends, so the driver is still waiting.
  EXPECT_EQ(LockClass(), 7);
  EXPECT_FALSE(demod->Locked());
  EXPECT_EQ(Answer(kSignalLocked), 0);
  uint64_t transfers = i2c->Transfers();
  EXPECT_EQ(Answer(kSignalStrength), 0);
  EXPECT_EQ(i2c->Transfers(), transfers);
}

// The wait counts time, not cycles: a lock the chip gives late in the wait
// still counts; one first seen in the last cycle does not.
TEST_F(Module137Test, LockWaitSpansItsTimeAndTheLastCycleDoesNotCount) {
  AddTransponder(11'778'000'000, Polarisation::Vertical, SatBand::High);
  Make();
  auto tuneWithLateLock = [&](int64_t ms) {
    demod->Knobs().lateLock = ms * sim::kMs;
    EXPECT_EQ(TuneTo(11'778'000, kVertical), Status::Ok);
    return Answer(kSignalLocked) == 1;
  };
  EXPECT_TRUE(tuneWithLateLock(900));  // about 1.3 s into the wait
  EXPECT_FALSE(tuneWithLateLock(1500));
  // Find where it turns, to the millisecond.
  int64_t lo = 900, hi = 1500;
  while (hi - lo > 1) {
    int64_t mid = (lo + hi) / 2;
    (tuneWithLateLock(mid) ? lo : hi) = mid;
  }
  // Around the turn there is a lock that the last cycle saw and that did
  // not count.
  bool seenInLastCycle = false;
  for (int64_t ms = hi - 20; ms <= hi + 20 && !seenInLastCycle; ++ms) {
    bool locked = tuneWithLateLock(ms);
    if (!locked && LockClass() == 4) seenInLastCycle = true;
  }
  EXPECT_TRUE(seenInLastCycle);
}

TEST_F(Module137Test, DiseqcWordOfATuneReachesTheLnbAndTheToneComesBack) {
  AddTransponder(11'778'000'000, Polarisation::Vertical, SatBand::High);
  Make();
  ASSERT_EQ(TuneTo(11'778'000, kVertical), Status::Ok);
  ASSERT_TRUE(lnb.ToneOn());
  lnb.ClearLog();
  demod->ClearLog();
  ASSERT_EQ(TuneTo(11'778'000, kVertical, 0xE0103872), Status::Ok);
  EXPECT_EQ(lnb.Messages(), (std::vector<std::vector<uint8_t>>{{0xE0, 0x10, 0x38, 0x72}}));
  auto fifo = demod->WritesTo(zl1031x::kDiseqcFifo);
  ASSERT_EQ(fifo.size(), 1u);
  EXPECT_EQ(fifo[0].bytes, (std::vector<uint8_t>{0xE0, 0x10, 0x38, 0x72}));
  auto line = demod->ValuesWritten(zl1031x::kLnbControl);
  ASSERT_FALSE(line.empty());
  EXPECT_EQ((line[0] & 0x38) >> 3, 3);  // length - 1
  EXPECT_EQ(demod->ValuesWritten(zl1031x::kDiseqcControl), (std::vector<uint8_t>{zl1031x::kDiseqcStart}));
  // Tone off for the message, on again after it; then off for the tune's
  // burst and on for the band.
  EXPECT_EQ(lnb.ToneChanges(), (std::vector<bool>{false, true, false, true}));
  EXPECT_EQ(Answer(kSignalLocked), 1);
}

// A transmitter that keeps refusing the message is tried 101 times, each
// attempt after the driver's ten DiSEqC cycles; the tune then goes on.
TEST_F(Module137Test, RefusedDiseqcWordIsTriedAHundredAndOneTimes) {
  AddTransponder(11'778'000'000, Polarisation::Vertical, SatBand::High);
  Make();
  demod->SetFifoRefuses(true);
  int64_t begin = NowMs();
  ASSERT_EQ(TuneTo(11'778'000, kVertical, 0xE0103872), Status::Ok);
  EXPECT_EQ(FifoAttempts(), 101u);
  // The attempts' cycles, then the tune's own 4 + 1 + up to 101.
  EXPECT_GE(NowMs() - begin, int64_t(101 * zl1031x::kDiseqcCycles * zl1031x::kCyclePeriodMs));
  EXPECT_LT(NowMs() - begin, int64_t((101 * zl1031x::kDiseqcCycles + 106) * zl1031x::kCyclePeriodMs + 20));
  EXPECT_TRUE(lnb.Messages().empty());
  EXPECT_EQ(TraceLines("DiSEqC transmitter busy"), 1u);
  EXPECT_EQ(Answer(kSignalLocked), 1);
}

// A transmitter still busy with a message and its reply wait takes the next
// one as soon as it is free.
TEST_F(Module137Test, BusyTransmitterTakesTheWordOnceFree) {
  AddTransponder(11'778'000'000, Polarisation::Vertical, SatBand::High);
  Make();
  demod->SetDiseqcReply(sim::Zl1031xModel::DiseqcReply::Silent);
  ASSERT_EQ(TuneTo(11'778'000, kVertical), Status::Ok);
  lnb.ClearLog();
  demod->ClearLog();
  ASSERT_TRUE(QueueWithTheDriver({0xE2, 0x10, 0x38, 0xF2}));  // its reply is waited for 400 ms
  ASSERT_EQ(TuneTo(11'778'000, kVertical, 0xE0103872), Status::Ok);
  EXPECT_GE(FifoAttempts(), 2u);
  EXPECT_LT(FifoAttempts(), 101u);
  EXPECT_EQ(lnb.Messages(),
            (std::vector<std::vector<uint8_t>>{{0xE2, 0x10, 0x38, 0xF2}, {0xE0, 0x10, 0x38, 0x72}}));
  EXPECT_EQ(Answer(kSignalLocked), 1);
}

// A DiSEqC word that asks for a reply keeps the transmitter busy for the
// reply wait, well into the acquisition. The LNB controls wait for it: the
// tone the message restores at its end must not land after the band's tone,
// or a low-band tune that follows a high-band one ends with the LNB in the
// high band and finds nothing.
TEST_F(Module137Test, LnbControlsWaitForAMessageStillAwaitingItsReply) {
  AddTransponder(11'778'000'000, Polarisation::Vertical, SatBand::High);
  AddTransponder(10'979'000'000, Polarisation::Horizontal, SatBand::Low);
  Make();
  demod->SetDiseqcReply(sim::Zl1031xModel::DiseqcReply::Silent);
  ASSERT_EQ(TuneTo(11'778'000, kVertical), Status::Ok);
  ASSERT_TRUE(lnb.ToneOn());
  lnb.ClearLog();
  ASSERT_EQ(TuneTo(10'979'000, kHorizontal, 0xE2103872), Status::Ok);
  EXPECT_EQ(lnb.Messages(), (std::vector<std::vector<uint8_t>>{{0xE2, 0x10, 0x38, 0x72}}));
  EXPECT_FALSE(lnb.ToneOn());
  EXPECT_EQ(lnb.CurrentVoltage(), Voltage::V18);
  EXPECT_EQ(Answer(kSignalLocked), 1);
  ASSERT_TRUE(demod->LockedStation().has_value());
  EXPECT_EQ(demod->LockedStation()->frequencyHz, 10'979'000'000);
}

TEST_F(Module137Test, ToneBurstTypesAndToneWordsOfATune) {
  AddTransponder(10'979'000'000, Polarisation::Horizontal, SatBand::Low);
  Make();
  ASSERT_EQ(TuneTo(10'979'000, kHorizontal, 0x20000001), Status::Ok);
  ASSERT_EQ(TuneTo(10'979'000, kHorizontal, 0x20000002), Status::Ok);
  ASSERT_EQ(TuneTo(10'979'000, kHorizontal, 0x20000003), Status::Ok);  // no such type
  EXPECT_EQ(lnb.Messages(),
            (std::vector<std::vector<uint8_t>>{{0xE0, 0x80, 0x00, 0x00}, {0xE0, 0x80, 0x00, 0xFF}}));
  // Every acquisition also sends the unmodulated burst itself.
  EXPECT_EQ(lnb.Bursts(), (std::vector<uint32_t>{0, 0, 0}));
  EXPECT_EQ(Answer(kSignalLocked), 1);
  // A tone word overrides the band's tone: on for a low-band transponder
  // takes the LNB to the high band, where it is not.
  ASSERT_EQ(TuneTo(10'979'000, kHorizontal, 0x10000001), Status::Ok);
  EXPECT_TRUE(lnb.ToneOn());
  EXPECT_EQ(Answer(kSignalLocked), 0);
  ASSERT_EQ(TuneTo(10'979'000, kHorizontal, 0x10000000), Status::Ok);
  EXPECT_FALSE(lnb.ToneOn());
  EXPECT_EQ(Answer(kSignalLocked), 1);
}

// The BDA filter's DiSEqC message is accepted and sends nothing, whatever
// it holds and whatever state the transmitter is in: DiSEqC goes out with
// the range word of the next tune.
TEST_F(Module137Test, BdaDiseqcMessageIsAcceptedAndSendsNothing) {
  AddTransponder(11'778'000'000, Polarisation::Vertical, SatBand::High);
  Make();
  ASSERT_EQ(TuneTo(11'778'000, kVertical), Status::Ok);
  lnb.ClearLog();
  demod->ClearLog();
  DiseqcMessage nine{};
  nine.length = 9;
  const uint64_t i2cBefore = i2c->Transfers();
  EXPECT_EQ(SendMessage({0xE0, 0x10, 0x38, 0xF2}), Status::Ok);
  EXPECT_EQ(SendMessage({0xE0, 0x31, 0x6B, 1, 2, 3, 4, 5}), Status::Ok);
  EXPECT_EQ(SendMessage({}), Status::Ok);
  EXPECT_EQ(SendMessage({0xE0, 0x10, 0x38, 0xF2}, 15), Status::Ok);
  EXPECT_EQ(module->SetProperty(kFrontEndPropertyDiseqcMessage, &nine, sizeof nine), Status::Ok);
  EXPECT_EQ(module->SetProperty(kFrontEndPropertyDiseqcMessage, nullptr, 16), Status::Ok);
  demod->SetFifoRefuses(true);
  EXPECT_EQ(SendMessage({0xE0, 0x10, 0x38, 0xF2}), Status::Ok);
  demod->SetFifoRefuses(false);
  uint32_t on = 1;
  EXPECT_EQ(module->SetProperty(kFrontEndPropertyTransportOutput, &on, 4), Status::Ok);
  EXPECT_EQ(i2c->Transfers(), i2cBefore);
  EXPECT_EQ(FifoAttempts(), 0u);
  EXPECT_TRUE(lnb.Messages().empty());
  EXPECT_TRUE(lnb.ToneChanges().empty());
  // The same command as a tune's range word reaches the dish.
  ASSERT_EQ(TuneTo(11'778'000, kVertical, 0xE01038F2), Status::Ok);
  EXPECT_EQ(lnb.Messages(), (std::vector<std::vector<uint8_t>>{{0xE0, 0x10, 0x38, 0xF2}}));
  EXPECT_EQ(Answer(kSignalLocked), 1);
}

// A DiSEqC word that expects a reply has the driver poll its receive
// register for it.
TEST_F(Module137Test, ReplyExpectedWordPollsTheReceiveRegister) {
  AddTransponder(11'778'000'000, Polarisation::Vertical, SatBand::High);
  Make();
  demod->SetDiseqcReply(sim::Zl1031xModel::DiseqcReply::Reply);
  ASSERT_EQ(TuneTo(11'778'000, kVertical, 0xE2103872), Status::Ok);
  EXPECT_GT(demod->ReadsOf(zl1031x::kDiseqcReceive), 0u);
  EXPECT_EQ(module->Driver()->instance->diseqcOutcome, zl1031x::kEventAwaitingReply | zl1031x::kEventReply);
}

TEST_F(Module137Test, ReturnToD0StartsAgainAndRepeatsTheStoredTune) {
  AddTransponder(10'950'000'000, Polarisation::Horizontal, SatBand::Low);
  Make();
  EXPECT_EQ(module->SetPowerState(0, kPowerRequesterDevice), Status::Ok);  // no tune yet
  EXPECT_EQ(demod->Searches(), 0u);
  ASSERT_EQ(TuneTo(1'200'000, kHorizontal), Status::Ok);  // an IF
  ASSERT_EQ(Answer(kSignalLocked), 1);
  EXPECT_EQ(module->SetPowerState(3, kPowerRequesterDevice), Status::Ok);
  EXPECT_EQ(module->TunedKind(), -1);
  gpio->calls.clear();
  demod->SetReg(zl1031x::kChipStart, 0);  // the chip lost its state
  uint32_t searches = demod->Searches();
  EXPECT_EQ(module->SetPowerState(0, kPowerRequesterDevice), Status::Ok);
  EXPECT_EQ(gpio->calls.front(), "WritePin 16 1");
  EXPECT_EQ(demod->Searches(), searches + 1);
  EXPECT_EQ(Answer(kSignalLocked), 1);
  // The kept request carried the RF: the tuner is where it was.
  EXPECT_EQ(tuner->Divider(), 1'200'000u / 1011);
  EXPECT_EQ(module->TunedKind(), -1);
  EXPECT_EQ(module->RequestedKind(), 8);
}

TEST_F(Module137Test, KindsSizesAndQueries) {
  Make();
  DvbsTuneRequest r = Request(11'778'000, kVertical);
  for (uint32_t kind : {kFrontEndAtsc, kFrontEndDvbt, kFrontEndDvbc, kFrontEndFm, kFrontEndAnalogTv})
    EXPECT_EQ(module->Tune(&r, sizeof r, kind), Status::NotSupported) << kind;
  EXPECT_EQ(module->Tune(&r, sizeof r, 64), Status::Ok);
  EXPECT_EQ(module->Tune(&r, sizeof r - 1, kFrontEndDvbs), Status::BadArgument);
  EXPECT_EQ(module->Tune(nullptr, sizeof r, kFrontEndDvbs), Status::NotInitialised);
  EXPECT_EQ(demod->Searches(), 0u);
  EXPECT_EQ(module->RequestedKind(), -1);

  int32_t out = 77;
  EXPECT_EQ(module->GetStatus(kSignalLocked, kFrontEndDvbt, &out), Status::Ok);
  EXPECT_EQ(out, 77);
  EXPECT_EQ(module->GetStatus(kSignalFrequencyOffset, kFrontEndDvbs, &out), Status::WrongState);
  EXPECT_EQ(module->GetStatus(kSignalLocked, kFrontEndDvbs, nullptr), Status::NullPointer);
  TunerModeCaps caps{};
  EXPECT_EQ(module->GetModeCaps(kFrontEndDvbs, sizeof caps, &caps), Status::NotSupported);
  EXPECT_EQ(caps.minFrequencyHz, 0u);
  EXPECT_EQ(module->GetDemodInfo(kDemodInfoModulation, &out, 4), Status::NotSupported);
  EXPECT_EQ(module->SearchAnalog(nullptr, 20, kFrontEndAnalogTv, &out), Status::NotSupported);
  EXPECT_EQ(module->RestoreDefaultIf(kFrontEndAnalogTv), Status::NotSupported);
  uint32_t hz = 5;
  EXPECT_EQ(module->GetTunerIfFrequency(&hz), Status::Ok);
  EXPECT_EQ(hz, 0u);
}

TEST_F(Module137Test, StrongAndWeakSignalsGiveStrengthsInRange) {
  sim::RfScene::StationId strong =
      AddTransponder(11'778'000'000, Polarisation::Vertical, SatBand::High, 27'500'000, 110.0);
  Make();
  ASSERT_EQ(TuneTo(11'778'000, kVertical), Status::Ok);
  EXPECT_EQ(Answer(kSignalStrength), 141);  // the top of the scale
  EXPECT_EQ(Answer(kSignalLocked), 1);
  // A weak one reads 0, and the reading clears the lock.
  scene.Find(strong)->levelDbuv = 35.0;
  scene.Touch();
  EXPECT_EQ(Answer(kSignalStrength), 0);
  EXPECT_EQ(Answer(kSignalLocked), 0);
  EXPECT_EQ(Answer(kSignalQuality), 20);
}

class Module137OtherAddressTest : public Module137Test {
 protected:
  Module137OtherAddressTest() { demodAddress = 0x1E; }
};

// The level registers are read at the address the demodulator has on every
// board of this type, whatever the board description names: a board that
// moved the demodulator gets no strength.
TEST_F(Module137OtherAddressTest, StrengthIsReadAtTheUsualAddress) {
  AddTransponder(11'778'000'000, Polarisation::Vertical, SatBand::High);
  Make();
  ASSERT_EQ(TuneTo(11'778'000, kVertical), Status::Ok);
  ASSERT_EQ(Answer(kSignalLocked), 1);
  bus->ClearMessages();
  int32_t strength = -1;
  EXPECT_NE(module->GetStatus(kSignalStrength, kFrontEndDvbs, &strength), Status::Ok);
  EXPECT_EQ(strength, 0);
  ASSERT_FALSE(bus->Messages().empty());
  EXPECT_EQ(bus->Messages()[0].address, CFrontEndModule137::kStrengthAddress);
}

}  // namespace
