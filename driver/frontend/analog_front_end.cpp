/*
 * Drives the analog IF demodulator inside the decoder through 52 CMmioRegister objects held by
 * CAnalogFrontEndRegisters, all sharing one CDecoderRegisterAdapter that turns each access into a
 * single-byte call on the decoder's register table. The constructor builds the adapter, then the
 * register block, delay and registry, reads four parameters, saves 0x5AC and runs Initialize; only
 * when Initialize returns Ok does the object become ready, and until then register-touching calls
 * answer NotInitialised. SetStandard maps one KS standard bit to a mode and carrier through
 * kStandards, and Initialize and Restart reuse it after clearing the remembered standard. Raw AFC
 * readings are converted to kHz or 62.5 kHz steps for GetStatus and GetAfcAndLock, and the
 * destructor writes the saved 0x5AC back.
 */
#include "driver/frontend/analog_front_end.h"

#include <initializer_list>

#include "driver/adapters/decoder_adapters.h"
#include "driver/os/os_services.h"

// ---------------------------------------------------------------------------
// CDecoderRegisterAdapter
// ---------------------------------------------------------------------------
namespace {
// Every register has a 16-bit address, so each call passes two sub-address bytes whatever width
// the caller gave.
constexpr uint32_t kDecoderSubAddressBytes = 2;
}  // namespace

// Both width and length are ignored: exactly one data byte is written or read per call.
DrvStatus CDecoderRegisterAdapter::Write(const uint8_t* subAddress, uint32_t, const uint8_t* data, uint32_t) {
  if (table_ == nullptr) return Status::NotInitialised;
  return table_->SetReg(table_, subAddress, kDecoderSubAddressBytes, data, 1);
}

DrvStatus CDecoderRegisterAdapter::Read(const uint8_t* subAddress, uint32_t, uint8_t* buffer, uint32_t) {
  if (table_ == nullptr) return Status::NotInitialised;
  return table_->GetReg(table_, subAddress, kDecoderSubAddressBytes, buffer, 1);
}

// ---------------------------------------------------------------------------
// CAnalogFrontEndRegisters
// ---------------------------------------------------------------------------
uint32_t CAnalogFrontEndRegisters::IndexOf(uint32_t address) {
  // Packs the five address groups into dense indices 0 to 51, e.g. 0x5A8 gives 39, 0x5B4 gives 45
  // + 4 = 49, 0x523 gives 50, 0x06B gives 51; any other address gives kCount.
  if (address >= 0x580 && address <= 0x5A6) return address - 0x580;       // 39
  if (address >= 0x5A8 && address <= 0x5AD) return 39 + address - 0x5A8;  // 6
  if (address >= 0x5B0 && address <= 0x5B4) return 45 + address - 0x5B0;  // 5
  if (address == 0x523) return 50;
  if (address == 0x06B) return 51;
  return kCount;
}

// The block status is Ok only when an accessor is given, but every register is still bound with
// that accessor, even a null one.
CAnalogFrontEndRegisters::CAnalogFrontEndRegisters(IRegisterDevice* accessor)
    : status_(accessor != nullptr ? Status::Ok : Status::NotInitialised) {
  auto bind = [&](uint32_t address) {
    // The read-only ones are 0x5A0 to 0x5A4 (signal present, AFC, level, lock status and 0x5A4)
    // and 0x5B4.
    bool readOnly = (address >= 0x5A0 && address <= 0x5A4) || address == 0x5B4;
    registers_[IndexOf(address)].Init(
        accessor, address, readOnly ? RegisterAccessMode::ReadOnly : RegisterAccessMode::ReadWrite);
  };
  // These are the same ranges IndexOf decodes, so each index 0 to 51 is initialised exactly once.
  for (uint32_t a = 0x580; a <= 0x5A6; ++a) bind(a);
  for (uint32_t a = 0x5A8; a <= 0x5AD; ++a) bind(a);
  for (uint32_t a = 0x5B0; a <= 0x5B4; ++a) bind(a);
  bind(0x523);
  bind(0x06B);
}

// An unknown address yields spare_ rather than indexing past registers_.
CMmioRegister& CAnalogFrontEndRegisters::At(uint32_t address) {
  uint32_t i = IndexOf(address);
  return i < kCount ? registers_[i] : spare_;
}

