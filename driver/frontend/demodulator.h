// The digital demodulator as the TDA18271 tuner modules drive it: power,
// start-up, transmission parameters, acquisition, lock and signal figures.
// Each chip driver overrides what its chip does; every slot it leaves alone
// answers 0 and, where it has an output, the answer written here (GetLock and
// GetSignal 1, GetOffsetCode 0, GetIfFrequency 0; the other outputs are left
// as the caller preset them). A null output is never written.
//
// The slot order is part of the contract with the tuner modules: slot 0 is the
// deleting destructor, slots 1 to 20 follow in declaration order.
#pragma once

#include <cstdint>

#include "driver/frontend/front_end_module.h"
#include "driver/os/pool.h"
#include "driver/os/status.h"

// GetOffsetCode: where the chip found the multiplex while the tuner sat on
// the nominal frequency; the caller retunes by it.
enum DemodOffsetCode : uint8_t {
  kOffsetNone = 0,
  kOffsetPlus166 = 1,
  kOffsetMinus166 = 2,
  kOffsetPlus333 = 3,
  kOffsetMinus333 = 4,
  kOffsetPlus500 = 5,
  kOffsetMinus500 = 6,
};

// GetDemodInfo id beyond the front end's: the bandwidth in Hz.
inline constexpr uint32_t kDemodInfoBandwidth = 11;

class IDemodulator : public CPoolObject {
 public:
  virtual ~IDemodulator() = default;
  // 1 on, 0 standby.
  virtual DrvStatus SetPower(uint32_t on) {
    (void)on;
    return Status::Ok;
  }
  virtual DrvStatus Initialize() { return Status::Ok; }
  virtual DrvStatus EnableOutput(uint32_t enable) {
    (void)enable;
    return Status::Ok;
  }
  // Callers pass 112.
  virtual DrvStatus Reserved4(uint32_t value) {
    (void)value;
    return Status::Ok;
  }
  // Callers pass 0, 0, 0.
  virtual DrvStatus Reserved5(uint32_t a, uint32_t b, uint32_t c) {
    (void)a, (void)b, (void)c;
    return Status::Ok;
  }
  virtual DrvStatus SetAutoOffset(uint32_t enable) {
    (void)enable;
    return Status::Ok;
  }
  virtual DrvStatus StartAcquisition() { return Status::Ok; }
  // MHz: 6, 7, 8.
  virtual DrvStatus SetBandwidth(uint32_t mhz) {
    (void)mhz;
    return Status::Ok;
  }
  virtual DrvStatus GetLock(uint32_t* locked) {
    if (locked != nullptr) *locked = 1;
    return Status::Ok;
  }
  virtual DrvStatus GetOffsetCode(uint8_t* code) {
    if (code != nullptr) *code = kOffsetNone;
    return Status::Ok;
  }
  // The caller presets 4 and picks the tuner's IF setting from the answer.
  virtual DrvStatus GetIfHint(uint32_t* hint) {
    (void)hint;
    return Status::Ok;
  }
  // `which` is a SignalQuery (1, 2, 4, 8).
  virtual DrvStatus GetSignal(uint32_t flag, uint32_t which, uint32_t* out) {
    (void)flag, (void)which;
    if (out != nullptr) *out = 1;
    return Status::Ok;
  }
  virtual DrvStatus GetBandwidth(uint32_t* mhz) {
    (void)mhz;
    return Status::Ok;
  }
  virtual DrvStatus SetI2cGate(uint32_t open) {
    (void)open;
    return Status::Ok;
  }
  virtual DrvStatus SetProperty(uint32_t id, const void* data, uint32_t size) {
    (void)id, (void)data, (void)size;
    return Status::Ok;
  }
  virtual DrvStatus SetTransmissionParameters(const DvbtTuneRequest* request) {
    (void)request;
    return Status::Ok;
  }
  virtual DrvStatus GetDemodInfo(uint32_t id, uint32_t* out) {
    (void)id, (void)out;
    return Status::Ok;
  }
  virtual DrvStatus GetStatistics(uint32_t* errorBits, uint32_t* bitCount, uint16_t* abortCount,
                                  uint16_t* quality, uint16_t* strength) {
    (void)errorBits, (void)bitCount, (void)abortCount, (void)quality, (void)strength;
    return Status::Ok;
  }
  virtual DrvStatus SetIfFrequency(uint32_t hz) {
    (void)hz;
    return Status::Ok;
  }
  virtual DrvStatus GetIfFrequency(uint32_t* hz) {
    if (hz != nullptr) *hz = 0;
    return Status::Ok;
  }
};
