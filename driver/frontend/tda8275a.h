// The TDA8275A hybrid tuner of front-end module 41: PLL programming from two
// band tables, analog TV tuning with its lock and AFC procedure on the analog
// IF front end (optionally on a tuning thread of its own), FM, DVB-T (with
// the TDA10046 behind it, offset search and the enhanced LNA passes) and
// ATSC, the analog channel search with colour-standard detection, the
// board's external LNA, and the dual-tuner handshake through the registry.
//
// Every entry point takes the front end's chip lock around its chip work;
// the tuning thread holds it for its whole tune. A caller never waits for the
// thread while holding the lock.
#pragma once

#include <cstddef>
#include <cstdint>

#include "driver/frontend/front_end_module.h"
#include "driver/os/board_description.h"
#include "driver/os/device_access.h"
#include "driver/os/pool.h"
#include "driver/os/status.h"
#include "platform/kernel/kernel.h"

class IAnalogFrontEnd;
class CTda10046;
class CChipLock;
class COsDelay;
class COsThread;

struct Tda8275aConfig {
  uint32_t boardVariant;  // 1 or 3
  uint32_t unused;        // module 41 writes 2
  IAnalogFrontEnd* analogFrontEnd;
  CTda10046* demodulator;
  uint32_t gateMode;  // 0 the analog front end's gate, 1 the TDA10046's (speed 400), other none
  uint8_t lnaCode;    // 1..5
  uint8_t lnaPinA;
  uint8_t lnaPinB;
  uint32_t lnaPolarityA;   // only the low byte is read
  uint32_t lnaPolarityB;   // not read
  uint32_t modeCapsValue;  // answered for analog TV with size 16
};
static_assert(sizeof(Tda8275aConfig) == 48);
static_assert(offsetof(Tda8275aConfig, gateMode) == 24);
static_assert(offsetof(Tda8275aConfig, lnaPolarityA) == 32);

class CTda8275a : public CPoolObject {
 public:
  static constexpr uint32_t kRegisters = 13;  // at sub-addresses 0x00, 0x10, ... 0xC0
  static constexpr uint8_t kInitialImage[kRegisters] = {0x00, 0x00, 0x00, 0x1C, 0x04, 0xAB, 0x0C,
                                                        0x04, 0x22, 0xFF, 0xE0, 0x00, 0x39};
  static constexpr uint32_t kThreadStopPolls = 500;  // of 5 ms
  static constexpr uint32_t kDefaultAnalogIfHz = 43'000'000;

  CTda8275a(const TunerDescriptor* descriptor, const Tda8275aConfig* config, II2cBus* bus, IGpio* gpio,
            CAudioDecoderAdapter* audio, CVideoDecoderAdapter* video, COsServices* os, COsRegistry* registry,
            CChipLock* lock);
  // Publishes no lock, stops the tuning thread and releases its objects.
  ~CTda8275a();
  CTda8275a(const CTda8275a&) = delete;
  CTda8275a& operator=(const CTda8275a&) = delete;

  // ATSC (size 8), DVB-T (44), FM and analog TV (16); another size 9,
  // another kind 0. 37 while a tuning thread will not stop.
  DrvStatus Tune(const void* request, uint32_t size, uint32_t kind);
  // Analog channel search; the search stops once *cancel is non-zero.
  // GetStatus(128) tells where it stopped.
  DrvStatus SearchAnalog(const AnalogSearchRequest* request, const volatile int32_t* cancel);
  DrvStatus GetStatus(uint32_t which, int32_t* out);
  DrvStatus GetModeCaps(uint32_t kind, uint32_t size, TunerModeCaps* out);
  DrvStatus SetPowerState(uint32_t state, int32_t requester);
  // Stops a running tuning thread: 0 once it has ended (or none ran), 21 when
  // it did not end within 500 polls of 5 ms (it keeps its busy mark, and no
  // other thread starts while it runs).
  DrvStatus WaitTuningThread();

  // Set by the module after construction.
  void SetDualRole(uint8_t role) { dualRole_ = role; }
  void SetTunerVariant(uint8_t variant) { tunerVariant_ = variant; }
  void SetAnalogIf(uint32_t hz) { analogIfHz_ = hz; }
  // The kind re-tuned at power-up (after a search).
  void RecordRetuneKind(int32_t kind) { mode_ = kind; }

  bool Ready() const { return ready_; }
  int32_t Mode() const { return mode_; }
  uint8_t LnaType() const { return lnaType_; }
  uint32_t StepSizeTv() const { return stepTv_; }
  uint32_t Country() const { return country_; }
  uint32_t AnalogIf() const { return analogIfHz_; }
  uint8_t Image(uint32_t index) const { return regs_[index]; }
  const AnalogTuneRequest& KeptAnalog() const { return analog_; }
  const DvbtTuneRequest& KeptDvbt() const { return dvbt_; }
  bool ThreadBusy() const { return ReadAcquire(&busy_) != 0; }
  // The country DVB-T tuning uses ("Country", or Media Center's region).
  uint32_t ResolveCountry();

