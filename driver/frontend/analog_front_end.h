// The analog TV IF demodulator inside the A/V decoder (its 8-bit registers at
// 16-bit addresses 0x580-0x5B4, 0x523 and 0x06B), as the tuner drivers and
// front-end modules use it: analog standard and IF, lock, level and AFC,
// mute. Each register is a CMmioRegister whose accessor reaches the decoder
// through the decoder layer's register-access table, one I2C transfer per
// access.
#pragma once

#include <cstdint>

#include "driver/bridge/mmio_register.h"
#include "driver/os/decoder_interfaces.h"
#include "driver/os/pool.h"
#include "driver/os/register_device.h"
#include "driver/os/status.h"

class COsServices;
class COsDelay;
class COsRegistry;
class CAudioDecoderAdapter;

// KS analog video standard bits the front end knows.
namespace KsStandard {
inline constexpr uint32_t NtscM = 0x1, NtscMJ = 0x2, PalB = 0x10, PalD = 0x20, PalG = 0x40, PalH = 0x80,
                          PalI = 0x100, PalM = 0x200, PalN = 0x400, SecamB = 0x1000, SecamD = 0x2000,
                          SecamG = 0x4000, SecamH = 0x8000, SecamK = 0x10000, SecamK1 = 0x20000,
                          SecamL = 0x40000, SecamL1 = 0x80000, PalNCombo = 0x100000;
}  // namespace KsStandard

class IAnalogFrontEnd : public CPoolObject {
 public:
  virtual ~IAnalogFrontEnd() = default;
  virtual DrvStatus Initialize() = 0;
  virtual DrvStatus Reserved2(uint32_t value) = 0;
  virtual DrvStatus SelectTvPath() = 0;
  virtual DrvStatus IsReady() = 0;
  virtual DrvStatus SelectAltIfPath() = 0;
  virtual DrvStatus Reserved6() = 0;
  virtual DrvStatus GetLock(uint32_t* locked) = 0;
  virtual DrvStatus SetStandard(uint32_t standard) = 0;
  virtual DrvStatus GetStandard(uint32_t* standard) = 0;
  virtual DrvStatus GetChargePumpHint(uint8_t* hint) = 0;
  virtual DrvStatus GetIfFrequency(uint32_t* hz) = 0;
  virtual DrvStatus GetDefaultCarrier(uint32_t* hz) = 0;
  virtual DrvStatus GetNoSignal(uint32_t* noSignal) = 0;
  virtual DrvStatus IsLevelLow(uint32_t* low) = 0;
  virtual DrvStatus ReadLevel(uint32_t* level) = 0;
  virtual DrvStatus ReadAfcKhz(int32_t* khz) = 0;
  virtual DrvStatus SetVideoMute(uint32_t on) = 0;
  virtual DrvStatus SetAudioMute(uint32_t on) = 0;
  virtual DrvStatus SetFmMode(uint32_t on) = 0;
  virtual DrvStatus SetAfcWide(uint32_t on) = 0;
  virtual DrvStatus SetAfcStep(uint32_t value) = 0;
  virtual DrvStatus SelectInput(uint32_t value) = 0;
  virtual DrvStatus GetInput(uint8_t* input) = 0;
  virtual DrvStatus SetMux(uint32_t on) = 0;
  virtual DrvStatus GetStatus(uint32_t which, int32_t* out) = 0;
  virtual DrvStatus Unsupported26(uint32_t first, uint32_t second, void* third) = 0;
  virtual DrvStatus GetAfcAndLock(int32_t* afc, uint32_t* locked) = 0;
  virtual DrvStatus CheckReady(uint32_t value) = 0;
  virtual DrvStatus SetI2cGate(uint32_t open) = 0;
  virtual DrvStatus SetAgcMode(uint32_t on) = 0;
  virtual DrvStatus Reserved31(uint32_t value) = 0;
  virtual DrvStatus Restart(uint32_t kind) = 0;
  virtual DrvStatus Reserved33(int32_t value) = 0;
  virtual DrvStatus GetFullLock(uint32_t* locked) = 0;
  virtual DrvStatus SetBit1(uint32_t on) = 0;
  virtual DrvStatus WriteIfWord(uint32_t word) = 0;
  virtual DrvStatus SetLowBits(uint32_t value) = 0;
};

