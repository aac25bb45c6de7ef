/*
 * Drives a board with a tda18271 tuner module, an optional CTda10048Demod for DVB-T and an
 * optional CAnalogFrontEnd behind the front-end module interface. The constructor decodes the
 * descriptor's bytes, or a forced byte 0 from the registry, into capabilities, a standard
 * restriction, an antenna-switch pin with a level per kind, chip variants and a demodulator reset
 * pin. It then builds the chips and calls Initialize, keeping ready_ only if that succeeds.
 * Power-up runs the tuner's SetPowerState(0) on a worker thread, with pending_ marking it in
 * flight. Initialize, SetPowerState, Tune, SearchAnalog and GetStatus first wait for that thread
 * through WaitPowerUp.
 */
#include "driver/frontend/front_end_module48.h"

#include <cstring>

#include "driver/adapters/decoder_adapters.h"
#include "driver/frontend/analog_front_end.h"
#include "driver/frontend/chip_lock.h"
#include "driver/frontend/chip_settings.h"
#include "driver/frontend/firmware_store.h"
#include "driver/frontend/fm_status.h"
#include "driver/frontend/tda18271.h"
#include "driver/frontend/tda18271_board.h"
#include "driver/os/debug_print.h"
#include "driver/os/os_services.h"

namespace {

const DebugModuleCell kModule{"tvbridge"};

constexpr uint32_t kBoardNumber = 2;

// The low nibble picks the default bandwidth in MHz: 1 or 6 give 6, 2 or 7 give 7, 8 gives 8, and
// any other value gives 0. For example, 0x78 gives 8.
uint32_t BandwidthOf(uint8_t byte4) {
  switch (byte4 & 0x0F) {
    case 1:
    case 6:
      return 6;
    case 2:
    case 7:
      return 7;
    case 8:
      return 8;
    default:
      return 0;
  }
}

}  // namespace

CFrontEndModule48::CFrontEndModule48(const TunerDescriptor* descriptor, II2cBus* bus, IGpio* gpio,
                                     COsServices* os, CAudioDecoderAdapter* audio,
                                     CVideoDecoderAdapter* video, COsRegistry* registry,
                                     const tmRegAccessCInterface* decoderRegisters)
    : bus_(bus), gpio_(gpio), os_(os), audio_(audio) {
  // Every early return skips the ready_ = 1 at the end of the constructor.
  if (bus_ == nullptr || gpio_ == nullptr || os_ == nullptr || audio_ == nullptr || registry == nullptr)
    return;
  uint32_t force = 0;
  ReadChipSetting(registry, "ForceTunerConfig", &force, 0, false);
  delay_ = os_->CreateDelay();
  thread_ = os_->CreateThread();
  if (delay_ == nullptr || thread_ == nullptr) return;
  ReadChipSetting(registry, "FmLockLevel", &fmLockLevel_, tda18271board::kDefaultFmLockLevel, false);

  uint8_t afeVariant = 0, tunerVariant = 0, byte4Bit4 = 0;
  uint8_t demodPin = kNoPin;
  const uint8_t* config = descriptor != nullptr ? descriptor->config : nullptr;
  const uint8_t length = descriptor != nullptr ? descriptor->configLength : 0;
  // A length of 0 or 255, or a null byte pointer, keeps all defaults.
  if (length != 0 && length != 255 && config != nullptr) {
    // A nonzero low byte of ForceTunerConfig replaces byte 0 only; the other bytes are still read
    // from the descriptor.
    const uint8_t byte0 = (force & 0xFF) != 0 ? uint8_t(force) : config[0];
    caps_ = tda18271board::CapsFromByte(byte0, false);
    // Bit 7 takes precedence: 0xE2 gives restriction 2 even though bit 6 is also set.
    restriction_ = (byte0 & 0x80) ? 2 : (byte0 & 0x40) ? 1 : 0;
    if (length > 1) {
      const uint8_t byte1 = config[1];
      // Bit 5 means no pin; otherwise the pin is 0 to 31. For example, 0xC3 gives pin 3 and 0x25
      // gives none.
      switchPin_ = (byte1 & 0x20) ? kNoPin : uint8_t(byte1 & 0x3F);
      if (switchPin_ != kNoPin) {
        // Levels change only when bit 7 is set; otherwise they keep their defaults.
        if (byte1 & 0x80) levelFm_ = 1, levelTv_ = 0, levelDvbt_ = 0;
        if (byte1 & 0x40) perModeSwitching_ = 1;
      }
    }
    if (length > 2) {
      afeVariant = config[2] & 1;
      // For example, 0x1D gives analog front end variant 1 (bit 0) and tuner variant 3 (bits 2 and
      // 3).
      tunerVariant = (config[2] >> 2) & 3;
    }
    // A value of 32 or more leaves the demodulator with no reset pin.
    if (length > 3 && config[3] < 32) demodPin = config[3];
    if (length > 4) {
      defaultBandwidth_ = BandwidthOf(config[4]);
      byte4Bit4 = (config[4] >> 4) & 1;
    }
  }
  demodConfig_ = Tda10048Config{
      1, 11, 1, 1, defaultBandwidth_, 0, 255, 0, byte4Bit4, 3, 1, demodPin != kNoPin ? 1u : 0u, demodPin};

  // The demodulator and its firmware store exist only when the descriptor has a third address and
  // the caps include DVB-T.
  if (descriptor != nullptr && descriptor->thirdAddress != 0 && (caps_ & kFrontEndDvbt)) {
    firmware_ = new FirmwareStore(os_, registry);
    if (firmware_ == nullptr) return;
    tda10048_ = new CTda10048Demod(descriptor, &demodConfig_, bus_, gpio_, os_, registry, firmware_);
    if (tda10048_ == nullptr) return;
  }
  uint32_t gateMode = kTda18271GateAnalogFrontEnd;
  // Without analog TV or FM caps, or without decoder registers, afe_ stays null and the tuner
  // reaches the chip through the demodulator's gate.
  if ((caps_ & (kFrontEndAnalogTv | kFrontEndFm)) != 0 && decoderRegisters != nullptr) {
    afe_ = new CAnalogFrontEnd(afeVariant, 0, decoderRegisters, os_, audio_);
    if (afe_ == nullptr) return;
  } else {
    gateMode = kTda18271GateDemodulator;
  }
  const Tda18271Config tunerConfig{3, kBoardNumber, afe_, tda10048_, gateMode, tunerVariant, 0, 1, 0, 0};
  tuner_ = CreateTda18271Module(descriptor, &tunerConfig, bus_, gpio_, audio_, video, os_, registry, 1);
  if (tuner_ == nullptr) {
    DebugPrint(&kModule, DBG_ERROR, "Error: module 48 has no tuner");
    return;
  }
  ready_ = 1;
  // ready_ must be set before this call, because Initialize refuses to run without it.
  if (Initialize() != Status::Ok) ready_ = 0;
}

