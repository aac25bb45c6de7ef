/*
 * Tests a simulated satellite demodulator model on an I2C bus, together with an LNB model and a
 * zero-IF tuner model that is reached through the demodulator's repeater gate. The fixture wires
 * the three models together and drives them only through register transfers, using helpers for the
 * common sequences: tuning the tuner through the repeater, writing the symbol-rate word, and
 * starting a search. Time moves only through host.Advance, so lock, DiSEqC air time and tone
 * bursts are checked at exact instants around the model's published constants. The last tests
 * exercise the tuner, the LNB and a board device on their own.
 */
#include "sim/chips/zl1031x.h"

#include <gtest/gtest.h>

#include "sim/chips/testing/bus_driver.h"
#include "sim/chips/zl1031x_placeholder_data.h"

namespace sim {
namespace {

using testing::Transfer;
namespace placeholder = zl1031x_placeholder;

// Bus addresses of the demodulator and the tuner; the tuner at kTuner answers only while the
// demodulator's repeater is open.
constexpr uint8_t kDemod = 0x1C, kTuner = 0xC0;

class Zl1031xModelTest : public ::testing::Test {
 protected:
  // The LNB and tuner are connected to the demodulator before anything is attached. The tuner is
  // attached behind RepeaterGate, so a transfer to kTuner gets no acknowledgement unless the
  // repeater register was first written open.
  void SetUp() override {
    demod.ConnectLnb(&lnb);
    demod.ConnectTuner(&tuner);
    bus.Attach(&demod);
    bus.Attach(&tuner, demod.RepeaterGate());
  }
  // Single-register write and single-byte read at the demodulator, each as one bus transfer.
  void Write(uint8_t reg, uint8_t value) { Transfer(bus, kDemod, {reg, value}, 0); }
  uint8_t Read(uint8_t reg) { return Transfer(bus, kDemod, {reg}, 1)[0]; }
  // Reads n consecutive bytes starting at reg and joins them big-endian, first byte most
  // significant: 0x12, 0x34 gives 0x1234. Four bytes is the most a uint32_t holds.
  uint32_t ReadValue(uint8_t reg, size_t n) {
    uint32_t v = 0;
    for (uint8_t b : Transfer(bus, kDemod, {reg}, n)) v = (v << 8) | b;
    return v;
  }
  // The tuner's divider for `ifHz`, written through the repeater.
  bool TuneTuner(Hz ifHz) {
    // Truncating division: the tuner test reads divider 989 (0x03DD) back as 999'879'000 Hz, which
    // is 989 steps of 1'011'000 Hz.
    uint32_t n = uint32_t(ifHz / ZeroIfTunerModel::kStepHz);
    // The repeater is opened, the divider is written high byte first at tuner register 0, and the
    // repeater is closed again, so it is left closed afterwards (checked by RepeaterOpen). The
    // return value is whether the tuner acknowledged.
    Write(placeholder::kRepeater.reg, placeholder::kRepeater.open);
    bool acked = false;
    Transfer(bus, kTuner, {0, uint8_t(n >> 8), uint8_t(n)}, 0, &acked);
    Write(placeholder::kRepeater.reg, placeholder::kRepeater.close);
    return acked;
  }
  void SetRate(uint32_t ksps) {
    // Symbol rate in ksps scaled by 256/1000 and rounded to nearest: 27'500 gives (7'040'000 +
    // 500) / 1000 = 7040 = 0x1B80; 22'000 gives 0x1600. The high byte goes to kRateWord and the
    // low byte to the next register.
    uint32_t word = (ksps * 256 + 500) / 1000;
    Write(Zl1031xModel::kRateWord, uint8_t(word >> 8));
    Write(Zl1031xModel::kRateWord + 1, uint8_t(word));
  }
  // Chip running, LNB at `line`, tuner at the IF of `rf`, search started.
  void Search(Hz rf, uint8_t line, uint32_t ksps = 27'500) {
    // The steps run in this order: run bit and master clock, LNB line, tuner, rate, and only then
    // the search start.
    Write(Zl1031xModel::kRun, 0x8C);
    Write(Zl1031xModel::kMasterClock, 182);
    Write(Zl1031xModel::kLineControl, line);
    // Low three bits of the line byte equal to 1 means continuous tone, i.e. the high band, with
    // LO 10.6 GHz; otherwise LO 9.75 GHz. For 11'778 MHz with 0x41 the tuner gets an IF of 1'178
    // MHz; with 0x40 it gets 2'028 MHz.
    Hz lo = (line & 7) == 1 ? 10'600'000'000 : 9'750'000'000;
    TuneTuner(rf - lo);
    SetRate(ksps);
    Write(Zl1031xModel::kSearchStart, 1);
  }
  // A DVB-S station at 27.5 Msym/s and 75 dBµV by default. Its TPS keeps the header default of 2/3
  // high-priority code rate, which the Viterbi check relies on.
  Station Transponder(Hz rf, Polarisation p, SatBand band, uint32_t rate = 27'500'000, double level = 75) {
    Station s;
    s.kind = RfKind::Dvbs;
    s.frequencyHz = rf;
    s.polarisation = p;
    s.band = band;
    s.symbolRate = rate;
    s.levelDbuv = level;
    return s;
  }

