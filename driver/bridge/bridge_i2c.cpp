/*
 * Drives a bridge I2C controller through its register block and lets per-chip handles run register
 * writes and reads on it. CBridgeI2cMaster turns each transfer into transmit words (the address
 * with the start flag, then data bytes, the last one optionally with the stop flag), polling
 * controller status and the event register between words, and resets the controller when a
 * transmit or receive wait runs out. Public transfers, speed changes and Revive run under the
 * master's spin lock, and status_ stops all bus access once the controller is marked gone.
 * CBridgeI2cDevice reverses the sub-address, builds its buffers from the pool and wraps each
 * transfer in a GateBracket that holds the master's gate while a pass-through is open.
 */
#include "driver/bridge/bridge_i2c.h"

#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "driver/bridge/spin_lock_guard.h"
#include "driver/os/processor.h"

namespace {
// Bit masks tested against ControllerStatus and IntStatus reads or ORed into TxWord; kIdleNibble
// is compared with the low four status bits, and kAllEvents covers every bit the clear and enable
// writes touch.
constexpr uint32_t kStart = 0x100;
constexpr uint32_t kStop = 0x200;
constexpr uint32_t kIdleNibble = 0xD;
constexpr uint32_t kTxFull = 0x880;
constexpr uint32_t kTxDone = 0x40;
constexpr uint32_t kRxEmpty = 0x410;
constexpr uint32_t kAnyEvent = 0xC7;
constexpr uint32_t kErrorEvents = 0x46;
constexpr uint32_t kAllEvents = 0x1FFF;

// One set of values for Timing0, Timing1 and Timing2; kSpeeds is indexed by speedCode_, which
// SetSpeed keeps in 0 to 3 so the index stays inside the four entries.
struct SpeedTiming {
  uint32_t t0, t1, t2;
};
constexpr SpeedTiming kSpeeds[4] = {
    {0x68, 0x87, 0x60}, {0x1A, 0x21, 0x19}, {0x130, 0x145, 0x120}, {0xA6, 0xB6, 0x60}};
}  // namespace

// --- CBridgeI2cMaster --------------------------------------------------------------

CBridgeI2cMaster::CBridgeI2cMaster(CI2cBlock* block, COsServices* services)
    : block_(block), services_(services) {
  // Without a block or services nothing is created, so lock_, delay_ and gateFree_ stay null and
  // status_ is BadArgument.
  if (!block_ || !services_) {
    status_ = Status::BadArgument;
    return;
  }
  lock_ = services_->CreateSpinLock();
  delay_ = services_->CreateDelay();
  gateFree_ = services_->CreateEvent();
  if (!lock_ || !delay_ || !gateFree_) {
    status_ = Status::NoMemory;
    return;
  }
  // Any result other than DeviceGone leaves the master Ok, so a reset that times out or fails its
  // checks does not keep the master from being used.
  DrvStatus reset = ResetBus(true);
  status_ = reset == Status::DeviceGone ? Status::DeviceGone : Status::Ok;
}

CBridgeI2cMaster::~CBridgeI2cMaster() {
  // status_ leaves Ok before the lock, delay and event are deleted, so Write, WriteRead and
  // SetSpeed answer NotInitialised without using them.
  status_ = Status::NotInitialised;
  delete lock_;
  delete delay_;
  delete gateFree_;
}

DrvStatus CBridgeI2cMaster::HoldGate() {
  if (!lock_ || !gateFree_) return Status::SystemFailure;
  // Loops because a woken waiter must check again: another caller may take the gate between Set
  // and this thread's Acquire.
  for (;;) {
    lock_->Acquire();
    if (!gateHeld_) {
      gateHeld_ = 1;
      lock_->Release();
      return Status::Ok;
    }
    // Cleared under the lock: the holder sets it under the lock when done.
    gateFree_->Clear();
    lock_->Release();
    // A caller for which AtPassiveLevel() is false gets SystemFailure at once instead of waiting,
    // as does a failed wait on the event.
    if (!AtPassiveLevel() || gateFree_->Wait(0) != Status::Ok) return Status::SystemFailure;
  }
}

void CBridgeI2cMaster::ReleaseGate() {
  // Reached only after a HoldGate that returned Ok, which required lock_ and gateFree_ to exist.
  lock_->Acquire();
  gateHeld_ = 0;
  gateFree_->Set(0);
  lock_->Release();
}

bool CBridgeI2cMaster::Gone(uint32_t value, uint32_t* allOnes) {
  if (value != 0xFFFFFFFF) return false;
  // The counter belongs to one wait loop and counts all-ones reads whether consecutive or not; the
  // eleventh marks the master DeviceGone, and later transfers return before touching the bus.
  if (++*allOnes > 10) {
    status_ = Status::DeviceGone;
    return true;
  }
  return false;
}

