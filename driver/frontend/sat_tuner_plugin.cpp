#include "driver/frontend/sat_tuner_plugin.h"

using namespace sat_tuner;

namespace {

bool Usable(const SatTunerRecord* r) {
  return r != nullptr && r->context != nullptr && r->tunerRead != nullptr && r->tunerWrite != nullptr;
}

uint32_t ReadTuner(SatTunerRecord* r, uint8_t reg, uint8_t* value, uint32_t length = 1) {
  return r->tunerRead(r->context, r->address, reg, value, length);
}

uint32_t WriteTuner(SatTunerRecord* r, uint8_t reg, uint8_t value) {
  return r->tunerWrite(r->context, r->address, reg, &value, 1);
}

// Read-modify-write of one tuner register; the read's failure ends it.
// `v` is what a read that reports success without delivering leaves.
uint32_t ChangeTuner(SatTunerRecord* r, uint8_t reg, uint8_t clear, uint8_t set, uint8_t v = 0) {
  if (ReadTuner(r, reg, &v) == 0) return 0;
  return WriteTuner(r, reg, uint8_t((v & ~clear) | set));
}

uint32_t ChangeDemod(SatTunerRecord* r, uint8_t reg, uint8_t clear, uint8_t set) {
  uint8_t v = 0;
  if (r->demodRead(r->context, reg, &v, 1) == 0) return 0;
  v = uint8_t((v & ~clear) | set);
  return r->demodWrite(r->context, reg, &v, 1);
}

uint32_t WriteDemod(SatTunerRecord* r, uint8_t reg, uint8_t value) {
  return r->demodWrite(r->context, reg, &value, 1);
}

uint32_t FrequencyKhz(SatTunerRecord* r, bool* ok) {
  uint8_t d[2] = {};
  *ok = ReadTuner(r, kDividerHigh, d, 2) != 0;
  if (!*ok) return 0;
  return (((uint32_t(d[0]) << 8) & 0x7FFF) | d[1]) * kStepKhz;
}

uint32_t TuneTo(SatTunerRecord* r, uint32_t khz) {
  uint32_t n = (khz & 0xFFFFFF) / kStepKhz;
  uint8_t d[2] = {uint8_t(n >> 8), uint8_t(n)};
  r->bandwidthCode = 0;
  return r->tunerWrite(r->context, r->address, kDividerHigh, d, 2);
}

// The filter takes its code in when register 6 bit 5 rises. Every step is
// made whatever the one before it did; a code is kept as the tuner's only
// when the whole sequence reached the chip, so a request that did not get
// through is written again the next time rather than skipped as done.
uint32_t SetBandwidth(SatTunerRecord* r, uint32_t value) {
  uint8_t code = CSatTunerPlugin::BandwidthCode(value);
  if (code == r->bandwidthCode) return 1;
  uint32_t cleared = ChangeTuner(r, kReference, kBandwidthLatch, 0);
  uint32_t written = WriteTuner(r, kBandwidth, code);
  uint32_t latched = ChangeTuner(r, kReference, 0, kBandwidthLatch);
  if (cleared != 0 && written != 0 && latched != 0) r->bandwidthCode = code;
  return latched;
}

// Starts the tuner, programs its defaults and, only when all of that went
// through, hands the demodulator's zero-IF input over to it. The reset
// register is read until a read reports success (the driver's callbacks
// report every transfer to it as done, since the tuner may not answer while
// it restarts); other callbacks get a bounded number of reads.
uint32_t Initialise(SatTunerRecord* r) {
  bool ok = WriteTuner(r, kReset, kResetValue) != 0;
  ok = ChangeTuner(r, kReset, kResetBusy, 0, kResetValue) != 0 && ok;
  uint8_t v = 0;
  uint32_t read = 0;
  for (uint32_t i = 0; i < kResetReadAttempts && read == 0; ++i) read = ReadTuner(r, kReset, &v);
  ok = read != 0 && ok;

  ok = WriteTuner(r, kConfig, kConfigValue) != 0 && ok;
  ok = WriteTuner(r, kReference, uint8_t(r->reference / 1000)) != 0 && ok;
  ok = WriteTuner(r, kGain, kGainValue) != 0 && ok;
  uint8_t divider[2] = {kStartDividerHigh, kStartDividerLow};
  ok = r->tunerWrite(r->context, r->address, kDividerHigh, divider, 2) != 0 && ok;
  ok = ReadTuner(r, kStatus, &v) != 0 && ok;
  r->bandwidthCode = 0;

  if (!ok || r->demodRead == nullptr || r->demodWrite == nullptr) return 0;
  if (ChangeDemod(r, kDemodPathControl, 0x01, 0) == 0) return 0;
  if (WriteDemod(r, kDemod29, r->demodValue29) == 0) return 0;
  if (WriteDemod(r, kDemod2B, r->demodValue2B) == 0) return 0;
  if (WriteDemod(r, kDemod2A, r->demodValue2A) == 0) return 0;
  if (WriteDemod(r, kDemodPathControl, kDemodPathValue) == 0) return 0;
  return ChangeDemod(r, kDemodAcquisition, 0, kDemodZeroIf);
}

}  // namespace

