// The satellite zero-IF tuner (10.111 MHz reference, synthesiser step 1011
// kHz) as the DVB-S demodulator driver sees it: one tuner record made by the
// plug-in object, then numeric Get and Set ids. Every tuner register access
// goes through callbacks of the demodulator driver, which open the
// demodulator's I2C repeater around each transfer; the plug-in also sets the
// demodulator registers that belong to the tuner's signal path.
#pragma once

#include <cstdint>

#include "driver/os/pool.h"

// Callbacks of the demodulator driver; each answers 1 on success.
using SatTunerTransfer = uint32_t (*)(void* context, uint8_t tunerAddress, uint8_t reg, uint8_t* buffer,
                                      uint32_t length);
using SatDemodTransfer = uint32_t (*)(void* context, uint8_t reg, uint8_t* buffer, uint32_t length);

struct SatTunerCallbacks {
  void* context;  // the demodulator driver instance
  SatTunerTransfer tunerRead;
  SatTunerTransfer tunerWrite;
  SatDemodTransfer demodRead;
  SatDemodTransfer demodWrite;
};

struct SatTunerRecord {
  uint8_t address;
  uint8_t demodValue29;  // demodulator register 0x29 at initialisation
  uint8_t demodValue2A;
  uint8_t demodValue2B;
  void* context;
  SatTunerTransfer tunerRead;
  SatTunerTransfer tunerWrite;
  SatDemodTransfer demodRead;
  SatDemodTransfer demodWrite;
  uint16_t reference;     // kHz
  uint8_t bandwidthCode;  // last value written to register 5; 0 after a tune
};

// The tuner's registers, in the driver's reading.
namespace sat_tuner {
inline constexpr uint8_t kDividerHigh = 0, kDividerLow = 1;  // N, 15 bits, high byte first
inline constexpr uint8_t kConfig = 2;
inline constexpr uint8_t kPower = 4;  // bit 0 standby, bit 1 a status flag (Set/Get 9 flag 8)
inline constexpr uint8_t kStandby = 0x01, kPowerFlag = 0x02;
inline constexpr uint8_t kBandwidth = 5;
inline constexpr uint8_t kReference = 6;  // reference divider; bit 5 takes the bandwidth in
inline constexpr uint8_t kBandwidthLatch = 0x20;
inline constexpr uint8_t kGain = 7;  // bits 3-6
inline constexpr uint8_t kGainMask = 0x78;
inline constexpr uint8_t kStatus = 8;
inline constexpr uint8_t kControl = 9;  // bit 3 a flag (Set/Get 9 flag 4)
inline constexpr uint8_t kControlFlag = 0x08;
inline constexpr uint8_t kReset = 15;  // 0x40 starts the tuner; bit 7 clear once it runs
inline constexpr uint8_t kResetValue = 0x40, kResetBusy = 0x80;

inline constexpr uint8_t kConfigValue = 0x2A;
inline constexpr uint8_t kGainValue = 0x38;
inline constexpr uint8_t kStartDividerHigh = 0x05, kStartDividerLow = 0xFD;

inline constexpr uint16_t kReferenceKhz = 10111;
inline constexpr uint32_t kStepKhz = kReferenceKhz / 10;  // 1011
inline constexpr uint32_t kMinBandwidth = 8, kMaxBandwidth = 40;
inline constexpr int32_t kRetuneOffsetKhz = 560;  // a fine offset up to this leaves the tuner alone
// Reads of the reset register after the start, before the initialisation
// gives up on a tuner that never answers.
inline constexpr uint32_t kResetReadAttempts = 20;

// Demodulator registers of the tuner's signal path.
inline constexpr uint8_t kDemodPathControl = 0x27;  // bit 0 cleared first, then 0xA4
inline constexpr uint8_t kDemodPathValue = 0xA4;
inline constexpr uint8_t kDemod29 = 0x29, kDemod2A = 0x2A, kDemod2B = 0x2B;
inline constexpr uint8_t kDemodAcquisition = 0x1A;  // bit 6: zero-IF input
inline constexpr uint8_t kDemodZeroIf = 0x40;

// Get ids.
inline constexpr uint32_t kGetPowered = 0, kGetGain = 2, kGetFrequency = 4, kGetAddress = 6, kGetReadable = 8,
                          kGetStatus = 9;
// Set ids.
inline constexpr uint32_t kSetPower = 0, kSetGain = 2, kSetBandwidth = 3, kSetFrequency = 4, kSetOffset = 5,
                          kSetAddress = 6, kSetFlags = 9, kClearFlags = 10;
// Flag bits of Set 9 and 10.
inline constexpr uint32_t kFlagControl = 4, kFlagPower = 8, kFlagInitialise = 0x20;
// Status bits of Get 9.
inline constexpr uint32_t kStatusControl = 4, kStatusPower = 8, kStatusRunning = 0x10;
}  // namespace sat_tuner

class CSatTunerPlugin : public CPoolObject {
 public:
  virtual ~CSatTunerPlugin() = default;
  // Null when out of memory. A record without context or tuner callbacks
  // is made, but every Set on it answers 0.
  virtual SatTunerRecord* Create(uint8_t address, const SatTunerCallbacks& callbacks);
  virtual void Destroy(SatTunerRecord* record);
  virtual uint32_t Get(SatTunerRecord* record, uint32_t id);
  // 0 for a null record or when the tuner callbacks or the context are missing.
  virtual uint32_t Set(SatTunerRecord* record, uint32_t id, uint32_t value);

  // The bandwidth code a request gives (limited to 8..40).
  static uint8_t BandwidthCode(uint32_t value);
};
