/*
 * Drives the bridge's GPIO register block through its output, input, direction, select and reset
 * registers. The constructor gets a delay and a spin lock from the OS services and writes 1 to
 * reset, and only then sets status to Ok; until then every call here returns the stored status.
 * Writes go through Masked, a locked read-modify-write, and reads go through ReadLocked.
 * SetPowerState saves the direction, output and select words on entering state 2, and writes them
 * back after a reset on going to state 1.
 */
#include "driver/bridge/bridge_gpio.h"

#include <cstring>

#include "driver/bridge/spin_lock_guard.h"

CBridgeGpio::CBridgeGpio(CGpioBlock* block, COsServices* services) : block_(block), services_(services) {
  if (services_) {
    delay_ = services_->CreateDelay();
    lock_ = services_->CreateSpinLock();
  }
  // Any missing dependency leaves status_ at NotInitialised, so every later call fails with that
  // status.
  if (!block_ || !services_ || !delay_ || !lock_) return;
  block_->Reset().Write(1);
  status_ = Status::Ok;
}

CBridgeGpio::~CBridgeGpio() {
  status_ = Status::NotInitialised;
  delete lock_;
  delete delay_;
}

DrvStatus CBridgeGpio::Masked(CMmioRegister& reg, uint32_t mask, uint32_t value) {
  if (status_ != Status::Ok) return status_;
  CSpinLockGuard guard(lock_);
  // Only bits set in mask change: with mask 0x0C, value 0x04 and a register holding 0xF0, the
  // write is 0xF4.
  reg.Write((reg.Read() & ~mask) | (value & mask));
  return Status::Ok;
}

// Reads hold the lock too: the register object records the value of every
// access, so an unlocked read would race a locked read-modify-write on it.
uint32_t CBridgeGpio::ReadLocked(CMmioRegister& reg) {
  CSpinLockGuard guard(lock_);
  return reg.Read();
}

DrvStatus CBridgeGpio::WritePin(uint8_t pin, uint8_t level) {
  if (status_ != Status::Ok) return status_;
  // Pins run from 0 to 31, one bit each of the 32-bit word; pin 5 maps to bit 0x20, and any
  // nonzero level sets it.
  if (pin > 31) return Status::BadArgument;
  uint32_t bit = 1u << pin;
  return Masked(block_->Outputs(), bit, level ? bit : 0);
}

DrvStatus CBridgeGpio::ReadPin(uint8_t pin, uint8_t* level) {
  if (status_ != Status::Ok) return status_;
  if (pin > 31 || !level) return Status::BadArgument;
  *level = uint8_t((ReadLocked(block_->Inputs()) >> pin) & 1);
  return Status::Ok;
}

DrvStatus CBridgeGpio::ReadControl(uint32_t* value) {
  if (status_ != Status::Ok) return status_;
  if (!value) return Status::NullPointer;
  *value = ReadLocked(block_->Direction());
  return Status::Ok;
}

// The status check happens inside Masked, so these wrappers need no check of their own.
DrvStatus CBridgeGpio::WriteControlMasked(uint32_t mask, uint32_t value) {
  return Masked(block_->Direction(), mask, value);
}

DrvStatus CBridgeGpio::WriteOutputsMasked(uint32_t mask, uint32_t value) {
  return Masked(block_->Outputs(), mask, value);
}

DrvStatus CBridgeGpio::WriteSelectMasked(uint32_t mask, uint32_t value) {
  return Masked(block_->Select(), mask, value);
}

DrvStatus CBridgeGpio::ReadInputsMasked(uint32_t mask, uint32_t* value) {
  if (status_ != Status::Ok) return status_;
  if (!value) return Status::NullPointer;
  *value = ReadLocked(block_->Inputs()) & mask;
  return Status::Ok;
}

DrvStatus CBridgeGpio::Configure(uint32_t function, const void* configuration) {
  if (status_ != Status::Ok) return status_;
  if (!configuration) return Status::NullPointer;
  // The function code equals sizeof(GpioConfiguration), which is 12.
  if (function != kConfigureFunction) return Status::BadData;
  // The record comes from the board description at any byte offset.
  GpioConfiguration c;
  std::memcpy(&c, configuration, sizeof(c));
  // All three read-modify-writes run under one lock hold, so no other locked call sees a partial
  // configuration.
  CSpinLockGuard guard(lock_);
  block_->Select().Write(block_->Select().Read() | c.select);
  block_->Outputs().Write((block_->Outputs().Read() & c.mask) | (c.value & ~c.mask));
  block_->Direction().Write(block_->Direction().Read() & c.mask);
  return Status::Ok;
}

DrvStatus CBridgeGpio::SetPowerState(uint32_t state) {
  if (status_ != Status::Ok) return status_;
  switch (state) {
    // States 0 and 3 are only recorded; neither one saves or restores registers.
    case 0:
    case 3:
      powerState_ = state;
      return Status::Ok;
    case 2:
      // Saves only when coming from state 0 or 1, so a repeated request for state 2 keeps the
      // first saved words.
      if (powerState_ == 0 || powerState_ == 1) {
        savedDirection_ = block_->Direction().Read();
        savedOutputs_ = block_->Outputs().Read();
        savedSelect_ = block_->Select().Read();
      }
      powerState_ = 2;
      return Status::Ok;
    case 1:
      if (powerState_ == 2) {
        block_->Reset().Write(1);
        // Polls the reset register up to 51 times, with one Stall(10) before each read, until it
        // reads 0; the restore below runs whether or not it cleared.
        for (int i = 0; i < 51; ++i) {
          delay_->Stall(10);
          if (block_->Reset().Read() == 0) break;
        }
        block_->Select().Write(savedSelect_);
        block_->Outputs().Write(savedOutputs_);
        block_->Direction().Write(savedDirection_);
      }
      powerState_ = 1;
      return Status::Ok;
    default:
      // Any state above 3 leaves powerState_ unchanged.
      return Status::NotSupported;
  }
}
