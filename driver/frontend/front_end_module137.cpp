/*
 * Runs a DVB-S front end through the ZL1031x driver, which reaches the chips through the register,
 * pass-through and notify callbacks here. The constructor gives the driver's context the bus, the
 * spin lock, the delay and the addresses, then Initialize resets the chips, pulses the LNB pins
 * and creates and starts the driver instance. Tune copies a DVB-S request; Plan turns it into LNB
 * words, a frequency in MHz and a symbol rate; and TuneDvbs sends DiSEqC or tone commands,
 * acquires and polls for lock. The resolved request is kept and replayed when SetPowerState
 * returns to D0. Status answers come from locked_ and a strength register.
 */
#include "driver/frontend/front_end_module137.h"

#include <cstring>

#include "driver/frontend/zl1031x_placeholder_data.h"
#include "driver/os/debug_print.h"
#include "driver/os/os_services.h"

namespace {

const DebugModuleCell kModule{"Module137"};

// The driver's register callbacks: reads in one transfer; the DiSEqC FIFO
// takes its bytes in one write, every other register one byte per transfer.
uint32_t ReadRegisters(Zl1031xInstance* in, uint8_t reg, uint8_t* data, uint32_t length) {
  // Returns 1 only if the register byte is written and length bytes are read back in one transfer;
  // otherwise 0.
  return in->bus->WriteRead(in->demodAddress, &reg, 1, data, length) == Status::Ok ? 1 : 0;
}

uint32_t WriteRegisters(Zl1031xInstance* in, uint8_t reg, const uint8_t* data, uint32_t length) {
  if (reg == zl1031x::kDiseqcFifo) {
    // An over-long FIFO message returns 0 with nothing written; the buffer fits the register byte
    // plus the maximum.
    if (length > zl1031x::kDiseqcMaxBytes) return 0;
    uint8_t buffer[1 + zl1031x::kDiseqcMaxBytes];
    buffer[0] = reg;
    std::memcpy(buffer + 1, data, length);
    return in->bus->Write(in->demodAddress, buffer, length + 1) == Status::Ok ? 1 : 0;
  }
  for (uint32_t i = 0; i < length; ++i) {
    // For example, reg 0x10 with three bytes writes (0x10,d0), (0x11,d1), (0x12,d2). The first
    // failure returns 0, with the bytes before it already written.
    uint8_t pair[2] = {uint8_t(reg + i), data[i]};
    if (in->bus->Write(in->demodAddress, pair, 2) != Status::Ok) return 0;
  }
  return 1;
}

// Opens the demodulator's repeater, makes the tuner transfer and closes the
// repeater again, each whatever the one before it did; 1 only when all three
// went through.
uint32_t TunerPassThrough(Zl1031xInstance* in, uint8_t tunerAddress, uint8_t* data, int32_t length) {
  const zl1031x_placeholder::RepeaterControl& repeater = zl1031x_placeholder::kRepeater;
  uint8_t open[2] = {repeater.reg, repeater.open};
  uint8_t close[2] = {repeater.reg, repeater.close};
  DrvStatus opened = in->bus->Write(in->demodAddress, open, 2);
  // The sign of length picks the direction: -4 reads 4 bytes from the tuner with no register byte
  // written first.
  DrvStatus transfer = length >= 0 ? in->bus->Write(tunerAddress, data, uint32_t(length))
                                   : in->bus->WriteRead(tunerAddress, nullptr, 0, data, uint32_t(-length));
  DrvStatus closed = in->bus->Write(in->demodAddress, close, 2);
  return opened == Status::Ok && transfer == Status::Ok && closed == Status::Ok ? 1 : 0;
}

// Every notification is accepted, with its arguments ignored.
uint32_t Notify(Zl1031xInstance*, uint32_t) {
  return 1;
}

bool IsPin(uint8_t pin) {
  // The GPIO control word has one bit per pin, so 32 and above (127 or 255 as well) are not pins.
  return pin < 32;
}

}  // namespace

