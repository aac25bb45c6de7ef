/*
 * Implements the parts of the TDA18271 tuner driver that the C1 and C2 revision drivers share. The
 * factory reads the tuner's identity byte through the I2C gate and builds one of the two revision
 * drivers. The base class keeps a shadow image of the chip's registers: methods change bytes in
 * the image, and WriteRegisters or WriteRegister then send a range of them. The public slots take
 * the chip lock and call the revision's Do* operations. Each Do* operation may, in turn, use the
 * shared analog preparation, the register access and the PLL helpers.
 */
#include "driver/frontend/tda18271.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "driver/adapters/decoder_adapters.h"
#include "driver/frontend/analog_front_end.h"
#include "driver/frontend/chip_lock.h"
#include "driver/frontend/chip_settings.h"
#include "driver/frontend/demodulator.h"
#include "driver/frontend/tda18271_c1.h"
#include "driver/frontend/tda18271_c2.h"
#include "driver/os/debug_print.h"
#include "driver/os/os_services.h"

namespace {

const DebugModuleCell kModule{"tvbridge"};

// Fixed settle time after the probe gate changes state; the module's own Gate asks the revision
// for its time instead.
constexpr uint32_t kGateSettleMs = 5;
// Only the low seven bits of the identity byte give the revision number; a revision of 4 or more
// selects the C2 driver.
constexpr uint8_t kIdentityRevisionMask = 0x7F;
constexpr uint8_t kFirstC2Revision = 4;

// Mode caps.
constexpr uint32_t kFmLowHz = 87'500'000, kFmHighHz = 108'000'000;
constexpr uint32_t kFmJapanLowHz = 76'000'000, kFmJapanHighHz = 90'000'000;
constexpr uint32_t kTvLowHz = 43'000'000, kTvHighHz = 1'000'000'000;
// Reported unchanged as the analog TV standards mask in the mode caps.
constexpr uint32_t kAnalogStandards = 0x001DF7F3;
// For the digital kinds this is the only word written, and it goes into the caps' first field.
constexpr uint32_t kDigitalCapsWord = 15;

// Analog search.
constexpr uint32_t kSearchStepHz = 1'000'000;
// A station that is still locked from the previous search makes the next search start this far
// above it.
constexpr uint32_t kSearchSkipHz = 7'000'000;
// A found station is rounded to the nearest multiple of this grid.
constexpr uint32_t kSearchGridHz = 250'000;
constexpr uint32_t kSearchSettleMs = 20;

// Lock wait of GetAnalogStatus (512).
constexpr uint32_t kLockWaitFirstMs = 100;
// At most 100 + 20 × 10 = 300 ms of sleeps before the lock wait gives up.
constexpr uint32_t kLockWaitRounds = 20;
constexpr uint32_t kLockWaitStepMs = 10;

}  // namespace

// Works from a config record, not a module, so the factory can use it before any driver exists. A
// missing gate object gives WrongState, and any mode without a gate returns Ok without sleeping.
// The sleep happens even when the gate call failed, and that call's status is what is returned.
DrvStatus OpenTda18271ProbeGate(const Tda18271Config& config, COsDelay* delay, uint32_t open) {
  DrvStatus s = Status::Ok;
  switch (config.gateMode) {
    case kTda18271GateAnalogFrontEnd:
      if (config.analogFrontEnd == nullptr) return Status::WrongState;
      s = config.analogFrontEnd->SetI2cGate(open);
      break;
    case kTda18271GateDemodulator:
      if (config.demodulator == nullptr) return Status::WrongState;
      s = config.demodulator->SetI2cGate(open);
      break;
    default:
      return Status::Ok;
  }
  if (delay != nullptr) delay->Sleep(kGateSettleMs);
  return s;
}

