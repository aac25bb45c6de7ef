/*
 * Drives one encoder chip over I2C. The constructor probes the chip with a reset write, then sets
 * the defaults. Every parameter setter stores its raw value and calls Derive, which turns the bit
 * rates, format and overrides into the rate fields, GOP values, picture size and pre-filter level
 * held in derived_. SetState(kEncoderEncoding) drives the power pins, runs Configure's long chain
 * of command writes (each one checked against the status word), sends the start command and starts
 * the watchdog timer. OnTimer then restarts a stalled or erroring chip, checks the stream-table
 * area once, and adapts the pre-filter to the measured input noise. version_ is read lazily; it
 * decides the firmware patch, the table check and the noise-step writes.
 */
#include "driver/frontend/encoder_chip_type0.h"

#include <cstring>
#include <initializer_list>

#include "driver/os/debug_print.h"
#include "driver/os/device_access.h"

namespace {

// Tags the DebugPrint messages from this driver.
const DebugModuleCell kModule{"EncoderChip0"};

// Rates in kbit/s; a rate below 0 is 0.
uint32_t Less(uint32_t a, uint32_t b) {
  // Saturating subtraction for kbit/s figures; for example, Less(300, 384) gives 0 rather than
  // wrapping around.
  return a > b ? a - b : 0;
}

// Hi and Lo split a rate into the big-endian bytes of a two-byte command field; 7000 is 0x1B58,
// which goes out as 0x1B then 0x58.
uint8_t Hi(uint32_t v) {
  return uint8_t(v >> 8);
}
uint8_t Lo(uint32_t v) {
  return uint8_t(v);
}

// Rows are sorted by ascending upTo, and the last row's 0xFFFFFFFF catches every larger rate. In
// the constant-rate table, q1 and q2 are unused and left 0.
struct RateRow {
  uint32_t upTo;  // avgVideoRate up to this value (kbit/s)
  uint8_t n, m, v, q1, q2;
};

// Mode 1 (constant rate): N, M, V by the average video rate.
constexpr RateRow kConstantRows[] = {
    {1000, 19, 3, 8, 0, 0},      {1500, 19, 3, 4, 0, 0},  {2000, 19, 3, 8, 0, 0},  {3000, 11, 2, 4, 0, 0},
    {6000, 13, 2, 4, 0, 0},      {7000, 11, 2, 4, 0, 0},  {8000, 9, 2, 4, 0, 0},   {9000, 7, 2, 4, 0, 0},
    {10000, 13, 1, 4, 0, 0},     {12000, 11, 1, 4, 0, 0}, {13000, 11, 1, 3, 0, 0}, {14000, 9, 1, 3, 0, 0},
    {0xFFFFFFFF, 9, 1, 2, 0, 0},
};
// Modes 2 and 4 (variable rate): N, M, V, Q1, Q2.
constexpr RateRow kVariableRows[] = {
    {950, 19, 3, 8, 3, 30},   {1450, 19, 3, 4, 3, 20}, {1900, 19, 3, 8, 4, 12},      {2800, 11, 2, 4, 4, 12},
    {3800, 13, 2, 4, 4, 12},  {4800, 13, 2, 4, 5, 13}, {5800, 13, 2, 4, 4, 12},      {6800, 11, 2, 4, 4, 12},
    {7800, 9, 2, 4, 4, 12},   {8800, 7, 2, 4, 4, 12},  {9800, 13, 1, 4, 3, 11},      {11500, 11, 1, 4, 3, 11},
    {12500, 11, 1, 3, 3, 11}, {13000, 9, 1, 3, 2, 10}, {0xFFFFFFFF, 9, 1, 2, 2, 10},
};

// Linear search for the first row whose upTo is at least the rate. With the defaults (mode 2,
// program stream, average 5639 kbit/s) this picks the variable row for 5800, giving N 13, M 2, V
// 4, Q1 4, Q2 12.
template <size_t N>
const RateRow& RowFor(const RateRow (&rows)[N], uint32_t rate) {
  for (const RateRow& row : rows)
    if (rate <= row.upTo) return row;
  // Reached only if no row covers the rate, which the sentinel last row prevents.
  return rows[N - 1];
}

// Stream tables (transport packet starts; each section ends with its CRC-32).
constexpr uint8_t kProgramAssociation[] = {0x47, 0x40, 0x00, 0x10, 0x00, 0x00, 0xB0, 0x11, 0x00,
                                           0x00, 0xC1, 0x00, 0x00, 0x00, 0x00, 0xE0, 0x10, 0x00,
                                           0x01, 0xE0, 0x20, 0xD3, 0x6A, 0xF0, 0xAC};
constexpr uint8_t kProgramMap[] = {0x47, 0x40, 0x20, 0x10, 0x00, 0x02, 0xB0, 0x23, 0x00, 0x01, 0xC1,
                                   0x00, 0x00, 0xE1, 0x04, 0xF0, 0x0C, 0x0B, 0x02, 0x40, 0x1F, 0x10,
                                   0x06, 0xC0, 0x6B, 0x6C, 0xC0, 0x06, 0x00, 0x02, 0xE1, 0x00, 0xF0,
                                   0x00, 0x03, 0xE1, 0x03, 0xF0, 0x00, 0x12, 0x2F, 0xE9, 0x89};
constexpr uint8_t kSelectionInformation[] = {
    0x47, 0x40, 0x10, 0x10, 0x00, 0x7F, 0xF0, 0x19, 0xFF, 0xFF, 0xC1, 0x00, 0x00, 0xF0, 0x0A, 0x63, 0x08,
    0xC0, 0x92, 0x7C, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x01, 0xC0, 0x00, 0xCB, 0xD4, 0x1A, 0x8E};

// Firmware patch: memory address and big-endian words.
struct PatchBlock {
  // Address and words are sent big-endian in one memory-write command.
  uint32_t address;
  // Number of entries in words that are sent; the rest are ignored.
  uint32_t count;
  uint32_t words[10];
};
// Sent by Patch only to chips reporting version 86 or 87, in this order.
constexpr PatchBlock kPatch[] = {
    {0x07FE820C, 1, {0x0BB80BB8}},
    {0x07FE0024, 10, {0x12, 4, 4, 4, 4, 4, 4, 4, 4, 0x12}},
    {0x07FE0080, 5, {0x0C, 0x0C, 0x0C, 0x0B, 0x0B}},
    {0x07FE00C8, 5, {0x12, 0x0C, 0x0C, 0x0B, 0x0B}},
};

// The stream-table area the firmware keeps and the check overwrites.
constexpr uint8_t kTableArea86[4] = {0x80, 0x00, 0x11, 0x24};
// Four address bytes for the memory write and read in CheckStreamTables; version 86 uses
// kTableArea86 instead.
constexpr uint8_t kTableArea87[4] = {0x80, 0x00, 0x0E, 0x78};
// The chip's input-noise measure (its fourth byte).
constexpr uint8_t kNoiseRead[6] = {CEncoderChipType0::kCmdMemoryRead, 0xA7, 0xFE, 0x81, 0xE4, 0x04};

// Entries 1 to 7 are scaled by the filter strength, and entry 0 is recomputed so the taps still
// total 256. At strength 100 the seven sum to 84, and 256 − 2 × 84 = 88 gives back entry 0.
constexpr int32_t kHorizontalTaps[8] = {88, 69, 30, -2, -11, -5, 1, 2};

}  // namespace

