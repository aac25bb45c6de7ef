/*
 * Builds the board's front end from a tuner descriptor's configuration bytes and registry
 * settings, then routes each call to the chip that serves the requested kind. The constructor
 * decodes capabilities, antenna-switch pins, bandwidth, LNA bits and two TDA8275A control pins,
 * then creates the firmware store, the chip lock, an optional TDA10046, an optional analog front
 * end and the TDA8275A that takes both as configuration. Public calls first check ready_ or the
 * tuner's presence and answer NotInitialised without it. Tune and SearchAnalog rewrite the switch
 * pins only when the kind differs from lastKind_, which any nonzero power state resets to -1.
 * Demodulator calls run under a CChipLockGuard on the shared lock.
 */
#include "driver/frontend/front_end_module41.h"

#include <cstring>

#include "driver/adapters/decoder_adapters.h"
#include "driver/frontend/analog_front_end.h"
#include "driver/frontend/chip_lock.h"
#include "driver/frontend/chip_settings.h"
#include "driver/frontend/firmware_store.h"
#include "driver/frontend/fm_status.h"
#include "driver/os/os_services.h"

namespace {

// A TDA8275A control pin from a configuration byte: bits 6-0 the pin (2..29),
// bit 7 its polarity.
bool ControlPin(uint8_t byte, uint8_t* pin, uint32_t* polarity) {
  // Bits 6-0 give the pin and bit 7 the polarity, so 0x9A yields pin 26 with polarity 1. An
  // out-of-range pin leaves polarity untouched.
  uint8_t p = byte & 0x7F;
  if (p < 2 || p > 29) {
    *pin = CFrontEndModule41::kNoPin;
    return false;
  }
  *pin = p;
  *polarity = byte >> 7;
  return true;
}

}  // namespace