// Returns nullptr when a required pointer is null, when no delay object can be made, or when a
// gate or the identity read fails.
ITunerModule* CreateTda18271Module(const TunerDescriptor* descriptor, const Tda18271Config* config,
                                   II2cBus* i2c, IGpio* gpio, CAudioDecoderAdapter* audio,
                                   CVideoDecoderAdapter* video, COsServices* os, COsRegistry* registry,
                                   uint8_t fmInputFlag) {
  if (descriptor == nullptr || config == nullptr || i2c == nullptr || os == nullptr) return nullptr;
  const uint8_t address = descriptor->tunerAddress;
  // The revision drivers get the address of this local copy; the shared constructor copies it
  // again into config_.
  Tda18271Config copy = *config;
  // This delay object serves only the probe and is deleted on every path below.
  COsDelay* delay = os->CreateDelay();
  if (delay == nullptr) return nullptr;

  ITunerModule* tuner = nullptr;
  uint8_t identity = 0;
  DrvStatus read = Status::Ok;
  // If opening fails nothing is read. If closing fails, no tuner is built even after a good read.
  if (OpenTda18271ProbeGate(copy, delay, 1) == Status::Ok) {
    // No sub-address is written, so the chip answers with its first register, the identity.
    read = i2c->WriteRead(address, nullptr, 0, &identity, 1);
    if (OpenTda18271ProbeGate(copy, delay, 0) == Status::Ok) {
      // A failed read leaves no revision to go by: no tuner rather than a
      // guess from an empty buffer.
      if (read != Status::Ok) {
        DebugPrint(&kModule, DBG_ERROR, "Error: TDA18271 identity read failed (%u)", read);
      } else {
        uint32_t forceC1 = 0;
        if (registry != nullptr) ReadChipSetting(registry, "Force C1 code", &forceC1, 0, false);
        // Example: identity 0x84 masks to 4, giving C2; 0x83 masks to 3, giving C1. A nonzero
        // "Force C1 code" overrides either.
        if ((identity & kIdentityRevisionMask) < kFirstC2Revision || forceC1 != 0) {
          tuner =
              new CTda18271C1Module(descriptor, &copy, i2c, gpio, audio, video, os, registry, fmInputFlag);
        } else {
          tuner =
              new CTda18271C2Module(descriptor, &copy, i2c, gpio, audio, video, os, registry, fmInputFlag);
        }
      }
    }
  }
  delete delay;
  return tuner;
}

// When config is null, config_ keeps its zero initialiser. When descriptor is null, both addresses
// stay 0.
CTda18271Module::CTda18271Module(const TunerDescriptor* descriptor, const Tda18271Config* config,
                                 II2cBus* i2c, IGpio* gpio, CAudioDecoderAdapter* audio,
                                 CVideoDecoderAdapter* video, COsServices* os, COsRegistry* registry,
                                 uint8_t fmInputFlag)
    : i2c_(i2c), gpio_(gpio), audio_(audio), video_(video), os_(os), registry_(registry) {
  if (config != nullptr) config_ = *config;
  fmInputFlag_ = fmInputFlag;
  // Overwrites the caller's value: a flag of 1 gives 0, and any other flag gives 1.
  config_.fmOnMainInput = fmInputFlag != 1 ? 1 : 0;
  if (descriptor != nullptr) {
    address_ = descriptor->tunerAddress;
    secondAddress_ = descriptor->secondAddress;
  }
  // Gives RepeatTune a frequency for FM before any FM tune has been kept.
  fm_ = AnalogTuneRequest{89'400'000, 0, 0, 0};
}

// The module owns its chip lock and delay object and deletes both.
CTda18271Module::~CTda18271Module() {
  delete chipLock_;
  chipLock_ = nullptr;
  delete delay_;
  delay_ = nullptr;
}

// ---------------------------------------------------------------------------
// Register access
// ---------------------------------------------------------------------------
DrvStatus CTda18271Module::Gate(bool open) {
  // Same dispatch as the probe gate, but from config_ and with the revision's sleep, which is
  // skipped when it is 0 or no delay object exists.
  DrvStatus s = Status::Ok;
  switch (config_.gateMode) {
    case kTda18271GateAnalogFrontEnd:
      if (config_.analogFrontEnd == nullptr) return Status::WrongState;
      s = config_.analogFrontEnd->SetI2cGate(open ? 1 : 0);
      break;
    case kTda18271GateDemodulator:
      if (config_.demodulator == nullptr) return Status::WrongState;
      s = config_.demodulator->SetI2cGate(open ? 1 : 0);
      break;
    default:
      return Status::Ok;
  }
  if (GateSleepMs() != 0 && delay_ != nullptr) delay_->Sleep(GateSleepMs());
  return s;
}