// The first matrix row by row, then the default intra matrix of ISO/IEC
// 13818-2 column by column.
const uint8_t CEncoderChipType0::kMatrices[128] = {
    16, 16, 16, 16, 17, 18, 19, 20, 16, 16, 16, 17, 18, 19, 20, 21,  //
    16, 16, 17, 18, 19, 20, 21, 22, 16, 17, 18, 19, 20, 21, 22, 23,  //
    17, 18, 19, 20, 21, 22, 23, 24, 18, 19, 20, 21, 22, 23, 24, 26,  //
    19, 20, 21, 22, 23, 24, 26, 28, 20, 21, 22, 23, 24, 26, 28, 30,  //
    8,  16, 19, 22, 22, 26, 26, 27, 16, 16, 22, 22, 26, 27, 27, 29,  //
    19, 22, 26, 26, 27, 29, 29, 35, 22, 24, 27, 27, 29, 32, 34, 38,  //
    26, 27, 29, 29, 32, 35, 38, 46, 27, 29, 34, 34, 35, 40, 46, 56,  //
    29, 34, 34, 37, 40, 48, 56, 69, 34, 37, 38, 40, 48, 58, 69, 83,  //
};

// Each table is sent by Configure with its number after kCmdStreamTable, copied into a 66-byte
// buffer. Every entry must therefore stay within 64 bytes; these are 25, 43 and 33.
const CEncoderChipType0::StreamTable CEncoderChipType0::kStreamTables[3] = {
    {0, sizeof kProgramAssociation, kProgramAssociation},
    {1, sizeof kProgramMap, kProgramMap},
    {4, sizeof kSelectionInformation, kSelectionInformation},
};

// Leaves the object usable even if the probe fails; the factory checks Initialised() and deletes
// such an object.
CEncoderChipType0::CEncoderChipType0(const EncoderDescriptor* descriptor, II2cBus* bus, IGpio* gpio,
                                     COsServices* os)
    : bus_(bus), gpio_(gpio), os_(os), address_(descriptor != nullptr ? descriptor->address : 0) {
  // A config length of 0 or 255 means no configuration is taken. Byte 0 picks the power-pin
  // pattern and enables the 0xF6 write in Configure; a nonzero byte 1 lets Power drive the GPIO
  // pins.
  if (descriptor != nullptr && descriptor->configLength != 0 && descriptor->configLength != 255 &&
      descriptor->config != nullptr) {
    configByte0_ = descriptor->config[0];
    if (descriptor->configLength >= 2) gpioControl_ = descriptor->config[1];
  }
  if (bus_ != nullptr) {
    // Up to kProbeAttempts tries, each preceded by a sleep; the first reset write the bus
    // acknowledges marks the chip present.
    for (uint32_t attempt = 0; attempt < kProbeAttempts; ++attempt) {
      Sleep(kCommandPollMs);
      uint8_t reset = kCmdReset;
      if (bus_->Write(address_, &reset, 1) == Status::Ok) {
        initialised_ = 1;
        break;
      }
    }
  }
  // SetDefaults comes before the fields below, and Derive comes last so derived_ reflects them. At
  // this point version_ is still 0.
  SetDefaults();
  powerState_ = 0;
  videoSystem_ = 16;
  tunerKind_ = 32;
  inputA_ = inputB_ = 2;
  streamFormat_ = 1;
  state_ = kEncoderStopped1;
  lastCommand_ = 6;
  Derive();
}

// initialised_ is cleared first so the public calls refuse work while the timer is being torn
// down.
CEncoderChipType0::~CEncoderChipType0() {
  initialised_ = 0;
  // Deleting the timer waits for a tick that is running.
  DeleteTimer();
  bus_ = nullptr;
  gpio_ = nullptr;
  os_ = nullptr;
  address_ = 0;
}

// Rates are held in bit/s, and Derive divides them by 1000. A picture-size request of 16 and a
// pre-filter request of 3 are outside the explicit values, so Derive picks both from the rate, and
// request 3 also lets the watchdog adapt the pre-filter.
void CEncoderChipType0::SetDefaults() {
  bitRateMode_ = 2;
  videoBitRate_ = 7'000'000;
  peakBitRate_ = 10'000'000;
  audioBitRate_ = 384'000;
  pictureSizeRequest_ = 16;
  prefilterRequest_ = 3;
  gopLengthOverride_ = switch151_ = anchorDistanceOverride_ = 0;
  // Stops any running watchdog before its counters are cleared.
  DeleteTimer();
  errorCount_ = tickCount_ = tableCheckArmed_ = restartPending_ = restartRequest_ = 0;
  derived_ = Derived{};
  noiseLevel_ = horizontalFilterStrength_ = strongFilterStrength_ = noiseState_ = 0;
}

// timer_ is cleared before the delete, so a tick running during the delete sees null in OnTimer
// and returns at once.
void CEncoderChipType0::DeleteTimer() {
  COsTimer* timer = timer_;
  timer_ = nullptr;
  delete timer;
}

// Creates a delay object for each call; without OS services or a delay object it returns
// NoTransferMemory. The constructor and Configure ignore this result.
DrvStatus CEncoderChipType0::Sleep(uint32_t ms) {
  COsDelay* delay = os_ != nullptr ? os_->CreateDelay() : nullptr;
  if (delay == nullptr) return Status::NoTransferMemory;
  DrvStatus s = delay->Sleep(ms);
  delete delay;
  return s;
}

// ---------------------------------------------------------------------------
// I2C transport.

DrvStatus CEncoderChipType0::Write(const uint8_t* bytes, uint32_t length) {
  if (bus_ == nullptr) return Status::NotInitialised;
  return bus_->Write(address_, bytes, length);
}

