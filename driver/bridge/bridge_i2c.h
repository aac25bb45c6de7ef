// The bridge's I2C masters and the per-chip handles made on them.
//
// CBridgeI2cMaster runs the byte-level protocol on one I2C controller: it
// queues transmit words (byte, 0x100 start, 0x200 stop), polls the controller
// status and the event register, and resets the controller when it stops
// answering. Addresses are 8-bit (write address; the read address is + 1).
#pragma once

#include <cstdint>

#include "driver/bridge/register_blocks.h"
#include "driver/os/device_access.h"
#include "driver/os/os_services.h"

class CBridgeI2cMaster : public II2cBus, public CPoolObject {
 public:
  CBridgeI2cMaster(CI2cBlock* block, COsServices* services);
  ~CBridgeI2cMaster() override;

  DrvStatus SetSpeed(uint32_t speedCode) override;
  DrvStatus Write(uint8_t address, const uint8_t* data, uint32_t length) override;
  DrvStatus WriteRead(uint8_t address, const uint8_t* writeData, uint32_t writeLength, uint8_t* readBuffer,
                      uint32_t readLength) override;

  DrvStatus Status() const { return status_; }
  uint32_t SpeedCode() const { return speedCode_; }
  CI2cBlock* Block() const { return block_; }

  // Surprise removal: every later transfer fails with 11 without bus access.
  void MarkGone() { status_ = Status::DeviceGone; }

  // A gated handle's transfer holds the bus's gate from opening the gate to
  // closing it again: the gate (the decoder's pass-through) is one for every
  // handle behind it and keeps no count of its openers, so another handle's
  // close would cut this transfer off. Waits at PASSIVE_LEVEL while another
  // transfer holds it; 20 when it is held and the caller cannot wait.
  DrvStatus HoldGate();
  void ReleaseGate();
  // After a resume: usable again, controller reset (not full) at the kept speed.
  DrvStatus Revive();

 private:
  DrvStatus ResetBus(bool full);
  DrvStatus SendWord(uint32_t word);
  DrvStatus ReceiveByte(uint8_t* out);
  DrvStatus WaitForAddressEvent(uint32_t* events);
  DrvStatus WriteTransfer(uint8_t address, const uint8_t* data, uint32_t length, bool stop);
  DrvStatus WriteReadTransfer(uint8_t address, const uint8_t* writeData, uint32_t writeLength,
                              uint8_t* readBuffer, uint32_t readLength);
  // Counts all-ones reads; true once the controller has gone.
  bool Gone(uint32_t value, uint32_t* allOnes);
  void Wait() { delay_->Stall(10); }

  CI2cBlock* block_;
  COsServices* services_;
  COsSpinLock* lock_ = nullptr;
  uint32_t speedCode_ = 0;
  DrvStatus status_ = Status::NotInitialised;
  COsDelay* delay_ = nullptr;
  COsEvent* gateFree_ = nullptr;  // set when the gate hold is let go
  uint32_t gateHeld_ = 0;         // under lock_
};

// A handle for one chip address on a bridge I2C bus (made by
// CBridgeDevice::CreateBusLayer for buses 0 and 1). The sub-address is given
// as a little-endian number and goes out most significant byte first. With a
// gate provider (the A/V decoder's device table) every transfer is bracketed
// by the decoder's bus switch: create, on, transfer, off, destroy, the whole
// bracket under the master's gate hold.
class CBridgeI2cDevice : public IRegisterDevice, public CPoolObject {
 public:
  CBridgeI2cDevice(CBridgeI2cMaster* master, uint8_t address, tmDeviceCInterface* gateProvider);
  ~CBridgeI2cDevice() override;

  DrvStatus Write(const uint8_t* subAddress, uint32_t subAddressWidth, const uint8_t* data,
                  uint32_t length) override;
  DrvStatus Read(const uint8_t* subAddress, uint32_t subAddressWidth, uint8_t* buffer,
                 uint32_t length) override;
  DrvStatus Invalidate() override;
  DrvStatus AttachGate(IRegisterGate* gate) override;
  DrvStatus SetGateState(uint32_t a, uint32_t b, uint32_t value) override;

  DrvStatus Status() const { return status_; }
  uint8_t Address() const { return address_; }

 private:
  class GateBracket;

  DrvStatus status_ = Status::NotInitialised;
  CBridgeI2cMaster* master_;
  IRegisterGate* gate_ = nullptr;
  uint8_t address_;
  tmDeviceCInterface* gateProvider_;
};