// Sends image_[start .. start+count) preceded by start as the sub-address. Example: start 5, count
// 1 sends {5, image_[5]}, two bytes. Start 38 with count 2 reaches 40 and is refused. Count 0
// sends the sub-address alone.
DrvStatus CTda18271Module::WriteRegisters(uint32_t start, uint32_t count) {
  if (i2c_ == nullptr) return Status::NullPointer;
  // Counted in 64 bits: a range that would wrap is refused, not written.
  if (uint64_t(start) + count >= kRegisterCount + 1) return Status::BadArgument;
  // On revisions with the rule, EP1 bit 6 follows firstProgramming_ on every write, even one that
  // does not send EP1.
  if (FirstProgrammingRule()) {
    image_[kEp1] =
        uint8_t((image_[kEp1] & ~kEp1FirstProgram) | (firstProgramming_ != 0 ? kEp1FirstProgram : 0));
  }
  uint8_t buffer[kRegisterCount + 1];
  buffer[0] = uint8_t(start);
  std::memcpy(buffer + 1, image_ + start, count);
  // A failed open returns before writing; the close is tried whatever the write returned.
  if (DrvStatus s = Gate(true); s != Status::Ok) return s;
  DrvStatus written = i2c_->Write(address_, buffer, count + 1);
  DrvStatus closed = Gate(false);
  return written > 8 ? written : closed;
}

// Reads from register 0 with no sub-address. out must hold all 39 bytes, and the image is not
// touched.
DrvStatus CTda18271Module::ReadAll(uint8_t* out) {
  if (i2c_ == nullptr) return Status::NullPointer;
  if (DrvStatus s = Gate(true); s != Status::Ok) return s;
  DrvStatus read = i2c_->WriteRead(address_, nullptr, 0, out, kRegisterCount);
  DrvStatus closed = Gate(false);
  // A read error takes precedence over a close error.
  return read != Status::Ok ? read : closed;
}

// The image changes only after a good read, so a failed read leaves the whole image as it was.
DrvStatus CTda18271Module::ReadShort() {
  if (i2c_ == nullptr) return Status::NullPointer;
  uint8_t buffer[kShortRead];
  if (DrvStatus s = Gate(true); s != Status::Ok) return s;
  DrvStatus read = i2c_->WriteRead(address_, nullptr, 0, buffer, kShortRead);
  DrvStatus closed = Gate(false);
  if (read != Status::Ok) return read;
  std::memcpy(image_, buffer, kShortRead);
  return closed;
}

// Reads all registers but copies only reg. A reg of 39 or more changes nothing and still returns
// Ok after the read.
DrvStatus CTda18271Module::RefreshRegister(uint32_t reg) {
  uint8_t buffer[kRegisterCount];
  if (DrvStatus s = ReadAll(buffer); s != Status::Ok) return s;
  if (reg < kRegisterCount) image_[reg] = buffer[reg];
  return Status::Ok;
}

DrvStatus CTda18271Module::FreezeAgc() {
  image_[kEb12] |= kEb12AgcFreeze;
  return WriteRegister(kEb12);
}

// Changes only the image; the caller writes it. N is split with MD1 bit 7 kept, so n = 0x123456
// gives MD1 low bits 0x12, MD2 0x34 and MD3 0x56. The revision may transform the map's
// post-divider byte.
void CTda18271Module::ProgramMainPll(uint32_t loHz) {
  const tda18271::PllRow& row = MainPllMap().Lookup(loHz);
  uint32_t n = tda18271::PllWord(row.divider, loHz);
  image_[kMpd] = MainPostDivider(row.postDivider);
  image_[kMd1] = uint8_t((image_[kMd1] & 0x80) | ((n >> 16) & 0x7F));
  image_[kMd2] = uint8_t(n >> 8);
  image_[kMd3] = uint8_t(n);
}

// Same split as the main PLL, except the map's post-divider byte is stored unchanged.
void CTda18271Module::ProgramCalibrationPll(uint32_t loHz) {
  const tda18271::PllRow& row = CalibrationPllMap().Lookup(loHz);
  uint32_t n = tda18271::PllWord(row.divider, loHz);
  image_[kCpd] = row.postDivider;
  image_[kCd1] = uint8_t((image_[kCd1] & 0x80) | ((n >> 16) & 0x7F));
  image_[kCd2] = uint8_t(n >> 8);
  image_[kCd3] = uint8_t(n);
}

