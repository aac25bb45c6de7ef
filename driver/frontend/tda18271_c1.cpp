/*
 * Drives a TDA18271 C1 tuner through image_, an in-memory copy of its registers: each step edits
 * bytes of the copy and writes one register or a run of them over I2C. The constructor reads
 * registry settings and runs DoInitialize, which loads and calibrates the chip only when EP1 does
 * not show it as calibrated, then wakes it and selects analog B. Every tune picks a standard with
 * SetStandard (EP3 bits, IF and bandwidth), sets the IF level, and calls SetRfFrequency, which
 * runs a calibration sequence and ends with the main PLL at RF plus IF. Analog TV tunes are fenced
 * against the timer callback through analogInProgress_ and callbackRunning_.
 */
#include "driver/frontend/tda18271_c1.h"

#include <cstring>
#include <iterator>

#include "driver/adapters/decoder_adapters.h"
#include "driver/frontend/analog_front_end.h"
#include "driver/frontend/chip_lock.h"
#include "driver/frontend/chip_settings.h"
#include "driver/frontend/demodulator.h"
#include "driver/os/debug_print.h"

namespace {

const DebugModuleCell kModule{"tvbridge"};

// Register writes and reads count as failed from status 9 upward; smaller non-zero values are let
// through.
constexpr uint32_t kWriteFailure = 9;
constexpr uint32_t kBlankKind = 64;
constexpr uint32_t kDecoderBlockVbi = 10;
constexpr uint32_t kDemodPropertyModulation = 5;
constexpr uint32_t kModulation8vsb = 23, kModulationQam64 = 3, kModulationQam256 = 11;
// In FineTune, a locked level above 127 counts as a bad lock and shrinks the AFC step, while a
// level of 6 to 127 ends the search.
constexpr uint32_t kLockedLevelLimit = 127, kLevelDone = 5;
constexpr uint32_t kMaxAfcStep = 32;
constexpr uint32_t kMaxIfLevel = 7;
constexpr uint32_t kFmIfLevel = 2;
constexpr uint32_t kDigitalIfLevelBits = 1;
// A round locks after 3 lock readings in a row out of at most 20, taken 10 ms apart, so an
// unlocked round costs about 200 ms.
constexpr uint32_t kLockReadings = 20, kLocksInARow = 3, kLockSleepMs = 10;
constexpr uint32_t kLevelReadings = 10, kLevelSleepMs = 10;
// Indexed by the demodulator's offset code: odd codes move up and even non-zero codes move down,
// by one, two or three steps of about 166 kHz.
constexpr int32_t kOffsetsHz[] = {0, 166'000, -166'000, 333'000, -333'000, 500'000, -500'000};

// The register image the C1 initialisation loads.
constexpr uint8_t kC1Image[CTda18271Module::kRegisterCount] = {
    0x83, 0x08, 0x80, 0xC6, 0xDF, 0x16, 0x60, 0x80, 0x80, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0xFF, 0x01, 0x84, 0x41, 0x01, 0x84, 0x40, 0x07, 0x00, 0x00,
    0x96, 0x0F, 0xC1, 0x00, 0x8F, 0x00, 0x00, 0x00, 0x00, 0x20, 0x33, 0x48, 0xB0};

// For each band, the first six values are written before the EP1 trigger and the four b values
// after it.
struct IrBand {
  uint8_t ep5, cpd, cd1, mpd, md1, md2;
  uint8_t ep5b, cpdb, cd1b, cd2b;
};
constexpr IrBand kIrBands[3] = {{0x81, 0xCC, 0x6C, 0xCD, 0x77, 0x08, 0x85, 0xCB, 0x66, 0x70},
                                {0x82, 0xA8, 0x66, 0xA9, 0x73, 0x1A, 0x86, 0xA8, 0x66, 0xA0},
                                {0x83, 0x98, 0x65, 0x99, 0x71, 0xCD, 0x87, 0x98, 0x65, 0x50}};

// Returns the status from the enclosing function when it is 9 or more; otherwise execution
// continues.
#define TDA_TRY(expr)                                   \
  do {                                                  \
    DrvStatus tdaStatus_ = (expr);                      \
    if (tdaStatus_ >= kWriteFailure) return tdaStatus_; \
  } while (0)

}  // namespace