// The status word arrives high byte first.
DrvStatus CEncoderChipType0::ReadStatus(uint16_t* out) {
  if (bus_ == nullptr) return Status::NotInitialised;
  uint8_t reg = kRegStatus;
  uint8_t word[2] = {};
  if (bus_->WriteRead(address_, &reg, 1, word, 2) != Status::Ok) return Status::I2cReadFailure;
  *out = uint16_t(word[0] << 8 | word[1]);
  return Status::Ok;
}

// Maps the chip's one-hot state register onto driver codes; any other value, including several
// bits set at once, reads as 2048.
DrvStatus CEncoderChipType0::ReadChipState(uint32_t* out) {
  if (bus_ == nullptr) return Status::NotInitialised;
  uint8_t reg = kRegChipState;
  uint8_t value = 0;
  if (bus_->WriteRead(address_, &reg, 1, &value, 1) != Status::Ok) return Status::I2cReadFailure;
  switch (value) {
    case 1:
      *out = kChipIdle;
      break;
    case 2:
      *out = kChipEncoding;
      break;
    case 4:
      *out = 64;
      break;
    case 8:
      *out = 16;
      break;
    case 32:
      *out = 128;
      break;
    default:
      *out = 2048;
      break;
  }
  return Status::Ok;
}

// The version is byte0 × 16 + byte1, so bytes 5 and 7 give 87. The value is cached and only read
// again while it is 0.
DrvStatus CEncoderChipType0::ReadVersion() {
  if (bus_ == nullptr) return Status::NotInitialised;
  uint8_t reg = kRegVersion;
  uint8_t bytes[2] = {};
  if (bus_->WriteRead(address_, &reg, 1, bytes, 2) != Status::Ok) return Status::I2cReadFailure;
  version_ = uint32_t(bytes[0]) * 16 + bytes[1];
  return Status::Ok;
}

DrvStatus CEncoderChipType0::SendCommand(uint8_t command, bool wait) {
  uint32_t chip = 0;
  // Sending start again while the chip is encoding, or reset again while it is idle, after the
  // same command succeeded last time, is skipped without any bus write.
  if (ReadChipState(&chip) == Status::Ok &&
      ((chip == kChipEncoding && command == kCmdStart && lastCommand_ == kCmdStart) ||
       (chip == kChipIdle && command == kCmdReset && lastCommand_ == kCmdReset))) {
    return Status::Ok;  // already in force
  }
  DrvStatus result = Status::I2cWriteFailure;
  // Up to kWritesPerCommand attempts; the status read before each write is discarded.
  for (uint32_t attempt = 0; attempt < kWritesPerCommand; ++attempt) {
    uint16_t ignored = 0;
    ReadStatus(&ignored);
    result = Write(&command, 1);
    if (result == Status::Ok) break;
  }
  if (result != Status::Ok) return result;
  if (wait) {
    // Completion shows as bit 9; a refusal as bit 10; a reset also as the
    // chip reading idle. A chip that shows neither within the poll budget
    // has not done the command.
    result = Status::Timeout;
    for (uint32_t poll = 0; poll < kCommandPolls; ++poll) {
      // A fresh delay object per poll; failing to get one abandons the command without updating
      // lastCommand_.
      COsDelay* delay = os_ != nullptr ? os_->CreateDelay() : nullptr;
      if (delay == nullptr) return Status::NoTransferMemory;
      delay->Sleep(kCommandPollMs);
      delete delay;
      uint16_t status = 0;
      if (ReadStatus(&status) == Status::Ok) {
        if (status & kStatusRejected) {
          result = Status::I2cWriteFailure;
          break;
        }
        if (status & kStatusDone) {
          result = Status::Ok;
          break;
        }
      }
      // A reset also counts as done when the chip state reads idle, even if the status word shows
      // neither bit.
      if (ReadChipState(&chip) == Status::Ok && chip == kChipIdle && command == kCmdReset) {
        result = Status::Ok;
        break;
      }
    }
    if (result != Status::Ok) {
      DebugPrint(&kModule, DBG_ERROR, "Error: command 0x%02X not completed (%u)", command, result);
      return result;
    }
  }
  // Only a command that was written (and, with wait set, completed) becomes the last command used
  // by the skip check above.
  lastCommand_ = command;
  return Status::Ok;
}

// Switching off drives both pins to 1. Switching on gives A 0 and B 1 when config byte 0 is set
// and the format is not transport, and A 1 and B 0 otherwise. Only pin failures affect the result;
// the power command's own write result is ignored.
DrvStatus CEncoderChipType0::Power(bool on) {
  DrvStatus result = Status::Ok;
  if (gpioControl_ != 0 && gpio_ != nullptr) {
    uint8_t levelA = 1, levelB = 1;
    if (on) {
      bool pattern = configByte0_ != 0 && streamFormat_ != 2;
      levelA = pattern ? 0 : 1;
      levelB = pattern ? 1 : 0;
    }
    if (gpio_->WritePin(kPowerPinA, levelA) != Status::Ok ||
        gpio_->WritePin(kPowerPinB, levelB) != Status::Ok)
      result = Status::SystemFailure;
  }
  uint8_t power[2] = {kCmdPower, on ? kPowerOn : kPowerOff};
  Write(power, 2);
  return result;
}

// ---------------------------------------------------------------------------
// Derivation.