// ---------------------------------------------------------------------------
// Settings and standards
// ---------------------------------------------------------------------------
void CTda18271Module::ReadIfSettings() {
  // Without a registry the member initialisers stay in force. Each value read falls back to the
  // same default the member has.
  if (registry_ == nullptr) return;
  ReadChipSetting(registry_, "TDA18271_IF_FREQ", &atscIf_, 4'050'000, false);
  ReadChipSetting(registry_, "TDA18271_ATSC_STD", &atscStd_, 16, false);
  ReadChipSetting(registry_, "TDA18271_IF_FREQ_QAM", &qamIf_, 3'610'000, false);
  ReadChipSetting(registry_, "TDA18271_QAM_STD", &qamStd_, 16, false);
  uint32_t ifTop = 7, rfTop = 3;
  ReadChipSetting(registry_, "IFAGC_TOP", &ifTop, 7, false);
  ReadChipSetting(registry_, "RFAGC_TOP", &rfTop, 3, false);
  // Clamped to four and three bits. Example: IF 20 and RF 9 become 15 and 7, so agcTop_ = 0x7F;
  // the defaults 7 and 3 give 0x37.
  if (ifTop > 15) ifTop = 15;
  if (rfTop > 7) rfTop = 7;
  agcTop_ = uint8_t(ifTop | (rfTop << 4));
  // Indexes 0, 1 and 2 are the 6, 7 and 8 MHz bandwidths.
  ReadChipSetting(registry_, "TDA18271_DVBT_IF_FREQ_6M", &dvbtIf_[0], kDefaultIf6, false);
  ReadChipSetting(registry_, "TDA18271_DVBT_IF_FREQ_7M", &dvbtIf_[1], kDefaultIf7, false);
  ReadChipSetting(registry_, "TDA18271_DVBT_IF_FREQ_8M", &dvbtIf_[2], kDefaultIf8, false);
  ReadChipSetting(registry_, "TDA18271_DVBT_6M_STD", &dvbtStd_[0], 24, false);
  ReadChipSetting(registry_, "TDA18271_DVBT_7M_STD", &dvbtStd_[1], 25, false);
  ReadChipSetting(registry_, "TDA18271_DVBT_8M_STD", &dvbtStd_[2], 26, false);
}

// With country 61, G becomes B at any frequency. Otherwise B and G are chosen by frequency: 500
// MHz with PalB gives PalG, and 200 MHz with PalG gives PalB. Other standards pass through.
uint32_t CTda18271Module::CorrectAnalogStandard(uint32_t frequencyHz, uint32_t country, uint32_t ksStandard) {
  if (country == 61) return ksStandard == KsStandard::PalG ? KsStandard::PalB : ksStandard;
  if (frequencyHz > 469'999'999 && ksStandard == KsStandard::PalB) return KsStandard::PalG;
  if (frequencyHz <= 469'999'999 && ksStandard == KsStandard::PalG) return KsStandard::PalB;
  return ksStandard;
}

// Any standard not listed here, PalB among them, falls to kStdAnalogB.
int32_t CTda18271Module::AnalogStandardCode(uint32_t ksStandard) {
  constexpr uint32_t kNtsc443 = 0x4;
  switch (ksStandard) {
    case KsStandard::NtscM:
    case KsStandard::NtscMJ:
    case kNtsc443:
    case KsStandard::PalM:
    case KsStandard::PalN:
    case KsStandard::PalNCombo:
      return kStdAnalogMn;
    case KsStandard::PalD:
    case KsStandard::SecamD:
    case KsStandard::SecamK:
    case KsStandard::SecamK1:
      return kStdAnalogDk;
    case KsStandard::PalG:
    case KsStandard::PalH:
    case KsStandard::SecamH:
      return kStdAnalogGh;
    case KsStandard::PalI:
      return kStdAnalogI;
    case KsStandard::SecamL:
      return kStdAnalogL;
    case KsStandard::SecamL1:
      return kStdAnalogLPrime;
    default:
      return kStdAnalogB;
  }
}