CTda18271C1Module::CTda18271C1Module(const TunerDescriptor* descriptor, const Tda18271Config* config,
                                     II2cBus* i2c, IGpio* gpio, CAudioDecoderAdapter* audio,
                                     CVideoDecoderAdapter* video, COsServices* os, COsRegistry* registry,
                                     uint8_t fmInputFlag)
    : CTda18271Module(descriptor, config, i2c, gpio, audio, video, os, registry, fmInputFlag) {
  // An early return here skips the settings and initialisation, and constructed_ keeps whatever
  // value it had before.
  if (i2c_ == nullptr || os_ == nullptr || registry_ == nullptr) return;
  RefreshRegister(kId);
  delay_ = os_->CreateDelay();
  if (delay_ == nullptr) return;
  chipLock_ = new CChipLock(os_);
  if (chipLock_ == nullptr || !chipLock_->Valid()) return;
  ReadChipSetting(registry_, "EnableAutoOffset", &autoOffset_, 0, false);
  ReadChipSetting(registry_, "TDA18271_BlankVideo", &blankVideo_, 1, true);
  ReadChipSetting(registry_, "TDA18271_IFVoltageDevider", &ifVoltageDivider_, 0, true);
  ReadChipSetting(registry_, "TDA18271_DigitalIFLevel", &levelDvbt_, 4, false);
  ReadChipSetting(registry_, "TDA18271_AnalogIFLevel", &levelAnalog_, 2, false);
  // The IF level is stored in three EP4 bits (masked with 7 in SetStandard), so a value above 7
  // falls back to the default 2 instead of being truncated.
  if (levelAnalog_ > kMaxIfLevel) levelAnalog_ = 2;
  // Read before the initialisation, so a failed one never leaves IF 0.
  ReadIfSettings();
  // DoInitialize is called directly, without the chip lock that Initialize takes.
  if (DrvStatus s = DoInitialize(); s != Status::Ok) {
    DebugPrint(&kModule, DBG_ERROR, "Error: TDA18271 C1 initialisation failed (%u)", s);
    constructed_ = s;
    return;
  }
  constructed_ = Status::Ok;
}

CTda18271C1Module::~CTda18271C1Module() {
  // The timer first: its destructor waits for a callback still running.
  delete timer_;
  timer_ = nullptr;
}

// Returns at once while an analog tune is marked in progress; otherwise it reads the VBI register
// block from the video decoder.
void CTda18271C1Module::OnTimer() {
  if (ReadAcquire(&analogInProgress_) != 0) return;
  // Marked running before looking again, with a full barrier: a tune that
  // starts now either sees the callback running or is seen here.
  InterlockedExchange(&callbackRunning_, 1);
  if (ReadAcquire(&analogInProgress_) == 0 && video_ != nullptr) {
    uint32_t off = 0;
    video_->GetRegisterBlock(1, kDecoderBlockVbi, &off);
  }
  InterlockedExchange(&callbackRunning_, 0);
}

// Any earlier timer is deleted first. If Start does not return 1, the new timer is deleted too and
// timer_ is left null, so the destructor and the next call see no timer.
void CTda18271C1Module::ArmAnalogTimer() {
  delete timer_;
  timer_ = os_->CreateTimer();
  if (timer_ != nullptr && timer_->Start(kAnalogTimerMs, 0, this) != 1) {
    delete timer_;
    timer_ = nullptr;
  }
}

// All registers are read into a scratch buffer, but only the first kShortRead bytes are copied
// into image_, and only on success, so the rest of the image keeps the values last written.
DrvStatus CTda18271C1Module::ReadLowRegisters() {
  uint8_t buffer[kRegisterCount];
  DrvStatus s = ReadAll(buffer);
  if (s < kWriteFailure) std::memcpy(image_, buffer, kShortRead);
  return s;
}

// ---------------------------------------------------------------------------
// Initialisation
// ---------------------------------------------------------------------------
DrvStatus CTda18271C1Module::Initialize() {
  CChipLockGuard guard(chipLock_);
  return DoInitialize();
}

