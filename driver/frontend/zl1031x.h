// The ZL10312/ZL10313 DVB-S demodulator driver. It has no thread and no
// timer of its own: it advances only when its owner runs a service cycle,
// which reads the chip's events, runs the acquisition machine (chip start,
// acquisition with the LNB controls, the acquisition wait, tracking), the
// DiSEqC transmitter and the error statistics, and publishes what it found
// in the context. Waits are measured on a ring of timers against the system
// time; cycles run in a row are paced so that a count of cycles spans a
// known time whatever the bus costs.
//
// Register access goes through four callbacks the owner provides (read,
// write, tuner pass-through behind the repeater, notify); the satellite tuner
// is reached through CSatTunerPlugin with callbacks of this driver.
#pragma once

#include <cstdint>

#include "driver/core/device_access.h"
#include "driver/core/pool.h"
#include "driver/frontend/sat_tuner_plugin.h"

class COsDelay;
class COsSpinLock;
struct Zl1031xInstance;

// Owner callbacks; each answers 1 on success.
using Zl1031xReadRegisters = uint32_t (*)(Zl1031xInstance* instance, uint8_t reg, uint8_t* data,
                                          uint32_t length);
using Zl1031xWriteRegisters = uint32_t (*)(Zl1031xInstance* instance, uint8_t reg, const uint8_t* data,
                                           uint32_t length);
// A write of `length` bytes to the tuner, or a read of -length bytes.
using Zl1031xTunerPassThrough = uint32_t (*)(Zl1031xInstance* instance, uint8_t tunerAddress, uint8_t* data,
                                             int32_t length);
using Zl1031xNotify = uint32_t (*)(Zl1031xInstance* instance, uint32_t code);

struct Zl1031xConfig {
  uint8_t demodAddress;
  uint8_t notifyId;
  uint16_t options;
  Zl1031xReadRegisters read;
  Zl1031xWriteRegisters write;
  Zl1031xTunerPassThrough passThrough;
  Zl1031xNotify notify;
};

