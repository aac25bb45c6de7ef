/*
 * Drives the C2 revision of the TDA18271 tuner over I2C. Construction reads the registry settings,
 * then initialises the chip: it loads a fixed register image, runs the image-rejection calibration
 * and the per-band tracking-filter calibration, and records the chip temperature. Each tune first
 * selects a standard, which sets EP3/EP4/MPD/EB22 and the IF, then writes the IF level and
 * programs the channel in SetRfFrequency, where EB14 comes from the band's calibration slopes plus
 * a temperature correction. Analog TV fine tuning is handed to a worker thread that BeforeTune
 * sends idle. DoSetPowerState tracks which sides are in use in usage_ (bit 0 analog, bit 1
 * digital) and repeats the current tune on power-up.
 */
#include "driver/frontend/tda18271_c2.h"

#include <cstring>
#include <initializer_list>
#include <iterator>

#include "driver/adapters/decoder_adapters.h"
#include "driver/frontend/analog_front_end.h"
#include "driver/frontend/chip_lock.h"
#include "driver/frontend/chip_settings.h"
#include "driver/frontend/demodulator.h"
#include "driver/os/debug_print.h"
#include "driver/os/os_services.h"

namespace {

const DebugModuleCell kModule{"tvbridge"};

constexpr uint32_t kWriteFailure = 9;  // register statuses up to 8 pass
// In PowerScan and RfCalibration the main PLL is set this far above the point being measured or
// calibrated.
constexpr uint32_t kCalibrationOffsetHz = 1'000'000;
// PowerScan moves the main PLL in steps of this size, both upward and downward, while it looks for
// the power detector's target.
constexpr uint32_t kSweepStepHz = 200'000;
constexpr uint32_t kDemodPropertyModulation = 5;
// Only these three modulation codes get kAtscRfOffsetHz added to the RF in DoTuneAtsc. Any other
// code is tuned at the frequency asked for.
constexpr uint32_t kModulation8vsb = 23, kModulationQam64 = 3, kModulationQam256 = 11;
constexpr uint8_t kLevelDvbc = 7;

// The register image the power-on initialisation loads (ID kept).
constexpr uint8_t kInitialImage[CTda18271Module::kRegisterCount] = {
    0x00, 0x08, 0x80, 0xC6, 0xDF, 0x16, 0x60, 0x80, 0x80, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0xFC, 0x01, 0x84, 0x41, 0x01, 0x84, 0x40, 0x07, 0x00, 0x00,
    0x96, 0x33, 0xC1, 0x00, 0x8F, 0x00, 0x00, 0x8C, 0x00, 0x20, 0xB3, 0x48, 0xB0};
// Used in place of the image's EB12 byte when SECAML_EMITune is set.
constexpr uint8_t kEb12SecamL = 0x3F;

// Image-rejection calibration: per band, the first half's EP5, CPD, CD1,
// MD1, MD2 and the second half's EP5, CPD, CD1, CD2.
struct IrBand {
  uint8_t ep5, cpd, cd1, md1, md2;
  uint8_t ep5b, cpdb, cd1b, cd2b;
};
// Row i is used for band i in ImageRejectionCalibration. For band 1 the first-half CD1 is not
// written, so CD1 keeps the value band 0's second half left in the image.
constexpr IrBand kIrBands[3] = {{0x81, 0xCC, 0x6C, 0x77, 0x08, 0x85, 0xCB, 0x66, 0x70},
                                {0x82, 0xA8, 0x00, 0x73, 0x1A, 0x86, 0xA8, 0x66, 0xA0},
                                {0x83, 0x98, 0x65, 0x71, 0xCD, 0x87, 0x98, 0x65, 0x50}};

// The expression is evaluated once. A status of 9 or more returns from the enclosing function, and
// statuses 1 to 8 fall through as success. A function built on it can therefore return Ok after a
// step that reported a non-zero status below 9.
#define TDA_TRY(expr)                                   \
  do {                                                  \
    DrvStatus tdaStatus_ = (expr);                      \
    if (tdaStatus_ >= kWriteFailure) return tdaStatus_; \
  } while (0)

}  // namespace

CTda18271C2Module::CTda18271C2Module(const TunerDescriptor* descriptor, const Tda18271Config* config,
                                     II2cBus* i2c, IGpio* gpio, CAudioDecoderAdapter* audio,
                                     CVideoDecoderAdapter* video, COsServices* os, COsRegistry* registry,
                                     uint8_t fmInputFlag)
    : CTda18271Module(descriptor, config, i2c, gpio, audio, video, os, registry, fmInputFlag),
      worker_(new CAftWorker(os)) {
  // The band table is copied before any early return, so every instance has default rows.
  // TrackingFilterCalibration then overwrites the measured points and slopes in place.
  std::memcpy(bands_, tda18271::kRfBandDefaults, sizeof bands_);
  // Without a bus, OS services or registry, construction stops with no delay object or chip lock.
  // DoInitialize later answers NullPointer because it has no delay object.
  if (i2c_ == nullptr || os_ == nullptr || registry_ == nullptr) return;
  delay_ = os_->CreateDelay();
  if (delay_ == nullptr) return;
  chipLock_ = new CChipLock(os_);
  if (chipLock_ == nullptr || !chipLock_->Valid()) return;
  // The ID byte is read before initialisation because DoInitialize keeps it when it copies
  // kInitialImage over the image.
  RefreshRegister(kId);
  ReadSettings();
  // The IF settings come first: a module whose initialisation failed must
  // not program IF 0 when it is tuned later.
  ReadIfSettings();
  // The chip lock is not taken here because the worker is started only at the end of the
  // constructor, after a successful initialisation.
  if (DrvStatus s = DoInitialize(); s != Status::Ok) {
    DebugPrint(&kModule, DBG_ERROR, "Error: TDA18271 C2 initialisation failed (%u)", s);
    constructed_ = s;
    return;
  }
  // Same bit layout that DoSetPowerState uses for its requester bits: bit 0 is analog, bit 1 is
  // digital.
  usage_ = (config_.demodulator != nullptr ? 2u : 0u) | (config_.analogFrontEnd != nullptr ? 1u : 0u);
  constructed_ = Status::Ok;
  // If the worker cannot start, workerRunning_ stays 0. StartFineTuning then runs the fine tune
  // synchronously on the tuning thread.
  if (worker_ != nullptr && worker_->Start(this) == Status::Ok) workerRunning_ = 1;
}