CFrontEndModule137::CFrontEndModule137(const TunerDescriptor* descriptor, II2cBus* bus, COsServices* os,
                                       IGpio* gpio)
    : bus_(bus), gpio_(gpio), os_(os) {
  if (descriptor != nullptr) {
    tunerAddress_ = descriptor->tunerAddress;
    demodAddress_ = descriptor->thirdAddress;
  }
  if (os_ != nullptr) {
    delay_ = os_->CreateDelay();
    spinLock_ = os_->CreateSpinLock();
  }
  // The context is filled even when some members are null; the check below decides whether the
  // module works.
  context_ = new Zl1031xContext();
  if (context_ != nullptr) {
    context_->bus = bus_;
    context_->spinLock = spinLock_;
    context_->delay = delay_;
    context_->tunerAddress = tunerAddress_;
    context_->demodAddress = demodAddress_;
  }
  // Returns with initialised_ 0, so Tune and the caps queries answer NotInitialised. SetPowerState
  // can still call Initialize.
  if (bus_ == nullptr || gpio_ == nullptr || os_ == nullptr || delay_ == nullptr || spinLock_ == nullptr ||
      context_ == nullptr)
    return;
  caps_ = kCaps;
  initialised_ = 1;
  // All ones means no kind tuned or requested yet.
  tunedKind_ = requestedKind_ = 0xFFFFFFFF;
  if (descriptor != nullptr && descriptor->config != nullptr && descriptor->configLength > 8) {
    lnbSelectPin_ = descriptor->config[6] & 0x7F;
    lnbEnablePin_ = descriptor->config[8] & 0x7F;
  }
  uint32_t mask = 0;
  if (IsPin(lnbSelectPin_)) mask |= 1u << lnbSelectPin_;
  if (IsPin(lnbEnablePin_)) mask |= 1u << lnbEnablePin_;
  gpio_->WriteControlMasked(mask, 0);
  Initialize();
}

CFrontEndModule137::~CFrontEndModule137() {
  Zl1031xDestroy(context_);
  delete context_;
  delete spinLock_;
  delete delay_;
}

void CFrontEndModule137::WritePin(uint8_t pin, uint8_t level) {
  if (IsPin(pin)) gpio_->WritePin(pin, level);
}

DrvStatus CFrontEndModule137::Initialize() {
  if (gpio_ == nullptr || delay_ == nullptr || bus_ == nullptr || context_ == nullptr) return Status::Ok;
  // Reset is driven high, low for kResetSettleMs, then high again.
  gpio_->WritePin(kResetPin, 1);
  gpio_->WritePin(kResetPin, 0);
  delay_->Sleep(kResetSettleMs);
  gpio_->WritePin(kResetPin, 1);

  uint8_t first[2] = {0x00, 0x00};
  // The second board write is made only if the first was acknowledged.
  if (bus_->Write(kBoardDevice, first, 2) == Status::Ok) {
    uint8_t second[2] = {0x01, 0xCC};
    bus_->Write(kBoardDevice, second, 2);
  }

  // The LNB supply is turned off, then the select pin is pulsed low and high, with a settle after
  // each.
  WritePin(lnbEnablePin_, 0);
  delay_->Sleep(kResetSettleMs);
  WritePin(lnbSelectPin_, 0);
  delay_->Sleep(kResetSettleMs);
  WritePin(lnbSelectPin_, 1);
  delay_->Sleep(kResetSettleMs);

  // A return to D0 makes the driver afresh; Zl1031xCreate releases the
  // instance of the previous power-up first.
  if (Zl1031xCreate(context_, DriverConfig(demodAddress_)) == nullptr) return Status::Ok;
  Zl1031xSetLnb(context_, kStartLnbWords);
  Zl1031xRunCycles(context_, 1);
  Zl1031xPost(context_, zl1031x::kRequestStart);
  return Status::Ok;
}

// D0 starts the chips again even on a module whose construction stopped
// (Initialize itself needs GPIO, delay, bus and context).
DrvStatus CFrontEndModule137::SetPowerState(uint32_t state, int32_t) {
  if (state == 0) {
    Initialize();
    // Replays the request kept by TuneDvbs, so the chips return to the last DVB-S channel.
    if (requestedKind_ == kFrontEndDvbs) TuneDvbs(lastRequest_);
  }
  // Cleared for every state, the D0 replay included; the requester is not looked at.
  tunedKind_ = 0xFFFFFFFF;
  return Status::Ok;
}

