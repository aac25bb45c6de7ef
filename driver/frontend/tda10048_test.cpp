/*
 * Tests the TDA10048 demodulator driver against a simulated chip on the demod bench: the register
 * and data-port writes the model logs are compared with expected sequences, and the bench clock
 * checks every wait. The fixture keeps one driver in `demod`; tests that build several call Forget
 * on each before making the next. Most tests install the firmware image and call Initialize first,
 * because bandwidth writes, acquisition and signal queries depend on the set-up having run and on
 * the firmware running. The cases cover the frequency words, set-up order, EEPROM boot against
 * port download and their failures, transmission parameters, VBER quality, TPS info, lock and
 * offset search, and construction with missing objects.
 */
#include "driver/frontend/tda10048.h"

#include <gtest/gtest.h>

#include "driver/frontend/testing/demod_bench.h"
#include "driver/frontend/vber_quality_table.h"
#include "sim/chips/tda10046.h"

namespace {

using WriteList = std::vector<FrontEndRig::RegisterWrite>;
using Tda10048Sim = sim::Tda10048Model;

// Fixture adding helpers that read the model's write log and query the current driver.
class Tda10048Test : public DemodBench {
 protected:
  // Stores the new driver in `demod`, so Signal and the assertions always act on the latest one;
  // the default is module 48's configuration.
  CTda10048Demod* Make(Tda10048Config config = Module48Config()) { return demod = MakeTda10048(config); }
  // Data-port writes carry the firmware image, so a full download shows 1,482 here and a running
  // or EEPROM-booted chip shows 0.
  size_t PortWrites() const { return tda10048->WriteCount(Tda10048Sim::kDataPort); }
  // Register writes in order as (register, value) pairs; the expected lists never hold data-port
  // transfers, which are counted by PortWrites instead.
  WriteList WritesOf() const { return RegisterWrites(*tda10048, Tda10048Sim::kDataPort); }
  // The writes after the last set-up write of Initialize (0x1F bits 3-4).
  WriteList WritesAfterSetUp() const {
    // Set-up ends with 0xCD followed by one 0x1F write, so the tail starts two entries past the
    // last 0xCD; in the full set-up list 0xCD is entry 38, giving 40, the 0x3D probe.
    WriteList all = WritesOf();
    size_t at = 0;
    for (size_t i = 0; i < all.size(); ++i)
      if (all[i].first == 0xCD) at = i + 2;
    // min keeps the start inside the list; with no 0xCD at all the start stays 0 and the whole
    // list is returned.
    return WriteList(all.begin() + std::min(at, all.size()), all.end());
  }
  // Where module 48's tuner puts a multiplex for the 36.17 MHz IF.
  void AimAt(sim::Hz rfHz) { Aim(rfHz, 36'166'666); }
  // `which` is the signal index and `flag` the first GetSignal argument; indexes above 8 must
  // answer WrongState.
  uint32_t Signal(uint32_t which, uint32_t flag = 0) {
    // Preset so that an output GetSignal never writes would show up as 0xDEAD in the comparisons.
    uint32_t out = 0xDEAD;
    EXPECT_EQ(demod->GetSignal(flag, which, &out), which <= 8 ? Status::Ok : Status::WrongState);
    return out;
  }