DrvStatus CBridgeI2cMaster::ResetBus(bool full) {
  // Also the path for SetSpeed while gone: the code is stored, but no register is written until
  // Revive clears status_.
  if (status_ == Status::DeviceGone) return Status::DeviceGone;
  for (int i = 0; i < 100; ++i) {
    // Gives the controller up to 100 polls, each followed by a Wait stall, to show the idle
    // nibble; the reset goes ahead even if it never does.
    if ((block_->ControllerStatus().Read() & 0xF) == kIdleNibble) break;
    Wait();
  }
  // After 0xC1 the controller must read back 0xC0 within 100 reads with no stall between them,
  // else NotInitialised and the timings are left as they were.
  block_->Control().Write(0xCC);
  block_->IntEnableClear().Write(kAllEvents);
  block_->IntStatusClear().Write(kAllEvents);
  block_->Control().Write(0xC1);
  bool ready = false;
  for (int i = 0; i < 100 && !ready; ++i) ready = block_->Control().Read() == 0xC0;
  if (!ready) return Status::NotInitialised;
  if (full) {
    // A full reset steps Control through these four values with a stall after each and settles it
    // at 0xC0; Revive skips this sequence.
    for (uint32_t value : {0xC0u, 0x80u, 0x00u, 0x80u}) {
      block_->Control().Write(value);
      Wait();
    }
    block_->Control().Write(0xC0);
  }
  // Timings come from the kept speed code, so a code stored while gone is applied here by Revive;
  // code 2 writes 0x130, 0x145 and 0x120.
  const SpeedTiming& t = kSpeeds[speedCode_];
  block_->Timing0().Write(t.t0);
  block_->Timing1().Write(t.t1);
  block_->Timing2().Write(t.t2);
  block_->IntEnableClear().Write(kAllEvents);
  block_->IntStatusClear().Write(kAllEvents);
  block_->IntEnableSet().Write(kAnyEvent);
  // An enable read-back other than kAnyEvent, or a status without the idle nibble, gives
  // SystemFailure.
  if (block_->IntEnable().Read() != kAnyEvent) return Status::SystemFailure;
  return (block_->ControllerStatus().Read() & 0xF) == kIdleNibble ? Status::Ok : Status::SystemFailure;
}

DrvStatus CBridgeI2cMaster::Revive() {
  // A master that never got its lock or delay stays failed: the bridge keeps
  // it, and a resume must not make it usable.
  if (!lock_ || !delay_) return status_;
  // status_ must leave DeviceGone before ResetBus, whose first check would otherwise return at
  // once.
  status_ = Status::Ok;
  CSpinLockGuard guard(lock_);
  return ResetBus(false);
}

DrvStatus CBridgeI2cMaster::SendWord(uint32_t word) {
  if (status_ == Status::DeviceGone) return Status::DeviceGone;
  uint32_t allOnes = 0;
  // Two bounded waits: up to 10000 status reads for room in the transmitter, then up to 90000 for
  // the done bit after queuing; running out of either forces a full reset and I2cWriteFailure.
  for (uint32_t reads = 1;; ++reads) {
    uint32_t s = block_->ControllerStatus().Read();
    // When the controller is judged gone this returns Ok; callers notice through status_, which
    // their failed lambda turns into DeviceGone.
    if (Gone(s, &allOnes)) return Status::Ok;
    if (s != 0xFFFFFFFF && !(s & kTxFull)) break;
    if (reads >= 10000) {
      ResetBus(true);
      return Status::I2cWriteFailure;
    }
    Wait();
  }
  block_->TxWord().Write(word);
  allOnes = 0;
  for (uint32_t reads = 1;; ++reads) {
    uint32_t s = block_->ControllerStatus().Read();
    if (Gone(s, &allOnes)) return Status::Ok;
    if (s != 0xFFFFFFFF && (s & kTxDone)) return Status::Ok;
    if (reads >= 90000) {
      ResetBus(true);
      return Status::I2cWriteFailure;
    }
    Wait();
  }
}

