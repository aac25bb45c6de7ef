/*
 * Runs a polled satellite demodulator with its tuner plugin. Each Zl1031xService cycle does these
 * steps in order: it refreshes the shared millisecond clock, replaces the event word with the
 * chip's status, and acts on the one posted request. It then steps the state machine (chip start,
 * acquisition start, LNB steps, acquisition wait, tracking) while the state keeps moving, runs the
 * DiSEqC transmitter and error statistics, and publishes results into the context. The public
 * calls only post requests or settings that the next cycle consumes; every one requires
 * Zl1031xCreate to have completed. Register traffic, including the tuner plugin's, goes through
 * the config callbacks and the instance's access flags.
 */
#include "driver/frontend/zl1031x.h"

#include "driver/frontend/zl1031x_placeholder_data.h"
#include "driver/os/os_services.h"
#include "platform/kernel/kernel.h"

using namespace zl1031x;
namespace placeholder = zl1031x_placeholder;

namespace zl1031x {

// Starts at entry 6 for chip ids 4 and 5, otherwise at 3. It steps down while the entry's crystal
// limit is below the crystal and stops at the first entry, from the top, whose limit is at least
// the crystal, or at 0.
uint32_t ClockSettingFor(uint8_t chipId, uint32_t crystalKhz) {
  uint32_t i = (chipId == 4 || chipId == 5) ? 6 : 3;
  while (i > 0 && kClockSettings[i].crystalLimitKhz < crystalKhz) --i;
  return i;
}

// States that are still working toward a lock give 7, the two locked states give kLockClassLocked,
// and any state not listed gives 6.
int32_t LockClassOf(uint16_t state) {
  switch (state) {
    case kStateIdle:
      return 1;
    case kStateChipStart:
    case kStateCalibrate:
    case kStateCalibrateWait:
    case kStateStartAcquisition:
    case kStateLnb:
    case kStateAcquisitionWait:
    case kStateAcquired:
    case kStateFailed:
      return 7;
    case kStateStopped:
      return 2;
    case kStateUnlocked:
      return 3;
    case kStateLnbCaller:
    case 16:
      return 5;
    case kStateTracking:
    case kStateScanLocked:
      return kLockClassLocked;
    default:
      return 6;
  }
}

}  // namespace zl1031x