// An IRegisterDevice over the decoder's register-access table: every access
// is one register (16-bit address, one data byte), whatever width and length
// the caller gives.
class CDecoderRegisterAdapter : public IRegisterDevice, public CPoolObject {
 public:
  explicit CDecoderRegisterAdapter(const tmRegAccessCInterface* table)
      : table_(const_cast<tmRegAccessCInterface*>(table)) {}
  // 17 without a table, else the table's status.
  DrvStatus Write(const uint8_t* subAddress, uint32_t subAddressWidth, const uint8_t* data,
                  uint32_t length) override;
  DrvStatus Read(const uint8_t* subAddress, uint32_t subAddressWidth, uint8_t* buffer,
                 uint32_t length) override;
  DrvStatus Invalidate() override { return Status::Ok; }
  DrvStatus AttachGate(IRegisterGate*) override { return Status::NotSupported; }
  DrvStatus SetGateState(uint32_t, uint32_t, uint32_t) override { return Status::NotSupported; }

 private:
  tmRegAccessCInterface* table_;
};

// The front end's 52 registers over one accessor: 0x580-0x5A6, 0x5A8-0x5AD,
// 0x5B0-0x5B4, 0x523 and 0x06B; 0x5A0-0x5A4 and 0x5B4 read-only.
class CAnalogFrontEndRegisters : public CPoolObject {
 public:
  static constexpr uint32_t kCount = 52;
  static constexpr uint32_t kBase = 0x580;

  // Without an accessor every register has status 9 and the block 17.
  explicit CAnalogFrontEndRegisters(IRegisterDevice* accessor);
  // Every register is left destroyed (17).
  virtual ~CAnalogFrontEndRegisters() = default;

  DrvStatus Status() const { return status_; }
  // The register at `address` (one of the 52; anything else is a caller
  // error and gives the unusable spare).
  CMmioRegister& At(uint32_t address);
  static bool Known(uint32_t address) { return IndexOf(address) < kCount; }

 private:
  static uint32_t IndexOf(uint32_t address);

  CMmioRegister registers_[kCount];
  CMmioRegister spare_;
  DrvStatus status_;
};

class CAnalogFrontEnd : public IAnalogFrontEnd {
 public:
  // Register names, in this driver's terms.
  static constexpr uint32_t kStandardMode = 0x580;
  static constexpr uint32_t kRestartPulse = 0x581;
  static constexpr uint32_t kAfcControl = 0x583;
  static constexpr uint32_t kInputSelect = 0x584;
  static constexpr uint32_t kMux = 0x585;  // bits 3-7
  static constexpr uint32_t kIfWordLow = 0x587, kIfWordMid = 0x588, kIfWordHigh = 0x589;
  static constexpr uint32_t kIfRange = 0x58D;  // bits 0-4
  static constexpr uint32_t kControl = 0x590;
  static constexpr uint32_t kAgcSpeed = 0x591;
  static constexpr uint32_t kAgcChoice = 0x593;
  static constexpr uint32_t kReg594 = 0x594;
  static constexpr uint32_t kVideoMute = 0x59A;
  static constexpr uint32_t kReg59B = 0x59B;
  static constexpr uint32_t kReg59F = 0x59F;
  static constexpr uint32_t kSignalPresent = 0x5A0;
  static constexpr uint32_t kAfc = 0x5A1;
  static constexpr uint32_t kLevel = 0x5A2;
  static constexpr uint32_t kLockStatus = 0x5A3;
  static constexpr uint32_t kAgcMode = 0x5A6;
  static constexpr uint32_t kBoardSetupA = 0x5A8, kBoardSetupB = 0x5AA, kBoardSetupC = 0x5AC;
  static constexpr uint32_t kFmMode = 0x5B0;
  static constexpr uint32_t kDacGain = 0x5B2;
  static constexpr uint32_t kOutputControl = 0x06B;

  static constexpr uint32_t kDefaultCarrierHz = 1'300'000;
  static constexpr uint32_t kLowLevel = 112;
  static constexpr uint32_t kInitialSettleMs = 100;

  // The second argument is not used. Never fails as such: the object stays
  // not ready (17) when a part is missing.
  CAnalogFrontEnd(uint32_t boardVariant, uint32_t unused, const tmRegAccessCInterface* decoderRegisters,
                  COsServices* os, CAudioDecoderAdapter* audio);
  // Writes 0x5AC back to the value read at construction (only when it was
  // read), then releases everything.
  ~CAnalogFrontEnd() override;

