/*
 * Drives a DVB-T-only front end: a demodulator handled through the AF9013 register helpers and a
 * silicon tuner, both on one I2C bus, plus GPIO power and reset lines. Construction probes for an
 * EEPROM, pulses the reset line that the probe selects, then downloads the demodulator firmware
 * and initialises both chips at lastBandwidth_, keeping the answer in startStatus_. Tune copies
 * the caller's request and resolves its bandwidth. It sets up channel and tuner again only when
 * that bandwidth changed, then tunes, restarts acquisition and polls for lock. The resolved
 * request is kept so that SetPowerState can start the chips and repeat the tune on a return to D0.
 */
#include "driver/frontend/front_end_module134.h"

#include <cstring>

#include "driver/frontend/af9013.h"
#include "driver/frontend/firmware_store.h"
#include "driver/os/os_services.h"

CFrontEndModule134::CFrontEndModule134(const TunerDescriptor* descriptor, II2cBus* bus, COsServices* os,
                                       IGpio* gpio, COsRegistry* registry)
    : bus_(bus), gpio_(gpio), os_(os) {
  // A null descriptor leaves both addresses at 0, so neither chip is created and chip operations
  // later answer NotInitialised.
  if (descriptor != nullptr) {
    tunerAddress_ = descriptor->tunerAddress;
    demodAddress_ = descriptor->thirdAddress;
  }
  // Any missing service returns before delay_ exists; demod_ and tuner_ stay null, so Tune and
  // GetStatus answer NotInitialised.
  if (os_ == nullptr || bus_ == nullptr || gpio_ == nullptr) return;
  delay_ = os_->CreateDelay();
  if (delay_ == nullptr) return;
  // A zero demodulator address skips both the register I/O and the firmware store; StartChips then
  // only sets up the tuner.
  if (demodAddress_ != 0) {
    demod_ = new CChipRegisterIo(delay_, bus_, demodAddress_, kAf9013VariantSiliconTuner);
    firmware_ = new FirmwareStore(os_, registry);
    if (demod_ == nullptr || firmware_ == nullptr) return;
  }
  if (tunerAddress_ != 0) {
    tuner_ = new CSiliconTuner134(bus_, delay_, tunerAddress_);
    if (tuner_ == nullptr) return;
  }
  // The probe must come before ResetChips, which picks its reset pin from eepromPresent_.
  // lastBandwidth_ starts at 8, so the first start is at 8 MHz.
  eepromPresent_ = ProbeEeprom() ? 1 : 0;
  ResetChips();
  startStatus_ = StartChips(lastBandwidth_);
}

CFrontEndModule134::~CFrontEndModule134() {
  delete tuner_;
  delete demod_;
  delete firmware_;
  delete delay_;
}

bool CFrontEndModule134::ProbeEeprom() {
  // Only whether the two-byte address write and one-byte read succeed matters; the byte read is
  // discarded.
  const uint8_t address[2] = {0x00, 0x00};
  uint8_t byte = 0;
  return bus_->WriteRead(kEepromAddress, address, 2, &byte, 1) == Status::Ok;
}

// Boards with the EEPROM reset the tuner on pin 3, the others on pin 2.
void CFrontEndModule134::ResetChips() {
  const uint8_t resetPin = eepromPresent_ ? kResetPinWithEeprom : kResetPinWithout;
  // With the EEPROM the mask is (1<<0)|(1<<3) = 0x9, without it 0x5; the control register is
  // written back with just those two bits cleared.
  const uint32_t mask = (1u << kPowerPin) | (1u << resetPin);
  uint32_t control = 0;
  gpio_->ReadControl(&control);
  gpio_->WriteControlMasked(mask, control & ~mask);
  // Power pin high, reset low for 20 ms, reset high, 60 ms settle, power pin low, then 10 ms.
  gpio_->WritePin(kPowerPin, 1);
  gpio_->WritePin(resetPin, 0);
  delay_->Sleep(kResetLowMs);
  gpio_->WritePin(resetPin, 1);
  delay_->Sleep(kResetSettleMs);
  gpio_->WritePin(kPowerPin, 0);
  delay_->Sleep(kPowerSettleMs);
}

DrvStatus CFrontEndModule134::StartChips(uint32_t bandwidthMhz) {
  DrvStatus status = Status::Ok;
  if (demod_ != nullptr) {
    // A failed download returns at once, so the tuner is not initialised either; a failed
    // demodulator set-up is kept and the tuner is still started.
    if (DrvStatus s = Af9013DownloadFirmware(demod_, bus_, demodAddress_, firmware_); s != Status::Ok)
      return s;
    delay_->Sleep(kFirmwareSettleMs);
    status = Af9013Initialize(demod_, bus_, demodAddress_, bandwidthMhz, kCrystalKhz, kIfKhz, kInversion);
  }
  if (tuner_ != nullptr) {
    DrvStatus s = tuner_->SiliconTunerInit(bandwidthMhz);
    // The demodulator's failure wins; the tuner's answer shows only when the demodulator succeeded
    // or is absent.
    if (status == Status::Ok) status = s;
  }
  return status;
}

