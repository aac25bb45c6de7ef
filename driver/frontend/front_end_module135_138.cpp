/*
 * Drives two board front ends built around a TDA18271 tuner module, with GPIO lines for reset,
 * power and signal routing. Module 135 adds a CDemod3304 for ATSC, and module 138 adds a
 * CAf9013Demod whose firmware is downloaded on each switch into DVB-T; either may add an analog
 * front end for analog TV and FM. The shared base owns the chips, the board pins decoded from the
 * descriptor's configuration bytes and lastKind_, the mode the board is switched to (-1 after
 * standby). Tune switches pins only when the kind differs from lastKind_, forwards the request,
 * then records the kind. SetPowerState replays requestedKind_ at D0 and keeps a two-bit usage
 * mask, entering standby only when both bits are clear.
 */
#include "driver/frontend/front_end_module135_138.h"

#include <cstring>

#include "driver/adapters/decoder_adapters.h"
#include "driver/frontend/af9013.h"
#include "driver/frontend/af9013_demod.h"
#include "driver/frontend/analog_front_end.h"
#include "driver/frontend/chip_settings.h"
#include "driver/frontend/demod3304.h"
#include "driver/frontend/firmware_store.h"
#include "driver/frontend/fm_status.h"
#include "driver/frontend/tda18271.h"
#include "driver/frontend/tda18271_board.h"
#include "driver/os/debug_print.h"
#include "driver/os/os_services.h"

namespace {

const DebugModuleCell kModule{"tvbridge"};

// 255 marks a configuration byte that is absent, and pins or addresses left unset.
constexpr uint8_t kNone = 255;
constexpr uint32_t kPinSettleMs = 55;
constexpr uint32_t kWakeMs = 50;

// The configuration byte `i`, or 255 when the length does not cover it.
uint8_t ByteAt(const TunerDescriptor* d, uint32_t i) {
  // A length of 0 or 255 counts as no configuration; otherwise a byte past the length answers
  // kNone, e.g. length 12 gives 255 for index 16.
  if (d == nullptr || d->config == nullptr || d->configLength == 0 || d->configLength == 255) return kNone;
  return i < d->configLength ? d->config[i] : kNone;
}

bool HasBytes(const TunerDescriptor* d) {
  return d != nullptr && d->config != nullptr && d->configLength != 0 && d->configLength != 255;
}

}  // namespace

// ---------------------------------------------------------------------------
// Shared
// ---------------------------------------------------------------------------
CTda18271PinModule::CTda18271PinModule(II2cBus* bus, IGpio* gpio, COsServices* os,
                                       CAudioDecoderAdapter* audio, uint8_t caps, bool forwardsAtsc,
                                       bool forwardsDvbt)
    : bus_(bus),
      gpio_(gpio),
      os_(os),
      audio_(audio),
      caps_(caps),
      forwardsAtsc_(forwardsAtsc),
      forwardsDvbt_(forwardsDvbt) {}

CTda18271PinModule::~CTda18271PinModule() = default;

// delay_ goes last because the demodulators were constructed with it.
void CTda18271PinModule::DeleteChips() {
  // The tuner first: a C2 tuner's fine-tuning worker drives the analog front
  // end until it stops.
  delete tuner_;
  tuner_ = nullptr;
  delete afe_;
  afe_ = nullptr;
  DeleteDemodulator();
  delete delay_;
  delay_ = nullptr;
}

DrvStatus CTda18271PinModule::Pin(const BoardPin& pin, bool active) {
  // An unconfigured pin touches no GPIO and answers all-ones; most callers ignore the answer.
  if (!pin.Configured()) return 0xFFFFFFFFu;
  // The inactive level is the active level with its low bit flipped, e.g. active 1 gives 0.
  return tda18271board::SetGpioPin(gpio_, pin.pin, active ? pin.active : uint8_t(pin.active ^ 1));
}

void CTda18271PinModule::Sleep(uint32_t ms) {
  if (delay_ != nullptr) delay_->Sleep(ms);
}

void CTda18271PinModule::ResetPinPair() {
  // Both lines must be configured; each is driven low, then 55 ms pass.
  if (!p16_.Configured() || !p17_.Configured()) return;
  tda18271board::SetGpioPin(gpio_, p16_.pin, 0);
  tda18271board::SetGpioPin(gpio_, p17_.pin, 0);
  Sleep(kPinSettleMs);
}