CTda18271C2Module::~CTda18271C2Module() {
  // The worker uses the chip lock and the delay object the base deletes.
  workerRunning_ = 0;
  if (worker_ == nullptr) return;
  worker_->Orphan();
  worker_->StopThread();
  if (worker_->Running()) {
    // Its thread did not end: freeing the worker, or the chip lock it may
    // wait in, would pull them from under it. Both are left to it.
    DebugPrint(&kModule, DBG_ERROR,
               "Error: TDA18271 fine-tuning thread did not end; its worker is left to it");
    // Clearing the pointer leaves the chip lock allocated for the thread that may still be waiting
    // in it.
    chipLock_ = nullptr;
  } else {
    delete worker_;
  }
  worker_ = nullptr;
}

void CTda18271C2Module::ReadSettings() {
  ReadChipSetting(registry_, "DCToDCSetting", &dcToDc_, 2, true);
  ReadChipSetting(registry_, "TDA18271_BlankVideo", &blankVideo_, 1, true);
  ReadChipSetting(registry_, "TDA18271_Freeze_AGC", &freezeAgc_, 1, true);
  ReadChipSetting(registry_, "EnableAutoOffset", &autoOffset_, 0, false);
  ReadChipSetting(registry_, "TDA18271_IFVoltageDevider", &ifVoltageDivider_, 0, true);
  // The analog IF level defaults to 2 when TDA18271_IFVoltageDevider is 0, and to 0 otherwise.
  const uint32_t analogDefault = ifVoltageDivider_ == 0 ? 2 : 0;
  ReadChipSetting(registry_, "TDA18271_AnalogIFLevel", &levelAnalog_, analogDefault, false);
  // A stored analog level above 7 is replaced by the same default, so only values 0 to 7 are used.
  if (levelAnalog_ > 7) levelAnalog_ = analogDefault;
  ReadChipSetting(registry_, "TDA18271_IFLevel_FM", &levelFm_, 2, false);
  ReadChipSetting(registry_, "TDA18271_DigitalIFLevel", &levelDvbt_, 4, false);
  ReadChipSetting(registry_, "TDA18271_IFLevel_ATSC", &levelAtsc_, 7, false);
  ReadChipSetting(registry_, "TDA18271_IFLevel_DCABLE", &levelQam_, 7, false);
  ReadChipSetting(registry_, "SECAML_EMITune", &secamLEmiTune_, 0, true);
}

DrvStatus CTda18271C2Module::Initialize() {
  // Unlike the call made during construction, this re-initialisation holds the chip lock, so it
  // cannot interleave with the worker's chip work.
  CChipLockGuard guard(chipLock_);
  return DoInitialize();
}

DrvStatus CTda18271C2Module::WriteRegisterRange(uint32_t start, uint32_t count) {
  return WriteRegisters(start, count);
}

uint8_t CTda18271C2Module::MainPostDivider(uint8_t rowByte) const {
  const uint8_t keep = image_[kMpd] & 0x80;
  // Bit 7 of the current MPD is always kept. Example with row byte 0x8C: DCToDCSetting 0 or EMI
  // tune gives 0x80 | 0x04 = 0x84, because bits 3 and 7 of the row are masked off. DCToDCSetting 1
  // gives 0x80 | 0x0C | 0x08 = 0x8C, with bit 3 forced on. Any other value gives 0x80 | 0x0C =
  // 0x8C.
  if (secamLEmiTune_ != 0 || dcToDc_ == 0) return uint8_t(keep | (rowByte & 0x77));
  if (dcToDc_ == 1) return uint8_t(keep | (rowByte & 0x7F) | 0x08);
  return uint8_t(keep | (rowByte & 0x7F));
}

const tda18271::RfBandRow& CTda18271C2Module::BandOf(uint32_t hz) const {
  // Returns the first row in table order whose upper edge is at or above hz. A frequency above
  // every row falls back to the last row.
  for (const tda18271::RfBandRow& band : bands_)
    if (uint32_t(band.upperHz) >= hz) return band;
  return bands_[tda18271::kRfBands - 1];
}

// ---------------------------------------------------------------------------
// Power-on initialisation and calibration
// ---------------------------------------------------------------------------
DrvStatus CTda18271C2Module::DoInitialize() {
  // This is the path a module takes when its constructor returned before creating the delay
  // object.
  if (i2c_ == nullptr || delay_ == nullptr) return Status::NullPointer;
  // standard_ is reset to none so that the next SetStandard writes its registers instead of taking
  // the early return for an unchanged code.
  standard_ = kStdNone;
  ifHz_ = 6'750'000;
  calTemperature_ = 0;
  firstProgramming_ = 1;
  const uint8_t id = image_[kId];
  std::memcpy(image_, kInitialImage, sizeof image_);
  // The ID byte read from the chip survives the image copy. The bulk write below starts after it.
  image_[kId] = id;
  if (secamLEmiTune_ != 0) image_[kEb12] = kEb12SecamL;
  // Writes kRegisterCount - 1 registers starting at TM, so every register after ID leaves the
  // fresh image in one transfer.
  TDA_TRY(WriteRegisters(kTm, kRegisterCount - 1));
  // EB17 is stepped through four values. Each value is written before the next is set, in this
  // order.
  for (uint8_t value : {0x00, 0x03, 0x43, 0x4C}) {
    image_[kEb17] = value;
    TDA_TRY(WriteRegister(kEb17));
  }
  // The order matters: image rejection first, then EP4 and EP1, and only then the tracking-filter
  // calibration, whose thermometer reading becomes calTemperature_.
  TDA_TRY(ImageRejectionCalibration());
  image_[kEp4] = 0x64;
  TDA_TRY(WriteRegister(kEp4));
  TDA_TRY(WriteRegister(kEp1));
  TDA_TRY(TrackingFilterCalibration());
  image_[kEb12] &= uint8_t(~kEb12AgcFreeze);
  TDA_TRY(WriteRegister(kEb12));
  image_[kEb18] &= 0x7C;
  TDA_TRY(WriteRegister(kEb18));
  image_[kEb21] |= 0x03;
  // EP3 keeps its standard bits 4-0, and bits 7-5 become 100.
  image_[kEp3] = uint8_t((image_[kEp3] & 0x1F) | 0x80);
  TDA_TRY(WriteRegister(kEp3));
  image_[kEb23] &= 0xF9;
  // EB21's bits set above leave the image here, as part of the three-register block EB21-EB23.
  TDA_TRY(WriteRegisters(kEb21, 3));
  return Status::Ok;
}