// ---------------------------------------------------------------------------
// Public slots
// ---------------------------------------------------------------------------
DrvStatus CTda18271Module::Tune(const void* request, uint32_t size, uint32_t kind) {
  // BeforeTune runs before the lock is taken. A request larger than its struct is accepted, and an
  // unknown kind returns Ok without tuning.
  if (i2c_ == nullptr || delay_ == nullptr || request == nullptr) return Status::NullPointer;
  if (DrvStatus s = BeforeTune(); s != Status::Ok) return s;
  CChipLockGuard guard(chipLock_);
  switch (kind) {
    case kFrontEndAtsc:
      if (size < sizeof(AtscTuneRequest)) return Status::BadArgument;
      return DoTuneAtsc(static_cast<const AtscTuneRequest*>(request));
    case kFrontEndDvbt:
      if (size < sizeof(DvbtTuneRequest)) return Status::BadArgument;
      // The caller's tuning state, written in place by an offset search.
      return DoTuneDvbt(static_cast<DvbtTuneRequest*>(const_cast<void*>(request)));
    case kFrontEndDvbc: {
      if (size < sizeof(DvbcTuneRequest)) return Status::BadArgument;
      const auto* r = static_cast<const DvbcTuneRequest*>(request);
      // DVB-C needs only the frequency and modulation.
      return DoTuneDvbc(r->frequencyHz, r->modulation);
    }
    case kFrontEndFm:
    case kFrontEndAnalogTv: {
      if (size < sizeof(AnalogTuneRequest)) return Status::BadArgument;
      const auto* r = static_cast<const AnalogTuneRequest*>(request);
      return kind == kFrontEndFm ? DoTuneFm(r) : DoTuneAnalogTv(r);
    }
    default:
      return Status::Ok;
  }
}

// Unlike Tune, these slots neither run BeforeTune nor check their pointers.
DrvStatus CTda18271Module::TuneAnalogTv(const AnalogTuneRequest* request) {
  CChipLockGuard guard(chipLock_);
  return DoTuneAnalogTv(request);
}

DrvStatus CTda18271Module::TuneFm(const AnalogTuneRequest* request) {
  CChipLockGuard guard(chipLock_);
  return DoTuneFm(request);
}

DrvStatus CTda18271Module::TuneDvbt(DvbtTuneRequest* request) {
  CChipLockGuard guard(chipLock_);
  return DoTuneDvbt(request);
}

DrvStatus CTda18271Module::TuneAtsc(const AtscTuneRequest* request) {
  CChipLockGuard guard(chipLock_);
  return DoTuneAtsc(request);
}

DrvStatus CTda18271Module::SetPowerState(uint32_t state, int32_t requester) {
  // The analog side going down takes its fine tuning with it: the worker
  // would otherwise go on driving the analog front end and the decoder after
  // they are powered down.
  if (state != 0 && (requester == kPowerRequesterDevice || requester == kPowerRequesterAnalog)) {
    // A state of 0, or any other requester, goes straight to the locked power change.
    if (DrvStatus s = BeforeTune(); s != Status::Ok) return s;
  }
  CChipLockGuard guard(chipLock_);
  return DoSetPowerState(state, requester);
}

DrvStatus CTda18271Module::RepeatTune(int32_t kind) {
  // Cleared first, so the repeated tune proceeds as though coming from no previous kind;
  // PrepareAnalog, for one, then restarts the analog front end.
  kind_ = -1;
  switch (kind) {
    case -1:
      return Status::Ok;
    case kFrontEndAtsc: {
      // Each tune gets a local copy, so any in-place change lands on the copy, not on the kept
      // request.
      AtscTuneRequest r = atsc_;
      return DoTuneAtsc(&r);
    }
    case kFrontEndDvbt: {
      DvbtTuneRequest r = dvbt_;
      return DoTuneDvbt(&r);
    }
    case kFrontEndDvbc:
      // DVB-C shares the kept ATSC record.
      return DoTuneDvbc(atsc_.frequencyHz, atsc_.modulation);
    case kFrontEndFm: {
      AnalogTuneRequest r = fm_;
      return DoTuneFm(&r);
    }
    case kFrontEndAnalogTv: {
      AnalogTuneRequest r = analog_;
      return DoTuneAnalogTv(&r);
    }
    default:
      return Status::WrongState;
  }
}

