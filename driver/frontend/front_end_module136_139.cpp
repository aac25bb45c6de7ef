/*
 * Runs the front ends of boards 136 and 139, which share one TDA18271 path. A common base class
 * owns the tuner, the demodulator, the analog front end, the pins and the last tuned kind. Each
 * board class supplies wake, sleep, demodulator reset and DVB-T tuning through virtual hooks.
 * Construction reads pins and capabilities from the descriptor's config bytes, builds the chips
 * and runs the analog steps once. Switching to DVB-T or analog TV is skipped when lastKind_
 * already matches, and a power-down sets lastKind_ to -1 so the next power-up redoes it. Tunes and
 * power changes keep the board-136 watchdog tick out through operations_ and tickRunning_.
 */
#include "driver/frontend/front_end_module136_139.h"

#include <cstring>

#include "driver/adapters/decoder_adapters.h"
#include "driver/frontend/analog_front_end.h"
#include "driver/frontend/chip_settings.h"
#include "driver/frontend/demodulators_136_139.h"
#include "driver/frontend/fm_status.h"
#include "driver/frontend/tda18271.h"
#include "driver/frontend/tda18271_board.h"
#include "driver/os/debug_print.h"

namespace {

const DebugModuleCell kModule{"tvbridge"};

// Value of a config byte that is not used: the byte leaves its field at the default.
constexpr uint8_t kNone = 255;
constexpr uint32_t kOperationWaitMs = 1;
// Together with kOperationWaitMs, an operation waits for a running tick at most 100 times 1 ms.
constexpr uint32_t kOperationWaitSteps = 100;

}  // namespace

// ---------------------------------------------------------------------------
// Shared
// ---------------------------------------------------------------------------
CTda18271PathModule::OperationScope::OperationScope(CTda18271PathModule* m) : m_(m) {
  // The count goes up before the wait, so a tick that starts later sees operations_ nonzero and
  // returns. Only a tick already past its check is waited for. After 100 waits the operation goes
  // ahead anyway.
  InterlockedIncrement(&m_->operations_);
  // A watchdog tick that already started finishes first.
  for (uint32_t i = 0; ReadAcquire(&m_->tickRunning_) != 0 && i < kOperationWaitSteps; ++i)
    m_->Sleep(kOperationWaitMs);
}

CTda18271PathModule::OperationScope::~OperationScope() {
  // A count rather than a flag, so overlapping operations each keep the watchdog away until the
  // last one ends.
  InterlockedDecrement(&m_->operations_);
}

CTda18271PathModule::CTda18271PathModule(II2cBus* bus, IGpio* gpio, COsServices* os,
                                         CAudioDecoderAdapter* audio)
    : bus_(bus), gpio_(gpio), os_(os), audio_(audio) {}

CTda18271PathModule::~CTda18271PathModule() {
  // The tuner first: a C2 tuner's fine-tuning worker drives the analog front
  // end until it stops.
  delete tuner_;
  tuner_ = nullptr;
  delete afe_;
  afe_ = nullptr;
  delete demod_;
  demod_ = nullptr;
  // delay_ came from os_->CreateDelay in Construct and is owned here.
  delete delay_;
  delay_ = nullptr;
}