DrvStatus CTda18271C1Module::DoInitialize() {
  if (i2c_ == nullptr || delay_ == nullptr) return Status::NullPointer;
  // rfHz_ is reset to 500 MHz before any register is touched.
  rfHz_ = 500'000'000;
  // A failed read leaves the image as it was; the writes that follow say
  // whether the chip answers.
  ReadLowRegisters();
  // A chip already marked calibrated keeps its registers; only an uncalibrated one gets the full
  // C1 image and image-rejection calibration.
  if ((image_[kEp1] & kEp1Calibrated) == 0) {
    std::memcpy(image_, kC1Image, sizeof image_);
    TDA_TRY(WriteRegisters(kId, kRegisterCount));
    // Each value is written separately and in this order, so the chip sees all four in turn rather
    // than only the last.
    for (uint8_t value : {0x00, 0x03, 0x43, 0x4C}) {
      image_[kEb17] = value;
      TDA_TRY(WriteRegister(kEb17));
    }
    for (uint8_t value : {0xA0, 0xA7, 0xE7, 0xEC}) {
      image_[kEb20] = value;
      TDA_TRY(WriteRegister(kEb20));
    }
    TDA_TRY(ImageRejectionCalibration());
    image_[kEp4] = 0x64;
    TDA_TRY(WriteRegister(kEp4));
    image_[kEp1] = 0xC6;
    TDA_TRY(WriteRegister(kEp1));
  }
  // The standby bit is cleared and the chip gets 20 ms before the standard is programmed.
  image_[kEp3] &= uint8_t(~kEp3Standby);
  TDA_TRY(WriteRegister(kEp3));
  delay_->Sleep(20);
  standard_ = kStdNone;
  TDA_TRY(SetStandard(kStdAnalogB));
  // Variant 1 maps to 3, variant 2 to 2 and any other to 0, placed in EP4 bits 5 and 6; for
  // example variant 1 gives 3 << 5 = 0x60.
  variantBits_ = config_.tunerVariant == 1 ? 3 : config_.tunerVariant == 2 ? 2 : 0;
  image_[kEp4] = uint8_t((image_[kEp4] & 0x9F) | (variantBits_ << 5));
  image_[kEp1] |= kEp1FirstProgram;
  image_[kTm] &= uint8_t(~0x10);
  // Fifteen registers from TM onward go out in one transfer, carrying the EP4, EP1 and TM edits
  // above.
  TDA_TRY(WriteRegisters(kTm, 15));
  return Status::Ok;
}

// For each of the three bands: write 11 registers from EP3, trigger with EP1, write the second set
// (7 registers), trigger with EP2, then wait. That is 45 ms per band. EP3, EP4, CD3 and MD3 are
// set only for the first band, because image_ keeps them for the bands after it.
DrvStatus CTda18271C1Module::ImageRejectionCalibration() {
  for (const IrBand& b : kIrBands) {
    if (&b == &kIrBands[0]) {
      image_[kEp3] = 0x1F;
      image_[kEp4] = 0x66;
      image_[kCd3] = 0x00;
      image_[kMd3] = 0x00;
    }
    image_[kEp5] = b.ep5;
    image_[kCpd] = b.cpd;
    image_[kCd1] = b.cd1;
    image_[kCd2] = 0x00;
    image_[kMpd] = b.mpd;
    image_[kMd1] = b.md1;
    image_[kMd2] = b.md2;
    TDA_TRY(WriteRegisters(kEp3, 11));
    delay_->Sleep(5);
    image_[kEp1] = 0xC6;
    TDA_TRY(WriteRegister(kEp1));
    delay_->Sleep(5);
    image_[kEp5] = b.ep5b;
    image_[kCpd] = b.cpdb;
    image_[kCd1] = b.cd1b;
    image_[kCd2] = b.cd2b;
    TDA_TRY(WriteRegisters(kEp3, 7));
    delay_->Sleep(5);
    image_[kEp2] = 0xDF;
    TDA_TRY(WriteRegister(kEp2));
    delay_->Sleep(30);
  }
  return Status::Ok;
}