  // Latest driver from Make; null until a test makes one.
  CTda10048Demod* demod = nullptr;
};

// Checks the IF, bandwidth-ratio and inverse-ratio words, then that each crystal set programs a 55
// MHz clock and the matching words.
TEST_F(Tda10048Test, FrequencyWordsForBothCrystalSets) {
  // fs = 4 MHz * 55 / 1 / 4 = 16 MHz * 55 / 4 / 4 = 55 MHz.
  EXPECT_EQ(CTda10048Demod::IfWord(36'166'666, 55'000'000), 0xD42C);  // -11,220 as 16 bits
  EXPECT_EQ(CTda10048Demod::IfWord(4'300'000, 55'000'000), 0x0A02);   // 2,561.86 rounded
  // fs / 2 is aliased: -16,384 exactly, which the rounding rule (five tenths
  // added before truncating toward zero) makes -16,383.
  EXPECT_EQ(CTda10048Demod::IfWord(27'500'000, 55'000'000), 0xC001);
  // A zero sample clock gives 0 rather than a division by zero.
  EXPECT_EQ(CTda10048Demod::IfWord(4'300'000, 0), 0);
  // round(B * 2^31 / 385 MHz) and round(55 MHz * 224 / B).
  EXPECT_EQ(CTda10048Demod::BandwidthRatioWord(8, 55'000'000), 0x02A8E4BDu);
  EXPECT_EQ(CTda10048Demod::BandwidthRatioWord(7, 55'000'000), 0x0253C825u);
  EXPECT_EQ(CTda10048Demod::BandwidthRatioWord(6, 55'000'000), 0x01FEAB8Eu);
  EXPECT_EQ(CTda10048Demod::BandwidthRatioWord(5, 55'000'000), 0x02A8E4BDu);  // other: 8 MHz
  // 55 * 224 / 8 = 1,540 = 0x0604, which the set-up writes to 0x88 and 0x89 as 04, 06.
  EXPECT_EQ(CTda10048Demod::InverseRatioWord(8, 55'000'000), 1540);
  EXPECT_EQ(CTda10048Demod::InverseRatioWord(7, 55'000'000), 1760);
  // 55 * 224 / 6 = 2,053.33, rounded down to 2,053 = 0x0805, the 05, 08 that SetBandwidth(6)
  // writes later.
  EXPECT_EQ(CTda10048Demod::InverseRatioWord(6, 55'000'000), 2053);

  // One crystal set: the configuration's select and IF code, the crystal fitted to the model, and
  // the expected 0x53 value and IF word bytes.
  struct Case {
    uint8_t crystalSelect;
    uint32_t ifCode;
    sim::Hz crystal;
    uint8_t nRegister;
    uint8_t ifLow, ifHigh;
  };
  // The third case pairs select 1 with a 4 MHz crystal and still expects 0x40 and the 36.17 MHz
  // word, so the expected PLL value follows the fitted crystal, not the select setting.
  for (Case c : {Case{0, 7, 4'000'000, 0x40, 0x2C, 0xD4}, Case{1, 11, 16'000'000, 0x43, 0x02, 0x0A},
                 Case{1, 7, 4'000'000, 0x40, 0x2C, 0xD4}}) {
    // Trace key select * 100 + IF code, e.g. 107 or 111.
    SCOPED_TRACE(int(c.crystalSelect) * 100 + int(c.ifCode));
    // Each case gets a new model with its own crystal, and the image is installed again after each
    // replacement.
    ReplaceTda10048(c.crystal);
    InstallImage(FirmwareId::Tda10048);
    Tda10048Config config = Module48Config();
    config.crystalSelect = c.crystalSelect;
    config.ifCode = c.ifCode;
    Make(config);
    ASSERT_EQ(demod->Initialize(), Status::Ok);
    EXPECT_EQ(demod->SampleFrequency(), 55'000'000u);
    EXPECT_EQ(tda10048->SampleHz(), 55'000'000);
    // Each register is expected to be written exactly once, with a single value.
    EXPECT_EQ(tda10048->ValuesWritten(0x53), std::vector<uint8_t>{c.nRegister});
    EXPECT_EQ(tda10048->ValuesWritten(0x86), std::vector<uint8_t>{c.ifLow});
    EXPECT_EQ(tda10048->ValuesWritten(0x87), std::vector<uint8_t>{c.ifHigh});
    // One step of the IF word is 55 MHz / 32,768, about 1.68 kHz, so a 2 kHz tolerance covers the
    // rounding of the word.
    EXPECT_NEAR(double(tda10048->ListeningIf()), double(demod->IfFrequency()), 2'000.0);
    EXPECT_EQ(tda10048->BandwidthMhz(), 8u);
    // Releases this case's driver before the next Make.
    Forget(demod);
  }
}

// Checks the exact set-up write sequence and that every register is read into the driver's copy
// before any read-modify-write.
TEST_F(Tda10048Test, SetUpWritesInOrderOnTheRegisterCopy) {
  // Power-on values whose other bits the read-modify-writes must keep.
  for (auto [reg, value] : WriteList{{0x1E, 0x21},
                                     {0x1F, 0xFF},
                                     {0x44, 0xFF},
                                     {0x46, 0xFF},
                                     {0x50, 0xFF},
                                     {0x70, 0xFF},
                                     {0x76, 0xFF},
                                     {0xC2, 0xFF},
                                     {0xCD, 0xFF},
                                     {0xE0, 0xFF}})
    tda10048->SetReg(reg, value);
  // A chip already running at power-on leaves Initialize with only the probe write after set-up.
  tda10048->StartDspAtPowerOn();
  Make();
  ASSERT_EQ(demod->Initialize(), Status::Ok);
  const WriteList expected = {// SetPower(1): 0x51 bit 3 set, 0x55 bit 4 cleared, 0x1E bit 0 cleared.
                              {0x51, 0x08},
                              {0x55, 0x00},
                              {0x1E, 0x20},
                              // PLL, IF word low first, bandwidth ratio (8 MHz) bits 0-7 first, inverse word.
                              {0x51, 0x0F},
                              {0x52, 0x0A},
                              {0x53, 0x40},
                              {0x86, 0x2C},
                              {0x87, 0xD4},
                              {0x8A, 0xBD},
                              {0x8B, 0xE4},
                              {0x8C, 0xA8},
                              {0x8D, 0x02},
                              {0x88, 0x04},
                              {0x89, 0x06},
                              {0x1E, 0x00},
                              {0x60, 0xA0},
                              {0x70, 0xD6},
                              {0x62, 0x03},
                              {0x78, 0x00},
                              {0x79, 0xFF},
                              {0x7A, 0x00},
                              {0x7B, 0xFF},
                              {0x73, 0x00},
                              {0x72, 0x70},
                              {0xC2, 0xFB},
                              {0x76, 0xD2},
                              {0x50, 0xFD},
                              {0xE1, 0x07},
                              {0xE0, 0xEE},
                              {0x44, 0xA1},
                              {0x45, 0x00},
                              {0x46, 0xE0},
                              {0x1F, 0xFF},
                              {0x54, 0x60},
                              {0x55, 0x10},
                              {0x54, 0x60},
                              {0x55, 0x00},
                              {0x60, 0xA0},
                              {0xCD, 0xFE},
                              {0x1F, 0xE7},
                              // The running chip is only probed.
                              {0x3D, 0x67}};
  // Read-modify-writes keep the power-on bits: for example 0x1E goes from 0x21 to 0x20 when
  // SetPower clears bit 0.
  EXPECT_EQ(WritesOf(), expected);
  // Every register of the list was read first, 0x73 before 0x72.
  std::vector<uint32_t> reads = RegisterReads(*tda10048);
  // One read for SetPower and then 93 more, from 0x00 to 0xE1; the other-identity test sees the
  // same 94 reads and no set-up, so these reads come before the identity is judged.
  ASSERT_GE(reads.size(), 1u + 93u);
  EXPECT_EQ(reads[0], 0x1Eu);  // SetPower
  EXPECT_EQ(reads[1], 0x00u);
  EXPECT_EQ(reads[93], 0xE1u);
  auto at = [&](uint32_t reg) { return std::find(reads.begin(), reads.end(), reg) - reads.begin(); };
  EXPECT_LT(at(0x73), at(0x72));
  // Then the probe: 0x1A, 0x3E, 0x3F.
  EXPECT_EQ(std::vector<uint32_t>(reads.end() - 3, reads.end()), (std::vector<uint32_t>{0x1A, 0x3E, 0x3F}));
  EXPECT_TRUE(demod->FirmwareRunning());
}

// An identity other than the expected one stops Initialize with NullPointer (40) right after
// SetPower and the register reads.
TEST_F(Tda10048Test, AnotherIdentityAnswers40BeforeTheSetUp) {
  tda10048->SetIdentity(0x46);
  InstallImage(FirmwareId::Tda10048);
  Make();
  EXPECT_EQ(demod->Initialize(), Status::NullPointer);
  // Only SetPower's three writes; no set-up, no boot, no download.
  EXPECT_EQ(WritesOf(), (WriteList{{0x51, 0x08}, {0x55, 0x00}, {0x1E, 0x00}}));
  EXPECT_EQ(PortWrites(), 0u);
  EXPECT_EQ(RegisterReads(*tda10048).size(), 1u + 93u);
}

// A chip whose DSP already runs gets no boot, no download and no bus speed change.
TEST_F(Tda10048Test, RunningChipGetsOnlyTheProbe) {
  tda10048->StartDspAtPowerOn();
  Make();
  ASSERT_EQ(demod->Initialize(), Status::Ok);
  EXPECT_EQ(WritesAfterSetUp(), (WriteList{{0x3D, 0x67}}));
  EXPECT_EQ(PortWrites(), 0u);
  EXPECT_EQ(tda10048->EepromBoots(), 0u);
  EXPECT_EQ(i2c->SpeedChanges(), 0u);
  // The parameter is created with its default of 1; nothing in this path writes it.
  EXPECT_EQ(Parameter("TDA10048_EEPROM_PRESENT"), 1u);  // created, not rewritten
  // The probe register holds the image version, i.e. the model answered the probe as a running
  // image.
  EXPECT_EQ(tda10048->Reg(Tda10048Sim::kProbeAnswer), Tda10048Sim::kImageVersion);
}

// A working boot EEPROM starts the DSP, so the image is never sent over the port.
TEST_F(Tda10048Test, EepromBootConfiguresTheDemodulatorGpioAndSkipsTheDownload) {
  InstallImage(FirmwareId::Tda10048);
  tda10048->SetBootEeprom(true);
  Make();
  uint64_t start = NowMs();
  ASSERT_EQ(demod->Initialize(), Status::Ok);
  EXPECT_TRUE(demod->FirmwareRunning());
  EXPECT_EQ(tda10048->EepromBoots(), 1u);
  EXPECT_EQ(PortWrites(), 0u);
  // GPIO 1: 0x45 bits 2-3 = A, 0x46 bit 1 = B, 0x4C bits 2-3 = C; boot
  // bits; the GPIO again; the probe.
  EXPECT_EQ(WritesAfterSetUp(), (WriteList{{0x45, 0x04},
                                           {0x46, 0x02},
                                           {0x4C, 0x08},
                                           {0x4D, 0x00},
                                           {0x1E, 0x04},
                                           {0x1E, 0x0C},
                                           {0x45, 0x04},
                                           {0x46, 0x02},
                                           {0x4C, 0x08},
                                           {0x4D, 0x00},
                                           {0x3D, 0x67}}));
  // A successful EEPROM boot leaves the parameter at 1.
  EXPECT_EQ(Parameter("TDA10048_EEPROM_PRESENT"), 1u);
  // 50 ms, then polls of 100 ms until the EEPROM boot (345 ms) is seen.
  EXPECT_EQ(NowMs() - start, 50u + 400u);
}

// GPIO fields by index: A is two bits at 2 * index in 0x45, B is bit `index` of 0x46, and C is two
// bits at 2 * index in 0x4C, except index 0, which puts C in bits 0-1 of 0x4D.
TEST_F(Tda10048Test, GpioFieldsPerIndex) {
  struct Case {
    uint8_t index;
    WriteList gpio;  // 0x45, 0x46, 0x4C, 0x4D
  };
  // Index 1 is covered by the EEPROM boot test with module 48's values; here every field is 0xFF
  // so each case shows just the field's width.
  const Case cases[] = {
      {0, {{0x45, 0x03}, {0x46, 0x01}, {0x4C, 0x00}, {0x4D, 0x03}}},
      {2, {{0x45, 0x30}, {0x46, 0x04}, {0x4C, 0x30}, {0x4D, 0x00}}},
      {3, {{0x45, 0xC0}, {0x46, 0x08}, {0x4C, 0xC0}, {0x4D, 0x00}}},
  };
  InstallImage(FirmwareId::Tda10048);
  tda10048->SetBootEeprom(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.index));
    tda10048->ClearLog();
    // Status, boot and GPIO registers are zeroed so each case boots again and its GPIO writes
    // start from empty fields.
    for (uint32_t reg : {Tda10048Sim::kStatus, Tda10048Sim::kBoot, 0x45u, 0x46u, 0x4Cu, 0x4Du})
      tda10048->SetReg(reg, 0);
    Tda10048Config config = Module48Config();
    config.gpioIndex = c.index;
    config.gpioA = 0xFF;  // wider than the field
    config.gpioB = 0xFF;
    config.gpioC = 0xFF;
    Make(config);
    ASSERT_EQ(demod->Initialize(), Status::Ok);
    WriteList after = WritesAfterSetUp();
    ASSERT_GE(after.size(), 4u);
    // The first four writes after set-up are the GPIO registers, in the order 0x45, 0x46, 0x4C,
    // 0x4D.
    EXPECT_EQ(WriteList(after.begin(), after.begin() + 4), c.gpio);
    Forget(demod);
  }
  // Index 4 is refused: the EEPROM boot answers 19, then the download runs.
  tda10048->ClearLog();
  tda10048->SetReg(Tda10048Sim::kStatus, 0);
  // Keeps the EEPROM boot as the first attempt, so the refusal is what sends Initialize on to the
  // download.
  SetParameter("TDA10048_EEPROM_PRESENT", 1);
  Tda10048Config config = Module48Config();
  config.gpioIndex = 4;
  Make(config);
  EXPECT_EQ(demod->Initialize(), Status::Ok);
  EXPECT_EQ(PortWrites(), 1482u);
  // The failed EEPROM boot clears the parameter, so later Initialize calls go straight to the
  // download.
  EXPECT_EQ(Parameter("TDA10048_EEPROM_PRESENT"), 0u);
}