CFrontEndModule41::CFrontEndModule41(const TunerDescriptor* descriptor, II2cBus* bus, IGpio* gpio,
                                     COsServices* os, CAudioDecoderAdapter* audio,
                                     CVideoDecoderAdapter* video, COsRegistry* registry,
                                     const tmRegAccessCInterface* decoderRegisters)
    : bus_(bus), gpio_(gpio), os_(os), audio_(audio) {
  // Without these objects ready_ stays 0 and every chip pointer stays null, so later calls answer
  // NotInitialised.
  if (bus_ == nullptr || gpio_ == nullptr || os_ == nullptr || registry == nullptr) return;
  uint32_t force = 0;
  // A nonzero low byte of ForceTunerConfig replaces config[0].
  ReadChipSetting(registry, "ForceTunerConfig", &force, 0, false);
  ReadChipSetting(registry, "FmLockLevel", &fmLockLevel_, kDefaultFmLockLevel, false);
  ReadChipSetting(registry, "IgnoreGPIOSwitch", &ignoreGpioSwitch_, 0, false);

  uint8_t afeVariant = 0;
  bool haveByte3 = false;
  uint8_t byte3 = 28;
  uint8_t byte4Bit4 = 0;
  uint8_t pinA = 26, pinB = 28;
  uint32_t polarityA = 0, polarityB = 0;
  const uint8_t* config = descriptor != nullptr ? descriptor->config : nullptr;
  uint8_t length = descriptor != nullptr ? descriptor->configLength : 0;
  // A length of 0 or 255 means no configuration. The defaults then stand: caps 0x22, control pins
  // 26 and 28 with polarity 0, and no switch pin.
  if (length != 0 && length != 255 && config != nullptr) {
    uint8_t byte0 = (force & 0xFF) != 0 ? uint8_t(force) : config[0];
    caps_ = byte0 & (kFrontEndAnalogTv | kFrontEndFm | kFrontEndDvbt);
    // Bit 7 wins over bit 6, so 0xC0 gives restriction 2.
    restriction_ = (byte0 & 0x80) ? 2 : (byte0 & 0x40) ? 1 : 0;
    if (length > 1) {
      uint8_t byte1 = config[1];
      // Values 32..63 of the low six bits mean no switch pin. With a pin present, bit 7 inverts
      // the default levels: FM high, TV and DVB-T low, idle low.
      switchPin_ = (byte1 & 0x3F) > 31 ? kNoPin : byte1 & 0x3F;
      if (switchPin_ != kNoPin) {
        if (byte1 & 0x80) {
          levelFm_ = 1;
          levelTv_ = 0;
          levelDvbt_ = 0;
          idleLevel_ = 0;
        }
        // Without bit 6 the switch pin keeps the idle level that Initialize writes.
        if (byte1 & 0x40) perModeSwitching_ = 1;
      }
    }
    if (length > 2) {
      uint8_t byte2 = config[2];
      tunerVariant_ = (byte2 >> 2) & 3;
      afeVariant = byte2 & 1;
      // Bit 4 puts the second pin on the switch pin's number, which may be kNoPin, and sets DVB-T
      // high and FM and TV low. This replaces any levels chosen from byte 1.
      if (byte2 & 0x10) {
        secondPinInUse_ = 1;
        levelDvbt_ = 1;
        levelFm_ = 0;
        levelTv_ = 0;
        secondPin_ = switchPin_;
      }
    }
    if (length > 3) {
      haveByte3 = true;
      byte3 = config[3];
    }
    if (length > 4) {
      uint8_t byte4 = config[4];
      // Low nibble 1 or 6 gives 6 MHz, 2 or 7 gives 7, and 8 gives 8. Any other value gives 0.
      switch (byte4 & 0x0F) {
        case 1:
        case 6:
          defaultBandwidth_ = 6;
          break;
        case 2:
        case 7:
          defaultBandwidth_ = 7;
          break;
        case 8:
          defaultBandwidth_ = 8;
          break;
        default:
          defaultBandwidth_ = 0;
          break;
      }
      byte4Bit4 = (byte4 >> 4) & 1;
      if (byte4 & 0x60) lnaBits_ = (byte4 >> 5) & 3;
    }
    // A present but out-of-range byte turns the default pin into kNoPin in the tuner
    // configuration. A valid pin first has its control bit cleared.
    if (length > 5 && ControlPin(config[5], &pinA, &polarityA)) gpio_->WriteControlMasked(1u << pinA, 0);
    if (length > 6 && ControlPin(config[6], &pinB, &polarityB)) gpio_->WriteControlMasked(1u << pinB, 0);
  }
  const bool analog = (caps_ & (kFrontEndAnalogTv | kFrontEndFm)) != 0;
  // Analog capabilities need both decoder adapters. Without them no chip object is made and the
  // module stays unready.
  if (analog && (audio == nullptr || video == nullptr)) return;

  firmware_ = new FirmwareStore(os_, registry);
  lock_ = new CChipLock(os_);
  if (firmware_ == nullptr || lock_ == nullptr || !lock_->Valid()) return;

  // The demodulator exists only with a third address and DVB-T in caps. Otherwise DVB-T status,
  // info and property calls answer NullPointer or NotSupported.
  if (descriptor != nullptr && descriptor->thirdAddress != 0 && (caps_ & kFrontEndDvbt)) {
    demodConfig_ =
        Tda10046Config{1, 8, 1, 1, defaultBandwidth_, 3, 0, 0, byte4Bit4, 3, 1, haveByte3 ? 1u : 0u, byte3};
    tda10046_ = new CTda10046(descriptor, &demodConfig_, bus_, gpio_, os_, registry, firmware_);
    if (tda10046_ == nullptr) return;
  }
  if (analog && decoderRegisters != nullptr) {
    afe_ = new CAnalogFrontEnd(afeVariant, 0, decoderRegisters, os_, audio);
    if (afe_ == nullptr) return;
  }
  // afe_ and tda10046_ may be null here. The fifth field is 1 exactly when there is no analog
  // front end.
  tunerConfig_ = Tda8275aConfig{
      3, 2, afe_, tda10046_, afe_ == nullptr ? 1u : 0u, lnaBits_, pinA, pinB, polarityA, polarityB, 1};
  tda8275a_ = new CTda8275a(descriptor, &tunerConfig_, bus_, gpio_, audio, video, os_, registry, lock_);
  if (tda8275a_ == nullptr) return;
  tda8275a_->SetTunerVariant(tunerVariant_);
  if (afe_ != nullptr) afe_->SetVariant(tunerVariant_);

  // ready_ must be set first, because Initialize answers NotInitialised while it is 0. A failed
  // pin write clears it again.
  ready_ = 1;
  if (Initialize() != Status::Ok) ready_ = 0;
  // This runs even when Initialize failed, since SetPowerState checks only the tuner pointer.
  SetPowerState(0, kPowerRequesterDevice);
}

