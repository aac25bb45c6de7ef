/*
 * Drives a demodulator chip over I2C. Each register access is a frame of the 16-bit register
 * address and a command byte, and every single-byte write then polls the chip's busy bit. On top
 * of that sit bit-field read-modify-writes, the IF and bandwidth words, the start-up sequence,
 * lock flags, error and strength statistics, and the firmware download. CChipRegisterIo carries
 * the delay used for polling, the tuner variant that picks the start-up tables, and the last
 * statistics, which ReadStatistics answers with whenever no new measurement is ready.
 */
#include "driver/frontend/af9013.h"

#include <initializer_list>

#include "driver/frontend/firmware_store.h"
#include "driver/os/os_services.h"

using namespace af9013;

namespace {

// Bandwidth coefficients: per bandwidth six words, in the forms below.
struct CoefficientRow {
  uint32_t mhz;
  uint32_t words[6];
};
// Rows exist for 6, 7 and 8 MHz only; any other bandwidth makes Af9013Coefficients return false.
constexpr CoefficientRow kCoefficientRows[] = {
    {6, {44'938'972, 22'469'486, 11'236'115, 11'234'743, 11'233'372, 5'617'372}},
    {7, {52'428'801, 26'214'400, 13'108'800, 13'107'200, 13'105'600, 6'553'600}},
    {8, {59'918'630, 29'959'315, 14'981'486, 14'979'657, 14'977'829, 7'489'829}},
};
// Words 1 and 5 go out in the three-part form (3, 8, 8, 6 bits), the others
// in the four-byte form (2, 8, 8, 8 bits).
constexpr bool kThreePart[6] = {false, true, false, false, false, true};

bool Usable(CChipRegisterIo* io, II2cBus* bus) {
  return io != nullptr && bus != nullptr;
}

// 2^width - 1 (all ones from 32 bits on).
uint64_t FieldMask(uint8_t width) {
  // For width 3 the mask is 7. Width 0 gives 0, so a zero-width field writes the register back
  // unchanged.
  return width >= 32 ? 0xFFFFFFFFu : (uint64_t(1) << width) - 1;
}

// Treats bit 9 as the sign of a 10-bit value, after dropping higher bits: 0x1FF gives 511, 0x200
// gives -512 and 0x3FF gives -1.
int32_t SignExtend10(uint32_t value) {
  value &= 0x3FF;
  return value & 0x200 ? int32_t(value) - 0x400 : int32_t(value);
}

}  // namespace

DrvStatus Af9013ReadRegister(CChipRegisterIo* io, II2cBus* bus, uint8_t address, uint16_t reg,
                             uint8_t* value) {
  if (!Usable(io, bus) || value == nullptr) return Status::NullPointer;
  // Takes two bus transfers: the address and read command are written first, then one byte is read
  // back in a transfer with no write part.
  const uint8_t frame[] = {uint8_t(reg >> 8), uint8_t(reg), kCommandRead};
  if (bus->Write(address, frame, sizeof frame) != Status::Ok) return kAf9013TransferFailed;
  if (bus->WriteRead(address, nullptr, 0, value, 1) != Status::Ok) return kAf9013TransferFailed;
  return Status::Ok;
}

DrvStatus Af9013WriteRegister(CChipRegisterIo* io, II2cBus* bus, uint8_t address, uint16_t reg,
                              uint8_t value) {
  if (!Usable(io, bus)) return Status::NullPointer;
  // The value follows the address and write command in one frame. The write counts as done only
  // once the busy register's busy bit clears.
  const uint8_t frame[] = {uint8_t(reg >> 8), uint8_t(reg), kCommandWrite, value};
  if (bus->Write(address, frame, sizeof frame) != Status::Ok) return kAf9013TransferFailed;
  // Polls at most kBusyPolls times, sleeping kPollMs between reads, and returns kAf9013Busy if the
  // bit never clears. The delay object is needed only once the chip reports busy, and a failed
  // busy read ends the write with that read's status.
  for (uint32_t poll = 0; poll < kBusyPolls; ++poll) {
    uint8_t busy = 0;
    if (DrvStatus s = Af9013ReadRegister(io, bus, address, kBusy, &busy); s != Status::Ok) return s;
    if (!(busy & kBusyBit)) return Status::Ok;
    if (io->delay == nullptr) return Status::NullPointer;
    io->delay->Sleep(kPollMs);
  }
  return kAf9013Busy;
}