DrvStatus CTda18271C2Module::ImageRejectionCalibration() {
  // The starting MPD bytes per band come from the SECAM-L table only when SECAML_EMITune is set.
  const uint8_t* mpd = secamLEmiTune_ != 0 ? kIrMpdStartSecamL : kIrMpdStart;
  for (int i = 0; i < 3; ++i) {
    const IrBand& b = kIrBands[i];
    // EP3, EP4, CD3 and MD3 are set only for band 0. Later bands inherit them from the image.
    if (i == 0) {
      image_[kEp3] = 0x1F;
      image_[kEp4] = 0x66;
      image_[kCd3] = 0x00;
      image_[kMd3] = 0x00;
    }
    image_[kEp5] = b.ep5;
    image_[kCpd] = b.cpd;
    if (i != 1) image_[kCd1] = b.cd1;
    image_[kCd2] = 0x00;
    image_[kMpd] = mpd[i];
    image_[kMd1] = b.md1;
    image_[kMd2] = b.md2;
    // Band 0 writes 12 registers starting at EP2. Later bands write 11 starting at EP3, so EP2 is
    // not part of their block.
    TDA_TRY(i == 0 ? WriteRegisters(kEp2, 12) : WriteRegisters(kEp3, 11));
    delay_->Sleep(5);
    TDA_TRY(WriteRegister(kEp1));
    delay_->Sleep(5);
    image_[kEp5] = b.ep5b;
    image_[kCpd] = b.cpdb;
    image_[kCd1] = b.cd1b;
    image_[kCd2] = b.cd2b;
    // The second half reuses the same image with the b-fields and writes only the 7 registers from
    // EP3. The 5 ms and 30 ms waits around these writes follow each band in this exact order.
    TDA_TRY(WriteRegisters(kEp3, 7));
    delay_->Sleep(5);
    TDA_TRY(WriteRegister(kEp2));
    delay_->Sleep(30);
  }
  return Status::Ok;
}

DrvStatus CTda18271C2Module::TrackingFilterCalibration() {
  // A fixed 200 ms wait comes before any calibration register changes.
  delay_->Sleep(200);
  // EP3 keeps bits 7-5, the upper bit of the standard field, and bit 1, then sets bits 4 and 1.
  // EP4's low five bits are cleared.
  image_[kEp3] = uint8_t((image_[kEp3] & 0xF2) | 0x12);
  image_[kEp4] &= 0xE0;
  TDA_TRY(WriteRegisters(kEp3, 2));
  image_[kEb18] &= 0xFC;
  TDA_TRY(WriteRegister(kEb18));
  image_[kEb21] &= 0xFC;
  image_[kEb23] |= 0x06;
  TDA_TRY(WriteRegisters(kEb21, 3));
  for (tda18271::RfBandRow& band : bands_) {
    // A row whose first default point is 0 is not calibrated and keeps its copied defaults.
    if (band.rf1Default == 0) continue;
    TDA_TRY(CalibrateBand(band));
  }
  int32_t t = 0;
  TDA_TRY(ReadThermometer(&t));
  // The temperature at calibration is the reference that TrackingFilterByte subtracts from later
  // readings.
  calTemperature_ = t;
  return Status::Ok;
}

DrvStatus CTda18271C2Module::CalibrateBand(tda18271::RfBandRow& band) {
  // Points are measured in order and the loop stops at the first zero default. A band with two
  // points updates a1 and b1, but leaves b2 and a2 as they were.
  const int32_t defaults[3] = {band.rf1Default, band.rf2Default, band.rf3Default};
  int32_t* points[3] = {&band.rf1, &band.rf2, &band.rf3};
  int32_t m[3] = {}, c[3] = {};
  for (int p = 0; p < 3; ++p) {
    if (defaults[p] == 0) break;
    uint32_t hz = uint32_t(defaults[p]);
    bool calibrate = false;
    TDA_TRY(PowerScan(&hz, &calibrate));
    *points[p] = int32_t(hz);
    // m is the table byte at the, possibly moved, point. c is the chip's calibrated EB14 when the
    // scan asked for calibration, otherwise m. Each coefficient is built from the offset c - m.
    m[p] = tda18271::kC2RfCalibration.Lookup(hz);
    c[p] = m[p];
    if (calibrate) {
      uint8_t eb14 = 0;
      TDA_TRY(RfCalibration(hz, &eb14));
      c[p] = eb14;
    }
    // Gives the change in offset per MHz, scaled by 1e6, with the MHz span truncated. Example:
    // offsets 2 at 100 MHz and 6 at 200 MHz give 4 * 1e6 / 100 = 40000. If the points are less
    // than 1 MHz apart, the slope is 0.
    auto slope = [](int32_t dNow, int32_t dBefore, int32_t fNow, int32_t fBefore) {
      const int64_t mhz = (int64_t(fNow) - fBefore) / 1'000'000;
      return mhz == 0 ? 0 : int32_t((int64_t(dNow - dBefore) * 1'000'000) / mhz);
    };
    if (p == 0) {
      band.a1 = 0;
      band.b1 = c[0] - m[0];
    } else if (p == 1) {
      band.a1 = slope(c[1] - m[1], c[0] - m[0], band.rf2, band.rf1);
    } else {
      band.b2 = c[1] - m[1];
      band.a2 = slope(c[2] - m[2], c[1] - m[1], band.rf3, band.rf2);
    }
  }
  return Status::Ok;
}

DrvStatus CTda18271C2Module::ReadPowerDetector(uint8_t* reading) {
  TDA_TRY(RefreshRegister(kEb10));
  *reading = image_[kEb10] & kPowerDetector;
  return Status::Ok;
}