// With the default parameters and no boot EEPROM on the model, the EEPROM boot times out and the
// same Initialize downloads the image.
TEST_F(Tda10048Test, FailedEepromBootDownloadsInTheSameInitialize) {
  std::vector<uint8_t> image = InstallImage(FirmwareId::Tda10048);
  Make();
  EXPECT_EQ(Parameter("TDA10048_ENABLE_ZAP_MODE"), 0u);
  EXPECT_EQ(Parameter("TDA10048_FLASH_EEPROM"), 0u);
  EXPECT_EQ(Parameter("TDA10048_EEPROM_PRESENT"), 1u);
  EXPECT_EQ(Parameter("TDA10048_EEPROM_AUTOUPDATE"), 1u);
  uint64_t start = NowMs();
  ASSERT_EQ(demod->Initialize(), Status::Ok);
  EXPECT_EQ(Parameter("TDA10048_EEPROM_PRESENT"), 0u);
  EXPECT_FALSE(demod->EepromPresent());
  EXPECT_TRUE(demod->FirmwareRunning());
  auto port = tda10048->WritesTo(Tda10048Sim::kDataPort);
  ASSERT_EQ(port.size(), 1482u);
  // The last transfer carries the 9 bytes left at the end of the image.
  EXPECT_EQ(port.back().bytes.size(), 9u);
  EXPECT_EQ(tda10048->ValuesWritten(Tda10048Sim::kDataPort), image);
  EXPECT_EQ(tda10048->Boots(), 1u);
  // The bus is switched to the faster speed for the download and back again, ending at 0.
  EXPECT_EQ(i2c->SpeedChanges(), 2u);
  EXPECT_EQ(i2c->Speed(), 0u);
  // 50 + 10 x 100 ms of EEPROM boot, 20 ms at the faster speed, 60 ms of
  // polls (the DSP starts 55 ms after the last byte), 20 ms back.
  EXPECT_EQ(NowMs() - start, 50u + 1000u + 20u + 60u + 20u);
  // The second Initialize finds it running.
  tda10048->ClearLog();
  ASSERT_EQ(demod->Initialize(), Status::Ok);
  EXPECT_EQ(PortWrites(), 0u);
}