void CTda18271PinModule::WakeTuner() {
  // Only a board left in standby (lastKind_ -1) is woken; the tuner leaves standby only when p3 is
  // configured, but the 50 ms wait happens either way.
  if (lastKind_ != -1 || tuner_ == nullptr) return;
  if (p3_.Configured()) {
    tuner_->LeaveStandby();
    Sleep(kWakeMs);
    tuner_->Initialize();
  }
  Sleep(kWakeMs);
}

DrvStatus CTda18271PinModule::GetModeCaps(uint32_t kind, uint32_t size, TunerModeCaps* out) {
  if (!ready_) return Status::NotInitialised;
  // FM is always forwarded, ATSC and DVB-T only when the module's flag allows; any other kind
  // except analog TV answers Ok without touching out.
  if (kind == kFrontEndFm || (kind == kFrontEndAtsc && forwardsAtsc_) ||
      (kind == kFrontEndDvbt && forwardsDvbt_))
    return tuner_->GetModeCaps(kind, size, out);
  if (kind != kFrontEndAnalogTv) return Status::Ok;
  DrvStatus s = tuner_->GetModeCaps(kind, size, out);
  // Analog TV's settling time is overwritten to 150 ms only when the caller passed a full
  // TunerModeCaps.
  if (size == sizeof(TunerModeCaps) && out != nullptr) out->settlingTimeMs = 150;
  return s;
}

DrvStatus CTda18271PinModule::GetDemodInfo(uint32_t id, void* out, uint32_t size) {
  if (!ready_) return Status::NotInitialised;
  return tuner_->GetDemodInfo(id, out, size);
}

