/*
 * Drives a DVB-T demodulator at one bus address and keeps shadow copies of its registers
 * (r01_-r03_ for acquisition, r07_ for configuration, r3b_ and the GPIO bytes), which later writes
 * build on. The constructor reads registry settings and calls Initialize. Initialize pulses reset,
 * powers up, boots the DSP (version check, chunked download from the firmware store, status
 * polling) and writes the start-up register list. A tune is SetParameters followed by Acquire,
 * which polls sync and then VBER quality. GetStatus and GetDemodInfo turn VBER, AGC and found TPS
 * bytes into lock, strength, quality and BDA values. SetI2cGate counts nested opens, and the
 * destructor can flash the firmware into a boot EEPROM behind that gate.
 */
#include "driver/frontend/tda10046.h"

#include <cstring>

#include "driver/frontend/chip_settings.h"
#include "driver/frontend/firmware_store.h"
#include "driver/frontend/vber_quality_table.h"
#include "driver/os/debug_print.h"
#include "driver/os/os_services.h"

namespace {

const DebugModuleCell kModule{"Tda10046"};

// The same threshold is used in ReadVersion and SetBandwidth. There, any status numerically below
// it counts as a delivered write, not only Status::Ok.
constexpr DrvStatus kTransferFailed = 9;  // transfer statuses from here on fail a download
// One transfer holds the register byte and up to 23 data bytes, so WriteRegisters refuses longer
// counts.
constexpr uint32_t kMaxTransfer = 24;

// Bandwidth registers 0x31..0x35 per bandwidth (6, 7, 8 MHz): 0x31 := V >> 4,
// 0x32 := (V & 0x0F) << 2 | W >> 24, then W bits 16-23, 8-15, 0-7.
struct BandwidthRow {
  uint32_t mhz;
  uint32_t w;
  uint32_t v;
};
// For 8 MHz, V 0x540 and W 0x030C30C3 give the bytes 0x54, 0x03, 0x0C, 0x30 and 0xC3. W's top byte
// is at most 3, so it fits the two low bits of 0x32 beside V's low nibble.
constexpr BandwidthRow kBandwidths[] = {
    {6, 0x02492492, 0x700},
    {7, 0x02AAAAAB, 0x600},
    {8, 0x030C30C3, 0x540},
};

// Used only when the IF word follows the bandwidth. Any bandwidth other than 6 or 7 takes the 8
// MHz word, which depends on the IF code.
uint16_t IfTableWord(uint32_t mhz, uint32_t ifCode) {
  switch (mhz) {
    case 6:
      return 0x0AAB;
    case 7:
      return 0x0C00;
    default:
      return ifCode == 8 ? 0x0CAB : 0x0D55;
  }
}

// Strength tables: key and percentage.
struct StrengthRow {
  uint8_t key;
  uint8_t percent;
};
// Keys fall row by row, and StrengthPercent takes the first key not above the IF AGC value. For
// example, 170 lands on 168, giving 80 percent; anything below 96 leaves 0.
constexpr StrengthRow kAgcIfRows[] = {{188, 100}, {185, 95}, {180, 90}, {174, 85}, {168, 80},
                                      {162, 75},  {155, 70}, {152, 65}, {147, 60}, {141, 55},
                                      {134, 50},  {127, 45}, {117, 40}, {96, 35}};
// Keys rise, and the first key not below the RF AGC value wins. For example, 20 lands on 28,
// giving 20 percent; above 57 nothing matches and the percentage stays 0.
constexpr StrengthRow kAgcRfRows[] = {{10, 30}, {19, 25}, {28, 20}, {37, 15}, {45, 10}, {51, 5}, {57, 0}};

// BDA values from the chip's TPS fields.
constexpr uint32_t kModulationOf[] = {20, 1, 3, 0};
// Indexed by the three-bit code-rate field, the inverse of CodeRateBits.
constexpr uint32_t kCodeRateOf[] = {1, 2, 3, 6, 8};
// The guard field plus one, the inverse of SetParameters' guardInterval - 1.
constexpr uint32_t kGuardOf[] = {1, 2, 3, 4};

// An unknown rate gives field 0 and clears *known, which SetParameters turns into bit 0 of r01_.
uint8_t CodeRateBits(uint32_t bda, bool* known) {
  *known = true;
  switch (bda) {
    case 1:
      return 0;
    case 2:
      return 1;
    case 3:
      return 2;
    case 6:
      return 3;
    case 8:
      return 4;
    default:
      *known = false;
      return 0;
  }
}

}  // namespace

