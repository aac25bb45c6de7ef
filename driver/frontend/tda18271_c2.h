// The TDA18271 of revision C2 (identity 4 and above): power-on image-rejection
// and RF tracking-filter calibration, the temperature correction of the
// tracking filter at every channel, and analog fine tuning on a worker
// thread of its own. One chip lock keeps the module's register sequences and
// the worker's apart; a tune sends the worker idle and waits up to 100 ms for
// it before it takes the lock.
#pragma once

#include <cstdint>

#include "driver/frontend/aft_worker.h"
#include "driver/frontend/tda18271.h"

class CTda18271C2Module : public CTda18271Module {
 public:
  static constexpr uint32_t kIdleWaitSteps = 5;  // of 20 ms: a tune waits up to 100 ms for the worker
  static constexpr uint32_t kIdleWaitMs = 20;
  static constexpr uint32_t kDvbcPolls = 15;  // of 50 ms
  static constexpr uint32_t kAtscSettleMs = 300;
  static constexpr uint8_t kIrMpdStart[3] = {0xCD, 0xA9, 0x99};
  static constexpr uint8_t kIrMpdStartSecamL[3] = {0xC5, 0xA1, 0x91};

  CTda18271C2Module(const TunerDescriptor* descriptor, const Tda18271Config* config, II2cBus* i2c,
                    IGpio* gpio, CAudioDecoderAdapter* audio, CVideoDecoderAdapter* video, COsServices* os,
                    COsRegistry* registry, uint8_t fmInputFlag);
  // Stops the worker first (it still uses the module's register access). A
  // worker whose thread will not end is left to that thread with the chip
  // lock it may be waiting in, and calls nothing of the module any more.
  ~CTda18271C2Module() override;

  DrvStatus Initialize() override;

  // Writes `count` image registers from `start` (9 when start + count
  // reaches 40).
  DrvStatus WriteRegisterRange(uint32_t start, uint32_t count);
  // RF tracking-filter correction of the EB14 default v at f for temperature
  // t: clamp(v + c + d, 0, 255).
  uint8_t TrackingFilterByte(uint32_t hz, int32_t temperature) const;

  const tda18271::RfBandRow& Band(size_t i) const { return bands_[i]; }
  int32_t CalibrationTemperature() const { return calTemperature_; }
  // The fine-tuning worker (made with the module; null only when that failed).
  CAftWorker& Worker() { return *worker_; }
  bool WorkerRunning() const { return workerRunning_ != 0; }
  uint32_t UsageFlags() const { return usage_; }
  uint32_t FreezeAgcSetting() const { return freezeAgc_; }
  uint32_t SecamLEmiTune() const { return secamLEmiTune_; }
  // The KS standard of the last analog request.
  uint32_t LastAnalogStandard() const { return analog_.analogStandard; }

 protected:
  uint32_t GateSleepMs() const override { return 5; }
  bool FirstProgrammingRule() const override { return true; }
  uint8_t MainPostDivider(uint8_t rowByte) const override;
  const tda18271::PllMap& MainPllMap() const override { return tda18271::kC2MainPll; }
  const tda18271::PllMap& CalibrationPllMap() const override { return tda18271::kC2CalibrationPll; }

  DrvStatus DoInitialize() override;
  DrvStatus DoTuneAnalogTv(const AnalogTuneRequest* request) override;
  DrvStatus DoTuneFm(const AnalogTuneRequest* request) override;
  DrvStatus DoTuneDvbt(DvbtTuneRequest* request) override;
  DrvStatus DoTuneAtsc(const AtscTuneRequest* request) override;
  DrvStatus DoTuneDvbc(uint32_t frequencyHz, uint32_t modulation) override;
  DrvStatus DoSetPowerState(uint32_t state, int32_t requester) override;
  DrvStatus BeforeTune() override;
  DrvStatus ProgramChannel(uint32_t hz) override { return SetRfFrequency(hz); }
  DrvStatus SetStandard(int32_t code) override;

 private:
  DrvStatus ImageRejectionCalibration();
  DrvStatus TrackingFilterCalibration();
  DrvStatus CalibrateBand(tda18271::RfBandRow& band);
  // The power scan at *hz: moves *hz and says whether to calibrate there.
  DrvStatus PowerScan(uint32_t* hz, bool* calibrate);
  DrvStatus ReadPowerDetector(uint8_t* reading);
  // The EB14 the chip settles on at `hz`.
  DrvStatus RfCalibration(uint32_t hz, uint8_t* eb14);
  DrvStatus ReadThermometer(int32_t* celsius);
  DrvStatus SetRfFrequency(uint32_t hz);
  DrvStatus StartFineTuning();
  const tda18271::RfBandRow& BandOf(uint32_t hz) const;
  uint32_t DvbtIfOf(int32_t code) const;
  void ReadSettings();

  tda18271::RfBandRow bands_[tda18271::kRfBands];
  int32_t calTemperature_ = 0;
  uint32_t freezeAgc_ = 1;
  uint32_t dcToDc_ = 2;
  uint32_t secamLEmiTune_ = 0;
  CAftWorker* worker_ = nullptr;
  uint32_t workerRunning_ = 0;
};