// ---------------------------------------------------------------------------
// Module 135
// ---------------------------------------------------------------------------
CFrontEndModule135::CFrontEndModule135(const TunerDescriptor* descriptor, II2cBus* bus, IGpio* gpio,
                                       COsServices* os, CAudioDecoderAdapter* audio,
                                       CVideoDecoderAdapter* video, COsRegistry* registry,
                                       const tmRegAccessCInterface* decoderRegisters)
    : CTda18271PinModule(bus, gpio, os, audio, kDefaultCaps, true, false) {
  // The delay is made before the checks, so an early return still leaves it for DeleteChips to
  // free.
  if (os_ != nullptr) delay_ = os_->CreateDelay();
  if (bus_ == nullptr || gpio_ == nullptr || os_ == nullptr || delay_ == nullptr) return;
  if (registry != nullptr)
    ReadChipSetting(registry, "FmLockLevel", &fmLockLevel_, tda18271board::kDefaultFmLockLevel, false);
  if (descriptor != nullptr) {
    tunerAddress_ = descriptor->tunerAddress;
    secondAddress_ = descriptor->secondAddress;
    demodAddress_ = descriptor->thirdAddress;
  }
  // afeFlag stays 1 when byte 2 is absent.
  uint8_t afeFlag = 1;
  if (HasBytes(descriptor)) {
    caps_ = tda18271board::CapsFromByte(descriptor->config[0], true);
    // Byte 2 holds the AFE flag in bit 0, the tuner variant in bits 2-3 and the FM input flag in
    // bit 4; e.g. 0x15 gives 1, 1 and 1.
    if (uint8_t b2 = ByteAt(descriptor, 2); b2 != kNone) {
      afeFlag = b2 & 1;
      tunerVariant_ = (b2 >> 2) & 3;
      fmInputFlag_ = (b2 >> 4) & 1;
    }
    struct {
      uint32_t index;
      BoardPin* pin;
    } pins[] = {{3, &p3_}, {4, &p4_}, {6, &p6_}, {9, &p9_}, {13, &p13_}, {14, &p14_}, {15, &p15_}};
    for (auto& p : pins)
      if (uint8_t b = ByteAt(descriptor, p.index); b != kNone) *p.pin = BoardPin::FromByte(b);
    if (uint8_t b = ByteAt(descriptor, 10); b != kNone) {
      p10_ = BoardPin::FromByte(b);
      // A clear top bit in byte 10 drives p10 to 1 in ATSC mode, a set one to 0.
      p10AtscLevel_ = (b & 0x80) ? 0 : 1;
    }
    if (uint8_t b = ByteAt(descriptor, 11); b != kNone) {
      // Byte 11 holds the pin in its low five bits (31 means none) and the level in bit 5; any
      // value above 63 means no FM receiver. E.g. 0x25 gives pin 5, level 1, receiver present.
      fmEnablePin_ = (b & 0x1F) < 31 ? uint8_t(b & 0x1F) : kNone;
      fmEnableLevel_ = (b >> 5) & 1;
      noFmReceiver_ = b > 63 ? 1 : 0;
    }
    // The receiver's address is taken only when a receiver is present.
    if (uint8_t b = ByteAt(descriptor, 12); b != kNone && noFmReceiver_ == 0) fmAddress_ = b;
    // 127 (and 255) is none for these two.
    p16_ = BoardPin::FromByte(ByteAt(descriptor, 16), true);
    p17_ = BoardPin::FromByte(ByteAt(descriptor, 17), true);
    // Pins 16 and 17 can only be configured in this branch, so the pair is reset only here.
    ResetPinPair();
  }
  // p4 inactive and p14 active before the p6/p15 reset pulses.
  Pin(p4_, false);
  Pin(p14_, true);
  ResetSequence();
  // The ATSC demodulator needs both an address and ATSC in the caps.
  if (demodAddress_ != 0 && (caps_ & kFrontEndAtsc) != 0) {
    demod_ = new CDemod3304(os_, delay_, bus_, demodAddress_, registry);
    if (demod_ == nullptr) return;
  }
  if ((caps_ & (kFrontEndAnalogTv | kFrontEndFm)) != 0 && decoderRegisters != nullptr) {
    afe_ = new CAnalogFrontEnd(afeFlag, 0, decoderRegisters, os_, audio_);
    if (afe_ == nullptr) return;
  }
  const Tda18271Config config{3, 8, afe_, demod_, kTda18271GateNone, tunerVariant_, 0, 0, 0, 0};
  tuner_ = CreateTda18271Module(descriptor, &config, bus_, gpio_, audio_, video, os_, registry, fmInputFlag_);
  if (tuner_ == nullptr) {
    DebugPrint(&kModule, DBG_ERROR, "Error: module 135 has no tuner");
    return;
  }
  // ready_ is set only once the tuner exists; Tune, GetModeCaps and GetDemodInfo refuse until
  // then.
  ready_ = 1;
  if (demod_ != nullptr && demod_->Context() != nullptr) Setup3304();
  // The FM enable pin is driven to its level only when there is a receiver and a pin.
  if (noFmReceiver_ == 0 && fmEnablePin_ != kNone)
    tda18271board::SetGpioPin(gpio_, fmEnablePin_, fmEnableLevel_);
}

CFrontEndModule135::~CFrontEndModule135() {
  DeleteChips();
}

void CFrontEndModule135::DeleteDemodulator() {
  delete demod_;
  demod_ = nullptr;
}

DrvStatus CFrontEndModule135::Initialize() {
  if (demod_ != nullptr && demod_->Context() != nullptr) Setup3304();
  return Status::Ok;
}

DrvStatus CFrontEndModule135::ResetSequence() {
  if (gpio_ == nullptr || delay_ == nullptr) return Status::NotInitialised;
  // p6 is pulsed active then inactive, 20 ms each, and p15 the same when configured.
  Pin(p6_, true);
  Sleep(20);
  Pin(p6_, false);
  Sleep(20);
  if (p15_.Configured()) {
    Pin(p15_, true);
    Sleep(20);
    Pin(p15_, false);
    Sleep(20);
  }
  return Status::Ok;
}

