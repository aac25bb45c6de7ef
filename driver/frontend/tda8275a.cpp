/*
 * Drives the tuner over I2C through a shadow register image (regs_), programming its PLL from band
 * tables for analog TV, FM, DVB-T and ATSC. It also coordinates an analog front end, a DVB-T
 * demodulator, video and audio decoders, GPIO-driven LNAs, and registry flags shared with another
 * tuner. Every register write updates regs_ first and then sends a two-byte sub-address/value
 * message, with the I2C gate opened around each burst. Analog tunes can run on a worker thread,
 * which callers stop, wait for and read results from through the abort_, busy_, resultPending_,
 * threadRun_ and handover_ flags. Each tune runs under a CChipLockGuard. SetPowerState replays the
 * last remembered request of the active mode when restoring state 0.
 */
#include "driver/frontend/tda8275a.h"

#include <algorithm>
#include <cstring>

#include "driver/adapters/decoder_adapters.h"
#include "driver/frontend/analog_front_end.h"
#include "driver/frontend/chip_lock.h"
#include "driver/frontend/chip_settings.h"
#include "driver/frontend/tda10046.h"
#include "driver/os/os_services.h"

namespace {

// Register indexes (sub-address = index * 0x10).
enum : uint32_t {
  // High byte of the PLL divider D; kDivLow takes its low byte, so only the low 16 bits of D reach
  // the chip.
  kDivHigh = 0,
  kDivLow = 1,
  kReg20 = 2,
  kControl = 3,  // 0x30
  kBand = 4,     // 0x40
  kBandSwitch = 5,
  kAgcLoop = 6,  // 0x60
  kAgcTop = 7,
  kReg80 = 8,
  kReg90 = 9,
  kRegA0 = 10,
  kRegB0 = 11,
  kChargePump = 12,  // 0xC0
};

constexpr DrvStatus kTransferFailed = 9;  // transfer statuses from here on fail PLL programming
// Divider divides by this reference, so one unit of D is 16 MHz / ((256 >> step) << p).
constexpr uint32_t kPllReference = 16'000'000;
// Tune swaps PAL B and PAL G at this split: PAL B at or above it becomes PAL G, and PAL G below it
// becomes PAL B.
constexpr uint32_t kAnalogHighBand = 300'000'000;
// Below this frequency, SECAM L detection and the search use SecamL1 instead of SecamL.
constexpr uint32_t kSecamLPrimeBelow = 65'000'000;
// FM capability range; GetModeCaps uses the Japan pair when the remembered analog standard is
// NtscMJ.
constexpr uint32_t kFmMinHz = 87'500'000, kFmMaxHz = 108'000'000;
constexpr uint32_t kFmJapanMinHz = 76'000'000, kFmJapanMaxHz = 90'000'000;
// Analog TV capability range; kTvMaxHz also caps the +7 MHz neighbour probe in DetectStandard.
constexpr uint32_t kTvMinHz = 43'000'000, kTvMaxHz = 865'000'000;
constexpr uint32_t kTvStandards = 0x1DF7F3;
// The search advances by this much per step, and it is also the half-width of the window an
// AFC-corrected candidate must fall inside.
constexpr uint32_t kSearchStepHz = 1'000'000;
// Offset of the neighbour probe tune that chooses between the B and G variants, and of the
// current-channel check in SearchAnalog.
constexpr uint32_t kNeighbourHz = 7'000'000;

// Video decoder standards that mean "no colour standard".
bool NoColour(uint32_t v) {
  // DetectStandard, SearchAnalog and GetStatus (for SECAM L) use this to reject a lock whose video
  // decoder reports no colour standard.
  return v == 0 || v == 6 || v == 7;
}

}  // namespace

namespace {

// Band tables: upper limit and A P C B S (P the post-divider code).
struct Row {
  // A tune uses the first row whose limitHz is at or above the programmed frequency. p is a
  // post-divider exponent (multiplier 1 << p); a, b and s are packed into the band and band-switch
  // registers, and c into the digital control write.
  uint32_t limitHz;
  uint8_t a, p, c, b, s;
};
// Rows must rise in limitHz because RowOf stops at the first limit that covers the frequency.
// Several neighbouring rows carry identical codes.
constexpr Row kAnalogTable[] = {
    {48'750'000, 2, 4, 2, 0, 3},  {56'875'000, 3, 4, 2, 0, 3},  {67'250'000, 0, 3, 2, 0, 3},
    {81'250'000, 1, 3, 2, 0, 3},  {97'500'000, 2, 3, 2, 0, 3},  {113'750'000, 3, 3, 2, 1, 1},
    {134'500'000, 0, 2, 2, 1, 1}, {154'000'000, 1, 2, 2, 1, 1}, {162'500'000, 1, 2, 2, 1, 1},
    {181'000'000, 2, 2, 2, 1, 1}, {195'000'000, 2, 2, 2, 2, 1}, {227'500'000, 3, 2, 2, 2, 3},
    {269'000'000, 0, 1, 2, 2, 3}, {325'000'000, 1, 1, 2, 2, 1}, {390'000'000, 2, 1, 2, 3, 3},
    {455'000'000, 3, 1, 2, 3, 3}, {520'000'000, 0, 0, 2, 3, 1}, {538'000'000, 0, 0, 2, 3, 1},
    {554'000'000, 1, 0, 2, 3, 1}, {620'000'000, 1, 0, 2, 4, 0}, {650'000'000, 1, 0, 2, 4, 0},
    {700'000'000, 2, 0, 2, 4, 0}, {780'000'000, 2, 0, 2, 4, 0}, {820'000'000, 3, 0, 2, 4, 0},
    {870'000'000, 3, 0, 2, 4, 0}, {911'000'000, 3, 0, 2, 4, 0},
};
// Used only by ProgramDigitalPll. It has one row more than the analog table, and its limits and s
// codes differ in places.
constexpr Row kDigitalTable[] = {
    {48'750'000, 3, 4, 2, 0, 1},  {56'875'000, 3, 4, 2, 0, 1},  {67'250'000, 0, 3, 2, 0, 1},
    {81'250'000, 1, 3, 2, 0, 1},  {97'500'000, 2, 3, 2, 0, 1},  {113'750'000, 3, 3, 2, 1, 1},
    {134'500'000, 0, 2, 2, 1, 1}, {154'000'000, 1, 2, 2, 1, 1}, {162'500'000, 1, 2, 2, 1, 1},
    {183'000'000, 2, 2, 2, 1, 1}, {195'000'000, 2, 2, 2, 2, 1}, {227'500'000, 3, 2, 2, 2, 1},
    {269'000'000, 0, 1, 2, 2, 1}, {290'000'000, 1, 1, 2, 2, 1}, {325'000'000, 1, 1, 2, 3, 1},
    {390'000'000, 2, 1, 2, 3, 1}, {455'000'000, 3, 1, 2, 3, 1}, {520'000'000, 0, 0, 2, 3, 1},
    {538'000'000, 0, 0, 2, 3, 1}, {550'000'000, 1, 0, 2, 3, 1}, {620'000'000, 1, 0, 2, 4, 0},
    {650'000'000, 1, 0, 2, 4, 0}, {700'000'000, 2, 0, 2, 4, 0}, {780'000'000, 2, 0, 2, 4, 0},
    {820'000'000, 3, 0, 2, 4, 0}, {870'000'000, 3, 0, 2, 4, 0}, {911'000'000, 3, 0, 2, 4, 0},
};
// The counts are asserted because ProgramPll and ProgramDigitalPll pass 26 and 27 to RowOf as
// literals.
static_assert(sizeof kAnalogTable / sizeof kAnalogTable[0] == 26);
static_assert(sizeof kDigitalTable / sizeof kDigitalTable[0] == 27);

// Linear scan with the precondition rows >= 1. A frequency above the last limit (911 MHz) gets the
// last row instead of failing. For example, 100 MHz stops at the 113.75 MHz row (a 3, p 3).
const Row& RowOf(const Row* table, uint32_t rows, uint64_t hz) {
  for (uint32_t i = 0; i < rows; ++i)
    if (table[i].limitHz >= hz) return table[i];
  return table[rows - 1];
}

// D for the programmed frequency: N = hz * postdivider * (256 >> step) /
// 16 MHz, D = N << step.
uint32_t Divider(uint64_t hz, uint8_t p, uint32_t step) {
  // Computed in 64 bits so hz * 2^p * 256 cannot overflow. Example with step 2 and p 0 at 500 MHz:
  // n = 500e6 * 64 / 16e6 = 2000 and D = 8000. The step therefore rounds the frequency down to
  // multiples of 16 MHz / ((256 >> step) << p), here 250 kHz.
  uint64_t n = hz * (uint64_t{1} << p) * (256u >> step) / kPllReference;
  return uint32_t(n << step);
}

}  // namespace