DrvStatus CTda18271C2Module::PowerScan(uint32_t* hz, bool* calibrate) {
  const uint32_t f = *hz;
  const tda18271::CidRow& cid = tda18271::kC2CidTarget.Lookup(f);
  *calibrate = false;
  // A row with no sweep range skips measuring: the point is calibrated at its nominal frequency.
  if (cid.sweepLimitHz == 0) {
    *calibrate = true;
    return Status::Ok;
  }
  // The gain taper, the table EB14 and the main PLL at f + 1 MHz are programmed before the 5 ms
  // wait and the first reading.
  image_[kEp2] = uint8_t((tda18271::RfBandOf(f) << 5) | (tda18271::kGainTaper.Lookup(f) & 0x1F));
  image_[kEb14] = uint8_t(tda18271::kC2RfCalibration.Lookup(f));
  TDA_TRY(WriteRegister(kEp2));
  TDA_TRY(WriteRegister(kEb14));
  ProgramMainPll(f + kCalibrationOffsetHz);
  TDA_TRY(WriteRegisters(kMpd, 4));
  delay_->Sleep(5);
  image_[kEp4] = uint8_t((image_[kEp4] & 0xFD) | 0x01);
  TDA_TRY(WriteRegister(kEp4));
  TDA_TRY(WriteRegister(kEp2));
  uint8_t reading = 0;
  TDA_TRY(ReadPowerDetector(&reading));
  if (reading >= cid.target) {
    *calibrate = true;
    return Status::Ok;
  }
  // The upward sweep starts at offset 0, measuring f again after the first reading, then steps by
  // 200 kHz below the limit. Example with a 600 kHz limit: up at 0, 200 and 400 kHz; then down at
  // 200 and 400 kHz.
  for (uint32_t o = 0; o < cid.sweepLimitHz; o += kSweepStepHz) {
    ProgramMainPll(f + o + kCalibrationOffsetHz);
    TDA_TRY(WriteRegisters(kMpd, 4));
    TDA_TRY(WriteRegister(kEp2));
    TDA_TRY(ReadPowerDetector(&reading));
    if (reading >= cid.target) {
      *hz = f + o;
      *calibrate = true;
      return Status::Ok;
    }
  }
  // Only the first downward step waits 5 ms after the PLL write.
  for (uint32_t o = kSweepStepHz; o < cid.sweepLimitHz; o += kSweepStepHz) {
    ProgramMainPll(f - o + kCalibrationOffsetHz);
    TDA_TRY(WriteRegisters(kMpd, 4));
    if (o == kSweepStepHz) delay_->Sleep(5);
    TDA_TRY(WriteRegister(kEp2));
    TDA_TRY(ReadPowerDetector(&reading));
    if (reading >= cid.target) {
      *hz = f - o;
      *calibrate = true;
      return Status::Ok;
    }
  }
  // When no step reaches the target, *hz is unchanged and calibrate stays false. CalibrateBand
  // then uses the table byte, giving an offset of 0 for this point.
  return Status::Ok;
}

DrvStatus CTda18271C2Module::RfCalibration(uint32_t hz, uint8_t* eb14) {
  // Calibration mode is switched off before the band-pass, band, gain taper and K/M settings for
  // hz are written.
  image_[kEp4] &= uint8_t(~kEp4CalMode);
  TDA_TRY(WriteRegister(kEp4));
  image_[kEb18] |= 0x03;
  TDA_TRY(WriteRegister(kEb18));
  image_[kEp3] |= 0x40;
  image_[kEp1] = uint8_t((image_[kEp1] & 0xF8) | (tda18271::kBandPass.Lookup(hz) & 7));
  image_[kEp2] = uint8_t((tda18271::RfBandOf(hz) << 5) | (tda18271::kGainTaper.Lookup(hz) & 0x1F));
  const tda18271::KmRow& km = tda18271::kC2Km.Lookup(hz);
  image_[kEb13] = uint8_t((image_[kEb13] & 0x83) | (km.k << 4) | (km.m << 2));
  TDA_TRY(WriteRegisters(kEp1, 3));
  TDA_TRY(WriteRegister(kEb13));
  image_[kEb4] |= kEb4PllStart;
  TDA_TRY(WriteRegister(kEb4));
  image_[kEb7] |= kEb7PllStart;
  TDA_TRY(WriteRegister(kEb7));
  // EB14 is cleared before calibration mode goes on, so the value read back at the end is the one
  // the chip settled on.
  image_[kEb14] = 0;
  TDA_TRY(WriteRegister(kEb14));
  image_[kEb20] &= uint8_t(~0x20);
  TDA_TRY(WriteRegister(kEb20));
  image_[kEp4] |= kEp4CalMode;
  // Writes EP4, with calibration mode on, together with the register after it.
  TDA_TRY(WriteRegisters(kEp4, 2));
  ProgramCalibrationPll(hz);
  ProgramMainPll(hz + kCalibrationOffsetHz);
  // One 11-register block from EP3 carries both the calibration PLL at hz and the main PLL at hz +
  // 1 MHz.
  TDA_TRY(WriteRegisters(kEp3, 11));
  delay_->Sleep(5);
  TDA_TRY(WriteRegister(kEp2));
  TDA_TRY(WriteRegister(kEp1));
  TDA_TRY(WriteRegister(kEp2));
  TDA_TRY(WriteRegister(kEp1));
  // The PLL start bits come down only after EP2 and EP1 have each been written twice. Then 10 ms
  // pass, EB20 bit 5 is set, and 60 ms pass.
  image_[kEb4] &= uint8_t(~kEb4PllStart);
  TDA_TRY(WriteRegister(kEb4));
  image_[kEb7] &= uint8_t(~kEb7PllStart);
  TDA_TRY(WriteRegister(kEb7));
  delay_->Sleep(10);
  image_[kEb20] |= 0x20;
  TDA_TRY(WriteRegister(kEb20));
  delay_->Sleep(60);
  image_[kEp4] &= uint8_t(~kEp4CalMode);
  image_[kEb18] &= 0xFC;
  TDA_TRY(WriteRegister(kEb18));
  image_[kEp3] &= uint8_t(~0x40);
  TDA_TRY(WriteRegisters(kEp3, 2));
  TDA_TRY(WriteRegister(kEp1));
  // The result is EB14 as read back from the chip after calibration mode, EB18 bits 0-1 and EP3
  // bit 6 have been cleared again.
  TDA_TRY(RefreshRegister(kEb14));
  *eb14 = image_[kEb14];
  return Status::Ok;
}

DrvStatus CTda18271C2Module::ReadThermometer(int32_t* celsius) {
  constexpr uint8_t kTmSense = 0x10, kTmRange = 0x20, kTmReading = 0x0F;
  // The sense bit is set for the reading and cleared again before return, including after a range
  // switch.
  image_[kTm] |= kTmSense;
  TDA_TRY(WriteRegister(kTm));
  TDA_TRY(ReadShort());
  uint8_t reading = image_[kTm] & kTmReading;
  const bool high = (image_[kTm] & kTmRange) != 0;
  // A reading of 0 in the high range or 8 in the low range flips the range bit. After 10 ms the
  // chip is read again. The row's high or low value is then chosen by the range bit now set.
  if ((reading == 0 && high) || (reading == 8 && !high)) {
    image_[kTm] ^= kTmRange;
    TDA_TRY(WriteRegister(kTm));
    delay_->Sleep(10);
    TDA_TRY(ReadShort());
    reading = image_[kTm] & kTmReading;
  }
  const tda18271::ThermometerRow& row = tda18271::ThermometerLookup(reading);
  *celsius = (image_[kTm] & kTmRange) != 0 ? row.highC : row.lowC;
  image_[kTm] &= uint8_t(~kTmSense);
  TDA_TRY(WriteRegister(kTm));
  return Status::Ok;
}