DrvStatus CFrontEndModule135::Setup3304() {
  if (demod_ == nullptr) return Status::Ok;
  CChipRegisterIo* io = demod_->Context();
  // The current ATSC modulation is applied first, then three read-modify-writes: 0x80 set in
  // kReg126; 0x0A cleared in kReg504, written, then written again with 0x08 set; 0x08 set in
  // kReg50E.
  demod_->SetModulation(atscModulation_);
  uint8_t v = 0;
  if (Demod3304ReadRegister(io, kReg126, &v) == Status::Ok)
    Demod3304WriteRegister(io, kReg126, uint8_t(v | 0x80));
  if (Demod3304ReadRegister(io, kReg504, &v) == Status::Ok) {
    v &= 0xF5;
    if (Demod3304WriteRegister(io, kReg504, v) == Status::Ok)
      Demod3304WriteRegister(io, kReg504, uint8_t(v | 0x08));
  }
  DrvStatus s = Demod3304ReadRegister(io, kReg50E, &v);
  if (s == Status::Ok) s = Demod3304WriteRegister(io, kReg50E, uint8_t(v | 0x08));
  // Only the kReg50E steps decide the answer, or'd with 0x20; e.g. a status of 1 becomes 0x21.
  return s != Status::Ok ? (s | 0x20) : Status::Ok;
}

DrvStatus CFrontEndModule135::SwitchMode(uint32_t kind) {
  // Pins and waits happen only on a change of kind; Tune records lastKind_ afterwards.
  if (int32_t(kind) == lastKind_) return Status::Ok;
  // Other kinds leave the board as it is.
  if (kind != kFrontEndAtsc && kind != kFrontEndFm && kind != kFrontEndAnalogTv) return Status::Ok;
  WakeTuner();
  auto pinStep = [&](const BoardPin& pin, bool active) {
    if (!pin.Configured()) return;
    Pin(pin, active);
    Sleep(kPinSettleMs);
  };
  auto pairStep = [&](bool active) {
    if (!p16_.Configured() && !p17_.Configured()) return;
    Pin(p16_, active);
    Pin(p17_, active);
    Sleep(kPinSettleMs);
  };
  auto analogTail = [&] {
    Pin(p4_, true);
    Pin(p10_, true);
    Sleep(100);
    Pin(p6_, true);
    Sleep(10);
    if (afe_ != nullptr) afe_->SetMode5A6(1);
  };
  switch (kind) {
    case kFrontEndAnalogTv:
      pinStep(p9_, false);
      pairStep(false);
      // Without p4, p6 is driven inactive and bit 0x40 is set in the demodulator's kReg001.
      if (!p4_.Configured()) {
        Pin(p6_, false);
        Sleep(20);
        if (demod_ != nullptr && demod_->Context() != nullptr) {
          uint8_t v = 0;
          if (Demod3304ReadRegister(demod_->Context(), kReg001, &v) == Status::Ok)
            Demod3304WriteRegister(demod_->Context(), kReg001, uint8_t(v | 0x40));
        }
      }
      analogTail();
      break;
    case kFrontEndFm:
      pinStep(p13_, true);
      analogTail();
      break;
    default:
      pinStep(p9_, true);
      pairStep(true);
      if (afe_ != nullptr) afe_->SetMode5A6(0);
      Pin(p4_, false);
      // p10 is driven straight to the level decoded from byte 10, not through Pin's active level.
      if (p10_.Configured()) tda18271board::SetGpioPin(gpio_, p10_.pin, p10AtscLevel_);
      Sleep(100);
      Pin(p6_, true);
      Sleep(10);
      Pin(p6_, false);
      Sleep(10);
      // Tune stores the new request's modulation only after this switch, so this set-up uses the
      // modulation already held.
      Setup3304();
      break;
  }
  return Status::Ok;
}

DrvStatus CFrontEndModule135::Tune(const void* request, uint32_t size, uint32_t kind) {
  // A null request also answers NotInitialised.
  if (!ready_ || request == nullptr) return Status::NotInitialised;
  DrvStatus s;
  switch (kind) {
    case kFrontEndAtsc:
      // SwitchMode always answers Ok here, so its answer is not checked.
      SwitchMode(kind);
      // A request too short to hold its modulation leaves the one in use
      // (the tuner refuses the request).
      if (size >= sizeof(AtscTuneRequest))
        atscModulation_ = static_cast<const AtscTuneRequest*>(request)->modulation;
      s = tuner_->Tune(request, size, kind);
      break;
    case kFrontEndFm:
      SwitchMode(kind);
      // The audio clock is set before every FM tune.
      audio_->SetValue(kAudioClock, 0, 1);
      if (noFmReceiver_ == 0) {
        // A request too short to hold its frequency: 9, and nothing sent.
        s = size < sizeof(uint32_t)
                ? Status::BadArgument
                : tda18271board::FmReceiverTune(bus_, fmAddress_,
                                                static_cast<const AnalogTuneRequest*>(request)->frequencyHz);
      } else {
        s = tuner_->Tune(request, size, kind);
      }
      break;
    case kFrontEndAnalogTv:
      SwitchMode(kind);
      s = tuner_->Tune(request, size, kind);
      break;
    default:
      return Status::Ok;
  }
  // Recorded even when the tune failed; unlisted kinds returned above without changing either
  // field.
  lastKind_ = int32_t(kind);
  requestedKind_ = kind;
  return s;
}