namespace zl1031x {
// Registers, in the driver's reading.
inline constexpr uint8_t kStatus0 = 0x00;     // 4 bytes: the chip's events
inline constexpr uint8_t kFecStatus = 0x04;   // 3 bytes; register 4 bits 4-6 the code-rate index
inline constexpr uint8_t kLockStatus = 0x06;  // bits 2 and 3 both set: locked
inline constexpr uint8_t kLockBits = 0x0C;
inline constexpr uint8_t kLevel = 0x09;        // 2 bytes, bit 15 not part of the level
inline constexpr uint8_t kBitErrors = 0x0B;    // 3 bytes
inline constexpr uint8_t kPacketCount = 0x0E;  // 3 bytes
inline constexpr uint8_t kBlockErrors = 0x11;  // 2 bytes
inline constexpr uint8_t kClockControl = 0x14;
inline constexpr uint8_t kClockSource = 0x15;
inline constexpr uint8_t kLnbControl = 0x16;  // bits 0-2 tone mode, 3-5 DiSEqC length - 1, 6 voltage select
inline constexpr uint8_t kToneMask = 0x07, kDiseqcLengthMask = 0x38, kVoltageSelect = 0x40;
inline constexpr uint8_t kToneOff = 0, kToneContinuous = 1, kToneBurstA = 2, kToneBurstB = 3, kToneDiseqc = 4;
inline constexpr uint8_t kSymbolRate = 0x17;  // 2 bytes, high first: ksym/s x 256 / 1000
inline constexpr uint8_t kInputControl = 0x19;
inline constexpr uint8_t kAcquisitionControl = 0x1A;  // bit 0 option, bits 1-2 rate range
inline constexpr uint8_t kLowRate = 0x04;
inline constexpr uint8_t kAcquire = 0x1B;  // 1 starts an acquisition
inline constexpr uint8_t kNoiseEstimate = 0x21;
inline constexpr uint8_t kClockMultiplier = 0x22;
inline constexpr uint8_t kClockDivider = 0x23;
inline constexpr uint8_t kLoopControl25 = 0x25, kLoopControl26 = 0x26;
inline constexpr uint8_t kLoopControl31 = 0x31, kLoopControl32 = 0x32, kLoopControl37 = 0x37;
inline constexpr uint8_t kBerWindow = 0x53;
inline constexpr uint8_t kChipConfig = 0x54, kChipConfig2 = 0x55;
inline constexpr uint8_t kFecControl = 0x56;
inline constexpr uint8_t kOptions = 0x60;        // bit 7 quality measurable
inline constexpr uint8_t kChipFlags = 0x61;      // bit 7
inline constexpr uint8_t kMonitorSelect = 0x67;  // bits 0-3 the monitor, bit 7 an option
inline constexpr uint8_t kErrorEvents = 0x6B;
inline constexpr uint8_t kAgcWord = 0x6C;        // 3 bytes
inline constexpr uint8_t kCarrierOffset = 0x6F;  // 5 bytes
inline constexpr uint8_t kSymbolNco = 0x74;      // 2 bytes
inline constexpr uint8_t kDiseqcReceive = 0x76;  // bit 1 reply received, bit 3 no reply
inline constexpr uint8_t kReplyReceived = 0x02, kNoReply = 0x08;
inline constexpr uint8_t kDiseqcControl = 0x79;  // bit 4 starts the transmission
inline constexpr uint8_t kDiseqcStart = 0x10;
inline constexpr uint8_t kMonitorValue = 0x7B;  // 2 bytes
inline constexpr uint8_t kChipId = 0x7E;
inline constexpr uint8_t kChipStart = 0x7F;  // bit 7 running, bits 2-3 clock setting
inline constexpr uint8_t kRunning = 0x80;
inline constexpr uint8_t kDiseqcFifo = 0xA4;

// Acquisition states.
inline constexpr uint16_t kStateIdle = 0, kStateChipStart = 1, kStateStopped = 2, kStateUnlocked = 3,
                          kStateCalibrate = 4, kStateCalibrateWait = 5, kStateStartAcquisition = 6,
                          kStateLnb = 7, kStateLnbCaller = 8, kStateAcquisitionWait = 9, kStateAcquired = 10,
                          kStateTracking = 11, kStateFailed = 12, kStateScanFirst = 13, kStateScanLocked = 19;
// Lock classes (parameter 1003).
inline constexpr int32_t kLockClassLocked = 4;

// Internal requests.
inline constexpr uint16_t kRequestStop = 1, kRequestStart = 3, kRequestAcquire = 4, kRequestScan = 5,
                          kRequestContinue = 6, kRequestEndScan = 7, kRequestCalibrate = 9;

// Event word bits beyond the chip's own (zl1031x_placeholder_data.h).
inline constexpr uint32_t kEventAcquired = 0x800;
inline constexpr uint32_t kEventStatistics = 0x4000;
inline constexpr uint32_t kEventAwaitingReply = 0x10000;
inline constexpr uint32_t kEventToneRestored = 0x20000;
inline constexpr uint32_t kEventReply = 0x40000;
inline constexpr uint32_t kEventNoReply = 0x80000;
inline constexpr uint32_t kEventRegisterFailure = 0x1000000;
inline constexpr uint32_t kEventErrors = 0x3F000000;  // stop the acquisition machine for the cycle
inline constexpr uint32_t kEventDiseqcFailure = 0x40000000;
inline constexpr uint32_t kEventDiseqcTimeout = 0x80000000;

// Result flags of a cycle.
inline constexpr uint32_t kResultMeasured = 0x01, kResultCarrierEvent = 0x02, kResultNewLock = 0x04;

// Pending LNB actions.
inline constexpr uint8_t kPendingLow = 4, kPendingHigh = 8, kPendingBurstB = 16, kPendingBurstA = 32,
                         kPendingVoltagePol1 = 64, kPendingVoltageOther = 128;

// controlFlags bits.
inline constexpr uint32_t kFixedRate = 0x01, kRateOption = 0x02, kCallerBand = 0x04, kCallerBurst = 0x08,
                          kCallerVoltage = 0x10, kNoReplies = 0x20, kNoBandCorrection = 0x40,
                          kInvertOffset = 0x80, kToneWasOn = 0x100, kReplyExpected = 0x200, kHighBand = 0x400,
                          kScanning = 0x800;
// accessFlags bits.
inline constexpr uint16_t kNoTuner = 0x01, kTunerReady = 0x02, kTunerFineOffset = 0x04,
                          kFixedBandwidth = 0x08, kNoWrites = 0x10, kNoReads = 0x20, kKeepVoltage = 0x40,
                          kNoNotify = 0x100;

// Timer slots.
inline constexpr uint32_t kTimerAcquisition = 0, kTimerMonitor = 1, kTimerDiseqc = 2, kTimerStatistics = 3;
inline constexpr uint32_t kTimerIdle = 0xFFFFFFFF;

// Times (ms) and budgets.
inline constexpr uint32_t kMonitorPeriodMs = 250;
inline constexpr uint32_t kChipStartGiveUpMs = 600;
inline constexpr uint32_t kChipStartSettleMs = 20;
inline constexpr uint32_t kStatisticsPeriodMs = 200;
inline constexpr uint32_t kStatisticsReadings = 6;
inline constexpr uint32_t kToneOffMs = 15;
inline constexpr uint32_t kBurstMs = 50;
inline constexpr uint32_t kArmMs = 250;
inline constexpr uint32_t kAcquisitionMs = 82000;
inline constexpr uint32_t kSyncConfirmMs = 5000;
inline constexpr uint32_t kMaxCarrierEvents = 2, kMaxOtherEvents = 10;
inline constexpr uint32_t kReplyWaitMs = 400;
inline constexpr uint32_t kDiseqcBaseMs = 110, kDiseqcPerByteMs = 14;
inline constexpr uint32_t kDiseqcMaxBytes = 8;
inline constexpr uint32_t kDiseqcCycles = 10;
// Cycles run in a row start at least this far apart (101 cycles ~ 1.5 s).
inline constexpr uint32_t kCyclePeriodMs = 15;
inline constexpr uint32_t kCrystalKhz = 10111;
inline constexpr uint16_t kLockWaitMs = 10;
inline constexpr uint16_t kTrackPeriodS = 20;
inline constexpr uint32_t kMaxPasses = 32;  // acquisition passes per cycle

// {multiplier, crystal limit kHz} of the clock settings.
struct ClockSetting {
  uint32_t multiplier;
  uint32_t crystalLimitKhz;
};
inline constexpr ClockSetting kClockSettings[7] = {{3, 31000}, {4, 23250}, {6, 15500}, {9, 10333},
                                                   {11, 8455}, {15, 6200}, {23, 4040}};
// The clock setting a chip id starts from and the crystal picks.
uint32_t ClockSettingFor(uint8_t chipId, uint32_t crystalKhz);
// Lock class of a state.
int32_t LockClassOf(uint16_t state);
}  // namespace zl1031x