// ---------------------------------------------------------------------------
// Construction and teardown
// ---------------------------------------------------------------------------
CTda8275a::CTda8275a(const TunerDescriptor* descriptor, const Tda8275aConfig* config, II2cBus* bus,
                     IGpio* gpio, CAudioDecoderAdapter* audio, CVideoDecoderAdapter* video, COsServices* os,
                     COsRegistry* registry, CChipLock* lock)
    : bus_(bus), gpio_(gpio), audio_(audio), video_(video), os_(os), registry_(registry), lock_(lock) {
  // The shadow starts from kInitialImage; the probe below sends this whole image.
  std::memcpy(regs_, kInitialImage, sizeof regs_);
  if (config != nullptr) config_ = *config;
  afe_ = config_.analogFrontEnd;
  demod_ = config_.demodulator;
  uint8_t code = config_.lnaCode;
  bool codeKnown = code >= 1 && code <= 5;
  // Folds board variant and LNA code into one selector. Codes 1..5 stay 1..5 on variant 1 and
  // become 6..10 on variant 3, so variant 3 with code 2 gives 7. Any other code or variant gives
  // 0, for which Lna does nothing.
  lnaType_ = !codeKnown ? 0 : config_.boardVariant == 1 ? code : config_.boardVariant == 3 ? code + 5 : 0;
  if (descriptor != nullptr) {
    address_ = descriptor->tunerAddress;
    secondAddress_ = descriptor->secondAddress;
  }
  // Without bus, OS services or registry the object stays not ready, and these early returns also
  // leave maySwitchOff_ unset.
  if (bus_ == nullptr || os_ == nullptr || registry_ == nullptr) return;
  delay_ = os_->CreateDelay();
  thread_ = os_->CreateThread();
  if (delay_ == nullptr || thread_ == nullptr) return;
  ready_ = true;

  DrvStatus probe;
  {
    // The probe writes the full image under the chip lock. The registry settings below are read
    // only if it succeeds; otherwise the members keep their initial values.
    CChipLockGuard guard(lock_);
    probe = WriteRegisterImage();
  }
  if (probe == Status::Ok) {
    ReadChipSetting(registry_, "MCE", &mce_, 0, false);
    ReadChipSetting(registry_, "Country", &country_, 0, false);
    // Only the low byte of Country is kept; ResolveCountry starts from it.
    country_ &= 0xFF;
    ReadChipSetting(registry_, "TDA8275A_LNA_LVL_DVBT", &lnaLevelDvbt_, 4, true);
    ReadChipSetting(registry_, "TDA8275A_LNA_LVL_TV", &lnaLevelTv_, 1, true);
    ReadChipSetting(registry_, "TDA8275A_LNA_LVL1_TV", &lnaLevel1Tv_, 33, false);
    ReadChipSetting(registry_, "TDA8275A_LNA_LVL2_TV", &lnaLevel2Tv_, 27, false);
    ReadChipSetting(registry_, "TDA8275A_LNA_LVL_FM", &lnaLevelFm_, 0, true);
    ReadChipSetting(registry_, "TDA8275A_StepSizeTV", &stepTv_, 2, true);
    // Step sizes feed the 256 >> step shift in Divider, so 5 or more falls back to each mode's
    // default.
    if (stepTv_ >= 5) stepTv_ = 2;
    ReadChipSetting(registry_, "TDA8275A_StepSizeFM", &stepFm_, 0, true);
    if (stepFm_ >= 5) stepFm_ = 0;
    ReadChipSetting(registry_, "TDA8275A_StepSizeDVBT", &stepDvbt_, 0, true);
    if (stepDvbt_ >= 5) stepDvbt_ = 0;
    ReadChipSetting(registry_, "TDA8275A_UseTuningThread", &useThread_, 1, false);
    ReadChipSetting(registry_, "TDA8275A_UseDefaultTuning", &useDefaultTuning_, 0, false);
    // The AGC take-over point's default follows the board's own LNA type;
    // "TDA8275A_LNA_Type" replaces the type only after it.
    uint32_t top = (lnaType_ >= 2 && lnaType_ <= 6) || (lnaType_ >= 8 && lnaType_ <= 10) ? 5 : 4;
    uint32_t agc2 = 0, agc1 = 0;
    ReadChipSetting(registry_, "TDA8275A_AGC2TOP_Anlg", &agc2, (top >> 2) & 3, false);
    ReadChipSetting(registry_, "TDA8275A_AGC1TOP_Anlg", &agc1, top & 3, false);
    // Packs AGC2 into bits 3-2 and AGC1 into bits 1-0. With defaults, top 5 gives agc2 1 and agc1
    // 1, so the byte is 0x05; top 4 gives 0x04. ProgramPll writes it to kAgcTop for analog and FM.
    agcByte_ = uint8_t((agc2 << 2) | agc1);
    ReadChipSetting(registry_, "Ignore_AFC_Mapping", &ignoreAfcMapping_, 0, false);
    uint32_t lnaType = lnaType_;
    // The registry LNA type defaults to the board-derived one and replaces it only after the AGC
    // default above has been chosen.
    ReadChipSetting(registry_, "TDA8275A_LNA_Type", &lnaType, lnaType_, false);
    lnaType_ = uint8_t(lnaType);
    ReadChipSetting(registry_, "TDA8275A_BlankVideo", &blankVideo_, 1, false);
    ReadChipSetting(registry_, "EnableAutoOffset", &autoOffset_, 0, false);
    if (lnaType_ != 0) {
      ReadChipSetting(registry_, "TDA8275A_EnhancedLNAControl", &enhancedLna_, 2, true);
      ReadChipSetting(registry_, "TDA8275A_EnhancedLNAControlLVL", &enhancedLnaLevel_, 25, true);
      // Only the low byte is kept; TuneDvbt compares it with the demodulator's quality reading.
      enhancedLnaLevel_ &= 0xFF;
    } else {
      // With no LNA type, TuneDvbt takes the single-pass path.
      enhancedLna_ = 0;
    }
  }
  // Lets ProgramDigitalPll switch the LNA off on a weak AGC reading until TuneDvbt's enhanced mode
  // decides otherwise.
  maySwitchOff_ = true;
}

// Clears this tuner's published lock so the other tuner's OtherTunerFree sees it as free. It then
// stops any tuning thread before deleting the thread and delay objects that thread's routine uses.
CTda8275a::~CTda8275a() {
  PublishLock(0);
  if (thread_ != nullptr) {
    WaitTuningThread();
    delete thread_;
    thread_ = nullptr;
  }
  delete delay_;
  delay_ = nullptr;
  bus_ = nullptr;
  os_ = nullptr;
}

bool CTda8275a::IsSecamL(uint32_t standard) const {
  return standard == KsStandard::SecamL || standard == KsStandard::SecamL1;
}

// ---------------------------------------------------------------------------
// Dual tuner
// ---------------------------------------------------------------------------
bool CTda8275a::OtherTunerFree() {
  // Role 1 reads the other side's SlaveLocked flag and caches it in otherLock_, which AgcLoopValue
  // and SettleChargePump consult. Role 2 reads MasterLocked. Any other role has no counterpart and
  // is always free. Callers switch the LNA only when this returns true.
  uint32_t other = 0;
  if (dualRole_ == 1) {
    ReadChipSetting(registry_, "TDA8275A_SlaveLocked", &other, 0, true);
    otherLock_ = other;
    return other == 0;
  }
  if (dualRole_ == 2) {
    ReadChipSetting(registry_, "TDA8275A_MasterLocked", &other, 0, false);
    return other == 0;
  }
  return true;
}

// Counterpart of OtherTunerFree: each role writes the flag name the other role reads. Role 1 also
// overwrites its otherLock_ cache with its own value.
void CTda8275a::PublishLock(uint32_t locked) {
  if (registry_ == nullptr) return;
  if (dualRole_ == 1) {
    registry_->WriteDword("TDA8275A_MasterLocked", locked, "Parameters");
    otherLock_ = locked;
  } else if (dualRole_ == 2) {
    registry_->WriteDword("TDA8275A_SlaveLocked", locked, "Parameters");
  }
}

// Starts from the registry Country and, unless TDA8275_QueryMceCountry is 0, overrides it from the
// first two characters of a region tuning code string. A failed read or an unlisted code keeps the
// stored country.
uint32_t CTda8275a::ResolveCountry() {
  uint32_t country = country_;
  uint32_t query = 1;
  ReadChipSetting(registry_, "TDA8275_QueryMceCountry", &query, 1, false);
  if (query == 0 || registry_ == nullptr) return country;
  // Zero-filled, so a short read still leaves a terminated buffer for the two-character checks.
  char code[16] = {};
  if (registry_->ReadAbsoluteString(
          sizeof code, code,
          "\\REGISTRY\\MACHINE\\Software\\Microsoft\\Windows\\CurrentVersion\\Media "
          "Center\\Service\\EPG",
          "regionTuningCode", 0) != Status::Ok) {
    return country;
  }
  if (code[0] == 'D' && code[1] == 'E') return 49;
  if (code[0] == 'F' && code[1] == 'R') return 33;
  if (code[0] == 'U' && code[1] == 'S') return 1;
  return country;
}

// ---------------------------------------------------------------------------
// Register access
// ---------------------------------------------------------------------------
DrvStatus CTda8275a::Gate(bool open) {
  // gateMode 1 routes the gate through the demodulator (passing 400), 0 through the analog front
  // end, and any other mode has no gate and reports Ok. A missing gate owner gives WrongState,
  // which makes the write paths return before sending anything; ReadStatus ignores gate results.
  switch (config_.gateMode) {
    case 1:
      return demod_ != nullptr ? demod_->SetI2cGate(open, 400) : Status::WrongState;
    case 0:
      return afe_ != nullptr ? afe_->SetI2cGate(open) : Status::WrongState;
    default:
      return Status::Ok;
  }
}

// The shadow is updated before the transfer, so regs_ holds the intended value even when the write
// fails. The sub-address is index << 4, so kChargePump (12) goes out as 0xC0. Callers must open
// the gate, and index must be below kRegisters.
DrvStatus CTda8275a::Send(uint32_t index, uint8_t value) {
  regs_[index] = value;
  const uint8_t message[2] = {uint8_t(index << 4), value};
  return bus_->Write(address_, message, 2);
}

DrvStatus CTda8275a::WriteRegister(uint32_t index, uint8_t value) {
  if (bus_ == nullptr) return Status::NullPointer;
  // If the gate does not open, nothing is sent and the shadow is unchanged.
  if (DrvStatus s = Gate(true); s != Status::Ok) return s;
  DrvStatus written = Send(index, value);
  DrvStatus closed = Gate(false);
  // The first failure counts: a write that failed is not made good by a
  // gate that closed.
  return written != Status::Ok ? written : closed;
}

// Resends every shadow register in index order. Only statuses at or above kTransferFailed stop the
// loop; lower non-Ok statuses pass silently, and the result is then the gate-close status.
DrvStatus CTda8275a::WriteRegisterImage() {
  if (bus_ == nullptr) return Status::NullPointer;
  if (DrvStatus s = Gate(true); s != Status::Ok) return s;
  for (uint32_t i = 0; i < kRegisters; ++i) {
    DrvStatus s = Send(i, regs_[i]);
    if (s >= kTransferFailed) {
      Gate(false);
      return s;
    }
  }
  return Gate(false);
}