DrvStatus CBridgeI2cMaster::ReceiveByte(uint8_t* out) {
  if (status_ == Status::DeviceGone) return Status::DeviceGone;
  if (!out) return Status::BadArgument;
  uint32_t allOnes = 0;
  // Up to 10000 reads for received data; a timeout resets the bus fully and gives I2cReadFailure.
  for (uint32_t reads = 1;; ++reads) {
    uint32_t s = block_->ControllerStatus().Read();
    // Returning Ok here leaves *out unwritten, so a card vanishing on the last byte leaves the
    // caller's buffer as it was.
    if (Gone(s, &allOnes)) return Status::Ok;
    if (s != 0xFFFFFFFF && !(s & kRxEmpty)) break;
    if (reads >= 10000) {
      ResetBus(true);
      return Status::I2cReadFailure;
    }
    Wait();
  }
  *out = uint8_t(block_->RxData().Read());
  return Status::Ok;
}

// After an address word: waits for the controller's event and clears it. A
// controller that reports nothing counts as a failed address phase.
DrvStatus CBridgeI2cMaster::WaitForAddressEvent(uint32_t* events) {
  uint32_t v = 0;
  // Unlike the word waits, a timeout here returns without resetting the controller.
  for (int reads = 1;; ++reads) {
    v = block_->IntStatus().Read();
    if (v & kAnyEvent) break;
    if (reads >= 10000) return Status::I2cWriteFailure;
    Wait();
  }
  // Clears exactly the bits that were read, so an event arriving after the read stays latched; an
  // all-ones read also ends the loop and, having error bits, fails.
  block_->IntStatusClear().Write(v);
  *events = v;
  return (v & kErrorEvents) ? Status::I2cWriteFailure : Status::Ok;
}

DrvStatus CBridgeI2cMaster::WriteTransfer(uint8_t address, const uint8_t* data, uint32_t length, bool stop) {
  // Maps every outcome to DeviceGone once status_ shows the controller gone, since the word
  // helpers report Ok in that case.
  auto failed = [this](DrvStatus otherwise) {
    return status_ == Status::DeviceGone ? Status::DeviceGone : otherwise;
  };
  // Clears events from earlier transfers so the address wait and the final error check see only
  // this one; the address word is kStart | address, so 0x50 gives 0x150.
  block_->IntStatusClear().Write(kAllEvents);
  if (SendWord(kStart | address) != Status::Ok) return failed(Status::I2cWriteFailure);
  uint32_t events = 0;
  if (status_ == Status::DeviceGone || WaitForAddressEvent(&events) != Status::Ok)
    return failed(Status::I2cWriteFailure);
  // Needs length of at least 1, as data[length - 1] is read; three bytes go out as two plain
  // words, then the third, with kStop when stop is set.
  for (uint32_t i = 0; i + 1 < length; ++i)
    if (SendWord(data[i]) != Status::Ok) return failed(Status::I2cWriteFailure);
  // With stop false the bus is left open for the repeated start of WriteReadTransfer's read
  // address.
  if (SendWord(data[length - 1] | (stop ? kStop : 0)) != Status::Ok) return failed(Status::I2cWriteFailure);
  // A chip may take its address and then refuse a byte (a register it does
  // not accept): the controller latches the missing acknowledge, and the
  // write did not land, so it must not be reported as done.
  if (status_ != Status::DeviceGone) {
    uint32_t v = block_->IntStatus().Read();
    if (v != 0xFFFFFFFF && (v & kErrorEvents)) {
      block_->IntStatusClear().Write(v);
      return Status::I2cWriteFailure;
    }
  }
  return failed(Status::Ok);
}

DrvStatus CBridgeI2cMaster::WriteReadTransfer(uint8_t address, const uint8_t* writeData, uint32_t writeLength,
                                              uint8_t* readBuffer, uint32_t readLength) {
  auto failed = [this](DrvStatus otherwise) {
    return status_ == Status::DeviceGone ? Status::DeviceGone : otherwise;
  };
  // A failed write part is reported as I2cReadFailure and no read address goes out.
  if (writeLength != 0 && WriteTransfer(address, writeData, writeLength, false) != Status::Ok)
    return failed(Status::I2cReadFailure);
  block_->IntStatusClear().Write(kAllEvents);
  // The read address is the write address plus one, truncated to eight bits: 0x42 becomes 0x43.
  if (SendWord(kStart | uint8_t(address + 1)) != Status::Ok) return failed(Status::I2cWriteFailure);
  // A chip that does not acknowledge its read address sends nothing: what
  // would be clocked in is the bus pull-ups, not data. End the transfer and
  // report the read phase as failed.
  uint32_t events = 0;
  if (status_ != Status::DeviceGone && WaitForAddressEvent(&events) != Status::Ok) {
    // The stop word clocks in one byte, read into discard so it never reaches readBuffer.
    uint8_t discard;
    if (SendWord(kStop) == Status::Ok) ReceiveByte(&discard);
    return failed(Status::I2cReadFailure);
  }
  // Each byte but the last is clocked by a zero word, then collected; the last is clocked by the
  // stop word, so readLength must be at least 1, which WriteRead enforces.
  for (uint32_t i = 0; i + 1 < readLength; ++i) {
    if (SendWord(0) != Status::Ok || ReceiveByte(&readBuffer[i]) != Status::Ok)
      return failed(Status::I2cWriteFailure);
  }
  if (SendWord(kStop) != Status::Ok || ReceiveByte(&readBuffer[readLength - 1]) != Status::Ok)
    return failed(Status::I2cWriteFailure);
  return failed(Status::Ok);
}