// ---------------------------------------------------------------------------
// CAnalogFrontEnd
// ---------------------------------------------------------------------------
namespace {

struct StandardRow {
  uint32_t bits;
  uint8_t mode;
  uint32_t carrierHz;
};
// The rows' bit sets are disjoint; SecamK1 is in no row, so it takes the fallback like any
// unlisted bit.
constexpr StandardRow kStandards[] = {
    {KsStandard::NtscM | KsStandard::NtscMJ | KsStandard::PalM | KsStandard::PalN | KsStandard::PalNCombo, 1,
     5'750'000},
    {KsStandard::PalB | KsStandard::SecamB, 2, 6'750'000},
    {KsStandard::PalG | KsStandard::PalH | KsStandard::SecamG | KsStandard::SecamH, 4, 7'750'000},
    {KsStandard::PalI, 8, 7'750'000},
    {KsStandard::PalD | KsStandard::SecamD | KsStandard::SecamK, 16, 7'750'000},
    {KsStandard::SecamL, 32, 7'750'000},
    {KsStandard::SecamL1, 64, 1'750'000},
};
// The fallback records PAL G as the standard but runs mode 2 at 6.75 MHz, which are the PAL
// B/SECAM B row's values, not PAL G's own mode 4 at 7.75 MHz.
constexpr uint32_t kFallbackStandard = KsStandard::PalG;
constexpr uint8_t kFallbackMode = 2;
constexpr uint32_t kFallbackCarrierHz = 6'750'000;
constexpr uint32_t kSecamLEmiCarrierHz = 6'750'000;

constexpr uint8_t kModeRestart = 0x80;
constexpr uint8_t kReg59BValue = 0x62;
constexpr uint8_t kBoardSetupFlag = 0x08;    // 0x5AC bit 3
constexpr uint8_t kOutputControlBit = 0x20;  // 0x06B bit 5
constexpr uint8_t kMuxTv = 8, kMuxOff = 4;

// Linear search over a short literal set; used to accept only single-bit values.
bool OneOf(uint32_t value, std::initializer_list<uint32_t> set) {
  for (uint32_t v : set)
    if (v == value) return true;
  return false;
}

}  // namespace

// Bit 7 is ignored and bit 6 is the sign; e.g. 0x20 is 32 and gives 216,000 / 512 = 421 kHz, while
// 0x41 is 65 - 128 = -63 and gives -830 kHz (division truncates toward zero).
int32_t CAnalogFrontEnd::AfcKhz(uint8_t reading) {
  // Bits 0-6 are a signed 7-bit value.
  int32_t a = reading & 0x40 ? int32_t(reading & 0x7F) - 128 : int32_t(reading & 0x7F);
  return a * 6750 / 512;
}

// kHz * 10 / 625 is kHz / 62.5, truncated toward zero: 421 kHz gives 6 steps, -830 gives -13, and
// anything within ±62 kHz gives 0, which GetStatus counts as on the carrier.
int32_t CAnalogFrontEnd::AfcSteps(uint8_t reading) {
  return AfcKhz(reading) * 10 / 625;
}

// Each early return leaves state_ at kIncomplete. DAC gain and AGC speed are written here only,
// since Initialize does not touch 0x5B2 or 0x591; constructing_ is raised around Initialize so
// that Usable() lets it reach the registers before the object is ready.
CAnalogFrontEnd::CAnalogFrontEnd(uint32_t boardVariant, uint32_t,
                                 const tmRegAccessCInterface* decoderRegisters, COsServices* os,
                                 CAudioDecoderAdapter* audio)
    : os_(os), audio_(audio), boardVariant_(boardVariant) {
  adapter_ = new CDecoderRegisterAdapter(decoderRegisters);
  if (adapter_ == nullptr) return;
  regs_ = new CAnalogFrontEndRegisters(decoderRegisters != nullptr ? adapter_ : nullptr);
  if (regs_ == nullptr || regs_->Status() != Status::Ok) return;
  if (os_ == nullptr || audio_ == nullptr) return;
  delay_ = os_->CreateDelay();
  registry_ = os_->CreateRegistry(nullptr);
  if (delay_ == nullptr || registry_ == nullptr) return;
  registry_->ReadDword("DAC_VideoGain", &dacVideoGain_, "Parameters", 0);
  registry_->ReadDword("Ignore_AFC_Mapping", &ignoreAfcMapping_, "Parameters", 0);
  registry_->ReadDword("Fast_AGC_Speed", &fastAgcSpeed_, "Parameters", 0);
  registry_->ReadDword("SECAML_EMITune", &secamLEmiTune_, "Parameters", 0);
  if (dacVideoGain_ != 0) Write(kDacGain, 0x3F);
  if (fastAgcSpeed_ != 0) Write(kAgcSpeed, 0xC0);
  defaultCarrierHz_ = kDefaultCarrierHz;
  // 0x5AC is read before Initialize overwrites it with 2 or 3, so the destructor can restore the
  // value found at construction; bit 3 of that value picks SetAgcMode's polarity and whether 0x06B
  // bit 5 is set.
  value5AC_ = uint8_t(Read(kBoardSetupC));
  read5AC_ = 1;
  flag5AC_ = (value5AC_ & kBoardSetupFlag) ? 1 : 0;
  constructing_ = true;
  DrvStatus s = Initialize();
  constructing_ = false;
  if (s == Status::Ok) state_ = kReady;
}