// With the EEPROM marked absent, the download's preparatory writes come right after set-up and
// before any port transfer.
TEST_F(Tda10048Test, DownloadSetUpBeforeThePort) {
  InstallImage(FirmwareId::Tda10048);
  SetParameter("TDA10048_EEPROM_PRESENT", 0);
  Make();
  ASSERT_EQ(demod->Initialize(), Status::Ok);
  WriteList after = WritesAfterSetUp();
  // 0x44 bit 0 low and high, 0x1E bits 1-2 cleared then bit 3 set, 0x0C := 0;
  // the probe after the start.
  EXPECT_EQ(after,
            (WriteList{{0x44, 0x00}, {0x44, 0x01}, {0x1E, 0x00}, {0x1E, 0x08}, {0x0C, 0x00}, {0x3D, 0x67}}));
  EXPECT_EQ(PortWrites(), 1482u);
}

TEST_F(Tda10048Test, FailedDownloadWriteRestoresTheBusSpeedAndAnswersItsStatus) {
  InstallImage(FirmwareId::Tda10048);
  SetParameter("TDA10048_EEPROM_PRESENT", 0);
  // The refusal falls 5 bytes into the 101st transfer when transfers carry 16 bytes each.
  tda10048->NackPortAfter(100 * 16 + 5);
  Make();
  EXPECT_EQ(demod->Initialize(), Status::I2cWriteFailure);
  EXPECT_EQ(PortWrites(), 101u);  // the 101st write is refused
  // The speed is restored even though the download stopped early.
  EXPECT_EQ(i2c->SpeedChanges(), 2u);
  EXPECT_EQ(i2c->Speed(), 0u);
  EXPECT_FALSE(demod->FirmwareRunning());
  // A chip that is not running refuses acquisition.
  EXPECT_EQ(demod->StartAcquisition(), Status::NotInitialised);
}

// With no image installed, Initialize answers BadData (80) and logs one trace line before anything
// is sent.
TEST_F(Tda10048Test, MissingImageAnswers80WithItsTraceAndNoTransfer) {
  SetParameter("TDA10048_EEPROM_PRESENT", 0);
  Make();
  EXPECT_EQ(demod->Initialize(), Status::BadData);
  EXPECT_EQ(TraceLines("tda10048.bin: missing"), 1u);
  EXPECT_EQ(PortWrites(), 0u);
  EXPECT_EQ(i2c->SpeedChanges(), 0u);
  // Empty because set-up ran but nothing followed it.
  EXPECT_EQ(WritesAfterSetUp(), WriteList{});
  EXPECT_EQ(demod->StartAcquisition(), Status::NotInitialised);
}

// The EEPROM boot and then the downloaded image both fail to start the DSP, and each gives up
// after its fixed number of polls.
TEST_F(Tda10048Test, NeverBootsEndsWithinItsPollsAndAcquisitionAnswers17) {
  InstallImage(FirmwareId::Tda10048);
  tda10048->SetBootEeprom(true);
  tda10048->Knobs().neverBoots = true;
  Make();
  uint64_t start = NowMs();
  // The download's transfers all went through: 0; the chip does not run.
  EXPECT_EQ(demod->Initialize(), Status::Ok);
  // EEPROM: 50 ms and 10 polls of 100 ms; download: 20 ms, 26 polls of
  // 10 ms, 20 ms.
  EXPECT_EQ(NowMs() - start, 50u + 10 * 100u + 20u + 26 * 10u + 20u);
  EXPECT_FALSE(demod->FirmwareRunning());
  EXPECT_EQ(PortWrites(), 1482u);
  EXPECT_EQ(Parameter("TDA10048_EEPROM_PRESENT"), 0u);
  start = NowMs();
  EXPECT_EQ(demod->StartAcquisition(), Status::NotInitialised);
  // NotInitialised comes back at once, with no bench time spent.
  EXPECT_EQ(NowMs(), start);
}

// Bandwidth choice from a tune request, from the configured default and from the frequency.
TEST_F(Tda10048Test, SettingsAndBandwidthFromTheRequest) {
  InstallImage(FirmwareId::Tda10048);
  struct Case {
    uint32_t defaultBandwidth;
    uint32_t frequency, multiplier, bandwidth;
    uint32_t mhz;
  };
  // A zero bandwidth with no default gives 7 MHz below 300,000,000 Hz and 8 MHz from it on; a
  // default of 6 overrides that rule; 7, 6 * 1,000,000 and 7,000 * 1,000 are taken as given; an
  // unsupported 5 falls back to the default of 8, or with no default to the frequency rule (174
  // MHz: 7).
  const Case cases[] = {
      {0, 299'999'999, 1, 0, 7}, {0, 300'000'000, 1, 0, 8},         {6, 300'000'000, 1, 0, 6},
      {0, 500'000'000, 1, 7, 7}, {0, 500'000'000, 1'000'000, 6, 6}, {0, 500'000'000, 1'000, 7'000, 7},
      {8, 174'000'000, 1, 5, 8}, {0, 174'000'000, 1'000'000, 5, 7},
  };
  for (const Case& c : cases) {
    // Trace key frequency + bandwidth.
    SCOPED_TRACE(c.frequency + c.bandwidth);
    Tda10048Config config = Module48Config();
    config.defaultBandwidthMhz = c.defaultBandwidth;
    Make(config);
    ASSERT_EQ(demod->Initialize(), Status::Ok);
    DvbtTuneRequest request{c.frequency, c.multiplier, c.bandwidth, 0, 0, 0, 0, 0, 0, 0, 0};
    ASSERT_EQ(demod->SetTransmissionParameters(&request), Status::Ok);
    EXPECT_EQ(demod->Bandwidth(), c.mhz);
    // The model's bandwidth is checked too, so the words were really written to the chip.
    EXPECT_EQ(tda10048->BandwidthMhz(), c.mhz);
    Forget(demod);
  }
}