DrvStatus CFrontEndModule135::GetStatus(uint32_t which, uint32_t kind, int32_t* out) {
  if (tuner_ == nullptr) return Status::NotInitialised;
  switch (kind) {
    case kFrontEndAtsc:
      return tuner_->GetDemodSignal(1, which, out);
    case kFrontEndFm:
      if (noFmReceiver_ == 0) return tda18271board::FmReceiverStatus(bus_, fmAddress_, which, out);
      return FmStatusThroughAudio(audio_, fmLockLevel_, kFmWindowTda18271Corrected, which, out);
    case kFrontEndAnalogTv:
      return tuner_->GetAnalogStatus(which, out);
    default:
      return Status::Ok;
  }
}

DrvStatus CFrontEndModule135::SetPowerState(uint32_t state, int32_t requester) {
  if (tuner_ == nullptr) return Status::NotInitialised;
  if (requester == kPowerRequesterDevice) {
    if (state == 0) {
      if (p14_.Configured()) {
        Pin(p14_, true);
        ResetSequence();
      }
      // The board is switched while lastKind_ is still -1 from standby, so WakeTuner runs;
      // lastKind_ is set afterwards even if SwitchMode ignored the kind.
      SwitchMode(requestedKind_);
      lastKind_ = int32_t(requestedKind_);
      DrvStatus s = tuner_->SetPowerState(0, kPowerRequesterDevice);
      // Both users count as present after D0.
      usage_ = 3;
      return s;
    }
    // Any other device state: p14 inactive, the tuner told only if a mode was active, p6 and p4
    // active, and lastKind_ -1 so the next switch wakes the tuner.
    Pin(p14_, false);
    if (lastKind_ != -1) tuner_->SetPowerState(state, kPowerRequesterDevice);
    Pin(p6_, true);
    Pin(p4_, true);
    lastKind_ = -1;
    return Status::Ok;
  }
  // The digital requester owns bit 2, any other requester bit 1.
  const uint8_t bit = requester == kPowerRequesterDigital ? 2 : 1;
  if (state == 0) {
    usage_ |= bit;
    return Status::Ok;
  }
  DrvStatus s = Status::Ok;
  if (requester == kPowerRequesterDigital) {
    Pin(p6_, true);
    Sleep(10);
    s = Pin(p4_, true);
    Sleep(10);
  }
  // E.g. usage 3 with digital releasing leaves 1 and the tuner stays up; when the other releases
  // too, usage is 0 and the tuner enters standby.
  usage_ &= uint8_t(~bit);
  if (usage_ != 0) return s;
  tuner_->EnterStandby();
  Sleep(10);
  lastKind_ = -1;
  return s;
}

