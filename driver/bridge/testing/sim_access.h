// Test support: register devices over the simulated card reached directly,
// the way the BAR and PCI-configuration accessors reach it through the
// kernel. Lets the bridge layer's tests drive a card model register by
// register and check the card's access log.
#pragma once

#include <cstdint>
#include <cstring>

#include "driver/os/register_device.h"
#include "sim/bridge/bridge_card.h"

// Turns each access into one 32-bit BarRead or BarWrite on the card model, whatever the width of
// the sub-address; after Invalidate every access fails with DeviceGone.
class CSimBarAccess : public IRegisterDevice {
 public:
  explicit CSimBarAccess(sim::BridgeCard& card) : card_(card) {}

  DrvStatus Write(const uint8_t* subAddress, uint32_t width, const uint8_t* data, uint32_t length) override {
    uint32_t offset = 0;
    if (DrvStatus s = Offset(subAddress, width, data, length, &offset); s != Status::Ok) return s;
    uint32_t value;
    std::memcpy(&value, data, 4);
    card_.BarWrite(offset, value);
    return Status::Ok;
  }
  DrvStatus Read(const uint8_t* subAddress, uint32_t width, uint8_t* buffer, uint32_t length) override {
    uint32_t offset = 0;
    if (DrvStatus s = Offset(subAddress, width, buffer, length, &offset); s != Status::Ok) return s;
    uint32_t value = card_.BarRead(offset);
    std::memcpy(buffer, &value, 4);
    return Status::Ok;
  }
  DrvStatus Invalidate() override {
    status_ = Status::DeviceGone;
    return Status::Ok;
  }
  DrvStatus AttachGate(IRegisterGate* gate) override {
    return gate ? Status::NotSupported : Status::NullPointer;
  }
  DrvStatus SetGateState(uint32_t, uint32_t, uint32_t) override { return Status::NotSupported; }

 private:
  // The checks run in this order, so once the device is invalidated even a call with bad arguments
  // reports DeviceGone. Only 2- or 4-byte sub-addresses and exactly 4-byte transfers pass; the
  // offset is rounded down to a multiple of four, e.g. 0x1007 becomes 0x1004, and must leave a
  // whole word inside the BAR.
  DrvStatus Offset(const uint8_t* subAddress, uint32_t width, const void* data, uint32_t length,
                   uint32_t* offset) {
    if (status_ != Status::Ok) return status_;
    if (!subAddress || !data || width == 0 || length == 0) return Status::BadArgument;
    if ((width != 2 && width != 4) || length != 4) return Status::NotSupported;
    std::memcpy(offset, subAddress, width);
    if (width == 2) *offset &= 0xFFFF;
    *offset &= ~3u;
    // The sum is taken in 64 bits, so an offset near 0xFFFFFFFF cannot wrap round and pass the
    // bound.
    return uint64_t{*offset} + 4 <= sim::BridgeCard::kBarLength ? Status::Ok : Status::BadArgument;
  }
  sim::BridgeCard& card_;
  DrvStatus status_ = Status::Ok;
};

// Passes configuration accesses of any length to the card's ConfigRead and ConfigWrite at the
// decoded offset; unlike the BAR accessor it neither rounds nor bounds the offset, and it also
// takes 1-byte sub-addresses.
class CSimConfigAccess : public IRegisterDevice {
 public:
  explicit CSimConfigAccess(sim::BridgeCard& card) : card_(card) {}

  DrvStatus Write(const uint8_t* subAddress, uint32_t width, const uint8_t* data, uint32_t length) override {
    uint32_t offset = 0;
    if (DrvStatus s = Offset(subAddress, width, data, length, &offset); s != Status::Ok) return s;
    card_.ConfigWrite(offset, data, length);
    return Status::Ok;
  }
  DrvStatus Read(const uint8_t* subAddress, uint32_t width, uint8_t* buffer, uint32_t length) override {
    uint32_t offset = 0;
    if (DrvStatus s = Offset(subAddress, width, buffer, length, &offset); s != Status::Ok) return s;
    card_.ConfigRead(offset, buffer, length);
    return Status::Ok;
  }
  DrvStatus Invalidate() override {
    status_ = Status::DeviceGone;
    return Status::Ok;
  }
  // A null gate reports NullPointer rather than NotSupported, as in the BAR accessor.
  DrvStatus AttachGate(IRegisterGate* gate) override {
    return gate ? Status::NotSupported : Status::NullPointer;
  }
  DrvStatus SetGateState(uint32_t, uint32_t, uint32_t) override { return Status::NotSupported; }

 private:
  DrvStatus Offset(const uint8_t* subAddress, uint32_t width, const void* data, uint32_t length,
                   uint32_t* offset) {
    if (status_ != Status::Ok) return status_;
    if (!subAddress || !data || width == 0 || length == 0) return Status::BadArgument;
    if (width != 1 && width != 2 && width != 4) return Status::NotSupported;
    std::memcpy(offset, subAddress, width);
    // Keeps only the bytes the width gives, e.g. width 1 masks with 0xFF and width 2 with 0xFFFF.
    if (width < 4) *offset &= (1u << (8 * width)) - 1;
    return Status::Ok;
  }
  sim::BridgeCard& card_;
  DrvStatus status_ = Status::Ok;
};
