// Device-access interfaces: how chip drivers, the decoder layer and the driver
// core reach a bus, a register device or the GPIO pins without knowing which
// object is behind them (the bridge's bus handles, CI2cPort, an adapter).
//
// Also here: the layouts of the decoder layer's C function tables that cross
// into the driver (the bridge's I2C handles call a gate provider's bus-switch
// entries; the core fills device tables over ITmDevice). The decoder layer
// fills them; the layouts live here so both sides build on one declaration.
#pragma once

#include <cstdint>

#include "driver/os/register_device.h"
#include "driver/os/status.h"

// ---------------------------------------------------------------------------
// I2C bus: a master that moves whole transfers to 8-bit I2C addresses (the
// write address; the read address is address + 1).
class II2cBus {
 public:
  virtual ~II2cBus() = default;
  // Speed code 0..3.
  virtual DrvStatus SetSpeed(uint32_t speedCode) = 0;
  // One write transfer with stop. The first data byte is the chip's register
  // sub-address.
  virtual DrvStatus Write(uint8_t address, const uint8_t* data, uint32_t length) = 0;
  // Write (without stop) then read with a repeated start; writeLength may be 0.
  virtual DrvStatus WriteRead(uint8_t address, const uint8_t* writeData, uint32_t writeLength,
                              uint8_t* readBuffer, uint32_t readLength) = 0;
};

// ---------------------------------------------------------------------------
// GPIO pins 0..31. Results: 0, 9 bad pin, 40 null pointer, 17 object failed.
class IGpio {
 public:
  virtual ~IGpio() = default;
  virtual DrvStatus WritePin(uint8_t pin, uint8_t level) = 0;
  virtual DrvStatus ReadPin(uint8_t pin, uint8_t* level) = 0;
  // Pin direction word (a 0 bit drives the pin from the output word).
  virtual DrvStatus ReadControl(uint32_t* value) = 0;
  virtual DrvStatus WriteControlMasked(uint32_t mask, uint32_t value) = 0;
  virtual DrvStatus WriteOutputsMasked(uint32_t mask, uint32_t value) = 0;
  virtual DrvStatus ReadInputsMasked(uint32_t mask, uint32_t* value) = 0;
  // Board GPIO set-up records (length in bytes, then the records).
  virtual DrvStatus Configure(uint32_t length, const void* records) = 0;
  virtual DrvStatus Reserved1() = 0;
  virtual DrvStatus Reserved2() = 0;
  virtual DrvStatus Reserved3() = 0;
};

// ---------------------------------------------------------------------------
// The decoder layer's C tables, as far as the driver calls or fills them.
// Every entry takes its table first and returns a 32-bit status (0 ok); the
// last word of each table is the filler's private record.
struct tmDecoderInterfaces;
struct tmRegAccessCInterface;
struct tmGpioCInterface;
struct tmIGate;
struct tmSilentBusSwitch_Castor;
struct tmDeviceCInterface;

struct tmRegAccessCInterface {
  uint32_t (*DeInit)(tmRegAccessCInterface* self);
  uint32_t (*SetReg)(tmRegAccessCInterface* self, const uint8_t* subAddress, uint32_t subAddressLength,
                     const uint8_t* data, uint32_t length);
  uint32_t (*GetReg)(tmRegAccessCInterface* self, const uint8_t* subAddress, uint32_t subAddressLength,
                     uint8_t* buffer, uint32_t length);
  void* privateData;
};

struct tmGpioCInterface {
  uint32_t (*DeInit)(tmGpioCInterface* self);
  uint32_t (*SetPin)(tmGpioCInterface* self, uint8_t pin, uint8_t value);
  uint32_t (*GetPin)(tmGpioCInterface* self, uint8_t pin, uint8_t* value);
  uint32_t (*ReadControl)(tmGpioCInterface* self, uint32_t* value);
  uint32_t (*WriteControlMasked)(tmGpioCInterface* self, uint32_t mask, uint32_t value);
  uint32_t (*WriteOutputsMasked)(tmGpioCInterface* self, uint32_t mask, uint32_t value);
  uint32_t (*ReadInputsMasked)(tmGpioCInterface* self, uint32_t mask, uint32_t* value);
  void* privateData;
};