// ---------------------------------------------------------------------------
// Module 138
// ---------------------------------------------------------------------------
CFrontEndModule138::CFrontEndModule138(const TunerDescriptor* descriptor, II2cBus* bus, IGpio* gpio,
                                       COsServices* os, CAudioDecoderAdapter* audio,
                                       CVideoDecoderAdapter* video, COsRegistry* registry,
                                       const tmRegAccessCInterface* decoderRegisters)
    : CTda18271PinModule(bus, gpio, os, audio, kDefaultCaps, true, true) {
  if (os_ != nullptr) delay_ = os_->CreateDelay();
  if (bus_ == nullptr || gpio_ == nullptr || os_ == nullptr || delay_ == nullptr) return;
  if (registry != nullptr)
    ReadChipSetting(registry, "FmLockLevel", &fmLockLevel_, tda18271board::kDefaultFmLockLevel, false);
  if (descriptor != nullptr) {
    tunerAddress_ = descriptor->tunerAddress;
    secondAddress_ = descriptor->secondAddress;
    demodAddress_ = descriptor->thirdAddress;
  }
  uint8_t afeFlag = 1;
  uint8_t fmInputFlag = 1;
  if (HasBytes(descriptor)) {
    caps_ = tda18271board::CapsFromByte(descriptor->config[0], true);
    // Byte 2 is read whenever the length exceeds 2; a value of 255 keeps fmInputFlag at 1 but
    // still gives afeFlag 1 and variant 3.
    if (descriptor->configLength > 2) {
      const uint8_t b2 = descriptor->config[2];
      afeFlag = b2 & 1;
      tunerVariant_ = (b2 >> 2) & 3;
      if (b2 != kNone) fmInputFlag = (b2 >> 4) & 1;
    }
    struct {
      uint32_t index;
      BoardPin* pin;
    } pins[] = {{3, &p3_}, {4, &p4_}, {6, &p6_}};
    for (auto& p : pins)
      if (uint8_t b = ByteAt(descriptor, p.index); b != kNone) *p.pin = BoardPin::FromByte(b);
    // 127 (and 255) is none for these.
    struct {
      uint32_t index;
      BoardPin* pin;
    } unset127[] = {{9, &p9_}, {13, &p13_}, {16, &p16_}, {17, &p17_}};
    // Pins 9, 13, 16 and 17 decode with 127 as none as well.
    for (auto& p : unset127) *p.pin = BoardPin::FromByte(ByteAt(descriptor, p.index), true);
    ResetPinPair();
  }
  // p3 is driven inactive at construction.
  Pin(p3_, false);
  // The DVB-T demodulator and its firmware store need both an address and DVB-T in the caps.
  if (demodAddress_ != 0 && (caps_ & kFrontEndDvbt) != 0) {
    demod_ = new CAf9013Demod(delay_, bus_, demodAddress_, registry);
    firmware_ = new FirmwareStore(os_, registry);
    if (demod_ == nullptr || firmware_ == nullptr) return;
  }
  if ((caps_ & (kFrontEndAnalogTv | kFrontEndFm)) != 0 && decoderRegisters != nullptr) {
    afe_ = new CAnalogFrontEnd(afeFlag, 0, decoderRegisters, os_, audio_);
    if (afe_ == nullptr) return;
  }
  const Tda18271Config config{3, 10, afe_, demod_, kTda18271GateNone, tunerVariant_, 0, 0, 0, 0};
  tuner_ = CreateTda18271Module(descriptor, &config, bus_, gpio_, audio_, video, os_, registry, fmInputFlag);
  if (tuner_ == nullptr) {
    DebugPrint(&kModule, DBG_ERROR, "Error: module 138 has no tuner");
    return;
  }
  ready_ = 1;
}

CFrontEndModule138::~CFrontEndModule138() {
  DeleteChips();
  // The store is freed after DeleteChips, once the demodulator that used it is gone.
  delete firmware_;
  firmware_ = nullptr;
}

void CFrontEndModule138::DeleteDemodulator() {
  delete demod_;
  demod_ = nullptr;
}

DrvStatus CFrontEndModule138::AnalogTail() {
  // p4 active, p6 pulsed inactive then active, 10 ms each; the answer is the AFE's, or Ok without
  // one.
  Pin(p4_, true);
  Sleep(10);
  Pin(p6_, false);
  Sleep(10);
  Pin(p6_, true);
  Sleep(10);
  return afe_ != nullptr ? afe_->SetMode5A6(1) : Status::Ok;
}