// Writes happen only for a change of bandwidth; with ifFollowsBandwidth set, a change also
// rewrites the IF word.
TEST_F(Tda10048Test, SetBandwidthWritesOnlyForANewBandwidthAndTheIfCanFollow) {
  InstallImage(FirmwareId::Tda10048);
  Tda10048Config config = Module48Config();
  config.ifFollowsBandwidth = 1;
  Make(config);
  ASSERT_EQ(demod->Initialize(), Status::Ok);
  tda10048->ClearLog();
  // 8 MHz is already programmed by Initialize, so nothing is written.
  EXPECT_EQ(demod->SetBandwidth(8), Status::Ok);
  EXPECT_EQ(WritesOf(), WriteList{});
  EXPECT_EQ(demod->SetBandwidth(6), Status::Ok);
  // Ratio, inverse, then the IF of 6 MHz (3.3 MHz: 1,966 = 0x07AE).
  EXPECT_EQ(WritesOf(), (WriteList{{0x8A, 0x8E},
                                   {0x8B, 0xAB},
                                   {0x8C, 0xFE},
                                   {0x8D, 0x01},
                                   {0x88, 0x05},
                                   {0x89, 0x08},
                                   {0x86, 0xAE},
                                   {0x87, 0x07}}));
  // The IF reported by the driver follows the new bandwidth as well.
  EXPECT_EQ(demod->IfFrequency(), 3'300'000u);
  tda10048->ClearLog();
  EXPECT_EQ(demod->SetBandwidth(6), Status::Ok);
  EXPECT_EQ(WritesOf(), WriteList{});
  // A failed write leaves the bandwidth to be written again.
  tda10048->SetAddressNack(true);
  // The failed attempt must not record 7 MHz, otherwise the next SetBandwidth(7) would be skipped.
  EXPECT_EQ(demod->SetBandwidth(7), Status::I2cWriteFailure);
  tda10048->SetAddressNack(false);
  EXPECT_EQ(demod->Bandwidth(), 6u);
  tda10048->ClearLog();
  EXPECT_EQ(demod->SetBandwidth(7), Status::Ok);
  // Eight writes again: ratio, inverse word and IF word, as in the 6 MHz change.
  EXPECT_EQ(WritesOf().size(), 8u);
  uint32_t mhz = 0;
  EXPECT_EQ(demod->GetBandwidth(&mhz), Status::Ok);
  EXPECT_EQ(mhz, 7u);
  EXPECT_EQ(demod->GetBandwidth(nullptr), Status::NullPointer);
}

// Before Initialize there is no sample clock, so SetBandwidth only stores the value and Initialize
// programs it.
TEST_F(Tda10048Test, BandwidthBeforeInitializeIsOnlyRemembered) {
  InstallImage(FirmwareId::Tda10048);
  Make();
  EXPECT_EQ(demod->SetBandwidth(7), Status::Ok);  // no clock yet: nothing divided by it
  EXPECT_EQ(WritesOf(), WriteList{});
  ASSERT_EQ(demod->Initialize(), Status::Ok);
  EXPECT_EQ(tda10048->BandwidthMhz(), 7u);
}

// Tune-request codes to registers 0x10, 0x11, 0x12 and 0x18; the cases run in order on one driver
// because automatic and unknown fields keep the values left by the previous case.
TEST_F(Tda10048Test, TransmissionParametersToTheGivenRegisters) {
  InstallImage(FirmwareId::Tda10048);
  Make();
  ASSERT_EQ(demod->Initialize(), Status::Ok);
  struct Case {
    uint32_t modulation, hp, lp, guard, mode;
    uint8_t r10, r11, r12, r18;
  };
  // Case 4 keeps 0x10 at case 3's 0x06, and case 5's unknown guard and mode leave it there too.
  const Case cases[] = {
      {3, 2, 1, 4, 2, 0x0D, 0x40, 0x01, 0x00},   // 64-QAM, 2/3, 1/2, 1/4, 8K
      {1, 8, 6, 1, 1, 0x00, 0x23, 0x04, 0x00},   // 16-QAM, 7/8, 5/6, 1/32, 2K
      {20, 3, 3, 2, 3, 0x06, 0x02, 0x02, 0x00},  // QPSK, 3/4, 3/4, 1/16, 4K
      // Everything automatic: guard and mode bits keep their last values.
      {0, 0, 0, 0, 0, 0x06, 0x00, 0x00, 0x87},
      {3, 5, 2, 5, 4, 0x06, 0x41, 0x00, 0x87},  // unknown code rate, guard and mode
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.modulation * 1000 + c.hp * 100 + c.lp * 10 + c.guard);
    tda10048->ClearLog();
    DvbtTuneRequest request{506'000'000, 1'000'000, 8, c.modulation, 0, c.hp, 0, c.lp, 0, c.guard, c.mode};
    ASSERT_EQ(demod->SetTransmissionParameters(&request), Status::Ok);
    EXPECT_EQ(WritesOf(), (WriteList{{0x10, c.r10}, {0x11, c.r11}, {0x12, c.r12}, {0x18, c.r18}}));
  }
  EXPECT_EQ(demod->SetTransmissionParameters(nullptr), Status::NullPointer);
  // Auto offset and acquisition bits stay where they were.
  EXPECT_EQ(demod->SetAutoOffset(1), Status::Ok);
  DvbtTuneRequest request{506'000'000, 1'000'000, 8, 0, 0, 0, 0, 0, 0, 0, 0};
  tda10048->ClearLog();
  demod->SetTransmissionParameters(&request);
  // 0x97 is the all-automatic 0x87 with bit 4 set by SetAutoOffset(1), so the request keeps that
  // bit.
  EXPECT_EQ(tda10048->ValuesWritten(0x18), std::vector<uint8_t>{0x97});
}