namespace {

// Progress (parameter 1001) through an acquisition, by state.
uint16_t ProgressOf(uint16_t state) {
  // The scale runs from 0 to 1000; Zl1031xGetParameter clamps it to 1000 again for parameter 1001.
  switch (state) {
    case kStateStartAcquisition:
      return 100;
    case kStateLnb:
    case kStateLnbCaller:
      return 250;
    case kStateAcquisitionWait:
      return 500;
    case kStateAcquired:
      return 900;
    case kStateTracking:
    case kStateScanLocked:
      return 1000;
    default:
      return 0;
  }
}

// ---------------------------------------------------------------------------
// Timers.

void Arm(Zl1031xInstance* in, uint32_t slot, uint32_t ms) {
  // The start is the ring's nowMs, refreshed once per service cycle, so every timer armed in one
  // cycle shares the same reference.
  in->timers->slots[slot] = {ms, in->timers->nowMs};
}

void StopTimer(Zl1031xInstance* in, uint32_t slot) {
  in->timers->slots[slot].durationMs = kTimerIdle;
}

bool Running(const Zl1031xInstance* in, uint32_t slot) {
  return in->timers->slots[slot].durationMs != kTimerIdle;
}

bool Expired(const Zl1031xInstance* in, uint32_t slot) {
  const Zl1031xTimer& t = in->timers->slots[slot];
  // Unsigned subtraction keeps the age right across a wrap of the millisecond counter. An idle
  // timer never counts as expired.
  return t.durationMs != kTimerIdle && in->timers->nowMs - t.startMs >= t.durationMs;
}

// ---------------------------------------------------------------------------
// Demodulator access: refused reads and failures raise the register-failure
// event; writes are only pretended while suppressed.

bool Read(Zl1031xInstance* in, uint8_t reg, uint8_t* data, uint32_t length) {
  // A read fails when reads are disabled, when there is no callback, or when the callback returns
  // 0. The failure bit stays in events until the next cycle resets them.
  if ((in->accessFlags & kNoReads) || in->readRegisters == nullptr ||
      in->readRegisters(in, reg, data, length) == 0) {
    in->events |= kEventRegisterFailure;
    return false;
  }
  return true;
}

bool Read1(Zl1031xInstance* in, uint8_t reg, uint8_t* value) {
  return Read(in, reg, value, 1);
}

// Multi-byte values are read most significant byte first.
bool ReadValue(Zl1031xInstance* in, uint8_t reg, uint32_t length, uint32_t* value) {
  uint8_t b[4] = {};
  // The buffer holds up to four bytes. Bytes 0x12 0x34 with length 2 give 0x1234.
  if (!Read(in, reg, b, length)) return false;
  uint32_t v = 0;
  for (uint32_t i = 0; i < length; ++i) v = (v << 8) | b[i];
  *value = v;
  return true;
}

bool Write(Zl1031xInstance* in, uint8_t reg, const uint8_t* data, uint32_t length) {
  // With kNoWrites a write reports success without reaching the chip, so multi-step sequences run
  // on unchanged.
  if (in->accessFlags & kNoWrites) return true;
  if (in->writeRegisters == nullptr || in->writeRegisters(in, reg, data, length) == 0) {
    in->events |= kEventRegisterFailure;
    return false;
  }
  return true;
}

bool Write1(Zl1031xInstance* in, uint8_t reg, uint8_t value) {
  return Write(in, reg, &value, 1);
}

// Read-modify-write: for example, 0xF3 with clear 0x0F and set 0x05 becomes 0xF5. If the read
// fails, nothing is written.
bool Change(Zl1031xInstance* in, uint8_t reg, uint8_t clear, uint8_t set) {
  uint8_t v = 0;
  if (!Read1(in, reg, &v)) return false;
  return Write1(in, reg, uint8_t((v & ~clear) | set));
}

// ---------------------------------------------------------------------------
// The tuner record's callbacks: the tuner through the owner's pass-through
// (a register pointer write, then the read), the demodulator through the
// accessors above. A transfer to the tuner's reset register, write or read,
// reports success: the tuner may not acknowledge while it restarts.

uint32_t TunerWrite(void* context, uint8_t address, uint8_t reg, uint8_t* buffer, uint32_t length) {
  auto* in = static_cast<Zl1031xInstance*>(context);
  // Up to 15 data bytes are accepted, so the register byte plus the data fit the 16-byte buffer. A
  // positive length tells the pass-through to write.
  if (in->tunerPassThrough == nullptr || length > 15) return 0;
  uint8_t bytes[16];
  bytes[0] = reg;
  for (uint32_t i = 0; i < length; ++i) bytes[1 + i] = buffer[i];
  uint32_t ok = in->tunerPassThrough(in, address, bytes, int32_t(length + 1));
  return reg == sat_tuner::kReset ? 1 : ok;
}

uint32_t TunerRead(void* context, uint8_t address, uint8_t reg, uint8_t* buffer, uint32_t length) {
  auto* in = static_cast<Zl1031xInstance*>(context);
  if (in->tunerPassThrough == nullptr || length == 0 || length > 16) return 0;
  // The register pointer is sent as a one-byte write, then the negative length asks the
  // pass-through for a read of that many bytes; the read is skipped if the pointer write fails.
  uint32_t ok = in->tunerPassThrough(in, address, &reg, 1) != 0 &&
                in->tunerPassThrough(in, address, buffer, -int32_t(length)) != 0;
  return reg == sat_tuner::kReset ? 1 : ok;
}

uint32_t DemodRead(void* context, uint8_t reg, uint8_t* buffer, uint32_t length) {
  return Read(static_cast<Zl1031xInstance*>(context), reg, buffer, length) ? 1 : 0;
}

uint32_t DemodWrite(void* context, uint8_t reg, uint8_t* buffer, uint32_t length) {
  return Write(static_cast<Zl1031xInstance*>(context), reg, buffer, length) ? 1 : 0;
}

uint32_t TunerGet(Zl1031xInstance* in, uint32_t id) {
  return in->plugin->Get(in->tuner, id);
}

uint32_t TunerSet(Zl1031xInstance* in, uint32_t id, uint32_t value) {
  return in->plugin->Set(in->tuner, id, value);
}

void TunerBandwidth(Zl1031xInstance* in, uint32_t value) {
  if (in->accessFlags & kNoTuner) return;
  // kFixedBandwidth overrides every request with 50; kNoTuner drops the call.
  TunerSet(in, sat_tuner::kSetBandwidth, (in->accessFlags & kFixedBandwidth) ? 50 : value);
}

bool Notify(Zl1031xInstance* in, uint32_t code) {
  // The return value tells whether the owner was told. The stop request uses it to choose between
  // idle and stopped.
  if (in->notify == nullptr || (in->accessFlags & kNoNotify)) return false;
  in->notify(in, code);
  return true;
}

void Enter(Zl1031xInstance* in, uint16_t state) {
  // The entry time feeds timeouts measured from state entry, such as kChipStartGiveUpMs.
  in->state = state;
  in->stateEnteredMs = in->timers->nowMs;
}

// ---------------------------------------------------------------------------
// Measurements.

// Rounds half away from zero (b > 0).
int64_t RoundHalfAway(int64_t a, int64_t b) {
  // For example, 7/2 gives 4 and -7/2 gives -4, where plain integer division would give 3 and -3.
  return a >= 0 ? (a + b / 2) / b : -((-a + b / 2) / b);
}

bool Monitor(Zl1031xInstance* in, uint32_t select, uint32_t* value) {
  // Only the low four bits of kMonitorSelect pick the monitored quantity; the upper bits are kept.
  return Change(in, kMonitorSelect, 0x0F, uint8_t(select & 0x0F)) && ReadValue(in, kMonitorValue, 2, value);
}

// kHz; 0 when a read fails.
uint32_t SymbolClock(Zl1031xInstance* in) {
  uint8_t r22 = 0;
  uint32_t nco = 0, monitor = 0;
  if (!Read1(in, kClockMultiplier, &r22) || !ReadValue(in, kSymbolNco, 2, &nco) || !Monitor(in, 5, &monitor))
    return 0;
  // Bits 13 to 17 of monitor 5 give the decimation shift. With r22 = 100, nco = 0 and a shift of
  // 1: 100 * 8192000 / 8192 = 100000, shifted to 50000, then (50000 + 1) / 2 = 25000.
  uint32_t decimation = (monitor >> 13) & 0x1F;
  uint64_t clock = uint64_t(r22) * 8192000u / (nco + 8192u);
  return uint32_t(((clock >> decimation) + 1) / 2);
}

int32_t CarrierOffset(Zl1031xInstance* in) {
  uint8_t b[5] = {};
  uint8_t r22 = 0;
  if (!Read(in, kCarrierOffset, b, 5) || !Read1(in, kClockMultiplier, &r22)) return 0;
  uint32_t clock = SymbolClock(in);
  if (clock == 0) return 0;
  // Two signed 16-bit words are built from bytes 0-1 and 3-4; byte 2 is not used.
  int64_t y = int16_t(uint16_t(b[0] << 8 | b[1]));
  int64_t x = int16_t(uint16_t(b[3] << 8 | b[4]));
  // With y = 0, x = 2000 and a clock of 25000, f is 25000, and 25000 / 131 rounds to 191. A failed
  // read returns 0, the same as a true zero offset.
  int64_t f = y * r22 + RoundHalfAway(x * int64_t(clock), 2000);
  int32_t offset = int32_t(RoundHalfAway(f, 131));
  return (in->controlFlags & kInvertOffset) ? -offset : offset;
}

int32_t CarrierKhz(Zl1031xInstance* in) {
  // The MHz frequency, plus the hundreds-of-kHz digit from tuneFlags bits 4-7, plus the measured
  // offset. For example, 1200 MHz with tuneFlags 0x30 gives 1200300 + offset.
  return int32_t(in->frequency) * 1000 + ((in->tuneFlags >> 4) & 0x0F) * 100 + CarrierOffset(in);
}

int32_t BitErrorRatio(Zl1031xInstance* in) {
  uint32_t b = 0;
  uint8_t a = 0;
  if (!ReadValue(in, kBitErrors, 3, &b) || !Read1(in, kBerWindow, &a)) return -1;
  uint32_t c = 0;
  // The scale is chosen by the error count so the product stays inside 32 bits: 171798 * 25000 =
  // 4294950000 and 1717986 * 2500 = 4294965000. Even the largest 24-bit count times 250 still
  // fits.
  if (b <= 171798) {
    c = ((uint32_t(a) << 16) + 65540) / 10;
    b *= 25000;
  } else if (b > 1717986) {
    c = ((uint32_t(a) << 16) + 66035) / 1000;
    b *= 250;
  } else {
    c = ((uint32_t(a) << 16) + 65585) / 100;
    b *= 2500;
  }
  return int32_t(c == 0 ? b : b / c);
}

int32_t SymbolRateEstimate(Zl1031xInstance* in) {
  uint8_t start = 0;
  uint32_t fec = 0, counter = 0;
  // Only a running chip gives an estimate; otherwise -1.
  if (!Read1(in, kChipStart, &start) || !(start & kRunning)) return -1;
  if (!ReadValue(in, kFecStatus, 1, &fec) || !ReadValue(in, kPacketCount, 3, &counter)) return -1;
  // The mask follows the 24-bit counter across a wrap: a base of 0xFFFFF0 and a counter of 0x10
  // give 0x20 packets.
  uint32_t packets = (counter - in->counterBase) & 0xFFFFFF;
  return placeholder::EstimateSymbolRate(packets, in->timers->nowMs - in->measureStartMs, (fec >> 4) & 7);
}

int32_t Level(Zl1031xInstance* in) {
  uint32_t v = 0;
  if (!ReadValue(in, kLevel, 2, &v)) return 0;
  // Uses the low 15 bits. A value of 0 gives 133120 / 683 = 194, and values from 0x3400 up clamp
  // to 0.
  int32_t level = (0x3400 - int32_t(v & 0x7FFF)) * 10 / 683;
  return level < 0 ? 0 : level;
}

int32_t Quality(Zl1031xInstance* in) {
  uint8_t options = 0, flags = 0;
  if (!Read1(in, kOptions, &options)) return -1;
  bool marked = false;
  // Only chip ids 3 and 5 have the flag register read.
  if (in->chipId == 3 || in->chipId == 5) {
    if (!Read1(in, kChipFlags, &flags)) return -1;
    marked = (flags & 0x80) != 0;
  }
  // -2 when the options bit is clear and the flag is not set; -1 both for a failed read and for a
  // set flag with the options bit clear; -3 when the flag is set with the options bit on.
  if (!(options & 0x80)) return marked ? -1 : -2;
  if (marked) return -3;
  uint8_t r22 = 0, r21 = 0;
  if (!Read1(in, kClockMultiplier, &r22) || !Read1(in, kNoiseEstimate, &r21)) return -1;
  // With r22 = 100 and r21 = 64, the divisor is 64 / 16 + 6 = 10, so 500000 / 10 = 50000, and
  // (50000 + 5) / 10 = 5000.
  return int32_t((uint32_t(r22) * 5000 / (r21 / 16 + 6) + 5) / 10);
}

// ---------------------------------------------------------------------------
// Chip start.

bool ChipStart(Zl1031xInstance* in) {
  uint8_t id = 0;
  if (!Read1(in, kChipId, &id)) return false;
  // The id is kept for later chip-specific paths: Quality, the stop request and ClockSettingFor.
  in->chipId = id;
  uint32_t i = ClockSettingFor(id, in->crystal);
  bool newer = id == 4 || id == 5;
  // kFixedRate picks the higher start pattern. The low two bits of the clock setting index go into
  // bits 2-3.
  uint8_t start = uint8_t(((in->controlFlags & kFixedRate) ? 0xE0 : 0x80) | ((i & 3) << 2));
  if (!Write1(in, kChipStart, start) || !Write1(in, kClockSource, 0x80)) return false;
  // Chip ids 4 and 5 get the extra configuration sequence, and id 5 gets further steps; other
  // chips only clear kClockControl.
  if (newer) {
    uint8_t config = uint8_t((i < 4 ? 0 : 2) + ((in->options & 0x100) ? 1 : 0));
    if (!Write1(in, kChipConfig, config) || !Write1(in, kClockSource, 0x69) ||
        !Change(in, kClockControl, 0x80, 0) || !Write1(in, kClockControl, 0x80))
      return false;
    if (id == 5) {
      if (!Change(in, kChipConfig, 0xE0, 0x80) || !Write1(in, kChipConfig2, 0xB0) ||
          !Change(in, kChipConfig2, 0x10, 0) || !Change(in, kChipConfig, 0xE0, 0))
        return false;
    } else {
      if (!Change(in, kChipConfig, 0xE0, 0) || !Write1(in, kChipConfig2, 0xB0)) return false;
    }
  } else if (!Write1(in, kClockControl, 0)) {
    return false;
  }
  // Rounded to the nearest unit; for example, a multiplier of 10 with a 10000 kHz crystal gives
  // (100000 + 250) / 500 = 200. The register is one byte, so a result above 255 aborts the start.
  uint32_t multiplier = (kClockSettings[i].multiplier * in->crystal + 250) / 500;
  if (multiplier > 255) return false;
  // Rounded to the nearest unit and clamped to one byte; for example, 10000 kHz gives 10044 / 88 =
  // 114.
  uint32_t divider = (in->crystal + 44) / 88;
  if (!Write1(in, kClockMultiplier, uint8_t(multiplier)) ||
      !Write1(in, kClockDivider, uint8_t(divider > 255 ? 255 : divider)) ||
      !Change(in, kAcquisitionControl, 0x01, (in->controlFlags & kRateOption) ? 0x01 : 0))
    return false;
  // The settle delay comes before the tuner is initialised; a missing delay service skips it.
  if (in->delay != nullptr) in->delay->Sleep(kChipStartSettleMs);
  if (!(in->accessFlags & kNoTuner) && TunerSet(in, sat_tuner::kSetFlags, sat_tuner::kFlagInitialise) == 0)
    return false;
  if (!Write1(in, kLoopControl31, 0x32) || !Write1(in, kLoopControl37, 0x90)) return false;
  if ((in->controlFlags & kFixedRate) && !Write1(in, kLoopControl32, 0x14)) return false;
  uint8_t options = 0;
  // Option bits 2-5 each move up one place into bits 3-6 of kOptions, the bits the 0x78 mask
  // clears.
  if (in->options & 0x04) options |= 0x08;
  if (in->options & 0x08) options |= 0x10;
  if (in->options & 0x10) options |= 0x20;
  if (in->options & 0x20) options |= 0x40;
  if (!Change(in, kOptions, 0x78, options)) return false;
  // Option 0x200 sets or clears bit 7 of kMonitorSelect; Monitor's writes keep that bit.
  if (!Change(in, kMonitorSelect, 0x80, (in->options & 0x200) ? 0x80 : 0)) return false;
  return Write1(in, kInputControl, 0xBF);
}

// ---------------------------------------------------------------------------
// Start of an acquisition: LNB actions, symbol rate, code rate, tuner.

bool StartAcquisition(Zl1031xInstance* in) {
  // kFixedRate overwrites the stored symbol rate, so later reports show 20000.
  if (in->controlFlags & kFixedRate) in->symbolRate = 20000;
  uint32_t sr = in->symbolRate;
  // An out-of-range symbol rate or frequency refuses the acquisition, and RunState moves to
  // unlocked.
  if (sr < 990 || sr > 45450 || in->frequency < 920 || in->frequency > uint32_t(in->lnb[0]) + 2180)
    return false;
  // The high band is chosen once the frequency reaches the threshold in lnb[2].
  bool high = !(in->lnb[2] > in->frequency);
  if (high)
    in->controlFlags |= kHighBand;
  else
    in->controlFlags &= ~kHighBand;
  // Burst A is always requested here, so the LNB steps always begin with a tone burst unless the
  // caller handles bursts.
  in->pendingLnb =
      uint8_t((high ? kPendingHigh : kPendingLow) |
              ((in->tuneFlags & 0x08) ? kPendingVoltagePol1 : kPendingVoltageOther) | kPendingBurstA);
  uint32_t c = in->tuneFlags & 7;
  // A code rate of 0 or 4 leaves kFecControl alone. 5 to 7 step down by one, so 6 becomes 5 and is
  // written as (5 - 1) * 2 = 8.
  if (c != 0 && c != 4) {
    if (c > 3) c -= 1;
    uint8_t v = 0;
    if (!Read1(in, kFecControl, &v) || !Write1(in, kFecControl, uint8_t((v & 0x1F) | ((c - 1) * 2))))
      return false;
  }
  // For example, 27500 gives (7040000 + 500) / 1000 = 7040, sent as 0x1B 0x80.
  uint32_t rate = (sr * 256 + 500) / 1000;
  uint8_t rateBytes[2] = {uint8_t(rate >> 8), uint8_t(rate)};
  if (!Write(in, kSymbolRate, rateBytes, 2)) return false;
  if (!Change(in, kAcquisitionControl, 0x06, sr < 10000 ? kLowRate : 0)) return false;
  if (!Write1(in, kLoopControl25, 0x30) || !Write1(in, kLoopControl26, 0)) return false;

  int32_t f = in->frequency;
  // Frequencies above 2200 are reduced by the band's oscillator in lnb[0] or lnb[1]; a negative
  // result is mirrored.
  if (f > 2200) f -= high ? in->lnb[0] : in->lnb[1];
  if (f < 0) f = -f;
  // Outside 923 to 2177 the tuned value is clamped, and the stored frequency shifts by the same
  // step: for example, f = 900 moves the frequency up by 25 and tunes 925.
  if (f < 923) {
    in->frequency = uint16_t(in->frequency + (925 - f));
    f = 925;
  } else if (f > 2177) {
    in->frequency = uint16_t(in->frequency - (f - 2175));
    f = 2175;
  }
  if (!(in->accessFlags & kNoTuner)) {
    uint32_t s = (in->controlFlags & kFixedRate) ? 20000 / 1000 : sr == 0 ? 255 : sr / 1000;
    uint32_t khz = uint32_t(f) * 1000 + ((in->tuneFlags >> 4) & 0x0F) * 100;
    // The symbol rate in thousands goes into the top byte and the kHz into the rest: 27500 at 1200
    // MHz sends (27 << 24) | 1200000.
    if (TunerSet(in, sat_tuner::kSetFrequency, (s << 24) | khz) == 0) return false;
    // The tuner starts at bandwidth 50; CorrectTuner narrows it while tracking.
    TunerBandwidth(in, 50);
  }
  return true;
}

// ---------------------------------------------------------------------------
// LNB controls: tone burst, band tone, voltage, settle. Steps that wait stop
// the machine for the cycle; a DiSEqC message still on its way holds the
// first step, so the two never write the tone mode over each other.

void RunLnb(Zl1031xInstance* in, uint16_t request) {
  const uint32_t done = placeholder::kStatusBits.transmitDone;
  // Up to 16 steps run per call, so steps that do not wait chain within one cycle. Substate 1
  // means done and 0 means failed, and a break out of the switch reaches the failure code below.
  for (uint32_t step = 0; step < 16; ++step) {
    switch (in->subState) {
      case 3: {
        if (in->diseqcState != 0) return;
        in->lnbChanged = 0;
        if (!(in->pendingLnb & (kPendingBurstA | kPendingBurstB))) {
          in->subState = 8;
          continue;
        }
        if (in->controlFlags & kCallerBurst) {
          // The caller handles the burst: burst B raises 0x80 and burst A 0x100, and the machine
          // waits in substate 12 for kRequestContinue.
          in->resultFlags |= (in->pendingLnb & kPendingBurstB) ? 0x80 : 0x100;
          in->subState = 12;
          return;
        }
        uint8_t v = 0;
        if (!Read1(in, kLnbControl, &v)) break;
        // A continuous tone is switched off for kToneOffMs before the burst.
        in->toneBeforeBurst = (v & kToneMask) == kToneContinuous;
        if (in->toneBeforeBurst) {
          if (!Write1(in, kLnbControl, uint8_t(v & ~kToneMask))) break;
          Arm(in, kTimerAcquisition, kToneOffMs);
          in->subState = 4;
          return;
        }
        in->subState = 5;
        continue;
      }
      case 4:
        if (!Expired(in, kTimerAcquisition)) return;
        in->subState = 5;
        continue;
      case 5: {
        uint8_t v = 0;
        if (!Read1(in, kLnbControl, &v)) break;
        uint8_t mode = (in->pendingLnb & kPendingBurstB) ? kToneBurstB : kToneBurstA;
        // The done event is cleared before the burst starts, so an earlier transmission cannot end
        // this wait.
        in->events &= ~done;
        if (!Write1(in, kLnbControl, uint8_t((v & ~kToneMask) | mode))) break;
        Arm(in, kTimerAcquisition, kBurstMs);
        in->subState = 6;
        return;
      }
      case 6:
        // Either the done event or the kBurstMs timer ends the burst, followed by a lockWait
        // pause.
        if (!(in->events & done) && !Expired(in, kTimerAcquisition)) return;
        in->events &= ~done;
        in->pendingLnb &= uint8_t(~(kPendingBurstA | kPendingBurstB));
        Arm(in, kTimerAcquisition, in->lockWait);
        in->subState = 7;
        return;
      case 7:
        if (!Expired(in, kTimerAcquisition)) return;
        in->subState = 8;
        continue;
      case 12:
        if (request != kRequestContinue) return;
        in->pendingLnb &= uint8_t(~(kPendingBurstA | kPendingBurstB));
        in->subState = 8;
        continue;
      case 8:
        if (in->pendingLnb & (kPendingLow | kPendingHigh)) {
          if (in->controlFlags & kCallerBand) {
            in->resultFlags |= (in->pendingLnb & kPendingHigh) ? 0x400 : 0x200;
            in->subState = 13;
            return;
          }
          // The band tone follows toneFlag, set by Zl1031xSetTone: 1 gives a continuous tone,
          // anything else turns it off.
          if (!Change(in, kLnbControl, kToneMask, in->toneFlag == 1 ? kToneContinuous : kToneOff)) break;
          in->lnbChanged = 1;
        }
        in->subState = 9;
        continue;
      case 13:
        if (request != kRequestContinue) return;
        in->lnbChanged = 1;
        in->subState = 9;
        continue;
      case 9:
        if (in->pendingLnb & (kPendingVoltagePol1 | kPendingVoltageOther)) {
          if (in->controlFlags & kCallerVoltage) {
            in->resultFlags |= (in->pendingLnb & kPendingVoltagePol1) ? 0x20 : 0x40;
            in->subState = 14;
            return;
          }
          // kKeepVoltage leaves the select bit alone but still counts as a change, so the settle
          // wait below still runs.
          if (!(in->accessFlags & kKeepVoltage)) {
            bool set = (in->pendingLnb & kPendingVoltageOther) != 0;
            if (!Change(in, kLnbControl, kVoltageSelect, set ? kVoltageSelect : 0)) break;
          }
          in->lnbChanged = 1;
        }
        // The settle timer, lnb[3] ms, is armed even when nothing changed; substate 10 waits only
        // if lnbChanged is set.
        Arm(in, kTimerAcquisition, in->lnb[3]);
        in->subState = 10;
        continue;
      case 14:
        if (request != kRequestContinue) return;
        in->lnbChanged = 1;
        Arm(in, kTimerAcquisition, in->lnb[3]);
        in->subState = 10;
        continue;
      case 10:
        if (in->lnbChanged && !Expired(in, kTimerAcquisition)) return;
        in->pendingLnb = 0;
        // RunState reads substate 1 as done and moves on to the acquisition wait.
        in->subState = 1;
        return;
      default:
        return;
    }
    // A register access failed.
    in->subState = 0;
    return;
  }
}

// ---------------------------------------------------------------------------
// Acquisition wait: arm, start the chip's search, count its error events,
// confirm the lock the sync event announces.

void RunAcquisitionWait(Zl1031xInstance* in) {
  const placeholder::StatusBitMap& bits = placeholder::kStatusBits;
  auto fail = [in] { in->subState = 0; };
  switch (in->subState) {
    case 3:
      // Substates: 3 arms, 4 waits and starts the search, 5 counts errors until sync, 6 confirms
      // the lock bits. 1 means locked and 0 means failed.
      Arm(in, kTimerAcquisition, kArmMs);
      in->subState = 4;
      return;
    case 4: {
      if (!Expired(in, kTimerAcquisition)) return;
      // Returning here leaves substate 4 unchanged, so the step is retried each cycle until the
      // tuner reports readable.
      if (!(in->accessFlags & (kNoTuner | kTunerReady)) && TunerGet(in, sat_tuner::kGetReadable) == 0) return;
      uint32_t stale = 0;
      // The status value read here is dropped. Chip events already in this cycle's events are
      // cleared next, so only later ones count.
      if (!ReadValue(in, kStatus0, 4, &stale) || !Write1(in, kAcquire, 1)) return fail();
      in->events &= ~bits.chipEvents;
      Arm(in, kTimerAcquisition, kAcquisitionMs);
      in->carrierEvents = 0;
      in->otherEvents = 0;
      in->subState = 5;
      return;
    }
    case 5: {
      uint8_t errors = 0;
      if (!Read1(in, kErrorEvents, &errors)) return fail();
      if (errors & bits.noCarrier) ++in->carrierEvents;
      if (errors & bits.otherErrors) ++in->otherEvents;
      // The error counts grow by at most one per cycle. Too many of either, or the end of
      // kAcquisitionMs, fails the wait.
      if (in->carrierEvents > kMaxCarrierEvents || in->otherEvents > kMaxOtherEvents ||
          Expired(in, kTimerAcquisition))
        return fail();
      if (!(in->events & bits.sync)) return;
      in->events &= ~bits.sync;
      Arm(in, kTimerAcquisition, kSyncConfirmMs);
      in->subState = 6;
      // Sync moves straight to the confirm step in the same call.
      [[fallthrough]];
    }
    case 6: {
      uint8_t lock = 0;
      if (!Read1(in, kLockStatus, &lock)) return fail();
      // Every bit of kLockBits must be set within kSyncConfirmMs.
      if ((lock & kLockBits) == kLockBits) {
        in->subState = 1;
        return;
      }
      if (Expired(in, kTimerAcquisition)) fail();
      return;
    }
    default:
      return;
  }
}

// ---------------------------------------------------------------------------
// Monitoring (states 0, 2, 3, 11, 12) every 250 ms; tracking in 11.

void CorrectTuner(Zl1031xInstance* in) {
  if (in->accessFlags & kNoTuner) return;
  int32_t offset = CarrierOffset(in);
  // With kTunerFineOffset the tuner first gets the offset itself; only if it refuses does the
  // bandwidth change.
  if ((in->accessFlags & kTunerFineOffset) && TunerSet(in, sat_tuner::kSetOffset, uint32_t(offset)) != 0)
    return;
  uint32_t sr = (in->controlFlags & kFixedRate) ? 20000 : in->symbolRate;
  uint32_t magnitude = uint32_t(offset < 0 ? -int64_t(offset) : offset);
  // The bandwidth is the offset in MHz plus the symbol rate over 1250, each rounded. An offset of
  // -1500 with 27500 gives 2 + 22 = 24.
  TunerBandwidth(in, (magnitude + 500) / 1000 + (sr + 625) / 1250);
}

void Monitor(Zl1031xInstance* in) {
  // Runs once per kMonitorPeriodMs; a timer that was never armed runs on the first call.
  if (Running(in, kTimerMonitor) && !Expired(in, kTimerMonitor)) return;
  Arm(in, kTimerMonitor, kMonitorPeriodMs);
  uint8_t start = 0, lock = 0;
  if (!Read1(in, kChipStart, &start)) return;
  if (!(start & kRunning)) {
    // These transitions set state directly, not through Enter, so the state's entry time is kept.
    in->state = kStateStopped;
    return;
  }
  if (!Read1(in, kLockStatus, &lock)) return;
  if ((lock & kLockBits) != kLockBits) {
    // Losing lock while tracking returns the tuner to bandwidth 50.
    if (in->state == kStateTracking) TunerBandwidth(in, 50);
    in->state = kStateUnlocked;
    return;
  }
  if (in->state != kStateTracking) {
    // A lock seen while not tracking goes through kStateAcquired, which takes a counter baseline
    // before tracking.
    in->state = kStateAcquired;
    return;
  }
  // Every trackPeriod seconds a packet-counter snapshot ends one measurement and starts the next;
  // in other cycles a pending carrier event is reported, and otherwise the tuner is corrected.
  if (in->timers->nowMs - in->measureStartMs >= uint32_t(in->trackPeriod) * 1000) {
    uint32_t counter = 0;
    if (!ReadValue(in, kPacketCount, 3, &counter)) return;
    in->lastCounter = counter;
    in->measuredMs = in->timers->nowMs - in->measureStartMs;
    in->measureStartMs = in->timers->nowMs;
    in->counterBase = counter;
    in->resultFlags |= kResultMeasured;
  } else if (in->events & placeholder::kStatusBits.carrierEvent) {
    in->events &= ~placeholder::kStatusBits.carrierEvent;
    in->resultFlags |= kResultCarrierEvent;
  } else {
    CorrectTuner(in);
  }
}

void RunState(Zl1031xInstance* in, uint16_t request) {
  switch (in->state) {
    case kStateIdle:
    case kStateStopped:
    case kStateUnlocked:
    case kStateTracking:
    case kStateFailed:
      Monitor(in);
      return;
    case kStateChipStart: {
      uint8_t start = 0;
      // A failed probe read is retried each cycle until kChipStartGiveUpMs after entry, then the
      // machine falls back to idle.
      if (!Read1(in, kChipStart, &start)) {
        if (in->timers->nowMs - in->stateEnteredMs >= kChipStartGiveUpMs) Enter(in, kStateIdle);
        return;
      }
      Enter(in, ChipStart(in) ? kStateStartAcquisition : kStateStopped);
      return;
    }
    case kStateCalibrate:
      if (!(in->accessFlags & kNoTuner)) TunerSet(in, 7, 1);
      Enter(in, kStateCalibrateWait);
      return;
    case kStateCalibrateWait:
      // Waits until both tuner queries give nonzero; kNoTuner passes at once.
      if ((in->accessFlags & kNoTuner) || (TunerGet(in, 98) != 0 && TunerGet(in, 7) != 0))
        Enter(in, kStateUnlocked);
      return;
    case kStateStartAcquisition:
      if (StartAcquisition(in)) {
        in->subState = 3;
        Enter(in, kStateLnb);
      } else {
        Enter(in, kStateUnlocked);
      }
      return;
    case kStateLnb:
    case kStateLnbCaller:
      RunLnb(in, request);
      // Substates 12 to 14 wait for the caller, so the state becomes kStateLnbCaller and
      // LockClassOf reports 5; the lower substates keep kStateLnb.
      if (in->subState == 0)
        Enter(in, kStateUnlocked);
      else if (in->subState == 1) {
        in->subState = 3;
        Enter(in, kStateAcquisitionWait);
      } else if (in->subState <= 10)
        in->state = kStateLnb;
      else
        in->state = kStateLnbCaller;
      return;
    case kStateAcquisitionWait:
      RunAcquisitionWait(in);
      if (in->subState == 1) {
        // kEventAcquired marks this cycle's events; the next cycle resets events.
        in->events |= kEventAcquired;
        Enter(in, kStateAcquired);
      } else if (in->subState == 0) {
        Enter(in, kStateFailed);
      }
      return;
    case kStateAcquired: {
      // The packet counter read here is the baseline for SymbolRateEstimate and Monitor's
      // measurements.
      in->measureStartMs = in->timers->nowMs;
      uint32_t counter = 0;
      if (!ReadValue(in, kPacketCount, 3, &counter)) {
        Enter(in, kStateFailed);
        return;
      }
      in->counterBase = counter;
      in->lastCounter = counter;
      // kResultNewLock makes Zl1031xService record the lock and post kRequestContinue.
      in->resultFlags |= kResultNewLock;
      Enter(in, kStateTracking);
      return;
    }
    case kStateScanLocked:
      // The blind scan is not driven by this driver's owners; request 6
      // would continue it.
      return;
    default:
      return;
  }
}

// ---------------------------------------------------------------------------
// DiSEqC transmitter.

void RestoreTone(Zl1031xInstance* in) {
  // The tone is turned back on only if it was on before the message and the caller does not drive
  // the band tone.
  if ((in->controlFlags & kToneWasOn) && !(in->controlFlags & kCallerBand)) {
    if (!Change(in, kLnbControl, 0x06, kToneContinuous)) in->events |= kEventDiseqcFailure;
  }
}

void DiseqcFailed(Zl1031xInstance* in) {
  in->events |= kEventDiseqcFailure;
  in->diseqcOutcome = kEventDiseqcFailure;
  in->diseqcState = 0;
}

void RunDiseqc(Zl1031xInstance* in) {
  const uint32_t done = placeholder::kStatusBits.transmitDone;
  switch (in->diseqcState) {
    // Substates: 1 starts the transmission, 2 waits for it to end, 3 waits for a reply. The timer
    // was armed by QueueDiseqc.
    case 1: {
      uint8_t v = 0;
      in->events &= ~done;
      if (!Change(in, kDiseqcControl, 0, kDiseqcStart) || !Read1(in, kLnbControl, &v))
        return DiseqcFailed(in);
      // Bit 0 of kLnbControl records whether the tone was on, for RestoreTone afterwards.
      if (v & 0x01)
        in->controlFlags |= kToneWasOn;
      else
        in->controlFlags &= ~kToneWasOn;
      if (!Write1(in, kLnbControl, uint8_t((v & ~0x03) | kToneDiseqc))) return DiseqcFailed(in);
      in->diseqcState = 2;
      return;
    }
    case 2:
      if (in->events & done) {
        in->events &= ~done;
      } else if (Expired(in, kTimerDiseqc)) {
        in->events |= kEventDiseqcTimeout;
      } else {
        return;
      }
      // A reply expected on the message moves to the reply wait with a fresh kReplyWaitMs timer.
      if (in->controlFlags & kReplyExpected) {
        in->events |= kEventAwaitingReply;
        Arm(in, kTimerDiseqc, kReplyWaitMs);
        in->diseqcState = 3;
        return;
      }
      RestoreTone(in);
      in->events |= kEventToneRestored;
      // The outcome keeps a copy of the event bits, since events are reset every cycle;
      // kEventToneRestored is set here even when RestoreTone changed nothing.
      in->diseqcOutcome = in->events & (kEventToneRestored | kEventDiseqcTimeout | kEventDiseqcFailure);
      in->diseqcState = 0;
      StopTimer(in, kTimerDiseqc);
      return;
    case 3: {
      uint8_t v = 0;
      if (!Read1(in, kDiseqcReceive, &v)) return DiseqcFailed(in);
      if (v & kReplyReceived)
        in->events |= kEventReply;
      else if ((v & kNoReply) || Expired(in, kTimerDiseqc))
        in->events |= kEventNoReply;
      else
        return;
      RestoreTone(in);
      // The outcome carries kEventAwaitingReply plus either kEventReply or kEventNoReply.
      in->diseqcOutcome = kEventAwaitingReply | (in->events & (kEventReply | kEventNoReply));
      in->diseqcState = 0;
      StopTimer(in, kTimerDiseqc);
      return;
    }
    default:
      return;
  }
}

uint32_t QueueDiseqc(Zl1031xInstance* in, const uint8_t* bytes, uint32_t length) {
  // A transmission already in progress refuses a new message.
  if (bytes == nullptr || length == 0 || length > kDiseqcMaxBytes || in->diseqcState != 0) return 0;
  if (!Write(in, kDiseqcFifo, bytes, length) ||
      !Change(in, kLnbControl, kDiseqcLengthMask, uint8_t((length - 1) << 3))) {
    in->events |= kEventDiseqcFailure;
    return 0;
  }
  // Bit 1 of the first framing byte asks for a reply, unless kNoReplies is set.
  if ((bytes[0] & 0x02) && !(in->controlFlags & kNoReplies))
    in->controlFlags |= kReplyExpected;
  else
    in->controlFlags &= ~kReplyExpected;
  // The timeout grows with the message, and the transmitter starts on the next RunDiseqc.
  in->diseqcTimeout = kDiseqcBaseMs + kDiseqcPerByteMs * length;
  in->diseqcOutcome = 0;
  Arm(in, kTimerDiseqc, in->diseqcTimeout);
  in->diseqcState = 1;
  return 1;
}

// ---------------------------------------------------------------------------
// Error statistics.

void UpdateStatistics(Zl1031xInstance* in) {
  if (!Expired(in, kTimerStatistics)) return;
  Arm(in, kTimerStatistics, kStatisticsPeriodMs);
  // States numbered below kStateUnlocked skip the read but keep the period running.
  if (in->state < kStateUnlocked) return;
  uint32_t count = 0;
  if (!ReadValue(in, kBlockErrors, 2, &count)) return;
  in->lastErrors = uint16_t(count);
  // The sum is 16 bits and wraps; after kStatisticsReadings readings it is published in errorSum6
  // and restarts.
  in->errorSum = uint16_t(in->errorSum + count);
  if (++in->errorReadings >= kStatisticsReadings) {
    in->errorSum6 = in->errorSum;
    in->errorSum = 0;
    in->errorReadings = 0;
    in->events |= kEventStatistics;
  }
}

void RecordLock(Zl1031xContext* ctx, Zl1031xInstance* in) {
  int32_t carrier = CarrierKhz(in);
  // Rounded to 100 kHz, with negatives taken as 0: 1200340 kHz gives 12003, stored as 1200 MHz and
  // digit 3.
  uint32_t hundreds = uint32_t(carrier < 0 ? 0 : carrier + 50) / 100;
  uint32_t fec = 0;
  // A failed read leaves fec at 0, so the code rate index is 0.
  ReadValue(in, kFecStatus, 1, &fec);
  in->lock.carrierMhz = uint16_t(hundreds / 10);
  in->lock.carrierHundredsKhz = uint8_t(hundreds % 10);
  in->lock.symbolRate = in->symbolRate;
  in->lock.codeRateIndex = uint8_t((fec >> 4) & 7);
  in->lock.polarisation = (in->tuneFlags & 0x08) ? 1 : 0;
  ++in->locks;
  ctx->lock = in->lock;
}

void Publish(Zl1031xContext* ctx, Zl1031xInstance* in) {
  ctx->lockClass = LockClassOf(in->state);
  ctx->codeRate = in->lock.codeRateIndex;
  ctx->frequency = in->frequency;
  ctx->symbolRate = in->symbolRate;
  // The parameters below return -1 while the state is below kStateStopped, and the tuner value
  // keeps that negative code instead of dividing it.
  int32_t tuner = Zl1031xGetParameter(ctx, 1011);
  ctx->tunerFrequencyMhz = tuner < 0 ? tuner : tuner / 1000;
  ctx->level = Zl1031xGetParameter(ctx, 1010);
  ctx->parameter1022 = Zl1031xGetParameter(ctx, 1022);
  // The rate estimate is read only while locked; otherwise it is -1.
  ctx->symbolRateEstimate = ctx->lockClass == kLockClassLocked ? Zl1031xGetParameter(ctx, 1005) : -1;
}

bool Complete(const Zl1031xContext* ctx) {
  // Every public entry point checks this first and returns 0, -1 or nothing when it fails.
  return ctx != nullptr && ctx->instance != nullptr && ctx->instance->timers != nullptr &&
         ctx->instance->tuner != nullptr && ctx->plugin != nullptr;
}

}  // namespace