CTda10046::CTda10046(const TunerDescriptor* descriptor, const Tda10046Config* config, II2cBus* bus,
                     IGpio* gpio, COsServices* os, COsRegistry* registry, FirmwareStore* firmware)
    : bus_(bus), gpio_(gpio), os_(os), registry_(registry), firmware_(firmware) {
  // Without bus, GPIO or OS services delay_ stays null, Initialize never runs, and every method
  // that checks delay_ returns NullPointer.
  if (bus_ == nullptr || gpio_ == nullptr || os_ == nullptr) return;
  delay_ = os_->CreateDelay();
  if (delay_ == nullptr) return;
  if (descriptor != nullptr) address_ = descriptor->thirdAddress;
  if (config != nullptr) config_ = *config;
  switch (config_.variant) {
    case 0:
      ifWord_ = config_.ifCode == 5 ? 0xE055 : config_.ifCode == 7 ? 0xE071 : 0x0D55;
      break;
    case 1:
      // Only IF codes 3, 8 and 5 change the IF word and the second PLL byte. Other codes keep the
      // initial values.
      if (config_.ifCode == 3 || config_.ifCode == 8) {
        ifWord_ = 0x0D55;
        pll_[1] = 3;
      } else if (config_.ifCode == 5) {
        ifWord_ = 0xE055;
        pll_[1] = 3;
      }
      break;
    default:
      break;
  }
  ReadChipSetting(registry_, "TDA10046_ENABLE_ZAP_MODE", &zapMode_, 0, true);
  ReadChipSetting(registry_, "TDA10046_FLASH_EEPROM", &flashEeprom_, 0, true);
  ReadChipSetting(registry_, "TDA10046_EEPROM_PRESENT", &eepromPresent_, 1, true);
  ReadChipSetting(registry_, "TDA10046_EEPROM_AUTOUPDATE", &eepromAutoUpdate_, 1, true);
  // The lock level is a byte: only the value's low byte counts.
  uint32_t lockLevel = 5;
  ReadChipSetting(registry_, "TDA10046_LOCK_LEVEL", &lockLevel, 5, true);
  lockLevel_ = uint8_t(lockLevel);
  // Initialize's status is not kept.
  Initialize();
}

CTda10046::~CTda10046() {
  // Only a running DSP with flashing requested writes the EEPROM. Afterwards the flag is cleared
  // and the EEPROM is marked present whatever the flash returned, and both are stored for the next
  // start's settings read.
  if (dspRunning_ && flashEeprom_ != 0) {
    SetPower(1);
    if (DrvStatus s = FlashBootEeprom(); s != Status::Ok)
      DebugPrint(&kModule, DBG_WARNING, "Warning: boot EEPROM not flashed (status %u)", unsigned(s));
    flashEeprom_ = 0;
    eepromPresent_ = 1;
    if (registry_ != nullptr) {
      registry_->WriteDword("TDA10046_FLASH_EEPROM", flashEeprom_, "Parameters");
      registry_->WriteDword("TDA10046_EEPROM_PRESENT", eepromPresent_, "Parameters");
    }
  }
  delete delay_;
  delay_ = nullptr;
  bus_ = nullptr;
  gpio_ = nullptr;
  os_ = nullptr;
  registry_ = nullptr;
}

DrvStatus CTda10046::WriteRegisters(uint8_t first, const uint8_t* data, uint32_t count) {
  if (bus_ == nullptr) return Status::NullPointer;
  if (count == 0 || count + 1 > kMaxTransfer) return Status::BadArgument;
  uint8_t buffer[kMaxTransfer];
  buffer[0] = first;
  std::memcpy(buffer + 1, data, count);
  return bus_->Write(address_, buffer, count + 1);
}

DrvStatus CTda10046::ReadRegisters(uint8_t first, uint8_t* data, uint32_t count) {
  if (bus_ == nullptr) return Status::NullPointer;
  DrvStatus s = bus_->WriteRead(address_, &first, 1, data, count);
  if (s != Status::Ok) return s;
  for (uint32_t i = 0; i < count; ++i) {
    // Any byte landing on a found-TPS register refreshes r04_ or r05_, so a read spanning them
    // keeps those shadows current.
    if (first + i == kTpsFound1) r04_ = data[i];
    if (first + i == kTpsFound2) r05_ = data[i];
  }
  return Status::Ok;
}

