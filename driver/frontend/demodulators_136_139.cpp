/*
 * Drives two I2C DVB-T demodulator chips through a shared base that holds the bus, an owned delay
 * object, the chip address and three configuration bytes. Every register access goes through
 * WriteRegisters, which sends the register and its data bytes in one transfer, or through
 * ReadRegister, which writes the register byte and reads one byte back. The 136 chip is programmed
 * by SetBandwidth. That call remembers the bandwidth, so a repeat writes nothing until Initialize
 * or ForgetBandwidth clears it. The 139 chip is programmed once by Initialize and reports
 * presence, lock and strength from a single status byte.
 */
#include "driver/frontend/demodulators_136_139.h"

#include "driver/os/os_services.h"

namespace {

constexpr DrvStatus kTransferFailed = 9;  // 139: a read status below this counts as read

}  // namespace

// A null descriptor leaves the address at 0 and a null config leaves the configuration bytes at
// zero. Without OS services no delay object is made, and then 136's SetBandwidth and 139's
// Initialize and GetSignal refuse to run.
CDvbtDemodulatorBase::CDvbtDemodulatorBase(const TunerDescriptor* descriptor, const uint8_t* config,
                                           II2cBus* bus, IGpio* gpio, COsServices* os, COsRegistry* registry)
    : bus_(bus), gpio_(gpio), os_(os), registry_(registry) {
  if (descriptor != nullptr) address_ = descriptor->thirdAddress;
  if (config != nullptr) {
    for (int i = 0; i < 3; ++i) config_[i] = config[i];
  }
  if (os_ != nullptr) delay_ = os_->CreateDelay();
}

// Only the delay object is owned and deleted here; the bus, GPIO, OS services and registry are
// borrowed, so they are just cleared.
CDvbtDemodulatorBase::~CDvbtDemodulatorBase() {
  delete delay_;
  delay_ = nullptr;
  bus_ = nullptr;
  gpio_ = nullptr;
  os_ = nullptr;
  registry_ = nullptr;
}

// Copies at most eight bytes (the register plus seven data bytes) into a stack buffer. A longer
// list answers BadArgument before anything reaches the bus, so a truncated write is never sent.
// The bus status is returned unchanged.
DrvStatus CDvbtDemodulatorBase::WriteRegisters(std::initializer_list<uint8_t> regAndData) {
  if (bus_ == nullptr) return Status::NullPointer;
  uint8_t bytes[8];
  uint32_t n = 0;
  for (uint8_t b : regAndData) {
    if (n == sizeof bytes) return Status::BadArgument;
    bytes[n++] = b;
  }
  return bus_->Write(address_, bytes, n);
}

// One combined transfer: the register byte is written, then one byte is read into value.
DrvStatus CDvbtDemodulatorBase::ReadRegister(uint8_t reg, uint8_t* value) {
  if (bus_ == nullptr || value == nullptr) return Status::NullPointer;
  return bus_->WriteRead(address_, &reg, 1, value, 1);
}

// ---------------------------------------------------------------------------

CDemodulator136::CDemodulator136(const TunerDescriptor* descriptor, const uint8_t* config, II2cBus* bus,
                                 IGpio* gpio, COsServices* os, COsRegistry* registry)
    : CDvbtDemodulatorBase(descriptor, config, bus, gpio, os, registry) {}

// Only clears the remembered bandwidth and writes no register, so the chip is programmed on the
// next SetBandwidth.
DrvStatus CDemodulator136::Initialize() {
  ForgetBandwidth();
  return Status::Ok;
}

DrvStatus CDemodulator136::EnableOutput(uint32_t enable) {
  return SetPower(enable);
}

DrvStatus CDemodulator136::StartAcquisition() {
  return WriteRegisters({kStart, 0x01});
}

