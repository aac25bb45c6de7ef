// The DVB-T demodulators of front-end modules 136 and 139: 8-bit registers at
// 8-bit addresses, each write one I2C transfer of the register and its data
// bytes (consecutive registers), each read the register byte and one byte
// back. Module 136's chip is set up per bandwidth and reports lock from 0x06
// and quality from its SNR figure; module 139's is set up once and reports
// presence, lock and strength from one status byte.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "driver/frontend/demodulator.h"
#include "driver/os/board_description.h"
#include "driver/os/device_access.h"

class COsServices;
class COsDelay;
class COsRegistry;

// What both chips share: the bus, the owned delay and the configuration.
class CDvbtDemodulatorBase : public IDemodulator {
 public:
  ~CDvbtDemodulatorBase() override;
  CDvbtDemodulatorBase(const CDvbtDemodulatorBase&) = delete;
  CDvbtDemodulatorBase& operator=(const CDvbtDemodulatorBase&) = delete;

  uint8_t Address() const { return address_; }
  // The three configuration bytes the owning module gave (only it reads them).
  uint8_t ConfigByte(uint32_t i) const { return i < 3 ? config_[i] : 0; }

  // One write of `reg` and its data bytes.
  DrvStatus WriteRegisters(std::initializer_list<uint8_t> regAndData);
  DrvStatus ReadRegister(uint8_t reg, uint8_t* value);

 protected:
  // `config` holds three bytes (none: zeros).
  CDvbtDemodulatorBase(const TunerDescriptor* descriptor, const uint8_t* config, II2cBus* bus, IGpio* gpio,
                       COsServices* os, COsRegistry* registry);

  II2cBus* bus_;
  IGpio* gpio_;
  COsServices* os_;
  COsRegistry* registry_;
  COsDelay* delay_ = nullptr;
  uint8_t address_ = 0;
  uint8_t config_[3] = {};
};

class CDemodulator136 : public CDvbtDemodulatorBase {
 public:
  static constexpr uint8_t kLockStatus = 0x06;  // bits 2 and 5 both set: locked
  static constexpr uint8_t kLockBits = 0x24;
  static constexpr uint8_t kLevel = 0x0A;  // read by module 136's watchdog
  static constexpr uint8_t kSnr = 0x10;
  static constexpr uint8_t kConstellation = 0x1D;  // bits 5-6
  static constexpr uint8_t kStart = 0x71;

  CDemodulator136(const TunerDescriptor* descriptor, const uint8_t* config, II2cBus* bus, IGpio* gpio,
                  COsServices* os, COsRegistry* registry);

  // Forgets the bandwidth, so the next SetBandwidth sets the chip up.
  DrvStatus Initialize() override;
  DrvStatus EnableOutput(uint32_t enable) override;
  DrvStatus StartAcquisition() override;
  // 6, 7, 8 MHz (9 for another, nothing written); 28 without port, GPIO or
  // delay. The answer is that of the first sample-rate write; a set-up that
  // failed is not remembered.
  DrvStatus SetBandwidth(uint32_t mhz) override;
  DrvStatus GetLock(uint32_t* locked) override;
  DrvStatus GetOffsetCode(uint8_t* code) override;
  DrvStatus GetSignal(uint32_t flag, uint32_t which, uint32_t* out) override;
  DrvStatus GetBandwidth(uint32_t* mhz) override;
  DrvStatus SetTransmissionParameters(const DvbtTuneRequest* request) override;
  DrvStatus GetDemodInfo(uint32_t id, uint32_t* out) override;

  // Quality in percent of an SNR figure in a constellation (bits 5-6 of 0x1D
  // shifted down: 0 QPSK, 1 16-QAM, 2 64-QAM, 3 none).
  static uint32_t QualityOf(uint32_t constellation, uint32_t snr);
  DrvStatus Quality(uint32_t* percent);
  uint32_t Bandwidth() const { return bandwidth_; }
  // After a write that changed the chip's set-up behind this object's back:
  // the next SetBandwidth sets it up again.
  void ForgetBandwidth() { bandwidth_ = 0; }

 private:
  uint32_t bandwidth_ = 0;
};

class CDemodulator139 : public CDvbtDemodulatorBase {
 public:
  static constexpr uint8_t kStatus = 0x80;  // bit 3 no signal, bit 1 not locked; the byte is the strength
  static constexpr uint8_t kNoSignal = 0x08, kNotLocked = 0x02;
  static constexpr uint8_t kFullStrength = 48;  // readings up to this are 100 %
  static constexpr uint8_t kStart = 0x01, kStartValue = 0x50;

  CDemodulator139(const TunerDescriptor* descriptor, const uint8_t* config, II2cBus* bus, IGpio* gpio,
                  COsServices* os, COsRegistry* registry);

  DrvStatus Initialize() override;
  DrvStatus EnableOutput(uint32_t enable) override;
  DrvStatus StartAcquisition() override;
  DrvStatus GetLock(uint32_t* locked) override;
  DrvStatus GetOffsetCode(uint8_t* code) override;
  DrvStatus GetSignal(uint32_t flag, uint32_t which, uint32_t* out) override;
  DrvStatus GetBandwidth(uint32_t* mhz) override;
  DrvStatus SetTransmissionParameters(const DvbtTuneRequest* request) override;
  DrvStatus GetDemodInfo(uint32_t id, uint32_t* out) override;

  static uint32_t StrengthOf(uint8_t reading);
};