 private:
  // Register access (caller holds the chip lock).
  DrvStatus Gate(bool open);
  DrvStatus Send(uint32_t index, uint8_t value);  // gate already open
  DrvStatus WriteRegister(uint32_t index, uint8_t value);
  DrvStatus WriteRegisterImage();
  DrvStatus ReadStatus(uint8_t* agc, int32_t* level);
  uint8_t AgcLoopValue(uint8_t bits45);
  DrvStatus ProgramPll(uint64_t hz, uint32_t offset, uint8_t chargePump, uint32_t step);
  DrvStatus ProgramDigitalPll(uint64_t hz, uint32_t offset, uint8_t chargePump, uint32_t step);
  DrvStatus SettleChargePump(bool lnaSwitched);
  DrvStatus Lna(uint32_t kind, bool on, int32_t level);

  // Tunes (caller holds the chip lock).
  DrvStatus TuneAnalog(const AnalogTuneRequest& request);
  DrvStatus TuneAnalogDefault(const AnalogTuneRequest& request);
  DrvStatus TuneFm(const AnalogTuneRequest& request);
  DrvStatus TuneDvbt(const DvbtTuneRequest& request);
  DrvStatus DvbtPass(DvbtTuneRequest& request, bool* locked);
  DrvStatus TuneAtsc(const AtscTuneRequest& request);
  DrvStatus AfcRounds(bool defaultTuning, uint32_t standard, int32_t* lnaValue);
  void EndAnalogTune();

  // Caller does not hold the chip lock. `handover`: an analog TV tune follows
  // at once and takes over the stopped tune's blanking and muting.
  DrvStatus StopTuningThread(bool handover);
  DrvStatus StartTuningThread(uint32_t kind, const AnalogTuneRequest& request);
  bool WaitWhileBusy(uint32_t polls, const volatile int32_t* cancel);
  DrvStatus DetectStandard(AnalogTuneRequest* request, const volatile int32_t* cancel);
  bool LockedNow();
  static void ThreadRoutine(PVOID context);

  bool OtherTunerFree();
  void PublishLock(uint32_t locked);
  bool Aborted() const { return ReadAcquire(&abort_) != 0; }
  bool IsSecamL(uint32_t standard) const;

  II2cBus* bus_;
  IGpio* gpio_;
  CAudioDecoderAdapter* audio_;
  CVideoDecoderAdapter* video_;
  COsServices* os_;
  COsRegistry* registry_;
  CChipLock* lock_;
  COsDelay* delay_ = nullptr;
  COsThread* thread_ = nullptr;
  IAnalogFrontEnd* afe_ = nullptr;
  CTda10046* demod_ = nullptr;
  uint8_t address_ = 0;
  uint8_t secondAddress_ = 0;
  uint8_t regs_[kRegisters];
  Tda8275aConfig config_{};
  bool ready_ = false;

  AnalogTuneRequest analog_{60'000'000, 0, 0, 0};
  AnalogTuneRequest fm_{89'400'000, 0, 0, 0};
  DvbtTuneRequest dvbt_{};
  AtscTuneRequest atsc_{};
  int32_t mode_ = -1;

  // Tuning thread: set by one side, polled by the other.
  LONG volatile busy_ = 0;
  LONG volatile abort_ = 0;
  LONG volatile handover_ = 0;  // written before abort_
  LONG volatile resultPending_ = 0;
  LONG volatile threadRun_ = 0;
  uint32_t threadKind_ = 0;
  AnalogTuneRequest threadRequest_{};
  LONG volatile storedLock_ = 0;
  LONG volatile storedAfc_ = 0;
  LONG volatile storedAfcKhz_ = 0;
  uint32_t lastSearchHz_ = 0;

  // Settings.
  uint32_t mce_ = 0;
  uint32_t country_ = 0;
  uint32_t lnaLevelDvbt_ = 4, lnaLevelTv_ = 1, lnaLevel1Tv_ = 33, lnaLevel2Tv_ = 27, lnaLevelFm_ = 0;
  uint32_t stepTv_ = 2, stepFm_ = 0, stepDvbt_ = 0;
  uint32_t useThread_ = 1, useDefaultTuning_ = 0;
  uint8_t agcByte_ = 4;
  uint32_t ignoreAfcMapping_ = 0;
  uint8_t lnaType_ = 0;
  uint32_t blankVideo_ = 1;
  uint32_t autoOffset_ = 0;
  uint32_t enhancedLna_ = 2, enhancedLnaLevel_ = 25;

  uint8_t dualRole_ = 0;  // 1 master, 2 slave, other single
  uint32_t otherLock_ = 0;
  uint8_t tunerVariant_ = 0;
  uint32_t analogIfHz_ = kDefaultAnalogIfHz;
  bool maySwitchOff_ = true;
  bool switchedOff_ = false;
  uint8_t status_[3] = {};
};