DrvStatus Af9013WriteBurst(CChipRegisterIo* io, II2cBus* bus, uint8_t address, uint16_t reg, uint32_t length,
                           const uint8_t* data, bool last) {
  if (!Usable(io, bus) || data == nullptr) return Status::NullPointer;
  if (length == 0 || length > kBurstMax) return Status::BadArgument;
  // A one-byte burst has its own command. Longer ones add (length - 1) × 4 to kCommandBurst, so
  // four bytes give kCommandBurst + 12; the last burst of a sequence also adds kCommandLast.
  uint8_t command = length == 1 ? kCommandBurstOne : uint8_t(kCommandBurst + ((length - 1) << 2));
  if (last) command = uint8_t(command + kCommandLast);
  // Sized for the largest burst; only 3 + length bytes go out.
  uint8_t frame[3 + kBurstMax] = {uint8_t(reg >> 8), uint8_t(reg), command};
  for (uint32_t i = 0; i < length; ++i) frame[3 + i] = data[i];
  if (bus->Write(address, frame, 3 + length) != Status::Ok) return kAf9013TransferFailed;
  return Status::Ok;
}

DrvStatus Af9013WriteBits(CChipRegisterIo* io, II2cBus* bus, uint8_t address, uint16_t reg, uint8_t shift,
                          uint8_t width, uint8_t value) {
  // A read failure leaves the register unwritten and returns the read's status.
  uint8_t current = 0;
  if (DrvStatus s = Af9013ReadRegister(io, bus, address, reg, &current); s != Status::Ok) return s;
  // The field's bits that lie in the register: a field reaching past bit 7
  // loses its upper bits, one starting beyond it changes nothing. Bits of
  // `value` beyond the field are dropped, so neighbouring fields keep theirs.
  const uint32_t mask = shift < 8 ? uint32_t((FieldMask(width) << shift) & 0xFF) : 0;
  const uint32_t field = shift < 8 ? (uint32_t(value) << shift) & mask : 0;
  return Af9013WriteRegister(io, bus, address, reg, uint8_t((current & ~mask) | field));
}

DrvStatus Af9013ReadBits(CChipRegisterIo* io, II2cBus* bus, uint8_t address, uint16_t reg, uint8_t shift,
                         uint8_t width, uint8_t* value) {
  if (value == nullptr) return Status::NullPointer;
  uint8_t current = 0;
  // The field is shifted down to bit 0 and masked to its width; a shift of 8 or more reads 0.
  if (DrvStatus s = Af9013ReadRegister(io, bus, address, reg, &current); s != Status::Ok) return s;
  *value = uint8_t(shift < 8 ? (current >> shift) & FieldMask(width) : 0);
  return Status::Ok;
}