// Reads three status bytes with no sub-address written first. status_ is updated unless the read
// reaches kTransferFailed, and lower non-Ok statuses are still returned to the caller.
DrvStatus CTda8275a::ReadStatus(uint8_t* agc, int32_t* level) {
  if (bus_ == nullptr) return Status::NullPointer;
  Gate(true);
  uint8_t s[3] = {};
  DrvStatus read = bus_->WriteRead(address_, nullptr, 0, s, 3);
  Gate(false);
  if (read >= kTransferFailed) return read;
  std::memcpy(status_, s, 3);
  if (agc != nullptr) *agc = s[1] >> 4;
  if (level != nullptr) {
    // Example with s[0] = 0x01 and s[1] = 0x35: (10 + 5) / 10 = 1, plus 2 * (3 + 2 * 1) = 10,
    // minus 2, gives 9. Role 2 adds 4, and an analog front end adds a third of its own level.
    int32_t l = (2 * (s[1] & 0x0F) + 5) / 10 + 2 * ((s[1] >> 4) + 2 * (s[0] & 3)) - 2;
    if (dualRole_ == 2) l += 4;
    if (afe_ != nullptr) {
      uint32_t afeLevel = 0;
      afe_->ReadLevel(&afeLevel);
      l += int32_t(afeLevel / 3);
    }
    *level = l;
  }
  return read;
}

// Example with shadow 0xF3, bits45 3 and otherLock_ 0: clearing bits 7-6 gives 0x33, bits 5-4
// become 11 (still 0x33), and forcing the low nibble to 0xC gives 0x3C. While the other side is
// locked, bits 5-4 keep their shadow value.
uint8_t CTda8275a::AgcLoopValue(uint8_t bits45) {
  uint8_t v = uint8_t(regs_[kAgcLoop] & ~0xC0);
  if (otherLock_ == 0) v = uint8_t((v & ~0x30) | (bits45 & 3) << 4);
  return uint8_t((v & ~0x0F) | 0x0C);
}

// Analog and FM PLL programming. The IF offset is added before row lookup and divider calculation,
// then a fixed register sequence is sent, followed by a 5 ms pause and a final control value (0x16
// becomes 0x12). A transfer at or above kTransferFailed closes the gate and returns that status.
DrvStatus CTda8275a::ProgramPll(uint64_t hz, uint32_t offset, uint8_t chargePump, uint32_t step) {
  if (bus_ == nullptr) return Status::NullPointer;
  uint64_t programmed = hz + offset;
  const Row& row = RowOf(kAnalogTable, 26, programmed);
  uint32_t d = Divider(programmed, row.p, step);
  if (DrvStatus s = Gate(true); s != Status::Ok) return s;
  struct Step {
    uint32_t index;
    uint8_t value;
  };
  // Order matters: kReg90 and kRegA0 are each written twice, so this cannot be done by
  // WriteRegisterImage. The band byte packs b in bits 2-0, a in bits 4-3 and p from bit 5. Role 2
  // passes 0 as the AGC loop bits and other roles pass 1.
  const Step first[] = {
      {kDivHigh, uint8_t(d >> 8)},
      {kDivLow, uint8_t(d)},
      {kReg20, 0x00},
      {kControl, 0x16},
      {kBand, uint8_t((row.b & 7) | (row.a & 3) << 3 | row.p << 5)},
      {kBandSwitch, uint8_t((row.s & 3) << 4 | 0x8B)},
      {kAgcLoop, AgcLoopValue(dualRole_ == 2 ? 0 : 1)},
      {kAgcTop, agcByte_},
      {kReg80, 0x24},
      {kReg90, 0x00},
      {kReg90, 0xFF},
      {kRegA0, 0xE0},
      {kRegB0, 0x00},
      {kChargePump, uint8_t(0x99 + 2 * (chargePump & 3))},
      {kRegA0, 0xC0},
  };
  for (const Step& st : first) {
    if (DrvStatus s = Send(st.index, st.value); s >= kTransferFailed) {
      Gate(false);
      return s;
    }
  }
  delay_->Sleep(5);
  if (DrvStatus s = Send(kControl, 0x12); s >= kTransferFailed) {
    Gate(false);
    return s;
  }
  return Gate(false);
}

// Runs after a lock attempt. With an LNA switched and the other tuner free, it first clears AGC
// loop bits 5-4. It then resends the charge pump, sets bits 5-4, waits, and finishes with
// band-switch, kReg80, kRegB0 and charge-pump changes. Unlike the PLL bursts, any non-Ok status
// fails here.
DrvStatus CTda8275a::SettleChargePump(bool lnaSwitched) {
  if (DrvStatus s = Gate(true); s != Status::Ok) return s;
  // Every early return goes through fail so the gate is never left open.
  auto fail = [this](DrvStatus s) {
    Gate(false);
    return s;
  };
  if (lnaSwitched && OtherTunerFree()) {
    uint8_t v = regs_[kAgcLoop];
    if (otherLock_ == 0) v &= ~0x30;
    if (DrvStatus s = Send(kAgcLoop, v); s != Status::Ok) return fail(s);
  }
  if (DrvStatus s = Send(kChargePump, regs_[kChargePump]); s != Status::Ok) return fail(s);
  uint8_t v = regs_[kAgcLoop];
  if (otherLock_ == 0) v |= 0x30;
  if (DrvStatus s = Send(kAgcLoop, v); s != Status::Ok) return fail(s);
  // About 170 ms in 10 ms slices. An abort returns Ok with the gate closed and the remaining steps
  // skipped.
  for (int i = 0; i < 17; ++i) {
    if (Aborted()) return fail(Status::Ok);
    delay_->Sleep(10);
  }
  if (DrvStatus s = Send(kBandSwitch, uint8_t(regs_[kBandSwitch] | 0x0F)); s != Status::Ok) return fail(s);
  // With the 0x24 ProgramPll leaves in kReg80, this writes 0x28.
  if (DrvStatus s = Send(kReg80, uint8_t((regs_[kReg80] & ~0x04) | 0x08)); s != Status::Ok) return fail(s);
  if (DrvStatus s = Send(kRegB0, 0x40); s != Status::Ok) return fail(s);
  // Keeps the low three bits: a shadow of 0x9B becomes 0x1B.
  if (DrvStatus s = Send(kChargePump, uint8_t((regs_[kChargePump] & 7) | 0x18)); s != Status::Ok)
    return fail(s);
  return Gate(false);
}

// DVB-T and ATSC PLL programming from kDigitalTable. It sends the same register order as
// ProgramPll with digital constants, waits 20 ms, and reads the AGC, which may switch the LNA off.
// It then steps the charge pump and AGC loop, writes the control value with row c, and pauses 165
// ms and 10 ms before the final band-switch write.
DrvStatus CTda8275a::ProgramDigitalPll(uint64_t hz, uint32_t offset, uint8_t chargePump, uint32_t step) {
  if (bus_ == nullptr) return Status::NullPointer;
  uint64_t programmed = hz + offset;
  const Row& row = RowOf(kDigitalTable, 27, programmed);
  uint32_t d = Divider(programmed, row.p, step);
  if (DrvStatus s = Gate(true); s != Status::Ok) return s;
  auto fail = [this](DrvStatus s) {
    Gate(false);
    return s;
  };
  struct Step {
    uint32_t index;
    uint8_t value;
  };
  const Step first[] = {
      {kDivHigh, uint8_t(d >> 8)},
      {kDivLow, uint8_t(d)},
      {kReg20, 0x00},
      {kControl, 0x16},
      {kBand, uint8_t((row.b & 7) | (row.a & 3) << 3 | row.p << 5)},
      {kBandSwitch, uint8_t((row.s & 3) << 4 | 0x4B)},
      {kAgcLoop, AgcLoopValue(1)},
      {kAgcTop, 0x06},
      {kReg80, 0x24},
      {kReg90, 0x00},
      {kReg90, 0xFF},
      {kRegA0, 0x60},
      {kRegB0, 0x00},
      {kChargePump, uint8_t(0x59 + 2 * chargePump)},
      {kRegA0, 0x40},
  };
  for (const Step& st : first)
    if (DrvStatus s = Send(st.index, st.value); s >= kTransferFailed) return fail(s);
  delay_->Sleep(20);
  uint8_t agc = 0;
  // A failed status read is reported as NotReady, not as the transfer status.
  if (ReadStatus(&agc, nullptr) != Status::Ok) return fail(Status::NotReady);
  // A reading below the DVB-T threshold switches the LNA off only when the other tuner is free and
  // TuneDvbt allows it. switchedOff_ records this for TuneDvbt's comparison.
  if (agc < lnaLevelDvbt_ && OtherTunerFree() && maySwitchOff_) {
    Lna(kFrontEndDvbt, false, 0);
    switchedOff_ = true;
    if (DrvStatus s = Send(kAgcLoop, AgcLoopValue(0)); s >= kTransferFailed) return fail(s);
  }
  // chargePump is not masked here, unlike ProgramPll. With chargePump 1 the three writes are 0x5B,
  // 0x9B and 0x3B.
  if (DrvStatus s = Send(kChargePump, uint8_t(0x99 + 2 * chargePump)); s >= kTransferFailed) return fail(s);
  if (DrvStatus s = Send(kAgcLoop, AgcLoopValue(3)); s >= kTransferFailed) return fail(s);
  if (DrvStatus s = Send(kControl, uint8_t(0x10 | (row.c & 3))); s >= kTransferFailed) return fail(s);
  delay_->Sleep(165);
  if (DrvStatus s = Send(kChargePump, uint8_t(0x39 + 2 * chargePump)); s >= kTransferFailed) return fail(s);
  delay_->Sleep(10);
  if (DrvStatus s = Send(kBandSwitch, uint8_t(0x4F | (row.s & 3) << 4)); s >= kTransferFailed) return fail(s);
  // The gate-close status is ignored; the result is Ok once every step has gone through.
  Gate(false);
  return Status::Ok;
}