DrvStatus CBridgeI2cMaster::SetSpeed(uint32_t speedCode) {
  // A code above 3 is refused before status_ or the lock is looked at, so the stored code always
  // indexes inside kSpeeds.
  if (speedCode > 3) return Status::BadArgument;
  // A master gone with its card keeps the code for the bus reset that revives
  // it; one that was never made has no controller to reset.
  if (status_ != Status::Ok && status_ != Status::DeviceGone) return status_;
  CSpinLockGuard guard(lock_);
  // Stored before the reset, so the code is kept even when the reset answers DeviceGone,
  // NotInitialised or SystemFailure.
  speedCode_ = speedCode;
  return ResetBus(true);
}

DrvStatus CBridgeI2cMaster::Write(uint8_t address, const uint8_t* data, uint32_t length) {
  if (status_ != Status::Ok) return status_;
  // Address 0, a null buffer or an empty write are refused before the lock is taken; the whole
  // transfer then runs under lock_.
  if (address == 0 || !data || length == 0) return Status::BadArgument;
  CSpinLockGuard guard(lock_);
  return WriteTransfer(address, data, length, true);
}

DrvStatus CBridgeI2cMaster::WriteRead(uint8_t address, const uint8_t* writeData, uint32_t writeLength,
                                      uint8_t* readBuffer, uint32_t readLength) {
  if (status_ != Status::Ok) return status_;
  if ((!writeData && writeLength != 0) || (!readBuffer && readLength != 0) || address == 0)
    return Status::BadArgument;
  // The transfer needs at least one byte to read.
  if (readLength == 0) return Status::BadArgument;
  CSpinLockGuard guard(lock_);
  return WriteReadTransfer(address, writeData, writeLength, readBuffer, readLength);
}

// --- CBridgeI2cDevice ---------------------------------------------------------------

// Opens the handle's gate for one transfer and closes it again, holding the
// master's gate throughout. The close follows every attempt to open, also
// one that failed: a gate that refused may still have moved.
class CBridgeI2cDevice::GateBracket {
 public:
  // A handle with neither a provider nor an attached gate skips the hold and reports Ok; with
  // both, only the provider's switch is used.
  explicit GateBracket(CBridgeI2cDevice& device) : device_(device) {
    if (!device_.gateProvider_ && !device_.gate_) return;
    // If the hold fails, held_ stays false and nothing is opened, so the destructor neither closes
    // nor releases.
    result_ = device_.master_->HoldGate();
    if (result_ != Status::Ok) return;
    held_ = true;
    if (tmDeviceCInterface* provider = device_.gateProvider_) {
      // A missing create callback, a nonzero return or a null switch all give SystemFailure;
      // switch_ is reset to null so the destructor neither sets nor destroys it.
      if (!provider->CreateBusSwitch || provider->CreateBusSwitch(provider, &switch_) != 0 || !switch_) {
        switch_ = nullptr;
        result_ = Status::SystemFailure;
        return;
      }
      result_ = switch_->SetState(switch_, 1);
    } else {
      // attachedGate_ is set even when this open fails, so the destructor still closes the gate.
      result_ = device_.gate_->SetState(1, 0, 0);
      attachedGate_ = true;
    }
  }
  // Closes, destroys the switch and only then lets go of the master's gate, so no other handle can
  // open its gate while this one is open.
  ~GateBracket() {
    if (switch_) {
      switch_->SetState(switch_, 0);
      if (device_.gateProvider_->DestroyBusSwitch)
        device_.gateProvider_->DestroyBusSwitch(device_.gateProvider_, switch_);
    } else if (attachedGate_) {
      device_.gate_->SetState(0, 0, 0);
    }
    if (held_) device_.master_->ReleaseGate();
  }
  GateBracket(const GateBracket&) = delete;
  GateBracket& operator=(const GateBracket&) = delete;
  DrvStatus Result() const { return result_; }

 private:
  CBridgeI2cDevice& device_;
  tmSilentBusSwitch_Castor* switch_ = nullptr;
  DrvStatus result_ = Status::Ok;
  bool attachedGate_ = false;
  bool held_ = false;
};

