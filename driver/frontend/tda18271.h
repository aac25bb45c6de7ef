// The TDA18271 silicon tuner as the five TDA18271 front-end modules drive
// it: ITunerModule, the configuration record the module fills, the factory
// that reads the tuner's identity and picks the C1 or C2 revision driver,
// and what both revision drivers share (the shadow image of the chip's 39
// registers and its transfers through the tuner's I2C gate, PLL programming
// from the frequency maps, the tuner standards, the digital tunes' demodulator
// steps, mode caps, status and the analog channel search).
#pragma once

#include <cstddef>
#include <cstdint>

#include "driver/frontend/front_end_module.h"
#include "driver/frontend/tda18271_maps.h"
#include "driver/os/board_description.h"
#include "driver/os/device_access.h"
#include "driver/os/pool.h"
#include "driver/os/status.h"

class IAnalogFrontEnd;
class IDemodulator;
class CChipLock;
class COsDelay;

// Where the tuner's I2C gate is.
enum Tda18271GateMode : uint32_t {
  kTda18271GateAnalogFrontEnd = 0,  // behind the analog front end's gate
  kTda18271GateDemodulator = 1,     // behind the demodulator's gate
  kTda18271GateNone = 2,
};

// Filled by the front-end module; the tuner driver keeps a copy.
struct Tda18271Config {
  uint32_t family;       // always 3
  uint32_t boardNumber;  // 2 (48), 8 (135), 9 (136), 10 (138), 11 (139); not read by the tuner
  IAnalogFrontEnd* analogFrontEnd;
  IDemodulator* demodulator;
  uint32_t gateMode;
  uint8_t tunerVariant;    // 0..3
  uint32_t keepAwake;      // 0
  uint32_t reserved;       // 1 in module 48
  uint32_t fmOnMainInput;  // set by the tuner driver from its FM input flag
  uint32_t pllSelection;   // 0: the channel on the main PLL
};
static_assert(sizeof(Tda18271Config) == 48);
static_assert(offsetof(Tda18271Config, analogFrontEnd) == 8);
static_assert(offsetof(Tda18271Config, gateMode) == 24);
static_assert(offsetof(Tda18271Config, tunerVariant) == 28);
static_assert(offsetof(Tda18271Config, pllSelection) == 44);

// The tuner behind the front-end modules. Slot 0 is the deleting destructor,
// the operations follow in declaration order.
class ITunerModule : public CPoolObject {
 public:
  virtual ~ITunerModule() = default;
  // Power-on initialisation and calibration of the chip.
  virtual DrvStatus Initialize() = 0;
  // Dispatch by FrontEndKind. The request is the caller's own tuning state
  // and is tuned in place: a DVB-T offset search leaves its frequency where
  // the multiplex was found, so the caller's next tune goes there.
  virtual DrvStatus Tune(const void* request, uint32_t size, uint32_t kind) = 0;
  virtual DrvStatus SearchAnalog(const AnalogSearchRequest* request, uint32_t size, uint32_t kind,
                                 int32_t* out) = 0;
  virtual DrvStatus GetModeCaps(uint32_t kind, uint32_t size, TunerModeCaps* out) = 0;
  virtual DrvStatus GetDemodInfo(uint32_t id, void* out, uint32_t size) = 0;
  // No operation: 19 when b is given, else 40; no caller uses it.
  virtual DrvStatus DefaultNoop(uint32_t a, void* b) {
    (void)a;
    return b != nullptr ? Status::NotSupported : Status::NullPointer;
  }
  // The demodulator's GetSignal.
  virtual DrvStatus GetDemodSignal(uint32_t atsc, uint32_t which, int32_t* out) = 0;
  virtual DrvStatus GetAnalogStatus(uint32_t which, int32_t* out) = 0;
  // Forwarded to the analog front end's Unsupported26 (a, *b, c).
  virtual DrvStatus AnalogFrontEndQuery(uint32_t a, const uint32_t* b, void* c) = 0;
  virtual DrvStatus TuneAnalogTv(const AnalogTuneRequest* request) = 0;
  virtual DrvStatus TuneFm(const AnalogTuneRequest* request) = 0;
  virtual DrvStatus TuneDvbt(DvbtTuneRequest* request) = 0;
  virtual DrvStatus TuneAtsc(const AtscTuneRequest* request) = 0;
  virtual DrvStatus SetPowerState(uint32_t state, int32_t requester) = 0;
  virtual DrvStatus EnterStandby() = 0;
  virtual DrvStatus LeaveStandby() = 0;
  virtual DrvStatus SetDvbtIfFrequency(uint32_t hz) = 0;
  virtual DrvStatus GetDvbtIfFrequency(uint32_t* hz) = 0;
};

