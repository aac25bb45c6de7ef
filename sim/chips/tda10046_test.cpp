/*
 * Checks the TDA10046 model through its I2C registers, as a driver would use them. A fixture
 * attaches the chip at 0x10, installs a 1000-byte firmware image and offers helpers for a host
 * download, for tuning a mux onto the 4.75 MHz IF and for starting an acquisition. Each test moves
 * the simulated clock with ManualCardHost::Advance to cross the model's boot, lock, search and
 * measurement times. It also tunes the model's knobs, then reads the status, synchronisation, TPS,
 * bit-error and AGC registers to see what a driver would see.
 */
#include "sim/chips/tda10046.h"

#include <gtest/gtest.h>

#include "sim/chips/testing/bus_driver.h"

namespace sim {
namespace {

using testing::Transfer;

class Tda10046ModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bus.Attach(&demod);
    image.resize(1000);
    // The bytes wrap modulo 256, so the image is not constant and a single changed byte makes it
    // differ from the installed one.
    for (size_t i = 0; i < image.size(); ++i) image[i] = uint8_t(i * 7 + 3);
    demod.InstallFirmware(image);
  }
  void Write(std::vector<uint8_t> bytes) { Transfer(bus, 0x10, bytes, 0); }
  uint8_t Read(uint8_t reg) { return Transfer(bus, 0x10, {reg}, 1).at(0); }
  // Host boot is selected (0x07 := 0x08) and the port restarted (0x57 := 0) before any data, then
  // the image goes out in messages that each start with the port's sub-address 0x58.
  void Download(const std::vector<uint8_t>& bytes) {
    Write({0x07, 0x08});
    Write({0x57, 0x00});
    for (size_t at = 0; at < bytes.size(); at += 16) {
      std::vector<uint8_t> message{0x58};
      message.insert(message.end(), bytes.begin() + at, bytes.begin() + std::min(bytes.size(), at + 16));
      Write(message);
    }
  }
  // DSP running, 8 MHz, IF 4.75 MHz, listening on `rfHz`.
  void Prepare(Hz rfHz) {
    demod.StartDspAtPowerOn();
    Write({0x31, 0x54, 0x03, 0x0C, 0x30, 0xC3});
    // IF word 0x0CAB = 3243, and 3243 * 3 MHz / 2048 is about 4.7505 MHz.
    Write({0x4D, 0x0C, 0xAB});
    // With the local oscillator 4.75 MHz above `rfHz`, a mux at `rfHz` lands on the IF the chip
    // listens at.
    path.SetLocalOscillator(rfHz + 4'750'000, host.Now());
  }
  // 0x47 is the start bit 6 plus automatic code rates, guard and mode (bits 0-2).
  void Acquire(uint8_t control = 0x47) { Write({0x01, control}); }

  ManualCardHost host;
  RfScene scene;
  SignalPath path{scene};
  I2cBus bus;
  Tda10046Model demod{0x10, host, path};
  std::vector<uint8_t> image;
};

TEST_F(Tda10046ModelTest, TheInstalledImageBootsTheDspAndGivesItsVersion) {
  Write({0x11, 0x67});
  EXPECT_EQ(Read(0x14), 0);
  Download(image);
  // 1000 bytes in 16-byte messages: 62 full ones and a last of 8.
  EXPECT_EQ(demod.WriteCount(0x58), 63u);
  EXPECT_EQ(Read(0x06) & 0x20, 0);
  host.Advance(Tda10046Model::kBootTime);
  EXPECT_NE(Read(0x06) & 0x20, 0);
  Write({0x11, 0x67});
  EXPECT_EQ(Read(0x14), 0x29);
  demod.Knobs().firmwareVersion = 0x27;
  Write({0x11, 0x67});
  EXPECT_EQ(Read(0x14), 0x27);
  // Boots counts completed host downloads only.
  EXPECT_EQ(demod.Boots(), 1u);
}