Zl1031xContext::~Zl1031xContext() {
  // The instance goes first, since freeing its tuner goes through the plugin.
  Zl1031xDestroy(this);
  delete plugin;
}

uint32_t Zl1031xSystemTimeMs() {
  LARGE_INTEGER ticks;
  KeQueryTickCount(&ticks);
  // Ticks times the increment, in 100 ns units, divided by 10000 gives ms. Truncated to 32 bits,
  // the count wraps about every 49.7 days, which the unsigned timer differences tolerate.
  return uint32_t(uint64_t(ticks.QuadPart) * KeQueryTimeIncrement() / 10000);
}

Zl1031xInstance* Zl1031xCreate(Zl1031xContext* ctx, const Zl1031xConfig& config) {
  if (ctx == nullptr) return nullptr;
  // An earlier instance is destroyed first; the plugin is kept and reused.
  Zl1031xDestroy(ctx);
  if (ctx->plugin == nullptr) ctx->plugin = new CSatTunerPlugin();
  if (ctx->plugin == nullptr) return nullptr;
  auto* in = new Zl1031xInstance();
  if (in == nullptr) return nullptr;
  in->bus = ctx->bus;
  in->delay = ctx->delay;
  in->plugin = ctx->plugin;
  in->demodAddress = config.demodAddress;
  in->notifyId = config.notifyId;
  in->options = config.options;
  in->readRegisters = config.read;
  in->writeRegisters = config.write;
  in->tunerPassThrough = config.passThrough;
  in->notify = config.notify;
  // The instance is the callbacks' context, so the plugin's tuner and demodulator traffic obey the
  // same access flags and failure events.
  SatTunerCallbacks callbacks{in, TunerRead, TunerWrite, DemodRead, DemodWrite};
  in->tuner = ctx->plugin->Create(ctx->tunerAddress, callbacks);
  in->timers = static_cast<Zl1031xTimerRing*>(PoolAlloc(sizeof(Zl1031xTimerRing)));
  // A partial creation is undone: the tuner, the ring and the instance are all freed.
  if (in->tuner == nullptr || in->timers == nullptr) {
    ctx->plugin->Destroy(in->tuner);
    PoolFree(in->timers);
    delete in;
    return nullptr;
  }
  in->timers->nowMs = Zl1031xSystemTimeMs();
  // Every timer starts idle; only the statistics period is armed.
  for (Zl1031xTimer& t : in->timers->slots) t = {kTimerIdle, in->timers->nowMs};
  Arm(in, kTimerStatistics, kStatisticsPeriodMs);
  ctx->instance = in;
  ctx->lockClass = LockClassOf(in->state);
  ctx->symbolRateEstimate = -1;
  return in;
}