// Opens (1) or closes (0) the tuner's I2C gate for the factory's identity
// read: 62 when the gate's object is missing; mode 2 succeeds at once.
DrvStatus OpenTda18271ProbeGate(const Tda18271Config& config, COsDelay* delay, uint32_t open);

// Reads the tuner's identity and makes its revision driver: none when the
// delay object cannot be made, a gate fails, the identity cannot be read or
// there is no memory. "Force C1 code" (Parameters) picks C1 for any identity.
ITunerModule* CreateTda18271Module(const TunerDescriptor* descriptor, const Tda18271Config* config,
                                   II2cBus* i2c, IGpio* gpio, CAudioDecoderAdapter* audio,
                                   CVideoDecoderAdapter* video, COsServices* os, COsRegistry* registry,
                                   uint8_t fmInputFlag);

// Tuner standard codes.
enum Tda18271Standard : int32_t {
  kStdAnalogMn = 0,
  kStdAnalogB = 1,
  kStdAnalogGh = 2,
  kStdAnalogI = 3,
  kStdAnalogDk = 4,
  kStdAnalogL = 5,
  kStdAnalogLPrime = 6,
  kStdFm = 7,
  kStdDigitalOther = 9,
  kStdDvbt7 = 11,
  kStdDvbt8 = 12,
  kStdDvbc = 13,
  kStdDigital5M = 14,
  kStdDigitalHint0 = 15,
  kStdDigital9M = 16,
  kStdDvbt6 = 17,
  kStdAtsc = 19,
  kStdQam = 20,
  kStdNone = 21,  // at start: the first SetStandard always programs
};

// What both revision drivers share. The public slots take the front end's
// chip lock (when the revision has one) around their register sequences;
// the Do* operations run with it held.
class CTda18271Module : public ITunerModule {
 public:
  // Registers, in the datasheet's names.
  enum Register : uint8_t {
    kId = 0x00,
    kTm = 0x01,
    kPl = 0x02,
    kEp1 = 0x03,
    kEp2 = 0x04,
    kEp3 = 0x05,
    kEp4 = 0x06,
    kEp5 = 0x07,
    kCpd = 0x08,
    kCd1 = 0x09,
    kCd2 = 0x0A,
    kCd3 = 0x0B,
    kMpd = 0x0C,
    kMd1 = 0x0D,
    kMd2 = 0x0E,
    kMd3 = 0x0F,
    kEb1 = 0x10,
    kEb4 = 0x13,
    kEb7 = 0x16,
    kEb10 = 0x19,
    kEb12 = 0x1B,
    kEb13 = 0x1C,
    kEb14 = 0x1D,
    kEb17 = 0x20,
    kEb18 = 0x21,
    kEb20 = 0x23,
    kEb21 = 0x24,
    kEb22 = 0x25,
    kEb23 = 0x26,
  };
  static constexpr uint32_t kRegisterCount = 39;
  static constexpr uint32_t kShortRead = 16;  // registers 0x00-0x0F

  // Field bits.
  static constexpr uint8_t kEp1Calibrated = 0x08;    // read back
  static constexpr uint8_t kEp1FirstProgram = 0x40;  // the first-programming flag
  static constexpr uint8_t kEp3Standby = 0xE0;       // bits 7-5
  static constexpr uint8_t kEp4FmInput = 0x80;
  static constexpr uint8_t kEp4IfLevel = 0x1C;  // bits 4-2
  static constexpr uint8_t kEp4CalMode = 0x03;
  static constexpr uint8_t kEb4PllStart = 0x20, kEb7PllStart = 0x20;
  static constexpr uint8_t kEb12AgcFreeze = 0x20;
  static constexpr uint8_t kMpdDigital = 0x80;
  static constexpr uint8_t kEb22Analog = 0x2C;
  static constexpr uint8_t kPowerDetector = 0x3F;  // EB10 bits 5-0

  // KS analog standard bits the analog tune reads.
  static constexpr uint32_t kSecamBits = 0x000FF000;  // SECAM B, D, G, H, K, K1, L, L1
  static constexpr uint32_t kAtscRfOffsetHz = 1'750'000;
  static constexpr uint32_t kDvbtBandwidthSplitHz = 300'000'000;
  static constexpr uint32_t kDefaultIf6 = 3'250'000, kDefaultIf7 = 3'800'000, kDefaultIf8 = 4'300'000;