void CEncoderChipType0::Derive() {
  // Worked default: mode 2, 7,000,000 bit/s video, program stream. Total is 7000, share is 7000 ×
  // 19 / 20 = 6650, minus 384 audio gives a maximum of 6266, and the average is 6266 × 9 / 10 =
  // 5639 kbit/s.
  Derived d{};
  bool transport = streamFormat_ == 2;
  // Video's share of the total in kbit/s: totals under 1600 get 4/5 in transport or 6/7 otherwise;
  // larger totals get 9/10, or 19/20 for a program stream outside mode 4.
  auto share = [&](uint32_t r) -> uint32_t {
    if (transport) return r < 1600 ? r * 4 / 5 : r * 9 / 10;
    if (bitRateMode_ == 4) return r < 1600 ? r * 6 / 7 : r * 9 / 10;
    return r < 1600 ? r * 6 / 7 : r * 19 / 20;
  };
  uint32_t audio = audioBitRate_ / 1000;
  // A version still unread is 0, so transport forces constant-rate mode until the chip reports 57
  // or later. bitRateMode_ itself is overwritten, not just the derived copy.
  if (version_ < 57 && transport) bitRateMode_ = 1;
  if (bitRateMode_ == 1) {
    d.totalRate = videoBitRate_ / 1000;
    d.maxVideoRate = Less(share(d.totalRate), audio);
    d.avgVideoRate = d.maxVideoRate;
  } else if (bitRateMode_ == 4) {
    // Mode 4 scales the average by video/peak. With video 7000 and peak 10000, the maximum is 9000
    // and the average is 7000 × 9000 × 9 / 100000 = 5670; after audio they become 8616 and 5286.
    // The product is done in 64 bits and clamped to 32.
    d.totalRate = peakBitRate_ / 1000;
    d.maxVideoRate = share(d.totalRate);
    // A peak under 1 kbit/s leaves no total to scale by.
    uint64_t avg = d.totalRate == 0
                       ? 0
                       : uint64_t(videoBitRate_ / 1000) * d.maxVideoRate * 9 / (uint64_t(d.totalRate) * 10);
    d.avgVideoRate = avg > 0xFFFFFFFFull ? 0xFFFFFFFFu : uint32_t(avg);
    d.maxVideoRate = Less(d.maxVideoRate, audio);
    d.avgVideoRate = Less(d.avgVideoRate, audio);
    // Keeps the average strictly below the maximum when subtracting the audio rate has made them
    // meet.
    if (d.avgVideoRate >= d.maxVideoRate) d.avgVideoRate = d.maxVideoRate * 9 / 10;
  } else {
    d.totalRate = videoBitRate_ / 1000;
    d.maxVideoRate = Less(share(d.totalRate), audio);
    // Mode 2 and any other unlisted mode take 90% of the maximum as the average.
    d.avgVideoRate = d.maxVideoRate * 9 / 10;
  }
  // The rows, the picture size, the pre-filter and the headroom all go by
  // the average video rate (in mode 1 it is also the maximum).
  uint32_t a = d.avgVideoRate;
  const RateRow& row = bitRateMode_ == 1 ? RowFor(kConstantRows, a) : RowFor(kVariableRows, a);
  d.gopLength = row.n;
  d.anchorDistance = row.m;
  d.value77 = row.v;
  if (bitRateMode_ != 1) {
    d.value82 = row.q1;
    d.value83 = row.q2;
  }
  // Q2 grows with the percentage gap between maximum and average. For 8616 and 5286 the headroom
  // is 38, so Q2 goes from 12 to 12 + 38 × 12 / 18 = 37.
  if (bitRateMode_ == 4 && d.maxVideoRate != 0) {
    uint8_t headroom = uint8_t(uint64_t(d.maxVideoRate - a) * 100 / d.maxVideoRate);
    d.value83 = uint8_t(d.value83 + uint32_t(headroom) * d.value83 / 18);
  }
  // Nonzero overrides from SetParameter replace the table's M and N.
  if (anchorDistanceOverride_ != 0) d.anchorDistance = uint8_t(anchorDistanceOverride_);
  if (gopLengthOverride_ != 0) d.gopLength = uint8_t(gopLengthOverride_);
  // An explicit 1, 2, 4 or 8 is kept. Anything else is chosen by the average: 4000 and above gives
  // 8, under 2000 gives 1, otherwise 4, so the default 5639 gives 8.
  switch (pictureSizeRequest_) {
    case 1:
    case 2:
    case 4:
    case 8:
      d.pictureSize = pictureSizeRequest_;
      break;
    default:
      d.pictureSize = a >= 4000 ? 8 : a < 2000 ? 1 : 4;
      break;
  }
  // The listed standards form group 0 and every other value group 1; Configure and the restart
  // path send group 0 as 1.
  switch (videoSystem_) {
    case 0:
    case 1:
    case 2:
    case 4:
    case 512:
    case 1024:
    case 2048:
    case 0x100000:
      d.systemGroup = 0;
      break;
    default:
      d.systemGroup = 1;
      break;
  }
  // Requests 0 to 2 are taken as they are. Otherwise the average chooses: 12500 and above gives 0,
  // under 3400 gives 2, otherwise 1 (1 for the default 5639).
  d.prefilterLevel = prefilterRequest_ <= 2 ? prefilterRequest_ : a >= 12500 ? 0 : a < 3400 ? 2 : 1;
  // Replaced whole, so fields not set in this pass go back to zero.
  derived_ = d;
}

// ---------------------------------------------------------------------------
// Interface.

DrvStatus CEncoderChipType0::GetVersion(uint32_t* major, uint32_t* version) {
  // major is always 0; version_ is read from the chip on first use.
  if (major == nullptr || version == nullptr) return Status::NullPointer;
  if (!initialised_) return Status::NotInitialised;
  if (version_ == 0) {
    if (DrvStatus s = ReadVersion(); s != Status::Ok) return s;
  }
  *major = 0;
  *version = version_;
  return Status::Ok;
}

DrvStatus CEncoderChipType0::GetState(uint32_t* state) {
  if (state == nullptr) return Status::NullPointer;
  *state = state_;
  return Status::Ok;
}

DrvStatus CEncoderChipType0::GetPowerState(uint32_t* state) {
  if (state == nullptr) return Status::NullPointer;
  *state = powerState_;
  return Status::Ok;
}

// Only state 0 touches the chip, with a waited reset whose result is ignored; any state value is
// stored.
DrvStatus CEncoderChipType0::SetPowerState(uint32_t state) {
  if (!initialised_) return Status::NotInitialised;
  if (state == 0) SendCommand(kCmdReset, true);
  powerState_ = state;
  return Status::Ok;
}

// No capabilities are reported; the checks only decide which error comes back.
DrvStatus CEncoderChipType0::Query(void* capability) {
  if (!initialised_) return Status::NotInitialised;
  if (capability == nullptr) return Status::NullPointer;
  return Status::NotSupported;
}