// ---------------------------------------------------------------------------
// External LNA
// ---------------------------------------------------------------------------
DrvStatus CTda8275a::Lna(uint32_t kind, bool on, int32_t level) {
  uint32_t pinA = config_.lnaPinA, pinB = config_.lnaPinB;
  // A pin of 32 or more gives an empty mask, so WriteControlMasked then changes nothing.
  uint32_t maskA = pinA < 32 ? 1u << pinA : 0, maskB = pinB < 32 ? 1u << pinB : 0;
  // Any nonzero low byte counts as polarity 1. Types 3 and 6 write the inverse of polarity for on
  // and polarity itself for off.
  uint8_t polarity = uint8_t(config_.lnaPolarityA & 0xFF) ? 1 : 0;
  switch (lnaType_) {
    case 1:
      if (kind == kFrontEndDvbt && demod_ != nullptr) {
        // Off narrows the demodulator's tuner AGC window to 224-225; on reopens it to 0-255 after
        // SetPinGroup34(1).
        if (!on) return demod_->SetTunerAgcLimits(224, 225);
        demod_->SetPinGroup34(1);
        return demod_->SetTunerAgcLimits(0, 255);
      }
      if (afe_ == nullptr) return Status::Ok;
      if (kind == kFrontEndAnalogTv && !on) {
        int32_t measured = 0;
        // If the level cannot be read, the mutes are lifted and Ok is returned without changing
        // the gain.
        if (ReadStatus(nullptr, &measured) != Status::Ok) {
          afe_->SetVideoMute(0);
          afe_->SetAudioMute(0);
          return Status::Ok;
        }
        // The total is compared with LVL2 and then LVL1. With defaults 27 and 33, a total of 20
        // gives Reserved33(-15), 30 gives -9, and 40 changes nothing.
        int32_t total = measured + level;
        if (total < int32_t(lnaLevel2Tv_)) return afe_->Reserved33(-15);
        if (total < int32_t(lnaLevel1Tv_)) return afe_->Reserved33(-9);
        return Status::Ok;
      }
      if (kind == kFrontEndFm && on) {
        // FM on sets the level with AGC mode 1, waits 10 ms, then returns to AGC mode 0.
        afe_->Reserved31(1);
        afe_->SetAgcMode(1);
        afe_->Reserved33(level);
        delay_->Sleep(10);
        return afe_->SetAgcMode(0);
      }
      if (kind == kFrontEndAnalogTv && on) {
        afe_->Reserved33(level);
        return afe_->Reserved31(1);
      }
      return Status::Ok;
    case 2:
      if (kind == kFrontEndDvbt && demod_ != nullptr) {
        if (!on) {
          demod_->SetTunerAgcLimits(255, 255);
          return demod_->SetPinGroup34(1);
        }
        return demod_->SetPinGroup34(0);
      }
      if ((kind == kFrontEndFm || kind == kFrontEndAnalogTv) && afe_ != nullptr)
        return afe_->Reserved31(on ? 0 : 1);
      return Status::Ok;
    case 3:
    case 6:
      if (gpio_ == nullptr) return Status::NullPointer;
      // Without a GPIO the result is NullPointer, which TuneAnalog treats as not switched.
      return gpio_->WritePin(uint8_t(pinA), on ? uint8_t(!polarity) : polarity);
    case 7:
      if (gpio_ == nullptr) return Status::NullPointer;
      if (on) {
        // On sets pin A's control bit and drives pin B low.
        gpio_->WriteControlMasked(maskA, maskA);
        return gpio_->WritePin(uint8_t(pinB), 0);
      }
      if (kind == kFrontEndDvbt) {
        gpio_->WriteControlMasked(maskA, 0);
      } else if (kind == kFrontEndAnalogTv) {
        delay_->Sleep(10);
        // Ten readings at most, 10 ms apart, until two agree.
        int32_t previous = 0, current = 0;
        ReadStatus(nullptr, &previous);
        current = previous;
        for (int i = 1; i < 10; ++i) {
          delay_->Sleep(10);
          ReadStatus(nullptr, &current);
          if (current == previous) break;
          previous = current;
        }
        // A settled level at or above LVL1_TV keeps the LNA on and returns 26, which TuneAnalog
        // counts as not switched.
        if (current >= int32_t(lnaLevel1Tv_)) return 26;
        gpio_->WriteControlMasked(maskA, maskA);
      }
      // Shared off path for DVB-T, for analog TV below the threshold and for other kinds: pin A
      // low, pin B's control bit cleared, pin B high.
      gpio_->WritePin(uint8_t(pinA), 0);
      gpio_->WriteControlMasked(maskB, 0);
      return gpio_->WritePin(uint8_t(pinB), 1);
    default:
      return Status::Ok;
  }
}

// ---------------------------------------------------------------------------
// Tune
// ---------------------------------------------------------------------------
DrvStatus CTda8275a::Tune(const void* request, uint32_t size, uint32_t kind) {
  if (bus_ == nullptr || delay_ == nullptr || thread_ == nullptr || request == nullptr)
    return Status::NullPointer;
  const bool analogTuneFollows = kind == kFrontEndAnalogTv && size == sizeof(AnalogTuneRequest);
  // A thread that will not stop gives status 37 and nothing is tuned.
  if (StopTuningThread(analogTuneFollows) != Status::Ok) return 37;
  switch (kind) {
    case kFrontEndAtsc: {
      if (size != sizeof(AtscTuneRequest)) return Status::BadArgument;
      CChipLockGuard guard(lock_);
      return TuneAtsc(*static_cast<const AtscTuneRequest*>(request));
    }
    case kFrontEndDvbt: {
      if (size != sizeof(DvbtTuneRequest)) return Status::BadArgument;
      CChipLockGuard guard(lock_);
      return TuneDvbt(*static_cast<const DvbtTuneRequest*>(request));
    }
    case kFrontEndFm: {
      if (size != sizeof(AnalogTuneRequest)) return Status::BadArgument;
      CChipLockGuard guard(lock_);
      return TuneFm(*static_cast<const AnalogTuneRequest*>(request));
    }
    case kFrontEndAnalogTv:
      if (size != sizeof(AnalogTuneRequest)) return Status::BadArgument;
      break;
    default:
      // Unknown kinds are accepted without tuning.
      return Status::Ok;
  }

  // The standard found by a detection stands in the caller's request.
  auto* caller = const_cast<AnalogTuneRequest*>(static_cast<const AnalogTuneRequest*>(request));
  // Works on a copy, so only the detected standard is ever written back to the caller.
  AnalogTuneRequest r = *caller;
  // For example, PalB at 500 MHz is tuned as PalG, and PalG at 180 MHz as PalB.
  if (r.frequencyHz >= kAnalogHighBand && r.analogStandard == KsStandard::PalB)
    r.analogStandard = KsStandard::PalG;
  if (r.frequencyHz < kAnalogHighBand && r.analogStandard == KsStandard::PalG)
    r.analogStandard = KsStandard::PalB;
  if (r.flags == 0) {
    // useThread_ 0 tunes on the caller's thread, and useDefaultTuning_ picks the synchronous
    // TuneAnalogDefault. Otherwise the thread is started.
    if (useThread_ == 0) {
      CChipLockGuard guard(lock_);
      return TuneAnalog(r);
    }
    if (useDefaultTuning_ != 0) {
      CChipLockGuard guard(lock_);
      return TuneAnalogDefault(r);
    }
    // Returns after 50 ms while the thread keeps working; GetStatus waits on resultPending_ for
    // its outcome.
    if (DrvStatus s = StartTuningThread(kFrontEndAnalogTv, r); s != Status::Ok) return s;
    delay_->Sleep(50);
    return Status::Ok;
  }

  // Standard detection: PAL B first, then SECAM L (L' in band I).
  static const volatile int32_t kNoCancel = 0;
  // kNoCancel never changes, so detection here never stops on cancellation.
  r.analogStandard = KsStandard::PalB;
  if (DrvStatus s = StartTuningThread(kFrontEndAnalogTv, r); s != Status::Ok) return s;
  delay_->Sleep(100);
  // A lock after 100 ms counts as a carrier for this standard. WaitWhileBusy then gives the thread
  // up to about 1.5 s before detection starts.
  if (LockedNow()) {
    WaitWhileBusy(150, nullptr);
    if (DetectStandard(&r, &kNoCancel) == Status::Ok) {
      caller->analogStandard = r.analogStandard;
      return Status::Ok;
    }
  }
  // For example, 55 MHz tries SecamL1 and 180 MHz tries SecamL.
  r.analogStandard = r.frequencyHz < kSecamLPrimeBelow ? KsStandard::SecamL1 : KsStandard::SecamL;
  if (DrvStatus s = StartTuningThread(kFrontEndAnalogTv, r); s != Status::Ok) return s;
  delay_->Sleep(100);
  if (LockedNow()) {
    WaitWhileBusy(150, nullptr);
    if (DetectStandard(&r, &kNoCancel) == Status::Ok) caller->analogStandard = r.analogStandard;
    // Returns Ok even when detection fails; only the write-back is skipped.
    return Status::Ok;
  }
  // Neither attempt locked, so the last thread is stopped before returning Ok.
  WaitTuningThread();
  return Status::Ok;
}

// Undoes the blank and mute applied at the start of an analog tune. Callers have already checked
// video_ and afe_ for null.
void CTda8275a::EndAnalogTune() {
  video_->Blank(0, 64);
  afe_->SetAudioMute(0);
}

DrvStatus CTda8275a::AfcRounds(bool defaultTuning, uint32_t standard, int32_t* lnaValue) {
  uint32_t noSignal = 0;
  // noSignal is sampled once before the rounds. Each round waits 30 ms, then polls the level every
  // 10 ms until two readings agree (at most 10 polls). It stops early on no signal (except on
  // board variant 3) or on lock with a low level. Rounds 1-3 each apply one more change and raise
  // lnaValue by 6, 10 and 6, so it can grow from 24 to 46.
  afe_->GetNoSignal(&noSignal);
  for (int round = 1; round <= 4; ++round) {
    if (defaultTuning && config_.boardVariant == 1 && IsSecamL(standard)) afe_->Reserved2(0);
    delay_->Sleep(30);
    int32_t previous = 0, level = 0;
    if (DrvStatus s = ReadStatus(nullptr, &previous); s != Status::Ok) return s;
    for (int i = 0; i < 10; ++i) {
      // Only the threaded path honours an abort here, returning Ok mid-round; the default path
      // always completes its rounds.
      if (!defaultTuning && Aborted()) return Status::Ok;
      delay_->Sleep(10);
      if (DrvStatus s = ReadStatus(nullptr, &level); s != Status::Ok) return s;
      if (level == previous) break;
      previous = level;
    }
    uint32_t low = 0, locked = 0;
    afe_->IsLevelLow(&low);
    afe_->GetLock(&locked);
    if ((config_.boardVariant != 3 && noSignal) || (locked && low)) break;
    switch (round) {
      case 1:
        afe_->SetFmMode(1);
        *lnaValue += 6;
        break;
      case 2:
        WriteRegister(kReg80, uint8_t(regs_[kReg80] | 0x04));
        *lnaValue += 10;
        break;
      case 3:
        afe_->SetAfcWide(1);
        *lnaValue += 6;
        break;
      default:
        break;
    }
  }
  return Status::Ok;
}