// Must be called from a derived constructor's body: MakeDemodulator is pure virtual here, and only
// in that body does the call reach the board's override. Every early return leaves ready_ at 0, so
// Tune, GetModeCaps and GetDemodInfo then answer NotInitialised.
void CTda18271PathModule::Construct(const TunerDescriptor* descriptor, COsRegistry* registry,
                                    CVideoDecoderAdapter* video,
                                    const tmRegAccessCInterface* decoderRegisters, uint32_t board) {
  if (os_ != nullptr) delay_ = os_->CreateDelay();
  if (bus_ == nullptr || gpio_ == nullptr || os_ == nullptr || delay_ == nullptr) return;
  if (registry != nullptr)
    ReadChipSetting(registry, "FmLockLevel", &fmLockLevel_, tda18271board::kDefaultFmLockLevel, false);
  if (descriptor != nullptr) {
    tunerAddress_ = descriptor->tunerAddress;
    secondAddress_ = descriptor->secondAddress;
    demodAddress_ = descriptor->thirdAddress;
  }
  // A length of 0 or 255 means no config bytes. caps_ then stays 0x20, P8 stays 14, P6 stays 15
  // and the other pins stay kNoPin.
  const bool bytes = descriptor != nullptr && descriptor->config != nullptr &&
                     descriptor->configLength != 0 && descriptor->configLength != 255;
  if (bytes) {
    const uint8_t* c = descriptor->config;
    caps_ = tda18271board::CapsFromByte(c[0], true);
    // A length above 8 means bytes 0 to 8 exist. Each pin is the byte's low seven bits, so 127
    // gives kNoPin. For example, c[6] = 0x8F gives P6 = 15.
    if (descriptor->configLength > 8) {
      p3_ = c[3] & 0x7F;
      p4_ = c[4] & 0x7F;
      p6_ = c[6] & 0x7F;
      p8_ = c[8] & 0x7F;
    }
    if (descriptor->configLength > 9) {
      // The top bit of byte 9 is the P9 level on the DVB-T path, and the analog steps write its
      // opposite. For example, 0x85 gives P9 = 5 with level 1.
      p9_ = c[9] & 0x7F;
      p9Level_ = c[9] >> 7;
    }
  }
  // Path pin, reset pin and P4, in the order the demodulator constructors take them.
  const uint8_t pins[3] = {p8_, p6_, p4_};
  demod_ = MakeDemodulator(descriptor, pins, registry);
  if (demod_ == nullptr) return;
  // afe_ stays null, and is passed to the tuner config as null, unless caps include analog TV or
  // FM and decoder registers are given.
  if ((caps_ & (kFrontEndAnalogTv | kFrontEndFm)) != 0 && decoderRegisters != nullptr) {
    afe_ = new CAnalogFrontEnd(1, 0, decoderRegisters, os_, audio_);
    if (afe_ == nullptr) return;
  }
  // One write makes every pin an output. The control word has no bit for a
  // pin past 31 (the shift would run off it): such a pin is left out.
  uint32_t mask = 0;
  for (uint8_t pin : {p3_, p4_, p6_, p8_, p9_}) {
    if (pin != kNoPin && pin < 32) mask |= 1u << pin;
  }
  // The default 255 fails the test, so there is no extra pin.
  if (extraOutputPin_ < 32) mask |= 1u << extraOutputPin_;
  gpio_->WriteControlMasked(mask, 0);
  // This runs before the tuner exists, so the tuner steps are skipped but the pins and the
  // demodulator are set. lastKind_ becomes analog TV, so a later AnalogSequence does nothing until
  // another kind is tuned or a power-down clears lastKind_.
  Initialize();
  const Tda18271Config config{3, board, afe_, demod_, kTda18271GateNone, 0, 0, 0, 0, 0};
  tuner_ = CreateTda18271Module(descriptor, &config, bus_, gpio_, audio_, video, os_, registry, fmInputFlag_);
  if (tuner_ == nullptr) {
    // Board 9 is reported as module 136; any other value is reported as 139.
    DebugPrint(&kModule, DBG_ERROR, "Error: module %u has no tuner", board == 9 ? 136u : 139u);
    return;
  }
  // Set only once every object exists, so a null tuner_ never coexists with ready_ = 1.
  ready_ = 1;
}

void CTda18271PathModule::WritePin(uint8_t pin, uint8_t level) {
  if (gpio_ != nullptr) gpio_->WritePin(pin, level);
}

void CTda18271PathModule::Sleep(uint32_t ms) {
  if (delay_ != nullptr) delay_->Sleep(ms);
}

DrvStatus CTda18271PathModule::Initialize() {
  // The scope keeps the watchdog from reading the chips while the steps reset them.
  OperationScope scope(this);
  return AnalogSequence();
}