uint8_t CTda18271C2Module::TrackingFilterByte(uint32_t hz, int32_t temperature) const {
  // EB14 is the table byte v, plus the band's calibration correction c, plus the temperature term
  // d, clamped to 0 to 255.
  const int64_t v = tda18271::kC2RfCalibration.Lookup(hz);
  const tda18271::RfBandRow& band = BandOf(hz);
  int64_t c = 0;
  if (band.rf1 != 0) {
    // The second segment (b2, a2 from rf2) is used only when the band has a third point and hz is
    // at or above rf2. Otherwise the first segment runs from rf1. A band with no rf1 gets no
    // correction. Example: b1 2, a1 40000, rf1 100 MHz, hz 150 MHz gives c = 2 + 50 * 40000 / 1e6
    // = 4.
    if (band.rf3 != 0 && int64_t(hz) >= band.rf2) {
      c = band.b2 + ((int64_t(hz) - band.rf2) / 1'000'000) * band.a2 / 1'000'000;
    } else {
      c = band.b1 + ((int64_t(hz) - band.rf1) / 1'000'000) * band.a1 / 1'000'000;
    }
  }
  // Example: 10 degrees above calTemperature_ with a coefficient of 300 gives d = 3, so v 100 and
  // c 4 make 107.
  const int64_t d =
      (int64_t(temperature) - calTemperature_) * tda18271::kC2TemperatureCoefficient.Lookup(hz) / 1000;
  int64_t value = v + c + d;
  if (value < 0) value = 0;
  if (value > 255) value = 255;
  return uint8_t(value);
}

// ---------------------------------------------------------------------------
// Standards and channel programming
// ---------------------------------------------------------------------------
uint32_t CTda18271C2Module::DvbtIfOf(int32_t code) const {
  // Index 1 is used for 7 MHz and index 2 for 8 MHz. The 6 MHz code and any other code use index
  // 0.
  return code == kStdDvbt7 ? dvbtIf_[1] : code == kStdDvbt8 ? dvbtIf_[2] : dvbtIf_[0];
}

DrvStatus CTda18271C2Module::SetStandard(int32_t code) {
  // A repeated code writes nothing, so a change that must reach the chip needs standard_ reset
  // first, as DoInitialize does.
  if (code == standard_) return Status::Ok;
  uint8_t ep3Bits = 0;
  uint8_t fmInput = 0;
  uint32_t ifHz = 0;
  switch (code) {
    case kStdAnalogMn:
      ep3Bits = 0x1D, ifHz = 5'750'000;
      break;
    case kStdAnalogB:
      ep3Bits = 0x1E, ifHz = 6'750'000;
      break;
    case kStdAnalogGh:
    case kStdAnalogI:
    case kStdAnalogDk:
      ep3Bits = 0x1F, ifHz = 7'750'000;
      break;
    case kStdAnalogL:
      ep3Bits = secamLEmiTune_ != 0 ? 0x0D : 0x1F;
      // The SECAM-L IF comes from the analog front end. Without one, ifHz stays 0.
      if (config_.analogFrontEnd != nullptr) config_.analogFrontEnd->GetIfFrequency(&ifHz);
      break;
    case kStdAnalogLPrime:
      ep3Bits = 0x1F, ifHz = 1'250'000;
      break;
    case kStdFm:
      ep3Bits = 0x18, ifHz = 1'250'000;
      // The FM input bit in EP4 is set only when FM is not on the main input. Every other standard
      // clears it at the EP4 assignment below.
      fmInput = config_.fmOnMainInput != 0 ? 0 : kEp4FmInput;
      break;
    case kStdDigitalOther:
      ep3Bits = 0x18, ifHz = 4'000'000;
      break;
    case kStdDvbt7:
    case kStdDvbt8:
    case kStdDvbt6:
      // The EP3 bits for DVB-T come from dvbtStd_, indexed 0, 1 and 2 for 6, 7 and 8 MHz, like the
      // IF.
      ep3Bits = uint8_t(dvbtStd_[code == kStdDvbt6 ? 0 : code == kStdDvbt7 ? 1 : 2]);
      ifHz = DvbtIfOf(code);
      break;
    case kStdDvbc:
      ep3Bits = 0x19, ifHz = 4'000'000;
      break;
    case kStdDigital5M:
      ep3Bits = 0x1B, ifHz = 5'000'000;
      break;
    case kStdDigitalHint0:
    case kStdDigital9M:
      ep3Bits = 0x1B, ifHz = 5'380'000;
      break;
    case kStdAtsc:
      ep3Bits = uint8_t(atscStd_), ifHz = atscIf_;
      break;
    case kStdQam:
      ep3Bits = uint8_t(qamStd_), ifHz = qamIf_;
      break;
    default:
      return Status::NotSupported;
  }
  // Only EP3's standard field, bits 4-0, changes. Its top three bits are kept.
  image_[kEp3] = uint8_t((image_[kEp3] & 0xE0) | (ep3Bits & 0x1F));
  image_[kEp4] = uint8_t((image_[kEp4] & ~kEp4FmInput) | fmInput);
  ifHz_ = ifHz;
  SetIfLevelBits();
  // Codes up to kStdFm are taken as analog: the MPD digital bit is cleared and EB22 gets the
  // analog value. Higher codes set the bit and use agcTop_.
  if (code <= kStdFm) {
    image_[kMpd] &= uint8_t(~kMpdDigital);
    image_[kEb22] = kEb22Analog;
  } else {
    image_[kMpd] |= kMpdDigital;
    image_[kEb22] = agcTop_;
  }
  standard_ = code;
  TDA_TRY(WriteRegisters(kEp3, 2));
  TDA_TRY(WriteRegister(kMpd));
  TDA_TRY(WriteRegister(kEb22));
  return Status::Ok;
}