struct Zl1031xTimer {
  uint32_t durationMs;  // kTimerIdle when not running
  uint32_t startMs;
};

struct Zl1031xTimerRing {
  Zl1031xTimer slots[4];
  uint32_t nowMs;
};

struct Zl1031xLockRecord {
  uint16_t carrierMhz;
  uint8_t carrierHundredsKhz;
  uint16_t symbolRate;
  uint8_t codeRateIndex;
  uint8_t polarisation;
};

struct Zl1031xInstance : CPoolObject {
  II2cBus* bus = nullptr;
  COsDelay* delay = nullptr;
  CSatTunerPlugin* plugin = nullptr;
  SatTunerRecord* tuner = nullptr;
  uint16_t crystal = zl1031x::kCrystalKhz;
  uint8_t demodAddress = 0;
  uint8_t notifyId = 0;
  uint16_t options = 0;
  Zl1031xReadRegisters readRegisters = nullptr;
  Zl1031xWriteRegisters writeRegisters = nullptr;
  Zl1031xTunerPassThrough tunerPassThrough = nullptr;
  Zl1031xNotify notify = nullptr;
  uint16_t lockWait = zl1031x::kLockWaitMs;
  uint16_t trackPeriod = zl1031x::kTrackPeriodS;
  uint16_t lnb[4] = {};  // high (or single) oscillator, low oscillator, switch (MHz), settle ms
  uint32_t controlFlags = 0;
  uint16_t accessFlags = 0;
  Zl1031xTimerRing* timers = nullptr;
  uint16_t frequency = 0;   // MHz
  uint16_t symbolRate = 0;  // ksym/s
  uint8_t tuneFlags = 0;    // bits 0-2 code rate, bit 3 polarisation 1, bits 4-7 hundreds of kHz
  uint8_t pendingLnb = 0;
  uint8_t chipId = 0;
  uint32_t events = 0;
  uint16_t progress = 0;
  uint16_t state = 0;
  uint16_t subState = 0;
  uint16_t request = 0;
  uint16_t diseqcState = 0;
  uint32_t diseqcTimeout = 0;
  uint32_t toneFlag = 0;
  // Error statistics.
  uint16_t lastErrors = 0;
  uint16_t errorSum = 0;
  uint16_t errorSum6 = 0;
  uint8_t errorReadings = 0;
  uint32_t resultFlags = 0;
  // Bookkeeping of the machines.
  uint32_t stateEnteredMs = 0;
  uint8_t lnbChanged = 0;
  uint8_t toneBeforeBurst = 0;
  uint32_t carrierEvents = 0;
  uint32_t otherEvents = 0;
  uint32_t measureStartMs = 0;
  uint32_t counterBase = 0;
  uint32_t lastCounter = 0;  // parameter 1006
  uint32_t measuredMs = 0;   // span of the last measurement period
  uint32_t locks = 0;
  Zl1031xLockRecord lock{};
  // Outcome of the last DiSEqC transmission (its final event bits).
  uint32_t diseqcOutcome = 0;
};