void Zl1031xDestroy(Zl1031xContext* ctx) {
  if (ctx == nullptr || ctx->instance == nullptr) return;
  Zl1031xInstance* in = ctx->instance;
  // The context stops referring to the instance before it is freed, so later calls fail Complete.
  ctx->instance = nullptr;
  if (ctx->plugin != nullptr) ctx->plugin->Destroy(in->tuner);
  PoolFree(in->timers);
  delete in;
}

uint32_t Zl1031xService(Zl1031xContext* ctx) {
  if (!Complete(ctx)) return 0;
  Zl1031xInstance* in = ctx->instance;
  ++ctx->cycles;
  uint32_t now = Zl1031xSystemTimeMs();
  in->timers->nowMs = now;
  ctx->nowMs = now;

  in->events = 0;
  uint32_t status = 0;
  // If the status read fails, events holds only the register-failure bit that Read set.
  if (ReadValue(in, kStatus0, 4, &status)) in->events = status;

  switch (in->request) {
    case kRequestStop: {
      uint8_t id = 0;
      if (Read1(in, kChipId, &id)) in->chipId = id;
      if (!(in->accessFlags & kNoTuner)) TunerSet(in, sat_tuner::kClearFlags, 16);
      if (in->chipId == 4 || in->chipId == 5) Change(in, kChipConfig, 0, 0x1D);
      Write1(in, kChipStart, 0);
      // Notify(0) decides the stop: idle if the owner was told, stopped otherwise.
      Enter(in, Notify(in, 0) ? kStateIdle : kStateStopped);
      break;
    }
    case kRequestStart:
      Notify(in, 1);
      Enter(in, kStateChipStart);
      break;
    case kRequestAcquire:
      Enter(in, kStateStartAcquisition);
      break;
    case kRequestScan:
      Enter(in, kStateScanFirst);
      break;
    case kRequestEndScan:
      // The scan ends only from scan states, those numbered kStateScanFirst and up.
      if (in->state >= kStateScanFirst) Enter(in, kStateUnlocked);
      break;
    case kRequestCalibrate:
      Enter(in, kStateCalibrate);
      break;
    default:
      break;
  }

  uint16_t request = in->request;
  // The request is consumed here and passed to the first pass only, so a continue is not applied
  // twice.
  in->request = 0;
  // At least one pass, more while the state moves and no access failed.
  for (uint32_t pass = 0; pass < kMaxPasses; ++pass) {
    uint16_t before = in->state;
    RunState(in, pass == 0 ? request : 0);
    // Passes stop when the state stays the same or an error event is set.
    if (in->state == before || (in->events & kEventErrors)) break;
  }
  in->progress = ProgressOf(in->state);

  // The transmitter runs after the state machine, so a message queued by a caller starts in the
  // next service cycle.
  RunDiseqc(in);
  UpdateStatistics(in);

  uint32_t result = in->resultFlags;
  in->resultFlags = 0;
  if (result & kResultNewLock) {
    RecordLock(ctx, in);
    // The continue posted here releases caller-held LNB steps on the next cycle.
    in->request = kRequestContinue;
  }
  Publish(ctx, in);
  // The result flags are returned once and cleared, so each is reported in one cycle only.
  return result;
}