// FM and analog TV need the exact struct size and an analog front end. Unknown kinds return Ok and
// leave out untouched.
DrvStatus CTda18271Module::GetModeCaps(uint32_t kind, uint32_t size, TunerModeCaps* out) {
  if (out == nullptr) return Status::NullPointer;
  switch (kind) {
    case kFrontEndFm:
      if (size != sizeof(TunerModeCaps) || config_.analogFrontEnd == nullptr) return Status::BadArgument;
      // The FM band follows the kept analog standard, so it depends on the last analog tune.
      if (analog_.analogStandard == KsStandard::NtscMJ) {
        out->minFrequencyHz = kFmJapanLowHz;
        out->maxFrequencyHz = kFmJapanHighHz;
      } else {
        out->minFrequencyHz = kFmLowHz;
        out->maxFrequencyHz = kFmHighHz;
      }
      out->granularityHz = 50'000;
      out->settlingTimeMs = 250;
      out->analogStandards = 0xFFFFFFFF;
      out->strategy = kTunerStrategyPll;
      return Status::Ok;
    case kFrontEndAnalogTv:
      if (size != sizeof(TunerModeCaps) || config_.analogFrontEnd == nullptr) return Status::BadArgument;
      out->minFrequencyHz = kTvLowHz;
      out->maxFrequencyHz = kTvHighHz;
      out->granularityHz = 125'000;
      out->settlingTimeMs = 250;
      out->analogStandards = kAnalogStandards;
      out->strategy = kTunerStrategyDriverTunes;
      return Status::Ok;
    case kFrontEndAtsc:
    case kFrontEndDvbc:
      if (size < sizeof(uint32_t)) return Status::BadArgument;
      out->minFrequencyHz = kDigitalCapsWord;
      return Status::Ok;
    case kFrontEndDvbt:
      if (size < sizeof(uint32_t) || config_.demodulator == nullptr) return Status::BadArgument;
      out->minFrequencyHz = kDigitalCapsWord;
      return Status::Ok;
    default:
      return Status::Ok;
  }
}

DrvStatus CTda18271Module::GetDemodInfo(uint32_t id, void* out, uint32_t size) {
  if (out == nullptr) return Status::NullPointer;
  switch (id) {
    case kDemodInfoModulation:
    case kDemodInfoHighPriorityCodeRate:
    case kDemodInfoLowPriorityCodeRate:
    case kDemodInfoGuardInterval:
    case kDemodInfoTransmissionMode: {
      if (config_.demodulator == nullptr) return Status::NotSupported;
      // The caller's buffer must hold the u32 answer.
      if (size < sizeof(uint32_t)) return Status::BadArgument;
      uint32_t value = 0;
      // The caller's current word goes in as input, and the demodulator's answer is copied back
      // even when the call fails. memcpy serves buffers of any alignment.
      std::memcpy(&value, out, sizeof value);
      DrvStatus s = config_.demodulator->GetDemodInfo(id, &value);
      std::memcpy(out, &value, sizeof value);
      return s;
    }
    default:
      return Status::NotSupported;
  }
}

DrvStatus CTda18271Module::GetDemodSignal(uint32_t atsc, uint32_t which, int32_t* out) {
  if (config_.demodulator == nullptr || out == nullptr) return Status::NullPointer;
  // The same in-and-out word passes through an unsigned value.
  uint32_t value = uint32_t(*out);
  DrvStatus s = config_.demodulator->GetSignal(atsc, which, &value);
  *out = int32_t(value);
  return s;
}

DrvStatus CTda18271Module::AnalogFrontEndQuery(uint32_t a, const uint32_t* b, void* c) {
  if (delay_ == nullptr || config_.analogFrontEnd == nullptr || b == nullptr) return Status::NullPointer;
  // b is dereferenced, so it must point at a word.
  return config_.analogFrontEnd->Unsupported26(a, *b, c);
}

DrvStatus CTda18271Module::GetAnalogStatus(uint32_t which, int32_t* out) {
  CChipLockGuard guard(chipLock_);
  return DoGetAnalogStatus(which, out);
}