DrvStatus CTda10046::Initialize() {
  if (delay_ == nullptr) return Status::NullPointer;
  // The pin goes low, high, low, high with 10 ms gaps and a final 15 ms. A pin number of 32 or
  // more gives an empty mask.
  if (config_.resetPulse == 1 && gpio_ != nullptr) {
    uint8_t pin = config_.resetPin;
    gpio_->WriteControlMasked(pin < 32 ? 1u << pin : 0, 0);
    gpio_->WritePin(pin, 0);
    delay_->Sleep(10);
    gpio_->WritePin(pin, 1);
    delay_->Sleep(10);
    gpio_->WritePin(pin, 0);
    delay_->Sleep(10);
    gpio_->WritePin(pin, 1);
    delay_->Sleep(15);
  }
  // Power and DSP boot must succeed before the register list is written, and either failure ends
  // initialisation with its status.
  if (DrvStatus s = SetPower(1); s != Status::Ok) return s;
  if (DrvStatus s = BootDsp(); s != Status::Ok) return s;

  r3c_ = 0x29;
  r3d_ = (config_.reg3dHigh & 1) ? 0x66 : 0x06;
  r41_ = 0xCC;
  r3b_ = 0x61;
  const uint8_t copies[] = {r01_, r02_, r03_};
  const uint8_t agc[] = {0x87, 0xC0};
  const uint8_t ifWord[] = {uint8_t(ifWord_ >> 8), uint8_t(ifWord_)};
  struct Step {
    uint8_t reg;
    const uint8_t* data;
    uint32_t count;
    uint8_t value;
  };
  const Step steps[] = {
      {kGpioA, nullptr, 1, r3c_}, {kGpioB, nullptr, 1, r3d_},         {0x01, copies, 3, 0},
      {0x1E, agc, 2, 0},          {0x37, nullptr, 1, 0x34},           {0x16, nullptr, 1, 0x28},
      {0x1B, nullptr, 1, 0x00},   {kGpioC, nullptr, 1, r41_},         {0x43, nullptr, 1, 0x1A},
      {0x48, nullptr, 1, 0xFF},   {0x4A, nullptr, 1, 0xFF},           {kIfWordHigh, ifWord, 2, 0},
      {0x3E, nullptr, 1, 0x72},   {kOutputControl, nullptr, 1, r3b_}, {0x50, nullptr, 1, 0x80},
  };
  // The first failing step aborts with its status, leaving the later registers unwritten.
  for (const Step& step : steps) {
    DrvStatus s =
        step.data != nullptr ? WriteRegisters(step.reg, step.data, step.count) : Write1(step.reg, step.value);
    if (s != Status::Ok) return s;
  }
  // Zeroing bandwidth_ defeats SetBandwidth's same-value shortcut, so the bandwidth held before is
  // written again. A held value other than 6, 7 or 8 writes nothing.
  uint32_t previous = bandwidth_;
  bandwidth_ = 0;
  SetBandwidth(previous);
  // The chip starts with bit 6 up; the copy goes without it, so the next
  // parameter write leaves it to the acquisition to raise again.
  Write1(kAcquisitionControl, uint8_t(r01_ | 0x40));
  r01_ &= uint8_t(~0x40);
  // With enable 0 these set their mask bits, turning both pin groups and both transport outputs
  // off. Their statuses are not checked.
  SetPinGroup12(0);
  SetPinGroup34(0);
  SetTransportOutput(0, 0);
  SetTransportOutput(0, 1);
  return Status::Ok;
}

DrvStatus CTda10046::BootDsp() {
  // Needs the registry as well. The DSP counts as running only when the status bit is set and the
  // version read back equals kFirmwareVersion; otherwise the EEPROM is marked absent and firmware
  // is downloaded.
  if (delay_ == nullptr || registry_ == nullptr) return Status::NullPointer;
  dspRunning_ = 0;
  uint8_t status = 0;
  if (DrvStatus s = Read1(kStatus, &status); s != Status::Ok) return s;
  r06_ = status;
  dspRunning_ = (status & kDspRunning) ? 1 : 0;
  if (dspRunning_) {
    if (ReadVersion() != Status::Ok || version_ != kFirmwareVersion) {
      dspRunning_ = 0;
      eepromPresent_ = 0;
    }
  }
  if (dspRunning_) return Status::Ok;
  // At most two downloads happen, the second only when the first started the DSP but the version
  // still differs. The last download's status is returned.
  DrvStatus s = Download();
  if (dspRunning_) {
    // The version alone decides on a second round; an unanswered read keeps
    // the version read before.
    ReadVersion();
    if (version_ != kFirmwareVersion) s = Download();
  }
  return s;
}

DrvStatus CTda10046::ReadVersion() {
  DrvStatus s = Write1(kDspCommand, kReadVersionCommand);
  // A write status below kTransferFailed still lets the answer be read, and version_ changes only
  // when that read succeeds.
  if (s < kTransferFailed) {
    uint8_t version = 0;
    s = Read1(kDspAnswer, &version);
    if (s == Status::Ok) version_ = version;
  }
  // The setting always gets the version known now (the one read before when
  // the chip did not answer); a version still 0 answers 3.
  if (registry_ != nullptr) registry_->WriteDword("TDA10046_DSP_SW_VERSION", version_, "Parameters");
  return version_ == 0 ? 3 : s;
}