Zl1031xConfig CFrontEndModule137::DriverConfig(uint8_t demodAddress) {
  return Zl1031xConfig{demodAddress, 0, kOptions, ReadRegisters, WriteRegisters, TunerPassThrough, Notify};
}

// An input at or below kLBandTopKhz is taken as an IF and becomes RF: b - IF when b is at most
// kInvertingOscillatorKhz, b + IF otherwise. Oscillators and the switch go to the LNB words in
// MHz, truncated.
CFrontEndModule137::TunePlan CFrontEndModule137::Plan(const DvbsTuneRequest& r) {
  TunePlan p{};
  const uint32_t a = r.highBandOscillatorKhz, b = r.lowBandOscillatorKhz, sw = r.lnbSwitchKhz;
  uint32_t rf = r.frequencyKhz;
  if (rf <= kLBandTopKhz) rf = b <= kInvertingOscillatorKhz ? b - rf : b + rf;
  p.rfKhz = rf;
  p.tone = rf > kHighBandKhz ? 1 : 0;
  if (rf > kHighBandKhz && sw != 0 && sw != 0xFFFFFFFF) {
    p.lnbWords[0] = uint16_t(a / 1000);
    p.lnbWords[1] = uint16_t(b / 1000);
    p.lnbWords[2] = uint16_t(sw / 1000);
    // In this branch the tone follows the LNB switch frequency rather than kHighBandKhz.
    p.tone = sw < rf ? 1 : 0;
  } else {
    // Only one oscillator word. For example, a = 10,600,000, b = 9,750,000 and rf = 11,000,000
    // give 10600, since b < rf.
    p.lnbWords[0] = uint16_t((b < rf ? a : b) / 1000);
  }
  p.lnbWords[3] = 10;
  uint32_t mhz = rf / 1000;
  // The MHz value must lie between kMinTuneMhz and lnbWords[0] + kTuneSpanMhz; outside that,
  // kFallbackMhz is tuned.
  if (mhz < kMinTuneMhz || mhz > uint32_t(p.lnbWords[0]) + kTuneSpanMhz) mhz = kFallbackMhz;
  p.frequencyMhz = uint16_t(mhz);
  uint16_t sr = uint16_t(r.symbolRateKsps);
  // The symbol rate is cut to 16 bits and then range-checked; an out-of-range rate becomes
  // kMinSymbolRate.
  p.symbolRate = sr < kMinSymbolRate || sr > kMaxSymbolRate ? uint16_t(kMinSymbolRate) : sr;
  p.tuneFlags = r.polarisation == 1 ? 0x08 : 0;
  return p;
}

bool CFrontEndModule137::SendDiseqc(const uint8_t* bytes, uint32_t length) {
  for (uint32_t attempt = 0; attempt < kDiseqcAttempts; ++attempt) {
    if (Zl1031xSendDiseqcMessage(context_, bytes, length) != 0) return true;
  }
  // The result is not checked by TuneDvbs, so tuning goes on without the message.
  DebugPrint(&kModule, DBG_ERROR,
             "Error: DiSEqC transmitter busy for %u attempts; message of %u bytes dropped", kDiseqcAttempts,
             length);
  return false;
}