DrvStatus CTda18271PathModule::AnalogSequence() {
  // Only analog TV short-circuits. After FM, DVB-T or -1 (power-down), all the steps run again.
  if (lastKind_ == int32_t(kFrontEndAnalogTv)) return Status::Ok;
  AnalogSteps();
  lastKind_ = kFrontEndAnalogTv;
  return Status::Ok;
}

// The tuner is woken and initialised, the path pin goes to 0 while the demodulator is reset and
// set up, P9 takes the analog level, then the path pin goes to 1. Every pin change is followed by
// kStepMs (55 ms) before the next step.
void CTda18271PathModule::AnalogSteps() {
  WakeTuner();
  if (tuner_ != nullptr) tuner_->Initialize();
  WritePathPin(0);
  Sleep(kStepMs);
  ResetDemodulator();
  AnalogBandwidthStep();
  if (p9_ != kNoPin) {
    // The opposite of the DVB-T level: with p9Level_ = 1, the analog path writes 0.
    WritePin(p9_, uint8_t(p9Level_ ^ 1));
    Sleep(kStepMs);
  }
  AnalogDemodulatorStep();
  WritePathPin(1);
  Sleep(kStepMs);
}

// lastKind_ is not set here. Tune and SetPowerState record DVB-T afterwards; without that, the
// next call would repeat the steps.
DrvStatus CTda18271PathModule::SwitchToDvbt() {
  if (lastKind_ == int32_t(kFrontEndDvbt)) return Status::Ok;
  WakeTuner();
  if (tuner_ != nullptr) tuner_->Initialize();
  // Unlike the analog steps, P9 changes before the path pin.
  if (p9_ != kNoPin) {
    WritePin(p9_, p9Level_);
    Sleep(kStepMs);
  }
  WritePathPin(0);
  Sleep(kStepMs);
  ResetDemodulator();
  return Status::Ok;
}

// Neither checks nor sets lastKind_ on the FM branch; Tune and SetPowerState record the kind
// themselves.
DrvStatus CTda18271PathModule::SwitchMode(uint32_t kind) {
  if (kind == kFrontEndDvbt) return SwitchToDvbt();
  // FM: the analog steps whatever the board was tuned to last.
  AnalogSteps();
  return Status::Ok;
}

DrvStatus CTda18271PathModule::TuneFm(const void* request, uint32_t size) {
  // Reached only through Tune after its ready_ check, so tuner_ exists.
  return tuner_->Tune(request, size, kFrontEndFm);
}

DrvStatus CTda18271PathModule::FmStatus(uint32_t which, int32_t* out) {
  return FmStatusThroughAudio(audio_, fmLockLevel_, kFmWindowTda18271Corrected, which, out);
}

DrvStatus CTda18271PathModule::Tune(const void* request, uint32_t size, uint32_t kind) {
  if (!ready_ || request == nullptr) return Status::NotInitialised;
  OperationScope scope(this);
  DrvStatus s;
  // ATSC and unknown kinds return before lastKind_ and requestedKind_ change. The other kinds
  // record kind whatever status the tune gave.
  switch (kind) {
    case kFrontEndAtsc:
      return Status::NotSupported;
    case kFrontEndDvbt: {
      if (size < sizeof(DvbtTuneRequest)) return Status::BadArgument;
      DvbtTuneRequest r;
      // memcpy reads the request whatever the alignment of the caller's buffer; the board also
      // gets the raw bytes.
      std::memcpy(&r, request, sizeof r);
      s = TuneDvbt(r, request, size);
      break;
    }
    case kFrontEndFm:
      // FM runs the analog steps on every tune, then sets the audio clock, then calls the board's
      // FM tune (board 136 may use its own receiver).
      SwitchMode(kind);
      audio_->SetValue(kAudioClock, 0, 1);
      s = TuneFm(request, size);
      break;
    case kFrontEndAnalogTv:
      AnalogSequence();
      s = tuner_->Tune(request, size, kind);
      break;
    default:
      return Status::Ok;
  }
  // lastKind_ lets the next tune of the same kind skip the switch. requestedKind_ is the kind a
  // device power-up restores.
  lastKind_ = int32_t(kind);
  requestedKind_ = int32_t(kind);
  return s;
}

