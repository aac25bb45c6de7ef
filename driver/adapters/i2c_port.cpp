/*
 * Implements the port's transfers. A transfer to the address of one of the three known chips runs
 * on that chip's cached register-access handle. The handle is made on first use through the tm
 * device's bus layer, with the gate provider passed only when that chip's gate flag is set. Any
 * other address gets a handle on the own chip's bus that is used once and then destroyed. Cached
 * handles are published with an interlocked compare-exchange so that concurrent first transfers
 * agree on one handle. After Invalidate, every transfer returns the invalidated status without
 * touching the bus.
 */
#include "driver/adapters/i2c_port.h"

#include <initializer_list>

namespace {

// Which chips of a board type sit behind the A/V decoder's I2C gate.
struct GateFlags {
  uint8_t own, second, third;
};
// A type code that is not listed gates no chip. For example, 44 gates the own and second chips but
// not the third.
GateFlags GateFlagsOf(uint16_t typeCode) {
  switch (typeCode) {
    case 39:
      return {1, 1, 1};
    case 44:
    case 49:
      return {1, 1, 0};
    case 41:
    case 48:
    case 52:
    case 55:
    case 132:
      return {1, 0, 0};
    default:
      return {0, 0, 0};
  }
}

}  // namespace

CI2cPort::CI2cPort(tmDeviceCInterface* tmDevice, uint8_t bus, tmDeviceCInterface* gateProvider,
                   uint8_t ownAddress, uint16_t typeCode)
    : tmDevice_(tmDevice), gateProvider_(gateProvider), typeCode_(typeCode) {
  // Only the gate flags of the second and third chips are set here. Their addresses and buses stay
  // 0 until SetSecondChip or SetThirdChip is called, and those calls leave the flags as set.
  GateFlags gates = GateFlagsOf(typeCode);
  chips_[kOwn].address = ownAddress;
  chips_[kOwn].bus = bus;
  chips_[kOwn].gate = gates.own;
  chips_[kSecond].gate = gates.second;
  chips_[kThird].gate = gates.third;
  status_ = tmDevice != nullptr ? Status::Ok : Status::NotInitialised;
}

CI2cPort::~CI2cPort() {
  // Each slot is swapped to null before its handle is destroyed, so no slot is left holding a
  // destroyed handle.
  for (uint32_t chip : {kThird, kSecond, kOwn}) {
    auto* handle =
        static_cast<tmRegAccessCInterface*>(InterlockedExchangePointer(&chips_[chip].handle, nullptr));
    if (handle != nullptr && tmDevice_ != nullptr) tmDevice_->DestroyBusLayer(tmDevice_, handle);
  }
  status_ = Status::NotInitialised;
}

void CI2cPort::SetChip(uint32_t chip, uint8_t address, uint8_t bus) {
  chips_[chip].address = address;
  chips_[chip].bus = bus;
}

DrvStatus CI2cPort::MakeHandle(uint8_t bus, const uint8_t* address, bool gated, tmRegAccessCInterface** out) {
  *out = nullptr;
  // A tm device with no bus-layer entry is reported the same way as a creation that fails or
  // yields no handle.
  if (tmDevice_->CreateBusLayer == nullptr) return Status::NoMemory;
  DrvStatus status =
      tmDevice_->CreateBusLayer(tmDevice_, bus, address, 1, out, gated ? gateProvider_ : nullptr);
  if (status != Status::Ok || *out == nullptr) {
    *out = nullptr;
    return Status::NoMemory;
  }
  return Status::Ok;
}

DrvStatus CI2cPort::ChipHandle(uint32_t chip, tmRegAccessCInterface** out) {
  Chip& c = chips_[chip];
  *out = static_cast<tmRegAccessCInterface*>(ReadPointerAcquire(&c.handle));
  if (*out != nullptr) return Status::Ok;
  tmRegAccessCInterface* made = nullptr;
  if (DrvStatus s = MakeHandle(c.bus, &c.address, c.gate != 0, &made); s != Status::Ok) return s;
  // The first handle stored wins. A thread that loses the race destroys the handle it made and
  // returns the stored one.
  if (PVOID earlier = InterlockedCompareExchangePointer(&c.handle, made, nullptr); earlier != nullptr) {
    tmDevice_->DestroyBusLayer(tmDevice_, made);
    made = static_cast<tmRegAccessCInterface*>(earlier);
  }
  *out = made;
  return Status::Ok;
}