void Zl1031xRunCycles(Zl1031xContext* ctx, uint32_t count) {
  if (!Complete(ctx)) return;
  constexpr uint64_t kPeriod = uint64_t(kCyclePeriodMs) * 10000;  // 100 ns units
  for (uint32_t i = 0; i < count; ++i) {
    uint64_t now = KeQueryInterruptTime();
    // With a 10 ms period, a call 4 ms after the last slot sleeps 6 ms and advances the slot by 10
    // ms. A late call, or one without a delay service, restarts the reference at now.
    if (ctx->paced && now - ctx->lastCycleAt < kPeriod && ctx->delay != nullptr) {
      // Sleep to the cycle's slot; the slot, not the wake-up (rounded up to
      // a whole ms), is the next one's reference, so rounding does not add up.
      uint64_t rest = kPeriod - (now - ctx->lastCycleAt);
      ctx->delay->Sleep(uint32_t((rest + 9999) / 10000));
      ctx->lastCycleAt += kPeriod;
    } else {
      ctx->lastCycleAt = now;
    }
    // After the first call, later calls are paced.
    ctx->paced = 1;
    Zl1031xService(ctx);
  }
}

int32_t Zl1031xGetParameter(Zl1031xContext* ctx, uint32_t id) {
  if (!Complete(ctx)) return -1;
  Zl1031xInstance* in = ctx->instance;
  switch (id) {
    case 1003:
      return LockClassOf(in->state);
    case 1007:
      return in->trackPeriod;
    case 1008:
      // errorSum6 is the last completed sum of kStatisticsReadings readings.
      return in->errorSum6;
    case 1009: {
      // Read-and-clear: a second read before the next statistics update returns 0.
      int32_t last = in->lastErrors;
      in->lastErrors = 0;
      return last;
    }
    case 1014:
      return in->lockWait;
    case 1021:
      // Bit 4 means the caller drives bursts, bit 2 the band tone, bit 1 the voltage.
      return ((in->controlFlags & kCallerBurst) ? 4 : 0) | ((in->controlFlags & kCallerBand) ? 2 : 0) |
             ((in->controlFlags & kCallerVoltage) ? 1 : 0);
    default:
      break;
  }
  // The ids below need at least kStateStopped; the ones above answer in every state.
  if (in->state < kStateStopped) return -1;
  switch (id) {
    case 1001:
      return in->progress > 1000 ? 1000 : in->progress;
    case 1002:
      return CarrierOffset(in);
    case 1004:
      return BitErrorRatio(in);
    case 1005:
      return SymbolRateEstimate(in);
    case 1006:
      return int32_t(in->lastCounter);
    case 1010:
      return Level(in);
    case 1011:
      return (in->accessFlags & kNoTuner) ? 0 : int32_t(TunerGet(in, sat_tuner::kGetFrequency));
    case 1012:
      return CarrierKhz(in);
    case 1013:
      return Quality(in);
    case 1020: {
      uint8_t v = 0;
      return Read1(in, kClockMultiplier, &v) ? v : -1;
    }
    case 1022:
    case 1023: {
      uint32_t v = 0;
      if (!ReadValue(in, kAgcWord, 3, &v)) return -1;
      // The 24-bit word is split: 1022 gives the bits from 14 up, 1023 the low six bits.
      return id == 1022 ? int32_t(v >> 14) : int32_t(v & 0x3F);
    }
    case 1025: {
      uint32_t v = 0;
      uint8_t errors = 0;
      if (!ReadValue(in, kFecStatus, 3, &v) || !Read1(in, kErrorEvents, &errors)) return -1;
      // The raw FEC status gets 0x20000000 added while the tuner is not readable and 0x10000000 on
      // a no-carrier error.
      if (!(in->accessFlags & (kNoTuner | kTunerReady)) && TunerGet(in, sat_tuner::kGetReadable) == 0)
        v += 0x20000000;
      if (errors & placeholder::kStatusBits.noCarrier) v += 0x10000000;
      return int32_t(v);
    }
    default:
      if (id >= 1100 && id <= 1115) {
        uint32_t v = 0;
        // Ids 1100 to 1115 select monitor quantities 0 to 15.
        return Monitor(in, id - 1100, &v) ? int32_t(v) : -1;
      }
      return -1;
  }
}