DrvStatus CTda18271PathModule::GetStatus(uint32_t which, uint32_t kind, int32_t* out) {
  if (tuner_ == nullptr) return Status::NotInitialised;
  switch (kind) {
    case kFrontEndAtsc:
      // ATSC and DVB-T differ only in the selector given to the tuner: 1 for ATSC, 0 for DVB-T.
      return tuner_->GetDemodSignal(1, which, out);
    case kFrontEndDvbt:
      return tuner_->GetDemodSignal(0, which, out);
    case kFrontEndFm:
      return FmStatus(which, out);
    case kFrontEndAnalogTv:
      return tuner_->GetAnalogStatus(which, out);
    default:
      return Status::Ok;
  }
}

// Two schemes. The device requester powers the whole module down and up, restoring requestedKind_.
// Other requesters set or clear a usage_ bit (0x02 digital, 0x20 any other), and the module sleeps
// only when usage_ reaches 0.
DrvStatus CTda18271PathModule::SetPowerState(uint32_t state, int32_t requester) {
  if (tuner_ == nullptr) return Status::NotInitialised;
  if (requester == kPowerRequesterDevice) {
    // Outside the scope; on board 136 this stops the watchdog so no new tick starts.
    if (state != 0) BeforeDevicePowerDown();
    OperationScope scope(this);
    if (state == 0) {
      // lastKind_ was set to -1 at power-down, so the restored kind's steps run in full.
      if (requestedKind_ == int32_t(kFrontEndDvbt)) {
        SwitchToDvbt();
        lastKind_ = kFrontEndDvbt;
      } else if (requestedKind_ == int32_t(kFrontEndFm)) {
        SwitchMode(kFrontEndFm);
        lastKind_ = kFrontEndFm;
      } else {
        AnalogSequence();
      }
      DrvStatus s = tuner_->SetPowerState(0, kPowerRequesterDevice);
      // 0x22 sets both bits, so digital and analog users must each release before the module
      // sleeps.
      usage_ = 0x22;
      return s;
    }
    tuner_->SetPowerState(state, kPowerRequesterDevice);
    // -1 makes the next tune or power-up redo the path switch.
    lastKind_ = -1;
    return Status::Ok;
  }
  const uint8_t bit = requester == kPowerRequesterDigital ? 0x02 : 0x20;
  if (state == 0) {
    usage_ |= bit;
    return Status::Ok;
  }
  // Other requesters set 0x20 but cannot clear it here. For example, from usage_ 0x22, a digital
  // release gives 0x20 and nothing happens; an analog release then gives 0, so the path pin goes
  // to 1 and the tuner sleeps.
  if (requester == kPowerRequesterDigital || requester == kPowerRequesterAnalog) usage_ &= uint8_t(~bit);
  if (usage_ != 0) return Status::Ok;
  OperationScope scope(this);
  WritePathPin(1);
  SleepTuner();
  lastKind_ = -1;
  return Status::Ok;
}

DrvStatus CTda18271PathModule::GetModeCaps(uint32_t kind, uint32_t size, TunerModeCaps* out) {
  if (!ready_) return Status::NotInitialised;
  if (kind == kFrontEndAtsc || kind == kFrontEndDvbt || kind == kFrontEndFm)
    return tuner_->GetModeCaps(kind, size, out);
  // Any other kind gets Ok with out untouched.
  if (kind != kFrontEndAnalogTv) return Status::Ok;
  DrvStatus s = tuner_->GetModeCaps(kind, size, out);
  // Overridden only when the caller's size is exactly the structure's and out is given; the
  // tuner's status is returned either way.
  if (size == sizeof(TunerModeCaps) && out != nullptr) out->settlingTimeMs = 150;
  return s;
}