  ~CTda18271Module() override;
  CTda18271Module(const CTda18271Module&) = delete;
  CTda18271Module& operator=(const CTda18271Module&) = delete;

  DrvStatus Tune(const void* request, uint32_t size, uint32_t kind) override;
  DrvStatus SearchAnalog(const AnalogSearchRequest* request, uint32_t size, uint32_t kind,
                         int32_t* out) override;
  DrvStatus GetModeCaps(uint32_t kind, uint32_t size, TunerModeCaps* out) override;
  DrvStatus GetDemodInfo(uint32_t id, void* out, uint32_t size) override;
  DrvStatus GetDemodSignal(uint32_t atsc, uint32_t which, int32_t* out) override;
  DrvStatus GetAnalogStatus(uint32_t which, int32_t* out) override;
  DrvStatus AnalogFrontEndQuery(uint32_t a, const uint32_t* b, void* c) override;
  DrvStatus TuneAnalogTv(const AnalogTuneRequest* request) override;
  DrvStatus TuneFm(const AnalogTuneRequest* request) override;
  DrvStatus TuneDvbt(DvbtTuneRequest* request) override;
  DrvStatus TuneAtsc(const AtscTuneRequest* request) override;
  DrvStatus SetPowerState(uint32_t state, int32_t requester) override;
  DrvStatus EnterStandby() override;
  DrvStatus LeaveStandby() override;
  DrvStatus SetDvbtIfFrequency(uint32_t hz) override;
  DrvStatus GetDvbtIfFrequency(uint32_t* hz) override;

  // Status of the construction: 0, or why it stopped.
  DrvStatus ConstructionStatus() const { return constructed_; }
  uint8_t Image(uint32_t reg) const { return reg < kRegisterCount ? image_[reg] : 0; }
  int32_t CurrentStandard() const { return standard_; }
  uint32_t IfFrequency() const { return ifHz_; }
  uint32_t IfLevel() const { return ifLevel_; }
  int32_t CurrentKind() const { return kind_; }
  uint32_t LastFoundHz() const { return foundHz_; }
  const Tda18271Config& Config() const { return config_; }
  const AnalogTuneRequest& KeptAnalog() const { return analog_; }
  const DvbtTuneRequest& KeptDvbt() const { return dvbt_; }
  // The last ATSC or DVB-C request (frequency and modulation).
  const AtscTuneRequest& KeptAtsc() const { return atsc_; }
  uint8_t Address() const { return address_; }
  // The RF frequency of the last channel programming.
  uint32_t RfFrequency() const { return rfHz_; }

  // Used by the fine tuning (caller holds the chip lock).
  IAnalogFrontEnd* AnalogFrontEnd() const { return config_.analogFrontEnd; }
  CVideoDecoderAdapter* Video() const { return video_; }
  CAudioDecoderAdapter* Audio() const { return audio_; }
  COsDelay* Delay() const { return delay_; }
  CChipLock* ChipLock() const { return chipLock_; }
  // Sets the AGC freeze bit (EB12 bit 5) and writes it.
  DrvStatus FreezeAgc();

 protected:
  CTda18271Module(const TunerDescriptor* descriptor, const Tda18271Config* config, II2cBus* i2c, IGpio* gpio,
                  CAudioDecoderAdapter* audio, CVideoDecoderAdapter* video, COsServices* os,
                  COsRegistry* registry, uint8_t fmInputFlag);

  // What the revisions do differently.
  virtual uint32_t GateSleepMs() const = 0;
  virtual bool FirstProgrammingRule() const = 0;
  virtual uint8_t MainPostDivider(uint8_t rowByte) const = 0;
  virtual const tda18271::PllMap& MainPllMap() const = 0;
  virtual const tda18271::PllMap& CalibrationPllMap() const = 0;

  // Operations with the chip lock held.
  virtual DrvStatus DoInitialize() = 0;
  virtual DrvStatus DoTuneAnalogTv(const AnalogTuneRequest* request) = 0;
  virtual DrvStatus DoTuneFm(const AnalogTuneRequest* request) = 0;
  virtual DrvStatus DoTuneDvbt(DvbtTuneRequest* request) = 0;
  virtual DrvStatus DoTuneAtsc(const AtscTuneRequest* request) = 0;
  virtual DrvStatus DoTuneDvbc(uint32_t frequencyHz, uint32_t modulation) = 0;
  virtual DrvStatus DoSetPowerState(uint32_t state, int32_t requester) = 0;
  virtual DrvStatus DoGetAnalogStatus(uint32_t which, int32_t* out);
  // Before Tune, and before a power-down of the analog side, takes the chip
  // lock (C2: the fine-tuning worker goes idle).
  virtual DrvStatus BeforeTune() { return Status::Ok; }