TEST_F(Tda10046ModelTest, BootEepromIsWrittenFromTheHostSideAndBootsTheDspFromTheBootPort) {
  bus.Attach(&demod.BootEeprom(), demod.BootEepromGate());
  auto eepromReachable = [this] { return bus.Find(Tda10046Model::kBootEepromAddress) != nullptr; };
  // Switch on the boot port (GPIO 3 low): the host does not see the EEPROM,
  // even with the gate open.
  Write({0x07, 0x02});
  EXPECT_FALSE(eepromReachable());
  Write({0x40, 0xFF});
  ASSERT_TRUE(eepromReachable());
  std::vector<uint8_t> form{0xA0, 0x00, 0x03};
  form.insert(form.end(), image.begin(), image.end());
  // Header plus image is 1003 bytes, written as 15 full 64-byte pages and one of 43, each message
  // led by the two-byte EEPROM address, high byte first.
  for (size_t at = 0; at < form.size(); at += 64) {
    std::vector<uint8_t> page{uint8_t(at >> 8), uint8_t(at)};
    page.insert(page.end(), form.begin() + at, form.begin() + std::min(form.size(), at + 64));
    Transfer(bus, 0xA2, page, 0);
  }
  EXPECT_EQ(Transfer(bus, 0xA2, {0x00, 0x00}, 3), (std::vector<uint8_t>{0xA0, 0x00, 0x03}));
  // Booting with the EEPROM on the host side reads nothing.
  Write({0x07, 0x04});
  host.Advance(Tda10046Model::kEepromBootTime);
  EXPECT_EQ(Read(0x06) & 0x20, 0);
  // On the boot port it runs after the boot time; bit 2 reads back clear, so
  // a read-modify-write of the gate bit does not boot again.
  Write({0x07, 0x00});
  Write({0x40, 0x00});
  Write({0x07, 0x04});
  host.Advance(Tda10046Model::kEepromBootTime - kMs);
  EXPECT_EQ(Read(0x06) & 0x20, 0);
  host.Advance(kMs);
  EXPECT_NE(Read(0x06) & 0x20, 0);
  EXPECT_EQ(Read(0x07), 0x00);
  // Only the gate bit is set, so no second boot starts and EepromBoots stays at 1.
  Write({0x07, 0x02});
  host.Advance(Tda10046Model::kEepromBootTime);
  EXPECT_NE(Read(0x06) & 0x20, 0);
  EXPECT_EQ(demod.EepromBoots(), 1u);
  EXPECT_EQ(demod.Boots(), 0u);
  // Switched away mid-boot, or an image changed by one byte: no boot.
  Write({0x07, 0x00});
  Write({0x07, 0x04});
  host.Advance(10 * kMs);
  // The switch to the host side comes 10 ms into the boot, well before kEepromBootTime.
  Write({0x40, 0x01});
  host.Advance(Tda10046Model::kEepromBootTime);
  EXPECT_EQ(Read(0x06) & 0x20, 0);
  Write({0x07, 0x02});
  // form[0x10] is image byte 13, because the three header bytes come first; the write goes through
  // the open gate while GPIO 3 is still high.
  Transfer(bus, 0xA2, {0x00, 0x10, uint8_t(form[0x10] ^ 1)}, 0);
  Write({0x40, 0x00});
  Write({0x07, 0x00});
  Write({0x07, 0x04});
  host.Advance(Tda10046Model::kEepromBootTime);
  EXPECT_EQ(Read(0x06) & 0x20, 0);
  EXPECT_EQ(demod.EepromBoots(), 1u);
  // Not fitted: nothing answers at its address.
  demod.SetBootEepromFitted(false);
  Write({0x40, 0xFF});
  EXPECT_FALSE(eepromReachable());
}

TEST_F(Tda10046ModelTest, AnotherImageOrTheNeverBootsKnobLeavesTheDspStopped) {
  auto other = image;
  other[500] ^= 1;
  Download(other);
  // 300 ms is far past kBootTime, so a boot would have shown by now.
  host.Advance(300 * kMs);
  EXPECT_EQ(Read(0x06) & 0x20, 0);
  demod.Knobs().neverBoots = true;
  Download(image);
  host.Advance(300 * kMs);
  EXPECT_EQ(Read(0x06) & 0x20, 0);
}

