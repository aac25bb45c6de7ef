/*
 * Puts the AF9013 register functions behind IDemodulator. The constructor owns a register context
 * and loads one IF per bandwidth, in Hz, from settings. SelectBandwidth programs the chip and
 * remembers the bandwidth, and later IF queries and changes go to that bandwidth's slot. Every
 * method first checks the context and answers NullPointer without it.
 */
#include "driver/frontend/af9013_demod.h"

#include "driver/frontend/af9013.h"
#include "driver/frontend/chip_settings.h"

CAf9013Demod::CAf9013Demod(COsDelay* delay, II2cBus* bus, uint8_t address, COsRegistry* registry)
    : bus_(bus), address_(address), registry_(registry) {
  // The context is freed in the destructor; the TDA18271 variant picks the second pair of
  // initialisation tables.
  io_ = new CChipRegisterIo(delay, bus, address, kAf9013VariantTda18271);
  // A missing value keeps the default and is not created.
  ReadChipSetting(registry_, "Afa9013_6M_IF_FREQ", &if6_, kDefaultIf6, false);
  ReadChipSetting(registry_, "Afa9013_7M_IF_FREQ", &if7_, kDefaultIf7, false);
  ReadChipSetting(registry_, "Afa9013_8M_IF_FREQ", &if8_, kDefaultIf8, false);
}

CAf9013Demod::~CAf9013Demod() {
  delete io_;
  io_ = nullptr;
  bus_ = nullptr;
  registry_ = nullptr;
}

DrvStatus CAf9013Demod::SelectBandwidth(uint32_t mhz, uint32_t force) {
  if (io_ == nullptr) return Status::NullPointer;
  // bandwidth_ starts at 0, so the first call always programs the chip.
  if (mhz == bandwidth_ && force == 0) return Status::Ok;
  // The slot holds Hz but SetChannel takes kHz, e.g. the 7 MHz default 3,800,000 Hz is passed as
  // 3,800.
  DrvStatus s =
      Af9013SetChannel(io_, bus_, address_, mhz, af9013::kCrystalKhz, IfOfBandwidth(mhz) / 1'000, kInversion);
  // A failed set-up leaves the previous bandwidth in place, so a repeat of the same request
  // programs again.
  if (s == Status::Ok) bandwidth_ = mhz;
  return s;
}

DrvStatus CAf9013Demod::StartAcquisition() {
  if (io_ == nullptr) return Status::NullPointer;
  // Any failure, a write that left the chip busy included, is -1.
  return Af9013WriteRegister(io_, bus_, address_, af9013::kRestart, 0x00) == Status::Ok
             ? Status::Ok
             : kAf9013TransferFailed;
}

DrvStatus CAf9013Demod::GetLock(uint32_t* locked) {
  if (io_ == nullptr || locked == nullptr) return Status::NullPointer;
  uint8_t flags[kAf9013LockFlags] = {};
  // A failed read counts as not locked.
  if (Af9013GetLockStatus(io_, bus_, address_, flags) != Status::Ok) {
    *locked = 0;
    return Status::Ok;
  }
  *locked = flags[0] && flags[3] && flags[4] ? 1 : 0;
  return Status::Ok;
}

DrvStatus CAf9013Demod::GetSignal(uint32_t flag, uint32_t which, uint32_t* out) {
  (void)flag;
  if (io_ == nullptr || out == nullptr) return Status::NullPointer;
  uint32_t errors = 0, bits = 0;
  uint16_t aborts = 0, quality = 0, strength = 0;
  switch (which) {
    // Both queries answer the same 0/1 lock result.
    case kSignalPresent:
    case kSignalLocked:
      return GetLock(out);
    case kSignalStrength:
      // The answer of the read is ignored, because the outputs already hold the kept figures.
      Af9013ReadStatistics(io_, bus_, address_, &errors, &bits, &aborts, &quality, &strength);
      *out = strength;
      return Status::Ok;
    case kSignalQuality:
      Af9013ReadStatistics(io_, bus_, address_, &errors, &bits, &aborts, &quality, &strength);
      *out = quality;
      return Status::Ok;
    default:
      return Status::WrongState;
  }
}

DrvStatus CAf9013Demod::GetBandwidth(uint32_t* mhz) {
  if (io_ == nullptr || mhz == nullptr) return Status::NullPointer;
  *mhz = bandwidth_;
  return Status::Ok;
}

DrvStatus CAf9013Demod::GetStatistics(uint32_t* errorBits, uint32_t* bitCount, uint16_t* abortCount,
                                      uint16_t* quality, uint16_t* strength) {
  if (io_ == nullptr || errorBits == nullptr || bitCount == nullptr || abortCount == nullptr ||
      quality == nullptr || strength == nullptr)
    return Status::NullPointer;
  // The outputs hold the kept figures whatever the reading did.
  Af9013ReadStatistics(io_, bus_, address_, errorBits, bitCount, abortCount, quality, strength);
  return Status::Ok;
}

DrvStatus CAf9013Demod::SetIfFrequency(uint32_t hz) {
  if (io_ == nullptr) return Status::NullPointer;
  // With no bandwidth selected yet this replaces the 6 MHz IF. The chip is not written: the new IF
  // reaches it only when the channel is next programmed, which for the current bandwidth needs
  // force.
  IfSlot(bandwidth_) = hz;
  return Status::Ok;
}

DrvStatus CAf9013Demod::GetIfFrequency(uint32_t* hz) {
  if (io_ == nullptr || hz == nullptr) return Status::NullPointer;
  *hz = IfOfBandwidth(bandwidth_);
  return Status::Ok;
}