DrvStatus CTda18271C2Module::SetRfFrequency(uint32_t hz) {
  if (delay_ == nullptr || i2c_ == nullptr) return Status::NullPointer;
  // EP1 is read from the chip, not from the image, so a chip that lost its calibrated bit is
  // noticed before any channel register is written.
  TDA_TRY(RefreshRegister(kEp1));
  if ((image_[kEp1] & kEp1Calibrated) == 0) {
    // The chip was reset under us: calibrate again before the channel.
    DebugPrint(&kModule, DBG_WARNING, "TDA18271 lost its calibration; initialising again");
    // The standard is saved because DoInitialize resets standard_ to none. Restoring it rewrites
    // EP3/EP4/MPD/EB22, and EP4 then gets the IF level still in ifLevel_.
    const int32_t standard = standard_;
    TDA_TRY(DoInitialize());
    if (standard != kStdNone) TDA_TRY(SetStandard(standard));
    SetIfLevelBits();
    TDA_TRY(WriteRegister(kEp4));
  }
  // The AGC freeze bit is cleared at every channel when TDA18271_Freeze_AGC is set, except with
  // the SECAM-L EMI tune.
  if (freezeAgc_ != 0 && secamLEmiTune_ == 0) {
    image_[kEb12] &= uint8_t(~kEb12AgcFreeze);
    TDA_TRY(WriteRegister(kEb12));
  }
  image_[kEp3] &= uint8_t(~kEp3Standby);
  firstProgramming_ = 1;
  TDA_TRY(WriteRegister(kEp3));
  int32_t t = 0;
  // The temperature read now, set against calTemperature_, supplies the temperature term of the
  // tracking-filter byte.
  TDA_TRY(ReadThermometer(&t));
  image_[kEb14] = TrackingFilterByte(hz, t);
  TDA_TRY(WriteRegister(kEb14));
  const bool secamL = standard_ == kStdAnalogL || standard_ == kStdAnalogLPrime;
  // The standard bits are saved so that the EMI-tune path can restore them after changing EP3 bits
  // 2 and 4.
  const uint8_t ep3Standard = image_[kEp3] & 0x1F;
  if (secamLEmiTune_ != 0) {
    image_[kEb18] &= 0x7F;
    image_[kEp3] &= uint8_t(~0x04);
    if (!secamL) {
      image_[kEb12] = uint8_t((image_[kEb12] & 0xDF) | 0x10);
      image_[kEb21] |= 0x83;
    } else {
      image_[kEb21] &= 0x7F;
      image_[kEb12] &= 0xCF;
      image_[kEp3] |= 0x10;
      TDA_TRY(WriteRegister(kEp3));
    }
    TDA_TRY(WriteRegister(kEb12));
    TDA_TRY(WriteRegister(kEb18));
  }
  TDA_TRY(WriteRegisters(kEb21, 3));
  // With the EMI tune on SECAM-L or L', a full second passes before the channel is programmed.
  if (secamLEmiTune_ != 0 && secamL) delay_->Sleep(1000);
  image_[kEp5] = uint8_t((image_[kEp5] & 0xF8) | (tda18271::kC2ImageRejection.Lookup(hz) & 7));
  image_[kEp1] = uint8_t((image_[kEp1] & 0xF8) | (tda18271::kBandPass.Lookup(hz) & 7));
  image_[kEp2] = uint8_t((tda18271::RfBandOf(hz) << 5) | (tda18271::kGainTaper.Lookup(hz) & 0x1F));
  image_[kEb1] = uint8_t((image_[kEb1] & 0xF8) | 0x04);
  TDA_TRY(WriteRegister(kEb1));
  // The main PLL runs at RF plus IF. Example: 175.25 MHz under analog B (IF 6.75 MHz) programs 182
  // MHz.
  ProgramMainPll(hz + ifHz_);
  // 15 registers from TM carry the band, the gain taper, the image rejection and the main PLL in
  // one transfer.
  TDA_TRY(WriteRegisters(kTm, 15));
  // The PLL start bit is pulsed for 1 ms, then 25 ms pass before the EMI-tune restore or the
  // return.
  image_[kEb4] |= kEb4PllStart;
  TDA_TRY(WriteRegister(kEb4));
  delay_->Sleep(1);
  image_[kEb4] &= uint8_t(~kEb4PllStart);
  TDA_TRY(WriteRegister(kEb4));
  delay_->Sleep(5);
  delay_->Sleep(20);
  if (secamLEmiTune_ != 0) {
    image_[kEp3] = uint8_t((image_[kEp3] & 0xE0) | ep3Standard);
    TDA_TRY(WriteRegister(kEp3));
    if (secamL) {
      image_[kEp3] &= uint8_t(~0x10);
      TDA_TRY(WriteRegister(kEp3));
    }
    image_[kEb18] |= 0x80;
    image_[kEb12] |= 0x30;
    image_[kEb21] |= 0x80;
    TDA_TRY(WriteRegister(kEb12));
    TDA_TRY(WriteRegister(kEb18));
    TDA_TRY(WriteRegister(kEb21));
  }
  // rfHz_ is updated only when every step succeeded.
  rfHz_ = hz;
  return Status::Ok;
}

// ---------------------------------------------------------------------------
// Worker coordination
// ---------------------------------------------------------------------------
DrvStatus CTda18271C2Module::BeforeTune() {
  if (workerRunning_ == 0) return Status::Ok;
  // The worker is sent idle and given a moment to get there; the tune goes on
  // after that whatever it does, as every piece of the worker's chip and
  // decoder work holds the chip lock the tune takes next.
  worker_->Request(CAftWorker::kIdle);
  // The wait is bounded at kIdleWaitSteps times kIdleWaitMs.
  for (uint32_t i = 0; i < kIdleWaitSteps && !worker_->Idle(); ++i) delay_->Sleep(kIdleWaitMs);
  return Status::Ok;
}

DrvStatus CTda18271C2Module::StartFineTuning() {
  // Without a running worker, the fine tune runs at once on the tuning thread and its status is
  // returned.
  if (workerRunning_ != 0) return worker_->Request(CAftWorker::kStart);
  return SynchronousFineTune(this);
}