DrvStatus CTda10046::Download() {
  const uint8_t* image = nullptr;
  uint32_t size = 0;
  if (firmware_ == nullptr) return Status::BadData;
  if (DrvStatus s = firmware_->Get(FirmwareId::Tda10046, &image, &size); s != Status::Ok) return s;
  // Every exit after the speed change passes through end, which restores speed 0 and waits 20 ms.
  auto end = [this](DrvStatus status) {
    bus_->SetSpeed(0);
    delay_->Sleep(20);
    return status;
  };
  bus_->SetSpeed(1);
  delay_->Sleep(2);
  r07_ = kHostDownload;
  if (DrvStatus s = Write1(kConfig, r07_); s != Status::Ok) return end(s);
  // The download reset's status is not checked.
  Write1(kDownloadReset, 0x00);
  uint32_t failures = 0;
  uint8_t chunk[1 + kDownloadChunk];
  chunk[0] = kDownloadPort;
  // Each chunk goes behind kDownloadPort, the last one shorter. A status of kTransferFailed or
  // above resends the same chunk. Failures add up over the whole image, so the download ends once
  // they pass kDownloadFailures in total.
  for (uint32_t at = 0; at < size;) {
    uint32_t n = size - at < kDownloadChunk ? size - at : kDownloadChunk;
    std::memcpy(chunk + 1, image + at, n);
    DrvStatus s = bus_->Write(address_, chunk, n + 1);
    if (s >= kTransferFailed) {
      if (++failures > kDownloadFailures) return end(s);
      continue;  // the same chunk again
    }
    at += n;
  }
  // The DSP gets kBootPolls polls 10 ms apart to raise its running bit. If it never does, the
  // result is still Ok and only dspRunning_ stays 0.
  for (uint32_t poll = 0; poll < kBootPolls; ++poll) {
    delay_->Sleep(10);
    uint8_t status = 0;
    if (DrvStatus s = Read1(kStatus, &status); s != Status::Ok) return end(s);
    if (status & kDspRunning) {
      dspRunning_ = 1;
      break;
    }
  }
  return end(Status::Ok);
}

DrvStatus CTda10046::SetPower(uint32_t on) {
  if (delay_ == nullptr) return Status::NullPointer;
  uint8_t config = 0;
  // The configuration byte is read back first, so the standby bit is the only change made to it.
  if (DrvStatus s = Read1(kConfig, &config); s != Status::Ok) return s;
  r07_ = config;
  // Power-up clears standby before the 0x2D, PLL and 0x37 writes, then waits 150 ms. Power-down
  // runs the other way: outputs off first and standby set last.
  if (on) {
    r07_ &= ~kStandbyBit;
    if (DrvStatus s = Write1(kConfig, r07_); s != Status::Ok) return s;
    delay_->Sleep(20);
    if (DrvStatus s = Write1(0x2D, 0xF0); s != Status::Ok) return s;
    if (DrvStatus s = WriteRegisters(0x2F, pll_, 2); s != Status::Ok) return s;
    if (DrvStatus s = Write1(0x37, 0x34); s != Status::Ok) return s;
    delay_->Sleep(150);
    return Status::Ok;
  }
  SetTransportOutput(0, 0);
  SetTransportOutput(0, 1);
  SetPinGroup12(0);
  SetPinGroup34(0);
  if (DrvStatus s = Write1(0x37, 0xF4); s != Status::Ok) return s;
  if (DrvStatus s = Write1(0x2D, 0x70); s != Status::Ok) return s;
  r07_ |= kStandbyBit;
  return Write1(kConfig, r07_);
}

DrvStatus CTda10046::SetI2cGate(uint32_t open, uint32_t speedCode) {
  if (delay_ == nullptr) return Status::NullPointer;
  uint8_t config = 0;
  if (DrvStatus s = Read1(kConfig, &config); s != Status::Ok) return s;
  r07_ = config;
  // Opens nest. Only the first writes the gate bit and the speed into bits 6-7 (50 gives 3, 100
  // gives 2, 200 gives 1, anything else 0). Only the close that brings the count to 0 clears the
  // gate bit, and a close at count 0 changes nothing. Every call that passes the read waits 20 ms.
  if (open) {
    if (gateCount_ == 0) {
      gateCount_ = 1;
      uint8_t speed = speedCode == 50 ? 3 : speedCode == 100 ? 2 : speedCode == 200 ? 1 : 0;
      r07_ = uint8_t((r07_ & 0x3F) | kGateBit | speed << 6);
      if (DrvStatus s = Write1(kConfig, r07_); s != Status::Ok) return s;
    } else {
      ++gateCount_;
    }
  } else if (gateCount_ != 0) {
    if (--gateCount_ == 0) {
      r07_ &= ~kGateBit;
      if (DrvStatus s = Write1(kConfig, r07_); s != Status::Ok) return s;
    }
  }
  delay_->Sleep(20);
  return Status::Ok;
}

DrvStatus CTda10046::SetBandwidth(uint32_t mhz) {
  if (mhz == bandwidth_) return Status::Ok;
  const BandwidthRow* row = nullptr;
  for (const BandwidthRow& r : kBandwidths)
    if (r.mhz == mhz) row = &r;
  // A bandwidth other than 6, 7 or 8 is ignored and Ok is returned.
  if (row == nullptr) return Status::Ok;
  const uint8_t bytes[] = {uint8_t(row->v >> 4), uint8_t((row->v & 0x0F) << 2 | row->w >> 24),
                           uint8_t(row->w >> 16), uint8_t(row->w >> 8), uint8_t(row->w)};
  DrvStatus s = WriteRegisters(kBandwidthFirst, bytes, 5);
  // Without IF tracking, bandwidth_ is recorded only when the block write's status is below
  // kTransferFailed, and Ok is returned either way.
  if (config_.ifFollowsBandwidth == 0) {
    if (s < kTransferFailed) bandwidth_ = mhz;
    return Status::Ok;
  }
  uint16_t word = IfTableWord(mhz, config_.ifCode);
  const uint8_t ifBytes[] = {uint8_t(word >> 8), uint8_t(word)};
  if (DrvStatus w = WriteRegisters(kIfWordHigh, ifBytes, 2); w != Status::Ok) return w;
  bandwidth_ = mhz;
  return Status::Ok;
}