// The VBER is a 1,000 count scaled by the unit field (1e-3 to 1e-6); the result goes through the
// quality table, and locked follows a quality above 5.
TEST_F(Tda10048Test, VberScalingForEachUnit) {
  InstallImage(FirmwareId::Tda10048);
  Make();
  ASSERT_EQ(demod->Initialize(), Status::Ok);
  struct Case {
    uint8_t unit;
    // 1,000 counts in that unit, expressed in units of 1e-7.
    uint32_t vber;  // 1,000 counts in that unit (units of 1e-7)
  };
  const Case cases[] = {
      {0, 1'004'500},  // 1000 * 1,004,500 / 1,000: no quality
      {1, 99'958},     // 1000 * 999,584 / 10,000
      {2, 10'000},     // 1000 * 1,000,074 / 100,000 = 10,000.74
      {3, 999},        // 1000 * 999,992 / 1,000,000
  };
  const uint32_t expectedQuality[] = {0, 6, 30, 80};
  for (size_t i = 0; i < 4; ++i) {
    const Case& c = cases[i];
    // The unit sits in bits 2-3; every other bit is set so the test shows those bits are ignored.
    tda10048->SetReg(Tda10048Sim::kVberUnit, uint8_t(0xF3 | c.unit << 2));
    tda10048->SetReg(Tda10048Sim::kVber0, 0xE8);  // 1,000, with bits 4-7 of 0xCA not counted
    tda10048->SetReg(Tda10048Sim::kVber1, 0x03);
    tda10048->SetReg(Tda10048Sim::kVber2, 0xF0);
    tda10048->SetReg(Tda10048Sim::kVberReady, Tda10048Sim::kVberNew);
    // First against the shared quality table, then against fixed numbers, so a change to either
    // shows up.
    EXPECT_EQ(Signal(kSignalQuality), uint32_t(VberQuality(c.vber))) << int(c.unit);
    EXPECT_EQ(Signal(kSignalQuality), expectedQuality[i]) << int(c.unit);
    EXPECT_EQ(Signal(kSignalLocked), expectedQuality[i] > 5 ? 1u : 0u) << int(c.unit);
  }
  // Without a new measurement the quality is 0; the strength is the fixed
  // figure all the same.
  tda10048->SetReg(Tda10048Sim::kVberReady, 0);
  // With no new measurement flagged, quality and presence both read 0.
  EXPECT_EQ(Signal(kSignalQuality), 0u);
  EXPECT_EQ(Signal(kSignalPresent), 0u);
  EXPECT_EQ(Signal(kSignalStrength), 80u);
  // An index above 8 answers WrongState and still sets the output to 0.
  EXPECT_EQ(Signal(16), 0u);
  EXPECT_EQ(Signal(kSignalStrength, 1), 0u);  // another flag answers 0 at once
  EXPECT_EQ(demod->GetSignal(0, kSignalQuality, nullptr), Status::NullPointer);
}

// TPS registers to demod info values; runs without Initialize, since these are plain reads.
TEST_F(Tda10048Test, DemodInfoMappings) {
  Make();
  struct Case {
    uint8_t r14, r15, r16;
    uint32_t id, value;
  };
  // Id 5 takes 0x15 bits 5-6, id 7 takes 0x16 bits 0-2 (0xF9 reads as 1, giving 2), id 8 takes
  // 0x15 bits 0-2, ids 9 and 10 take 0x14 bits 2-3 and 0-1, and id 11 gives 8,000,000 with all
  // registers zero.
  const Case cases[] = {
      {0, 0x00, 0, 5, 20}, {0, 0x20, 0, 5, 1},       {0, 0x40, 0, 5, 3},  {0, 0x60, 0, 5, 0},
      {0, 0, 0, 7, 1},     {0, 0, 1, 7, 2},          {0, 0, 2, 7, 3},     {0, 0, 3, 7, 6},
      {0, 0, 4, 7, 8},     {0, 0, 5, 7, 0},          {0, 0, 0xF9, 7, 2},  {0, 0x03, 0, 8, 6},
      {0, 0x07, 0, 8, 0},  {0x00, 0, 0, 9, 1},       {0x04, 0, 0, 9, 2},  {0x08, 0, 0, 9, 3},
      {0x0C, 0, 0, 9, 4},  {0x00, 0, 0, 10, 1},      {0x01, 0, 0, 10, 2}, {0x02, 0, 0, 10, 3},
      {0x03, 0, 0, 10, 0}, {0, 0, 0, 11, 8'000'000},
  };
  for (const Case& c : cases) {
    tda10048->SetReg(Tda10048Sim::kTpsFound0, c.r14);
    tda10048->SetReg(Tda10048Sim::kTpsFound1, c.r15);
    tda10048->SetReg(Tda10048Sim::kTpsFound2, c.r16);
    uint32_t out = 0xDEAD;
    EXPECT_EQ(demod->GetDemodInfo(c.id, &out), Status::Ok) << c.id;
    EXPECT_EQ(out, c.value) << c.id << " " << int(c.r14) << " " << int(c.r15) << " " << int(c.r16);
  }
  uint32_t out = 0xDEAD;
  EXPECT_EQ(demod->GetDemodInfo(6, &out), Status::NotSupported);
  // An unsupported id still sets the output to 0.
  EXPECT_EQ(out, 0u);
  EXPECT_EQ(demod->GetDemodInfo(5, nullptr), Status::NullPointer);
  tda10048->SetAddressNack(true);
  // A refused bus address reports as I2cWriteFailure on this query.
  EXPECT_EQ(demod->GetDemodInfo(5, &out), Status::I2cWriteFailure);
  tda10048->SetAddressNack(false);
}

// SetPower(0) mirrors SetPower(1) bit for bit; EnableOutput(0) sets 0x44 bits 1-2 and
// EnableOutput(1) clears them; SetAutoOffset toggles 0x18 bit 4.
TEST_F(Tda10048Test, PowerOutputsAndOffsetSearchBits) {
  Make();
  tda10048->SetReg(0x1E, 0x00);
  tda10048->SetReg(0x44, 0x01);
  EXPECT_EQ(demod->SetPower(0), Status::Ok);
  EXPECT_EQ(WritesOf(), (WriteList{{0x51, 0x00}, {0x55, 0x10}, {0x1E, 0x01}}));
  tda10048->ClearLog();
  EXPECT_EQ(demod->EnableOutput(0), Status::Ok);
  EXPECT_EQ(demod->EnableOutput(1), Status::Ok);
  EXPECT_EQ(WritesOf(), (WriteList{{0x44, 0x07}, {0x44, 0x01}}));
  tda10048->ClearLog();
  EXPECT_EQ(demod->SetAutoOffset(1), Status::Ok);
  EXPECT_EQ(demod->SetAutoOffset(0), Status::Ok);
  EXPECT_EQ(WritesOf(), (WriteList{{0x18, 0x10}, {0x18, 0x00}}));
}

// A matching mux locks at a strong and at a weak level; the reported quality comes from the
// model's VBER, while strength stays fixed.
TEST_F(Tda10048Test, LocksOnASceneMuxAtAGoodAndAWeakLevel) {
  InstallImage(FirmwareId::Tda10048);
  SetParameter("TDA10048_EEPROM_PRESENT", 0);
  Make();
  ASSERT_EQ(demod->Initialize(), Status::Ok);
  sim::Tps tps{sim::Constellation::Qam16, sim::CodeRate::R3_4, sim::CodeRate::R1_2, sim::GuardInterval::G1_8,
               sim::TransmissionMode::Mode2k};
  struct Case {
    double level;
    uint32_t vber;  // the model's reading of the level, 1e-7
    uint32_t quality;
  };
  // 75 dBuV: a count of 0 (100 %); 55 dBuV: 1,000 counts of 1e-6 (30 %).
  for (Case c : {Case{75.0, 0, 100}, Case{55.0, 10'000, 30}}) {
    SCOPED_TRACE(c.level);
    scene.Clear();
    AddMux(602'000'000, tps, c.level);
    AimAt(602'000'000);
    DvbtTuneRequest request{602'000'000, 1'000'000, 8, 0, 0, 0, 0, 0, 0, 0, 0};
    ASSERT_EQ(demod->SetTransmissionParameters(&request), Status::Ok);
    uint64_t start = NowMs();
    ASSERT_EQ(demod->StartAcquisition(), Status::Ok);
    EXPECT_TRUE(tda10048->Locked());
    // Lock at 155 ms (seen at 160), the first count 105 ms after the lock.
    EXPECT_EQ(NowMs() - start, 270u);
    EXPECT_EQ(uint32_t(VberQuality(c.vber)), c.quality);
    EXPECT_EQ(Signal(kSignalQuality), c.quality);
    EXPECT_EQ(Signal(kSignalLocked), 1u);
    EXPECT_EQ(Signal(kSignalPresent), 1u);
    EXPECT_EQ(Signal(kSignalStrength), 80u);  // the same for the weak station and the strong
    uint32_t locked = 0;
    EXPECT_EQ(demod->GetLock(&locked), Status::Ok);
    EXPECT_EQ(locked, 1u);
    uint32_t out = 0;
    demod->GetDemodInfo(kDemodInfoModulation, &out);
    // The reported codes are those of the request encoding: 16-QAM 1, 3/4 gives 3, 1/8 gives 3, 2K
    // gives 1.
    EXPECT_EQ(out, 1u);
    demod->GetDemodInfo(kDemodInfoHighPriorityCodeRate, &out);
    EXPECT_EQ(out, 3u);
    demod->GetDemodInfo(kDemodInfoGuardInterval, &out);
    EXPECT_EQ(out, 3u);
    demod->GetDemodInfo(kDemodInfoTransmissionMode, &out);
    EXPECT_EQ(out, 1u);
  }
  // Given parameters that do not match do not lock.
  DvbtTuneRequest wrong{602'000'000, 1'000'000, 8, 3, 0, 0, 0, 0, 0, 4, 2};
  ASSERT_EQ(demod->SetTransmissionParameters(&wrong), Status::Ok);
  ASSERT_EQ(demod->StartAcquisition(), Status::Ok);
  EXPECT_FALSE(tda10048->Locked());
  // Nothing on the air: no quality; the strength stays the fixed figure.
  scene.Clear();
  DvbtTuneRequest request{602'000'000, 1'000'000, 8, 0, 0, 0, 0, 0, 0, 0, 0};
  ASSERT_EQ(demod->SetTransmissionParameters(&request), Status::Ok);
  ASSERT_EQ(demod->StartAcquisition(), Status::Ok);
  EXPECT_EQ(Signal(kSignalQuality), 0u);
  EXPECT_EQ(Signal(kSignalLocked), 0u);
  // StartAcquisition still answers Ok with nothing on the air; only the signal queries show the
  // failure.
  EXPECT_EQ(Signal(kSignalStrength), 80u);
}

// Present and locked take a quality above 5: just under a rate of 1e-2
// (quality 6) is a signal, just over it (quality 5) is none, whatever lock
// the chip shows.
TEST_F(Tda10048Test, PresentAndLockedNeedAQualityAboveFive) {
  InstallImage(FirmwareId::Tda10048);
  SetParameter("TDA10048_EEPROM_PRESENT", 0);
  Make();
  ASSERT_EQ(demod->Initialize(), Status::Ok);
  AddMux(602'000'000, {}, 75.0);
  AimAt(602'000'000);
  DvbtTuneRequest request{602'000'000, 1'000'000, 8, 0, 0, 0, 0, 0, 0, 0, 0};
  ASSERT_EQ(demod->SetTransmissionParameters(&request), Status::Ok);
  struct Case {
    uint32_t vber;
    uint32_t quality, locked;
  };
  // 99,900 is just under 1e-2 (quality 6, locked), 100,100 just over (5, not locked), 120,100
  // gives 4, and 0 gives 100.
  for (Case c : {Case{99'900, 6, 1}, Case{100'100, 5, 0}, Case{120'100, 4, 0}, Case{0, 100, 1}}) {
    SCOPED_TRACE(c.vber);
    tda10048->SetVber(c.vber);
    ASSERT_EQ(demod->StartAcquisition(), Status::Ok);
    // The model locks in every case, so the locked and present answers here rest on the quality
    // alone.
    ASSERT_TRUE(tda10048->Locked());
    EXPECT_EQ(Signal(kSignalQuality), c.quality);
    EXPECT_EQ(Signal(kSignalLocked), c.locked);
    EXPECT_EQ(Signal(kSignalPresent), c.locked);
  }
}

// With auto offset on and the mux 333 kHz above the aim, acquisition does not lock but reports the
// offset code; aiming at the mux then locks with no offset.
TEST_F(Tda10048Test, OffsetSearchReportsWhereTheMuxLies) {
  InstallImage(FirmwareId::Tda10048);
  SetParameter("TDA10048_EEPROM_PRESENT", 0);
  Make();
  ASSERT_EQ(demod->Initialize(), Status::Ok);
  AddMux(602'333'000);
  AimAt(602'000'000);
  DvbtTuneRequest request{602'000'000, 1'000'000, 8, 0, 0, 0, 0, 0, 0, 0, 0};
  ASSERT_EQ(demod->SetTransmissionParameters(&request), Status::Ok);
  demod->SetAutoOffset(1);
  ASSERT_EQ(demod->StartAcquisition(), Status::Ok);
  uint32_t locked = 1;
  demod->GetLock(&locked);
  EXPECT_EQ(locked, 0u);
  uint8_t code = 0;
  EXPECT_EQ(demod->GetOffsetCode(&code), Status::Ok);
  EXPECT_EQ(code, kOffsetPlus333);
  AimAt(602'333'000);
  ASSERT_EQ(demod->StartAcquisition(), Status::Ok);
  demod->GetLock(&locked);
  EXPECT_EQ(locked, 1u);
  demod->GetOffsetCode(&code);
  EXPECT_EQ(code, kOffsetNone);
}

// Each endless condition ends within a fixed bound: the lock search after 255 ms, the settling
// wait after 1,001 rounds with Timeout, and the quality wait after 300 polls.
TEST_F(Tda10048Test, NeverLocksAndNeverSettlesEndWithinTheirRounds) {
  InstallImage(FirmwareId::Tda10048);
  SetParameter("TDA10048_EEPROM_PRESENT", 0);
  Make();
  ASSERT_EQ(demod->Initialize(), Status::Ok);
  AddMux(602'000'000);
  AimAt(602'000'000);
  DvbtTuneRequest request{602'000'000, 1'000'000, 8, 0, 0, 0, 0, 0, 0, 0, 0};
  ASSERT_EQ(demod->SetTransmissionParameters(&request), Status::Ok);
  // Never locks: the search ends (state 9 or more) after 255 ms: 0, unlocked.
  tda10048->Knobs().neverLocks = true;
  uint64_t start = NowMs();
  EXPECT_EQ(demod->StartAcquisition(), Status::Ok);
  EXPECT_EQ(NowMs() - start, 260u);
  EXPECT_EQ(Signal(kSignalLocked), 0u);
  // Never settles: 1,001 rounds of 10 ms, then 31.
  tda10048->Knobs().neverLocks = false;
  tda10048->Knobs().neverSettles = true;
  start = NowMs();
  EXPECT_EQ(demod->StartAcquisition(), Status::Timeout);
  EXPECT_EQ(NowMs() - start, 1'001u * 10u);
  // Lock with no quality: the lock is seen at 160 ms, then 300 polls of
  // 10 ms, then 0.
  tda10048->Knobs().neverSettles = false;
  // A 2,000,000 reading, above every table bound, gives quality 0 while the chip stays locked.
  tda10048->SetVber(uint32_t(2'000'000));  // above every bound: quality 0
  start = NowMs();
  EXPECT_EQ(demod->StartAcquisition(), Status::Ok);
  EXPECT_EQ(NowMs() - start, 160u + 300u * 10u);
  EXPECT_TRUE(tda10048->Locked());
}

// With the flash setting on, destroying the driver takes the chip out of standby, clears the
// setting and marks the EEPROM present.
TEST_F(Tda10048Test, FlashSettingPowersTheChipUpAtDestructionAndIsClearedWithEepromPresentSet) {
  InstallImage(FirmwareId::Tda10048);
  SetParameter("TDA10048_FLASH_EEPROM", 1);
  SetParameter("TDA10048_EEPROM_PRESENT", 0);
  Make();
  ASSERT_EQ(demod->Initialize(), Status::Ok);
  ASSERT_TRUE(demod->FirmwareRunning());
  ASSERT_EQ(demod->SetPower(0), Status::Ok);
  // SetPower(0) set the standby bit, so its clearing below can only come from the destruction.
  ASSERT_EQ(tda10048->Reg(CTda10048Demod::kBootControl) & CTda10048Demod::kStandby, CTda10048Demod::kStandby);
  Forget(demod);
  // Nulled so the fixture keeps no pointer to the destroyed driver.
  demod = nullptr;
  EXPECT_EQ(tda10048->Reg(CTda10048Demod::kBootControl) & CTda10048Demod::kStandby, 0);
  EXPECT_EQ(Parameter("TDA10048_FLASH_EEPROM"), 0u);
  EXPECT_EQ(Parameter("TDA10048_EEPROM_PRESENT"), 1u);
}

TEST_F(Tda10048Test, MissingObjectsAndTheResetPulse) {
  // Built directly so each of the bus, GPIO and services objects can be passed as null in turn.
  TunerDescriptor descriptor{48, kTunerAddress, 0, kTda10048Address, 0, nullptr};
  Tda10048Config config = Module48Config();
  for (int missing = 0; missing < 3; ++missing) {
    auto* d =
        new CTda10048Demod(&descriptor, &config, missing == 0 ? nullptr : i2c, missing == 1 ? nullptr : gpio,
                           missing == 2 ? nullptr : services, registry, firmware);
    ASSERT_NE(d, nullptr);
    // Each missing object makes both Initialize and StartAcquisition answer NullPointer.
    EXPECT_EQ(d->Initialize(), Status::NullPointer) << missing;
    EXPECT_EQ(d->StartAcquisition(), Status::NullPointer) << missing;
    delete d;
  }
  // The reset pulse: both pins outputs, low, 80 ms, high.
  InstallImage(FirmwareId::Tda10048);
  config.resetPulse = 1;
  // Pin 14 gives the 0x4000 mask in the second WriteControlMasked call.
  config.resetPin = 14;
  Make(config);
  gpio->calls.clear();
  uint64_t start = NowMs();
  // A running chip skips boot and download, so the 80 ms of the reset pulse is the only time
  // spent.
  tda10048->StartDspAtPowerOn();
  ASSERT_EQ(demod->Initialize(), Status::Ok);
  EXPECT_EQ(gpio->calls,
            (std::vector<std::string>{"WriteControlMasked 0x2 0x0", "WriteControlMasked 0x4000 0x0",
                                      "WritePin 14 0", "WritePin 14 1"}));
  EXPECT_EQ(NowMs() - start, 80u);
}

}  // namespace