DrvStatus CTda18271PathModule::GetDemodInfo(uint32_t id, void* out, uint32_t size) {
  if (!ready_) return Status::NotInitialised;
  return tuner_->GetDemodInfo(id, out, size);
}

// ---------------------------------------------------------------------------
// Module 136
// ---------------------------------------------------------------------------
CFrontEndModule136::CFrontEndModule136(const TunerDescriptor* descriptor, II2cBus* bus, IGpio* gpio,
                                       COsServices* os, CAudioDecoderAdapter* audio,
                                       CVideoDecoderAdapter* video, COsRegistry* registry,
                                       const tmRegAccessCInterface* decoderRegisters)
    : CTda18271PathModule(bus, gpio, os, audio) {
  if (descriptor != nullptr && descriptor->config != nullptr && descriptor->configLength != 0 &&
      descriptor->configLength != 255) {
    const uint8_t* c = descriptor->config;
    const uint8_t length = descriptor->configLength;
    // Bit 4 of byte 2 goes to the tuner creation in Construct.
    if (length > 2 && c[2] != kNone) fmInputFlag_ = (c[2] >> 4) & 1;
    if (length > 11 && c[11] != kNone) {
      // Byte 11: bits 0 to 4 are the FM enable pin (31 means none), bit 5 is its level, and bits 6
      // to 7 nonzero mean no separate receiver. For example, 0x25 gives pin 5, level 1, and 37 <
      // 64 means the receiver is used.
      fmEnablePin_ = (c[11] & 0x1F) <= 30 ? uint8_t(c[11] & 0x1F) : kNone;
      fmEnableLevel_ = (c[11] >> 5) & 1;
      noFmReceiver_ = c[11] >= 64 ? 1 : 0;
      // Construct's mask then makes the FM enable pin an output with the others.
      extraOutputPin_ = fmEnablePin_;
    }
    // Kept only when a receiver is present; otherwise FM goes through the tuner.
    if (length > 12 && c[12] != kNone && noFmReceiver_ == 0) fmAddress_ = c[12];
  }
  Construct(descriptor, registry, video, decoderRegisters, 9);
  // Written after Construct has made the pin an output, and only when construction finished.
  if (ready_ && fmEnablePin_ != kNone) gpio_->WritePin(fmEnablePin_, fmEnableLevel_);
}

CFrontEndModule136::~CFrontEndModule136() {
  // This destructor body runs before the base destructor deletes the tuner and demodulator, so the
  // timer is gone before the chips it reads.
  StopWatchdog();
}

CDemodulator136* CFrontEndModule136::Demodulator() const {
  // Valid because MakeDemodulator below is the only maker of demod_ for this class.
  return static_cast<CDemodulator136*>(demod_);
}

CDvbtDemodulatorBase* CFrontEndModule136::MakeDemodulator(const TunerDescriptor* descriptor,
                                                          const uint8_t* pins, COsRegistry* registry) {
  return new CDemodulator136(descriptor, pins, bus_, gpio_, os_, registry);
}

void CFrontEndModule136::WakeTuner() {
  if (awake_ != 0) return;
  if (p3_ != kNoPin) {
    // At construction the tuner does not exist yet: nothing to wake.
    if (tuner_ != nullptr) tuner_->LeaveStandby();
    Sleep(kStepMs);
  }
  // Set even without P3 or a tuner, so later calls only track the flag.
  awake_ = 1;
}

void CFrontEndModule136::SleepTuner() {
  if (awake_ == 0) return;
  if (p3_ != kNoPin && tuner_ != nullptr) tuner_->EnterStandby();
  awake_ = 0;
}

void CFrontEndModule136::ResetDemodulator() {
  // The demodulator is initialised first, then P6 is pulsed low and high; board 139 does the
  // reverse.
  demod_->Initialize();
  WritePin(p6_, 0);
  Sleep(kStepMs);
  WritePin(p6_, 1);
  Sleep(kStepMs);
}