  ManualCardHost host;
  RfScene scene;
  I2cBus bus;
  LnbModel lnb{host};
  Zl1031xModel demod{kDemod, host, scene};
  ZeroIfTunerModel tuner{kTuner, host};
};

// The identity register reads 4 until SetChipId changes it, and ignores writes. The run register
// reads back what was written, except that with neverBoots the 0x80 bit does not stick, so 0x8C
// reads 0x0C.
TEST_F(Zl1031xModelTest, IdentityAndRunningBit) {
  EXPECT_EQ(Read(Zl1031xModel::kIdentity), 4);
  demod.SetChipId(5);
  Write(Zl1031xModel::kIdentity, 9);  // read only
  EXPECT_EQ(Read(Zl1031xModel::kIdentity), 5);
  EXPECT_EQ(Read(Zl1031xModel::kRun) & 0x80, 0);
  Write(Zl1031xModel::kRun, 0x8C);
  EXPECT_EQ(Read(Zl1031xModel::kRun), 0x8C);
  Write(Zl1031xModel::kRun, 0);
  EXPECT_EQ(Read(Zl1031xModel::kRun), 0);
  demod.Knobs().neverBoots = true;
  Write(Zl1031xModel::kRun, 0x8C);
  EXPECT_EQ(Read(Zl1031xModel::kRun), 0x0C);
}

// With the repeater closed the tuner does not acknowledge, so acked is set false; TuneTuner
// succeeds because it opens the repeater first.
TEST_F(Zl1031xModelTest, TunerAnswersOnlyThroughTheOpenRepeater) {
  bool acked = true;
  Transfer(bus, kTuner, {0, 1, 2}, 0, &acked);
  EXPECT_FALSE(acked);
  EXPECT_TRUE(TuneTuner(1'178'000'000));
  EXPECT_EQ(tuner.Divider(), 1'178'000'000 / 1'011'000);
  EXPECT_FALSE(demod.RepeaterOpen());
}

// Both transponders share one frequency and differ in polarisation and rate. 0x41 selects 13 V
// (vertical) with tone, so only the vertical one can lock.
TEST_F(Zl1031xModelTest, SearchLocksOnTheTransponderAtTheTunedBandAndPolarisation) {
  scene.Add(Transponder(11'778'000'000, Polarisation::Vertical, SatBand::High));
  scene.Add(Transponder(11'778'000'000, Polarisation::Horizontal, SatBand::High, 22'000'000, 80));
  Search(11'778'000'000, 0x41);  // tone on, 13 V: vertical, high band
  EXPECT_EQ(lnb.CurrentVoltage(), LnbModel::Voltage::V13);
  EXPECT_TRUE(lnb.ToneOn());
  // Sync stays 0 until exactly kSyncTime after the search start and reads 0x0C from that instant.
  host.Advance(Zl1031xModel::kSyncTime - kMs);
  EXPECT_EQ(Read(Zl1031xModel::kSyncState), 0);
  host.Advance(kMs);
  EXPECT_EQ(Read(Zl1031xModel::kSyncState), 0x0C);
  ASSERT_TRUE(demod.LockedStation());
  EXPECT_EQ(demod.LockedStation()->polarisation, Polarisation::Vertical);
  EXPECT_EQ(Read(Zl1031xModel::kViterbiState) >> 4, 2);  // the scene's default 2/3
  // The sync event, cleared by the read that returned it.
  EXPECT_EQ(ReadValue(Zl1031xModel::kEventLatch, 4), placeholder::kStatusBits.sync);
  EXPECT_EQ(ReadValue(Zl1031xModel::kEventLatch, 4), 0u);
  // Packets at the transponder's useful rate.
  host.Advance(1000 * kMs);
  // Packet counter after one second, compared with the helper's expected rate within two packets.
  EXPECT_NEAR(double(ReadValue(Zl1031xModel::kPacketCounter, 3)),
              placeholder::PacketsPerSecond(27'500'000, 2), 2);
  // Level: (75 - 30) / 4 = 11.25 steps of 683 below 0x3400, bit 15 set.
  EXPECT_EQ(ReadValue(Zl1031xModel::kAgcLevel, 2), 0x8000u | (0x3400 - 7684));
  // The other polarisation at 18 V, with its own symbol rate.
  Search(11'778'000'000, 0x01, 22'000);
  // 0x01 gives 18 V (horizontal) with tone, and the 22'000 ksps rate matches the second
  // transponder, so it locks.
  host.Advance(Zl1031xModel::kSyncTime);
  ASSERT_TRUE(demod.LockedStation());
  EXPECT_EQ(demod.LockedStation()->symbolRate, 22'000'000u);
}

// Each case keeps one matching property wrong: 22'000 ksps against 27.5 Msym/s; 0x01 (horizontal);
// 0x40 (no tone, low band, against a high-band station); and 11.9 GHz, where nothing transmits.
TEST_F(Zl1031xModelTest, NothingToLockOnGivesNoCarrier) {
  struct Case {
    const char* what;
    Hz rf;
    uint8_t line;
    uint32_t ksps;
  } cases[] = {
      {"wrong symbol rate", 11'778'000'000, 0x41, 22'000},
      {"wrong polarisation", 11'778'000'000, 0x01, 27'500},
      {"wrong band", 11'778'000'000, 0x40, 27'500},
      {"nothing there", 11'900'000'000, 0x41, 27'500},
  };
  scene.Add(Transponder(11'778'000'000, Polarisation::Vertical, SatBand::High));
  for (const Case& c : cases) {
    // Reading the latch clears it, so each case sees only the events of its own search.
    ReadValue(Zl1031xModel::kEventLatch, 4);
    Search(c.rf, c.line, c.ksps);
    host.Advance(Zl1031xModel::kSyncTime + kMs);
    EXPECT_FALSE(demod.Locked()) << c.what;
    EXPECT_EQ(Read(Zl1031xModel::kErrorEvents) & placeholder::kStatusBits.noCarrier,
              placeholder::kStatusBits.noCarrier)
        << c.what;
    EXPECT_EQ(ReadValue(Zl1031xModel::kEventLatch, 4), placeholder::kStatusBits.carrierEvent) << c.what;
  }
}

// Moving the LNB to 18 V while locked drops sync at once, without time advancing, and latches a
// carrier event.
TEST_F(Zl1031xModelTest, LockFollowsTheLnbAndDropsWhenItMoves) {
  scene.Add(Transponder(11'778'000'000, Polarisation::Vertical, SatBand::High));
  Search(11'778'000'000, 0x41);
  host.Advance(Zl1031xModel::kSyncTime);
  ASSERT_EQ(Read(Zl1031xModel::kSyncState), 0x0C);
  ReadValue(Zl1031xModel::kEventLatch, 4);
  Write(Zl1031xModel::kLineControl, 0x01);  // 18 V: the other polarisation
  EXPECT_EQ(Read(Zl1031xModel::kSyncState), 0);
  EXPECT_EQ(ReadValue(Zl1031xModel::kEventLatch, 4), placeholder::kStatusBits.carrierEvent);
}

// lateLock delays lock to 500 ms past kSyncTime, and lockDropsAfter drops it 200 ms after it
// comes.
TEST_F(Zl1031xModelTest, KnobsForLockThatComesLateDropsOrNeverComes) {
  scene.Add(Transponder(11'778'000'000, Polarisation::Vertical, SatBand::High));
  demod.Knobs().lateLock = 500 * kMs;
  demod.Knobs().lockDropsAfter = 200 * kMs;
  Search(11'778'000'000, 0x41);
  host.Advance(Zl1031xModel::kSyncTime + 499 * kMs);
  EXPECT_FALSE(demod.Locked());
  host.Advance(kMs);
  EXPECT_TRUE(demod.Locked());
  host.Advance(200 * kMs);
  EXPECT_FALSE(demod.Locked());
  // Knobs reset to defaults. With neverSettles there is no lock even after 10 s, and unlike an
  // empty search no error event (no noCarrier) is raised.
  demod.Knobs() = {};
  demod.Knobs().neverSettles = true;
  Search(11'778'000'000, 0x41);
  host.Advance(10'000 * kMs);
  EXPECT_FALSE(demod.Locked());
  EXPECT_EQ(Read(Zl1031xModel::kErrorEvents), 0);
}

// While the knob is set, every read reports 0x02 in the other-errors field. Once it is off, the
// register reads 0 because each read cleared what it returned, while the latch still holds
// errorEvent.
TEST_F(Zl1031xModelTest, ErrorEventsAreCountedPerReadAndCleared) {
  demod.SetErrorEventsOnEveryRead(true);
  EXPECT_EQ(Read(Zl1031xModel::kErrorEvents) & placeholder::kStatusBits.otherErrors, 0x02);
  EXPECT_EQ(Read(Zl1031xModel::kErrorEvents) & placeholder::kStatusBits.otherErrors, 0x02);
  demod.SetErrorEventsOnEveryRead(false);
  EXPECT_EQ(Read(Zl1031xModel::kErrorEvents), 0);  // each read cleared what it returned
  EXPECT_EQ(ReadValue(Zl1031xModel::kEventLatch, 4) & placeholder::kStatusBits.errorEvent,
            placeholder::kStatusBits.errorEvent);
}

// Mode 1 (continuous tone) is set first so that the test can see the tone stop while the message
// is sent and resume afterwards.
TEST_F(Zl1031xModelTest, DiseqcMessageLeavesAfterItsAirTime) {
  Write(Zl1031xModel::kLineControl, 0x01);  // continuous tone
  ASSERT_TRUE(lnb.ToneOn());
  // One transfer loads all four message bytes into the FIFO.
  Transfer(bus, kDemod, {Zl1031xModel::kFifo, 0xE0, 0x10, 0x38, 0xF3}, 0);
  // 0x19 keeps mode 1 in the low three bits and adds the length field.
  Write(Zl1031xModel::kLineControl, 0x19);  // length 4
  Write(Zl1031xModel::kLineCommand, Zl1031xModel::kSend);
  EXPECT_FALSE(lnb.ToneOn());  // the line carries the message
  EXPECT_EQ(Read(Zl1031xModel::kLineCommand), Zl1031xModel::kSend);
  // The message reaches the LNB exactly four byte-times after the send command, not one nanosecond
  // earlier.
  host.Advance(4 * Zl1031xModel::kDiseqcByteTime - 1);
  EXPECT_TRUE(lnb.Messages().empty());
  host.Advance(1);
  EXPECT_EQ(lnb.Messages(), (std::vector<std::vector<uint8_t>>{{0xE0, 0x10, 0x38, 0xF3}}));
  EXPECT_EQ(Read(Zl1031xModel::kLineCommand), 0);
  EXPECT_TRUE(lnb.ToneOn());  // mode 1 still written
  EXPECT_EQ(ReadValue(Zl1031xModel::kEventLatch, 4), placeholder::kStatusBits.transmitDone);
  EXPECT_EQ(Read(Zl1031xModel::kReplyStatus), 0);  // no reply asked for
}

TEST_F(Zl1031xModelTest, RepliesByKnob) {
  struct Case {
    Zl1031xModel::DiseqcReply reply;
    uint8_t status;
  } cases[] = {{Zl1031xModel::DiseqcReply::Reply, Zl1031xModel::kReplyIn},
               {Zl1031xModel::DiseqcReply::NoReplyMark, Zl1031xModel::kReplyNone},
               {Zl1031xModel::DiseqcReply::Silent, 0}};
  // The same three-byte command is sent for each knob value, with one second allowed for a reply;
  // the reply-status register then shows kReplyIn, kReplyNone or 0.
  for (const Case& c : cases) {
    demod.SetDiseqcReply(c.reply);
    Transfer(bus, kDemod, {Zl1031xModel::kFifo, 0xE2, 0x00, 0x00}, 0);
    Write(Zl1031xModel::kLineControl, 0x14);  // length 3, DiSEqC mode
    Write(Zl1031xModel::kLineCommand, Zl1031xModel::kSend);
    host.Advance(1000 * kMs);
    EXPECT_EQ(Read(Zl1031xModel::kReplyStatus), c.status);
  }
}

// A burst goes out only when the mode bits change to a burst mode. 0x42 keeps mode 2 and changes
// only the voltage bit, so no second burst is sent. Mode 2 logs burst 0 and mode 3 logs burst 1,
// and the latch shows only transmitDone.
TEST_F(Zl1031xModelTest, BurstOnChangeToABurstMode) {
  Write(Zl1031xModel::kLineControl, 0x02);
  host.Advance(Zl1031xModel::kBurstTime);
  Write(Zl1031xModel::kLineControl, 0x42);  // same mode: no second burst
  host.Advance(Zl1031xModel::kBurstTime);
  Write(Zl1031xModel::kLineControl, 0x03);
  host.Advance(Zl1031xModel::kBurstTime);
  EXPECT_EQ(lnb.Bursts(), (std::vector<uint32_t>{0, 1}));
  EXPECT_EQ(ReadValue(Zl1031xModel::kEventLatch, 4), placeholder::kStatusBits.transmitDone);
}

// A refusing FIFO rejects bytes written at kFifo, while the other registers still acknowledge.
TEST_F(Zl1031xModelTest, FifoThatRefusesItsBytes) {
  demod.SetFifoRefuses(true);
  bool acked = true;
  Transfer(bus, kDemod, {Zl1031xModel::kFifo, 0xE0, 0x10}, 0, &acked);
  EXPECT_FALSE(acked);
  Transfer(bus, kDemod, {Zl1031xModel::kLineControl, 0x05}, 0, &acked);
  EXPECT_TRUE(acked);
}

// Register 15 bit 0x40 starts the tuner. The filter code written to register 5 is loaded only on a
// change of register 6: the first write of 0x2A loads it, and a repeated 0x2A does not.
TEST(ZeroIfTunerModelTest, FilterCodeIsTakenOnTheLatchEdge) {
  ManualCardHost host;
  I2cBus bus;
  ZeroIfTunerModel tuner{kTuner, host};
  bus.Attach(&tuner);
  EXPECT_FALSE(tuner.Running());
  Transfer(bus, kTuner, {15, 0x40}, 0);
  EXPECT_TRUE(tuner.Running());
  Transfer(bus, kTuner, {5, 110}, 0);
  EXPECT_EQ(tuner.FilterLoads(), 0u);
  Transfer(bus, kTuner, {6, 0x2A}, 0);
  EXPECT_EQ(tuner.FilterCode(), 110);
  Transfer(bus, kTuner, {6, 0x2A}, 0);  // no edge
  EXPECT_EQ(tuner.FilterLoads(), 1u);
  // A pointer write, then a read from it.
  Transfer(bus, kTuner, {0, 0x03, 0xDD}, 0);
  Transfer(bus, kTuner, {0}, 0);
  EXPECT_EQ(Transfer(bus, kTuner, {}, 2), (std::vector<uint8_t>{0x03, 0xDD}));
  EXPECT_EQ(tuner.FrequencyHz(), 999'879'000);
  EXPECT_EQ(tuner.Retunes(), 1u);
  // Register 4 bit 0 puts the tuner in standby.
  Transfer(bus, kTuner, {4, 0x01}, 0);
  EXPECT_TRUE(tuner.Standby());
}

// The polarisation is empty until a voltage is set: 18 V gives horizontal and 13 V vertical. In Ku
// band RF = IF + LO, so 1'229 MHz + 9'750 MHz = 10'979 MHz without tone and 1'178 MHz + 10'600 MHz
// = 11'778 MHz with it.
TEST(LnbModelTest, PolarisationBandAndTheRfOfAnIf) {
  ManualCardHost host;
  LnbModel ku(host);
  EXPECT_FALSE(ku.ListeningPolarisation());
  ku.SetVoltage(LnbModel::Voltage::V18);
  EXPECT_EQ(ku.ListeningPolarisation(), Polarisation::Horizontal);
  ku.SetVoltage(LnbModel::Voltage::V13);
  EXPECT_EQ(ku.ListeningPolarisation(), Polarisation::Vertical);
  EXPECT_EQ(ku.RfAt(1'229'000'000), 10'979'000'000);
  ku.SetTone(true);
  EXPECT_EQ(ku.Band(), SatBand::High);
  EXPECT_EQ(ku.RfAt(1'178'000'000), 11'778'000'000);
  ku.SetTone(true);  // no change: not logged again
  EXPECT_EQ(ku.ToneChanges(), (std::vector<bool>{true}));
  // With a 5.15 GHz oscillator the LO lies above the signal, so RF = LO - IF: 5'150 MHz - 1'200
  // MHz = 3'950 MHz.
  LnbModel cBand(host, LnbModel::Oscillators{5'150'000'000, 5'150'000'000});
  EXPECT_EQ(cBand.RfAt(1'200'000'000), 3'950'000'000);
}

// Writing register 0 with 0 does not start the board device; writing register 1 does.
TEST(SatelliteBoardDeviceTest, KeepsWhatItWasGiven) {
  ManualCardHost host;
  I2cBus bus;
  SatelliteBoardDevice device{0x80, host};
  bus.Attach(&device);
  Transfer(bus, 0x80, {0x00, 0x00}, 0);
  EXPECT_FALSE(device.Started());
  Transfer(bus, 0x80, {0x01, 0xCC}, 0);
  EXPECT_TRUE(device.Started());
}

}  // namespace
}  // namespace sim