// The order of checks matters. A missing bus, GPIO or delay answers NoTransferMemory first. A
// request equal to the remembered bandwidth then returns Ok with nothing written, so 0 after
// Initialize also answers Ok. Only after that is the 6 to 8 range enforced.
DrvStatus CDemodulator136::SetBandwidth(uint32_t mhz) {
  if (bus_ == nullptr || gpio_ == nullptr || delay_ == nullptr) return Status::NoTransferMemory;
  if (mhz == bandwidth_) return Status::Ok;
  if (mhz < 6 || mhz > 8) return Status::BadArgument;
  const bool six = mhz == 6;
  // 6 MHz selects row 0, 7 MHz row 1 and 8 MHz row 2 of each per-bandwidth table below.
  const uint32_t i = mhz - 6;  // row of the per-bandwidth bytes

  WriteRegisters({0x55, 0x80});
  // Only this write's status becomes the answer; every other write in the sequence is sent
  // regardless and its status discarded.
  DrvStatus answer = WriteRegisters({0x50, 0x0B, 0x44, 0x46, 0x15, 0x0F});
  // Together with the 10 ms sleep below, the set-up waits 11 ms in all.
  delay_->Sleep(1);
  WriteRegisters({0x55, 0x80});
  delay_->Sleep(10);

  static constexpr uint8_t kRate[3] = {0x9C, 0x86, 0x75};
  WriteRegisters({0xEA, 0x01});
  WriteRegisters({0xEA, 0x00});
  WriteRegisters({0x5C, kRate[i]});
  WriteRegisters({0x9C, 0xA1});
  // Only 6 MHz gets the 0x64 write and the fourteen 0x9A filter-pair writes; 7 and 8 MHz go
  // straight to the common block.
  if (six) {
    // The 6 MHz filter set.
    static constexpr uint8_t kFilter6[14][2] = {
        {0xB4, 0x04}, {0xCD, 0x19}, {0x87, 0x22}, {0xBD, 0x3D}, {0x19, 0x4A}, {0x09, 0x53}, {0xC1, 0x6B},
        {0x5C, 0x7A}, {0x8B, 0x83}, {0x37, 0x9B}, {0x6E, 0xAA}, {0xDF, 0xB3}, {0x34, 0xC0}, {0x51, 0xD0}};
    WriteRegisters({0x64, 0x3C});
    for (const auto& pair : kFilter6) WriteRegisters({0x9A, pair[0], pair[1]});
  }

  WriteRegisters({0x8E, 0x00});
  WriteRegisters({0x90, 0x00, 0xFF, 0xFF, 0x00, 0xFF});
  WriteRegisters({0x58, 0x00});
  WriteRegisters({0x95, 0x3F});
  WriteRegisters({0x96, 0x3F});
  WriteRegisters({0x5A, 0x4C});
  WriteRegisters({0x56, uint8_t(six ? 0x31 : 0x2B)});
  WriteRegisters({0x5F, 0x12});
  WriteRegisters({0x5E, 0x40});

  static constexpr uint8_t kTiming[3][3] = {{0x34, 0x4D, 0xEC}, {0x35, 0x5A, 0xE9}, {0x36, 0x67, 0xE5}};
  static constexpr uint8_t kCc[3] = {0xDD, 0x73, 0x73};
  // For 6 MHz this is the second write to 0x64 in the sequence, now with three per-bandwidth
  // bytes.
  WriteRegisters({0x64, kTiming[i][0], kTiming[i][1], kTiming[i][2]});
  WriteRegisters({0xCC, kCc[i]});

  static constexpr uint8_t kOffset[3][2] = {{0x12, 0x77}, {0x15, 0x97}, {0x18, 0x6E}};
  WriteRegisters({0x6C, kOffset[i][0], kOffset[i][1]});
  WriteRegisters({0x7C, 0x28});
  WriteRegisters({0x61, 0x0F});
  WriteRegisters({kStart, 0x01});

  // A failed set-up keeps the previous bandwidth, so a retry with the same value programs the chip
  // again instead of returning early.
  if (answer == Status::Ok) bandwidth_ = mhz;
  return answer;
}

// Zeroes the output before the read, so a failed read leaves 0 and returns the read's status.
DrvStatus CDemodulator136::GetLock(uint32_t* locked) {
  if (locked == nullptr) return Status::NullPointer;
  *locked = 0;
  uint8_t status = 0;
  if (DrvStatus s = ReadRegister(kLockStatus, &status); s != Status::Ok) return s;
  *locked = (status & kLockBits) == kLockBits ? 1 : 0;
  return Status::Ok;
}

DrvStatus CDemodulator136::GetOffsetCode(uint8_t* code) {
  (void)code;
  return Status::Ok;
}

// Piecewise linear in integer arithmetic. Constellation 3 gives 0 and any figure above 182 gives
// 100. For example, 64-QAM at 155 gives 80 * 27 / 54 + 20 = 60, and QPSK at 47 and at 48 both give
// 20.
uint32_t CDemodulator136::QualityOf(uint32_t constellation, uint32_t b) {
  if (constellation > 2) return 0;
  if (b > 182) return 100;
  switch (constellation) {
    case 0:
      return b <= 47 ? 20 * b / 47 : 80 * (b - 48) / 134 + 20;
    case 1:
      // The low formula runs up to 92 although the high one is based at 80: 92 gives 20 * 92 / 79
      // = 23, while 93 gives 80 * 13 / 102 + 20 = 30.
      return b <= 92 ? 20 * b / 79 : 80 * (b - 80) / 102 + 20;
    default:
      // 119..127 lie between the two ranges; the low formula carries on
      // there (18 to 20).
      return b <= 127 ? 20 * b / 127 : 80 * (b - 128) / 54 + 20;
  }
}

// Reads the constellation register before the SNR register; if either read fails, its status is
// returned and percent is left untouched.
DrvStatus CDemodulator136::Quality(uint32_t* percent) {
  uint8_t constellation = 0, snr = 0;
  if (DrvStatus s = ReadRegister(kConstellation, &constellation); s != Status::Ok) return s;
  if (DrvStatus s = ReadRegister(kSnr, &snr); s != Status::Ok) return s;
  *percent = QualityOf((constellation >> 5) & 3, snr);
  return Status::Ok;
}