void CFrontEndModule136::AnalogBandwidthStep() {
  // The analog steps always leave bandwidth 8, the widest value TuneDvbt picks.
  demod_->SetBandwidth(8);
  Sleep(kStepMs);
}

void CFrontEndModule136::AnalogDemodulatorStep() {
  // 0x50 is the first register of the demodulator's bandwidth set-up: the
  // bandwidth it remembers is no longer the chip's.
  const uint8_t bytes[2] = {0x50, 0x0F};
  bus_->Write(demodAddress_, bytes, sizeof bytes);
  Demodulator()->ForgetBandwidth();
  Sleep(kStepMs);
}

DrvStatus CFrontEndModule136::TuneDvbt(const DvbtTuneRequest& request, const void* raw, uint32_t size) {
  SwitchToDvbt();
  // A given 6 or 7 is kept. Otherwise 8 is used when 8 is asked for or the frequency is above
  // 299,999,999; else 7. For example, bandwidth 0 at 474,000,000 gives 8, and at 226,500,000 gives
  // 7.
  const uint32_t b = (request.bandwidth == 6 || request.bandwidth == 7)            ? request.bandwidth
                     : (request.bandwidth == 8 || request.frequency > 299'999'999) ? 8
                                                                                   : 7;
  demod_->SetBandwidth(b);
  DrvStatus s = tuner_->Tune(raw, size, kFrontEndDvbt);
  Sleep(kStepMs);
  // After a new tune, the watchdog may lower the IF level again and will not write the normal
  // level back for a lowering it made earlier.
  WriteRelease(&recovery_, 0);
  return s;
}

DrvStatus CFrontEndModule136::TuneFm(const void* request, uint32_t size) {
  if (noFmReceiver_ != 0) return CTda18271PathModule::TuneFm(request, size);
  // A request too short to hold its frequency: 9, and nothing sent.
  if (size < sizeof(uint32_t)) return Status::BadArgument;
  return tda18271board::FmReceiverTune(bus_, fmAddress_,
                                       static_cast<const AnalogTuneRequest*>(request)->frequencyHz);
}

DrvStatus CFrontEndModule136::FmStatus(uint32_t which, int32_t* out) {
  if (noFmReceiver_ != 0) return CTda18271PathModule::FmStatus(which, out);
  return tda18271board::FmReceiverStatus(bus_, fmAddress_, which, out);
}

DrvStatus CFrontEndModule136::SetProperty(uint32_t id, const void* data, uint32_t size) {
  // Other ids are accepted and ignored.
  if (id != kFrontEndPropertyTransportOutput) return Status::Ok;
  if (size < sizeof(uint32_t) || data == nullptr) return Status::BadArgument;
  uint32_t on = 0;
  std::memcpy(&on, data, sizeof on);
  // Always stops the running timer first. A repeated 1 replaces the timer rather than adding one,
  // and any other value leaves the watchdog off.
  StopWatchdog();
  if (on != 1 || os_ == nullptr) return Status::Ok;
  timer_ = os_->CreateTimer();
  if (timer_ == nullptr) return Status::Ok;
  // Counts every timer made, including one whose Start fails.
  ++timersMade_;
  // A Start that does not return 1 deletes the timer again, so WatchdogRunning reads false.
  if (timer_->Start(kWatchdogMs, 1, this) != 1) StopWatchdog();
  return Status::Ok;
}

void CFrontEndModule136::StopWatchdog() {
  // The timer's destructor makes sure its DPC no longer runs.
  delete timer_;
  timer_ = nullptr;
}