CFrontEndModule48::~CFrontEndModule48() {
  // The thread object's destructor waits for a power-up thread's real end.
  delete thread_;
  thread_ = nullptr;
  // The tuner goes first: its fine-tuning worker still drives the other
  // two chips until it stops.
  delete tuner_;
  tuner_ = nullptr;
  delete afe_;
  afe_ = nullptr;
  delete tda10048_;
  tda10048_ = nullptr;
  // Deleted after the demodulator, which was built with it.
  delete firmware_;
  firmware_ = nullptr;
  delete delay_;
  delay_ = nullptr;
}

// Returns Ok at once when no power-up is pending. Otherwise it sleeps kPowerUpPollMs between
// reads, for at most kPowerUpPolls waits.
DrvStatus CFrontEndModule48::WaitPowerUp() {
  for (uint32_t i = 0; ReadAcquire(&pending_) != 0; ++i) {
    if (i >= kPowerUpPolls || delay_ == nullptr) {
      // The thread still programs the tuner: leave the chips to it.
      DebugPrint(&kModule, DBG_ERROR, "Error: module 48 power-up still running");
      return Status::StartTimeout;
    }
    delay_->Sleep(kPowerUpPollMs);
  }
  return Status::Ok;
}

void CFrontEndModule48::PowerUpMain(void* context) {
  auto* self = static_cast<CFrontEndModule48*>(context);
  self->audio_->SetValue(kAudioClock, 0, 1);
  // result_ is written before pending_ is cleared, so a waiter that sees 0 also sees the result.
  WriteRelease(&self->result_, static_cast<LONG>(self->tuner_->SetPowerState(0, self->powerRequester_)));
  // thread_ is copied first, because once pending_ is 0 the owner no longer waits.
  COsThread* thread = self->thread_;
  WriteRelease(&self->pending_, 0);
  thread->Exit();
}

DrvStatus CFrontEndModule48::Initialize() {
  if (!ready_) return Status::NotInitialised;
  if (switchPin_ != kNoPin) {
    // Makes the pin an output, then drives it to 1; if either write fails, Initialize fails.
    if (gpio_->WriteControlMasked(1u << switchPin_, 0) != Status::Ok) return Status::NotInitialised;
    if (gpio_->WritePin(switchPin_, 1) != Status::Ok) return Status::NotInitialised;
  }
  if (DrvStatus s = WaitPowerUp(); s != Status::Ok) return s;
  if (tda10048_ != nullptr) tda10048_->Initialize();
  return Status::Ok;
}

DrvStatus CFrontEndModule48::SetPowerState(uint32_t state, int32_t requester) {
  if (tuner_ == nullptr) return Status::NotInitialised;
  if (DrvStatus s = WaitPowerUp(); s != Status::Ok) return s;
  // Any nonzero state powers down. Clearing powered_ and lastKind_ makes the next power-up rerun
  // and the next tune rewrite the switch pin.
  if (state != 0) {
    powered_ = 0;
    DrvStatus s = tuner_->SetPowerState(state, requester);
    lastKind_ = -1;
    return s;
  }
  // A repeated power-up while already powered starts no second thread.
  if (powered_ != 0) return Status::Ok;
  Initialize();
  powered_ = 1;
  powerRequester_ = requester;
  // Set before Start so that a call arriving right after sees the power-up in flight. If Start
  // fails, pending_ is cleared and the tuner is powered up on the calling thread.
  WriteRelease(&pending_, 1);
  if (thread_->Start(&CFrontEndModule48::PowerUpMain, this) == Status::Ok) {
    ++threadsStarted_;
    return Status::Ok;
  }
  WriteRelease(&pending_, 0);
  return tuner_->SetPowerState(0, requester);
}