// The lock and firmware store go last, after every chip that was given them.
CFrontEndModule41::~CFrontEndModule41() {
  delete tda8275a_;
  tda8275a_ = nullptr;
  delete afe_;
  afe_ = nullptr;
  delete tda10046_;
  tda10046_ = nullptr;
  delete lock_;
  delete firmware_;
  lock_ = nullptr;
  firmware_ = nullptr;
}

DrvStatus CFrontEndModule41::Initialize() {
  if (!ready_) return Status::NotInitialised;
  // IgnoreGPIOSwitch skips only the level write. The control bit is still cleared.
  if (switchPin_ != kNoPin) {
    if (gpio_->WriteControlMasked(1u << switchPin_, 0) != Status::Ok) return Status::NotInitialised;
    if (ignoreGpioSwitch_ == 0 && gpio_->WritePin(switchPin_, idleLevel_) != Status::Ok)
      return Status::NotInitialised;
  }
  if (secondPinInUse_ && secondPin_ != kNoPin && gpio_->WriteControlMasked(1u << secondPin_, 0) != Status::Ok)
    return Status::NotInitialised;
  return Status::Ok;
}

uint8_t CFrontEndModule41::LevelOf(uint32_t kind) const {
  // Any kind other than FM or analog TV gets the DVB-T level.
  return kind == kFrontEndFm ? levelFm_ : kind == kFrontEndAnalogTv ? levelTv_ : levelDvbt_;
}

void CFrontEndModule41::SetSwitchPins(uint32_t kind) {
  // Both pins get the same level. The second pin follows the mode whenever it is in use, while the
  // switch pin follows it only with per-mode switching.
  if (perModeSwitching_ && ignoreGpioSwitch_ == 0 && switchPin_ != kNoPin)
    gpio_->WritePin(switchPin_, LevelOf(kind));
  if (secondPinInUse_ && secondPin_ != kNoPin) gpio_->WritePin(secondPin_, LevelOf(kind));
}

DrvStatus CFrontEndModule41::Tune(const void* request, uint32_t size, uint32_t kind) {
  if (!ready_) return Status::NotInitialised;
  // An FM tune sets the audio clock before the kind check. Unknown kinds return Ok without
  // touching pins or lastKind_.
  if (kind == kFrontEndFm && audio_ != nullptr) audio_->SetValue(kAudioClock, 0, 1);
  if (kind != kFrontEndDvbt && kind != kFrontEndFm && kind != kFrontEndAnalogTv) return Status::Ok;
  if (int32_t(kind) != lastKind_) SetSwitchPins(kind);
  DrvStatus s = tda8275a_->Tune(request, size, kind);
  // This is recorded even when the tune failed, so a retry of the same kind writes no pins.
  lastKind_ = int32_t(kind);
  return s;
}

DrvStatus CFrontEndModule41::SearchAnalog(const AnalogSearchRequest* request, uint32_t size, uint32_t kind,
                                          int32_t* out) {
  if (!ready_) return Status::NotInitialised;
  if (kind != kFrontEndAnalogTv) return Status::Ok;
  // The pins and lastKind_ change before the argument checks, so a rejected search still leaves
  // analog TV switched in.
  if (lastKind_ != kFrontEndAnalogTv) SetSwitchPins(kFrontEndAnalogTv);
  lastKind_ = kFrontEndAnalogTv;
  if (tda8275a_ == nullptr || !tda8275a_->Ready() || request == nullptr || out == nullptr)
    return Status::NotInitialised;
  if (size != sizeof(AnalogSearchRequest)) return Status::BadArgument;
  // A failed wait for the tuning thread answers the raw code 37.
  if (tda8275a_->WaitTuningThread() != Status::Ok) return 37;
  // The caller's word doubles as the search's cancel flag.
  DrvStatus s = tda8275a_->SearchAnalog(request, out);
  // Only a successful search records analog TV as the kind to retune.
  if (s == Status::Ok) tda8275a_->RecordRetuneKind(kFrontEndAnalogTv);
  return s;
}

DrvStatus CFrontEndModule41::RestoreDefaultIf(uint32_t kind) {
  if (!ready_) return Status::NotInitialised;
  // For DVB-T and unknown kinds this does nothing and returns Ok.
  if (kind == kFrontEndFm || kind == kFrontEndAnalogTv) tda8275a_->SetAnalogIf(CTda8275a::kDefaultAnalogIfHz);
  return Status::Ok;
}