void CFrontEndModule136::OnTimer() {
  // Nothing while a tune or power change runs: both use the same chips.
  if (ReadAcquire(&operations_) != 0) return;
  // Marked running before looking again, with a full barrier: an operation
  // that starts now either sees the tick running or is seen here.
  InterlockedExchange(&tickRunning_, 1);
  if (ReadAcquire(&operations_) != 0 || bus_ == nullptr) {
    InterlockedExchange(&tickRunning_, 0);
    return;
  }
  uint8_t reg = kLevelRegister, level = 0;
  // A failed read is no change.
  if (bus_->WriteRead(demodAddress_, &reg, 1, &level, 1) == Status::Ok) {
    // With level at 0x3F or more, the IF is lowered once, only when the lock read works and the
    // bits 0x24 are not both set. For example, lock 0x04 lowers it, while lock 0x2C does not.
    if (level >= kLevelLimit) {
      uint8_t lockReg = kLockRegister, lock = 0;
      if (ReadAcquire(&recovery_) == 0 &&
          bus_->WriteRead(demodAddress_, &lockReg, 1, &lock, 1) == Status::Ok &&
          (lock & kLockBits) != kLockBits) {
        const uint8_t bytes[2] = {kTunerIfLevelRegister, kIfLevelLow};
        bus_->Write(tunerAddress_, bytes, sizeof bytes);
        WriteRelease(&recovery_, 1);
      }
    } else if (ReadAcquire(&recovery_) != 0) {
      const uint8_t bytes[2] = {kTunerIfLevelRegister, kIfLevelNormal};
      bus_->Write(tunerAddress_, bytes, sizeof bytes);
      WriteRelease(&recovery_, 0);
    }
  }
  // Clearing releases any OperationScope waiting for this tick.
  InterlockedExchange(&tickRunning_, 0);
}

// ---------------------------------------------------------------------------
// Module 139
// ---------------------------------------------------------------------------
CFrontEndModule139::CFrontEndModule139(const TunerDescriptor* descriptor, II2cBus* bus, IGpio* gpio,
                                       COsServices* os, CAudioDecoderAdapter* audio,
                                       CVideoDecoderAdapter* video, COsRegistry* registry,
                                       const tmRegAccessCInterface* decoderRegisters)
    : CTda18271PathModule(bus, gpio, os, audio) {
  // Already the default; set before Construct, which passes it to the tuner creation. Board 139
  // reads no config byte for it.
  fmInputFlag_ = 1;
  Construct(descriptor, registry, video, decoderRegisters, 11);
}

CFrontEndModule139::~CFrontEndModule139() = default;

CDemodulator139* CFrontEndModule139::Demodulator() const {
  return static_cast<CDemodulator139*>(demod_);
}

CDvbtDemodulatorBase* CFrontEndModule139::MakeDemodulator(const TunerDescriptor* descriptor,
                                                          const uint8_t* pins, COsRegistry* registry) {
  return new CDemodulator139(descriptor, pins, bus_, gpio_, os_, registry);
}

void CFrontEndModule139::WakeTuner() {
  // The flag makes repeated calls no-ops; it is set even without P3.
  if (powered_ != 0) return;
  if (p3_ != kNoPin) {
    // On this board P3 powers the tuner directly rather than through a standby command.
    WritePin(p3_, 1);
    Sleep(kStepMs);
  }
  powered_ = 1;
}

void CFrontEndModule139::SleepTuner() {
  if (powered_ == 0) return;
  if (p3_ != kNoPin) WritePin(p3_, 0);
  powered_ = 0;
}

void CFrontEndModule139::ResetDemodulator() {
  // P6 is pulsed before the demodulator is initialised, the reverse of board 136.
  WritePin(p6_, 0);
  Sleep(kStepMs);
  WritePin(p6_, 1);
  Sleep(kStepMs);
  demod_->Initialize();
}

DrvStatus CFrontEndModule139::TuneDvbt(const DvbtTuneRequest& request, const void* raw, uint32_t size) {
  (void)raw;
  (void)size;
  // The bandwidth in the request is not used; only the frequency reaches the tuner.
  SwitchToDvbt();
  // The tuner's cable path: the frequency with the modulation word 20.
  const DvbcTuneRequest cable{request.frequency, kCableModulation, 0, 0, 0, 0, 0, 0};
  return tuner_->Tune(&cable, sizeof cable, kFrontEndDvbc);
}