// ---------------------------------------------------------------------------
// Tunes
// ---------------------------------------------------------------------------
DrvStatus CTda18271C2Module::DoTuneAnalogTv(const AnalogTuneRequest* request) {
  if (request == nullptr || delay_ == nullptr || i2c_ == nullptr || config_.analogFrontEnd == nullptr)
    return Status::NullPointer;
  const AnalogTuneRequest r = *request;
  // When PrepareAnalog fails, its status is returned before this tune writes any register.
  if (DrvStatus s = PrepareAnalog(r, true); s != Status::Ok) return s;
  ifLevel_ = levelAnalog_;
  SetIfLevelBits();
  // A status of 9 or more from the IF-level write is returned as it is, and lower statuses go on
  // to the channel. A channel failure is reported as NotInitialised. EndAnalog runs on either
  // failure.
  DrvStatus s = WriteRegister(kEp4);
  if (s < kWriteFailure)
    s = SetRfFrequency(r.frequencyHz) == Status::Ok ? Status::Ok : Status::NotInitialised;
  if (s != Status::Ok) {
    EndAnalog();
    return s;
  }
  // kind_ and the kept request change only after success, so a power-up repeats only a tune that
  // reached the chip. StartFineTuning's status does not change the tune's answer.
  kind_ = kFrontEndAnalogTv;
  analog_ = r;
  StartFineTuning();
  return Status::Ok;
}

DrvStatus CTda18271C2Module::DoTuneFm(const AnalogTuneRequest* request) {
  IAnalogFrontEnd* afe = config_.analogFrontEnd;
  if (request == nullptr || afe == nullptr || delay_ == nullptr) return Status::NullPointer;
  const AnalogTuneRequest r = *request;
  // The demodulator output and the front end's AGC mode and restart are touched only when coming
  // from a non-FM tune.
  if (kind_ != kFrontEndFm) {
    if (config_.demodulator != nullptr) config_.demodulator->EnableOutput(0);
    afe->SetAgcMode(1);
    afe->Restart(kFrontEndFm);
  }
  if (audio_ != nullptr) audio_->SetMute(1, 64);
  delay_->Sleep(20);
  // Whatever fails from here on, the sound muted above is given back: a
  // failed tune must not leave the radio silent until the next one.
  DrvStatus s = SetStandard(kStdFm) == Status::Ok ? Status::Ok : Status::NotInitialised;
  if (s == Status::Ok) {
    ifLevel_ = levelFm_;
    SetIfLevelBits();
    if (DrvStatus written = WriteRegister(kEp4); written >= kWriteFailure) {
      s = written;
    } else if (SetRfFrequency(r.frequencyHz) != Status::Ok) {
      s = Status::NotInitialised;
    }
  }
  if (audio_ != nullptr) audio_->SetMute(0, 64);
  if (s != Status::Ok) return s;
  kind_ = kFrontEndFm;
  fm_ = r;
  return Status::Ok;
}

// kind_ and the kept request are set before any programming, so DVB-T stays the current kind for
// power-up even when the channel write fails.
DrvStatus CTda18271C2Module::DoTuneDvbt(DvbtTuneRequest* request) {
  IDemodulator* demod = config_.demodulator;
  if (request == nullptr || demod == nullptr || delay_ == nullptr) return Status::NullPointer;
  if (kind_ != kFrontEndDvbt) {
    // The front end's AGC mode is changed only when the analog side is in use (usage_ bit 0).
    if (config_.analogFrontEnd != nullptr && (usage_ & 1) != 0) config_.analogFrontEnd->SetAgcMode(0);
    demod->EnableOutput(1);
  }
  kind_ = kFrontEndDvbt;
  dvbt_ = *request;
  demod->SetTransmissionParameters(request);
  demod->Reserved4(112);
  demod->Reserved5(0, 0, 0);
  // The request's bandwidth is the starting value, and the demodulator may replace it. Any value
  // other than 6, 7 or 8 picks 7 or 8 MHz by the split frequency.
  uint32_t mhz = request->bandwidth;
  demod->GetBandwidth(&mhz);
  int32_t code;
  switch (mhz) {
    case 6:
      code = kStdDvbt6;
      break;
    case 7:
      code = kStdDvbt7;
      break;
    case 8:
      code = kStdDvbt8;
      break;
    default:
      code = request->frequency <= kDvbtBandwidthSplitHz ? kStdDvbt7 : kStdDvbt8;
      break;
  }
  TDA_TRY(SetStandard(code));
  ifLevel_ = levelDvbt_;
  SetIfLevelBits();
  TDA_TRY(WriteRegister(kEp4));
  if (SetRfFrequency(request->frequency) != Status::Ok) return Status::NotInitialised;
  if (autoOffset_ != 0) demod->SetAutoOffset(1);
  DrvStatus s = demod->StartAcquisition();
  // The offset search runs only with EnableAutoOffset and a successful first acquisition that did
  // not lock.
  if (s != Status::Ok || autoOffset_ == 0) return s;
  uint32_t locked = 0;
  demod->GetLock(&locked);
  if (locked != 0) return s;
  uint8_t code8 = kOffsetNone;
  demod->GetOffsetCode(&code8);
  // Indexed by the demodulator's offset code. Index 3 adds 333 kHz: 474,000,000 becomes
  // 474,333,000. A code beyond the table leaves the channel where it is.
  static constexpr int32_t kOffsets[] = {0, 166'000, -166'000, 333'000, -333'000, 500'000, -500'000};
  if (code8 == kOffsetNone || code8 >= std::size(kOffsets)) return s;
  // The kept request keeps the frequency asked for; the offset is found
  // again when it is repeated.
  request->frequency = uint32_t(int64_t(request->frequency) + kOffsets[code8]);
  if (SetRfFrequency(request->frequency) != Status::Ok) return Status::NotInitialised;
  demod->SetAutoOffset(0);
  return demod->StartAcquisition();
}