DrvStatus CFrontEndModule41::SetPowerState(uint32_t state, int32_t requester) {
  if (tda8275a_ == nullptr) return Status::NotInitialised;
  lastRequester_ = requester;
  // Any nonzero state forgets the last kind, so the next Tune rewrites the switch pins.
  if (state != 0) {
    lastKind_ = -1;
    return tda8275a_->SetPowerState(state, requester);
  }
  if (audio_ != nullptr) audio_->SetValue(kAudioClock, 0, 1);
  return tda8275a_->SetPowerState(0, requester);
}

DrvStatus CFrontEndModule41::GetStatus(uint32_t which, uint32_t kind, int32_t* out) {
  if (tda8275a_ == nullptr) return Status::NotInitialised;
  switch (kind) {
    case kFrontEndDvbt: {
      if (tda10046_ == nullptr || out == nullptr) return Status::NullPointer;
      // Only DVB-T status takes the chip lock here.
      CChipLockGuard guard(lock_);
      return tda10046_->GetStatus(which, out);
    }
    case kFrontEndAnalogTv:
      return tda8275a_->GetStatus(which, out);
    case kFrontEndFm:
      // FM status comes from the audio decoder, judged against the FmLockLevel setting.
      return FmStatusThroughAudio(audio_, fmLockLevel_, kFmWindowTda8275a, which, out);
    default:
      return Status::Ok;
  }
}

DrvStatus CFrontEndModule41::GetModeCaps(uint32_t kind, uint32_t size, TunerModeCaps* out) {
  if (!ready_) return Status::NotInitialised;
  if (out == nullptr) return Status::NullPointer;
  // DVB-T and FM answers pass through unchanged. Analog TV answers are adjusted only when size
  // covers the whole struct, even if the tuner call failed.
  if (kind == kFrontEndDvbt || kind == kFrontEndFm) return tda8275a_->GetModeCaps(kind, size, out);
  if (kind != kFrontEndAnalogTv) return Status::Ok;
  DrvStatus s = tda8275a_->GetModeCaps(kind, size, out);
  if (size == sizeof(TunerModeCaps)) {
    out->settlingTimeMs = 150;
    // Restriction 1 masks the American standards out, and restriction 2 replaces the set with
    // them.
    if (restriction_ == 1) out->analogStandards &= kNonAmericanMask;
    if (restriction_ == 2) out->analogStandards = kAmericanStandards;
  }
  return s;
}

DrvStatus CFrontEndModule41::GetDemodInfo(uint32_t id, void* out, uint32_t size) {
  if (!ready_) return Status::NotInitialised;
  if (out == nullptr) return Status::NullPointer;
  switch (id) {
    case kDemodInfoModulation:
    case kDemodInfoHighPriorityCodeRate:
    case kDemodInfoLowPriorityCodeRate:
    case kDemodInfoGuardInterval:
    case kDemodInfoTransmissionMode: {
      if (tda10046_ == nullptr) return Status::NotSupported;
      // The caller's buffer must hold the u32 answer.
      if (size < sizeof(uint32_t)) return Status::BadArgument;
      uint32_t value = 0;
      DrvStatus s;
      {
        // The guard's scope ends before the copy, so the lock is held only for the chip read.
        CChipLockGuard guard(lock_);
        s = tda10046_->GetDemodInfo(id, &value);
      }
      // A failed read leaves the caller's buffer as it was.
      if (s == Status::Ok) std::memcpy(out, &value, sizeof value);
      return s;
    }
    default:
      return Status::NotSupported;
  }
}

DrvStatus CFrontEndModule41::SetProperty(uint32_t id, const void* data, uint32_t size) {
  if (!ready_) return Status::NotInitialised;
  if (data == nullptr) return Status::NullPointer;
  // A short buffer answers NotSupported here, not BadArgument.
  if (id != kFrontEndPropertyTransportOutput || tda10046_ == nullptr || size < sizeof(uint32_t))
    return Status::NotSupported;
  uint32_t enable = 0;
  std::memcpy(&enable, data, sizeof enable);
  CChipLockGuard guard(lock_);
  // The same value goes to outputs 0 and then 1 under one lock hold. Output 1 is written only if
  // output 0 succeeded.
  DrvStatus s = tda10046_->SetTransportOutput(enable, 0);
  if (s == Status::Ok) s = tda10046_->SetTransportOutput(enable, 1);
  return s;
}