DrvStatus CFrontEndModule138::LoadFirmware(uint32_t bandwidth) {
  if (demod_ == nullptr) return Status::NullPointer;
  CChipRegisterIo* io = demod_->Context();
  // A demodulator without register I/O answers all-ones.
  if (io == nullptr) return 0xFFFFFFFFu;
  // The set-up follows the download whatever it answered; the first failure
  // is the answer.
  const DrvStatus downloaded = Af9013DownloadFirmware(io, bus_, demodAddress_, firmware_);
  Sleep(10);
  // 6 MHz uses a 3.25 MHz IF, 7 MHz 3.8 MHz; anything else becomes 8 MHz at 4.3 MHz. E.g.
  // bandwidth 0 loads 8 MHz with IF 4300 kHz.
  uint32_t ifHz = 4'300'000;
  if (bandwidth == 6) {
    ifHz = 3'250'000;
  } else if (bandwidth == 7) {
    ifHz = 3'800'000;
  } else {
    bandwidth = 8;
  }
  loadedBandwidth_ = bandwidth;
  loadedIfHz_ = ifHz;
  const DrvStatus initialised = Af9013Initialize(io, bus_, demodAddress_, bandwidth, kCrystalKhz, ifHz / 1000,
                                                 CAf9013Demod::kInversion);
  // A failed download wins over the set-up's answer.
  return downloaded != Status::Ok ? downloaded : initialised;
}

DrvStatus CFrontEndModule138::SwitchMode(uint32_t kind, uint32_t bandwidth) {
  if (int32_t(kind) == lastKind_) return Status::Ok;
  if (kind != kFrontEndDvbt && kind != kFrontEndFm && kind != kFrontEndAnalogTv) return Status::Ok;
  WakeTuner();
  auto pinStep = [&](const BoardPin& pin, bool active) {
    if (!pin.Configured()) return;
    Pin(pin, active);
    Sleep(kPinSettleMs);
  };
  auto pairStep = [&](bool active) {
    if (!p16_.Configured() && !p17_.Configured()) return;
    Pin(p16_, active);
    Pin(p17_, active);
    Sleep(kPinSettleMs);
  };
  switch (kind) {
    case kFrontEndAnalogTv:
      pinStep(p9_, false);
      pairStep(false);
      // Analog TV and FM answer AnalogTail's status.
      return AnalogTail();
    case kFrontEndFm:
      pinStep(p13_, true);
      return AnalogTail();
    default:
      // AFE off, p9 and the pair active, p4 active, p6 pulsed, p4 inactive, 60 ms, then the
      // firmware is downloaded again at the given bandwidth.
      if (afe_ != nullptr) afe_->SetMode5A6(0);
      Sleep(10);
      pinStep(p9_, true);
      pairStep(true);
      Pin(p4_, true);
      Sleep(10);
      Pin(p6_, false);
      Sleep(20);
      Pin(p6_, true);
      Sleep(20);
      Pin(p6_, false);
      Sleep(20);
      Pin(p4_, false);
      Sleep(60);
      return LoadFirmware(bandwidth);
  }
}

DrvStatus CFrontEndModule138::Tune(const void* request, uint32_t size, uint32_t kind) {
  if (!ready_ || request == nullptr) return Status::NotInitialised;
  DrvStatus s;
  switch (kind) {
    case kFrontEndDvbt: {
      // A short request or a missing demodulator answers BadArgument.
      if (size < sizeof(DvbtTuneRequest) || demod_ == nullptr) return Status::BadArgument;
      DvbtTuneRequest r;
      std::memcpy(&r, request, sizeof r);
      // SwitchMode gets the request's bandwidth unresolved; LoadFirmware makes anything but 6 or 7
      // into 8.
      SwitchMode(kind, r.bandwidth);
      // E.g. bandwidth 0 at 226.5 MHz gives 7, at 474 MHz gives 8.
      const uint32_t b = (r.bandwidth >= 6 && r.bandwidth <= 8) ? r.bandwidth
                         : r.frequency > 299'999'999            ? 8
                                                                : 7;
      // lastKind_ still holds the previous kind, so the flag is 1 only on the first tune after
      // leaving another mode.
      demod_->SelectBandwidth(b, lastKind_ != int32_t(kFrontEndDvbt) ? 1 : 0);
      // The tuner gets the caller's original request, not the copy.
      s = tuner_->Tune(request, size, kind);
      Sleep(kSettleMs);
      Sleep(kAcquireMs);
      // The bandwidth is kept as the request gave it, and that value is what D0's SwitchMode
      // reloads with.
      lastBandwidth_ = r.bandwidth;
      lastFrequency_ = r.frequency;
      break;
    }
    case kFrontEndFm:
      // The bandwidth argument is only used in the DVB-T branch.
      SwitchMode(kind, 6);
      audio_->SetValue(kAudioClock, 0, 1);
      s = tuner_->Tune(request, size, kind);
      break;
    case kFrontEndAnalogTv:
      SwitchMode(kind, 6);
      s = tuner_->Tune(request, size, kind);
      break;
    default:
      return Status::Ok;
  }
  lastKind_ = int32_t(kind);
  requestedKind_ = kind;
  return s;
}