template <typename Transfer>
DrvStatus CI2cPort::OnAddress(uint8_t address, Transfer&& transfer) {
  // The own chip is checked first and matches its address even when that address is 0.
  for (uint32_t chip : {kOwn, kSecond, kThird}) {
    // An unset second or third chip (address 0) never matches.
    if (chip != kOwn && chips_[chip].address == 0) continue;
    if (chips_[chip].address != address) continue;
    tmRegAccessCInterface* handle = nullptr;
    if (DrvStatus s = ChipHandle(chip, &handle); s != Status::Ok) return s;
    return transfer(handle);
  }
  // No chip matched, so an ungated handle is made on the own chip's bus and destroyed after this
  // one transfer, whatever its result.
  tmRegAccessCInterface* temporary = nullptr;
  uint8_t addressByte = address;
  if (DrvStatus s = MakeHandle(chips_[kOwn].bus, &addressByte, false, &temporary); s != Status::Ok) return s;
  DrvStatus status = transfer(temporary);
  tmDevice_->DestroyBusLayer(tmDevice_, temporary);
  return status;
}

DrvStatus CI2cPort::SetSpeed(uint32_t) {
  return Status::NotSupported;
}

DrvStatus CI2cPort::Write(uint8_t address, const uint8_t* data, uint32_t length) {
  if (status_ != Status::Ok) return status_;
  // The first byte is the sub-address: nothing to send without it.
  if (data == nullptr || length == 0) return Status::BadArgument;
  return OnAddress(address, [&](tmRegAccessCInterface* handle) {
    // Example: data {0x10, 0xAA, 0xBB} writes sub-address 0x10 with payload {0xAA, 0xBB}. A length
    // of 1 sends the sub-address with an empty payload.
    return handle->SetReg(handle, data, 1, data + 1, length - 1);
  });
}

DrvStatus CI2cPort::WriteRead(uint8_t address, const uint8_t* writeData, uint32_t writeLength,
                              uint8_t* readBuffer, uint32_t readLength) {
  if (status_ != Status::Ok) return status_;
  // The handle takes its sub-address as a little-endian number and sends it
  // most significant byte first; the write part here is already in wire order
  // (a 16-bit register's high byte first, a mailbox address as the chip wants
  // it), so it goes in reversed to come out as given.
  // A null write part with a length is the handle's to refuse.
  uint8_t small[8];
  uint8_t* reversed = small;
  // Example: the write part {0x12, 0x34} is stored as {0x34, 0x12}. Up to 8 bytes fit in the stack
  // buffer; longer parts use a pool block that is freed after the transfer.
  if (writeData != nullptr && writeLength > sizeof small) {
    reversed = static_cast<uint8_t*>(PoolAlloc(writeLength));
    if (reversed == nullptr) return Status::NoMemory;
  }
  for (uint32_t i = 0; writeData != nullptr && i < writeLength; ++i)
    reversed[i] = writeData[writeLength - 1 - i];
  DrvStatus status = OnAddress(address, [&](tmRegAccessCInterface* handle) {
    // A null or empty write part is passed through unchanged instead of the reversed copy.
    return handle->GetReg(handle, writeData != nullptr && writeLength != 0 ? reversed : writeData,
                          writeLength, readBuffer, readLength);
  });
  if (reversed != small) PoolFree(reversed);
  return status;
}

DrvStatus CI2cPort::Write(const uint8_t* subAddress, uint32_t subAddressWidth, const uint8_t* data,
                          uint32_t length) {
  if (status_ != Status::Ok) return status_;
  tmRegAccessCInterface* handle = nullptr;
  if (DrvStatus s = ChipHandle(kOwn, &handle); s != Status::Ok) return s;
  return handle->SetReg(handle, subAddress, subAddressWidth, data, length);
}

DrvStatus CI2cPort::Read(const uint8_t* subAddress, uint32_t subAddressWidth, uint8_t* buffer,
                         uint32_t length) {
  if (status_ != Status::Ok) return status_;
  tmRegAccessCInterface* handle = nullptr;
  if (DrvStatus s = ChipHandle(kOwn, &handle); s != Status::Ok) return s;
  return handle->GetReg(handle, subAddress, subAddressWidth, buffer, length);
}

DrvStatus CI2cPort::Invalidate() {
  // Every later transfer returns this status from its first check. Cached handles stay alive until
  // the destructor runs.
  status_ = Status::DeviceGone;
  return Status::Ok;
}

DrvStatus CI2cPort::AttachGate(IRegisterGate*) {
  return Status::NotSupported;
}

DrvStatus CI2cPort::SetGateState(uint32_t, uint32_t, uint32_t) {
  return Status::NotSupported;
}