TEST_F(Tda10046ModelTest, AMuxAtTheIfLocksAndShowsItsTps) {
  Tps tps{Constellation::Qam16, CodeRate::R3_4, CodeRate::R1_2, GuardInterval::G1_8,
          TransmissionMode::Mode2k};
  scene.Add({.kind = RfKind::Dvbt, .frequencyHz = 506'000'000, .levelDbuv = 65, .tps = tps});
  Prepare(506'000'000);
  Acquire();
  // Right after the start the state is still a search state, below the give-up value 9.
  EXPECT_LT(Read(0x10), 9);
  host.Advance(Tda10046Model::kLockTime);
  EXPECT_EQ(Read(0x06) & 0x0F, 0x0F);
  // 0x04 and 0x05 hold the parameters the chip found, packed field by field.
  EXPECT_EQ(Read(0x04), 0x01 | 2 << 2 | 0 << 4);
  EXPECT_EQ(Read(0x05), 2 | 0 << 3);
  // Until the first count, the high byte of kNoMeasurement (0xFFFFFF) shows.
  EXPECT_EQ(Read(0x24), 0xFF);  // no count yet
  host.Advance(Tda10046Model::kMeasureTime);
  uint32_t vber = Read(0x24) << 16 | Read(0x25) << 8 | Read(0x26);
  EXPECT_EQ(vber, Tda10046Model::VberForLevel(65));
  // 65 dBuV is below the 68 dBuV take-over, so the IF AGC still reads above 0.
  EXPECT_GT(Read(0x52), 0);
}

// The AGC readings are gain settings: the IF reading is highest for the
// weakest signal and falls as the signal grows, down to its floor; past the
// take-over it reads 0 and the RF reading rises with the signal instead.
TEST_F(Tda10046ModelTest, AgcReadingsFallAsTheSignalGrowsThenTheRfAgcTakesOver) {
  struct Case {
    double levelDbuv;  // 0: nothing on the air
    uint8_t ifReading, rfReading;
  };
  // The readings follow IF = 188 + (45 - level) * 4, held between 96 and 255, and RF = 10 + (level
  // - 68) * 4 from the take-over on. For example 30 dBuV gives 248 and 66 gives 104, while 75
  // gives RF 38. Level 0 adds no mux, and the IF reads its top of 255.
  const Case cases[] = {{0, 255, 0},   {30, 248, 0}, {45, 188, 0}, {55, 148, 0}, {66, 104, 0},
                        {67.9, 96, 0}, {68, 0, 10},  {75, 0, 38},  {90, 0, 98}};
  Hz rfHz = 474'000'000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.levelDbuv);
    // The scene is never cleared, so each case moves 16 MHz up to keep the earlier muxes away from
    // the IF.
    rfHz += 16'000'000;
    if (c.levelDbuv > 0) scene.Add({.kind = RfKind::Dvbt, .frequencyHz = rfHz, .levelDbuv = c.levelDbuv});
    Prepare(rfHz);
    Acquire();
    // The readings are read at once after the start, with no time advanced.
    EXPECT_EQ(Read(0x52), c.ifReading);
    EXPECT_EQ(Read(0x55), c.rfReading);
  }
}

TEST_F(Tda10046ModelTest, GivenParametersThatDoNotMatchNeverLock) {
  scene.Add({.kind = RfKind::Dvbt, .frequencyHz = 506'000'000});
  Prepare(506'000'000);
  Write({0x02, 0x01, 0x00});  // 16-QAM given, the mux sends 64-QAM
  // 0x40 starts without any automatic bits, so the given parameters must match the mux.
  Acquire(0x40);
  host.Advance(Tda10046Model::kSearchTime);
  EXPECT_EQ(Read(0x06) & 0x0F, 0);
  EXPECT_GE(Read(0x10), 9);
}

