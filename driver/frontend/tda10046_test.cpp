#include "driver/frontend/tda10046.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "driver/frontend/testing/front_end_bench.h"

namespace {

class Tda10046Test : public ChipBench {
 protected:
  void TearDown() override {
    delete demodDriver;
    demodDriver = nullptr;
    ChipBench::TearDown();
  }
  // The configuration module 41 gives without configuration byte 3.
  static Tda10046Config Module41Config(uint32_t defaultBandwidth = 0) {
    return Tda10046Config{1, 8, 1, 1, defaultBandwidth, 3, 0, 0, 0, 3, 1, 0, 28};
  }
  void Make(Tda10046Config config = Module41Config()) {
    descriptor = TunerDescriptor{41, kTunerAddress, 0, kDemodAddress, 0, nullptr};
    demodDriver = new CTda10046(&descriptor, &config, i2c, gpio, services, registry, firmware);
    ASSERT_NE(demodDriver, nullptr);
  }
  // Aims the bench's LO (the tuner driver's job) at `rfHz` for the 8 MHz IF.
  void Aim(sim::Hz rfHz) { path.SetLocalOscillator(rfHz + 4'750'000, HwNow()); }
  size_t PortWrites() { return demod->WriteCount(sim::Tda10046Model::kDownloadPort); }