// state_ becomes kDestroyed, after which Initialize returns Ok without touching the released
// registers.
CAnalogFrontEnd::~CAnalogFrontEnd() {
  if (read5AC_ && regs_ != nullptr) Write(kBoardSetupC, value5AC_);
  delete regs_;
  delete adapter_;
  delete delay_;
  delete registry_;
  regs_ = nullptr;
  adapter_ = nullptr;
  delay_ = nullptr;
  registry_ = nullptr;
  state_ = kDestroyed;
}

// Clearing standard_ and ownRow_ makes SetStandard apply the remembered standard again instead of
// skipping it as a repeat; at construction the remembered value is 0, so the fallback runs.
DrvStatus CAnalogFrontEnd::Initialize() {
  if (state_ == kDestroyed) return Status::Ok;
  if (!Usable()) return Status::NotInitialised;
  uint32_t remembered = standard_;
  standard_ = 0;
  ownRow_ = false;
  Write(kMux, kMuxOff);
  Write(kReg594, 0);
  // The mux is switched off and 0x594 cleared, then a 100 ms wait comes before the board setup and
  // standard writes.
  delay_->Sleep(kInitialSettleMs);
  if (boardVariant_ != 0) {
    Write(kBoardSetupA, 3);
    Write(kBoardSetupB, 0x1A);
    Write(kBoardSetupC, 2);
  } else {
    Write(kBoardSetupA, 4);
    Write(kBoardSetupB, 0x2B);
    Write(kBoardSetupC, 3);
  }
  SetStandard(remembered);
  Write(kAgcMode, 2);
  // Read-modify-write keeps the other bits of 0x06B.
  if (flag5AC_) Write(kOutputControl, Read(kOutputControl) | kOutputControlBit);
  Write(kReg59B, kReg59BValue);
  return Status::Ok;
}

DrvStatus CAnalogFrontEnd::Reserved2(uint32_t) {
  return Status::Ok;
}

DrvStatus CAnalogFrontEnd::SelectTvPath() {
  if (!Usable()) return Status::NotInitialised;
  SetFmMode(0);
  Write(kInputSelect, 1);
  WriteMux(kMuxTv);
  Write(kAfcControl, 0x10);
  return Status::Ok;
}

DrvStatus CAnalogFrontEnd::IsReady() {
  return state_ == kReady ? Status::Ok : Status::NotInitialised;
}

// AGC speed keeps its bit 7 and takes 0x08 for SECAM L or L1, else 0x40.
DrvStatus CAnalogFrontEnd::SelectAltIfPath() {
  if (!Usable()) return Status::NotInitialised;
  Write(kControl, 0x11);
  if (fastAgcSpeed_ != 0) {
    Write(kAgcChoice, 0x80);
    uint32_t speed = standard_ == KsStandard::SecamL || standard_ == KsStandard::SecamL1 ? 0x08 : 0x40;
    Write(kAgcSpeed, (Read(kAgcSpeed) & 0x80) | speed);
  } else {
    Write(kAgcChoice, 0x20);
  }
  SetFmMode(1);
  WriteMux(kMuxTv);
  Write(kAfcControl, 4);
  return Status::Ok;
}

DrvStatus CAnalogFrontEnd::Reserved6() {
  return Status::Ok;
}

// Bit 0 of 0x5A3 alone; GetFullLock needs bits 0 and 1 both set.
DrvStatus CAnalogFrontEnd::GetLock(uint32_t* locked) {
  if (!Usable()) return Status::NotInitialised;
  if (locked == nullptr) return Status::NullPointer;
  *locked = Read(kLockStatus) & 1;
  return Status::Ok;
}