uint32_t Zl1031xSendDiseqcMessage(Zl1031xContext* ctx, const uint8_t* bytes, uint32_t length) {
  if (!Complete(ctx)) return 0;
  // Cycles run before queuing so an earlier message can finish, since a busy transmitter refuses
  // the queue. The return tells only that the message was queued; the result is in diseqcOutcome.
  Zl1031xRunCycles(ctx, kDiseqcCycles);
  if (QueueDiseqc(ctx->instance, bytes, length) == 0) return 0;
  Zl1031xRunCycles(ctx, kDiseqcCycles);
  return 1;
}

uint32_t Zl1031xSendDiseqcCommand(Zl1031xContext* ctx, uint32_t word) {
  // Most significant byte first: 0x11223344 is sent as 11 22 33 44.
  uint8_t bytes[4] = {uint8_t(word >> 24), uint8_t(word >> 16), uint8_t(word >> 8), uint8_t(word)};
  return Zl1031xSendDiseqcMessage(ctx, bytes, 4);
}

uint32_t Zl1031xSendToneBurst(Zl1031xContext* ctx, uint32_t type) {
  if (!Complete(ctx) || (type != 1 && type != 2)) return 0;
  // Sent as a four-byte DiSEqC message whose last byte is 0x00 for type 1 and 0xFF for type 2,
  // with no cycles run before queuing.
  uint8_t bytes[4] = {0xE0, 0x80, 0x00, uint8_t(type == 1 ? 0x00 : 0xFF)};
  if (QueueDiseqc(ctx->instance, bytes, 4) == 0) return 0;
  Zl1031xRunCycles(ctx, kDiseqcCycles);
  return 1;
}