TEST_F(Tda10046ModelTest, OffsetSearchReportsTheCodeOfAMuxOffTheAim) {
  struct Case {
    Hz off;
    uint8_t code;
  };
  for (Case c : {Case{166'000, 1}, Case{-166'000, 2}, Case{333'000, 3}, Case{-333'000, 4}, Case{500'000, 5},
                 Case{-500'000, 6}, Case{250'000, 0}}) {
    scene.Clear();
    scene.Add({.kind = RfKind::Dvbt, .frequencyHz = 506'000'000 + c.off});
    Prepare(506'000'000);
    // 0x57 is 0x47 plus the offset search bit 4.
    Acquire(0x57);
    host.Advance(Tda10046Model::kSearchTime);
    uint8_t r4 = Read(0x04), r5 = Read(0x05);
    // The code is 0x04 bit 7 as its high bit and 0x05 bits 7-6 below it, so -333 kHz (code 4) sets
    // only 0x04 bit 7. 250 kHz lies between the nominal offsets and gives 0.
    EXPECT_EQ(((r4 >> 7) << 2) | (r5 >> 6), c.code) << c.off;
    EXPECT_EQ(Read(0x06) & 0x0F, 0) << c.off;
    EXPECT_GE(Read(0x10), 9) << c.off;
  }
  // Without the offset search nothing is reported.
  scene.Clear();
  scene.Add({.kind = RfKind::Dvbt, .frequencyHz = 506'333'000});
  // The local oscillator is still where the last Prepare set it, for 506 MHz; 0x47 lacks the
  // offset search bit.
  Acquire(0x47);
  host.Advance(Tda10046Model::kSearchTime);
  EXPECT_EQ(Read(0x04) >> 7, 0);
  EXPECT_EQ(Read(0x05) >> 6, 0);
}

TEST_F(Tda10046ModelTest, LockKnobs) {
  scene.Add({.kind = RfKind::Dvbt, .frequencyHz = 506'000'000});
  Prepare(506'000'000);
  demod.Knobs().neverSettles = true;
  Acquire();
  host.Advance(10'000 * kMs);
  // Even after 10 s the search neither gives up nor locks.
  EXPECT_LT(Read(0x10), 9);
  EXPECT_EQ(Read(0x06) & 0x0F, 0);
  // Resetting the knobs keeps each case independent; each Acquire restarts the acquisition.
  demod.Knobs() = {};
  demod.Knobs().lateLock = 2'000 * kMs;
  Acquire();
  // 120 ms + 1 s is still short of kLockTime + 2 s; the next second reaches it.
  host.Advance(Tda10046Model::kLockTime + 1'000 * kMs);
  EXPECT_EQ(Read(0x06) & 0x0F, 0);
  host.Advance(1'000 * kMs);
  EXPECT_EQ(Read(0x06) & 0x0F, 0x0F);
  demod.Knobs() = {};
  demod.Knobs().lockDropsAfter = 500 * kMs;
  Acquire();
  host.Advance(Tda10046Model::kLockTime);
  EXPECT_TRUE(demod.Locked());
  host.Advance(500 * kMs);
  EXPECT_FALSE(demod.Locked());
  demod.Knobs() = {};
  demod.Knobs().noSignal = true;
  Acquire();
  host.Advance(Tda10046Model::kSearchTime);
  EXPECT_FALSE(demod.Locked());
  EXPECT_GE(Read(0x10), 9);
}

TEST_F(Tda10046ModelTest, ScriptedVberOnePerAcquisitionAndTheGate) {
  scene.Add({.kind = RfKind::Dvbt, .frequencyHz = 506'000'000});
  Prepare(506'000'000);
  demod.ScriptVber({650, 250'000});
  for (uint32_t expected : {650u, 250'000u}) {
    Acquire();
    host.Advance(Tda10046Model::kLockTime + Tda10046Model::kMeasureTime);
    // Each acquisition that locks and is measured takes the next scripted value, in order.
    EXPECT_EQ(uint32_t(Read(0x24) << 16 | Read(0x25) << 8 | Read(0x26)), expected);
  }
  // The tuner gate starts closed, and only 0x07 bit 1 opens it.
  EXPECT_FALSE(demod.GateOpen());
  Write({0x07, 0x02});
  EXPECT_TRUE(demod.GateOpen());
}

}  // namespace
}  // namespace sim
