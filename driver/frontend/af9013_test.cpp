#include "driver/frontend/af9013.h"

#include <gtest/gtest.h>

#include "driver/frontend/af9013_demod.h"
#include "driver/frontend/testing/demod_bench.h"

namespace {

using Af9013Sim = sim::Af9013Model;
using WriteList = std::vector<FrontEndRig::RegisterWrite>;

class Af9013Test : public DemodBench {
 protected:
  void SetUp() override {
    DemodBench::SetUp();
    if (HasFatalFailure()) return;
    io = new CChipRegisterIo(delay, i2c, kAf9013Address, kAf9013VariantTda18271);
    ASSERT_NE(io, nullptr);
  }
  void TearDown() override {
    delete io;
    io = nullptr;
    DemodBench::TearDown();
  }
  // The single-register writes (command 0x01) in order.
  WriteList SingleWrites() const {
    WriteList writes;
    for (const Af9013Sim::Frame& f : af9013->Frames())
      if (f.command == af9013::kCommandWrite && f.data.size() == 1) writes.push_back({f.reg, f.data[0]});
    return writes;
  }
  std::vector<uint8_t> ValuesAt(uint32_t first, uint32_t count) const {
    std::vector<uint8_t> values;
    for (uint32_t i = 0; i < count; ++i) values.push_back(af9013->Reg(first + i));
    return values;
  }
  struct Figures {
    uint32_t errors = 0xDEAD, bits = 0xDEAD;
    uint16_t aborts = 0xDEAD, quality = 0xDEAD, strength = 0xDEAD;
  };
  DrvStatus Statistics(Figures& f) {
    return Af9013ReadStatistics(io, i2c, kAf9013Address, &f.errors, &f.bits, &f.aborts, &f.quality,
                                &f.strength);
  }
  // Firmware in, the chip initialised as module 138 does (8 MHz, 4.3 MHz,
  // inverted).
  void BringUp() {
    InstallImage(FirmwareId::Af9013);
    ASSERT_EQ(Af9013DownloadFirmware(io, i2c, kAf9013Address, firmware), Status::Ok);
    ASSERT_EQ(Af9013Initialize(io, i2c, kAf9013Address, 8, 20'480, 4'300, 1), Status::Ok);
  }