// Works on its own copy: the caller's request stays as it was, and the copy
// kept for the next power-up carries the RF the IF became.
void CFrontEndModule137::TuneDvbs(DvbsTuneRequest request) {
  TunePlan plan = Plan(request);
  request.frequencyKhz = plan.rfKhz;
  uint32_t tone = plan.tone;
  const uint32_t word = request.rangeWord;
  // The top four bits of rangeWord pick a command. 0xE sends the word as four DiSEqC bytes, high
  // byte first (0xE0112233 sends E0 11 22 33). 1 sets the tone from bit 0. 2 sends a tone burst
  // from bits 0 to 1. Any other value sends nothing.
  switch (word >> 28) {
    case 0xE: {
      uint8_t bytes[4] = {uint8_t(word >> 24), uint8_t(word >> 16), uint8_t(word >> 8), uint8_t(word)};
      SendDiseqc(bytes, 4);
      break;
    }
    case 1:
      // Overrides the tone Plan chose.
      tone = word & 1;
      break;
    case 2:
      Zl1031xSendToneBurst(context_, word & 3);
      break;
    default:
      break;
  }
  Zl1031xSetLnb(context_, plan.lnbWords);
  Zl1031xRunCycles(context_, 4);
  Zl1031xSetTone(context_, tone);
  uint16_t state = Zl1031xState(context_);
  // Acquisition is started only when the driver state lies between unlocked and failed.
  if (state >= zl1031x::kStateUnlocked && state <= zl1031x::kStateFailed) {
    Zl1031xAcquire(context_, plan.frequencyMhz, plan.symbolRate, plan.tuneFlags);
    Zl1031xRunCycles(context_, 1);
  }
  locked_ = 0;
  for (uint32_t cycle = 0; cycle < kLockWaitCycles; ++cycle) {
    Zl1031xRunCycles(context_, 1);
    if (Zl1031xGetParameter(context_, 1003) == zl1031x::kLockClassLocked) {
      // A lock seen only on the last cycle leaves locked_ at 0.
      if (cycle + 1 < kLockWaitCycles) locked_ = 1;
      break;
    }
  }
  // Stored with the RF resolved, so a replay does not convert the IF a second time.
  lastRequest_ = request;
}

DrvStatus CFrontEndModule137::Tune(const void* request, uint32_t size, uint32_t kind) {
  if (!initialised_ || request == nullptr) return Status::NotInitialised;
  switch (kind) {
    case kFrontEndAtsc:
    case kFrontEndDvbt:
    case kFrontEndDvbc:
    case kFrontEndFm:
    case kFrontEndAnalogTv:
      return Status::NotSupported;
    case kFrontEndDvbs: {
      if (size < sizeof(DvbsTuneRequest)) return Status::BadArgument;
      DvbsTuneRequest copy;
      std::memcpy(&copy, request, sizeof copy);
      TuneDvbs(copy);
      // Ok whether or not lock was found; GetStatus reports lock.
      tunedKind_ = requestedKind_ = kFrontEndDvbs;
      return Status::Ok;
    }
    default:
      return Status::Ok;
  }
}

int32_t CFrontEndModule137::StrengthOf(uint32_t levelWord) {
  int32_t v = int32_t(levelWord & 0x7FFF);
  // Signed: a reading at or beyond the zero point is no signal (0), not the
  // wrap of an unsigned difference.
  int32_t strength = ((kStrengthZero - v) / kStrengthStep - 2) * 100 / 12;
  return strength < 0 ? 0 : strength;
}

DrvStatus CFrontEndModule137::ReadStrength(int32_t* out) {
  uint8_t reg = kStrengthRegister;
  uint8_t b[2] = {};
  *out = 0;
  // A failed read returns the bus status with *out left at 0.
  if (DrvStatus s = bus_->WriteRead(kStrengthAddress, &reg, 1, b, 2); s != Status::Ok) return s;
  int32_t strength = StrengthOf(uint32_t(b[0]) << 8 | b[1]);
  // A zero reading clears locked_, so the next presence query reports no lock.
  locked_ = strength != 0;
  *out = strength;
  return Status::Ok;
}

DrvStatus CFrontEndModule137::GetStatus(uint32_t which, uint32_t kind, int32_t* out) {
  // Other kinds answer Ok with out untouched.
  if (kind != kFrontEndDvbs) return Status::Ok;
  if (out == nullptr) return Status::NullPointer;
  switch (which) {
    case kSignalPresent:
    case kSignalLocked:
      *out = locked_;
      return Status::Ok;
    case kSignalStrength:
      if (!locked_ || bus_ == nullptr) {
        *out = 0;
        return Status::Ok;
      }
      return ReadStrength(out);
    case kSignalQuality:
      *out = locked_ ? 100 : 20;
      return Status::Ok;
    default:
      return Status::WrongState;
  }
}

DrvStatus CFrontEndModule137::GetModeCaps(uint32_t, uint32_t, TunerModeCaps*) {
  // No mode caps are given even after initialisation.
  return initialised_ ? Status::NotSupported : Status::NotInitialised;
}

DrvStatus CFrontEndModule137::GetDemodInfo(uint32_t, void*, uint32_t) {
  return initialised_ ? Status::NotSupported : Status::NotInitialised;
}