DrvStatus CFrontEndModule134::TuneDvbt(DvbtTuneRequest& request) {
  if (demod_ == nullptr || tuner_ == nullptr) return Status::NotInitialised;
  uint32_t bandwidth = request.bandwidth;
  // E.g. bandwidth 0 at 474 MHz becomes 8, and 5 at 226.5 MHz becomes 7; it is written back so
  // that Tune records the resolved value.
  if (bandwidth != 6 && bandwidth != 7 && bandwidth != 8) {
    bandwidth = request.frequency < kNarrowBelowHz ? 7 : 8;
    request.bandwidth = bandwidth;
  }
  // Compared with the previous tune's bandwidth (8 from construction); an unchanged bandwidth
  // skips the channel set-up and the tuner init.
  if (bandwidth != lastBandwidth_) {
    if (Af9013SetChannel(demod_, bus_, demodAddress_, bandwidth, kCrystalKhz, kIfKhz, kInversion) !=
        Status::Ok)
      return kTransferFailed;
    if (DrvStatus s = tuner_->SiliconTunerInit(bandwidth); s != Status::Ok) return s;
  }
  if (DrvStatus s = tuner_->SiliconTunerTune(request.frequency); s != Status::Ok) return s;
  // The restart write comes after the tuner has moved; a failed write is answered as
  // kTransferFailed rather than its own status.
  return Af9013WriteRegister(demod_, bus_, demodAddress_, kRestartRegister, 0) == Status::Ok
             ? Status::Ok
             : kTransferFailed;
}

// The tune's answer does not depend on the wait.
void CFrontEndModule134::WaitForLock() {
  if (demod_ == nullptr) return;
  // Up to 10 polls of 60 ms (600 ms), leaving early once flag 4 is set; the outcome never changes
  // Tune's answer.
  for (uint32_t poll = 0; poll < kLockPolls; ++poll) {
    delay_->Sleep(kLockPollMs);
    uint8_t flags[kAf9013LockFlags] = {};
    if (Af9013GetLockStatus(demod_, bus_, demodAddress_, flags) == Status::Ok && flags[4]) return;
  }
}

DrvStatus CFrontEndModule134::Tune(const void* request, uint32_t size, uint32_t kind) {
  // Recorded for every kind before any check, so even a rejected request changes what
  // SetPowerState does.
  tunedKind_ = kind;
  if (kind != kFrontEndDvbt) return Status::Ok;
  // Anything shorter than a full DvbtTuneRequest is rejected, and this check comes before the null
  // check.
  if (size <= sizeof(DvbtTuneRequest) - 1) return Status::BadArgument;
  if (request == nullptr) return Status::NullPointer;
  // The kept copy carries the bandwidth the tune used; the caller's request
  // stays as it was.
  DvbtTuneRequest copy;
  std::memcpy(&copy, request, sizeof copy);
  DrvStatus status = TuneDvbt(copy);
  // Recorded even when TuneDvbt failed.
  lastBandwidth_ = copy.bandwidth;
  lastFrequency_ = copy.frequency;
  lastRequest_ = copy;
  WaitForLock();
  return status;
}

// The chips are started and the tune repeated whatever the start did; a
// start that failed (no firmware, a chip that did not take its set-up) is
// what D0 answers, even when the tune's own writes then went through.
DrvStatus CFrontEndModule134::SetPowerState(uint32_t state, int32_t) {
  // Only state 0 does work, and only after some Tune; tunedKind_ stays all-ones until then.
  if (state != 0 || tunedKind_ == 0xFFFFFFFF) return Status::Ok;
  if (tunedKind_ != kFrontEndDvbt) return Status::WrongState;
  DrvStatus started = StartChips(lastBandwidth_);
  DvbtTuneRequest again = lastRequest_;
  again.frequency = lastFrequency_;
  again.bandwidth = lastBandwidth_;
  DrvStatus tuned = TuneDvbt(again);
  return started != Status::Ok ? started : tuned;
}

DrvStatus CFrontEndModule134::GetStatus(uint32_t which, uint32_t kind, int32_t* out) {
  if (os_ == nullptr || bus_ == nullptr || demod_ == nullptr) return Status::NotInitialised;
  if (kind != kFrontEndDvbt) return Status::Ok;
  if (out == nullptr) return Status::NullPointer;
  switch (which) {
    case kSignalPresent:
    case kSignalLocked: {
      uint8_t flags[kAf9013LockFlags] = {};
      // Present and locked share one answer: flags 0, 3 and 4 must all be set.
      bool locked = Af9013GetLockStatus(demod_, bus_, demodAddress_, flags) == Status::Ok && flags[0] &&
                    flags[3] && flags[4];
      *out = locked ? 1 : 0;
      return Status::Ok;
    }
    case kSignalStrength:
    case kSignalQuality: {
      uint32_t errors = 0, bits = 0;
      uint16_t aborts = 0, quality = 0, strength = 0;
      DrvStatus s =
          Af9013ReadStatistics(demod_, bus_, demodAddress_, &errors, &bits, &aborts, &quality, &strength);
      *out = s != Status::Ok ? 0 : which == kSignalStrength ? strength : quality;
      return Status::Ok;
    }
    default:
      return Status::WrongState;
  }
}

DrvStatus CFrontEndModule134::GetModeCaps(uint32_t kind, uint32_t size, TunerModeCaps* out) {
  if (out == nullptr) return Status::NullPointer;
  if (kind != kFrontEndDvbt) return Status::Ok;
  // Only minFrequencyHz is written; the rest of out is left as the caller had it.
  if (size < sizeof(uint32_t)) return Status::BadArgument;
  out->minFrequencyHz = kModeCapsValue;
  return Status::Ok;
}