// Full analog tune, used synchronously or by the thread. It prepares the front end on a mode
// change, mutes, programs the PLL, may switch the LNA off, and polls for three locks in a row,
// then stores and publishes the result. Only when locked and not aborted does it settle the charge
// pump, run AFC rounds, wait for lock again and write kRegB0 = 1. Each abort checkpoint returns
// Ok.
DrvStatus CTda8275a::TuneAnalog(const AnalogTuneRequest& request) {
  if (delay_ == nullptr || bus_ == nullptr || video_ == nullptr || afe_ == nullptr)
    return Status::NullPointer;
  const uint32_t standard = request.analogStandard;
  // The mode-change setup runs only when the previous tune was not analog TV, so repeated analog
  // tunes skip the restart.
  if (mode_ != kFrontEndAnalogTv) {
    if (demod_ != nullptr) {
      demod_->SetPinGroup12(0);
      if (lnaType_ == 1 || lnaType_ == 2) demod_->SetPinGroup34(0);
    }
    afe_->CheckReady(1);
    afe_->SetAgcMode(1);
    afe_->Restart(kFrontEndAnalogTv);
  }
  afe_->SetAudioMute(1);
  if (blankVideo_ != 0) video_->Blank(1, 64);
  delay_->Sleep(20);
  // Sampled once: the LNA is switched on here, and later off, only while the other tuner reports
  // no lock.
  const bool free = OtherTunerFree();
  if (free) Lna(kFrontEndAnalogTv, true, 0);

  afe_->SetStandard(standard);
  uint8_t chargePump = 0;
  uint32_t offset = 0;
  afe_->GetChargePumpHint(&chargePump);
  afe_->GetIfFrequency(&offset);
  DrvStatus failure = Status::Ok;
  bool lnaSwitched = false;
  uint8_t agc = 0;
  // The three steps run in order; the first failure chooses the status and skips the rest.
  if (afe_->SelectAltIfPath() != Status::Ok) {
    failure = Status::NotReady;
  } else if (ProgramPll(request.frequencyHz, offset, chargePump, stepTv_) != Status::Ok) {
    failure = Status::NotInitialised;
  } else if (afe_->Reserved6() != Status::Ok || ReadStatus(&agc, nullptr) != Status::Ok) {
    failure = Status::NotReady;
  }
  if (failure != Status::Ok) {
    EndAnalogTune();
    return failure;
  }
  // With LVL_TV at its default 1, only an AGC nibble of 0 switches the LNA off. Types 0 and 1
  // never take this path.
  if (free && lnaType_ >= 2 && agc < lnaLevelTv_)
    lnaSwitched = Lna(kFrontEndAnalogTv, false, 0) == Status::Ok;

  // Three locked readings in a row. An abort does not cut the polls short:
  // the lock they find is stored and published before the tune ends.
  uint32_t polls = IsSecamL(standard) ? 19 : 14;
  if (lnaSwitched) delay_->Sleep(80);
  if (config_.boardVariant == 1) afe_->Reserved2(0);
  uint32_t inRow = 0;
  bool locked = false;
  for (uint32_t i = 0; i < polls && !locked; ++i) {
    delay_->Sleep(10);
    uint32_t l = 0;
    afe_->GetLock(&l);
    // One unlocked reading resets the run: locked, locked, unlocked, then three locked readings
    // reaches lock at the sixth poll.
    inRow = l ? inRow + 1 : 0;
    locked = inRow >= 3;
  }
  int32_t afc = 0, afcKhz = 0;
  if (locked) {
    uint32_t ignored = 0;
    afe_->GetAfcAndLock(&afc, &ignored);
    afe_->ReadAfcKhz(&afcKhz);
  }
  // The stored values are written before resultPending_ drops, so a GetStatus that waited for it
  // sees this tune's lock and AFC.
  WriteRelease(&storedAfc_, afc);
  WriteRelease(&storedAfcKhz_, afcKhz);
  WriteRelease(&storedLock_, locked ? 1 : 0);
  PublishLock(locked ? 1 : 0);
  // Recorded here as well as at the end, so an aborted or unlocked tune is still the one
  // SetPowerState replays.
  mode_ = kFrontEndAnalogTv;
  WriteRelease(&resultPending_, 0);
  analog_ = request;
  if (Aborted() || !locked) {
    EndAnalogTune();
    return Status::Ok;
  }

  // Starts at 24 and grows in AfcRounds; type 1 passes the final value back to Lna when switching
  // off.
  int32_t lnaValue = 24;
  if (lnaType_ == 1) Lna(kFrontEndAnalogTv, true, 24);
  if (afe_->SelectTvPath() != Status::Ok) {
    EndAnalogTune();
    return Status::NotReady;
  }
  if (SettleChargePump(lnaSwitched) != Status::Ok) {
    EndAnalogTune();
    return Status::NotInitialised;
  }
  if (Aborted()) {
    EndAnalogTune();
    return Status::Ok;
  }
  if (config_.boardVariant == 1 && IsSecamL(standard)) afe_->Reserved2(0);
  if (DrvStatus s = AfcRounds(false, standard, &lnaValue); s != Status::Ok || Aborted()) {
    EndAnalogTune();
    return s;
  }
  afe_->SetMux(0);
  uint32_t l = 0;
  afe_->GetLock(&l);
  if (!l) {
    if (config_.boardVariant == 1 && IsSecamL(standard)) afe_->Reserved2(0);
    // Up to 20 polls 5 ms apart; on board variant 1, round 11 applies Reserved2 once more.
    for (int round = 1; round <= 20 && !l; ++round) {
      if (Aborted()) {
        EndAnalogTune();
        return Status::Ok;
      }
      delay_->Sleep(5);
      if (round == 11 && config_.boardVariant == 1) afe_->Reserved2(0);
      afe_->GetLock(&l);
    }
  }
  if (lnaType_ == 1) Lna(kFrontEndAnalogTv, false, lnaValue);
  if (afe_->IsReady() != Status::Ok) {
    EndAnalogTune();
    return Status::NotReady;
  }
  // A 100 ms wait in 10 ms slices that stays abortable before the final register write.
  for (int i = 0; i < 10; ++i) {
    // Stopped for a next analog tune: the picture stays blanked and the sound
    // muted, as that tune wants them. Stopped for anything else (a power
    // change, teardown, another mode): nobody else would end them.
    if (Aborted()) {
      if (ReadAcquire(&handover_) == 0) EndAnalogTune();
      return Status::Ok;
    }
    delay_->Sleep(10);
  }
  // Sent only after the tune has survived every abort check.
  WriteRegister(kRegB0, 0x01);
  delay_->Sleep(50);
  if (config_.boardVariant == 1 && IsSecamL(standard)) {
    afe_->GetLock(&l);
    if (!l) afe_->Reserved2(0);
  }
  EndAnalogTune();
  mode_ = kFrontEndAnalogTv;
  analog_ = request;
  return Status::Ok;
}

// Synchronous variant with no abort checks and no three-in-a-row lock poll. PLL, LNA, settle and
// AFC steps run straight through, and lock is read once at the end after 150 ms, then stored and
// published. The video is always blanked here, resultPending_ is not touched, and mode_ is updated
// only on success.
DrvStatus CTda8275a::TuneAnalogDefault(const AnalogTuneRequest& request) {
  if (delay_ == nullptr || bus_ == nullptr || video_ == nullptr || afe_ == nullptr)
    return Status::NullPointer;
  const uint32_t standard = request.analogStandard;
  if (mode_ != kFrontEndAnalogTv) {
    if (demod_ != nullptr) {
      demod_->SetPinGroup12(0);
      if (lnaType_ == 1 || lnaType_ == 2) demod_->SetPinGroup34(0);
    }
    afe_->CheckReady(1);
    afe_->SetAgcMode(1);
    afe_->Restart(kFrontEndAnalogTv);
  }
  afe_->SetAudioMute(1);
  delay_->Sleep(20);
  video_->Blank(1, 64);
  const bool free = OtherTunerFree();
  if (free) Lna(kFrontEndAnalogTv, true, 0);
  afe_->SetStandard(standard);
  uint8_t chargePump = 0;
  uint32_t offset = 0;
  afe_->GetChargePumpHint(&chargePump);
  afe_->GetIfFrequency(&offset);
  DrvStatus failure = Status::Ok;
  uint8_t agc = 0;
  if (afe_->SelectAltIfPath() != Status::Ok) {
    failure = Status::NotReady;
  } else if (ProgramPll(request.frequencyHz, offset, chargePump, stepTv_) != Status::Ok) {
    failure = Status::NotInitialised;
  } else if (afe_->Reserved6() != Status::Ok || ReadStatus(&agc, nullptr) != Status::Ok) {
    failure = Status::NotReady;
  }
  // lnaSwitched stays false after any earlier failure.
  bool lnaSwitched = false;
  if (failure == Status::Ok && free && lnaType_ >= 2 && agc < lnaLevelTv_)
    lnaSwitched = Lna(kFrontEndAnalogTv, false, 0) == Status::Ok;
  int32_t lnaValue = 24;
  if (failure == Status::Ok) {
    if (lnaType_ == 1) Lna(kFrontEndAnalogTv, true, 24);
    if (afe_->SelectTvPath() != Status::Ok) {
      failure = Status::NotReady;
    } else if (SettleChargePump(lnaSwitched) != Status::Ok) {
      failure = Status::NotInitialised;
    } else {
      // defaultTuning true makes AfcRounds ignore aborts and apply Reserved2 every round for SECAM
      // L on board variant 1.
      failure = AfcRounds(true, standard, &lnaValue);
    }
  }
  if (failure == Status::Ok) {
    afe_->SetMux(0);
    if (lnaType_ == 1) Lna(kFrontEndAnalogTv, false, lnaValue);
    if (afe_->IsReady() != Status::Ok) failure = Status::NotReady;
  }
  if (failure != Status::Ok) {
    EndAnalogTune();
    return failure;
  }
  delay_->Sleep(100);
  WriteRegister(kRegB0, 0x01);
  delay_->Sleep(50);
  if (config_.boardVariant == 1 && IsSecamL(standard)) afe_->Reserved2(0);
  uint32_t locked = 0;
  afe_->GetLock(&locked);
  WriteRelease(&storedLock_, static_cast<LONG>(locked));
  PublishLock(locked);
  EndAnalogTune();
  mode_ = kFrontEndAnalogTv;
  analog_ = request;
  return Status::Ok;
}