uint8_t CSatTunerPlugin::BandwidthCode(uint32_t value) {
  uint32_t b = value < kMinBandwidth ? kMinBandwidth : value > kMaxBandwidth ? kMaxBandwidth : value;
  return uint8_t((b * 1257 + 125) / 250 - 1);
}

SatTunerRecord* CSatTunerPlugin::Create(uint8_t address, const SatTunerCallbacks& callbacks) {
  auto* r = static_cast<SatTunerRecord*>(PoolAlloc(sizeof(SatTunerRecord)));
  if (r == nullptr) return nullptr;
  r->address = address;
  r->demodValue29 = 0xAA;
  r->demodValue2A = 0xFF;
  r->demodValue2B = 0x00;
  r->context = callbacks.context;
  r->tunerRead = callbacks.tunerRead;
  r->tunerWrite = callbacks.tunerWrite;
  r->demodRead = callbacks.demodRead;
  r->demodWrite = callbacks.demodWrite;
  r->reference = kReferenceKhz;
  r->bandwidthCode = 0;
  return r;
}

void CSatTunerPlugin::Destroy(SatTunerRecord* record) {
  PoolFree(record);
}

uint32_t CSatTunerPlugin::Get(SatTunerRecord* r, uint32_t id) {
  if (!Usable(r)) return 0;
  uint8_t v = 0;
  bool ok = false;
  switch (id) {
    case kGetPowered:
      return ReadTuner(r, kPower, &v) != 0 && (v & kStandby) == 0 ? 1 : 0;
    case 1:
    case 7:
    case 98:
      return 1;
    case kGetGain:
      return ReadTuner(r, kGain, &v) != 0 ? (v & kGainMask) >> 3 : 0;
    case kGetFrequency:
      return FrequencyKhz(r, &ok);
    case kGetAddress:
      return r->address;
    case kGetReadable:
      return ReadTuner(r, kDividerHigh, &v) != 0 ? 1 : 0;
    case kGetStatus: {
      uint32_t status = 0;
      if (ReadTuner(r, kControl, &v) != 0 && (v & kControlFlag)) status |= kStatusControl;
      if (ReadTuner(r, kPower, &v) != 0 && (v & kPowerFlag)) status |= kStatusPower;
      if (ReadTuner(r, kReset, &v) != 0 && (v & kResetBusy) == 0) status |= kStatusRunning;
      return status;
    }
    default:
      return 0;
  }
}

uint32_t CSatTunerPlugin::Set(SatTunerRecord* r, uint32_t id, uint32_t value) {
  if (!Usable(r)) return 0;
  switch (id) {
    case kSetPower:
      ChangeTuner(r, kPower, kStandby, (value & 1) == 0 ? kStandby : 0);
      return 1;
    case 1:
    case 7:
      return 1;
    case kSetGain:
      ChangeTuner(r, kGain, kGainMask, uint8_t((value << 3) & kGainMask));
      return 1;
    case kSetBandwidth:
      return SetBandwidth(r, value);
    case kSetFrequency:
      return TuneTo(r, value);
    case kSetOffset: {
      int32_t offset = int32_t(value);
      if (offset >= -kRetuneOffsetKhz && offset <= kRetuneOffsetKhz) return 0;
      bool ok = false;
      uint32_t khz = FrequencyKhz(r, &ok);
      if (!ok) return 0;
      return TuneTo(r, uint32_t(int64_t(khz) + offset));
    }
    case kSetAddress:
      r->address = uint8_t(value);
      return 1;
    case kSetFlags: {
      uint32_t result = 0;
      if (value & kFlagInitialise) result = Initialise(r);
      if (value & kFlagControl) result = ChangeTuner(r, kControl, 0, kControlFlag);
      if (value & kFlagPower) result = ChangeTuner(r, kPower, 0, kPowerFlag);
      return result;
    }
    case kClearFlags:
      if (value & kFlagControl) ChangeTuner(r, kControl, kControlFlag, 0);
      if (value & kFlagPower) ChangeTuner(r, kPower, kPowerFlag, 0);
      return 1;
    default:
      return 0;
  }
}