// Owned by its module; deleting it deletes the tuner plug-in object (and an
// instance still attached).
struct Zl1031xContext : CPoolObject {
  virtual ~Zl1031xContext();

  II2cBus* bus = nullptr;
  COsSpinLock* spinLock = nullptr;
  COsDelay* delay = nullptr;
  uint8_t tunerAddress = 0;
  uint8_t demodAddress = 0;
  CSatTunerPlugin* plugin = nullptr;
  Zl1031xInstance* instance = nullptr;
  // Published after every cycle.
  uint32_t nowMs = 0;
  int32_t lockClass = 0;
  Zl1031xLockRecord lock{};
  uint8_t codeRate = 0;
  uint16_t frequency = 0;
  int32_t tunerFrequencyMhz = 0;
  uint16_t symbolRate = 0;
  int32_t level = 0;
  int32_t parameter1022 = 0;
  int32_t symbolRateEstimate = -1;
  // Pacing of cycles run in a row (interrupt time, 100 ns).
  uint64_t lastCycleAt = 0;
  uint8_t paced = 0;  // lastCycleAt is set
  uint32_t cycles = 0;
};

// The system time the driver measures its waits on (ms).
uint32_t Zl1031xSystemTimeMs();

// Makes the tuner plug-in object (when the context has none yet), its record
// and the instance with its timer ring; null when an allocation fails (and
// nothing is left behind).
Zl1031xInstance* Zl1031xCreate(Zl1031xContext* context, const Zl1031xConfig& config);
// Frees the instance, its tuner record and its timer ring.
void Zl1031xDestroy(Zl1031xContext* context);
// One cycle; answers the cycle's result flags.
uint32_t Zl1031xService(Zl1031xContext* context);
// `count` cycles, each starting at least kCyclePeriodMs after the previous
// one (the gap is slept).
void Zl1031xRunCycles(Zl1031xContext* context, uint32_t count);
// -1 when the instance is incomplete or the value not available.
int32_t Zl1031xGetParameter(Zl1031xContext* context, uint32_t id);
// A 4-byte DiSEqC command, most significant byte first: 10 cycles, queue,
// 10 cycles. 1 when queued, 0 when refused.
uint32_t Zl1031xSendDiseqcCommand(Zl1031xContext* context, uint32_t word);
// The same for a message of 1..8 bytes.
uint32_t Zl1031xSendDiseqcMessage(Zl1031xContext* context, const uint8_t* bytes, uint32_t length);
// Type 1 or 2; 1 when queued.
uint32_t Zl1031xSendToneBurst(Zl1031xContext* context, uint32_t type);
// Outside request codes 7..11.
uint32_t Zl1031xRequest(Zl1031xContext* context, uint32_t code);

// What the owner sets before a tune.
void Zl1031xSetLnb(Zl1031xContext* context, const uint16_t words[4]);
void Zl1031xSetTone(Zl1031xContext* context, uint32_t toneFlag);
// Request 4: acquire at `frequencyMhz` with `symbolRate` ksym/s.
void Zl1031xAcquire(Zl1031xContext* context, uint16_t frequencyMhz, uint16_t symbolRate, uint8_t tuneFlags);
// Posts an internal request (kRequestStart at initialisation).
void Zl1031xPost(Zl1031xContext* context, uint16_t request);
uint16_t Zl1031xState(const Zl1031xContext* context);