DrvStatus CTda10046::SetParameters(const DvbtTuneRequest* request) {
  if (request == nullptr) return Status::NullPointer;
  // Bits 0-2 of r01_ start clear. Each marks a field the request does not give: bit 0 for
  // modulation or either code rate, bit 1 for guard interval, bit 2 for mode. r02_ holds
  // modulation in bits 0-1, guard minus one in bits 2-3 and mode minus one in bit 4, so guard 4
  // gives 0x0C.
  r01_ &= ~0x07;
  switch (request->modulation) {
    case 1:
      r02_ = (r02_ & ~0x03) | 1;
      break;
    case 3:
      r02_ = (r02_ & ~0x03) | 2;
      break;
    case 20:
      r02_ = (r02_ & ~0x03) | 0;
      break;
    default:
      r01_ |= 0x01;
      break;
  }
  if (request->guardInterval >= 1 && request->guardInterval <= 4) {
    r02_ = uint8_t((r02_ & ~0x0C) | (request->guardInterval - 1) << 2);
  } else {
    r01_ |= 0x02;
  }
  if (request->transmissionMode == 1 || request->transmissionMode == 2) {
    r02_ = uint8_t((r02_ & ~0x10) | (request->transmissionMode - 1) << 4);
  } else {
    r01_ |= 0x04;
  }
  bool known = false;
  uint8_t hp = CodeRateBits(request->innerFecRate, &known);
  r03_ = uint8_t((r03_ & ~0x07) | hp);
  if (!known) r01_ |= 0x01;
  uint8_t lp = CodeRateBits(request->outerFecRate, &known);
  r03_ = uint8_t((r03_ & ~0x38) | lp << 3);
  if (!known) r01_ |= 0x01;

  // The product runs in 64 bits: a multiplier of 1000 and a bandwidth of 8000 give 8'000'000 and
  // pick 8 MHz. A zero bandwidth picks by frequency (7 below 300 MHz, 8 from there). Any other
  // value uses a configured default of 6 to 8 before falling back the same way.
  uint64_t hz = uint64_t(request->frequencyMultiplier) * request->bandwidth;
  uint32_t byFrequency = request->frequency < 300'000'000 ? 7 : 8;
  uint32_t mhz;
  if (hz == 6'000'000 || request->bandwidth == 6) {
    mhz = 6;
  } else if (hz == 7'000'000 || request->bandwidth == 7) {
    mhz = 7;
  } else if (hz == 8'000'000 || request->bandwidth == 8) {
    mhz = 8;
  } else if (request->bandwidth == 0) {
    mhz = byFrequency;
  } else {
    uint32_t d = config_.defaultBandwidthMhz;
    mhz = d == 6 || d == 7 || d == 8 ? d : byFrequency;
  }
  // SetBandwidth's status is not checked, and only the acquisition block write decides the result.
  SetBandwidth(mhz);
  const uint8_t copies[] = {r01_, r02_, r03_};
  return WriteRegisters(kAcquisitionControl, copies, 3);
}