// An I2C gate (the A/V decoder's gate in front of the tuner behind it).
struct tmIGate {
  uint32_t (*Delete)(tmIGate* self);
  uint32_t (*GetState)(tmIGate* self, uint32_t* state);
  uint32_t (*SetState)(tmIGate* self, uint32_t state, uint32_t delayMs);
  void* privateData;
};

// Bus switch made by a device table's CreateBusSwitch; note SetState comes
// before GetState here, unlike tmIGate.
struct tmSilentBusSwitch_Castor {
  uint32_t (*Delete)(tmSilentBusSwitch_Castor* self);
  uint32_t (*SetState)(tmSilentBusSwitch_Castor* self, uint8_t on);
  uint32_t (*GetState)(tmSilentBusSwitch_Castor* self, uint8_t* on);
  void* privateData;
};

struct tmDeviceCInterface {
  uint32_t (*DeInit)(tmDeviceCInterface* self);
  uint32_t (*Open)(tmDeviceCInterface* self, tmDecoderInterfaces* interfaces);
  uint32_t (*Close)(tmDeviceCInterface* self);
  uint32_t (*GetPowerState)(tmDeviceCInterface* self, uint32_t* state);
  uint32_t (*SetPowerState)(tmDeviceCInterface* self, uint32_t state);
  uint32_t (*CreateBusLayer)(tmDeviceCInterface* self, uint32_t bus, const uint8_t* descriptor, uint32_t kind,
                             tmRegAccessCInterface** out, tmDeviceCInterface* gateProvider);
  uint32_t (*DestroyBusLayer)(tmDeviceCInterface* self, tmRegAccessCInterface* layer);
  uint32_t (*GetRegAccess)(tmDeviceCInterface* self, tmRegAccessCInterface** out);
  uint32_t (*CreateGpioLayer)(tmDeviceCInterface* self, tmGpioCInterface** out);
  uint32_t (*DestroyGpioLayer)(tmDeviceCInterface* self, tmGpioCInterface* gpio);
  uint32_t (*CreateBusSwitch)(tmDeviceCInterface* self, tmSilentBusSwitch_Castor** out);
  uint32_t (*DestroyBusSwitch)(tmDeviceCInterface* self, tmSilentBusSwitch_Castor* busSwitch);
  uint32_t (*CreateGate)(tmDeviceCInterface* self, uint32_t gateNumber, const void* descriptor,
                         uint32_t length, tmIGate** out);
  uint32_t (*DestroyGate)(tmDeviceCInterface* self, tmIGate* gate);
  void* privateData;
};

// ---------------------------------------------------------------------------
// A "tm device": what the decoder layer's device wrapper holds. The bridge
// implements it; so does a minimal adapter over one IRegisterDevice.
class ITmDevice {
 public:
  virtual ~ITmDevice() = default;
  // Bus 0/1 I2C (kind 1, descriptor byte 0 = 8-bit address, optional gate
  // provider), bus 2 SPI (kind = descriptor length), bus 3 parallel host
  // interface (kind 20). The handle belongs to the caller.
  virtual DrvStatus CreateBusLayer(uint32_t bus, const uint8_t* descriptor, uint32_t kind,
                                   IRegisterDevice** out, tmDeviceCInterface* gateProvider) = 0;
  virtual DrvStatus GetRegisterAccess(IRegisterDevice** out) = 0;
  // The GPIO object stays the device's.
  virtual DrvStatus CreateGpioLayer(IGpio** out) = 0;
  virtual DrvStatus DestroyGpioLayer(IGpio* gpio) = 0;
  // The argument is the caller's (the core passes its board EEPROM); the
  // bridge does not use it.
  virtual DrvStatus Open(void* argument) = 0;
  virtual DrvStatus Close() = 0;
  // Driver-wide power code: 0 on, 1 resume, 2 suspend, 3 off.
  virtual DrvStatus SetPowerState(uint32_t state) = 0;
  virtual DrvStatus WriteBoardRegisters(const void* record, uint32_t length) = 0;
};