DrvStatus CEncoderChipType0::GetParameterInfo(uint32_t, uint32_t id, uint32_t size,
                                              EncoderParameterInfo* out) {
  if (out == nullptr || size == 0) return Status::NullPointer;
  if (size != sizeof(EncoderParameterInfo)) return Status::BadArgument;
  // Every id except stream formats reads the version first and derives again, since the
  // bit-rate-mode answer and the derived values depend on it.
  if (id != kEncoderParamStreamFormats && version_ == 0 && initialised_) {
    if (DrvStatus s = ReadVersion(); s != Status::Ok) return s;
    Derive();
  }
  auto flags = [&](uint32_t supported, uint32_t def, uint32_t current) {
    out->kind = kParameterFlags;
    out->first.flags = supported;
    out->defaultValue = def;
    out->current = current;
    return Status::Ok;
  };
  auto range = [&](uint32_t minimum, uint32_t maximum, uint32_t step, uint32_t def, uint32_t current) {
    out->kind = kParameterRange;
    out->first.range.minimum = minimum;
    out->first.range.maximum = maximum;
    out->stepOrCount = step;
    out->defaultValue = def;
    out->current = current;
    return Status::Ok;
  };
  switch (id) {
    case kEncoderParamStreamFormats:
      // 15 is the mask of formats 1, 2, 4 and 8, the four that Configure can map to a container.
      return flags(15, 1, streamFormat_);
    case kEncoderParamFixed2:
      return flags(1, 1, 1);
    case kEncoderParamFixed3:
      return flags(2, 2, 2);
    case kEncoderParamBitRateMode:
      // A chip older than 57 in transport format offers only constant-rate mode, matching what
      // Derive forces.
      if (version_ < 57 && streamFormat_ == 2) return flags(1, 1, bitRateMode_);
      return flags(3, 2, bitRateMode_);
    case kEncoderParamVideoBitRate:
      return range(1'500'000, 15'000'000, 100'000, 7'000'000, videoBitRate_);
    case kEncoderParamPeakVideoBitRate:
      return range(1'600'000, 15'500'000, 100'000, 10'000'000, peakBitRate_);
    case kEncoderParamPictureSize:
      return flags(15, 8, derived_.pictureSize);
    case kEncoderParamPrefilter:
      return range(0, 2, 1, 0, derived_.prefilterLevel);
    case kEncoderParamAudioBitRate: {
      static constexpr uint32_t kRates[2] = {256'000, 384'000};
      // Two calls: the count first (null array, count 0), then the values.
      if (out->first.list == nullptr) {
        // The counting call must pass a zero count; the filling call must pass exactly 2.
        if (out->stepOrCount != 0) return Status::BadArgument;
      } else {
        if (out->stepOrCount != 2) return Status::BadArgument;
        out->first.list[0] = kRates[0];
        out->first.list[1] = kRates[1];
      }
      out->kind = kParameterList;
      out->stepOrCount = 2;
      out->defaultValue = 384'000;
      out->current = audioBitRate_;
      return Status::Ok;
    }
    case kEncoderParamGopLength:
      return range(1, 19, 1, 13, derived_.gopLength);
    case kEncoderParamSwitch151:
      return flags(1, 0, switch151_);
    case kEncoderParamAnchorDistance:
      return range(1, 3, 1, 2, derived_.anchorDistance);
    default:
      return Status::BadArgument;
  }
}

// Derives again on every call, so derived values reflect the latest setters. The size check comes
// after the derivation, so a wrong size still has that side effect.
DrvStatus CEncoderChipType0::GetParameter(uint32_t id, uint32_t size, uint32_t* out) {
  if (size == 0 || out == nullptr) return Status::NullPointer;
  if (version_ == 0) {
    if (DrvStatus s = ReadVersion(); s != Status::Ok) return s;
  }
  Derive();
  if (size != 4) return Status::BadArgument;
  switch (id) {
    case kEncoderParamStreamFormats:
      *out = streamFormat_;
      return Status::Ok;
    case kEncoderParamFixed2:
      *out = 1;
      return Status::Ok;
    case kEncoderParamFixed3:
      *out = 2;
      return Status::Ok;
    case kEncoderParamBitRateMode:
      *out = bitRateMode_;
      return Status::Ok;
    case kEncoderParamVideoBitRate:
      *out = videoBitRate_;
      return Status::Ok;
    case kEncoderParamPeakVideoBitRate:
      *out = peakBitRate_;
      return Status::Ok;
    case kEncoderParamPictureSize:
      *out = derived_.pictureSize;
      return Status::Ok;
    case kEncoderParamPrefilter:
      *out = derived_.prefilterLevel;
      return Status::Ok;
    case kEncoderParamAudioBitRate:
      *out = audioBitRate_;
      return Status::Ok;
    case kEncoderParamGopLength:
      *out = derived_.gopLength;
      return Status::Ok;
    case kEncoderParamSwitch151:
      *out = switch151_;
      return Status::Ok;
    case kEncoderParamAnchorDistance:
      *out = derived_.anchorDistance;
      return Status::Ok;
    default:
      return Status::BadArgument;
  }
}

// Values are stored without range checks; a stream format outside 1, 2, 4 and 8 is only refused
// later, when Configure maps it to a container.
DrvStatus CEncoderChipType0::SetParameter(uint32_t id, uint32_t size, const uint32_t* in) {
  if (!initialised_) return Status::NotInitialised;
  if (size == 0 || in == nullptr) return Status::NullPointer;
  if (size != 4) return Status::BadArgument;
  uint32_t* field = nullptr;
  switch (id) {
    // Accepted and ignored; GetParameter always reports 1 and 2 for these.
    case kEncoderParamFixed2:
    case kEncoderParamFixed3:
      break;
    case kEncoderParamStreamFormats:
      field = &streamFormat_;
      break;
    case kEncoderParamBitRateMode:
      field = &bitRateMode_;
      break;
    case kEncoderParamVideoBitRate:
      field = &videoBitRate_;
      break;
    case kEncoderParamPeakVideoBitRate:
      field = &peakBitRate_;
      break;
    case kEncoderParamPictureSize:
      field = &pictureSizeRequest_;
      break;
    case kEncoderParamPrefilter:
      field = &prefilterRequest_;
      break;
    case kEncoderParamAudioBitRate:
      field = &audioBitRate_;
      break;
    case kEncoderParamGopLength:
      field = &gopLengthOverride_;
      break;
    case kEncoderParamSwitch151:
      field = &switch151_;
      break;
    case kEncoderParamAnchorDistance:
      field = &anchorDistanceOverride_;
      break;
    default:
      return Status::BadArgument;
  }
  if (field != nullptr) *field = *in;
  Derive();
  return Status::Ok;
}

// Stored only; nothing in this driver reads these values.
DrvStatus CEncoderChipType0::SetInputParameters(uint32_t a, uint32_t b) {
  inputA_ = a;
  inputB_ = b;
  return Status::Ok;
}

// A changed kind is just recorded. Repeated notification of kind 32 while encoding asks the
// watchdog for a restart.
DrvStatus CEncoderChipType0::NotifyTunerLocked(uint32_t kind) {
  if (kind != tunerKind_) {
    tunerKind_ = kind;
  } else if (tunerKind_ == 32 && state_ == kEncoderEncoding) {
    restartRequest_ = 1;
  }
  return Status::Ok;
}

DrvStatus CEncoderChipType0::SetVideoSystem(uint32_t standard) {
  videoSystem_ = standard;
  Derive();
  return Status::Ok;
}

DrvStatus CEncoderChipType0::GetStatusWord(uint16_t* out) {
  if (out == nullptr) return Status::NullPointer;
  return ReadStatus(out);
}

// The record is left untouched, so its result byte count stays as the caller set it.
DrvStatus CEncoderChipType0::ProcessBuffer(EncoderBufferRecord*) {
  return Status::Ok;  // the chip delivers a finished stream
}

// ---------------------------------------------------------------------------
// State changes.

DrvStatus CEncoderChipType0::SetState(uint32_t state) {
  if (!initialised_) return Status::NotInitialised;
  switch (state) {
    case kEncoderStopped1:
    case kEncoderStopped2:
    case kEncoderStopped16:
    case kEncoderStopped64: {
      // Power goes off both before and after the reset; the requested state is stored even when
      // the reset fails, and the failure is returned.
      state_ = kEncoderTransition;
      Power(false);
      DeleteTimer();
      // Only kEncoderStopped16 clears the error count.
      if (state == kEncoderStopped16) errorCount_ = 0;
      DrvStatus result = SendCommand(kCmdReset, true);
      Power(false);
      state_ = state;
      return result;
    }
    case kEncoderIdle:
      state_ = kEncoderTransition;
      Power(true);
      DeleteTimer();
      errorCount_ = 0;
      state_ = kEncoderIdle;
      return Status::Ok;
    // On a failure in Configure or start, state_ stays kEncoderTransition and the pins stay on.
    case kEncoderEncoding: {
      state_ = kEncoderTransition;
      Power(true);
      errorCount_ = 0;
      if (DrvStatus s = Configure(); s != Status::Ok) return s;
      if (DrvStatus s = SendCommand(kCmdStart, true); s != Status::Ok) return s;
      tickCount_ = 0;
      // timer_ exists here only because Configure created it.
      if (timer_ != nullptr) timer_->Start(kWatchdogMs, 1, this);
      state_ = kEncoderEncoding;
      return Status::Ok;
    }
    default:
      DeleteTimer();
      return Status::BadArgument;
  }
}

// The write error code is chosen by the caller, while a failed status read or a rejected bit
// always gives SystemFailure.
DrvStatus CEncoderChipType0::Step(const uint8_t* bytes, uint32_t length, DrvStatus writeFailure) {
  if (Write(bytes, length) != Status::Ok) return writeFailure;
  uint16_t status = 0;
  if (ReadStatus(&status) != Status::Ok || (status & kStatusRejected)) return Status::SystemFailure;
  return Status::Ok;
}

// Only versions 86 and 87 are patched. Each block becomes one memory write of 1 + 4 + 4 × count
// bytes; the ten-word block fills the 45-byte buffer exactly.
DrvStatus CEncoderChipType0::Patch() {
  if (version_ == 0) {
    if (DrvStatus s = ReadVersion(); s != Status::Ok) return s;
  }
  if (version_ != 86 && version_ != 87) return Status::Ok;
  for (const PatchBlock& block : kPatch) {
    uint8_t bytes[1 + 4 + 4 * 10];
    uint32_t n = 0;
    bytes[n++] = kCmdMemoryWrite;
    for (int shift = 24; shift >= 0; shift -= 8) bytes[n++] = uint8_t(block.address >> shift);
    for (uint32_t w = 0; w < block.count; ++w)
      for (int shift = 24; shift >= 0; shift -= 8) bytes[n++] = uint8_t(block.words[w] >> shift);
    if (Step(bytes, n) != Status::Ok) return Status::SystemFailure;
  }
  return Status::Ok;
}

// The timer is recreated on every start. Program-stream runs arm the one-time table check.
DrvStatus CEncoderChipType0::Configure() {
  DeleteTimer();
  timer_ = os_ != nullptr ? os_->CreateTimer() : nullptr;
  if (timer_ == nullptr) return Status::NoTransferMemory;
  if (streamFormat_ == 1) tableCheckArmed_ = 1;
  const Derived& d = derived_;
  const uint32_t f = streamFormat_;
  // Two-byte rate fields: a rate beyond them is sent as the largest value.
  auto rate = [](uint32_t kbits) { return kbits > kRateFieldMax ? kRateFieldMax : kbits; };
  auto step = [&](std::initializer_list<uint8_t> bytes, DrvStatus writeFailure = Status::SystemFailure) {
    return Step(bytes.begin(), uint32_t(bytes.size()), writeFailure);
  };
// Returns the first failing step's status, so later commands are not sent after a refusal.
#define STEP(...)                                                      \
  do {                                                                 \
    if (DrvStatus s_ = step(__VA_ARGS__); s_ != Status::Ok) return s_; \
  } while (0)
  // Only the first two steps report a write failure as I2cWriteFailure; the rest use the
  // SystemFailure default.
  STEP({0x40, uint8_t(d.systemGroup == 0 ? 1 : 0)}, Status::I2cWriteFailure);
  STEP({0x08, 1}, Status::I2cWriteFailure);
  STEP({0x30, 3});
  STEP({0x31, 0});
  STEP({0x32, 2});
  STEP({0x33, 0});
  Sleep(50);
  // The patch goes in after the first six steps and the 50 ms pause, before the remaining
  // configuration.
  if (Patch() != Status::Ok) return Status::SystemFailure;
  STEP({0x34, 50});
  // Picture size 1 is sent as 3, 2 as 1, 4 as 2, and 8 as 0.
  static constexpr uint8_t kSizeCode[9] = {0, 3, 1, 0, 2, 0, 0, 0, 0};
  STEP({0x41, d.pictureSize <= 8 ? kSizeCode[d.pictureSize] : uint8_t(0)});
  STEP({0x42, 0});
  STEP({0x43, 0});
  STEP({0x44, 0, 0});
  STEP({0x45, 0, 0});
  STEP({0x46, uint8_t(f == 4 ? 0 : 2)});
  // Tap values are only sent for a nonzero level; averages under 1501 kbit/s get the other pair of
  // last two taps.
  if (d.prefilterLevel != 0) {
    bool low = d.avgVideoRate < 1501;
    STEP({kCmdPrefilterTaps, 0x33, 0x20, uint8_t(low ? 0x30 : 0x16), uint8_t(low ? 0x3F : 0x0D)});
    STEP({0x52, 0x0A, 0x0F, 0x14});
  }
  STEP({kCmdPrefilterMode, uint8_t(d.prefilterLevel)});
  STEP({0x70, uint8_t(f == 4 ? 1 : 0)});
  STEP({0x71, uint8_t(bitRateMode_ == 1 ? 1 : 0)});
  STEP({0x72, d.anchorDistance, d.gopLength});
  STEP({kCmdNoiseStep, d.value77, 15});
  STEP({0x78, 20});
  {
    uint8_t matrices[1 + sizeof kMatrices];
    matrices[0] = kCmdMatrices;
    std::memcpy(matrices + 1, kMatrices, sizeof kMatrices);
    if (DrvStatus s = Step(matrices, sizeof matrices); s != Status::Ok) return s;
  }
  STEP({0x7B, uint8_t(switch151_ != 0)});
  STEP({0x7C, uint8_t(d.pictureSize == 8)});
  STEP({0x7D, 0});
  // The average-rate field is sent only in the variable modes; constant rate sends the maximum
  // alone.
  if (bitRateMode_ != 1) STEP({0x80, Hi(rate(d.avgVideoRate)), Lo(rate(d.avgVideoRate))});
  STEP({0x81, Hi(rate(d.maxVideoRate)), Lo(rate(d.maxVideoRate))});
  if (bitRateMode_ != 1) {
    STEP({0x82, d.value82});
    STEP({0x83, d.value83});
  }
  STEP({0x84, 0x5A});
  STEP({0x90, uint8_t(f == 8)});
  STEP({0x91, 0});
  STEP({0x92, 1});
  STEP({0x93, 0});
  // 256,000 bit/s is sent as 0 and any other audio rate as 1.
  STEP({0x94, uint8_t(audioBitRate_ != 256'000)});
  STEP({0x95, uint8_t(audioBitRate_ != 256'000)});
  STEP({0x96, 0});
  STEP({0xA4, 0});
  uint8_t container;
  // A format outside 1, 2, 4 and 8 stops configuration here with SystemFailure.
  switch (f) {
    case 1:
      container = 4;
      break;
    case 2:
      container = 5;
      break;
    case 4:
      container = 1;
      break;
    case 8:
      container = 0;
      break;
    default:
      return Status::SystemFailure;
  }
  STEP({0xB0, container});
  STEP({0xB1, Hi(rate(d.totalRate)), Lo(rate(d.totalRate))});
  STEP({0xB2, 0, 0});
  if (f == 1) {
    STEP({0xB3, 0xE0});
    STEP({0xB4, 0xC0});
  }
  STEP({0xB5, 0});
  STEP({0xB6, 2});
  if (f == 2) {
    STEP({0xC0, 0x01, 0x00});
    STEP({0xC1, 0x01, 0x03});
  }
  for (const StreamTable& table : kStreamTables) {
    uint8_t bytes[2 + 64];
    bytes[0] = kCmdStreamTable;
    bytes[1] = table.number;
    std::memcpy(bytes + 2, table.bytes, table.length);
    if (DrvStatus s = Step(bytes, 2u + table.length); s != Status::Ok) return s;
  }
  if (f == 2) {
    STEP({0xC3, uint8_t(bitRateMode_ == 1 ? 0 : 2)});
    STEP({0xC4, 0x01, 0x04});
  }
  STEP({kCmdPower, kPowerOn});
#undef STEP
  // Sent without a status check; only a failed write fails the configuration.
  if (configByte0_ != 0 && version_ >= 87 && f != 2) {
    uint8_t bytes[3] = {0xF6, 0x00, 0x20};
    if (Write(bytes, 3) != Status::Ok) return Status::SystemFailure;
  }
  return Status::Ok;
}

// ---------------------------------------------------------------------------
// Watchdog.

DrvStatus CEncoderChipType0::CheckStreamTables() {
  // Runs only while the chip reads as encoding. Versions other than 86 and 87 pass at once. The
  // area is written with 0xFF and read back, and any other byte read back fails the check.
  uint32_t chip = 0;
  if (ReadChipState(&chip) != Status::Ok || chip != kChipEncoding) return Status::SystemFailure;
  if (version_ == 0) {
    if (DrvStatus s = ReadVersion(); s != Status::Ok) return s;
  }
  const uint8_t* area = version_ == 86 ? kTableArea86 : version_ == 87 ? kTableArea87 : nullptr;
  if (area == nullptr) return Status::Ok;
  uint8_t write[9] = {kCmdMemoryWrite, area[0], area[1], area[2], area[3], 0xFF, 0xFF, 0xFF, 0xFF};
  if (Write(write, sizeof write) != Status::Ok) return Status::I2cWriteFailure;
  uint8_t read[5] = {kCmdMemoryRead, area[0], area[1], area[2], area[3]};
  uint8_t back[4] = {};
  if (bus_->WriteRead(address_, read, sizeof read, back, 4) != Status::Ok) return Status::I2cReadFailure;
  for (uint8_t b : back)
    if (b != 0xFF) return Status::SystemFailure;
  return Status::Ok;
}

// One tick, in priority order: a pending restart resends setup and starts the chip; a restart
// request stops it; then status faults and errors are handled; last come the table check and
// pre-filter adaptation. A restart therefore takes two ticks, stopping on one and starting on the
// next.
void CEncoderChipType0::OnTimer() {
  if (timer_ == nullptr || bus_ == nullptr) return;
  ++tickCount_;
  // tickCount_ goes back to 0 on start and on each restart, so elapsed counts from the last one.
  uint32_t elapsed = tickCount_ * kWatchdogMs;

  if (restartPending_) {
    uint8_t matrices[1 + sizeof kMatrices];
    matrices[0] = kCmdMatrices;
    std::memcpy(matrices + 1, kMatrices, sizeof kMatrices);
    Write(matrices, sizeof matrices);
    uint8_t system[2] = {0x40, uint8_t(derived_.systemGroup == 0 ? 1 : 0)};
    uint8_t x42[2] = {0x42, 0};
    // When either write fails, restartPending_ stays set and the next tick tries again.
    if (Write(system, 2) != Status::Ok || Write(x42, 2) != Status::Ok) return;
    uint8_t x46[2] = {0x46, uint8_t(streamFormat_ == 4 ? 0 : 2)};
    Write(x46, 2);
    SendCommand(kCmdStart, false);
    restartPending_ = restartRequest_ = errorCount_ = tickCount_ = 0;
    if (streamFormat_ == 1) tableCheckArmed_ = 1;
    return;
  }
  if (restartRequest_) {
    // A request arriving too soon after the last start is dropped, not deferred.
    if (elapsed > kRestartAfterLockMs) {
      SendCommand(kCmdStop, false);
      restartPending_ = 1;
      errorCount_ = 0;
    }
    restartRequest_ = 0;
    return;
  }
  // A failed read leaves the word 0: the tick goes on as with a clean one.
  uint16_t status = 0;
  ReadStatus(&status);
  if (status & (kStatusStall | kStatusOverflow)) {
    restartPending_ = 1;
    SendCommand(kCmdStop, false);
    return;
  }
  if (status & kStatusError) {
    // Errors are counted only on version 86, a tuner kind other than 16, and after
    // kErrorCountAfterMs. The fifth counted error in a row stops the chip for a restart.
    if (version_ == 86 && tunerKind_ != 16 && elapsed > kErrorCountAfterMs) ++errorCount_;
    if (errorCount_ > 4) {
      SendCommand(kCmdStop, false);
      restartPending_ = 1;
      return;
    }
  } else {
    errorCount_ = 0;
  }
  // Retried on each tick until it passes once.
  if (tableCheckArmed_ && elapsed > kTableCheckAfterMs && CheckStreamTables() == Status::Ok)
    tableCheckArmed_ = 0;
  if (streamFormat_ != 4 && prefilterRequest_ == 3 && tunerKind_ != 16) AdaptPrefilter();
}

// Three reads of the noise byte (low 7 bits) are averaged with the old level: old 0 and samples of
// 20, 20, 20 give (0 + 60) / 4 = 15. A rise is capped at 25 per tick and a fall at 5, so old 40
// with samples of 0 gives 10, raised to 35.
void CEncoderChipType0::AdaptPrefilter() {
  uint32_t sum = 0;
  for (int i = 0; i < 3; ++i) {
    uint8_t bytes[4] = {};
    if (bus_->WriteRead(address_, kNoiseRead, sizeof kNoiseRead, bytes, 4) != Status::Ok) return;
    sum += bytes[3] & 0x7F;
  }
  uint32_t level = (noiseLevel_ + sum) / 4;
  // An unchanged level skips all writes, including the noise step.
  if (level == noiseLevel_) return;
  if (level > noiseLevel_ + 25) level = noiseLevel_ + 25;
  if (level + 5 < noiseLevel_) level = noiseLevel_ - 5;
  if (derived_.pictureSize == 8) SetHorizontalFilter(level);
  auto medium = [&] {
    uint8_t taps[5] = {kCmdPrefilterTaps, 0x30, 0x20, 0x16, 0x0D};
    uint8_t mode[2] = {kCmdPrefilterMode, 1};
    Write(taps, sizeof taps);
    Write(mode, sizeof mode);
  };
  // Hysteresis over off (0), medium (1) and strong (2): medium is entered at 15 and left under 9;
  // strong is entered at 25 from off or 27 from medium, and left under 23.
  switch (noiseState_) {
    case 0:
      if (level >= 25) {
        SetStrongFilter(level);
        noiseState_ = 2;
      } else if (level >= 15) {
        medium();
        noiseState_ = 1;
      }
      break;
    case 1:
      if (level < 9) {
        uint8_t mode[2] = {kCmdPrefilterMode, 0};
        Write(mode, sizeof mode);
        noiseState_ = 0;
      } else if (level >= 27) {
        SetStrongFilter(level);
        noiseState_ = 2;
      }
      break;
    case 2:
      if (level < 23) {
        medium();
        noiseState_ = 1;
      } else {
        SetStrongFilter(level);
      }
      break;
    default:
      noiseState_ = 0;
      break;
  }
  // Step is level / 5, capped at 10, so level 37 sends 7; it is written only when it changes.
  if (version_ > 86) {
    uint32_t step = level / 5 > 10 ? 10 : level / 5;
    if (step != lastNoiseStep_) {
      lastNoiseStep_ = step;
      uint8_t bytes[3] = {kCmdNoiseStep, uint8_t(step), 0x0F};
      Write(bytes, sizeof bytes);
    }
  }
  noiseLevel_ = level;
}

namespace {
// Maps noise level to a percentage: under 25 gives 0, 25 gives (75 − 72) / 2 = 1, 40 gives 24, and
// 91 or more reaches the cap of 100.
uint32_t FilterStrength(uint32_t level) {
  if (level < 25) return 0;
  uint32_t strength = (level * 3 - 72) / 2;
  return strength > 100 ? 100 : strength;
}
}  // namespace

// Only called when the picture size is 8. At strength 50 the scaled taps are 34, 15, −1, −5, −2,
// 0, 1, which sum to 42, so entry 0 is 172. Each tap goes out as 10-bit two's complement in two
// bytes, so −1 becomes 0x03, 0xFF.
void CEncoderChipType0::SetHorizontalFilter(uint32_t level) {
  uint32_t strength = FilterStrength(level);
  // Horizontal and strong strengths are tracked separately, so each filter is rewritten only when
  // its own strength changes.
  if (strength == horizontalFilterStrength_) return;
  horizontalFilterStrength_ = strength;
  uint8_t off[2] = {kCmdHorizontalFilter, 0};
  if (strength == 0) {
    Write(off, sizeof off);
    return;
  }
  int32_t taps[8];
  int32_t sum = 0;
  for (int i = 1; i < 8; ++i) {
    taps[i] = kHorizontalTaps[i] * int32_t(strength) / 100;
    sum += taps[i];
  }
  taps[0] = 256 - 2 * sum;
  uint8_t count[2] = {kCmdHorizontalTapCount, 8};
  uint8_t coefficients[1 + 16];
  coefficients[0] = kCmdHorizontalTaps;
  for (int i = 0; i < 8; ++i) {
    uint32_t v = uint32_t(taps[i]) & 0x3FF;
    coefficients[1 + 2 * i] = uint8_t(v >> 8);
    coefficients[2 + 2 * i] = uint8_t(v);
  }
  uint8_t on[2] = {kCmdHorizontalFilter, 1};
  // The filter is switched off while the count and coefficients are loaded; if any write fails it
  // stays off.
  if (Write(off, sizeof off) != Status::Ok || Write(count, sizeof count) != Status::Ok ||
      Write(coefficients, sizeof coefficients) != Status::Ok) {
    return;
  }
  Write(on, sizeof on);
}

// Each tap is v × strength × 2 / 3, capped at 63, and the last tap is fixed at 1. Strength 24
// gives 63 (64 capped), 48 and 32.
void CEncoderChipType0::SetStrongFilter(uint32_t level) {
  uint32_t strength = FilterStrength(level);
  if (strength == strongFilterStrength_) return;
  strongFilterStrength_ = strength;
  auto scaled = [&](uint32_t v) {
    uint32_t r = v * strength * 2 / 3;
    return uint8_t(r > 63 ? 63 : r);
  };
  uint8_t taps[5] = {kCmdPrefilterTaps, scaled(4), scaled(3), scaled(2), 1};
  uint8_t mode[2] = {kCmdPrefilterMode, 2};
  Write(taps, sizeof taps);
  Write(mode, sizeof mode);
}