  // What reaches the registers answers 17 until the object is ready; the
  // remembered standard and carriers, the charge-pump hint, the audio mute
  // and the variant byte answer whatever its state.
  DrvStatus Initialize() override;
  DrvStatus Reserved2(uint32_t value) override;
  DrvStatus SelectTvPath() override;
  DrvStatus IsReady() override;
  DrvStatus SelectAltIfPath() override;
  DrvStatus Reserved6() override;
  DrvStatus GetLock(uint32_t* locked) override;
  DrvStatus SetStandard(uint32_t standard) override;
  DrvStatus GetStandard(uint32_t* standard) override;
  DrvStatus GetChargePumpHint(uint8_t* hint) override;
  DrvStatus GetIfFrequency(uint32_t* hz) override;
  DrvStatus GetDefaultCarrier(uint32_t* hz) override;
  DrvStatus GetNoSignal(uint32_t* noSignal) override;
  DrvStatus IsLevelLow(uint32_t* low) override;
  DrvStatus ReadLevel(uint32_t* level) override;
  DrvStatus ReadAfcKhz(int32_t* khz) override;
  DrvStatus SetVideoMute(uint32_t on) override;
  DrvStatus SetAudioMute(uint32_t on) override;
  DrvStatus SetFmMode(uint32_t on) override;
  DrvStatus SetAfcWide(uint32_t on) override;
  DrvStatus SetAfcStep(uint32_t value) override;
  DrvStatus SelectInput(uint32_t value) override;
  DrvStatus GetInput(uint8_t* input) override;
  DrvStatus SetMux(uint32_t on) override;
  DrvStatus GetStatus(uint32_t which, int32_t* out) override;
  DrvStatus Unsupported26(uint32_t first, uint32_t second, void* third) override;
  DrvStatus GetAfcAndLock(int32_t* afc, uint32_t* locked) override;
  DrvStatus CheckReady(uint32_t value) override;
  DrvStatus SetI2cGate(uint32_t open) override;
  DrvStatus SetAgcMode(uint32_t on) override;
  DrvStatus Reserved31(uint32_t value) override;
  DrvStatus Restart(uint32_t kind) override;
  DrvStatus Reserved33(int32_t value) override;
  DrvStatus GetFullLock(uint32_t* locked) override;
  DrvStatus SetBit1(uint32_t on) override;
  DrvStatus WriteIfWord(uint32_t word) override;
  DrvStatus SetLowBits(uint32_t value) override;

  virtual DrvStatus SetVariant(uint8_t variant);
  virtual DrvStatus SetIfHz(uint32_t hz);
  virtual DrvStatus SetMode5A6(uint32_t on);

  // The 7-bit signed AFC reading in kHz (6,750/512 kHz per step).
  static int32_t AfcKhz(uint8_t reading);
  // The same in steps of 62.5 kHz.
  static int32_t AfcSteps(uint8_t reading);

 private:
  // Readiness, or the construction in progress (which runs Initialize).
  bool Usable() const { return state_ == kReady || constructing_; }
  uint32_t Read(uint32_t address) { return regs_->At(address).Read() & 0xFF; }
  void Write(uint32_t address, uint32_t value) { regs_->At(address).Write(value & 0xFF); }
  void WriteMux(uint32_t value);
  DrvStatus ReadAfcReading(uint8_t* reading);

  static constexpr uint32_t kReady = 1, kIncomplete = 17, kDestroyed = 0;

  CDecoderRegisterAdapter* adapter_ = nullptr;
  CAnalogFrontEndRegisters* regs_ = nullptr;
  COsServices* os_;
  CAudioDecoderAdapter* audio_;
  COsDelay* delay_ = nullptr;
  COsRegistry* registry_ = nullptr;
  uint32_t standard_ = 0;
  bool ownRow_ = false;  // standard_ runs its own row of the standard table
  uint32_t carrierHz_ = 0;
  uint32_t defaultCarrierHz_ = 0;
  uint32_t state_ = kIncomplete;
  uint32_t boardVariant_;
  uint8_t flag5AC_ = 0;
  uint8_t value5AC_ = 0;
  uint8_t read5AC_ = 0;  // 0x5AC was read, so it can be restored
  uint8_t variant_ = 0;
  bool constructing_ = false;
  uint32_t dacVideoGain_ = 0;
  uint32_t ignoreAfcMapping_ = 0;
  uint32_t fastAgcSpeed_ = 0;
  uint32_t secamLEmiTune_ = 0;
};