// ---------------------------------------------------------------------------
// Standards and channel programming
// ---------------------------------------------------------------------------
DrvStatus CTda18271C1Module::SetStandard(int32_t code) {
  uint8_t ep3Bits = 0;
  uint32_t ifHz = 0, width = 0;
  bool digital = true;
  // digital stays true for every case that does not clear it, so all codes below FM count as
  // digital.
  switch (code) {
    case kStdAnalogMn:
      ep3Bits = 0x0D, ifHz = 5'750'000, width = 6'000'000, digital = false;
      break;
    case kStdAnalogB:
      ep3Bits = 0x0E, ifHz = 6'750'000, width = 7'000'000, digital = false;
      break;
    case kStdAnalogGh:
    case kStdAnalogI:
    case kStdAnalogDk:
    case kStdAnalogL:
      ep3Bits = 0x0F, ifHz = 7'750'000, width = 8'000'000, digital = false;
      break;
    case kStdAnalogLPrime:
      ep3Bits = 0x0F, ifHz = 1'250'000, width = 1'500'000, digital = false;
      break;
    case kStdFm:
      ep3Bits = 0x18, ifHz = 1'250'000, width = 250'000, digital = false;
      break;
    case kStdDigitalOther:
      ep3Bits = uint8_t(qamStd_), ifHz = qamIf_, width = 6'000'000;
      break;
    case kStdDvbt7:
      ep3Bits = uint8_t(dvbtStd_[1]), ifHz = dvbtIf_[1], width = 7'000'000;
      break;
    case kStdDvbt8:
      ep3Bits = uint8_t(dvbtStd_[2]), ifHz = dvbtIf_[2], width = 8'000'000;
      break;
    case kStdDvbt6:
      ep3Bits = uint8_t(dvbtStd_[0]), ifHz = dvbtIf_[0], width = 6'000'000;
      break;
    case kStdDvbc:
      ep3Bits = 0x19, ifHz = 4'000'000, width = 6'000'000;
      break;
    case kStdDigital5M:
      ep3Bits = 0x1B, ifHz = 5'000'000, width = 8'000'000;
      break;
    case kStdDigitalHint0:
      ep3Bits = 0x1B, ifHz = 5'380'000, width = 8'000'000;
      break;
    case kStdDigital9M:
      ep3Bits = 0x1B, ifHz = 5'380'000, width = 9'000'000;
      break;
    case kStdAtsc:
      ep3Bits = uint8_t(atscStd_), ifHz = atscIf_, width = 6'000'000;
      break;
    default:
      return Status::NotSupported;
  }
  // Only the low five EP3 bits are replaced; for example EP3 0xC0 with FM's 0x18 becomes 0xD8.
  image_[kEp3] = uint8_t((image_[kEp3] & 0xE0) | (ep3Bits & 0x1F));
  // The FM input bit is set only for FM, and then only when fmInputFlag_ is non-zero; every other
  // standard clears it.
  if (code == kStdFm) {
    image_[kEp4] = uint8_t((image_[kEp4] & ~kEp4FmInput) | (fmInputFlag_ != 0 ? kEp4FmInput : 0));
  } else {
    image_[kEp4] &= uint8_t(~kEp4FmInput);
  }
  // The digital standards start at IF level 1; their tunes set their own.
  const uint32_t level = digital ? kDigitalIfLevelBits : ifLevel_;
  // The level goes into bits 2 to 4, so level 4 gives 0x10. Calibration mode is cleared in the
  // same step.
  image_[kEp4] = uint8_t((image_[kEp4] & ~(kEp4IfLevel | kEp4CalMode)) | ((level & 7) << 2));
  if (!digital) {
    image_[kMpd] &= uint8_t(~kMpdDigital);
    image_[kEb22] = kEb22Analog;
  } else {
    image_[kMpd] |= kMpdDigital;
    image_[kEb22] = agcTop_;
  }
  // SetRfFrequency reads ifHz_ and widthHz_ for its PLL targets, so they must be set before any
  // tune calls it.
  ifHz_ = ifHz;
  widthHz_ = width;
  standard_ = code;
  TDA_TRY(WriteRegisters(kEp3, 2));
  TDA_TRY(WriteRegister(kMpd));
  TDA_TRY(WriteRegister(kEb22));
  return Status::Ok;
}