// Turns the IF into the chip's 24-bit word. The frequency in Hz, negated for inversion, is folded,
// and its size is scaled by 2^23 over the crystal. The word is either that scaled value w or
// 0x800000 minus it, depending on whether folding kept the sign.
uint32_t Af9013IfWord(uint32_t ifKhz, uint32_t inversion) {
  const int64_t crystal = kCrystalHz;
  int64_t x = int64_t(ifKhz) * 1'000;
  if (inversion != 0) x = -x;
  int64_t a = x < 0 ? -x : x;
  // IFs beyond half the crystal fold back into the band the chip samples.
  int64_t f = a > crystal / 2 ? a - crystal * ((a - (crystal / 2 + 1)) / crystal + 1) : a;
  int64_t w = (f < 0 ? -f : f) * (int64_t(1) << 23) / crystal;
  // An IF of 0 gives 0x800000 with or without inversion. An IF at exactly half the crystal is not
  // folded and gives 0x400000 either way. Inversion on an unfolded IF swaps 0x800000 - w for w,
  // and folding flips the sign of f, which swaps them back.
  int64_t word = (x >= 0) == (f >= 0) ? 0x800000 - w : w;
  return uint32_t(word) & 0xFFFFFF;
}

// Copies the six words of the matching row; words is left untouched when no row matches.
bool Af9013Coefficients(uint32_t mhz, uint32_t words[6]) {
  for (const CoefficientRow& row : kCoefficientRows) {
    if (row.mhz != mhz) continue;
    for (int i = 0; i < 6; ++i) words[i] = row.words[i];
    return true;
  }
  return false;
}