// On a mode change it clears the published lock and restarts the front end for FM. The PLL offset
// is the front end's default carrier, with stepFm_ and charge pump 0, followed by SettleChargePump
// without LNA switching. Every exit after the mute lifts it again.
DrvStatus CTda8275a::TuneFm(const AnalogTuneRequest& request) {
  if (afe_ == nullptr) return Status::NullPointer;
  if (mode_ != kFrontEndFm) {
    PublishLock(0);
    if (demod_ != nullptr) {
      demod_->SetPinGroup12(0);
      if (lnaType_ == 1 || lnaType_ == 2) demod_->SetPinGroup34(0);
    }
    afe_->CheckReady(1);
    afe_->SetAgcMode(1);
    afe_->Restart(kFrontEndFm);
    // Types 1-3 return to AGC mode 0 after the restart.
    if (lnaType_ >= 1 && lnaType_ <= 3) afe_->SetAgcMode(0);
  }
  afe_->SetAudioMute(1);
  delay_->Sleep(20);
  if (OtherTunerFree()) Lna(kFrontEndFm, true, 0);
  uint32_t offset = 0;
  if (afe_->GetDefaultCarrier(&offset) != Status::Ok) {
    afe_->SetAudioMute(0);
    return Status::NotReady;
  }
  if (ProgramPll(request.frequencyHz, offset, 0, stepFm_) != Status::Ok ||
      SettleChargePump(false) != Status::Ok) {
    afe_->SetAudioMute(0);
    return Status::NotInitialised;
  }
  afe_->SetAudioMute(0);
  delay_->Sleep(50);
  WriteRegister(kRegB0, 0x01);
  mode_ = kFrontEndFm;
  fm_ = request;
  return Status::Ok;
}

// One DVB-T acquisition. The IF offset and charge pump come from the demodulator bandwidth, then
// up to two rounds of PLL programming and acquisition follow. With auto offset on, an unlocked
// round reads a 3-bit offset code and shifts request.frequency by the matching step before
// re-acquiring. Requires a non-null demod_, which TuneDvbt checks.
DrvStatus CTda8275a::DvbtPass(DvbtTuneRequest& request, bool* locked) {
  *locked = false;
  if (OtherTunerFree()) Lna(kFrontEndDvbt, true, 0);
  uint32_t country = ResolveCountry();
  demod_->SetParameters(&request);
  const uint8_t agcChoice = 0x70;
  demod_->WriteRegisters(0x44, &agcChoice, 1);
  demod_->SetAgcMode(2);
  uint32_t ifHz;
  uint8_t chargePump;
  // Bandwidth 6 gives 4 MHz and charge pump 1, 7 gives 4.5 MHz and 0, and anything else gives 4.75
  // MHz and 0. For resolved country 33 the last case uses another AGC choice and IF word with 4
  // MHz and 1.
  switch (demod_->Bandwidth()) {
    case 6:
      ifHz = 4'000'000;
      chargePump = 1;
      break;
    case 7:
      ifHz = 4'500'000;
      chargePump = 0;
      break;
    default:
      ifHz = 4'750'000;
      chargePump = 0;
      if (country == 33) {
        const uint8_t choice = 0xCC;
        demod_->WriteRegisters(0x44, &choice, 1);
        demod_->SetAgcMode(0);
        const uint8_t sixMhz[2] = {0x0A, 0xAB};
        demod_->WriteRegisters(CTda10046::kIfWordHigh, sixMhz, 2);
        ifHz = 4'000'000;
        chargePump = 1;
      }
      break;
  }
  // Indexed by the 3-bit code built below; codes 0 and 7 both mean no shift, and code 0 ends the
  // search.
  static constexpr int32_t kOffsets[] = {0, 166'000, -166'000, 333'000, -333'000, 500'000, -500'000, 0};
  for (int round = 0; round < 2; ++round) {
    if (DrvStatus s = ProgramDigitalPll(request.frequency, ifHz, chargePump, stepDvbt_); s != Status::Ok)
      return s;
    if (autoOffset_ != 0) {
      if (DrvStatus s = demod_->SetModeBit4(1); s != Status::Ok) return s;
    }
    if (DrvStatus s = demod_->Acquire(); s != Status::Ok) return s;
    uint8_t status = 0;
    if (demod_->ReadStatus(&status) == Status::Ok &&
        (status & CTda10046::kLockBits) == CTda10046::kLockBits) {
      *locked = true;
      return Status::Ok;
    }
    // Without auto offset there is one round only, and an unlocked result still returns Ok.
    if (autoOffset_ == 0) return Status::Ok;
    uint8_t found[2];
    if (DrvStatus s = demod_->ReadRegisters(CTda10046::kTpsFound1, found, 2); s != Status::Ok) return s;
    // Bit 7 of the first byte becomes code bit 2 and bits 7-6 of the second become bits 1-0. For
    // example, 0x80 and 0x40 give code 5, a shift of +500 kHz.
    uint8_t code = uint8_t((found[0] >> 7) << 2 | found[1] >> 6);
    if (code == 0) return Status::Ok;
    // The shift accumulates in the caller's request, so a later pass starts from the shifted
    // frequency.
    request.frequency = uint32_t(int64_t(request.frequency) + kOffsets[code]);
    if (DrvStatus s = ProgramDigitalPll(request.frequency, ifHz, chargePump, stepDvbt_); s != Status::Ok)
      return s;
    if (DrvStatus s = demod_->SetModeBit4(0); s != Status::Ok) return s;
    // Lock after this re-acquire is read only by the next round. After the second round the pass
    // returns Ok with *locked still false.
    if (DrvStatus s = demod_->Acquire(); s != Status::Ok) return s;
  }
  return Status::Ok;
}

// Runs one to three DvbtPass calls depending on enhancedLna_, then publishes the lock and
// remembers the final request for SetPowerState. Any failing pass returns before the lock is
// published or mode_ is updated.
DrvStatus CTda8275a::TuneDvbt(const DvbtTuneRequest& request) {
  if (demod_ == nullptr || delay_ == nullptr) return Status::NullPointer;
  if (mode_ != kFrontEndDvbt) {
    if (afe_ != nullptr) {
      afe_->CheckReady(1);
      afe_->SetAgcMode(0);
      if (lnaType_ == 1 || lnaType_ == 2) afe_->Reserved31(0);
    }
    demod_->SetPinGroup12(1);
  }
  // Each pass starts where the offset search of the one before left the
  // frequency; the kept request has it as the last pass left it.
  DvbtTuneRequest r = request;
  bool locked = false;
  // 2 means automatic, which becomes 1 only when the resolved country is 44.
  uint32_t enhanced = enhancedLna_ == 2 ? (ResolveCountry() == 44 ? 1 : 0) : enhancedLna_;
  DrvStatus s = Status::Ok;
  if (enhanced == 0) {
    s = DvbtPass(r, &locked);
  } else if (enhanced == 1) {
    auto quality = [this](uint32_t which) {
      int32_t v = 0;
      demod_->GetStatus(which, &v);
      return v;
    };
    switchedOff_ = false;
    maySwitchOff_ = true;
    s = DvbtPass(r, &locked);
    if (s != Status::Ok) return s;
    int32_t l1 = quality(kSignalLocked), q1 = quality(kSignalQuality);
    // A second pass with LNA switch-off forbidden runs unless the first pass locked with quality
    // above enhancedLnaLevel_ or never switched off. With a level of 25, locking at 30 ends here,
    // while locking at 20 after a switch-off retries with the LNA kept on.
    if (!((l1 && q1 > int32_t(enhancedLnaLevel_)) || !switchedOff_)) {
      maySwitchOff_ = false;
      s = DvbtPass(r, &locked);
      if (s != Status::Ok) return s;
      int32_t l2 = quality(kSignalLocked), q2 = quality(kSignalQuality);
      // Done when the LNA-on pass locked with quality at least q1, or neither pass locked.
      // Otherwise a third pass allows switch-off again. maySwitchOff_ stays false after an early
      // finish.
      bool done = l2 ? q2 >= q1 : !l1;
      if (!done) {
        switchedOff_ = false;
        maySwitchOff_ = true;
        s = DvbtPass(r, &locked);
      }
    }
  } else {
    // Any other mode makes three passes in a row, stopping at the first failure.
    for (int pass = 0; pass < 3 && s == Status::Ok; ++pass) s = DvbtPass(r, &locked);
  }
  if (s != Status::Ok) return s;
  PublishLock(locked ? 1 : 0);
  mode_ = kFrontEndDvbt;
  dvbt_ = r;
  return Status::Ok;
}

// Programs the digital PLL at request frequency + 1.75 MHz with a 4 MHz IF offset and charge pump
// 1. For 600 MHz, 605.75 MHz falls in the 620 MHz row and, with step 0, gives D = 9692. mode_ and
// atsc_ are recorded even when programming fails, and of the LNA types only 3, 6 and 7 act for
// this kind.
DrvStatus CTda8275a::TuneAtsc(const AtscTuneRequest& request) {
  if (delay_ == nullptr) return Status::NullPointer;
  if (mode_ != kFrontEndAtsc && afe_ != nullptr) {
    afe_->CheckReady(1);
    afe_->SetAgcMode(0);
    if (config_.boardVariant == 1 && (config_.lnaCode == 1 || config_.lnaCode == 2)) afe_->Reserved31(0);
  }
  Lna(kFrontEndAtsc, true, 0);
  DrvStatus s = ProgramDigitalPll(uint64_t(request.frequencyHz) + 1'750'000, 4'000'000, 1, stepDvbt_);
  mode_ = kFrontEndAtsc;
  atsc_ = request;
  return s;
}

// ---------------------------------------------------------------------------
// Tuning thread
// ---------------------------------------------------------------------------
DrvStatus CTda8275a::WaitTuningThread() {
  return StopTuningThread(false);
}