DrvStatus CTda10046::Acquire() {
  if (delay_ == nullptr) return Status::NullPointer;
  // An unreadable chip counts as one whose DSP does not run.
  uint8_t status = 0;
  if (Read1(kStatus, &status) != Status::Ok || !(status & kDspRunning)) return Status::NotInitialised;
  // Zap mode adds a second round. The first round marks all three fields unknown, clears bit 5 and
  // writes 0x7F to the reset register. The second copies the found TPS bytes into the given
  // registers, clears the unknown bits and sets bit 5.
  uint32_t rounds = zapMode_ == 1 ? 2 : 1;
  for (uint32_t round = 0; round < rounds; ++round) {
    if (round == 0) {
      r01_ = uint8_t((r01_ | 0x07) & ~0x20);
      Write1(kAcquisitionReset, 0x7F);
    } else {
      uint8_t found[2];
      if (DrvStatus s = ReadRegisters(kTpsFound1, found, 2); s != Status::Ok) return s;
      uint8_t reset = 0;
      if (DrvStatus s = Read1(kAcquisitionReset, &reset); s != Status::Ok) return s;
      Write1(kAcquisitionReset, reset);
      WriteRegisters(kTpsGiven1, found, 2);
      r01_ = uint8_t((r01_ & ~0x07) | 0x20);
    }
    r01_ |= 0x40;
    Write1(kAcquisitionControl, r01_);
    delay_->Sleep(10);
    uint8_t state = 0;
    if (DrvStatus s = Read1(kSyncState, &state); s != Status::Ok) return s;
    bool locked = false;
    uint32_t polls = 0;
    // Polling ends on lock or once the state reaches kSyncDone. The timeout check comes before the
    // lock check, so a lock seen on the poll past kSyncPolls still returns Timeout. A state
    // already at kSyncDone on the first read leaves locked false.
    while (state < kSyncDone) {
      delay_->Sleep(10);
      if (DrvStatus s = Read1(kStatus, &status); s != Status::Ok) return s;
      locked = (status & kLockBits) == kLockBits;
      if (DrvStatus s = Read1(kSyncState, &state); s != Status::Ok) return s;
      if (++polls > kSyncPolls) return Status::Timeout;
      if (locked) break;
    }
    // Without lock the round skips the quality wait, and Acquire still returns Ok.
    if (!locked) continue;
    delay_->Sleep(100);
    // After lock and 100 ms, quality is polled up to kQualityPolls times, 30 ms apart, until it is
    // nonzero.
    for (uint32_t i = 0; i < kQualityPolls; ++i) {
      uint8_t quality = 0;
      if (DrvStatus s = VberQualityNow(&quality); s != Status::Ok) return s;
      if (quality > 0) break;
      delay_->Sleep(30);
    }
  }
  return Status::Ok;
}

DrvStatus CTda10046::VberQualityNow(uint8_t* quality) {
  // One register at a time, low byte first: 0x26, 0x25, 0x24, then 0x23
  // (read, not used).
  uint8_t low = 0, mid = 0, high = 0, unused = 0;
  if (DrvStatus s = Read1(kVberLow, &low); s != Status::Ok) return s;
  if (DrvStatus s = Read1(kVberMid, &mid); s != Status::Ok) return s;
  if (DrvStatus s = Read1(kVberHigh, &high); s != Status::Ok) return s;
  if (DrvStatus s = Read1(kVberUnused, &unused); s != Status::Ok) return s;
  // The three bytes form a 24-bit value: high 0x01, mid 0x02 and low 0x03 give 0x010203 (66051).
  uint32_t vber = uint32_t(high) << 16 | uint32_t(mid) << 8 | low;
  *quality = VberQuality(vber);
  return Status::Ok;
}

DrvStatus CTda10046::StrengthPercent(uint8_t* percent) {
  uint8_t agcIf = 0, agcRf = 0;
  if (DrvStatus s = Read1(kAgcIf, &agcIf); s != Status::Ok) return s;
  if (DrvStatus s = Read1(kAgcRf, &agcRf); s != Status::Ok) return s;
  *percent = 0;
  // A zero IF AGC value switches to the RF table.
  if (agcIf != 0) {
    for (const StrengthRow& row : kAgcIfRows) {
      if (row.key <= agcIf) {
        *percent = row.percent;
        break;
      }
    }
  } else {
    for (const StrengthRow& row : kAgcRfRows) {
      if (row.key >= agcRf) {
        *percent = row.percent;
        break;
      }
    }
  }
  return Status::Ok;
}

DrvStatus CTda10046::GetStatus(uint32_t which, int32_t* out) {
  if (out == nullptr || delay_ == nullptr) return Status::NullPointer;
  uint8_t quality = 0, percent = 0;
  if (DrvStatus s = VberQualityNow(&quality); s != Status::Ok) return s;
  if (DrvStatus s = StrengthPercent(&percent); s != Status::Ok) return s;
  // Quality below the lock level counts as unlocked and zeroes the percentage, so strength reads
  // kStrengthTop. An unknown which still makes both reads before returning WrongState.
  bool locked = quality >= lockLevel_;
  if (!locked) percent = 0;
  switch (which) {
    case kSignalPresent:
    case kSignalLocked:
      *out = locked ? 1 : 0;
      return Status::Ok;
    case kSignalStrength:
      // The tables give the AGC's gain as a percentage (100 for the weakest
      // signal); the strength is what is left of 80, from -20 up. Nothing
      // locked counts as no gain at all.
      *out = kStrengthTop - int32_t(percent);
      return Status::Ok;
    case kSignalQuality:
      *out = quality;
      return Status::Ok;
    default:
      return Status::WrongState;
  }
}