DrvStatus CTda18271C2Module::DoTuneAtsc(const AtscTuneRequest* request) {
  IDemodulator* demod = config_.demodulator;
  if (request == nullptr || delay_ == nullptr) return Status::NullPointer;
  if (demod == nullptr) return Status::NullPointer;
  const AtscTuneRequest r = *request;
  // The demodulator is powered and enabled only when coming from a kind other than ATSC or DVB-C.
  if (kind_ != kFrontEndAtsc && kind_ != kFrontEndDvbc) {
    if (config_.analogFrontEnd != nullptr && (usage_ & 1) != 0) config_.analogFrontEnd->SetAgcMode(0);
    demod->SetPower(1);
    demod->EnableOutput(1);
  }
  uint32_t rf = r.frequencyHz;
  const bool vsb = r.modulation == kModulation8vsb;
  if (vsb || r.modulation == kModulationQam64 || r.modulation == kModulationQam256) rf += kAtscRfOffsetHz;
  uint32_t modulation = r.modulation;
  if (DrvStatus s = demod->SetProperty(kDemodPropertyModulation, &modulation, sizeof modulation);
      s != Status::Ok)
    return s;
  // 4 is kept when the demodulator leaves the hint unset, and it selects kStdDigitalOther. Hint 0
  // selects kStdDigitalHint0, hint 1 ATSC or QAM by modulation, and hint 3 the 6 MHz DVB-T
  // standard.
  uint32_t hint = 4;
  demod->GetIfHint(&hint);
  int32_t code = hint == 0   ? kStdDigitalHint0
                 : hint == 1 ? (vsb ? kStdAtsc : kStdQam)
                 : hint == 3 ? kStdDvbt6
                             : kStdDigitalOther;
  TDA_TRY(SetStandard(code));
  // Every modulation other than 8-VSB takes the cable level, whatever standard the hint chose.
  ifLevel_ = vsb ? levelAtsc_ : levelQam_;
  SetIfLevelBits();
  TDA_TRY(WriteRegister(kEp4));
  if (DrvStatus s = SetRfFrequency(rf); s != Status::Ok) return s;
  // The acquisition's status is returned after the settle wait, and the kind is recorded even when
  // acquisition failed.
  DrvStatus s = demod->StartAcquisition();
  delay_->Sleep(kAtscSettleMs);
  kind_ = kFrontEndAtsc;
  atsc_ = r;
  return s;
}

DrvStatus CTda18271C2Module::DoTuneDvbc(uint32_t frequencyHz, uint32_t modulation) {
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
  ifLevel_ = kLevelDvbc;
  SetIfLevelBits();
  TDA_TRY(WriteRegister(kEp4));
  if (DrvStatus s = SetRfFrequency(frequencyHz); s != Status::Ok) return s;
  demod->StartAcquisition();
  DrvStatus s = Status::Ok;
  // The demodulator is polled every 50 ms, at most kDvbcPolls times, until it reports locked == 1.
  // The answer is the last GetSignal status.
  for (uint32_t i = 0; i < kDvbcPolls; ++i) {
    delay_->Sleep(50);
    uint32_t locked = 0;
    s = demod->GetSignal(1, kSignalLocked, &locked);
    if (locked == 1) break;
  }
  kind_ = kFrontEndDvbc;
  // A DVB-C tune is kept in the ATSC request slot, with its frequency and modulation.
  atsc_ = AtscTuneRequest{frequencyHz, modulation};
  return s;
}

// ---------------------------------------------------------------------------
// Power
// ---------------------------------------------------------------------------
DrvStatus CTda18271C2Module::DoSetPowerState(uint32_t state, int32_t requester) {
  if (i2c_ == nullptr) return Status::NullPointer;
  const uint32_t present =
      (config_.demodulator != nullptr ? 2u : 0u) | (config_.analogFrontEnd != nullptr ? 1u : 0u);
  // The device requester counts as both sides (3), analog as 1, digital as 2, and any other
  // requester as neither.
  const uint32_t bits = requester == kPowerRequesterDevice    ? 3u
                        : requester == kPowerRequesterAnalog  ? 1u
                        : requester == kPowerRequesterDigital ? 2u
                                                              : 0u;
  IDemodulator* demod = config_.demodulator;
  IAnalogFrontEnd* afe = config_.analogFrontEnd;
  if (state == 0) {
    if (afe != nullptr && (bits & 1) != 0) afe->Initialize();
    DrvStatus status = Status::Ok;
    bool tunerInitialised = false;
    // The tuner is re-initialised for the device, or when no side other than the requester's is in
    // use. Example: with usage_ 2 (digital on) an analog power-up gives 2 & ~1 & 3 = 2, so
    // digital's channel is left untouched.
    if (requester == kPowerRequesterDevice || (usage_ & ~bits & 3) == 0) {
      status = DoInitialize();
      tunerInitialised = true;
    }
    if (demod != nullptr) {
      if ((tunerInitialised && (config_.tunerVariant == 0 || config_.keepAwake != 0)) ||
          requester == kPowerRequesterDevice) {
        demod->Initialize();
      } else if ((bits & 2) != 0) {
        demod->SetPower(1);
      }
    }
    // Only sides whose hardware is present are marked in use.
    usage_ |= bits & present;
    // The tune of the side is repeated when it is still current; a power-down
    // of its side has cleared it, and the next tune programs the channel.
    // With nothing to repeat the initialisation's own result is the answer:
    // a chip that could not be initialised is not reported powered up.
    const int32_t current = kind_;
    const bool digital = current == kFrontEndAtsc || current == kFrontEndDvbt || current == kFrontEndDvbc;
    const bool analog = current == kFrontEndFm || current == kFrontEndAnalogTv;
    if ((digital && (bits & 2) != 0) || (analog && (bits & 1) != 0) ||
        (current != -1 && !digital && !analog)) {
      // A kind that is neither analog nor digital but not -1 is always repeated, whichever side
      // powered up.
      return RepeatTune(current);
    }
    return status;
  }
  if ((bits & 2) != 0 && demod != nullptr) demod->SetPower(0);
  usage_ &= ~bits;
  const bool digitalKind = kind_ == kFrontEndAtsc || kind_ == kFrontEndDvbt || kind_ == kFrontEndDvbc;
  // Powering down a side clears kind_ only when the current kind belongs to it. A non-digital
  // kind, including -1, counts as analog here.
  if (((bits & 2) != 0 && digitalKind) || ((bits & 1) != 0 && !digitalKind)) kind_ = -1;
  if ((usage_ & 3) == 0 || requester == kPowerRequesterDevice) {
    // Tuner variant 0 or keepAwake sets only the standby bit. Otherwise EP3's top three bits
    // become 110 and the standard bits are kept.
    if (config_.tunerVariant == 0 || config_.keepAwake != 0) {
      image_[kEp3] |= kEp3Standby;
    } else {
      image_[kEp3] = uint8_t((image_[kEp3] & 0x1F) | 0xC0);
    }
    TDA_TRY(WriteRegister(kEp3));
    delay_->Sleep(20);
  }
  // The analog front end's readiness is checked after any standby write, and it alone decides a
  // NotInitialised answer.
  if ((bits & 1) != 0 && afe != nullptr && afe->IsReady() != Status::Ok) return Status::NotInitialised;
  return Status::Ok;
}