DrvStatus CTda18271Module::DoGetAnalogStatus(uint32_t which, int32_t* out) {
  IAnalogFrontEnd* afe = config_.analogFrontEnd;
  if (delay_ == nullptr || afe == nullptr || out == nullptr) return Status::NullPointer;
  switch (which) {
    case kSignalAnalogLock: {
      int32_t locked = 0;
      DrvStatus s = afe->GetStatus(kSignalLocked, &locked);
      *out = locked != 0 ? 2 : 0;
      return s;
    }
    case kSignalSearchFrequency:
      *out = int32_t(foundHz_);
      return Status::Ok;
    case kSignalAnalogLockAfterTune: {
      delay_->Sleep(kLockWaitFirstMs);
      // Both counts track consecutive rounds, and one miss resets a count. Example: full, full,
      // none, full, full, full reports a lock in round six, about 160 ms in. The statuses of the
      // two reads are ignored.
      uint32_t fullLocks = 0, afcZeros = 0;
      for (uint32_t round = 0; round < kLockWaitRounds; ++round) {
        delay_->Sleep(kLockWaitStepMs);
        uint32_t full = 0, locked = 0;
        // Starts each round at 1, so only a reported 0 counts as an AFC zero.
        int32_t afc = 1;
        afe->GetFullLock(&full);
        afe->GetAfcAndLock(&afc, &locked);
        fullLocks = full ? fullLocks + 1 : 0;
        afcZeros = afc == 0 ? afcZeros + 1 : 0;
        if (fullLocks >= 3 || afcZeros >= 5) {
          *out = 1;
          return Status::Ok;
        }
      }
      *out = 0;
      return Status::Ok;
    }
    default:
      return afe->GetStatus(which, out);
  }
}

// The refresh brings the image up to the chip; when it fails the image is
// kept and the EP3 write says whether the chip answers.
DrvStatus CTda18271Module::EnterStandby() {
  CChipLockGuard guard(chipLock_);
  ReadLowRegisters();
  // All three standby bits are set together; LeaveStandby clears the same three.
  image_[kEp3] |= kEp3Standby;
  return WriteRegister(kEp3);
}

DrvStatus CTda18271Module::LeaveStandby() {
  CChipLockGuard guard(chipLock_);
  ReadLowRegisters();
  image_[kEp3] &= uint8_t(~kEp3Standby);
  return WriteRegister(kEp3);
}

// Only the 6 MHz entry is set, and GetDvbtIfFrequency reads back the same entry.
DrvStatus CTda18271Module::SetDvbtIfFrequency(uint32_t hz) {
  dvbtIf_[0] = hz;
  return Status::Ok;
}

DrvStatus CTda18271Module::GetDvbtIfFrequency(uint32_t* hz) {
  if (hz == nullptr) return Status::NullPointer;
  *hz = dvbtIf_[0];
  return Status::Ok;
}

// ---------------------------------------------------------------------------
// Analog search
// ---------------------------------------------------------------------------
DrvStatus CTda18271Module::PrepareAnalog(const AnalogTuneRequest& request, bool country61Rule) {
  // afe is used without a check, so config_.analogFrontEnd must be set. The leave-digital steps
  // run whenever the last kind was not analog TV, including after RepeatTune cleared it.
  IAnalogFrontEnd* afe = config_.analogFrontEnd;
  if (kind_ != kFrontEndAnalogTv) {
    if (config_.demodulator != nullptr) config_.demodulator->EnableOutput(0);
    afe->SetAgcMode(1);
    afe->Restart(kFrontEndAnalogTv);
  }
  if (audio_ != nullptr) audio_->SetMute(1, 64);
  // The mute is given time to take effect before the picture is blanked.
  delay_->Sleep(20);
  if (video_ != nullptr) {
    if (blankVideo_ != 0) video_->Blank(1, 64);
    uint32_t on = 1;
    video_->GetRegisterBlock(1, 10, &on);
  }
  // Without the country rule, country 0 is passed, so the B/G frequency split always applies.
  uint32_t standard =
      country61Rule ? CorrectAnalogStandard(request.frequencyHz, request.countryCode, request.analogStandard)
                    : CorrectAnalogStandard(request.frequencyHz, 0, request.analogStandard);
  afe->SetStandard(standard);
  // Read after the front end's standard is set, so it matches that standard.
  afe->GetIfFrequency(&afeIfHz_);
  // Both failure paths restore sound and picture. EndAnalog unblanks even when blanking was off.
  if (DrvStatus s = SetStandard(AnalogStandardCode(standard)); s != Status::Ok) {
    EndAnalog();
    return s;
  }
  if (afe->SelectTvPath() != Status::Ok) {
    EndAnalog();
    return Status::NotReady;
  }
  return Status::Ok;
}

void CTda18271Module::EndAnalog() {
  if (video_ != nullptr) video_->Blank(0, 64);
  if (audio_ != nullptr) audio_->SetMute(0, 64);
}