DrvStatus CAnalogFrontEnd::SetStandard(uint32_t standard) {
  if (!Usable()) return Status::NotInitialised;
  const StandardRow* row = nullptr;
  for (const StandardRow& r : kStandards)
    if (standard != 0 && (r.bits & standard) == standard && (standard & (standard - 1)) == 0) row = &r;
  uint32_t bit = row != nullptr ? standard : kFallbackStandard;
  uint8_t mode = row != nullptr ? row->mode : kFallbackMode;
  uint32_t carrier = row != nullptr ? row->carrierHz : kFallbackCarrierHz;
  // With SECAML_EMITune set, SECAM L runs at 6.75 MHz instead of its row's 7.75 MHz and also
  // programs the IF word and range bits below.
  if (bit == KsStandard::SecamL && secamLEmiTune_ != 0) carrier = kSecamLEmiCarrierHz;
  // The caller's own bit, when it is what the block runs, is a repeat. A
  // standard taken as 0x40 from 0 or an unknown bit runs mode 2 at 6.75 MHz,
  // not PAL G's own: PAL G itself is applied after it.
  if (standard == standard_ && ownRow_) return Status::Ok;
  Write(kStandardMode, mode);
  carrierHz_ = carrier;
  Write(kRestartPulse, 1);
  Read(kRestartPulse);
  Write(kRestartPulse, 0);
  if (secamLEmiTune_ != 0 && bit == KsStandard::SecamL) {
    SetIfHz(carrier);
    SetLowBits(2);
  }
  // For variant 1, a mode read back as 32 or 64 (the SECAM L and L1 rows) also writes 8 to 0x59F.
  if (variant_ == 1) {
    uint32_t readBack = Read(kStandardMode);
    if (readBack == 32 || readBack == 64) Write(kReg59F, 8);
  }
  Write(kReg59B, kReg59BValue);
  // After a fallback ownRow_ is false, so a later SetStandard(PalG) is not skipped and applies PAL
  // G's own row.
  standard_ = bit;
  ownRow_ = row != nullptr;
  return Status::Ok;
}

DrvStatus CAnalogFrontEnd::GetStandard(uint32_t* standard) {
  if (standard == nullptr) return Status::NullPointer;
  *standard = standard_;
  return Status::Ok;
}

DrvStatus CAnalogFrontEnd::GetChargePumpHint(uint8_t* hint) {
  if (hint == nullptr) return Status::NullPointer;
  *hint = 0;
  return Status::Ok;
}

DrvStatus CAnalogFrontEnd::GetIfFrequency(uint32_t* hz) {
  if (hz == nullptr) return Status::NullPointer;
  *hz = carrierHz_;
  return Status::Ok;
}

DrvStatus CAnalogFrontEnd::GetDefaultCarrier(uint32_t* hz) {
  if (hz == nullptr) return Status::NullPointer;
  *hz = defaultCarrierHz_;
  return Status::Ok;
}

DrvStatus CAnalogFrontEnd::GetNoSignal(uint32_t* noSignal) {
  if (!Usable()) return Status::NotInitialised;
  if (noSignal == nullptr) return Status::NullPointer;
  *noSignal = Read(kSignalPresent) == 0 ? 1 : 0;
  return Status::Ok;
}

DrvStatus CAnalogFrontEnd::IsLevelLow(uint32_t* low) {
  if (!Usable()) return Status::NotInitialised;
  if (low == nullptr) return Status::NullPointer;
  *low = Read(kLevel) <= kLowLevel ? 1 : 0;
  return Status::Ok;
}

DrvStatus CAnalogFrontEnd::ReadLevel(uint32_t* level) {
  if (!Usable()) return Status::NotInitialised;
  if (level == nullptr) return Status::NullPointer;
  *level = Read(kLevel);
  return Status::Ok;
}

// Has no readiness or null check; its callers check both before calling it.
DrvStatus CAnalogFrontEnd::ReadAfcReading(uint8_t* reading) {
  *reading = uint8_t(Read(kAfc));
  return Status::Ok;
}

DrvStatus CAnalogFrontEnd::ReadAfcKhz(int32_t* khz) {
  if (!Usable()) return Status::NotInitialised;
  if (khz == nullptr) return Status::NullPointer;
  uint8_t reading = 0;
  ReadAfcReading(&reading);
  *khz = AfcKhz(reading);
  return Status::Ok;
}

