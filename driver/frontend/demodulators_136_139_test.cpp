/*
 * Checks both demodulators against simulated register chips. The tests cover the exact write
 * messages each set-up sends and how status and SNR bytes turn into lock, presence, strength and
 * quality. They also cover the status codes for null pointers and unsupported queries, and
 * behaviour against a simulated multiplex at a strong and a weak level. WriteMessages turns a
 * chip's transfer log into register-plus-data messages, and SetUpFor builds the expected
 * SetBandwidth sequence, so whole traces can be compared. Each fixture's Signal helper presets its
 * output to 0xDEAD and expects Ok, so a query that leaves its output untouched shows up.
 */
#include "driver/frontend/demodulators_136_139.h"

#include <gtest/gtest.h>

#include "driver/frontend/testing/demod_bench.h"

namespace {

using Messages = std::vector<std::vector<uint8_t>>;

// Every write message as register and data bytes.
Messages WriteMessages(const sim::TimedRegisterChip& chip) {
  // Skips reads and transfers with no data bytes, and puts the register back in front of its data
  // so each message matches a WriteRegisters list.
  Messages messages;
  for (const auto& t : chip.Log()) {
    if (t.read || t.bytes.empty()) continue;
    std::vector<uint8_t> m{uint8_t(t.reg)};
    m.insert(m.end(), t.bytes.begin(), t.bytes.end());
    messages.push_back(m);
  }
  return messages;
}

// The set-up of one bandwidth as the chip receives it.
Messages SetUpFor(uint32_t mhz) {
  // Mirrors CDemodulator136::SetBandwidth table by table and is only meaningful for 6, 7 and 8,
  // which select rows 0, 1 and 2.
  const uint32_t i = mhz - 6;
  const uint8_t rate[] = {0x9C, 0x86, 0x75};
  const uint8_t timing[3][3] = {{0x34, 0x4D, 0xEC}, {0x35, 0x5A, 0xE9}, {0x36, 0x67, 0xE5}};
  const uint8_t cc[] = {0xDD, 0x73, 0x73};
  const uint8_t offset[3][2] = {{0x12, 0x77}, {0x15, 0x97}, {0x18, 0x6E}};
  Messages m = {{0x55, 0x80}, {0x50, 0x0B, 0x44, 0x46, 0x15, 0x0F},
                {0x55, 0x80}, {0xEA, 0x01},
                {0xEA, 0x00}, {0x5C, rate[i]},
                {0x9C, 0xA1}};
  // The 0x64 write and the fourteen 0x9A filter writes appear only for 6 MHz, between the 0x9C
  // write and the common block.
  if (mhz == 6) {
    Messages six = {{0x64, 0x3C},       {0x9A, 0xB4, 0x04}, {0x9A, 0xCD, 0x19}, {0x9A, 0x87, 0x22},
                    {0x9A, 0xBD, 0x3D}, {0x9A, 0x19, 0x4A}, {0x9A, 0x09, 0x53}, {0x9A, 0xC1, 0x6B},
                    {0x9A, 0x5C, 0x7A}, {0x9A, 0x8B, 0x83}, {0x9A, 0x37, 0x9B}, {0x9A, 0x6E, 0xAA},
                    {0x9A, 0xDF, 0xB3}, {0x9A, 0x34, 0xC0}, {0x9A, 0x51, 0xD0}};
    m.insert(m.end(), six.begin(), six.end());
  }
  Messages rest = {{0x8E, 0x00},
                   {0x90, 0x00, 0xFF, 0xFF, 0x00, 0xFF},
                   {0x58, 0x00},
                   {0x95, 0x3F},
                   {0x96, 0x3F},
                   {0x5A, 0x4C},
                   {0x56, uint8_t(mhz == 6 ? 0x31 : 0x2B)},
                   {0x5F, 0x12},
                   {0x5E, 0x40},
                   {0x64, timing[i][0], timing[i][1], timing[i][2]},
                   {0xCC, cc[i]},
                   {0x6C, offset[i][0], offset[i][1]},
                   {0x7C, 0x28},
                   {0x61, 0x0F},
                   {0x71, 0x01}};
  m.insert(m.end(), rest.begin(), rest.end());
  return m;
}

class Demodulator136Test : public DemodBench {
 protected:
  uint32_t Signal(uint32_t which) {
    uint32_t out = 0xDEAD;
    EXPECT_EQ(demod->GetSignal(0, which, &out), Status::Ok);
    return out;
  }
  CDemodulator136* demod = nullptr;
};

TEST_F(Demodulator136Test, BandwidthWriteTraces) {
  demod = Make136();
  EXPECT_EQ(demod->ConfigByte(2), 3);
  for (uint32_t mhz : {6u, 7u, 8u}) {
    SCOPED_TRACE(mhz);
    // The log is cleared on each pass so the comparison sees only this call's writes; each pass
    // also changes bandwidth, so none is skipped as a repeat.
    demod136->ClearLog();
    uint64_t start = NowMs();
    ASSERT_EQ(demod->SetBandwidth(mhz), Status::Ok);
    // The 1 ms and 10 ms sleeps inside SetBandwidth add up to exactly 11 ms on the bench clock.
    EXPECT_EQ(NowMs() - start, 11u);
    EXPECT_EQ(WriteMessages(*demod136), SetUpFor(mhz));
    // The chip model's own bandwidth is checked alongside the value the object remembers.
    EXPECT_EQ(demod136->BandwidthMhz(), mhz);
    uint32_t out = 0;
    EXPECT_EQ(demod->GetBandwidth(&out), Status::Ok);
    EXPECT_EQ(out, mhz);
  }
  // 7 leading writes, 15 for the 6 MHz set and 15 for the common block give 37 messages; 7 and 8
  // MHz send 22.
  EXPECT_EQ(SetUpFor(6).size(), 7u + 15u + 15u);  // the 6 MHz set: 0x64 and fourteen 0x9A writes
  // The current bandwidth again: nothing. Another: 9, nothing.
  demod136->ClearLog();
  // After the loop 8 is remembered, so this returns early, and 5 and 9 fail the range check. The
  // empty log shows that none of the three calls touched the bus.
  EXPECT_EQ(demod->SetBandwidth(8), Status::Ok);
  EXPECT_EQ(demod->SetBandwidth(5), Status::BadArgument);
  EXPECT_EQ(demod->SetBandwidth(9), Status::BadArgument);
  EXPECT_TRUE(demod136->Log().empty());
  // Initialize forgets it, so the same bandwidth is set up again.
  EXPECT_EQ(demod->Initialize(), Status::Ok);
  uint32_t out = 0xDEAD;
  demod->GetBandwidth(&out);
  // Initialize reset the remembered bandwidth to 0.
  EXPECT_EQ(out, 0u);
  EXPECT_EQ(demod->SetBandwidth(8), Status::Ok);
  // Same bandwidth as before Initialize, yet the full 8 MHz sequence is sent again.
  EXPECT_EQ(WriteMessages(*demod136), SetUpFor(8));
  // The answer is the sample-rate write's; a failed set-up is not kept.
  demod136->SetAddressNack(true);
  // With the address not acknowledged the 0x50 write fails. Its status is the answer even though
  // the later writes are still attempted.
  EXPECT_EQ(demod->SetBandwidth(7), Status::I2cWriteFailure);
  demod136->SetAddressNack(false);
  demod->GetBandwidth(&out);
  // The failed 7 MHz set-up is not remembered, so 8 is still reported.
  EXPECT_EQ(out, 8u);
}

// Each object lacks one dependency: GPIO, OS services (so no delay object is made) or the bus. All
// three answer NoTransferMemory before any range or repeat check.
TEST_F(Demodulator136Test, MissingPortGpioOrDelayAnswers28) {
  TunerDescriptor descriptor{136, kTunerAddress, 0, k136Address, 0, nullptr};
  CDemodulator136 noGpio(&descriptor, nullptr, i2c, nullptr, services, registry);
  EXPECT_EQ(noGpio.SetBandwidth(8), Status::NoTransferMemory);
  CDemodulator136 noDelay(&descriptor, nullptr, i2c, gpio, nullptr, registry);
  EXPECT_EQ(noDelay.SetBandwidth(8), Status::NoTransferMemory);
  CDemodulator136 noPort(&descriptor, nullptr, nullptr, gpio, services, registry);
  EXPECT_EQ(noPort.SetBandwidth(8), Status::NoTransferMemory);
  // A null config leaves all three configuration bytes at zero.
  EXPECT_EQ(noGpio.ConfigByte(0), 0);
}

TEST_F(Demodulator136Test, QualityAtEveryRangeEdge) {
  struct Case {
    uint32_t constellation, snr, quality;
  };
  const Case cases[] = {
      // QPSK: 20b / 47 up to 47, 80(b - 48) / 134 + 20 up to 182.
      {0, 0, 0},
      {0, 47, 20},
      {0, 48, 20},
      {0, 182, 100},
      {0, 183, 100},
      {0, 255, 100},
      // 16-QAM: 20b / 79 up to 92, 80(b - 80) / 102 + 20 up to 182.
      {1, 79, 20},
      {1, 92, 23},
      {1, 93, 30},
      {1, 182, 100},
      {1, 183, 100},
      // 64-QAM: 20b / 127 up to 127 (119..127 carry the low formula on),
      // 80(b - 128) / 54 + 20 up to 182.
      {2, 118, 18},
      {2, 119, 18},
      {2, 127, 20},
      {2, 128, 20},
      {2, 155, 60},
      {2, 182, 100},
      {2, 183, 100},
      // No constellation: 0.
      {3, 100, 0},
      {3, 183, 0},
      {3, 255, 0},
  };
  demod = Make136();
  for (const Case& c : cases) {
    // QualityOf is checked directly and then through GetSignal, which must reach the same figure
    // from the simulated registers.
    EXPECT_EQ(CDemodulator136::QualityOf(c.constellation, c.snr), c.quality)
        << c.constellation << " " << c.snr;
    // 0x9F sets every bit outside 5 and 6, so a matching result shows that only bits 5-6 select
    // the constellation.
    demod136->SetReg(sim::Demod136Model::kConstellation, uint8_t(0x9F | c.constellation << 5));
    demod136->SetReg(sim::Demod136Model::kSnr, uint8_t(c.snr));
    EXPECT_EQ(Signal(kSignalQuality), c.quality);
    // This chip reports strength as the same SNR-based figure as quality.
    EXPECT_EQ(Signal(kSignalStrength), c.quality);
  }
}

TEST_F(Demodulator136Test, LockBitsAndAnswers) {
  demod = Make136();
  struct Case {
    uint8_t status;
    uint32_t locked;
  };
  // Bits 2 and 5 must both be set. 0x24 and 0xFF lock; 0x20 has only bit 5, 0x04 only bit 2, and
  // 0xDB has neither.
  for (Case c : {Case{0x24, 1}, Case{0xFF, 1}, Case{0x20, 0}, Case{0x04, 0}, Case{0xDB, 0}}) {
    demod136->SetReg(sim::Demod136Model::kLockStatus, c.status);
    uint32_t out = 0xDEAD;
    EXPECT_EQ(demod->GetLock(&out), Status::Ok);
    EXPECT_EQ(out, c.locked) << int(c.status);
    EXPECT_EQ(Signal(kSignalLocked), c.locked);
    // Presence comes from the same lock bits, so it follows lock exactly.
    EXPECT_EQ(Signal(kSignalPresent), c.locked);
  }
  uint32_t out = 0xDEAD;
  EXPECT_EQ(demod->GetSignal(0, 16, &out), Status::WrongState);
  EXPECT_EQ(demod->GetSignal(0, 16, nullptr), Status::WrongState);  // the query is judged first
  // With a known query, the null output is caught and answered NullPointer.
  EXPECT_EQ(demod->GetSignal(0, 1, nullptr), Status::NullPointer);
  EXPECT_EQ(demod->GetSignal(0, 8, nullptr), Status::NullPointer);
  DvbtTuneRequest request{};
  EXPECT_EQ(demod->SetTransmissionParameters(&request), Status::WrongState);
  EXPECT_EQ(demod->SetTransmissionParameters(nullptr), Status::NullPointer);
  EXPECT_EQ(demod->GetDemodInfo(5, &out), Status::NotSupported);
  EXPECT_EQ(demod->GetDemodInfo(5, nullptr), Status::NullPointer);
  // None of the WrongState or NotSupported paths wrote the output.
  EXPECT_EQ(out, 0xDEADu);
  demod136->ClearLog();
  EXPECT_EQ(demod->StartAcquisition(), Status::Ok);
  // StartAcquisition sends only the start register 0x71 with 0x01.
  EXPECT_EQ(WriteMessages(*demod136), (Messages{{0x71, 0x01}}));
}

TEST_F(Demodulator136Test, LockAndQualityOnASceneMuxAtAGoodAndAWeakLevel) {
  demod = Make136();
  struct Case {
    double level;
    uint32_t quality;
  };
  // SNR figure 4 a dB from 20 dBuV; 64-QAM. 75 dBuV: 220, above 182: 100.
  // 55 dBuV: 140: 80 * 12 / 54 + 20 = 37.
  for (Case c : {Case{75.0, 100}, Case{55.0, 37}}) {
    SCOPED_TRACE(c.level);
    scene.Clear();
    AddMux(666'000'000, {}, c.level, 8'000'000);
    Aim(666'000'000, 4'300'000);
    // Initialize forgets the previous pass's bandwidth, so SetBandwidth(8) programs the chip again
    // instead of returning early.
    demod->Initialize();
    ASSERT_EQ(demod->SetBandwidth(8), Status::Ok);
    // Lock is not reported right after the set-up; it is expected only after RunFor(260).
    EXPECT_EQ(Signal(kSignalLocked), 0u);
    // The chip model's level register must match the level the scene delivers.
    EXPECT_EQ(demod136->Reg(sim::Demod136Model::kLevel), sim::Demod136Model::LevelByteFor(c.level));
    RunFor(260);
    EXPECT_EQ(Signal(kSignalLocked), 1u);
    EXPECT_EQ(Signal(kSignalQuality), c.quality);
    EXPECT_EQ(Signal(kSignalStrength), c.quality);
  }
  // A 7 MHz mux at the 7 MHz IF.
  scene.Clear();
  AddMux(666'000'000, {}, 75.0, 7'000'000);
  Aim(666'000'000, 3'800'000);
  // The remembered bandwidth is 8 here, so 7 programs the chip in full.
  ASSERT_EQ(demod->SetBandwidth(7), Status::Ok);
  RunFor(260);
  EXPECT_EQ(Signal(kSignalLocked), 1u);
  // Never locks: no lock, no figure, at once.
  demod136->Knobs().neverLocks = true;
  EXPECT_EQ(demod->StartAcquisition(), Status::Ok);
  RunFor(1'000);
  uint64_t start = NowMs();
  EXPECT_EQ(Signal(kSignalLocked), 0u);
  EXPECT_EQ(Signal(kSignalQuality), 0u);
  // Neither GetLock nor Quality sleeps, so reading a chip that never locks costs no bench time.
  EXPECT_EQ(NowMs(), start);
}

class Demodulator139Test : public DemodBench {
 protected:
  uint32_t Signal(uint32_t which) {
    uint32_t out = 0xDEAD;
    EXPECT_EQ(demod->GetSignal(0, which, &out), Status::Ok);
    return out;
  }
  CDemodulator139* demod = nullptr;
};

TEST_F(Demodulator139Test, InitializeWrites) {
  demod = Make139();
  EXPECT_EQ(demod->ConfigByte(0), 4);
  ASSERT_EQ(demod->Initialize(), Status::Ok);
  EXPECT_EQ(WriteMessages(*demod139), (Messages{{0x01, 0xD0},
                                                {0x16, 0x09},
                                                {0x31, 0x0F, 0xC3},
                                                {0x38, 0x00, 0x0F},
                                                {0x34, 0x0F},
                                                {0x20, 0x00},
                                                {0x22, 0x80},
                                                {0x23, 0x38},
                                                {0xEF, 0x01}}));
  // The last write's status is the answer.
  demod139->SetAddressNack(true);
  // All nine writes fail, and Initialize returns the last one's status.
  EXPECT_EQ(demod->Initialize(), Status::I2cWriteFailure);
  demod139->SetAddressNack(false);
  demod139->ClearLog();
  EXPECT_EQ(demod->StartAcquisition(), Status::Ok);
  EXPECT_EQ(WriteMessages(*demod139), (Messages{{0x01, 0x50}}));
  // Without a delay object.
  TunerDescriptor descriptor{139, kTunerAddress, 0, k139Address, 0, nullptr};
  // OS services are null, so there is no delay object, and both Initialize and GetSignal answer
  // NullPointer before touching the bus.
  CDemodulator139 noDelay(&descriptor, nullptr, i2c, gpio, nullptr, registry);
  EXPECT_EQ(noDelay.Initialize(), Status::NullPointer);
  uint32_t out = 0;
  EXPECT_EQ(noDelay.GetSignal(0, 1, &out), Status::NullPointer);
}

TEST_F(Demodulator139Test, StrengthPresenceAndLockFromTheStatusByte) {
  demod = Make139();
  struct Case {
    uint8_t reading;
    uint32_t present, locked, strength;
  };
  const Case cases[] = {
      {0x00, 1, 1, 100}, {48, 1, 1, 100},   {49, 1, 1, 99},  {0x02, 1, 0, 100},
      {0x08, 0, 0, 100}, {0x0A, 0, 0, 100}, {160, 1, 1, 45}, {255, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.reading));
    demod139->SetReg(sim::Demod139Model::kStatus, c.reading);
    EXPECT_EQ(Signal(kSignalPresent), c.present);
    EXPECT_EQ(Signal(kSignalLocked), c.locked);
    EXPECT_EQ(Signal(kSignalStrength), c.strength);
    EXPECT_EQ(Signal(kSignalQuality), 0u);  // the chip measures no quality
    EXPECT_EQ(CDemodulator139::StrengthOf(c.reading), c.strength);
  }
  // Unknown query, failed read: the output stays as it was.
  uint32_t out = 0xDEAD;
  // The unknown query is answered after the read, with WrongState and the output left alone.
  EXPECT_EQ(demod->GetSignal(0, 16, &out), Status::WrongState);
  EXPECT_EQ(out, 0xDEADu);
  demod139->SetAddressNack(true);
  // A failed read returns its status before any case writes the output.
  EXPECT_EQ(demod->GetSignal(0, 2, &out), Status::I2cWriteFailure);
  EXPECT_EQ(out, 0xDEADu);
  demod139->SetAddressNack(false);
  // A null output is refused before the read.
  EXPECT_EQ(demod->GetSignal(0, 2, nullptr), Status::NullPointer);
  // Lock, offset code and bandwidth slots answer 0 and leave their outputs.
  EXPECT_EQ(demod->GetLock(&out), Status::Ok);
  EXPECT_EQ(demod->GetBandwidth(&out), Status::Ok);
  EXPECT_EQ(out, 0xDEADu);
  DvbtTuneRequest request{};
  EXPECT_EQ(demod->SetTransmissionParameters(&request), Status::WrongState);
  EXPECT_EQ(demod->GetDemodInfo(7, &out), Status::NotSupported);
}

TEST_F(Demodulator139Test, LockAndStrengthOnASceneMuxAtAGoodAndAWeakLevel) {
  demod = Make139();
  // Initialize runs once; each case only restarts acquisition.
  ASSERT_EQ(demod->Initialize(), Status::Ok);
  struct Case {
    double level;
    uint32_t strength;
  };
  // Weakness 6 a dB below 80 dBuV, bits 1 and 3 clear once locked: 75 dBuV
  // reads 20 (100 %), 52 dBuV reads 160 (100 * 95 / 207 = 45).
  for (Case c : {Case{75.0, 100}, Case{52.0, 45}}) {
    SCOPED_TRACE(c.level);
    scene.Clear();
    AddMux(666'000'000, {}, c.level, 8'000'000);
    Aim(666'000'000, sim::Demod139Model::kDefaultIfHz);
    ASSERT_EQ(demod->StartAcquisition(), Status::Ok);
    // Right after starting, the status byte already shows a signal but not lock.
    EXPECT_EQ(Signal(kSignalPresent), 1u);
    EXPECT_EQ(Signal(kSignalLocked), 0u);
    EXPECT_EQ(Signal(kSignalQuality), 0u);
    RunFor(210);
    EXPECT_EQ(Signal(kSignalLocked), 1u);
    EXPECT_EQ(Signal(kSignalStrength), c.strength);
    EXPECT_EQ(Signal(kSignalQuality), 0u);  // locked or not, strong or weak
  }
  // Nothing there; a chip that never locks.
  scene.Clear();
  // With an empty scene, the status byte reports no signal and strength 0 after the same wait.
  ASSERT_EQ(demod->StartAcquisition(), Status::Ok);
  RunFor(210);
  EXPECT_EQ(Signal(kSignalPresent), 0u);
  EXPECT_EQ(Signal(kSignalStrength), 0u);
  EXPECT_EQ(Signal(kSignalQuality), 0u);
  AddMux(666'000'000, {}, 70.0, 8'000'000);
  demod139->Knobs().neverLocks = true;
  ASSERT_EQ(demod->StartAcquisition(), Status::Ok);
  RunFor(1'000);
  uint64_t start = NowMs();
  EXPECT_EQ(Signal(kSignalPresent), 1u);
  EXPECT_EQ(Signal(kSignalLocked), 0u);
  // None of these reads consume bench time.
  EXPECT_EQ(NowMs(), start);
}

}  // namespace