DrvStatus CTda18271C1Module::SetRfFrequency(uint32_t hz) {
  if (delay_ == nullptr || i2c_ == nullptr) return Status::NullPointer;
  rfHz_ = hz;
  // The band-pass table entry for hz goes into the low three EP1 bits.
  image_[kEp1] = uint8_t((image_[kEp1] & 0xF8) | (tda18271::kBandPass.Lookup(hz) & 7));
  TDA_TRY(WriteRegister(kEp1));
  image_[kEb4] = uint8_t((image_[kEb4] & 0x07) | 0x60);
  TDA_TRY(WriteRegister(kEb4));
  image_[kEb7] = 0x60;
  TDA_TRY(WriteRegister(kEb7));
  image_[kEb14] = 0;
  TDA_TRY(WriteRegister(kEb14));
  image_[kEb20] = 0xCC;
  TDA_TRY(WriteRegister(kEb20));
  image_[kEp4] |= kEp4CalMode;
  // Standards ordered after FM are treated as digital. For DVB-T 8 MHz at 474 MHz, the calibration
  // PLL is set to 478 MHz and the main PLL to 479 MHz. For analog at 175.25 MHz they are 174 MHz
  // and 175 MHz.
  const bool digital = standard_ > kStdFm;
  ProgramCalibrationPll(digital ? hz + widthHz_ / 2 : hz - 1'250'000);
  ProgramMainPll(digital ? hz + widthHz_ / 2 + 1'000'000 : hz - 250'000);
  // ProgramCalibrationPll and ProgramMainPll only edit image_; this 11-register write from EP3
  // sends their values.
  TDA_TRY(WriteRegisters(kEp3, 11));
  delay_->Sleep(5);
  const tda18271::KmRow& km = tda18271::kC1Km.Lookup(hz);
  // k goes into bits 4 and up and m into bits 2 and up; bits 7, 1 and 0 of EB13 are kept.
  image_[kEb13] = uint8_t((image_[kEb13] & 0x83) | (km.k << 4) | (km.m << 2));
  TDA_TRY(WriteRegister(kEb13));
  // EP2 holds the RF band in its top three bits and the gain taper from the table in its low five.
  image_[kEp2] = uint8_t((tda18271::RfBandOf(hz) << 5) | (tda18271::kGainTaper.Lookup(hz) & 0x1F));
  TDA_TRY(WriteRegister(kEp2));
  // EP1 and EP2 are written alternately, each as its own transfer, after the EP2 value is set.
  TDA_TRY(WriteRegister(kEp1));
  TDA_TRY(WriteRegister(kEp2));
  TDA_TRY(WriteRegister(kEp1));
  image_[kEb4] = uint8_t((image_[kEb4] & 0x07) | 0x40);
  TDA_TRY(WriteRegister(kEb4));
  image_[kEb7] = 0x40;
  TDA_TRY(WriteRegister(kEb7));
  delay_->Sleep(10);
  image_[kEb20] = 0xEC;
  TDA_TRY(WriteRegister(kEb20));
  delay_->Sleep(60);
  image_[kEp4] &= uint8_t(~kEp4CalMode);
  TDA_TRY(WriteRegister(kEp4));
  TDA_TRY(WriteRegister(kEp1));
  // The RF calibration byte is applied only up to kCalibrationLimitHz; above that EB14 keeps the 0
  // written earlier.
  if (hz <= kCalibrationLimitHz) {
    image_[kEb14] = uint8_t(tda18271::kC1RfCalibration.Lookup(hz));
    TDA_TRY(WriteRegister(kEb14));
  }
  // Mask 0x9C keeps bits 7 and 2 to 4 (the IF level) and clears bits 0, 1, 5 and 6; the variant
  // bits are then put back into 5 and 6.
  image_[kEp4] = uint8_t((image_[kEp4] & 0x9C) | (variantBits_ << 5));
  image_[kEp1] |= kEp1FirstProgram;
  image_[kTm] &= uint8_t(~0x10);
  image_[kEp5] = uint8_t((image_[kEp5] & 0xF8) | (tda18271::C1ImageRejection(hz) & 7));
  // The final main PLL sits at RF plus IF; for analog B at 175.25 MHz that is 175.25 + 6.75 = 182
  // MHz.
  ProgramMainPll(hz + ifHz_);
  TDA_TRY(WriteRegisters(kTm, 15));
  delay_->Sleep(5);
  return Status::Ok;
}

// ---------------------------------------------------------------------------
// Tunes
// ---------------------------------------------------------------------------
DrvStatus CTda18271C1Module::Tune(const void* request, uint32_t size, uint32_t kind) {
  if (kind != kFrontEndAnalogTv || request == nullptr || size < sizeof(AnalogTuneRequest))
    return CTda18271Module::Tune(request, size, kind);
  if (i2c_ == nullptr || delay_ == nullptr) return Status::NullPointer;
  InterlockedExchange(&analogInProgress_, 1);
  // Waits up to kCallbackWaitSteps times 5 ms for a running callback to finish, then goes on
  // either way.
  for (uint32_t i = 0; ReadAcquire(&callbackRunning_) != 0 && i < kCallbackWaitSteps; ++i) delay_->Sleep(5);
  ArmAnalogTimer();
  DrvStatus s = CTda18271Module::Tune(request, size, kind);
  // The flag is cleared whatever the tune returned.
  InterlockedExchange(&analogInProgress_, 0);
  return s;
}

DrvStatus CTda18271C1Module::DoTuneAnalogTv(const AnalogTuneRequest* request) {
  IAnalogFrontEnd* afe = config_.analogFrontEnd;
  if (request == nullptr || delay_ == nullptr || i2c_ == nullptr || afe == nullptr)
    return Status::NullPointer;
  const AnalogTuneRequest r = *request;
  if (DrvStatus s = PrepareAnalog(r, false); s != Status::Ok) return s;
  ifLevel_ = levelAnalog_;
  SetIfLevelBits();
  DrvStatus s = WriteRegister(kEp4);
  // A failed SetRfFrequency is reported as NotInitialised, not with its own status.
  if (s < kWriteFailure)
    s = SetRfFrequency(r.frequencyHz) == Status::Ok ? Status::Ok : Status::NotInitialised;
  if (s != Status::Ok) {
    EndAnalog();
    return s;
  }
  // FineTune calls EndAnalog on each of its returns. kind_ and analog_ change only after a fully
  // successful tune.
  if (DrvStatus f = FineTune(r); f != Status::Ok) return f;
  kind_ = kFrontEndAnalogTv;
  analog_ = r;
  return Status::Ok;
}

// The AFC step starts at 16. When there is no lock, or the level is above 127, the step is
// quartered (16, 4, 1), and the search stops once it is below 2, resetting the step to 16 if still
// unlocked. A locked level of 0 to 5 doubles the step up to 32; after that each round raises the
// IF level, up to 7.
DrvStatus CTda18271C1Module::FineTune(const AnalogTuneRequest& request) {
  IAnalogFrontEnd* afe = config_.analogFrontEnd;
  uint32_t step = 16;
  for (uint32_t round = 0; round < kFineTuneRounds; ++round) {
    uint32_t inARow = 0;
    bool locked = false;
    for (uint32_t reading = 0; reading < kLockReadings; ++reading) {
      delay_->Sleep(kLockSleepMs);
      uint32_t lock = 0;
      afe->GetLock(&lock);
      inARow = lock != 0 ? inARow + 1 : 0;
      if (inARow >= kLocksInARow) {
        delay_->Sleep(kLockSleepMs);
        locked = true;
        break;
      }
    }
    uint32_t level = 0;
    if (locked) {
      uint32_t previous = 0;
      // Readings stop at the first one equal to the previous. Because previous starts at 0, a
      // first reading of 0 ends at once; at most 10 readings are taken.
      for (uint32_t reading = 0; reading < kLevelReadings; ++reading) {
        if (reading != 0) delay_->Sleep(kLevelSleepMs);
        DrvStatus s = afe->ReadLevel(&level);
        if (s >= kWriteFailure) {
          EndAnalog();
          return s;
        }
        if (level == previous) break;
        previous = level;
      }
    }
    if (!locked || level > kLockedLevelLimit) {
      if (step < 2) {
        if (!locked) afe->SetAfcStep(16);
        break;
      }
      step /= 4;
      afe->SetAfcStep(step);
      continue;
    }
    if (level > kLevelDone) break;
    if (step >= kMaxAfcStep) {
      if (ifLevel_ < kMaxIfLevel) ++ifLevel_;
      SetIfLevelBits();
      if (DrvStatus s = WriteRegister(kEp4); s >= kWriteFailure) {
        EndAnalog();
        return s;
      }
    } else {
      step *= 2;
      afe->SetAfcStep(step);
    }
  }
  afe->SetMux(0);
  int32_t khz = 0;
  afe->ReadAfcKhz(&khz);
  if (afe->IsReady() != Status::Ok) {
    EndAnalog();
    return Status::NotReady;
  }
  uint32_t level = 0;
  afe->ReadLevel(&level);
  // For SECAM the AFC step is set to 1 for 50 ms, then restored to the step the search ended with.
  if ((request.analogStandard & kSecamBits) != 0) {
    afe->SetAfcStep(1);
    delay_->Sleep(50);
    afe->SetAfcStep(step);
  }
  EndAnalog();
  return Status::Ok;
}

DrvStatus CTda18271C1Module::DoTuneFm(const AnalogTuneRequest* request) {
  IAnalogFrontEnd* afe = config_.analogFrontEnd;
  if (request == nullptr || afe == nullptr || delay_ == nullptr) return Status::NullPointer;
  const AnalogTuneRequest r = *request;
  // Only when switching from another kind: disable the demodulator output, set AGC mode 1 and
  // restart the front end for FM. Repeated FM tunes skip this.
  if (kind_ != kFrontEndFm) {
    if (config_.demodulator != nullptr) config_.demodulator->EnableOutput(0);
    afe->SetAgcMode(1);
    afe->Restart(kFrontEndFm);
  }
  if (audio_ != nullptr) audio_->SetMute(1, kBlankKind);
  delay_->Sleep(20);
  // Whatever fails from here on, the sound muted above is given back: a
  // failed tune must not leave the radio silent until the next one.
  DrvStatus s = SetStandard(kStdFm) == Status::Ok ? Status::Ok : Status::NotInitialised;
  if (s == Status::Ok) {
    ifLevel_ = kFmIfLevel;
    SetIfLevelBits();
    if (SetRfFrequency(r.frequencyHz) != Status::Ok) s = Status::NotInitialised;
  }
  if (audio_ != nullptr) audio_->SetMute(0, kBlankKind);
  if (s != Status::Ok) return s;
  kind_ = kFrontEndFm;
  fm_ = r;
  return Status::Ok;
}

DrvStatus CTda18271C1Module::DoTuneDvbt(DvbtTuneRequest* request) {
  IDemodulator* demod = config_.demodulator;
  if (request == nullptr || demod == nullptr || delay_ == nullptr) return Status::NullPointer;
  if (kind_ != kFrontEndDvbt) {
    if (config_.analogFrontEnd != nullptr) config_.analogFrontEnd->SetAgcMode(0);
    demod->EnableOutput(1);
  }
  kind_ = kFrontEndDvbt;
  dvbt_ = *request;
  demod->SetTransmissionParameters(request);
  demod->Reserved4(112);
  demod->Reserved5(0, 0, 0);
  // The request's bandwidth seeds mhz and the demodulator may overwrite it. 6, 7 and 8 map
  // directly; any other value picks 7 MHz up to kDvbtBandwidthSplitHz and 8 MHz above.
  uint32_t mhz = request->bandwidth;
  demod->GetBandwidth(&mhz);
  const int32_t code = mhz == 6                                      ? kStdDvbt6
                       : mhz == 7                                    ? kStdDvbt7
                       : mhz == 8                                    ? kStdDvbt8
                       : request->frequency <= kDvbtBandwidthSplitHz ? kStdDvbt7
                                                                     : kStdDvbt8;
  TDA_TRY(SetStandard(code));
  ifLevel_ = levelDvbt_;
  SetIfLevelBits();
  if (SetRfFrequency(request->frequency) != Status::Ok) return Status::NotInitialised;
  if (autoOffset_ != 0) demod->SetAutoOffset(1);
  DrvStatus s = demod->StartAcquisition();
  if (s != Status::Ok || autoOffset_ == 0) return s;
  // Without lock the demodulator's offset search says where the channel
  // lies; it is programmed there and acquired once more.
  uint32_t locked = 0;
  demod->GetLock(&locked);
  if (locked != 0) return s;
  uint8_t offset = kOffsetNone;
  demod->GetOffsetCode(&offset);
  // A code of none or past the table is ignored. Code 3 adds 333 kHz, so 514 MHz becomes 514.333
  // MHz, and the caller's request is updated while dvbt_ keeps the frequency copied earlier.
  if (offset == kOffsetNone || offset >= std::size(kOffsetsHz)) return s;
  request->frequency = uint32_t(int64_t(request->frequency) + kOffsetsHz[offset]);
  if (SetRfFrequency(request->frequency) != Status::Ok) return Status::NotInitialised;
  demod->SetAutoOffset(0);
  return demod->StartAcquisition();
}

DrvStatus CTda18271C1Module::DoTuneAtsc(const AtscTuneRequest* request) {
  IDemodulator* demod = config_.demodulator;
  if (request == nullptr || delay_ == nullptr || demod == nullptr) return Status::NullPointer;
  const AtscTuneRequest r = *request;
  if (kind_ != kFrontEndAtsc && kind_ != kFrontEndDvbc) {
    if (config_.analogFrontEnd != nullptr) config_.analogFrontEnd->SetAgcMode(0);
    demod->SetPower(1);
    demod->EnableOutput(1);
  }
  uint32_t rf = r.frequencyHz;
  // The RF offset is added only for 8VSB, QAM64 and QAM256.
  if (r.modulation == kModulation8vsb || r.modulation == kModulationQam64 ||
      r.modulation == kModulationQam256)
    rf += kAtscRfOffsetHz;
  uint32_t modulation = r.modulation;
  if (DrvStatus s = demod->SetProperty(kDemodPropertyModulation, &modulation, sizeof modulation);
      s != Status::Ok)
    return s;
  // The hint defaults to 4 if the demodulator leaves it unset. 0 selects the 5.38 MHz IF standard,
  // 1 selects the ATSC standard unless the modulation is 2, QAM64 or QAM256, and anything else
  // selects the other-digital standard.
  uint32_t hint = 4;
  demod->GetIfHint(&hint);
  const bool qamLike =
      r.modulation == 2 || r.modulation == kModulationQam64 || r.modulation == kModulationQam256;
  const int32_t code = hint == 0 ? kStdDigitalHint0 : (hint == 1 && !qamLike) ? kStdAtsc : kStdDigitalOther;
  TDA_TRY(SetStandard(code));
  ifLevel_ = 7;
  SetIfLevelBits();
  TDA_TRY(WriteRegister(kEp4));
  if (DrvStatus s = SetRfFrequency(rf); s != Status::Ok) return s;
  DrvStatus s = demod->StartAcquisition();
  // The 300 ms wait and the update of kind_ and atsc_ happen whatever the acquisition returned.
  delay_->Sleep(300);
  kind_ = kFrontEndAtsc;
  atsc_ = r;
  return s;
}

DrvStatus CTda18271C1Module::DoTuneDvbc(uint32_t frequencyHz, uint32_t modulation) {
  IDemodulator* demod = config_.demodulator;
  if (delay_ == nullptr || demod == nullptr) return Status::NullPointer;
  if (kind_ != kFrontEndDvbc) {
    if (config_.analogFrontEnd != nullptr) config_.analogFrontEnd->SetAgcMode(0);
    demod->SetPower(1);
    demod->EnableOutput(1);
  }
  uint32_t m = modulation;
  demod->SetProperty(kDemodPropertyModulation, &m, sizeof m);
  uint32_t hint = 4;
  demod->GetIfHint(&hint);
  TDA_TRY(SetStandard(kStdDvbc));
  ifLevel_ = 7;
  SetIfLevelBits();
  TDA_TRY(WriteRegister(kEp4));
  if (DrvStatus s = SetRfFrequency(frequencyHz); s != Status::Ok) return s;
  demod->StartAcquisition();
  DrvStatus s = Status::Ok;
  // Polls the lock up to 15 times, 50 ms apart (750 ms at most), and returns the status of the
  // last poll.
  for (uint32_t i = 0; i < 15; ++i) {
    delay_->Sleep(50);
    uint32_t locked = 0;
    s = demod->GetSignal(1, kSignalLocked, &locked);
    if (locked == 1) break;
  }
  kind_ = kFrontEndDvbc;
  atsc_ = AtscTuneRequest{frequencyHz, modulation};
  return s;
}

DrvStatus CTda18271C1Module::DoGetAnalogStatus(uint32_t which, int32_t* out) {
  IAnalogFrontEnd* afe = config_.analogFrontEnd;
  if (which != kSignalAnalogLockAfterTune) return CTda18271Module::DoGetAnalogStatus(which, out);
  if (delay_ == nullptr || afe == nullptr || out == nullptr) return Status::NullPointer;
  // Ten rounds 10 ms apart report a lock after 3 full locks in a row or 5 zero AFC readings in a
  // row. afc starts at 1, so a reading that leaves it unset never counts as zero.
  uint32_t fullLocks = 0, afcZeros = 0;
  for (uint32_t round = 0; round < 10; ++round) {
    delay_->Sleep(10);
    uint32_t full = 0, locked = 0;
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

DrvStatus CTda18271C1Module::DoSetPowerState(uint32_t state, int32_t requester) {
  (void)requester;
  if (i2c_ == nullptr) return Status::NullPointer;
  IAnalogFrontEnd* afe = config_.analogFrontEnd;
  IDemodulator* demod = config_.demodulator;
  if (state == 0) {
    if (afe != nullptr) {
      if (DrvStatus s = afe->Initialize(); s != Status::Ok) return s;
    }
    if (demod != nullptr) {
      if (DrvStatus s = demod->Initialize(); s != Status::Ok) return s;
    }
    if (DrvStatus s = DoInitialize(); s != Status::Ok) return s;
    // The current tune is repeated; a power-down has cleared it.
    return RepeatTune(kind_);
  }
  // Power-down keeps the low five EP3 bits, clears bit 5 and sets bits 6 and 7, then waits 20 ms.
  image_[kEp3] = uint8_t((image_[kEp3] & 0x1F) | 0xC0);
  TDA_TRY(WriteRegister(kEp3));
  delay_->Sleep(20);
  // kind_ -1 matches no tune kind, so the next tune of any kind repeats its switch-over steps.
  kind_ = -1;
  if (afe != nullptr && afe->IsReady() != Status::Ok) return Status::NotInitialised;
  if (demod != nullptr) demod->SetPower(0);
  return Status::Ok;
}