  CChipRegisterIo* io = nullptr;
};

TEST_F(Af9013Test, IfWords) {
  EXPECT_EQ(Af9013IfWord(4'300, 1), 0x1AE000u);
  EXPECT_EQ(Af9013IfWord(4'300, 0), 0x652000u);
  EXPECT_EQ(Af9013IfWord(0, 0), 0x800000u);
  EXPECT_EQ(Af9013IfWord(0, 1), 0x800000u);
  // Beyond 10.24 MHz the IF folds: 15 MHz lies at -5.48 MHz.
  EXPECT_EQ(Af9013IfWord(15'000, 0), 0x224000u);
  EXPECT_EQ(Af9013IfWord(15'000, 1), 0x5DC000u);
  EXPECT_EQ(Af9013IfWord(36'000, 0), Af9013IfWord(36'000 - 20'480, 0));

  ASSERT_EQ(Af9013SetIf(io, i2c, kAf9013Address, 4'300, 1), Status::Ok);
  EXPECT_EQ(ValuesAt(0xD180, 3), (std::vector<uint8_t>{0x0A, 0xD7, 0xA3}));
  EXPECT_EQ(af9013->Reg(0x9BD2) & 0x0F, 1);
  EXPECT_EQ(ValuesAt(0xD140, 3), (std::vector<uint8_t>{0x00, 0xE0, 0x1A}));
  EXPECT_EQ(ValuesAt(0x9BE7, 3), (std::vector<uint8_t>{0x00, 0xE0, 0x1A}));
  EXPECT_EQ(ValuesAt(0x9BEA, 3), (std::vector<uint8_t>{0x00, 0x20, 0x65}));
  EXPECT_EQ(af9013->ListeningIf(), 4'300'000);
  EXPECT_TRUE(af9013->ListensInverted());
  // IF 0: 0x800000, whose bit 23 the three-byte form does not carry.
  ASSERT_EQ(Af9013SetIf(io, i2c, kAf9013Address, 0, 0), Status::Ok);
  EXPECT_EQ(ValuesAt(0xD140, 3), (std::vector<uint8_t>{0x00, 0x00, 0x00}));
  EXPECT_EQ(af9013->FramingErrors(), 0u);
}

TEST_F(Af9013Test, BandwidthCoefficientsByteForByte) {
  struct Case {
    uint32_t mhz;
    uint8_t code;
    std::vector<uint8_t> bytes;  // 0xAE00 .. 0xAE17
  };
  const Case cases[] = {
      {6, 0, {0x02, 0xAD, 0xB6, 0xDC, 0x05, 0x5B, 0x6D, 0x2E, 0x00, 0xAB, 0x73, 0x13,
              0x00, 0xAB, 0x6D, 0xB7, 0x00, 0xAB, 0x68, 0x5C, 0x01, 0x56, 0xDB, 0x1C}},
      {7, 1, {0x03, 0x20, 0x00, 0x01, 0x06, 0x40, 0x00, 0x00, 0x00, 0xC8, 0x06, 0x40,
              0x00, 0xC8, 0x00, 0x00, 0x00, 0xC7, 0xF9, 0xC0, 0x01, 0x90, 0x00, 0x00}},
      {8, 2, {0x03, 0x92, 0x49, 0x26, 0x07, 0x24, 0x92, 0x13, 0x00, 0xE4, 0x99, 0x6E,
              0x00, 0xE4, 0x92, 0x49, 0x00, 0xE4, 0x8B, 0x25, 0x01, 0xC9, 0x24, 0x25}},
  };
  af9013->SetReg(0xD3C1, 0xF3);  // the neighbours of bits 2-3
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mhz);
    af9013->ClearFrames();
    ASSERT_EQ(Af9013SetChannel(io, i2c, kAf9013Address, c.mhz, 20'480, 4'300, 1), Status::Ok);
    EXPECT_EQ(ValuesAt(0xAE00, 24), c.bytes);
    EXPECT_EQ(af9013->Reg(0xD3C1), 0xF3 | c.code << 2);
    EXPECT_EQ(af9013->BandwidthMhz(), c.mhz);
    // One register at a time, in order.
    WriteList writes = SingleWrites();
    ASSERT_GE(writes.size(), 25u);
    for (uint32_t i = 0; i < 24; ++i) EXPECT_EQ(writes[1 + i].first, 0xAE00 + i);
  }
  af9013->ClearFrames();
  EXPECT_EQ(Af9013SetChannel(io, i2c, kAf9013Address, 5, 20'480, 4'300, 1), Status::Timeout);
  EXPECT_TRUE(af9013->Frames().empty());
}

TEST_F(Af9013Test, RegisterFramingBurstsAndBitFields) {
  uint8_t data[17] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17};
  ASSERT_EQ(Af9013WriteBurst(io, i2c, kAf9013Address, 0x1234, 1, data, false), Status::Ok);
  ASSERT_EQ(Af9013WriteBurst(io, i2c, kAf9013Address, 0x1240, 2, data, false), Status::Ok);
  ASSERT_EQ(Af9013WriteBurst(io, i2c, kAf9013Address, 0x1250, 16, data, false), Status::Ok);
  ASSERT_EQ(Af9013WriteBurst(io, i2c, kAf9013Address, 0x1260, 2, data, true), Status::Ok);
  ASSERT_EQ(Af9013WriteBurst(io, i2c, kAf9013Address, 0x1270, 1, data, true), Status::Ok);
  EXPECT_EQ(Af9013WriteBurst(io, i2c, kAf9013Address, 0x1280, 0, data, false), Status::BadArgument);
  EXPECT_EQ(Af9013WriteBurst(io, i2c, kAf9013Address, 0x1280, 17, data, false), Status::BadArgument);
  std::vector<uint8_t> commands;
  for (const Af9013Sim::Frame& f : af9013->Frames()) commands.push_back(f.command);
  EXPECT_EQ(commands, (std::vector<uint8_t>{0x41, 0x47, 0x7F, 0xC7, 0xC1}));
  EXPECT_EQ(ValuesAt(0x1250, 16), std::vector<uint8_t>(data, data + 16));
  EXPECT_EQ(af9013->FramingErrors(), 0u);

  // A read is a command-0x00 frame and a separate read transfer.
  af9013->SetReg(0x4321, 0x5A);
  af9013->ClearFrames();
  af9013->ClearLog();
  uint8_t value = 0;
  ASSERT_EQ(Af9013ReadRegister(io, i2c, kAf9013Address, 0x4321, &value), Status::Ok);
  EXPECT_EQ(value, 0x5A);
  ASSERT_EQ(af9013->Frames().size(), 1u);
  EXPECT_EQ(af9013->Frames()[0].command, 0x00);
  EXPECT_EQ(af9013->Log().size(), 2u);
  EXPECT_TRUE(af9013->Log()[1].read);

  // A wide value changes only its field.
  af9013->SetReg(0x4321, 0x81);
  ASSERT_EQ(Af9013WriteBits(io, i2c, kAf9013Address, 0x4321, 2, 2, 0xFF), Status::Ok);
  EXPECT_EQ(af9013->Reg(0x4321), 0x8D);
  ASSERT_EQ(Af9013WriteBits(io, i2c, kAf9013Address, 0x4321, 0, 8, 0x3C), Status::Ok);
  EXPECT_EQ(af9013->Reg(0x4321), 0x3C);
  ASSERT_EQ(Af9013ReadBits(io, i2c, kAf9013Address, 0x4321, 2, 3, &value), Status::Ok);
  EXPECT_EQ(value, 0x07);
  // A field reaching past bit 7 is written and read as far as the register
  // goes.
  ASSERT_EQ(Af9013WriteBits(io, i2c, kAf9013Address, 0x4321, 6, 3, 2), Status::Ok);
  EXPECT_EQ(af9013->Reg(0x4321), 0xBC);
  ASSERT_EQ(Af9013ReadBits(io, i2c, kAf9013Address, 0x4321, 5, 4, &value), Status::Ok);
  EXPECT_EQ(value, 0x05);

  // Failures: a refused transfer is -1, no context or bus 40.
  af9013->SetAddressNack(true);
  EXPECT_EQ(Af9013ReadRegister(io, i2c, kAf9013Address, 0x4321, &value), kAf9013TransferFailed);
  EXPECT_EQ(Af9013WriteRegister(io, i2c, kAf9013Address, 0x4321, 1), kAf9013TransferFailed);
  EXPECT_EQ(Af9013WriteBurst(io, i2c, kAf9013Address, 0x4321, 1, data, false), kAf9013TransferFailed);
  af9013->SetAddressNack(false);
  EXPECT_EQ(Af9013ReadRegister(nullptr, i2c, kAf9013Address, 0x4321, &value), Status::NullPointer);
  EXPECT_EQ(Af9013WriteRegister(io, nullptr, kAf9013Address, 0x4321, 1), Status::NullPointer);
}

TEST_F(Af9013Test, BusyRegisterAnswers5After200Polls) {
  af9013->SetBusyStuck(true);
  uint64_t start = NowMs();
  EXPECT_EQ(Af9013WriteRegister(io, i2c, kAf9013Address, 0xD416, 0x14), kAf9013Busy);
  EXPECT_EQ(af9013->BusyReads(), 200u);
  EXPECT_EQ(NowMs() - start, 200u * 10u);
  EXPECT_EQ(af9013->Reg(0xD416), 0x14);  // the write itself went in
  // Clear at once: one poll, no wait.
  af9013->SetBusyStuck(false);
  start = NowMs();
  EXPECT_EQ(Af9013WriteRegister(io, i2c, kAf9013Address, 0xD416, 0x15), Status::Ok);
  EXPECT_EQ(af9013->BusyReads(), 201u);
  EXPECT_EQ(NowMs(), start);
}

TEST_F(Af9013Test, DownloadOrderAndHeaderInTheLog) {
  std::vector<uint8_t> image = InstallImage(FirmwareId::Af9013);
  uint16_t sum = 0;
  for (uint8_t b : image) sum = uint16_t(sum + b);
  uint64_t start = NowMs();
  ASSERT_EQ(Af9013DownloadFirmware(io, i2c, kAf9013Address, firmware), Status::Ok);
  EXPECT_TRUE(af9013->FirmwareRunning());
  // 50 ms, 100 ms after the last burst, 100 ms after the start bit; the
  // chip is up at the first poll.
  EXPECT_EQ(NowMs() - start, 250u);
  const auto& frames = af9013->Frames();
  // Header, 840 bursts, the tail, 0xE205 read and written (with its busy
  // poll), one poll of the boot status.
  ASSERT_EQ(frames.size(), 1u + 840u + 1u + 2u + 1u + 1u);
  EXPECT_EQ(frames[0].reg, 0x50FCu);
  EXPECT_EQ(frames[0].command, 0x4F);
  EXPECT_EQ(frames[0].data, (std::vector<uint8_t>{uint8_t(sum >> 8), uint8_t(sum), 0x34, 0x82}));
  for (uint32_t i = 0; i < 840; ++i) {
    ASSERT_EQ(frames[1 + i].reg, 0x5100u + 16 * i) << i;
    ASSERT_EQ(frames[1 + i].command, 0x7F) << i;
    ASSERT_EQ(frames[1 + i].data, std::vector<uint8_t>(image.begin() + 16 * i, image.begin() + 16 * i + 16));
  }
  EXPECT_EQ(frames[841].reg, 0x8580u);
  EXPECT_EQ(frames[841].command, 0xC7);
  EXPECT_EQ(frames[841].data, std::vector<uint8_t>(image.end() - 2, image.end()));
  // Start: read 0xE205, write it with bit 0; then the boot status.
  EXPECT_EQ(frames[842].reg, 0xE205u);
  EXPECT_EQ(frames[842].command, 0x00);
  EXPECT_EQ(frames[843].reg, 0xE205u);
  EXPECT_EQ(frames[843].command, 0x01);
  EXPECT_EQ(frames[843].data, std::vector<uint8_t>{0x01});
  EXPECT_EQ(frames[844].reg, 0xC913u);
  EXPECT_EQ(frames[845].reg, 0x98BEu);
  EXPECT_EQ(af9013->FramingErrors(), 0u);
}

TEST_F(Af9013Test, DownloadFailures) {
  // A sum that does not match what the chip received: 20.
  InstallImage(FirmwareId::Af9013);
  af9013->CorruptDownload(true);
  EXPECT_EQ(Af9013DownloadFirmware(io, i2c, kAf9013Address, firmware), Status::SystemFailure);
  EXPECT_FALSE(af9013->FirmwareRunning());
  // A chip that never boots: 100 polls of 10 ms after the 250 ms of the
  // download, then 20.
  af9013->CorruptDownload(false);
  af9013->Knobs().neverBoots = true;
  af9013->SetReg(Af9013Sim::kBootState, 0);
  af9013->ClearLog();
  uint64_t start = NowMs();
  EXPECT_EQ(Af9013DownloadFirmware(io, i2c, kAf9013Address, firmware), Status::SystemFailure);
  EXPECT_EQ(NowMs() - start, 50u + 100u + 100u + 100u * 10u);
  size_t bootReads = 0;
  for (const auto& t : af9013->Log())
    if (t.read && t.reg == Af9013Sim::kBootState) ++bootReads;
  EXPECT_EQ(bootReads, 100u);
  // A piece the bus refuses ends the pieces; the tail goes where the next
  // piece would have, and the chip, missing bytes, does not accept it.
  af9013->Knobs().neverBoots = false;
  af9013->SetReg(Af9013Sim::kBootState, 0);
  af9013->ClearFrames();
  i2c->FailNth(1 + 100, Status::I2cWriteFailure);  // the header, 99 pieces, then the 100th
  EXPECT_EQ(Af9013DownloadFirmware(io, i2c, kAf9013Address, firmware), Status::SystemFailure);
  ASSERT_EQ(af9013->Frames().size(), 1u + 99u + 1u + 4u);
  EXPECT_EQ(af9013->Frames()[100].reg, 0x5100u + 16u * 99u);
  EXPECT_EQ(af9013->Frames()[100].command, 0xC7);
  // A header the bus refuses is answered -1.
  i2c->FailNth(1, Status::I2cWriteFailure);
  EXPECT_EQ(Af9013DownloadFirmware(io, i2c, kAf9013Address, firmware), kAf9013TransferFailed);
}

TEST_F(Af9013Test, MissingImageAnswers80WithItsTraceAndNoTransfer) {
  uint64_t before = i2c->Transfers();
  uint64_t start = NowMs();
  EXPECT_EQ(Af9013DownloadFirmware(io, i2c, kAf9013Address, firmware), Status::BadData);
  EXPECT_EQ(TraceLines("af9013.bin: missing"), 1u);
  EXPECT_EQ(i2c->Transfers(), before);
  EXPECT_EQ(NowMs(), start);
  EXPECT_EQ(Af9013DownloadFirmware(io, i2c, kAf9013Address, nullptr), Status::BadData);
}

TEST_F(Af9013Test, InitialisationTablesAndWrites) {
  struct Case {
    uint32_t variant;
    uint32_t first, second;  // the chip's row counts
  };
  for (Case c : {Case{0, 94, 60}, Case{1, 115, 72}}) {
    Af9013InitTable a{}, b{};
    ASSERT_TRUE(Af9013InitTables(c.variant, &a, &b));
    // Only the opening rows are supplied.
    ASSERT_EQ(a.count, 2u);
    ASSERT_EQ(b.count, 1u);
    EXPECT_EQ(a.chipRows, c.first);
    EXPECT_EQ(b.chipRows, c.second);
    EXPECT_EQ(sizeof(Af9013InitRow), 6u);
    EXPECT_EQ(a.rows[0].reg, 0xD73A);
    EXPECT_EQ(a.rows[0].shift, 0);
    EXPECT_EQ(a.rows[0].width, 8);
    EXPECT_EQ(a.rows[0].value, 0xA1);
    EXPECT_EQ(a.rows[1].reg, 0xD73B);
    EXPECT_EQ(a.rows[1].width, 8);
    EXPECT_EQ(a.rows[1].value, 0x1F);
    EXPECT_EQ(b.rows[0].reg, 0x9BD5);
    EXPECT_EQ(b.rows[0].width, 8);
    EXPECT_EQ(b.rows[0].value, 0x01);
    for (const Af9013InitTable& t : {a, b})
      for (uint32_t i = 0; i < t.count; ++i) EXPECT_LE(t.rows[i].shift + t.rows[i].width, 8);
  }
  Af9013InitTable a{}, b{};
  EXPECT_FALSE(Af9013InitTables(2, &a, &b));
  EXPECT_EQ(a.count + b.count, 0u);

  // Variant 1: the fixed steps, then one write per supplied row; the rows
  // not supplied write nothing.
  ASSERT_EQ(Af9013Initialize(io, i2c, kAf9013Address, 8, 20'480, 4'300, 1), Status::Ok);
  WriteList writes = SingleWrites();
  EXPECT_EQ(WriteList(writes.begin(), writes.begin() + 5),
            (WriteList{{0xD73A, 0xA4}, {0x9BF2, 0x00}, {0x9BF3, 0x01}, {0x9BF4, 0x08}, {0x9BF5, 0x00}}));
  auto count = [&](uint32_t reg) {
    return std::count_if(writes.begin(), writes.end(), [reg](auto& w) { return w.first == reg; });
  };
  EXPECT_EQ(count(0xD73A), 2);  // step 1, then the first table's opening row
  EXPECT_EQ(count(0xD73B), 1);
  EXPECT_EQ(count(0x9BD5), 1);
  EXPECT_EQ(af9013->Reg(0xD73A), 0xA1);
  EXPECT_EQ(af9013->Reg(0xD73B), 0x1F);
  EXPECT_EQ(af9013->Reg(0x9BD5), 0x01);
  EXPECT_EQ(af9013->Reg(0xD416), 0x14);
  EXPECT_EQ(af9013->Reg(0xD700) & 0x0E, 0x02);
  EXPECT_EQ(af9013->Reg(0xD500) & 0x06, 0x02);
  EXPECT_EQ(af9013->Reg(0xD371) & 0x02, 0x02);
  EXPECT_EQ(af9013->Reg(0xD392) & 0x02, 0x02);
  EXPECT_EQ(af9013->BandwidthMhz(), 8u);
  EXPECT_EQ(af9013->ListeningIf(), 4'300'000);
  EXPECT_EQ(af9013->FramingErrors(), 0u);
  // Another variant applies no table.
  io->tunerVariant = 7;
  af9013->ClearFrames();
  ASSERT_EQ(Af9013Initialize(io, i2c, kAf9013Address, 8, 20'480, 4'300, 1), Status::Ok);
  writes = SingleWrites();
  EXPECT_EQ(count(0x9BD5), 0);
  // An unknown bandwidth stops it with 31.
  EXPECT_EQ(Af9013Initialize(io, i2c, kAf9013Address, 9, 20'480, 4'300, 1), Status::Timeout);
}

TEST_F(Af9013Test, QualityAtTheRangeEdges) {
  // 6,128 packets of 1,632 bits: 10,000,896 bits, so r = E (1e-7).
  struct Case {
    uint32_t errors;
    uint16_t quality;
  };
  const Case cases[] = {
      {0, 100},     {9, 100},     {10, 100},    {499, 90},    {500, 90},    {1'999, 75},  {2'000, 75},
      {29'999, 50}, {30'000, 50}, {59'999, 30}, {60'000, 30}, {99'999, 10}, {100'000, 0}, {5'000'000, 0},
  };
  for (const Case& c : cases) {
    af9013->ShowWindow({c.errors, 6'128, 0});
    Figures f;
    ASSERT_EQ(Statistics(f), Status::Ok);
    EXPECT_EQ(f.quality, c.quality) << c.errors;
    EXPECT_EQ(f.errors, c.errors);
    EXPECT_EQ(f.bits, 10'000'896u);
    EXPECT_EQ(f.aborts, 0);
    EXPECT_EQ(Af9013Quality(c.errors, 10'000'896), c.quality) << c.errors;
  }
  // Aborted packets: 64 error bits each come off, and the packets.
  af9013->ShowWindow({1'000 + 64 * 28, 6'156, 28});
  Figures f;
  ASSERT_EQ(Statistics(f), Status::Ok);
  EXPECT_EQ(f.errors, 1'000u);
  EXPECT_EQ(f.bits, 10'000'896u);
  EXPECT_EQ(f.aborts, 28);
  EXPECT_EQ(f.quality, 85);  // r = 1,000: (30,000 - 15,000) / 1,500 + 75
  // The next window is started: 10,000 packets.
  EXPECT_EQ(af9013->Reg(0xD385), 0x10);
  EXPECT_EQ(af9013->Reg(0xD386), 0x27);
  // The counts are read aborted packets first, then error bits, then
  // packets, each low byte first.
  af9013->ShowWindow({5, 6'128, 0});
  af9013->ClearFrames();
  ASSERT_EQ(Statistics(f), Status::Ok);
  std::vector<uint32_t> counts;
  for (const Af9013Sim::Frame& frame : af9013->Frames())
    if (frame.command == af9013::kCommandRead && frame.reg >= 0xD385 && frame.reg <= 0xD38B)
      counts.push_back(frame.reg);
  EXPECT_EQ(counts, (std::vector<uint32_t>{0xD38A, 0xD38B, 0xD387, 0xD388, 0xD389, 0xD385, 0xD386}));
}

TEST_F(Af9013Test, WindowsThatCannotBeDividedOrWouldWrap) {
  // Fewer than 1,000 bits with errors: no usable window, quality 0.
  EXPECT_EQ(Af9013Quality(5, 999), 0);
  EXPECT_EQ(Af9013Quality(0, 999), 100);
  EXPECT_EQ(Af9013Quality(0, 0), 0);
  struct Case {
    Af9013Sim::WindowCounts counts;
    uint32_t errors, bits;
    uint16_t quality;
  };
  const Case cases[] = {
      {{10, 1, 1}, 0, 0, 0},           // aborts eat every packet: no bits, quality 0
      {{10, 5, 9}, 0, 0, 0},           // more aborts than packets: no wrap
      {{100, 20, 1}, 36, 31'008, 66},  // 19 packets: 31 kbit, r = 11,612
      {{20, 10, 0}, 20, 16'320, 65},   // 16 kbit: r = 12,500
  };
  for (const Case& c : cases) {
    af9013->ShowWindow(c.counts);
    Figures f;
    ASSERT_EQ(Statistics(f), Status::Ok);
    EXPECT_EQ(f.errors, c.errors);
    EXPECT_EQ(f.bits, c.bits);
    EXPECT_EQ(f.quality, c.quality);
  }
  EXPECT_EQ(Af9013Quality(36, 31'008), 66);  // (750,000 - 290,300) / 28,000 + 50
  // No packets at all: 28, the kept figures, and a new window.
  af9013->ShowWindow({0, 20, 0});
  Figures kept;
  Statistics(kept);
  af9013->ShowWindow({7, 0, 0});
  Figures f;
  EXPECT_EQ(Statistics(f), Status::NoTransferMemory);
  EXPECT_EQ(f.errors, kept.errors);
  EXPECT_EQ(f.quality, kept.quality);
  EXPECT_EQ(af9013->Reg(0xD386), 0x27);
  EXPECT_EQ(af9013->Reg(Af9013Sim::kWindow) & Af9013Sim::kWindowDone, 0);
}

// A window that counted no packets answers 28 and starts the next one: the
// chip counts only in a window the driver starts, so without the restart the
// empty window would stand, and every later reading answer 28, for good.
TEST_F(Af9013Test, AnEmptyWindowIsFollowedByAMeasuredOne) {
  BringUp();
  CAf9013Demod* d = MakeAf9013();
  AddMux(602'000'000, {}, 75.0);
  Aim(602'000'000, 4'300'000);
  ASSERT_EQ(d->SelectBandwidth(8, 1), Status::Ok);
  af9013->SetWindowCounts(Af9013Sim::WindowCounts{0, 0, 0});
  ASSERT_EQ(d->StartAcquisition(), Status::Ok);
  RunFor(210 + 610);  // lock, then the first window
  Figures f;
  EXPECT_EQ(Statistics(f), Status::NoTransferMemory);
  af9013->SetWindowCounts(std::nullopt);
  RunFor(610);
  ASSERT_EQ(Statistics(f), Status::Ok);
  EXPECT_EQ(f.bits, 10'000u * 1'632u);
  EXPECT_EQ(f.quality, 100);
}

TEST_F(Af9013Test, NoNewWindowKeepsTheFiguresAndNothingReceivedClearsThem) {
  // Before any window: zeros.
  Figures f;
  ASSERT_EQ(Statistics(f), Status::Ok);
  EXPECT_EQ(f.errors, 0u);
  EXPECT_EQ(f.quality, 0);
  EXPECT_EQ(f.strength, 0);
  BringUp();
  AddMux(602'000'000, {}, 75.0);
  Aim(602'000'000, 4'300'000);
  af9013->ShowWindow({5, 6'128, 0});
  ASSERT_EQ(Statistics(f), Status::Ok);
  EXPECT_EQ(f.quality, 100);
  EXPECT_EQ(f.strength, 87);  // L = 20 doubled: (216 * 8000 / 256 + 2000) / 100
  // No new window: the same figures.
  Figures again;
  ASSERT_EQ(Statistics(again), Status::Ok);
  EXPECT_EQ(again.errors, 5u);
  EXPECT_EQ(again.quality, 100);
  EXPECT_EQ(again.strength, 87);
  // Nothing received (0x9BBC bit 0): quality and strength go to 0 and stay.
  path.SetStandby(HwNow());
  ASSERT_EQ(Statistics(again), Status::Ok);
  EXPECT_EQ(again.errors, 5u);
  EXPECT_EQ(again.quality, 0);
  EXPECT_EQ(again.strength, 0);
  Aim(602'000'000, 4'300'000);
  ASSERT_EQ(Statistics(again), Status::Ok);
  EXPECT_EQ(again.quality, 0);
}

TEST_F(Af9013Test, DemodulatorSlots) {
  SetParameter("Afa9013_7M_IF_FREQ", 3'500'000);
  CAf9013Demod* d = MakeAf9013();
  EXPECT_EQ(Parameter("Afa9013_6M_IF_FREQ"), 0xDEADBEEFu);  // not created
  EXPECT_EQ(d->IfOfBandwidth(6), 3'250'000u);
  EXPECT_EQ(d->IfOfBandwidth(7), 3'500'000u);
  EXPECT_EQ(d->IfOfBandwidth(8), 4'300'000u);
  EXPECT_EQ(d->IfOfBandwidth(5), 3'250'000u);
  uint32_t out = 0xDEAD;
  EXPECT_EQ(d->GetBandwidth(&out), Status::Ok);
  EXPECT_EQ(out, 0u);
  // Select: writes the channel with the bandwidth's IF, inverted.
  ASSERT_EQ(d->SelectBandwidth(7, 0), Status::Ok);
  EXPECT_EQ(af9013->BandwidthMhz(), 7u);
  EXPECT_EQ(af9013->IfWord(), Af9013IfWord(3'500, 1));
  af9013->ClearFrames();
  EXPECT_EQ(d->SelectBandwidth(7, 0), Status::Ok);
  EXPECT_TRUE(af9013->Frames().empty());
  EXPECT_EQ(d->SelectBandwidth(7, 1), Status::Ok);
  EXPECT_FALSE(af9013->Frames().empty());
  EXPECT_EQ(d->SelectBandwidth(9, 0), Status::Timeout);
  d->GetBandwidth(&out);
  EXPECT_EQ(out, 7u);
  // The IF of the current bandwidth is replaced, nothing written.
  af9013->ClearFrames();
  EXPECT_EQ(d->SetIfFrequency(3'600'000), Status::Ok);
  EXPECT_TRUE(af9013->Frames().empty());
  EXPECT_EQ(d->GetIfFrequency(&out), Status::Ok);
  EXPECT_EQ(out, 3'600'000u);
  EXPECT_EQ(d->IfOfBandwidth(8), 4'300'000u);
  // Acquisition: one write to 0xFFFF.
  EXPECT_EQ(d->StartAcquisition(), Status::Ok);
  EXPECT_EQ(SingleWrites().back(), (FrontEndRig::RegisterWrite{0xFFFF, 0x00}));
  // Outputs and queries.
  EXPECT_EQ(d->GetSignal(0, 16, &out), Status::WrongState);
  EXPECT_EQ(d->GetSignal(0, 1, nullptr), Status::NullPointer);
  EXPECT_EQ(d->GetIfFrequency(nullptr), Status::NullPointer);
  EXPECT_EQ(d->GetStatistics(nullptr, nullptr, nullptr, nullptr, nullptr), Status::NullPointer);
  // A chip that does not answer: not locked, answered 0.
  af9013->SetAddressNack(true);
  out = 0xDEAD;
  EXPECT_EQ(d->GetLock(&out), Status::Ok);
  EXPECT_EQ(out, 0u);
  EXPECT_EQ(d->StartAcquisition(), kAf9013TransferFailed);
  af9013->SetAddressNack(false);
  // A restart the chip stays busy after is a failure like any other: -1.
  af9013->SetBusyStuck(true);
  EXPECT_EQ(d->StartAcquisition(), kAf9013TransferFailed);
  af9013->SetBusyStuck(false);
}

// A bandwidth is remembered only once the chip has it: a selection the bus
// refused is tried again in full by the next call for the same bandwidth,
// instead of answering 0 for a chip still on the old one.
TEST_F(Af9013Test, AFailedSelectionIsNotRememberedSoTheRetryWrites) {
  CAf9013Demod* d = MakeAf9013();
  ASSERT_EQ(d->SelectBandwidth(7, 0), Status::Ok);
  af9013->SetAddressNack(true);
  EXPECT_EQ(d->SelectBandwidth(8, 0), kAf9013TransferFailed);
  af9013->SetAddressNack(false);
  uint32_t mhz = 0;
  ASSERT_EQ(d->GetBandwidth(&mhz), Status::Ok);
  EXPECT_EQ(mhz, 7u);
  af9013->ClearFrames();
  ASSERT_EQ(d->SelectBandwidth(8, 0), Status::Ok);
  EXPECT_FALSE(af9013->Frames().empty());
  EXPECT_EQ(af9013->BandwidthMhz(), 8u);
  EXPECT_EQ(af9013->IfWord(), Af9013IfWord(4'300, 1));
}

TEST_F(Af9013Test, StatisticsOutputsHoldTheKeptFiguresWhenTheReadFails) {
  CAf9013Demod* d = MakeAf9013();
  uint32_t errors = 0xDEAD, bits = 0xDEAD;
  uint16_t aborts = 0xDEAD, quality = 0xDEAD, strength = 0xDEAD;
  af9013->SetAddressNack(true);
  EXPECT_EQ(d->GetStatistics(&errors, &bits, &aborts, &quality, &strength), Status::Ok);
  EXPECT_EQ(errors, 0u);
  EXPECT_EQ(bits, 0u);
  EXPECT_EQ(aborts, 0);
  EXPECT_EQ(quality, 0);
  EXPECT_EQ(strength, 0);
  af9013->SetAddressNack(false);
  af9013->ShowWindow({600, 6'128, 0});
  EXPECT_EQ(d->GetStatistics(&errors, &bits, &aborts, &quality, &strength), Status::Ok);
  EXPECT_EQ(errors, 600u);
  EXPECT_EQ(quality, 89);  // (30,000 - 9,000) / 1,500 + 75
  af9013->SetAddressNack(true);
  errors = 0xDEAD;
  quality = 0xDEAD;
  EXPECT_EQ(d->GetStatistics(&errors, &bits, &aborts, &quality, &strength), Status::Ok);
  EXPECT_EQ(errors, 600u);
  EXPECT_EQ(bits, 10'000'896u);
  EXPECT_EQ(quality, 89);
  af9013->SetAddressNack(false);
}

// Locked is the AGC, TPS and MPEG locks together: not while the chip is
// still on its way (TPS but no MPEG lock), not for a multiplex too weak to
// decode, not once the TPS lock has dropped (the MPEG lock holds a little
// longer), and not the moment the signal goes (the TPS and MPEG locks hold).
TEST_F(Af9013Test, LockedNeedsTheAgcTpsAndMpegLocks) {
  BringUp();
  CAf9013Demod* d = MakeAf9013();
  ASSERT_EQ(d->SelectBandwidth(8, 1), Status::Ok);
  auto locked = [&] {
    uint32_t out = 7;
    EXPECT_EQ(d->GetLock(&out), Status::Ok);
    return out;
  };
  auto id = AddMux(602'000'000, {}, 70.0);
  Aim(602'000'000, 4'300'000);
  af9013->Knobs().lockDropsAfter = 300 * sim::kMs;
  ASSERT_EQ(d->StartAcquisition(), Status::Ok);
  RunFor(170);
  EXPECT_EQ(locked(), 0u);  // AGC and TPS, no MPEG lock yet
  RunFor(40);
  EXPECT_EQ(locked(), 1u);
  RunFor(310);
  EXPECT_EQ(locked(), 0u);  // the TPS lock dropped; the MPEG lock still shows
  af9013->Knobs().lockDropsAfter = 0;
  ASSERT_EQ(d->StartAcquisition(), Status::Ok);
  RunFor(210);
  EXPECT_EQ(locked(), 1u);
  scene.Remove(id);
  EXPECT_EQ(locked(), 0u);  // the AGC lock goes with the signal
  AddMux(602'000'000, {}, 15.0);
  ASSERT_EQ(d->StartAcquisition(), Status::Ok);
  RunFor(1'000);
  EXPECT_EQ(locked(), 0u);  // too weak to decode
}

// The five lock registers in every combination, with the registers' other
// bits all clear and then all set: each flag follows its own bit in its own
// sense, and only the AGC, TPS and MPEG locks decide "locked".
TEST_F(Af9013Test, EachLockFlagFollowsItsOwnBitInItsOwnSense) {
  BringUp();
  CAf9013Demod* d = MakeAf9013();
  ASSERT_EQ(d->SelectBandwidth(8, 1), Status::Ok);
  AddMux(602'000'000, {}, 70.0);  // the AGC lock reads clear without an input
  Aim(602'000'000, 4'300'000);
  struct LockBit {
    uint32_t reg;
    uint8_t bit;
    bool setWhenLocked;
  };
  const LockBit bits[kAf9013LockFlags] = {{Af9013Sim::kLockA, 0x40, true},
                                          {Af9013Sim::kLockB, 0x80, false},
                                          {Af9013Sim::kLockC, 0x40, false},
                                          {Af9013Sim::kLockD, 0x08, true},
                                          {Af9013Sim::kLockE, 0x40, true}};
  for (uint8_t others : {uint8_t(0x00), uint8_t(0xFF)}) {
    for (uint32_t pattern = 0; pattern < 32; ++pattern) {
      SCOPED_TRACE(testing::Message() << "others 0x" << std::hex << int(others) << " locks 0x" << pattern);
      for (uint32_t i = 0; i < kAf9013LockFlags; ++i) {
        const bool locked = (pattern >> i) & 1;
        af9013->SetReg(bits[i].reg, uint8_t((others & ~bits[i].bit) |
                                            (locked == bits[i].setWhenLocked ? bits[i].bit : 0)));
      }
      uint8_t flags[kAf9013LockFlags] = {9, 9, 9, 9, 9};
      ASSERT_EQ(Af9013GetLockStatus(io, i2c, kAf9013Address, flags), Status::Ok);
      for (uint32_t i = 0; i < kAf9013LockFlags; ++i)
        EXPECT_EQ(flags[i], (pattern >> i) & 1) << "flag " << i + 1;
      const uint32_t expected = (pattern & 0x19) == 0x19 ? 1 : 0;
      uint32_t out = 7;
      EXPECT_EQ(d->GetLock(&out), Status::Ok);
      EXPECT_EQ(out, expected);
      out = 7;
      EXPECT_EQ(d->GetSignal(0, kSignalPresent, &out), Status::Ok);
      EXPECT_EQ(out, expected);
    }
  }
}

TEST_F(Af9013Test, LockStrengthAndQualityOnASceneMuxAtAGoodAndAWeakLevel) {
  BringUp();
  CAf9013Demod* d = MakeAf9013();
  struct Case {
    double level;
    uint32_t quality, strength;
  };
  // 75 dBuV: rate 1e-7, r = 0: 100; AGC level 20 doubled: strength 87.
  // 55 dBuV: rate 1e-3, r = 10,000: (750,000 - 250,000) / 28,000 + 50 = 67;
  // AGC level 100 (between 64 and 128) * 5 / 4 = 125:
  // (131 * 8,000 / 256 + 67 * 20) / 100 = 54.
  for (Case c : {Case{75.0, 100, 87}, Case{55.0, 67, 54}}) {
    SCOPED_TRACE(c.level);
    scene.Clear();
    AddMux(602'000'000, {}, c.level);
    Aim(602'000'000, 4'300'000);
    ASSERT_EQ(d->SelectBandwidth(8, 1), Status::Ok);
    ASSERT_EQ(d->StartAcquisition(), Status::Ok);
    uint32_t out = 0;
    d->GetLock(&out);
    EXPECT_EQ(out, 0u);
    RunFor(210);  // lock after 200 ms
    EXPECT_EQ(d->GetLock(&out), Status::Ok);
    EXPECT_EQ(out, 1u);
    EXPECT_EQ(d->GetSignal(0, kSignalPresent, &out), Status::Ok);
    EXPECT_EQ(out, 1u);
    RunFor(600);  // the first window: 10,000 packets of 60 us
    EXPECT_EQ(d->GetSignal(0, kSignalQuality, &out), Status::Ok);
    EXPECT_EQ(out, c.quality);
    EXPECT_EQ(d->GetSignal(0, kSignalStrength, &out), Status::Ok);  // the window just read is kept
    EXPECT_EQ(out, c.strength);
    uint32_t errors = 0, bits = 0;
    uint16_t aborts = 0, quality = 0, strength = 0;
    EXPECT_EQ(d->GetStatistics(&errors, &bits, &aborts, &quality, &strength), Status::Ok);
    EXPECT_EQ(bits, 10'000u * 1'632u);
    EXPECT_EQ(quality, c.quality);
    EXPECT_EQ(strength, c.strength);
    // The next window was started and comes in 600 ms later.
    RunFor(610);
    EXPECT_NE(af9013->Reg(Af9013Sim::kWindow) & Af9013Sim::kWindowDone, 0);
  }
  // Upright spectrum, another bandwidth, no signal, never locks: no lock.
  struct Miss {
    const char* what;
    std::function<void()> set;
  };
  const Miss misses[] = {
      {"upright", [&] { af9013->SetSpectrumInverted(false); }},
      {"7 MHz mux",
       [&] {
         scene
             .Find(scene.Add([] {
               sim::Station s;
               s.kind = sim::RfKind::Dvbt;
               s.frequencyHz = 650'000'000;
               s.bandwidthHz = 7'000'000;
               return s;
             }()))
             ->levelDbuv = 70;
         Aim(650'000'000, 4'300'000);
       }},
      {"no signal", [&] { af9013->Knobs().noSignal = true; }},
      {"never locks", [&] { af9013->Knobs().neverLocks = true; }},
  };
  for (const Miss& m : misses) {
    SCOPED_TRACE(m.what);
    scene.Clear();
    AddMux(602'000'000, {}, 70.0);
    Aim(602'000'000, 4'300'000);
    af9013->SetSpectrumInverted(true);
    af9013->Knobs() = {};
    m.set();
    ASSERT_EQ(d->StartAcquisition(), Status::Ok);
    RunFor(1'000);
    uint32_t out = 1;
    d->GetLock(&out);
    EXPECT_EQ(out, 0u);
  }
}

}  // namespace