// Unmuting also rewrites the whole of 0x590 with 9 for PAL D or 8 otherwise, replacing what
// SetBit1, SetAgcMode or SelectAltIfPath left there.
DrvStatus CAnalogFrontEnd::SetVideoMute(uint32_t on) {
  if (!Usable()) return Status::NotInitialised;
  Write(kVideoMute, on ? 7 : 3);
  if (!on) Write(kControl, standard_ == KsStandard::PalD ? 9 : 8);
  return Status::Ok;
}

// Goes straight to the audio adapter with 64, whatever the front end's state.
DrvStatus CAnalogFrontEnd::SetAudioMute(uint32_t on) {
  if (audio_ == nullptr) return Status::NullPointer;
  return audio_->SetMute(on, 64);
}

DrvStatus CAnalogFrontEnd::SetFmMode(uint32_t on) {
  if (!Usable()) return Status::NotInitialised;
  Write(kFmMode, on ? 8 : 0);
  return Status::Ok;
}

// Shares 0x583 with SetAfcStep and the path selectors, so the last of them wins.
DrvStatus CAnalogFrontEnd::SetAfcWide(uint32_t on) {
  if (!Usable()) return Status::NotInitialised;
  Write(kAfcControl, on ? 4 : 16);
  return Status::Ok;
}

// Any value outside the set writes nothing yet still returns Ok; e.g. 64 leaves 0x583 unchanged.
DrvStatus CAnalogFrontEnd::SetAfcStep(uint32_t value) {
  if (!Usable()) return Status::NotInitialised;
  if (OneOf(value, {1, 2, 4, 8, 16, 32})) Write(kAfcControl, value);
  return Status::Ok;
}

DrvStatus CAnalogFrontEnd::SelectInput(uint32_t value) {
  if (!Usable()) return Status::NotInitialised;
  if (!OneOf(value, {1, 2, 4, 8, 16})) return Status::BadArgument;
  Write(kInputSelect, value);
  return Status::Ok;
}

DrvStatus CAnalogFrontEnd::GetInput(uint8_t* input) {
  if (!Usable()) return Status::NotInitialised;
  if (input == nullptr) return Status::NullPointer;
  *input = uint8_t(Read(kInputSelect));
  return Status::Ok;
}

// Keeps bits 0-2 and puts the value in bits 3-7: kMuxTv gives 0x40 and kMuxOff gives 0x20 in the
// upper field.
void CAnalogFrontEnd::WriteMux(uint32_t value) {
  Write(kMux, (Read(kMux) & 0x07) | (value << 3));
}

DrvStatus CAnalogFrontEnd::SetMux(uint32_t on) {
  if (!Usable()) return Status::NotInitialised;
  WriteMux(on ? kMuxTv : kMuxOff);
  return Status::Ok;
}

// For 16 the AFC is reported as is, in steps or, with Ignore_AFC_Mapping at 1, in kHz.
DrvStatus CAnalogFrontEnd::GetStatus(uint32_t which, int32_t* out) {
  if (!Usable()) return Status::NotInitialised;
  if (out == nullptr) return Status::NullPointer;
  int32_t afc = 0;
  uint32_t locked = 0;
  switch (which) {
    case 2:
    case 4:
      // Locked means locked on the carrier: a station the AFC still reads
      // off by a step or more does not count. The whole word is written:
      // callers test it as one.
      GetAfcAndLock(&afc, &locked);
      *out = afc == 0 ? int32_t(locked) : 0;
      return Status::Ok;
    case 16:
      GetAfcAndLock(&afc, &locked);
      *out = afc;
      return Status::Ok;
    default:
      return Status::WrongState;
  }
}

// Never supported; only the status separates a null third argument from a real one.
DrvStatus CAnalogFrontEnd::Unsupported26(uint32_t, uint32_t, void* third) {
  return third != nullptr ? Status::WrongState : Status::NullPointer;
}

// With Ignore_AFC_Mapping exactly 1 the AFC is re-read and returned in kHz; any other value
// returns steps from the first reading.
DrvStatus CAnalogFrontEnd::GetAfcAndLock(int32_t* afc, uint32_t* locked) {
  if (!Usable()) return Status::NotInitialised;
  if (afc == nullptr || locked == nullptr) return Status::NullPointer;
  uint8_t reading = 0;
  ReadAfcReading(&reading);
  GetLock(locked);
  if (ignoreAfcMapping_ == 1) return ReadAfcKhz(afc);
  *afc = AfcSteps(reading);
  return Status::Ok;
}