DrvStatus CTda10046::GetDemodInfo(uint32_t id, uint32_t* out) {
  if (out == nullptr) return Status::NullPointer;
  uint8_t found[2];
  // For found[0] 0x0E, modulation code 2 gives 3, guard field 3 gives 4, and bit 4 clear gives
  // mode 1.
  if (DrvStatus s = ReadRegisters(kTpsFound1, found, 2); s != Status::Ok) return s;
  auto codeRate = [](uint8_t bits) { return bits < 5 ? kCodeRateOf[bits] : 0; };
  switch (id) {
    case kDemodInfoModulation:
      *out = kModulationOf[found[0] & 3];
      return Status::Ok;
    case kDemodInfoHighPriorityCodeRate:
      *out = codeRate(found[1] & 7);
      return Status::Ok;
    case kDemodInfoLowPriorityCodeRate:
      *out = codeRate((found[1] >> 3) & 7);
      return Status::Ok;
    case kDemodInfoGuardInterval:
      *out = kGuardOf[(found[0] >> 2) & 3];
      return Status::Ok;
    case kDemodInfoTransmissionMode:
      *out = (found[0] & 0x10) ? 2 : 1;
      return Status::Ok;
    case 11:
      *out = bandwidth_ == 6 || bandwidth_ == 7 || bandwidth_ == 8 ? bandwidth_ * 1'000'000 : 0;
      return Status::Ok;
    default:
      *out = 0;
      return Status::NotSupported;
  }
}

DrvStatus CTda10046::SetOutputBits(uint8_t mask, uint32_t enable) {
  uint8_t value = 0;
  if (DrvStatus s = Read1(kOutputControl, &value); s != Status::Ok) return s;
  // Enabling clears the mask bits and disabling sets them. The register is read first, so its
  // other bits keep the chip's value.
  r3b_ = enable ? uint8_t(value & ~mask) : uint8_t(value | mask);
  return Write1(kOutputControl, r3b_);
}

DrvStatus CTda10046::SetTransportOutput(uint32_t enable, uint32_t which) {
  return SetOutputBits(which == 0 ? 0x40 : 0x80, enable);
}

DrvStatus CTda10046::SetPinGroup12(uint32_t enable) {
  return SetOutputBits(0x06, enable);
}

DrvStatus CTda10046::SetPinGroup34(uint32_t enable) {
  return SetOutputBits(0x18, enable);
}

DrvStatus CTda10046::SetModeBit4(uint32_t on) {
  r01_ = on ? uint8_t(r01_ | 0x10) : uint8_t(r01_ & ~0x10);
  // Only the TPS read when turning off can fail the call, since the writes are not checked.
  // Turning on sets bit 7 of r02_ and bits 6-7 of r03_; turning off copies those bits from the
  // found bytes.
  Write1(kAcquisitionControl, r01_);
  if (on) {
    r02_ |= 0x80;
    r03_ |= 0xC0;
  } else {
    uint8_t found[2];
    if (DrvStatus s = ReadRegisters(kTpsFound1, found, 2); s != Status::Ok) return s;
    r02_ = uint8_t((r02_ & 0x7F) | (found[0] & 0x80));
    r03_ = uint8_t((r03_ & 0x3F) | (found[1] & 0xC0));
  }
  const uint8_t copies[] = {r02_, r03_};
  WriteRegisters(kTpsGiven1, copies, 2);
  return Status::Ok;
}

DrvStatus CTda10046::SetAgcMode(uint32_t mode) {
  uint8_t value = 0;
  if (DrvStatus s = Read1(kAgcControl, &value); s != Status::Ok) return s;
  // Only the low three bits change, and a mode above 7 is cut to those bits.
  r46_ = uint8_t((value & ~0x07) | (mode & 0x07));
  if (DrvStatus s = Write1(kAgcControl, r46_); s != Status::Ok) return s;
  if (DrvStatus s = Write1(0x49, 0x00); s != Status::Ok) return s;
  return Write1(0x4A, 0xFF);
}

DrvStatus CTda10046::SetTunerAgcLimits(uint32_t minimum, uint32_t maximum) {
  uint8_t value = 0;
  if (DrvStatus s = Read1(kAgcControl, &value); s != Status::Ok) return s;
  // Sets bit 4 and clears bits 3 and 5. The limits are then cut to one byte each.
  r46_ = uint8_t((value | 0x10) & ~0x28);
  if (DrvStatus s = Write1(kAgcControl, r46_); s != Status::Ok) return s;
  if (DrvStatus s = Write1(0x47, uint8_t(minimum)); s != Status::Ok) return s;
  return Write1(0x48, uint8_t(maximum));
}

DrvStatus CTda10046::SetDemodGpio(uint8_t level) {
  uint8_t a = 0, b = 0, c = 0, d = 0;
  if (DrvStatus s = Read1(kGpioA, &a); s != Status::Ok) return s;
  if (DrvStatus s = Read1(kGpioB, &b); s != Status::Ok) return s;
  if (DrvStatus s = Read1(kGpioC, &c); s != Status::Ok) return s;
  if (DrvStatus s = Read1(kGpioD, &d); s != Status::Ok) return s;
  uint32_t index = config_.gpioIndex;
  // All four registers are read before the index check, so a bad index still costs four reads.
  if (index > 3) return Status::NotSupported;
  // Two-bit fields A and C at bits 2i..2i+1, one-bit B at bit i; D only for
  // the first two pins.
  uint32_t pair = 2 * index;
  // For index 2, A and C change bits 4-5, B changes bit 2, and D is written back unchanged.
  r3c_ = uint8_t((a & ~(3u << pair)) | (config_.gpioA & 3u) << pair);
  r3d_ = uint8_t((b & ~(1u << index)) | (config_.gpioB & 1u) << index);
  r41_ = uint8_t((c & ~(3u << pair)) | (config_.gpioC & 3u) << pair);
  r42_ = index < 2 ? uint8_t((d & ~(1u << index)) | (config_.gpioD & 1u) << index) : d;
  if (DrvStatus s = Write1(kGpioA, r3c_); s != Status::Ok) return s;
  if (DrvStatus s = Write1(kGpioC, r41_); s != Status::Ok) return s;
  if (DrvStatus s = Write1(kGpioD, r42_); s != Status::Ok) return s;
  if (DrvStatus s = Write1(kGpioB, r3d_); s != Status::Ok) return s;
  return Write1(kGpioLevel[index], level);
}