// Returns the settle sleep's status once programming has succeeded.
DrvStatus CTda18271Module::ProgramSearchStep(uint32_t hz) {
  if (DrvStatus s = ProgramChannel(hz); s != Status::Ok) return s;
  return delay_->Sleep(kSearchSettleMs);
}

// out is both the result and the cancel flag: a nonzero value stops the search before the next
// step.
DrvStatus CTda18271Module::SearchAnalog(const AnalogSearchRequest* request, uint32_t size, uint32_t kind,
                                        int32_t* out) {
  if (os_ == nullptr || i2c_ == nullptr || delay_ == nullptr || request == nullptr || out == nullptr)
    return Status::NotInitialised;
  if (kind != kFrontEndAnalogTv || size != sizeof(AnalogSearchRequest)) return Status::BadArgument;
  CChipLockGuard guard(chipLock_);
  IAnalogFrontEnd* afe = config_.analogFrontEnd;
  // The steps are counted in 64 bits: an end near 2^32 Hz must end the
  // search, not wrap it back to the bottom of the band.
  uint64_t s = request->startHz;
  const uint64_t e = request->endHz;
  // Equal start and end means a plain tune at that frequency. Its failure is reported as
  // PoweringDown.
  if (s == e) {
    // The caller's word doubles as the search's cancel flag.
    if (*out != 0) return Status::Ok;
    AnalogTuneRequest r{request->startHz, 0, request->analogStandard, 0};
    if (DoTuneAnalogTv(&r) != Status::Ok) return Status::PoweringDown;
    foundHz_ = request->startHz;
    searchKind_ = kFrontEndAnalogTv;
    return Status::Ok;
  }
  if (afe == nullptr) return Status::NullPointer;
  // A station found by the previous search just below the start is not
  // found again.
  int32_t locked = 0;
  // Example: a station found at 100 MHz and still locked makes a search from 100.5 MHz start at
  // 107 MHz.
  if (searchKind_ == kFrontEndAnalogTv && foundHz_ < s && s - foundHz_ <= 1'000'000 &&
      DoGetAnalogStatus(kSignalLocked, &locked) == Status::Ok && locked != 0) {
    s = uint64_t(foundHz_) + kSearchSkipHz;
  }
  searchKind_ = kFrontEndAnalogTv;
  // The skip can pass the end. Unless the search was cancelled, the search frequency then reads as
  // the end of the range.
  if (s > e) {
    if (*out == 0) foundHz_ = request->endHz;
    return Status::Ok;
  }
  // Each step is programmed and read; the station found is then tuned
  // properly, fine tuning included.
  AnalogTuneRequest r{uint32_t(s), 0, request->analogStandard, 0};
  if (DrvStatus status = PrepareAnalog(r, true); status != Status::Ok) return status;
  kind_ = kFrontEndAnalogTv;
  // The IF level goes into EP4 bits 4-2 and is written once before stepping; that write's status
  // is ignored.
  ifLevel_ = levelAnalog_;
  SetIfLevelBits();
  WriteRegister(kEp4);
  for (; s <= e && *out == 0; s += kSearchStepHz) {
    if (DrvStatus status = ProgramSearchStep(uint32_t(s)); status != Status::Ok) {
      EndAnalog();
      return status;
    }
    int32_t lock = 0;
    DoGetAnalogStatus(kSignalLocked, &lock);
    if (lock != 0) {
      int32_t khz = 0;
      afe->ReadAfcKhz(&khz);
      // Half a grid step rounds to the nearest grid point. Example: step 183 MHz and AFC -130 kHz
      // give 182,995,000, which truncates to 182,750,000. The clamp keeps a negative sum at 0.
      int64_t hz = int64_t(khz) * 1000 + int64_t(s) + kSearchGridHz / 2;
      hz = std::clamp<int64_t>(hz / kSearchGridHz * kSearchGridHz, 0, UINT32_MAX);
      foundHz_ = uint32_t(hz);
      r.frequencyHz = foundHz_;
      // foundHz_ keeps the found frequency even if this final tune fails, and that tune's status
      // is returned.
      return DoTuneAnalogTv(&r);
    }
  }
  // No station in range: sound and picture are restored, foundHz_ is left as it was, and Ok is
  // returned.
  EndAnalog();
  return Status::Ok;
}