  // Register access: the gate is opened before and closed after every
  // transfer.
  DrvStatus Gate(bool open);
  // 9 when start + count reaches 40.
  DrvStatus WriteRegisters(uint32_t start, uint32_t count);
  DrvStatus WriteRegister(uint32_t reg) { return WriteRegisters(reg, 1); }
  // Registers 0x00-0x0F into the image.
  DrvStatus ReadShort();
  // How the revision refreshes registers 0x00-0x0F (standby changes).
  virtual DrvStatus ReadLowRegisters() { return ReadShort(); }
  // All 39 registers into `out`.
  DrvStatus ReadAll(uint8_t* out);
  // All 39, refreshing one register of the image.
  DrvStatus RefreshRegister(uint32_t reg);

  void ProgramMainPll(uint32_t loHz);
  void ProgramCalibrationPll(uint32_t loHz);
  void SetIfLevelBits() { image_[kEp4] = uint8_t((image_[kEp4] & ~kEp4IfLevel) | ((ifLevel_ & 7) << 2)); }

  // The demodulator steps of the digital tunes and the analog tune's
  // standard, shared by both revisions.
  static int32_t AnalogStandardCode(uint32_t ksStandard);
  static uint32_t CorrectAnalogStandard(uint32_t frequencyHz, uint32_t country, uint32_t ksStandard);
  void ReadIfSettings();
  // Repeats the last tune of `kind` (kind cleared first): -1 gives 0, an
  // unknown kind 62.
  DrvStatus RepeatTune(int32_t kind);
  // Steps of the analog tune up to the TV path: leaves the digital side when
  // coming from it, blanks and mutes, sets the analog front end's standard
  // and the tuner standard, selects the TV path (46 when it cannot, picture
  // and sound restored).
  DrvStatus PrepareAnalog(const AnalogTuneRequest& request, bool country61Rule);
  // Unblanks and unmutes.
  void EndAnalog();
  DrvStatus ProgramSearchStep(uint32_t hz);
  // Channel programming at RF `hz` on the current standard.
  virtual DrvStatus ProgramChannel(uint32_t hz) = 0;
  virtual DrvStatus SetStandard(int32_t code) = 0;

  II2cBus* i2c_;
  IGpio* gpio_;
  CAudioDecoderAdapter* audio_;
  CVideoDecoderAdapter* video_;
  COsServices* os_;
  COsRegistry* registry_;
  COsDelay* delay_ = nullptr;
  CChipLock* chipLock_ = nullptr;
  uint8_t address_ = 0;
  uint8_t secondAddress_ = 0;
  uint8_t image_[kRegisterCount] = {};
  int32_t standard_ = kStdNone;
  uint32_t ifHz_ = 6'750'000;
  uint32_t ifLevel_ = 0;
  uint32_t rfHz_ = 0;
  uint32_t afeIfHz_ = 0;  // the analog front end's IF of the last analog standard
  Tda18271Config config_{};
  uint8_t fmInputFlag_ = 1;
  uint32_t firstProgramming_ = 1;  // rides in EP1 bit 6 where the revision has the rule

  AnalogTuneRequest analog_{};
  AnalogTuneRequest fm_{};
  DvbtTuneRequest dvbt_{};
  AtscTuneRequest atsc_{};  // ATSC or DVB-C: frequency and modulation
  int32_t kind_ = -1;
  uint32_t searchKind_ = 0;
  uint32_t foundHz_ = 0;

  // Settings.
  uint32_t autoOffset_ = 0;
  uint32_t blankVideo_ = 1;
  uint32_t ifVoltageDivider_ = 0;
  uint32_t levelAnalog_ = 2, levelFm_ = 2, levelDvbt_ = 4, levelAtsc_ = 7, levelQam_ = 7;
  uint32_t atscIf_ = 4'050'000, atscStd_ = 16, qamIf_ = 3'610'000, qamStd_ = 16;
  uint8_t agcTop_ = 0x37;
  uint32_t dvbtIf_[3] = {kDefaultIf6, kDefaultIf7, kDefaultIf8};  // 6, 7, 8 MHz
  uint32_t dvbtStd_[3] = {24, 25, 26};
  uint32_t usage_ = 0;  // bit 0 analog side in use, bit 1 digital side

  DrvStatus constructed_ = Status::NotInitialised;
};