DrvStatus CTda10046::RestartFromEeprom(bool* running) {
  *running = false;
  if (delay_ == nullptr) return Status::NullPointer;
  // The first GPIO write's status is not checked. A failed status read during the polls, 100 ms
  // apart, counts as not yet running.
  SetDemodGpio(config_.gpioLevel);
  delay_->Sleep(50);
  r07_ = kBootFromEeprom;
  Write1(kConfig, r07_);
  for (uint32_t poll = 0; poll < kEepromBootPolls; ++poll) {
    delay_->Sleep(100);
    uint8_t status = 0;
    if (Read1(kStatus, &status) == Status::Ok && (status & kDspRunning)) {
      *running = true;
      break;
    }
  }
  dspRunning_ = *running ? 1 : 0;
  // Ends with the opposite level (0xFF when the configured level is 0, else 0), whose status is
  // the result. The boot outcome goes out through *running.
  return SetDemodGpio(config_.gpioLevel == 0 ? 0xFF : 0);
}

DrvStatus CTda10046::WriteBootEeprom(const uint8_t* image, uint32_t size) {
  // The EEPROM form is the header followed by the image; each page write
  // carries its two-byte address, high byte first.
  constexpr uint32_t kHeader = sizeof kBootEepromHeader;
  const uint32_t total = kHeader + size;
  uint8_t page[2 + kBootEepromPage];
  // Page addresses count from the start of the header-plus-image stream, and the last page holds
  // what remains. Each page waits 20 ms after its write, even a failed one, before stopping.
  for (uint32_t at = 0; at < total; at += kBootEepromPage) {
    uint32_t n = total - at < kBootEepromPage ? total - at : kBootEepromPage;
    page[0] = uint8_t(at >> 8);
    page[1] = uint8_t(at);
    for (uint32_t i = 0; i < n; ++i) {
      uint32_t from = at + i;
      page[2 + i] = from < kHeader ? kBootEepromHeader[from] : image[from - kHeader];
    }
    DrvStatus s = bus_->Write(kBootEepromAddress, page, 2 + n);
    delay_->Sleep(20);
    if (s != Status::Ok) return s;
  }
  return Status::Ok;
}

DrvStatus CTda10046::FlashBootEeprom() {
  if (gpio_ == nullptr || delay_ == nullptr) return Status::NullPointer;
  // Starts from the same opposite level that RestartFromEeprom ends with.
  if (DrvStatus s = SetDemodGpio(config_.gpioLevel == 0 ? 0xFF : 0); s != Status::Ok) return s;
  // The probe runs whatever the gate answered: an EEPROM that answers is
  // there.
  DrvStatus first = SetI2cGate(1, 100);
  const uint8_t probeAddress[2] = {0, 0};
  uint8_t probe[3];
  eepromPresent_ = bus_->WriteRead(kBootEepromAddress, probeAddress, 2, probe, 3) == Status::Ok ? 1 : 0;
  // Nothing is written unless the gate opened and the EEPROM answered. Each later step runs only
  // while the earlier ones returned Ok, and the version status counts only when the restart
  // succeeded.
  if (first == Status::Ok && eepromPresent_) {
    const uint8_t* image = nullptr;
    uint32_t size = 0;
    first = firmware_ != nullptr ? firmware_->Get(FirmwareId::Tda10046, &image, &size) : Status::BadData;
    if (first == Status::Ok) first = WriteBootEeprom(image, size);
    if (first == Status::Ok) {
      bool running = false;
      first = RestartFromEeprom(&running);
      if (running) {
        DrvStatus s = ReadVersion();
        if (first == Status::Ok) first = s;
      }
    }
  }
  // The gate is always closed, and the first failure wins over the close status. The speed code
  // matters only on a first open.
  DrvStatus closed = SetI2cGate(0, 400);
  return first != Status::Ok ? first : closed;
}

DrvStatus CTda10046::ReadStatus(uint8_t* out) {
  if (out == nullptr) return Status::NullPointer;
  DrvStatus s = Read1(kStatus, out);
  // A successful read also refreshes r06_.
  if (s == Status::Ok) r06_ = *out;
  return s;
}