// Finished means busy_ is clear and the OS thread reports no running instance. Otherwise it raises
// abort_ and polls every 5 ms, at most kThreadStopPolls times.
DrvStatus CTda8275a::StopTuningThread(bool handover) {
  if (delay_ == nullptr) return Status::NullPointer;
  auto ended = [this] {
    return ReadAcquire(&busy_) == 0 && (thread_ == nullptr || thread_->RunningCount() == 0);
  };
  if (ended()) return Status::Ok;
  // handover_ is released before abort_, so a TuneAnalog that sees the abort reads the matching
  // handover value.
  WriteRelease(&handover_, handover ? 1 : 0);
  WriteRelease(&abort_, 1);
  for (uint32_t i = 0; i < kThreadStopPolls; ++i) {
    delay_->Sleep(5);
    if (ended()) return Status::Ok;
  }
  // The thread still runs on the chips: it keeps its mark, so nothing else
  // starts a second one beside it.
  return Status::StartTimeout;
}

// Stops any previous thread (as a handover when the new one is analog TV), resets the shared flags
// and stored results, and copies the request before starting ThreadRoutine. busy_ is set before
// Start so a caller polling immediately sees the thread as running. A failed start clears the four
// flags again.
DrvStatus CTda8275a::StartTuningThread(uint32_t kind, const AnalogTuneRequest& request) {
  if (DrvStatus s = StopTuningThread(kind == kFrontEndAnalogTv); s != Status::Ok) return s;
  WriteRelease(&abort_, 0);
  WriteRelease(&resultPending_, 1);
  WriteRelease(&threadRun_, 1);
  threadKind_ = kind;
  threadRequest_ = request;
  WriteRelease(&storedLock_, 0);
  WriteRelease(&storedAfc_, 0);
  WriteRelease(&storedAfcKhz_, 0);
  WriteRelease(&busy_, 1);
  if (thread_->Start(&CTda8275a::ThreadRoutine, this) != Status::Ok) {
    WriteRelease(&busy_, 0);
    WriteRelease(&abort_, 0);
    WriteRelease(&resultPending_, 0);
    WriteRelease(&threadRun_, 0);
    return Status::SystemFailure;
  }
  return Status::Ok;
}

// Runs the queued tune under the chip lock; any kind other than analog TV runs TuneFm. The flags
// are then cleared with busy_ last, so a waiter that sees busy_ clear also sees the results
// published and abort_ reset.
void CTda8275a::ThreadRoutine(PVOID context) {
  auto* self = static_cast<CTda8275a*>(context);
  {
    CChipLockGuard guard(self->lock_);
    if (self->threadKind_ == kFrontEndAnalogTv)
      self->TuneAnalog(self->threadRequest_);
    else
      self->TuneFm(self->threadRequest_);
  }
  WriteRelease(&self->resultPending_, 0);
  WriteRelease(&self->threadRun_, 0);
  WriteRelease(&self->abort_, 0);
  WriteRelease(&self->busy_, 0);
  self->thread_->Exit();
}

// Polls busy_ every 10 ms for at most polls rounds, so 150 polls bounds the wait at about 1.5 s.
// It returns false only when cancel is seen, after stopping the thread; a timeout also returns
// true.
bool CTda8275a::WaitWhileBusy(uint32_t polls, const volatile int32_t* cancel) {
  for (uint32_t i = 0; i < polls && ReadAcquire(&busy_) != 0; ++i) {
    if (cancel != nullptr && *cancel != 0) {
      WaitTuningThread();
      return false;
    }
    delay_->Sleep(10);
  }
  return true;
}

// Goes through GetStatus, so during a thread tune it waits for resultPending_ and returns the
// stored lock.
bool CTda8275a::LockedNow() {
  int32_t locked = 0;
  return GetStatus(kSignalLocked, &locked) == Status::Ok && locked != 0;
}

// ---------------------------------------------------------------------------
// Channel search and standard detection
// ---------------------------------------------------------------------------
DrvStatus CTda8275a::DetectStandard(AnalogTuneRequest* request, const volatile int32_t* cancel) {
  if (request == nullptr || cancel == nullptr || delay_ == nullptr || video_ == nullptr)
    return Status::NotInitialised;
  // Returned for every negative outcome; callers treat any non-Ok result as no match.
  constexpr DrvStatus kNotFound = 56;
  delay_->Sleep(100);
  uint32_t v = 0;
  video_->GetStandard(&v);
  if (IsSecamL(request->analogStandard)) return v == 5 ? Status::Ok : kNotFound;
  if (v == 2) {
    request->analogStandard = KsStandard::PalM;
    return Status::Ok;
  }
  if (v == 3 || v == 4) {
    request->analogStandard = request->countryCode == 82 ? KsStandard::NtscMJ : KsStandard::NtscM;
    return Status::Ok;
  }
  uint32_t c = request->countryCode;
  if (v == 1 && (c == 54 || c == 591 || c == 595 || c == 598)) {
    request->analogStandard = KsStandard::PalN;
    return Status::Ok;
  }
  if (v != 1 && v != 5) return kNotFound;
  if (*cancel) return kNotFound;
  bool l7 = false;
  // The probe is skipped when the neighbour would pass kTvMaxHz, which leaves l7 false and selects
  // G.
  if (uint64_t(request->frequencyHz) + kNeighbourHz <= kTvMaxHz) {
    AnalogTuneRequest neighbour = *request;
    neighbour.frequencyHz += kNeighbourHz;
    if (StartTuningThread(kFrontEndAnalogTv, neighbour) != Status::Ok) return kNotFound;
    delay_->Sleep(100);
    // A lock on the neighbour 7 MHz up selects B; no lock selects G.
    l7 = LockedNow();
    WaitTuningThread();
  }
  if (*cancel) return kNotFound;
  request->analogStandard =
      v == 1 ? (l7 ? KsStandard::PalB : KsStandard::PalG) : (l7 ? KsStandard::SecamB : KsStandard::SecamG);
  if (StartTuningThread(kFrontEndAnalogTv, *request) != Status::Ok) return kNotFound;
  delay_->Sleep(100);
  // A cancel during the wait stops the thread and returns Ok with the standard chosen so far.
  if (!WaitWhileBusy(100, cancel)) return Status::Ok;
  if (!LockedNow()) return kNotFound;
  delay_->Sleep(100);
  video_->GetStandard(&v);
  if (NoColour(v)) return kNotFound;
  // B is accepted without the audio check.
  if (l7) return Status::Ok;
  // Audio mode 11 is set before the audio standard is read; without an audio adapter there is no
  // match.
  if (audio_ == nullptr || audio_->SetMode(11) != Status::Ok) return kNotFound;
  delay_->Sleep(100);
  uint32_t a = 0;
  if (audio_->GetStandard(&a) != Status::Ok) return kNotFound;
  // Captured before the request's standard is overwritten below.
  const bool secam = request->analogStandard == KsStandard::SecamG;
  if (a == 0 || a == 1 || a == 13) {
    request->analogStandard = secam ? KsStandard::SecamG : KsStandard::PalG;
  } else if ((a >= 2 && a <= 5) || a == 14) {
    request->analogStandard = secam ? KsStandard::SecamD : KsStandard::PalD;
  } else if (a == 7) {
    request->analogStandard = secam ? KsStandard::SecamK : KsStandard::PalI;
  } else {
    // Audio values not listed fall back to PalD, even when the choice was SECAM.
    request->analogStandard = KsStandard::PalD;
  }
  return Status::Ok;
}