CBridgeI2cDevice::CBridgeI2cDevice(CBridgeI2cMaster* master, uint8_t address,
                                   tmDeviceCInterface* gateProvider)
    : master_(master), address_(address), gateProvider_(gateProvider) {
  // Without a master, or with address 0, the handle stays NotInitialised and Write and Read refuse
  // it.
  status_ = master_ && address_ != 0 ? Status::Ok : Status::NotInitialised;
}

CBridgeI2cDevice::~CBridgeI2cDevice() {
  status_ = Status::NotInitialised;
}

DrvStatus CBridgeI2cDevice::Write(const uint8_t* subAddress, uint32_t subAddressWidth, const uint8_t* data,
                                  uint32_t length) {
  // Any non-Ok status, DeviceGone after Invalidate included, answers BadArgument without touching
  // the bus.
  if (status_ != Status::Ok) return Status::BadArgument;
  if ((!subAddress && subAddressWidth != 0) || (!data && length != 0)) return Status::BadArgument;
  // Width 4 with length 0xFFFFFFFE fails here, since their sum would wrap to 2.
  if (length > UINT32_MAX - subAddressWidth) return Status::BadArgument;  // the buffer size would wrap
  // The sub-address reversed first, then the one buffer the chip receives.
  auto* reversed = static_cast<uint8_t*>(PoolAlloc(subAddressWidth ? subAddressWidth : 1));
  if (!reversed) return Status::NoTransferMemory;
  // The sub-address 0x1234, held as bytes {0x34, 0x12}, becomes {0x12, 0x34}, so the chip gets the
  // most significant byte first.
  for (uint32_t i = 0; i < subAddressWidth; ++i) reversed[i] = subAddress[subAddressWidth - 1 - i];
  uint32_t total = subAddressWidth + length;
  // Each allocation asks for at least one byte; with width and length both zero, total is 0 and
  // the master's Write answers BadArgument after the gate has opened and closed.
  auto* buffer = static_cast<uint8_t*>(PoolAlloc(total ? total : 1));
  if (!buffer) {
    PoolFree(reversed);
    return Status::NoMemory;
  }
  if (subAddressWidth) std::memcpy(buffer, reversed, subAddressWidth);
  if (length) std::memcpy(buffer + subAddressWidth, data, length);
  DrvStatus result;
  {
    // The bracket's scope ends before the buffers are freed, so the gate closes and the hold is
    // released first.
    GateBracket gate(*this);
    result = gate.Result();
    if (result == Status::Ok) result = master_->Write(address_, buffer, total);
  }
  PoolFree(buffer);
  PoolFree(reversed);
  return result;
}

DrvStatus CBridgeI2cDevice::Read(const uint8_t* subAddress, uint32_t subAddressWidth, uint8_t* buffer,
                                 uint32_t length) {
  if (status_ != Status::Ok) return Status::BadArgument;
  if ((!subAddress && subAddressWidth != 0) || (!buffer && length != 0)) return Status::BadArgument;
  // Only the reversed sub-address is needed; it becomes WriteRead's write part, skipped when the
  // width is 0.
  auto* reversed = static_cast<uint8_t*>(PoolAlloc(subAddressWidth ? subAddressWidth : 1));
  if (!reversed) return Status::NoTransferMemory;
  for (uint32_t i = 0; i < subAddressWidth; ++i) reversed[i] = subAddress[subAddressWidth - 1 - i];
  DrvStatus result;
  {
    GateBracket gate(*this);
    // A refused hold, switch or gate is returned as it is, and no transfer runs.
    result = gate.Result();
    if (result == Status::Ok)
      result = master_->WriteRead(address_, reversed, subAddressWidth, buffer, length);
  }
  PoolFree(reversed);
  return result;
}

DrvStatus CBridgeI2cDevice::Invalidate() {
  // Marks only this handle; the master and its other handles keep their status.
  status_ = Status::DeviceGone;
  return Status::Ok;
}

DrvStatus CBridgeI2cDevice::AttachGate(IRegisterGate* gate) {
  if (!gate) return Status::BadArgument;
  // One gate per handle, never replaced; the handle does not delete it.
  if (gate_) return Status::AlreadyOpen;
  gate_ = gate;
  return Status::Ok;
}

DrvStatus CBridgeI2cDevice::SetGateState(uint32_t, uint32_t, uint32_t value) {
  if (!gate_) return Status::NotSupported;
  // The first two arguments are ignored; the gate gets 0, 0 and the value.
  return gate_->SetState(0, 0, value);
}