uint32_t Zl1031xRequest(Zl1031xContext* ctx, uint32_t code) {
  if (!Complete(ctx)) return 0;
  Zl1031xInstance* in = ctx->instance;
  switch (code) {
    case 7:
      in->request = kRequestContinue;
      return 1;
    case 8:
      in->request = kRequestEndScan;
      return 1;
    case 9:
      // Calibration is posted only past kStateStopped; the return is the tuner's answer.
      if (in->state > kStateStopped) in->request = kRequestCalibrate;
      return TunerSet(in, sat_tuner::kClearFlags, 8);
    case 10:
      return TunerSet(in, sat_tuner::kSetFlags, 8);
    case 11:
      return TunerSet(in, sat_tuner::kClearFlags, 8);
    default:
      return 0;
  }
}

void Zl1031xSetLnb(Zl1031xContext* ctx, const uint16_t words[4]) {
  if (!Complete(ctx)) return;
  // lnb[0] and lnb[1] are the high and low band oscillators, lnb[2] is the band threshold, and
  // lnb[3] is the settle time in ms.
  for (int i = 0; i < 4; ++i) ctx->instance->lnb[i] = words[i];
}

void Zl1031xSetTone(Zl1031xContext* ctx, uint32_t toneFlag) {
  // Read by the band-tone step when the next acquisition runs its LNB steps.
  if (Complete(ctx)) ctx->instance->toneFlag = toneFlag;
}

void Zl1031xAcquire(Zl1031xContext* ctx, uint16_t frequencyMhz, uint16_t symbolRate, uint8_t tuneFlags) {
  if (!Complete(ctx)) return;
  Zl1031xInstance* in = ctx->instance;
  in->frequency = frequencyMhz;
  in->symbolRate = symbolRate;
  in->tuneFlags = tuneFlags;
  // Takes effect on the next service cycle, which starts a new acquisition.
  in->request = kRequestAcquire;
}

void Zl1031xPost(Zl1031xContext* ctx, uint16_t request) {
  // Overwrites any request not yet consumed; only the latest one acts.
  if (Complete(ctx)) ctx->instance->request = request;
}

uint16_t Zl1031xState(const Zl1031xContext* ctx) {
  // Returns 0 when the context is incomplete.
  return Complete(ctx) ? ctx->instance->state : 0;
}