// Scans from startHz toward endHz, tuning each candidate on the thread; with auto standard each
// frequency is tried as PAL B and then SECAM L or L1. A candidate counts when it locks both before
// and after the thread's wait. Its AFC-corrected frequency must lie strictly inside a ±1 MHz
// window, with AFC under 1000 kHz. lastSearchHz_ tracks progress for GetStatus.
DrvStatus CTda8275a::SearchAnalog(const AnalogSearchRequest* search, const volatile int32_t* cancel) {
  if (cancel == nullptr || search == nullptr || delay_ == nullptr || video_ == nullptr)
    return Status::NotInitialised;
  const uint32_t start = search->startHz, end = search->endHz;
  // A nonzero tunerWord turns on automatic standard detection.
  const bool autoStandard = search->tunerWord != 0;
  AnalogTuneRequest r{start, search->countryCode, search->analogStandard, 0};

  // Equal start and end means one synchronous tune; any failure is reported as PoweringDown.
  if (start == end) {
    // A tune still running on the thread ends first; one that will not end
    // leaves the chips to itself.
    if (StopTuningThread(true) != Status::Ok) return Status::PoweringDown;
    DrvStatus s;
    {
      CChipLockGuard guard(lock_);
      s = TuneAnalog(r);
    }
    if (s != Status::Ok) return Status::PoweringDown;
    lastSearchHz_ = start;
    return Status::Ok;
  }

  // Counted in 64 bits: an end near 2^32 Hz must end the search, not wrap
  // the steps back to the bottom of the band.
  uint64_t e = start;
  if (mode_ == kFrontEndAnalogTv && LockedNow() && uint64_t(analog_.frequencyHz) + kNeighbourHz >= start) {
    const uint64_t next = uint64_t(analog_.frequencyHz) + kNeighbourHz;
    e = next < start ? next : start;
  }
  lastSearchHz_ = start;
  // An end below start tunes end once and continues the scan from there, so it ends after the next
  // step.
  if (end < e) {
    if (*cancel) return Status::Ok;
    r.frequencyHz = end;
    if (StartTuningThread(kFrontEndAnalogTv, r) != Status::Ok) return Status::PoweringDown;
    WaitWhileBusy(100, cancel);
    lastSearchHz_ = end;
    e = end;
  }

  uint32_t standard = search->analogStandard;
  // State 0 picks the first standard without stepping. With auto standard, state 1 swaps PAL B for
  // SECAM L or L1 at the same frequency, and the default state steps 1 MHz and returns to PAL B.
  // Without auto standard, every iteration after the first steps.
  int state = 0;
  for (;;) {
    if (*cancel) {
      WaitTuningThread();
      return Status::Ok;
    }
    switch (state) {
      case 0:
        standard = autoStandard ? KsStandard::PalB : search->analogStandard;
        state = autoStandard ? 1 : 2;
        break;
      case 1:
        if (autoStandard && standard == KsStandard::PalB)
          standard = e < kSecamLPrimeBelow ? KsStandard::SecamL1 : KsStandard::SecamL;
        state = 2;
        break;
      default:
        if (autoStandard) {
          standard = KsStandard::PalB;
          state = 1;
        }
        lastSearchHz_ = uint32_t(e);
        e += kSearchStepHz;
        break;
    }
    // Rounded down to 10 kHz, so 471'234'567 becomes 471'230'000.
    e = e / 10'000 * 10'000;
    if (e > UINT32_MAX) return Status::Ok;  // beyond any end a request can name
    r.frequencyHz = uint32_t(e);
    r.analogStandard = standard;
    // A failed thread start ends the search with Ok, like every exit from this loop.
    if (StartTuningThread(kFrontEndAnalogTv, r) != Status::Ok) return Status::Ok;
    delay_->Sleep(100);
    if (LockedNow() && WaitWhileBusy(100, cancel) && LockedNow()) {
      int32_t h = 0;
      {
        CChipLockGuard guard(lock_);
        afe_->ReadAfcKhz(&h);
      }
      // The AFC-corrected candidate, rounded down to 10 kHz: e = 471.23 MHz with h = -120 kHz
      // gives 471.11 MHz.
      int64_t g = (int64_t(e) + int64_t(h) * 1000) / 10'000 * 10'000;
      // Clamped to the search range; e = 471.23 MHz in a 400-500 MHz search gives 470.23-472.23
      // MHz.
      int64_t low = e >= kSearchStepHz ? std::max<int64_t>(start, int64_t(e) - kSearchStepHz) : start;
      int64_t high = std::min<int64_t>(end, int64_t(e) + kSearchStepHz);
      int64_t magnitude = h < 0 ? -int64_t(h) : h;
      if (g > low && g < high && magnitude * 1000 < kSearchStepHz) {
        if (autoStandard) {
          r.frequencyHz = uint32_t(g);
          // Detection retunes on the thread. On failure the scan continues from g with the
          // standard that detection left in r.
          if (DetectStandard(&r, cancel) == Status::Ok) {
            lastSearchHz_ = uint32_t(g);
            return Status::Ok;
          }
          e = uint32_t(g);
          standard = r.analogStandard;
        } else {
          // Without auto standard, a colour standard from the video decoder accepts the channel.
          // Board variant 3 waits longer and also accepts when a second reading differs.
          delay_->Sleep(config_.boardVariant == 3 ? 150 : 100);
          lastSearchHz_ = uint32_t(g);
          uint32_t v = 0;
          video_->GetStandard(&v);
          if (!NoColour(v)) return Status::Ok;
          if (config_.boardVariant == 3) {
            delay_->Sleep(150);
            uint32_t again = 0;
            video_->GetStandard(&again);
            if (again != v) return Status::Ok;
          }
          e = uint32_t(g);
        }
      }
    }
    // Ends once the next candidate has passed end.
    if (end < e) return Status::Ok;
  }
}

// ---------------------------------------------------------------------------
// Status, mode caps, power
// ---------------------------------------------------------------------------
DrvStatus CTda8275a::GetStatus(uint32_t which, int32_t* out) {
  if (delay_ == nullptr || afe_ == nullptr || out == nullptr) return Status::NullPointer;
  *out = 0;
  auto waitForResult = [this] {
    for (int i = 0; i < 50 && ReadAcquire(&resultPending_) != 0; ++i) delay_->Sleep(20);
  };
  switch (which) {
    case kSignalStrength:
    case kSignalLocked: {
      waitForResult();
      if (ReadAcquire(&threadRun_) != 0) {
        *out = ReadAcquire(&storedLock_);
        return Status::Ok;
      }
      DrvStatus s;
      {
        CChipLockGuard guard(lock_);
        s = afe_->GetStatus(which, out);
      }
      if (s == Status::Ok && *out != 0 && IsSecamL(analog_.analogStandard) && video_ != nullptr) {
        uint32_t v = 0;
        video_->GetStandard(&v);
        if (NoColour(v)) *out = 0;
      }
      return s;
    }
    // Does not wait for resultPending_; during a thread tune it reads storedAfc_, which stays 0
    // until the tune stores it.
    case kSignalFrequencyOffset: {
      if (ReadAcquire(&threadRun_) != 0) {
        *out = ReadAcquire(&storedAfc_);
        return Status::Ok;
      }
      CChipLockGuard guard(lock_);
      return afe_->GetStatus(which, out);
    }
    // Reports 2 when locked and 0 otherwise, from the same sources as kSignalLocked.
    case kSignalAnalogLock: {
      waitForResult();
      int32_t locked = 0;
      DrvStatus s = Status::Ok;
      if (ReadAcquire(&threadRun_) != 0) {
        locked = ReadAcquire(&storedLock_);
      } else {
        CChipLockGuard guard(lock_);
        s = afe_->GetStatus(kSignalLocked, &locked);
      }
      *out = locked ? 2 : 0;
      return s;
    }
    case kSignalSearchFrequency:
      *out = int32_t(lastSearchHz_);
      return Status::Ok;
    // Reports whether the tuning thread is busy, without taking the chip lock.
    case 256:
      *out = ReadAcquire(&busy_) != 0 ? 1 : 0;
      return Status::Ok;
    default: {
      CChipLockGuard guard(lock_);
      return afe_->GetStatus(which, out);
    }
  }
}

// Fills capabilities by kind and size. DVB-T sets only the first field, to 15. FM picks the Japan
// range when the remembered analog standard is NtscMJ. Analog TV answers three sizes with
// different contents and rejects others. Unknown kinds return Ok without writing.
DrvStatus CTda8275a::GetModeCaps(uint32_t kind, uint32_t size, TunerModeCaps* out) {
  if (out == nullptr) return Status::NullPointer;
  switch (kind) {
    case kFrontEndDvbt:
      if (size < 4 || demod_ == nullptr) return Status::BadArgument;
      out->minFrequencyHz = 15;
      return Status::Ok;
    case kFrontEndFm: {
      if (size < sizeof(TunerModeCaps) || afe_ == nullptr) return Status::BadArgument;
      bool japan = analog_.analogStandard == KsStandard::NtscMJ;
      *out = TunerModeCaps{japan ? kFmJapanMinHz : kFmMinHz,
                           japan ? kFmJapanMaxHz : kFmMaxHz,
                           50'000,
                           50,
                           0xFFFFFFFF,
                           52,
                           kTunerStrategyPll};
      return Status::Ok;
    }
    case kFrontEndAnalogTv:
      if (size == sizeof(TunerModeCaps)) {
        if (afe_ == nullptr) return Status::BadArgument;
        *out = TunerModeCaps{kTvMinHz, kTvMaxHz, 125'000, 100, kTvStandards, 20, kTunerStrategyPll};
        return Status::Ok;
      }
      if (size == 16) {
        out->minFrequencyHz = config_.modeCapsValue;
        out->maxFrequencyHz = 1;
        return Status::Ok;
      }
      if (size == 32) {
        *out = TunerModeCaps{kTvMinHz, kTvMaxHz, 125'000, 50, kTvStandards, 1'000'000, 250'000};
        return Status::Ok;
      }
      return Status::BadArgument;
    default:
      return Status::Ok;
  }
}

// State 0 initialises the sides the requester covers, and for the device requester also reloads
// and rewrites the register image. It then replays the current mode's remembered request if the
// requester covers that side. Higher states up to 3 power the covered sides down; the device
// requester also clears the published lock and sets control bits 7-6.
DrvStatus CTda8275a::SetPowerState(uint32_t state, int32_t requester) {
  if (bus_ == nullptr) return Status::NullPointer;
  // States above 3 are ignored. Otherwise a thread that will not stop leaves the chips unchanged
  // and returns 37.
  if (state > 3) return Status::Ok;
  // A tune still running on the thread ends before the chips change state.
  if (thread_ != nullptr && WaitTuningThread() != Status::Ok) return 37;
  CChipLockGuard guard(lock_);
  const bool analogSide = requester == kPowerRequesterAnalog || requester == kPowerRequesterDevice;
  const bool digitalSide = requester == kPowerRequesterDigital || requester == kPowerRequesterDevice;
  if (state == 0) {
    // WrongState remains the result when no step applied and the current mode's side is not
    // covered.
    DrvStatus last = Status::WrongState;
    if (analogSide && afe_ != nullptr) {
      last = afe_->Initialize();
      if (last != Status::Ok) return last;
    }
    if (digitalSide && demod_ != nullptr) {
      last = demod_->Initialize();
      if (last != Status::Ok) return last;
    }
    if (requester == kPowerRequesterDevice) {
      std::memcpy(regs_, kInitialImage, sizeof regs_);
      last = WriteRegisterImage();
      if (last != Status::Ok) return last;
    }
    switch (mode_) {
      case kFrontEndAtsc:
      case kFrontEndDvbt:
        if (!digitalSide) return last;
        break;
      case kFrontEndFm:
      case kFrontEndAnalogTv:
        if (!analogSide) return last;
        break;
      // -1 means nothing is tuned, so there is nothing to replay.
      case -1:
        return Status::Ok;
      default:
        return Status::WrongState;
    }
    int32_t mode = mode_;
    // Reset so the replayed tune takes its full mode-change path.
    mode_ = -1;
    switch (mode) {
      case kFrontEndAtsc:
        return TuneAtsc(atsc_);
      case kFrontEndDvbt:
        return TuneDvbt(dvbt_);
      case kFrontEndFm:
        return TuneFm(fm_);
      default:
        return TuneAnalog(analog_);
    }
  }
  DrvStatus first = Status::Ok;
  if (requester == kPowerRequesterDevice) {
    PublishLock(0);
    // A control shadow of 0x12 becomes 0xD2.
    first = WriteRegister(kControl, uint8_t((regs_[kControl] & 0x1F) | 0xC0));
  }
  if (analogSide && afe_ != nullptr) {
    DrvStatus s = afe_->CheckReady(0);
    // first keeps the earliest failure, while the later steps still run.
    if (first == Status::Ok) first = s;
  }
  if (digitalSide && demod_ != nullptr) {
    DrvStatus s = demod_->SetPower(0);
    if (first == Status::Ok) first = s;
  }
  return first;
}