DrvStatus CAnalogFrontEnd::CheckReady(uint32_t) {
  return IsReady();
}

DrvStatus CAnalogFrontEnd::SetI2cGate(uint32_t) {
  return Status::Ok;
}

// The polarity follows flag5AC_: with it set, on writes 3 and control 0x11, off writes 2 and 0x91;
// without it, on writes 2 and off writes 3 and 0x590 is left alone.
DrvStatus CAnalogFrontEnd::SetAgcMode(uint32_t on) {
  if (!Usable()) return Status::NotInitialised;
  if (flag5AC_) {
    Write(kAgcMode, on ? 3 : 2);
    Write(kControl, on ? 0x11 : 0x91);
  } else {
    Write(kAgcMode, on ? 2 : 3);
  }
  return Status::Ok;
}

DrvStatus CAnalogFrontEnd::Reserved31(uint32_t) {
  return Status::Ok;
}

// Kind 32 re-applies the current standard past the repeat check; a standard held as the fallback
// PAL G then runs PAL G's own mode 4 at 7.75 MHz. Any other kind writes mode 0x80 and pulses 0x581
// without changing standard_.
DrvStatus CAnalogFrontEnd::Restart(uint32_t kind) {
  if (!Usable()) return Status::NotInitialised;
  if (kind == 32) {
    uint32_t standard = standard_;
    standard_ = 0;
    ownRow_ = false;
    return SetStandard(standard);
  }
  Write(kStandardMode, kModeRestart);
  Write(kRestartPulse, 1);
  Write(kRestartPulse, 0);
  Write(kReg59B, kReg59BValue);
  return Status::Ok;
}

DrvStatus CAnalogFrontEnd::Reserved33(int32_t) {
  return Status::NotSupported;
}

DrvStatus CAnalogFrontEnd::GetFullLock(uint32_t* locked) {
  if (!Usable()) return Status::NotInitialised;
  if (locked == nullptr) return Status::NullPointer;
  *locked = (Read(kLockStatus) & 3) == 3 ? 1 : 0;
  return Status::Ok;
}

DrvStatus CAnalogFrontEnd::SetBit1(uint32_t on) {
  if (!Usable()) return Status::NotInitialised;
  uint32_t value = Read(kControl);
  Write(kControl, on ? value | 0x02 : value & ~0x02u);
  return Status::Ok;
}

// Bits above 23 are dropped, since Write keeps only the low byte of each shifted part.
DrvStatus CAnalogFrontEnd::WriteIfWord(uint32_t word) {
  if (!Usable()) return Status::NotInitialised;
  Write(kIfWordHigh, word >> 16);
  Write(kIfWordMid, word >> 8);
  Write(kIfWordLow, word);
  return Status::Ok;
}

// Bits 5-7 of 0x58D are kept; only a single-bit value up to 16 is accepted.
DrvStatus CAnalogFrontEnd::SetLowBits(uint32_t value) {
  if (!Usable()) return Status::NotInitialised;
  if (!OneOf(value, {1, 2, 4, 8, 16})) return Status::BadArgument;
  Write(kIfRange, (Read(kIfRange) & 0xE0) | value);
  return Status::Ok;
}

// Only stored; SetStandard consults it for the 0x59F write.
DrvStatus CAnalogFrontEnd::SetVariant(uint8_t variant) {
  variant_ = variant;
  return Status::Ok;
}

DrvStatus CAnalogFrontEnd::SetIfHz(uint32_t hz) {
  if (!Usable()) return Status::NotInitialised;
  // The IF as a fraction of 13.5 MHz below it, in 24 bits.
  uint32_t a = (13'500u - hz / 1000) << 16;
  // Hz are truncated to kHz. For 6,750,000 Hz, a = 6,750 << 16 = 442,368,000 and the word is
  // 32,768 * 256 = 0x800000; the split into quotient and remainder keeps a * 256 from overflowing
  // 32 bits.
  uint32_t word = (a / 13'500) * 256 + ((a % 13'500) * 256) / 13'500;
  return WriteIfWord(word);
}

// Writes the same 0x5A6 as SetAgcMode and Initialize, so it overrides their AGC mode.
DrvStatus CAnalogFrontEnd::SetMode5A6(uint32_t on) {
  if (!Usable()) return Status::NotInitialised;
  Write(kAgcMode, on ? 3 : 0);
  return Status::Ok;
}