// Maps the error rate to 0..100 in linear bands that meet at their edges. An r of 10 gives 100,
// 499 gives 90, 2,000 gives 75, 29,999 gives 50, 59,999 gives 30 and 99,999 gives 10; 100,000 or
// more gives 0.
uint16_t Af9013Quality(uint32_t errorBits, uint32_t bitCount) {
  // No errors over a counted window is full quality; nothing counted at all is 0.
  if (errorBits == 0) return bitCount > 0 ? 100 : 0;
  // Fewer than a thousand counted bits make no usable window.
  uint64_t kilobits = bitCount / 1'000;
  if (kilobits == 0) return 0;
  // The error rate in units of 1e-7.
  uint64_t r = uint64_t(errorBits) * 10'000 / kilobits;
  if (r <= 9) return 100;
  if (r < 500) return uint16_t((5'000 - 10 * r) / 490 + 90);
  if (r < 2'000) return uint16_t((30'000 - 15 * r) / 1'500 + 75);
  if (r <= 29'999) return uint16_t((750'000 - 25 * r) / 28'000 + 50);
  if (r <= 59'999) return uint16_t((1'200'000 - 20 * r) / 30'000 + 30);
  if (r <= 99'999) return uint16_t((2'000'000 - 20 * r) / 40'000 + 10);
  return 0;
}

// Writes the crystal word, then sets the low four bits of kIfControl to 1. It then writes the IF
// word twice and finally the word for the opposite inversion, so the chip holds both. Each word
// fills three consecutive registers low byte first, and the first failing write ends the sequence.
DrvStatus Af9013SetIf(CChipRegisterIo* io, II2cBus* bus, uint8_t address, uint32_t ifKhz,
                      uint32_t inversion) {
  auto write3 = [&](uint16_t first, uint32_t word, uint8_t topMask) -> DrvStatus {
    // The top byte keeps only the bits topMask allows: all eight for the crystal word, and seven
    // for the IF words, which makes those 23-bit values.
    const uint8_t bytes[] = {uint8_t(word), uint8_t(word >> 8), uint8_t((word >> 16) & topMask)};
    for (uint16_t i = 0; i < 3; ++i) {
      if (DrvStatus s = Af9013WriteRegister(io, bus, address, uint16_t(first + i), bytes[i]); s != Status::Ok)
        return s;
    }
    return Status::Ok;
  };
  if (DrvStatus s = write3(kCrystalWord, kCrystalWordValue, 0xFF); s != Status::Ok) return s;
  if (DrvStatus s = Af9013WriteBits(io, bus, address, kIfControl, 0, 4, 1); s != Status::Ok) return s;
  uint32_t word = Af9013IfWord(ifKhz, inversion);
  if (DrvStatus s = write3(kIfWord, word, 0x7F); s != Status::Ok) return s;
  if (DrvStatus s = write3(kIfWordCopy, word, 0x7F); s != Status::Ok) return s;
  return write3(kIfWordOpposite, Af9013IfWord(ifKhz, inversion != 0 ? 0 : 1), 0x7F);
}

DrvStatus Af9013SetChannel(CChipRegisterIo* io, II2cBus* bus, uint8_t address, uint32_t bandwidthMhz,
                           uint32_t crystalKhz, uint32_t ifKhz, uint32_t inversion) {
  (void)crystalKhz;  // the chip's crystal is fixed; the words below are for it
  uint32_t words[6];
  // An unsupported bandwidth returns Status::Timeout before any register changes.
  if (!Af9013Coefficients(bandwidthMhz, words)) return Status::Timeout;
  // Bits 2-3 of kBandwidthCode take the bandwidth minus 6: 0, 1 or 2 for 6, 7 or 8 MHz.
  if (DrvStatus s = Af9013WriteBits(io, bus, address, kBandwidthCode, 2, 2, uint8_t(bandwidthMhz - 6));
      s != Status::Ok)
    return s;
  // Each word fills four consecutive registers from kCoefficients + 4 × index. In the four-byte
  // form, word 0 of the 7 MHz row (52,428,801 = 0x3200001) goes out as 0x03, 0x20, 0x00, 0x01. The
  // three-part form splits a word into its bits 22-24, 14-21, 6-13 and 0-5.
  for (int i = 0; i < 6; ++i) {
    uint32_t w = words[i];
    uint8_t bytes[4];
    if (kThreePart[i]) {
      bytes[0] = uint8_t((w >> 22) & 7);
      bytes[1] = uint8_t(w >> 14);
      bytes[2] = uint8_t(w >> 6);
      bytes[3] = uint8_t(w & 0x3F);
    } else {
      bytes[0] = uint8_t((w >> 24) & 3);
      bytes[1] = uint8_t(w >> 16);
      bytes[2] = uint8_t(w >> 8);
      bytes[3] = uint8_t(w);
    }
    for (int j = 0; j < 4; ++j)
      Af9013WriteRegister(io, bus, address, uint16_t(kCoefficients + 4 * i + j), bytes[j]);
  }
  // The IF is written last, after the bandwidth code and the coefficients.
  return Af9013SetIf(io, bus, address, ifKhz, inversion);
}

// Runs the start-up in a fixed order: five fixed register values, the IF, register 0xD416, two
// fields of 0xD700, the channel (which writes the IF again), four single-bit fields, then the two
// tables for io->tunerVariant. The first failure is returned and all later steps are skipped.
DrvStatus Af9013Initialize(CChipRegisterIo* io, II2cBus* bus, uint8_t address, uint32_t bandwidthMhz,
                           uint32_t crystalKhz, uint32_t ifKhz, uint32_t inversion) {
  if (!Usable(io, bus)) return Status::NullPointer;
  struct Value {
    uint16_t reg;
    uint8_t value;
  };
  for (Value v : {Value{0xD73A, 0xA4}, {0x9BF2, 0x00}, {0x9BF3, 0x01}, {0x9BF4, 0x08}, {0x9BF5, 0x00}}) {
    if (DrvStatus s = Af9013WriteRegister(io, bus, address, v.reg, v.value); s != Status::Ok) return s;
  }
  if (DrvStatus s = Af9013SetIf(io, bus, address, ifKhz, inversion); s != Status::Ok) return s;
  if (DrvStatus s = Af9013WriteRegister(io, bus, address, 0xD416, 0x14); s != Status::Ok) return s;
  if (DrvStatus s = Af9013WriteBits(io, bus, address, 0xD700, 1, 1, 1); s != Status::Ok) return s;
  if (DrvStatus s = Af9013WriteBits(io, bus, address, 0xD700, 2, 2, 0); s != Status::Ok) return s;
  if (DrvStatus s = Af9013SetChannel(io, bus, address, bandwidthMhz, crystalKhz, ifKhz, inversion);
      s != Status::Ok)
    return s;
  Af9013InitRow bits[] = {{0xD500, 2, 1, 0}, {0xD500, 1, 1, 1}, {0xD371, 1, 1, 1}, {0xD392, 1, 1, 1}};
  for (const Af9013InitRow& row : bits) {
    if (DrvStatus s = Af9013WriteBits(io, bus, address, row.reg, row.shift, row.width, row.value);
        s != Status::Ok)
      return s;
  }
  // The tables Af9013InitTables gives for io->tunerVariant are written row by row through
  // WriteBits, so each row keeps the register bits outside its field.
  Af9013InitTable tables[2];
  Af9013InitTables(io->tunerVariant, &tables[0], &tables[1]);
  for (const Af9013InitTable& table : tables) {
    for (uint32_t i = 0; i < table.count; ++i) {
      const Af9013InitRow& row = table.rows[i];
      if (DrvStatus s = Af9013WriteBits(io, bus, address, row.reg, row.shift, row.width, row.value);
          s != Status::Ok)
        return s;
    }
  }
  return Status::Ok;
}

DrvStatus Af9013GetLockStatus(CChipRegisterIo* io, II2cBus* bus, uint8_t address,
                              uint8_t flags[kAf9013LockFlags]) {
  // Every flag is zeroed first, so after a failed read the flags not yet read stay 0.
  if (flags == nullptr) return Status::NullPointer;
  for (uint32_t i = 0; i < kAf9013LockFlags; ++i) flags[i] = 0;
  struct Flag {
    uint16_t reg;
    uint8_t bit;
    bool whenSet;
  };
  constexpr Flag kFlags[kAf9013LockFlags] = {{kLock1, 0x40, true},
                                             {kLock2, 0x80, false},
                                             {kLock3, 0x40, false},
                                             {kLock4, 0x08, true},
                                             {kLock5, 0x40, true}};
  for (uint32_t i = 0; i < kAf9013LockFlags; ++i) {
    uint8_t value = 0;
    if (DrvStatus s = Af9013ReadRegister(io, bus, address, kFlags[i].reg, &value); s != Status::Ok) return s;
    // A flag is 1 when its bit's state matches whenSet; the second flag, for example, is 1 when
    // bit 0x80 of kLock2 is clear.
    flags[i] = ((value & kFlags[i].bit) != 0) == kFlags[i].whenSet ? 1 : 0;
  }
  return Status::Ok;
}

DrvStatus Af9013ReadStatistics(CChipRegisterIo* io, II2cBus* bus, uint8_t address, uint32_t* errorBits,
                               uint32_t* bitCount, uint16_t* abortCount, uint16_t* quality,
                               uint16_t* strength) {
  if (!Usable(io, bus)) return Status::NullPointer;
  // Every return goes through answer, which copies the kept values into each non-null output. A
  // failed or unfinished measurement therefore reports the last completed one together with the
  // status.
  auto answer = [&](DrvStatus status) {
    if (errorBits != nullptr) *errorBits = io->keptErrorBits;
    if (bitCount != nullptr) *bitCount = io->keptBitCount;
    if (abortCount != nullptr) *abortCount = io->keptAbortCount;
    if (quality != nullptr) *quality = io->keptQuality;
    if (strength != nullptr) *strength = io->keptStrength;
    return status;
  };
  auto read = [&](uint16_t reg, uint8_t* value) { return Af9013ReadRegister(io, bus, address, reg, value); };

  uint8_t window = 0;
  if (DrvStatus s = read(kWindowControl, &window); s != Status::Ok) return answer(s);
  // A clear window bit means counting has not finished. Only a set bit 0 of kNoSignal changes
  // anything then, zeroing the kept quality and strength.
  if (!(window & kWindowBit)) {
    uint8_t noSignal = 0;
    if (DrvStatus s = read(kNoSignal, &noSignal); s != Status::Ok) return answer(s);
    if (noSignal & 1) {
      io->keptQuality = 0;
      io->keptStrength = 0;
    }
    return answer(Status::Ok);
  }

  // The aborted packets first, then the error bits, then the packets; each
  // count low byte first.
  uint8_t c[7];  // 0xD385 .. 0xD38B
  // c is indexed by address minus kPacketsLow, the lowest of the seven registers. So c[0..1] hold
  // the packet count, c[2..4] the error bits and c[5..6] the aborts, whatever order they are read
  // in.
  for (uint16_t reg : {kAbortsLow, kAbortsHigh, kErrors0, kErrors1, kErrors2, kPacketsLow, kPacketsHigh}) {
    if (DrvStatus s = read(reg, &c[reg - kPacketsLow]); s != Status::Ok) return answer(s);
  }
  uint32_t packets = uint32_t(c[1]) << 8 | c[0];
  uint32_t rawErrors = uint32_t(c[4]) << 16 | uint32_t(c[3]) << 8 | c[2];
  uint32_t aborts = uint32_t(c[6]) << 8 | c[5];
  // Rearms the counter: kWindowPackets goes into the packet count registers and bit 4 of
  // kWindowControl starts a new window.
  auto startWindow = [&]() -> DrvStatus {
    if (DrvStatus s = Af9013WriteRegister(io, bus, address, kPacketsLow, uint8_t(kWindowPackets));
        s != Status::Ok)
      return s;
    if (DrvStatus s = Af9013WriteRegister(io, bus, address, kPacketsHigh, uint8_t(kWindowPackets >> 8));
        s != Status::Ok)
      return s;
    return Af9013WriteBits(io, bus, address, kWindowControl, 4, 1, 1);
  };
  if (packets == 0) {
    // Nothing was counted; start over so that a later call can measure.
    startWindow();
    return answer(Status::NoTransferMemory);
  }
  // Counts below zero (more aborts than the window allows for) are zero.
  uint32_t errors = rawErrors > kAbortErrorBits * aborts ? rawErrors - kAbortErrorBits * aborts : 0;
  uint32_t bits = packets > aborts ? (packets - aborts) * kBitsPerPacket : 0;
  io->keptErrorBits = errors;
  io->keptBitCount = bits;
  io->keptAbortCount = uint16_t(aborts);
  io->keptQuality = Af9013Quality(errors, bits);
  // The window is restarted before the strength is read, so a failure below still leaves a new
  // measurement running.
  if (DrvStatus s = startWindow(); s != Status::Ok) return answer(s);

  uint8_t agc[4];
  for (uint16_t i = 0; i < 4; ++i) {
    if (DrvStatus s = read(uint16_t(kAgcRLow + i), &agc[i]); s != Status::Ok) return answer(s);
  }
  // Both 10-bit signed AGC readings are offset by 513 and divided by four: a raw 0x200 gives 0,
  // 0x3FF gives 128 and 0x1FF gives 256.
  uint32_t g = uint32_t(SignExtend10(uint32_t(agc[1]) << 8 | agc[0]) + 513) >> 2;
  uint32_t h = uint32_t(SignExtend10(uint32_t(agc[3]) << 8 | agc[2]) + 513) >> 2;
  // Equal readings would make g - h zero in the division below, so the strength is set to 0
  // instead.
  if (g == h) {
    io->keptStrength = 0;
    return answer(Status::Ok);
  }
  uint8_t level = 0;
  if (DrvStatus s = read(kAgcLevel, &level); s != Status::Ok) return answer(s);
  uint32_t l = level;
  uint32_t m = (g + h) >> 2;
  // m is a quarter of g + h. A level between h and m is doubled, and one between m and 2m is
  // raised by a quarter; either is then capped at g.
  if (h < l && l < m) {
    l *= 2;
  } else if (m < l && l < 2 * m) {
    l = l * 5 / 4;
  }
  if (l > g) l = g;
  // Strength weighs the AGC position 80 parts and quality 20 parts. With g 200, h 100, a level of
  // 150 and quality 90, l stays 150 and the strength is (50 × 8,000 / 100 + 1,800) / 100 = 58.
  io->keptStrength = uint16_t(((g - l) * 8'000 / (g - h) + uint32_t(io->keptQuality) * 20) / 100);
  return answer(Status::Ok);
}

// Sends a header holding the image's byte sum and size, then the image in bursts. It then sets bit
// 0 of kBootControl and waits for the chip to report its boot done and accepted.
DrvStatus Af9013DownloadFirmware(CChipRegisterIo* io, II2cBus* bus, uint8_t address,
                                 FirmwareStore* firmware) {
  if (!Usable(io, bus) || io->delay == nullptr) return Status::NullPointer;
  const uint8_t* image = nullptr;
  uint32_t size = 0;
  // A missing store is BadData, like an image of the wrong size. Sizes run from 2 to 0xFFFF
  // because the header carries the size in two bytes.
  if (firmware == nullptr) return Status::BadData;
  if (DrvStatus s = firmware->Get(FirmwareId::Af9013, &image, &size); s != Status::Ok) return s;
  if (size < 2 || size > 0xFFFF) return Status::BadData;

  uint16_t sum = 0;
  // The sum wraps at 16 bits, matching the two bytes the header has for it.
  for (uint32_t i = 0; i < size; ++i) sum = uint16_t(sum + image[i]);
  io->delay->Sleep(kDownloadSettleMs);
  const uint8_t header[] = {uint8_t(sum >> 8), uint8_t(sum), uint8_t(size >> 8), uint8_t(size)};
  if (DrvStatus s = Af9013WriteBurst(io, bus, address, kFirmwareHeader, 4, header, false); s != Status::Ok)
    return s;

  // Whole bursts, then the tail with the last-burst mark where the next
  // burst would have gone.
  uint32_t tail = size % kBurstMax == 0 ? kBurstMax : size % kBurstMax;
  uint32_t pieces = (size - tail) / kBurstMax;
  uint32_t sent = 0;
  for (; sent < pieces; ++sent) {
    if (Af9013WriteBurst(io, bus, address, uint16_t(kFirmwareFirst + sent * kBurstMax), kBurstMax,
                         image + sent * kBurstMax, false) != Status::Ok)
      break;
  }
  // The tail goes to the address right after the whole bursts counted in sent, marked as the last
  // burst.
  if (DrvStatus s = Af9013WriteBurst(io, bus, address, uint16_t(kFirmwareFirst + sent * kBurstMax), tail,
                                     image + size - tail, true);
      s != Status::Ok)
    return s;

  io->delay->Sleep(kBootSettleMs);
  uint8_t control = 0;
  if (DrvStatus s = Af9013ReadRegister(io, bus, address, kBootControl, &control); s != Status::Ok) return s;
  // Only bit 0 of kBootControl is set; its other bits are written back as read.
  if (DrvStatus s = Af9013WriteRegister(io, bus, address, kBootControl, uint8_t(control | 1));
      s != Status::Ok)
    return s;
  io->delay->Sleep(kBootSettleMs);
  // Polls up to kBootPolls times, kPollMs apart. A done bit without the accepted bit, or no done
  // bit at all, ends in SystemFailure.
  for (uint32_t poll = 0; poll < kBootPolls; ++poll) {
    uint8_t status = 0;
    if (DrvStatus s = Af9013ReadRegister(io, bus, address, kBootStatus, &status); s != Status::Ok) return s;
    if (status & kBootDone) return (status & kBootAccepted) ? Status::Ok : Status::SystemFailure;
    io->delay->Sleep(kPollMs);
  }
  return Status::SystemFailure;
}