uint8_t CFrontEndModule48::LevelOf(uint32_t kind) const {
  return kind == kFrontEndFm ? levelFm_ : kind == kFrontEndAnalogTv ? levelTv_ : levelDvbt_;
}

void CFrontEndModule48::SwitchFor(uint32_t kind) {
  // Writes only on a change of kind, with per-mode switching on and a pin configured.
  if (int32_t(kind) != lastKind_ && perModeSwitching_ != 0 && switchPin_ != kNoPin)
    gpio_->WritePin(switchPin_, LevelOf(kind));
}

DrvStatus CFrontEndModule48::Tune(const void* request, uint32_t size, uint32_t kind) {
  if (!ready_) return Status::NotInitialised;
  if (DrvStatus s = WaitPowerUp(); s != Status::Ok) return s;
  switch (kind) {
    case kFrontEndFm:
      audio_->SetValue(kAudioClock, 0, 1);
      // FM first sets the audio clock, then shares the tune path.
      [[fallthrough]];
    case kFrontEndDvbt:
    case kFrontEndAnalogTv: {
      SwitchFor(kind);
      DrvStatus s = tuner_->Tune(request, size, kind);
      // The kind is recorded even when the tune fails.
      lastKind_ = int32_t(kind);
      return s;
    }
    // Any other kind succeeds without touching a chip.
    default:
      return Status::Ok;
  }
}

DrvStatus CFrontEndModule48::SearchAnalog(const AnalogSearchRequest* request, uint32_t size, uint32_t kind,
                                          int32_t* out) {
  if (!ready_) return Status::NotInitialised;
  if (DrvStatus s = WaitPowerUp(); s != Status::Ok) return s;
  if (kind != kFrontEndAnalogTv) return Status::Ok;
  SwitchFor(kFrontEndAnalogTv);
  DrvStatus s = tuner_->SearchAnalog(request, size, kFrontEndAnalogTv, out);
  lastKind_ = kFrontEndAnalogTv;
  return s;
}

DrvStatus CFrontEndModule48::GetStatus(uint32_t which, uint32_t kind, int32_t* out) {
  if (tuner_ == nullptr) return Status::NotInitialised;
  if (DrvStatus s = WaitPowerUp(); s != Status::Ok) return s;
  switch (kind) {
    case kFrontEndDvbt:
      return tuner_->GetDemodSignal(0, which, out);
    case kFrontEndFm:
      return FmStatusThroughAudio(audio_, fmLockLevel_, kFmWindowTda18271, which, out);
    case kFrontEndAnalogTv:
      return tuner_->GetAnalogStatus(which, out);
    default:
      return Status::Ok;
  }
}

DrvStatus CFrontEndModule48::GetModeCaps(uint32_t kind, uint32_t size, TunerModeCaps* out) {
  if (!ready_) return Status::NotInitialised;
  if (out == nullptr) return Status::NullPointer;
  if (kind == kFrontEndDvbt || kind == kFrontEndFm) return tuner_->GetModeCaps(kind, size, out);
  if (kind != kFrontEndAnalogTv) return Status::Ok;
  DrvStatus s = tuner_->GetModeCaps(kind, size, out);
  // Adjustments are made only when the caller's buffer is a full TunerModeCaps.
  if (size == sizeof(TunerModeCaps)) {
    out->settlingTimeMs = 150;
    if (restriction_ == 1) out->analogStandards &= kNonAmericanMask;
    if (restriction_ == 2) out->analogStandards = kAmericanStandards;
  }
  return s;
}

DrvStatus CFrontEndModule48::GetDemodInfo(uint32_t id, void* out, uint32_t size) {
  if (!ready_) return Status::NotInitialised;
  return tuner_->GetDemodInfo(id, out, size);
}

DrvStatus CFrontEndModule48::SetProperty(uint32_t id, const void* data, uint32_t size) {
  if (!ready_) return Status::NotInitialised;
  if (data == nullptr) return Status::NullPointer;
  // The null check comes first, so null data always answers NullPointer.
  if (id != kFrontEndPropertyTransportOutput || tda10048_ == nullptr || size < sizeof(uint32_t))
    return Status::NotSupported;
  uint32_t on = 0;
  std::memcpy(&on, data, sizeof on);
  // The tuner's register sequences also pass the demodulator's gate.
  CChipLockGuard guard(static_cast<CTda18271Module*>(tuner_)->ChipLock());
  uint8_t value = 0;
  if (DrvStatus s = tda10048_->ReadRegister(kTda10048OutputControl, &value); s != Status::Ok) return s;
  // On clears the kTransportOff bits; off sets them.
  value = on != 0 ? uint8_t(value & ~kTransportOff) : uint8_t(value | kTransportOff);
  return tda10048_->WriteRegister(kTda10048OutputControl, value);
}