// Presence and lock both come from the lock bits, and strength and quality both come from the
// SNR-based quality, so each pair gives the same number. An unknown query answers WrongState
// without touching out, even when out is null.
DrvStatus CDemodulator136::GetSignal(uint32_t flag, uint32_t which, uint32_t* out) {
  (void)flag;
  switch (which) {
    case kSignalPresent:
    case kSignalLocked:
      return GetLock(out);
    case kSignalStrength:
    case kSignalQuality:
      // Null is answered here, before any register is read.
      if (out == nullptr) return Status::NullPointer;
      return Quality(out);
    default:
      return Status::WrongState;
  }
}

DrvStatus CDemodulator136::GetBandwidth(uint32_t* mhz) {
  if (mhz == nullptr) return Status::NullPointer;
  *mhz = bandwidth_;
  return Status::Ok;
}

// A null request answers NullPointer, any other request WrongState, and nothing is written to the
// chip.
DrvStatus CDemodulator136::SetTransmissionParameters(const DvbtTuneRequest* request) {
  return request != nullptr ? Status::WrongState : Status::NullPointer;
}

// Answers NotSupported for any id when out is given, without writing to it.
DrvStatus CDemodulator136::GetDemodInfo(uint32_t id, uint32_t* out) {
  (void)id;
  return out != nullptr ? Status::NotSupported : Status::NullPointer;
}

// ---------------------------------------------------------------------------

CDemodulator139::CDemodulator139(const TunerDescriptor* descriptor, const uint8_t* config, II2cBus* bus,
                                 IGpio* gpio, COsServices* os, COsRegistry* registry)
    : CDvbtDemodulatorBase(descriptor, config, bus, gpio, os, registry) {}

// A missing delay object answers NullPointer before any write. Otherwise all nine writes are sent
// and only the last one's status is returned.
DrvStatus CDemodulator139::Initialize() {
  if (delay_ == nullptr) return Status::NullPointer;
  WriteRegisters({0x01, 0xD0});
  WriteRegisters({0x16, 0x09});
  WriteRegisters({0x31, 0x0F, 0xC3});
  WriteRegisters({0x38, 0x00, 0x0F});
  WriteRegisters({0x34, 0x0F});
  WriteRegisters({0x20, 0x00});
  WriteRegisters({0x22, 0x80});
  WriteRegisters({0x23, 0x38});
  return WriteRegisters({0xEF, 0x01});
}

DrvStatus CDemodulator139::EnableOutput(uint32_t enable) {
  return SetPower(enable);
}

DrvStatus CDemodulator139::StartAcquisition() {
  return WriteRegisters({kStart, kStartValue});
}

// Answers Ok and leaves locked untouched; this chip's lock is read through GetSignal.
DrvStatus CDemodulator139::GetLock(uint32_t* locked) {
  (void)locked;
  return Status::Ok;
}

DrvStatus CDemodulator139::GetOffsetCode(uint8_t* code) {
  (void)code;
  return Status::Ok;
}

// Readings up to 48 count as full strength; above that, strength falls linearly to 0 at 255. For
// example, 49 gives 100 * 206 / 207 = 99 and 160 gives 100 * 95 / 207 = 45.
uint32_t CDemodulator139::StrengthOf(uint8_t reading) {
  return reading <= kFullStrength ? 100 : 100 * (255u - reading) / 207;
}

DrvStatus CDemodulator139::GetSignal(uint32_t flag, uint32_t which, uint32_t* out) {
  (void)flag;
  // Both checks come before the read, so a null out or a missing delay answers NullPointer with no
  // bus traffic.
  if (out == nullptr || delay_ == nullptr) return Status::NullPointer;
  uint8_t reading = 0;
  DrvStatus s = ReadRegister(kStatus, &reading);
  // A status at or above kTransferFailed returns with out untouched. A lower status falls through,
  // and each case writes its value and returns that same status.
  if (s >= kTransferFailed) return s;
  // An unknown query is judged only after the read, answering WrongState with out untouched.
  switch (which) {
    case kSignalPresent:
      *out = (reading & kNoSignal) ? 0 : 1;
      return s;
    // Locked needs both bit 3 and bit 1 clear, so 0x02 is present but not locked and 0x0A is
    // neither.
    case kSignalLocked:
      *out = (reading & (kNoSignal | kNotLocked)) ? 0 : 1;
      return s;
    case kSignalStrength:
      *out = StrengthOf(reading);
      return s;
    case kSignalQuality:
      // The status byte gives the chip's level; no quality is measured.
      *out = 0;
      return s;
    default:
      return Status::WrongState;
  }
}

// Answers Ok without writing mhz, as this object keeps no bandwidth.
DrvStatus CDemodulator139::GetBandwidth(uint32_t* mhz) {
  (void)mhz;
  return Status::Ok;
}

DrvStatus CDemodulator139::SetTransmissionParameters(const DvbtTuneRequest* request) {
  return request != nullptr ? Status::WrongState : Status::NullPointer;
}

DrvStatus CDemodulator139::GetDemodInfo(uint32_t id, uint32_t* out) {
  (void)id;
  return out != nullptr ? Status::NotSupported : Status::NullPointer;
}