  TunerDescriptor descriptor{};
  CTda10046* demodDriver = nullptr;
};

TEST_F(Tda10046Test, FirstBootDownloadsTheInstalledImageIn1538Writes) {
  InstallFirmware();
  HwTime before = HwNow();
  Make();
  EXPECT_EQ(PortWrites(), 1538u);
  EXPECT_EQ(demod->ValuesWritten(sim::Tda10046Model::kDownloadPort).size(), 24602u);
  EXPECT_EQ(demod->WritesTo(sim::Tda10046Model::kDownloadPort).back().bytes.size(), 10u);
  EXPECT_EQ(demod->Boots(), 1u);
  EXPECT_TRUE(demodDriver->DspRunning());
  EXPECT_EQ(demodDriver->DspVersion(), 0x29);
  EXPECT_EQ(Parameter("TDA10046_DSP_SW_VERSION"), 0x29u);
  EXPECT_EQ(i2c->Speed(), 0u);
  EXPECT_EQ(i2c->SpeedChanges(), 2u);
  EXPECT_LT(HwNow() - before, 2'000ull * 1'000'000);
  // Settings are created with their defaults.
  EXPECT_EQ(Parameter("TDA10046_ENABLE_ZAP_MODE"), 0u);
  EXPECT_EQ(Parameter("TDA10046_FLASH_EEPROM"), 0u);
  EXPECT_EQ(Parameter("TDA10046_EEPROM_PRESENT"), 1u);
  EXPECT_EQ(Parameter("TDA10046_EEPROM_AUTOUPDATE"), 1u);
  EXPECT_EQ(Parameter("TDA10046_LOCK_LEVEL"), 5u);
  // The bandwidth registers are written at start (8 MHz) with the IF word
  // that follows them (IF code 8).
  EXPECT_EQ(demod->Reg(0x31), 0x54);
  EXPECT_EQ(demod->Reg(0x35), 0xC3);
  EXPECT_EQ(demod->Reg(0x4D), 0x0C);
  EXPECT_EQ(demod->Reg(0x4E), 0xAB);
  EXPECT_EQ(demodDriver->Bandwidth(), 8u);
}

TEST_F(Tda10046Test, RunningVersion29IsKeptAndAnotherVersionGetsASecondRound) {
  struct Case {
    bool runningAtStart;
    std::optional<uint8_t> version;
    size_t portWrites;
    uint32_t registryVersion;
  };
  const Case cases[] = {
      {true, std::nullopt, 0, 0x29},  // a boot EEPROM already started the right image
      {false, 0x27, 2 * 1538, 0x27},  // the image reports another version: one more round
      {true, 0x27, 2 * 1538, 0x27},   // running, wrong version: downloaded, then once more
  };
  for (const Case& c : cases) {
    demod->Knobs().firmwareVersion = c.version;
    demod->SetReg(sim::Tda10046Model::kStatus, c.runningAtStart ? sim::Tda10046Model::kDspRunning : 0);
    demod->ClearLog();
    InstallFirmware();
    Make();
    EXPECT_EQ(PortWrites(), c.portWrites) << c.runningAtStart;
    EXPECT_EQ(Parameter("TDA10046_DSP_SW_VERSION"), c.registryVersion);
    delete demodDriver;
    demodDriver = nullptr;
  }
}

TEST_F(Tda10046Test, VersionZeroAnswers3AndStillGoesToTheRegistry) {
  InstallFirmware();
  demod->Knobs().firmwareVersion = 0;
  Make();
  EXPECT_EQ(Parameter("TDA10046_DSP_SW_VERSION"), 0u);
  EXPECT_EQ(PortWrites(), 2u * 1538);
}

// A version read the chip does not answer still writes the setting, with the
// version known before (0 when none was ever read).
TEST_F(Tda10046Test, UnansweredVersionReadWritesTheVersionKnownBefore) {
  InstallFirmware();
  struct Case {
    bool fresh;         // a new object whose chip already runs, no version read yet
    uint32_t failAt;    // the transfer that fails: 7 the command write, 8 the answer
    DrvStatus failure;  // and how
    uint32_t setting;   // "TDA10046_DSP_SW_VERSION" after
  };
  const Case cases[] = {{false, 7, Status::I2cWriteFailure, 0x29},
                        {false, 8, Status::I2cReadFailure, 0x29},
                        {true, 7, Status::I2cWriteFailure, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failAt + (c.fresh ? 100 : 0));
    demod->Knobs().neverBoots = false;
    demod->SetReg(sim::Tda10046Model::kStatus, sim::Tda10046Model::kDspRunning);
    if (!c.fresh) Make();
    SetParameter("TDA10046_DSP_SW_VERSION", 0x55);
    // The download that follows the failed read never starts the DSP, so
    // nothing reads the version again.
    demod->Knobs().neverBoots = true;
    // SetPower(1) is five transfers, the status read the sixth.
    i2c->FailNth(c.failAt, c.failure);
    if (c.fresh) {
      Make();
    } else {
      demodDriver->Initialize();
    }
    EXPECT_EQ(Parameter("TDA10046_DSP_SW_VERSION"), c.setting);
    EXPECT_FALSE(demodDriver->DspRunning());
    delete demodDriver;
    demodDriver = nullptr;
  }
}

// After a download only the version decides on a second one: a read that
// gets no answer keeps the version read before, and 0x29 needs no second.
TEST_F(Tda10046Test, SecondDownloadFollowsTheVersionNotAnUnansweredRead) {
  InstallFirmware();
  Make();
  ASSERT_EQ(demodDriver->DspVersion(), 0x29);
  demod->SetReg(sim::Tda10046Model::kStatus, 0);
  demod->ClearLog();
  // The first transfer after the new boot is the status poll that sees it;
  // the version command after it fails.
  bool armed = false;
  i2c->Bracket(kDemodAddress, [&](bool open) {
    if (open && !armed && demod->Boots() == 2) {
      armed = true;
      i2c->FailNth(1, Status::I2cWriteFailure);
    }
  });
  EXPECT_EQ(demodDriver->Initialize(), Status::Ok);
  i2c->Bracket(kDemodAddress, [](bool) {});
  EXPECT_TRUE(armed);
  EXPECT_EQ(PortWrites(), 1538u);
  EXPECT_TRUE(demodDriver->DspRunning());
}

// Only the setting's low byte is the lock level.
TEST_F(Tda10046Test, LockLevelIsTheSettingsLowByte) {
  InstallFirmware();
  SetParameter("TDA10046_LOCK_LEVEL", 0x100 + 30);
  AddMux(506'000'000, {}, 60.0);
  Aim(506'000'000);
  Make();
  EXPECT_EQ(demodDriver->LockLevel(), 30);
  demod->SetVber(650);  // quality 90
  ASSERT_EQ(demodDriver->Acquire(), Status::Ok);
  int32_t locked = 0;
  ASSERT_EQ(demodDriver->GetStatus(kSignalLocked, &locked), Status::Ok);
  EXPECT_EQ(locked, 1);
}

// The bit-error count is read one register at a time, low byte first, and
// 0x23 after it; then the two AGC readings.
TEST_F(Tda10046Test, QualityReadsTheCountLowByteFirst) {
  InstallFirmware();
  AddMux(506'000'000, {}, 80.0);
  Aim(506'000'000);
  Make();
  ASSERT_EQ(demodDriver->Acquire(), Status::Ok);
  demod->ClearLog();
  int32_t value = 0;
  ASSERT_EQ(demodDriver->GetStatus(kSignalQuality, &value), Status::Ok);
  std::vector<std::pair<uint32_t, size_t>> reads;
  for (const auto& t : demod->Log())
    if (t.read) reads.push_back({t.reg, t.bytes.size()});
  EXPECT_EQ(reads, (std::vector<std::pair<uint32_t, size_t>>{
                       {0x26, 1}, {0x25, 1}, {0x24, 1}, {0x23, 1}, {0x52, 1}, {0x55, 1}}));
}

TEST_F(Tda10046Test, MissingImageTracesOnceAndAcquireAnswers17) {
  AddMux(506'000'000);
  Aim(506'000'000);
  Make();
  EXPECT_EQ(PortWrites(), 0u);
  EXPECT_EQ(TraceLines("tda10046.bin: missing"), 1u);
  EXPECT_FALSE(demodDriver->DspRunning());
  EXPECT_EQ(demodDriver->Initialize(), Status::BadData);
  EXPECT_EQ(demodDriver->Acquire(), Status::NotInitialised);
  EXPECT_EQ(TraceLines("tda10046.bin"), 1u);
}

TEST_F(Tda10046Test, DspThatNeverBootsLeavesAcquireAt17) {
  InstallFirmware();
  demod->Knobs().neverBoots = true;
  HwTime before = HwNow();
  Make();
  EXPECT_EQ(PortWrites(), 1538u);
  EXPECT_FALSE(demodDriver->DspRunning());
  // 26 polls of 10 ms after the download, no more.
  EXPECT_GE(HwNow() - before, 260ull * 1'000'000);
  EXPECT_EQ(demodDriver->Acquire(), Status::NotInitialised);
  // So does a chip whose status cannot be read.
  demod->Knobs().neverBoots = false;
  demod->SetReg(sim::Tda10046Model::kStatus, sim::Tda10046Model::kDspRunning);
  demod->SetAddressNack(true);
  EXPECT_EQ(demodDriver->Acquire(), Status::NotInitialised);
  demod->SetAddressNack(false);
}

TEST_F(Tda10046Test, NestedGateWritesOnlyAtTheEdges) {
  InstallFirmware();
  Make();
  demod->ClearLog();
  EXPECT_EQ(demodDriver->SetI2cGate(1, 400), Status::Ok);
  EXPECT_EQ(demodDriver->SetI2cGate(1, 100), Status::Ok);
  EXPECT_TRUE(demod->GateOpen());
  EXPECT_EQ(demodDriver->SetI2cGate(0, 400), Status::Ok);
  EXPECT_TRUE(demod->GateOpen());
  EXPECT_EQ(demodDriver->SetI2cGate(0, 400), Status::Ok);
  EXPECT_FALSE(demod->GateOpen());
  EXPECT_EQ(demodDriver->SetI2cGate(0, 400), Status::Ok);                     // at 0: nothing
  EXPECT_EQ(demod->ValuesWritten(0x07), (std::vector<uint8_t>{0x0A, 0x08}));  // bit 3 stays from the download
  EXPECT_EQ(demodDriver->GateCount(), 0);
  // The speed code sets the repeater's clock on the tuner's side; a message
  // through the open gate runs at it.
  tunerBehindDemod = true;
  struct Speed {
    uint32_t code, khz;
  };
  for (Speed speed :
       {Speed{50, 50}, Speed{100, 100}, Speed{200, 200}, Speed{400, 400}, Speed{0, 400}, Speed{150, 400}}) {
    SCOPED_TRACE(speed.code);
    demod->ClearLog();
    demod->ClearGatePasses();
    ASSERT_EQ(demodDriver->SetI2cGate(1, speed.code), Status::Ok);
    EXPECT_EQ(demod->GateKhz(), speed.khz);
    EXPECT_EQ(demod->ValuesWritten(0x07).front() & 0x3F, 0x0A);  // the other bits as they were
    uint8_t byte = 0;
    EXPECT_EQ(i2c->WriteRead(kTunerAddress, nullptr, 0, &byte, 1), Status::Ok);
    ASSERT_EQ(demodDriver->SetI2cGate(0, 400), Status::Ok);
    EXPECT_EQ(demod->GatePassesKhz(), std::vector<uint32_t>{speed.khz});
  }
}

TEST_F(Tda10046Test, AcquisitionLocksAndReportsTheMuxesTps) {
  InstallFirmware();
  sim::Tps tps{sim::Constellation::Qam16, sim::CodeRate::R5_6, sim::CodeRate::R3_4, sim::GuardInterval::G1_16,
               sim::TransmissionMode::Mode2k};
  AddMux(506'000'000, tps, 80.0);
  Aim(506'000'000);
  Make();
  DvbtTuneRequest request{506'000'000, 1'000'000, 8, 0, 0, 0, 0, 0, 0, 0, 0};
  ASSERT_EQ(demodDriver->SetParameters(&request), Status::Ok);
  ASSERT_EQ(demodDriver->Acquire(), Status::Ok);
  EXPECT_TRUE(demod->Locked());
  struct Info {
    uint32_t id;
    uint32_t value;
  };
  for (Info info : {Info{kDemodInfoModulation, 1}, Info{kDemodInfoHighPriorityCodeRate, 6},
                    Info{kDemodInfoLowPriorityCodeRate, 3}, Info{kDemodInfoGuardInterval, 2},
                    Info{kDemodInfoTransmissionMode, 1}, Info{11, 8'000'000}}) {
    uint32_t out = 0;
    EXPECT_EQ(demodDriver->GetDemodInfo(info.id, &out), Status::Ok) << info.id;
    EXPECT_EQ(out, info.value) << info.id;
  }
  uint32_t out = 5;
  EXPECT_EQ(demodDriver->GetDemodInfo(6, &out), Status::NotSupported);
  EXPECT_EQ(out, 0u);
  int32_t value = 0;
  demodDriver->GetStatus(kSignalLocked, &value);
  EXPECT_EQ(value, 1);
  demodDriver->GetStatus(kSignalQuality, &value);
  EXPECT_EQ(value, 100);  // 80 dBuV: VBER below 1e-7
  demodDriver->GetStatus(kSignalStrength, &value);
  EXPECT_EQ(value, 80);  // 80 dBuV: the AGC has no gain left
  EXPECT_EQ(demodDriver->GetStatus(16, &value), Status::WrongState);
}

// Initialisation starts the chip with bit 6 of 0x01 up but leaves it out of
// the copy: the next parameter write goes without it, also after an
// acquisition had raised it.
TEST_F(Tda10046Test, InitialisationKeepsBit6OutOfTheParameterWrites) {
  InstallFirmware();
  AddMux(506'000'000, sim::Tps{}, 80.0);
  Aim(506'000'000);
  Make();
  DvbtTuneRequest request{506'000'000, 1'000'000, 8, 0, 0, 0, 0, 0, 0, 0, 0};
  ASSERT_EQ(demodDriver->SetParameters(&request), Status::Ok);
  ASSERT_EQ(demodDriver->Acquire(), Status::Ok);
  ASSERT_EQ(demod->Reg(0x01) & 0x40, 0x40);
  demod->ClearLog();
  ASSERT_EQ(demodDriver->Initialize(), Status::Ok);
  ASSERT_EQ(demodDriver->SetParameters(&request), Status::Ok);
  std::vector<uint8_t> written = demod->ValuesWritten(0x01);
  // The copy as the acquisition left it, the start with bit 6, then the
  // parameters without it.
  ASSERT_EQ(written.size(), 3u);
  EXPECT_EQ(written[1] & 0x40, 0x40);
  EXPECT_EQ(written[2] & 0x40, 0);
}

TEST_F(Tda10046Test, UnlockedStrengthIs80AndQualityFollowsTheVber) {
  InstallFirmware();
  AddMux(506'000'000, {}, 60.0);
  Aim(506'000'000);
  Make();
  demod->SetVber(650);
  ASSERT_EQ(demodDriver->Acquire(), Status::Ok);
  int32_t value = 0;
  demodDriver->GetStatus(kSignalQuality, &value);
  EXPECT_EQ(value, 90);
  demod->SetVber(250'000);
  demodDriver->Acquire();
  demodDriver->GetStatus(kSignalQuality, &value);
  EXPECT_EQ(value, 0);
  demodDriver->GetStatus(kSignalLocked, &value);
  EXPECT_EQ(value, 0);  // quality below the lock level
  demodDriver->GetStatus(kSignalStrength, &value);
  EXPECT_EQ(value, 80);  // no gain counted while not locked
}

// Strength and quality as the chip measures a station at each level. The
// strength is 80 less the AGC's gain percentage: from -20 for the weakest
// station up to 80 for one strong enough that the AGC has no gain left;
// where nothing locks no gain counts, so it reads 80 too.
TEST_F(Tda10046Test, FiguresFollowTheStationsLevel) {
  InstallFirmware();
  struct Case {
    double levelDbuv;  // 0: no station on the air
    int32_t locked, strength, quality;
  };
  const Case cases[] = {{0, 0, 80, 0},    {45, 0, 80, 0},   {50, 1, 0, 5},   {55, 1, 20, 30},
                        {64, 1, 45, 100}, {70, 1, 55, 100}, {80, 1, 80, 100}};
  Make();
  sim::Hz rfHz = 474'000'000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.levelDbuv);
    rfHz += 16'000'000;  // one multiplex each, apart from the others
    if (c.levelDbuv > 0) AddMux(rfHz, {}, c.levelDbuv);
    Aim(rfHz);
    demodDriver->Acquire();
    int32_t locked = -1, strength = -1, quality = -1;
    ASSERT_EQ(demodDriver->GetStatus(kSignalLocked, &locked), Status::Ok);
    ASSERT_EQ(demodDriver->GetStatus(kSignalStrength, &strength), Status::Ok);
    ASSERT_EQ(demodDriver->GetStatus(kSignalQuality, &quality), Status::Ok);
    EXPECT_EQ(locked, c.locked);
    EXPECT_EQ(strength, c.strength);
    EXPECT_EQ(quality, c.quality);
  }
  // A station weak enough that the AGC runs at full gain, received cleanly
  // all the same: the bottom of the scale.
  demod->SetVber(650);
  rfHz += 16'000'000;
  AddMux(rfHz, {}, 40.0);
  Aim(rfHz);
  demodDriver->Acquire();
  int32_t strength = 0;
  ASSERT_EQ(demodDriver->GetStatus(kSignalStrength, &strength), Status::Ok);
  EXPECT_EQ(strength, -20);
}

TEST_F(Tda10046Test, BandwidthFromTheRequest) {
  InstallFirmware();
  struct Case {
    uint32_t defaultBandwidth;
    uint32_t frequency, multiplier, bandwidth;
    uint32_t mhz;
  };
  const Case cases[] = {
      {8, 500'000'000, 1'000'000, 6, 6}, {8, 500'000'000, 1, 7'000'000, 7},
      {6, 200'000'000, 1, 0, 7},         {6, 500'000'000, 1'000'000, 0, 8},  // 0: by frequency
      {6, 500'000'000, 1'000'000, 5, 6}, {0, 200'000'000, 1'000'000, 5, 7},  // unknown: the default
  };
  for (const Case& c : cases) {
    Make(Module41Config(c.defaultBandwidth));
    DvbtTuneRequest request{c.frequency, c.multiplier, c.bandwidth, 3, 0, 2, 0, 1, 0, 4, 2};
    demodDriver->SetParameters(&request);
    EXPECT_EQ(demodDriver->Bandwidth(), c.mhz) << c.frequency << " " << c.bandwidth;
    uint8_t v = c.mhz == 6 ? 0x70 : c.mhz == 7 ? 0x60 : 0x54;
    EXPECT_EQ(demod->Reg(0x31), v);
    // Given parameters: 64-QAM, guard 1/4, 8k, rates 2/3 and 1/2.
    EXPECT_EQ(demod->Reg(0x01) & 0x07, 0);
    EXPECT_EQ(demod->Reg(0x02) & 0x1F, 2 | 3 << 2 | 1 << 4);
    EXPECT_EQ(demod->Reg(0x03) & 0x3F, 1 | 0 << 3);
    delete demodDriver;
    demodDriver = nullptr;
  }
}

TEST_F(Tda10046Test, SyncThatNeverSettlesEndsAfterAThousandPolls) {
  InstallFirmware();
  AddMux(506'000'000);
  Aim(506'000'000);
  Make();
  demod->Knobs().neverSettles = true;
  HwTime before = HwNow();
  EXPECT_EQ(demodDriver->Acquire(), Status::Timeout);
  HwTime took = HwNow() - before;
  EXPECT_GE(took, 10'000ull * 1'000'000);  // 1,000 polls of 10 ms
  EXPECT_LT(took, 60'000ull * 1'000'000);
}

TEST_F(Tda10046Test, FlashingAtDestructionWritesTheBootEepromAndRestartsFromIt) {
  InstallFirmware();
  SetParameter("TDA10046_FLASH_EEPROM", 1);
  SetParameter("TDA10046_EEPROM_PRESENT", 0);
  Make();
  ASSERT_TRUE(demodDriver->DspRunning());
  demodDriver->SetPower(0);  // the destructor powers the chip up first
  demod->ClearLog();
  i2c->TransfersTo().clear();
  delete demodDriver;
  demodDriver = nullptr;
  EXPECT_TRUE(demod->EepromHoldsFirmware());
  // The probe, then 24,605 bytes in pages of 64.
  EXPECT_EQ(i2c->TransfersTo()[0xA2], 1u + 385u);
  EXPECT_EQ(demod->EepromBoots(), 1u);
  EXPECT_EQ(PortWrites(), 0u);
  EXPECT_TRUE(demod->DspRunning());
  EXPECT_EQ(Parameter("TDA10046_FLASH_EEPROM"), 0u);
  EXPECT_EQ(Parameter("TDA10046_EEPROM_PRESENT"), 1u);
  EXPECT_EQ(Parameter("TDA10046_DSP_SW_VERSION"), 0x29u);
  // GPIO 3 inverted for the writes, at its level for the boot, inverted after;
  // the gate opened once at the 100 kHz code and closed again.
  EXPECT_EQ(demod->ValuesWritten(0x40), (std::vector<uint8_t>{0xFF, 0x00, 0xFF}));
  EXPECT_EQ(demod->Reg(0x41) & 0xC0, 0xC0);
  EXPECT_EQ(demod->Reg(0x07) & 0x01, 0);
  EXPECT_FALSE(demod->GateOpen());
  std::vector<uint8_t> gate = demod->ValuesWritten(0x07);
  EXPECT_EQ(std::count_if(gate.begin(), gate.end(), [](uint8_t v) { return (v & 0xC2) == 0x82; }), 1);
}

TEST_F(Tda10046Test, FlashingWithoutAnEepromWritesNoPageAndStillClearsTheSetting) {
  InstallFirmware();
  demod->SetBootEepromFitted(false);
  SetParameter("TDA10046_FLASH_EEPROM", 1);
  Make();
  i2c->TransfersTo().clear();
  delete demodDriver;
  demodDriver = nullptr;
  EXPECT_EQ(i2c->TransfersTo()[0xA2], 1u);  // the probe alone
  EXPECT_EQ(demod->EepromBoots(), 0u);
  EXPECT_TRUE(demod->DspRunning());
  EXPECT_FALSE(demod->GateOpen());
  EXPECT_EQ(Parameter("TDA10046_FLASH_EEPROM"), 0u);
  EXPECT_EQ(Parameter("TDA10046_EEPROM_PRESENT"), 1u);
}

// A gate that could not be opened still leaves the probe to run; the answer
// is the gate's failure.
TEST_F(Tda10046Test, FlashingProbesEvenWhenTheGateFailed) {
  InstallFirmware();
  Make();
  i2c->TransfersTo().clear();
  // The GPIO set-up is four reads and five writes; the gate's read of 0x07
  // is the tenth transfer.
  i2c->FailNth(10, Status::I2cReadFailure);
  EXPECT_EQ(demodDriver->FlashBootEeprom(), Status::I2cReadFailure);
  EXPECT_EQ(i2c->TransfersTo()[0xA2], 1u);  // the probe, unanswered behind the closed gate
  EXPECT_FALSE(demodDriver->EepromPresent());
  EXPECT_FALSE(demod->EepromHoldsFirmware());
  EXPECT_EQ(demodDriver->GateCount(), 0);
}

TEST_F(Tda10046Test, NoFlashingUnlessTheDspRunsAndTheSettingIsOn) {
  InstallFirmware();
  for (bool running : {true, false}) {
    SetParameter("TDA10046_FLASH_EEPROM", running ? 0 : 1);
    if (!running) {
      demod->Knobs().neverBoots = true;
      demod->SetReg(sim::Tda10046Model::kStatus, 0);
    }
    Make();
    ASSERT_EQ(demodDriver->DspRunning(), running);
    delete demodDriver;
    demodDriver = nullptr;
    EXPECT_EQ(i2c->TransfersTo()[0xA2], 0u) << running;
    EXPECT_EQ(Parameter("TDA10046_FLASH_EEPROM"), running ? 0u : 1u);
  }
}

TEST_F(Tda10046Test, DemodGpioPutsTheFieldsOfItsIndexAndThenTheLevel) {
  InstallFirmware();
  struct Case {
    uint8_t index;
    uint8_t r3c, r3d, r41, r42, levelRegister;
  };
  // Fields A 2, B 1, C 1, D 1 over 0x3C = 0, 0x3D = 0, 0x41 = 0xFF, 0x42 = 0.
  const Case cases[] = {
      {0, 0x02, 0x01, 0xFD, 0x01, 0x0B},
      {1, 0x08, 0x02, 0xF7, 0x02, 0x0C},
      {2, 0x20, 0x04, 0xDF, 0x00, 0x3F},
      {3, 0x80, 0x08, 0x7F, 0x00, 0x40},
  };
  for (const Case& c : cases) {
    Tda10046Config config = Module41Config();
    config.gpioIndex = c.index;
    config.gpioA = 2;
    config.gpioB = 1;
    config.gpioC = 1;
    config.gpioD = 1;
    Make(config);
    demod->SetReg(0x3C, 0x00);
    demod->SetReg(0x3D, 0x00);
    demod->SetReg(0x41, 0xFF);
    demod->SetReg(0x42, 0x00);
    demod->ClearLog();
    EXPECT_EQ(demodDriver->SetDemodGpio(0x5A), Status::Ok);
    EXPECT_EQ(Writes(*demod),
              (std::vector<RegisterWrite>{
                  {0x3C, c.r3c}, {0x41, c.r41}, {0x42, c.r42}, {0x3D, c.r3d}, {c.levelRegister, 0x5A}}))
        << int(c.index);
    delete demodDriver;
    demodDriver = nullptr;
  }
  Tda10046Config config = Module41Config();
  config.gpioIndex = 4;
  Make(config);
  demod->ClearLog();
  EXPECT_EQ(demodDriver->SetDemodGpio(0xFF), Status::NotSupported);
  EXPECT_TRUE(Writes(*demod).empty());
}

TEST_F(Tda10046Test, RestartFromAnEmptyEepromGivesUpAfterTenPollsAndFromAFilledOneRuns) {
  InstallFirmware();
  Make();
  bool running = true;
  HwTime before = HwNow();
  EXPECT_EQ(demodDriver->RestartFromEeprom(&running), Status::Ok);
  EXPECT_FALSE(running);
  EXPECT_FALSE(demod->DspRunning());
  EXPECT_GE(HwNow() - before, 1'050ull * 1'000'000);  // 50 ms, then 10 polls of 100 ms
  EXPECT_EQ(demod->Reg(0x40), 0xFF);                  // the inverted level after
  demod->LoadBootEepromWithFirmware();
  EXPECT_EQ(demodDriver->RestartFromEeprom(&running), Status::Ok);
  EXPECT_TRUE(running);
  EXPECT_EQ(demod->EepromBoots(), 1u);
  EXPECT_EQ(demod->ValuesWritten(0x07).back(), 0x04);
}

TEST_F(Tda10046Test, SmallOperationsTouchTheirBits) {
  InstallFirmware();
  Make();
  demodDriver->SetTransportOutput(1, 0);
  EXPECT_EQ(demod->Reg(0x3B) & 0xC0, 0x80);
  demodDriver->SetTransportOutput(1, 1);
  EXPECT_EQ(demod->Reg(0x3B) & 0xC0, 0x00);
  demodDriver->SetPinGroup12(1);
  demodDriver->SetPinGroup34(0);
  EXPECT_EQ(demod->Reg(0x3B) & 0x1E, 0x18);
  demodDriver->SetTunerAgcLimits(224, 225);
  EXPECT_EQ(demod->Reg(0x46) & 0x38, 0x10);
  EXPECT_EQ(demod->Reg(0x47), 224);
  EXPECT_EQ(demod->Reg(0x48), 225);
  demodDriver->SetAgcMode(2);
  EXPECT_EQ(demod->Reg(0x46) & 0x07, 2);
  EXPECT_EQ(demod->Reg(0x4A), 0xFF);
  demodDriver->SetModeBit4(1);
  EXPECT_EQ(demod->Reg(0x01) & 0x10, 0x10);
  EXPECT_EQ(demod->Reg(0x02) & 0x80, 0x80);
  EXPECT_EQ(demod->Reg(0x03) & 0xC0, 0xC0);
  demod->SetReg(0x04, 0x00);
  demod->SetReg(0x05, 0x40);
  demodDriver->SetModeBit4(0);
  EXPECT_EQ(demod->Reg(0x02) & 0x80, 0x00);
  EXPECT_EQ(demod->Reg(0x03) & 0xC0, 0x40);
  demodDriver->SetPower(0);
  EXPECT_EQ(demod->Reg(0x07) & 1, 1);
  EXPECT_EQ(demod->Reg(0x37), 0xF4);
  demodDriver->SetPower(1);
  EXPECT_EQ(demod->Reg(0x07) & 1, 0);
  EXPECT_EQ(demod->Reg(0x2F), 3);
  EXPECT_EQ(demod->Reg(0x30), 3);  // variant 1 with IF code 8
}

}  // namespace