DrvStatus CFrontEndModule138::GetStatus(uint32_t which, uint32_t kind, int32_t* out) {
  if (tuner_ == nullptr) return Status::NotInitialised;
  switch (kind) {
    case kFrontEndDvbt:
      return tuner_->GetDemodSignal(0, which, out);
    case kFrontEndFm:
      return FmStatusThroughAudio(audio_, fmLockLevel_, kFmWindowTda18271Corrected, which, out);
    case kFrontEndAnalogTv:
      return tuner_->GetAnalogStatus(which, out);
    default:
      return Status::Ok;
  }
}

DrvStatus CFrontEndModule138::SetPowerState(uint32_t state, int32_t requester) {
  if (tuner_ == nullptr) return Status::NotInitialised;
  if (requester == kPowerRequesterDevice) {
    if (state == 0) {
      switch (requestedKind_) {
        case kFrontEndDvbt:
          SwitchMode(kFrontEndDvbt, lastBandwidth_);
          lastKind_ = kFrontEndDvbt;
          break;
        case kFrontEndFm:
          // The board is left in its DVB-T state; the next FM tune switches
          // back. Nothing is recorded in between: the DVB-T switch wakes the
          // tuner once more.
          SwitchMode(kFrontEndFm, 6);
          SwitchMode(kFrontEndDvbt, lastBandwidth_);
          lastKind_ = kFrontEndDvbt;
          break;
        default:
          // Analog TV and any other requestedKind_ come back in analog mode.
          SwitchMode(kFrontEndAnalogTv, 6);
          lastKind_ = kFrontEndAnalogTv;
          break;
      }
      DrvStatus s = tuner_->SetPowerState(0, kPowerRequesterDevice);
      usage_ = 3;
      return s;
    }
    // The tuner is told the state whatever lastKind_ is, and p4 goes active before p6.
    tuner_->SetPowerState(state, kPowerRequesterDevice);
    Pin(p4_, true);
    Pin(p6_, true);
    lastKind_ = -1;
    return Status::Ok;
  }
  const uint8_t bit = requester == kPowerRequesterDigital ? 2 : 1;
  if (state == 0) {
    usage_ |= bit;
    return Status::Ok;
  }
  DrvStatus s = Status::Ok;
  if (requester == kPowerRequesterDigital) {
    // A digital release drives p4 then p6 active; the answer is the p6 write's.
    Pin(p4_, true);
    Sleep(10);
    s = Pin(p6_, true);
    Sleep(10);
  }
  usage_ &= uint8_t(~bit);
  if (usage_ != 0) return s;
  tuner_->EnterStandby();
  Sleep(10);
  lastKind_ = -1;
  return s;
}

DrvStatus CFrontEndModule138::GetSignalStatistics(uint32_t* errorCount, uint32_t* bitCount,
                                                  uint16_t* abortCount, uint16_t* quality,
                                                  uint16_t* strength) {
  // The pass-throughs below answer NullPointer when their chip is missing.
  if (demod_ == nullptr) return Status::NullPointer;
  return demod_->GetStatistics(errorCount, bitCount, abortCount, quality, strength);
}

DrvStatus CFrontEndModule138::SetDemodIfFrequency(uint32_t hz) {
  if (demod_ == nullptr) return Status::NullPointer;
  return demod_->SetIfFrequency(hz);
}

DrvStatus CFrontEndModule138::GetDemodIfFrequency(uint32_t* hz) {
  if (demod_ == nullptr) return Status::NullPointer;
  return demod_->GetIfFrequency(hz);
}

DrvStatus CFrontEndModule138::SetTunerIfFrequency(uint32_t hz) {
  if (tuner_ == nullptr) return Status::NullPointer;
  return tuner_->SetDvbtIfFrequency(hz);
}

DrvStatus CFrontEndModule138::GetTunerIfFrequency(uint32_t* hz) {
  if (tuner_ == nullptr) return Status::NullPointer;
  return tuner_->GetDvbtIfFrequency(hz);
}
