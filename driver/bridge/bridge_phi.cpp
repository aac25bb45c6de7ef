/*
 * Drives a slot-based parallel interface behind one register block. The constructor resets the
 * block and parks the clock divider, remembering its earlier value as the operating frequency.
 * OpenDevice stores a validated descriptor in the per-type slot table and restores the operating
 * divider on the first open; CloseDevice clears the slot and parks the divider again after the
 * last close. Write and Read check the addressed slot's mode, take the spin lock, call Select to
 * program that slot's registers and then access its window directly or as packed command words.
 * SetPowerState parks or restores the divider around state 2, and CPhiDevice holds one opened slot
 * and closes it when destroyed.
 */
#include "driver/bridge/bridge_phi.h"

#include <cstdint>
#include <cstring>

#include "driver/bridge/spin_lock_guard.h"

namespace {
// ResetPhi writes 1 here and then polls until the register reads back 0.
constexpr uint32_t kReset = 0xFFF0;
constexpr uint32_t kReg038 = 0xF038;
constexpr uint32_t kReg03C = 0xF03C;
}  // namespace

CBridgePhiMaster::CBridgePhiMaster(CPhiBlock* block, CBridgeGpio* gpio, CBridgeClock* clock,
                                   COsServices* services, uint32_t rev)
    : rev_(rev), block_(block), gpio_(gpio), clock_(clock), services_(services) {
  // A missing collaborator, spin lock or delay leaves status_ at NotInitialised, so every public
  // call refuses and the hardware is never touched.
  if (!block_ || !gpio_ || !clock_ || !services_) return;
  lock_ = services_->CreateSpinLock();
  delay_ = services_->CreateDelay();
  if (!lock_ || !delay_) return;
  status_ = Status::Ok;
  block_->At(kReset).Write(1);
  // The divider found at construction becomes the operating frequency; it stays parked until a
  // slot is opened.
  clock_->GetClockSetting(kClockDivider, &operatingFrequency_);
  clock_->SetClockSetting(kClockDivider, kParkedFrequency);
}

CBridgePhiMaster::~CBridgePhiMaster() {
  status_ = Status::NotInitialised;
  delete delay_;
  delete lock_;
}

bool CBridgePhiMaster::DividerAtOperatingFrequency() const {
  uint32_t current = 0;
  clock_->GetClockSetting(kClockDivider, &current);
  return current == operatingFrequency_;
}

// Returns null for any type other than 0 or 1 and for slots past 3 or 7; callers treat null as
// BadArgument.
PhiSlotDescriptor* CBridgePhiMaster::Record(uint8_t type, uint8_t slot) {
  if (type == 0 && slot < 4) return &type0_[slot];
  if (type == 1 && slot < 8) return &type1_[slot];
  return nullptr;
}

DrvStatus CBridgePhiMaster::OpenDevice(const PhiSlotDescriptor* d) {
  if (status_ != Status::Ok) return Status::NotInitialised;
  // For example, timingA 100 allows timingB up to 99, and timingA 4 allows at most 3.
  if (!d || d->timingA < 4 || d->timingA > 511 || d->timingB > d->timingA - 1 || d->timingB > 255 ||
      d->maskM > 15 || d->highBits > 31)
    return Status::BadArgument;
  CSpinLockGuard guard(lock_);
  PhiSlotDescriptor* record = Record(d->type, d->slot);
  // timingA is at least 4 once stored, so a non-zero value marks the slot open and a second open
  // of it is refused.
  if (!record || record->timingA != 0) return Status::BadArgument;
  *record = *d;
  // Only the first open restores the divider; CloseDevice parks it again when the count falls back
  // to zero.
  if (openCount_++ == 0) clock_->SetClockSetting(kClockDivider, operatingFrequency_);
  return Status::Ok;
}

DrvStatus CBridgePhiMaster::CloseDevice(uint8_t type, uint8_t slot) {
  if (status_ != Status::Ok) return Status::NotInitialised;
  CSpinLockGuard guard(lock_);
  PhiSlotDescriptor* record = Record(type, slot);
  if (!record || record->timingA == 0) return Status::BadArgument;
  *record = {};
  if (--openCount_ == 0) {
    // Clearing the last selection forces the next Select to reprogram its slot.
    lastType_ = lastSlot_ = kNone;
    clock_->SetClockSetting(kClockDivider, kParkedFrequency);
  }
  return Status::Ok;
}

void CBridgePhiMaster::ResetPhi() {
  block_->At(kReset).Write(1);
  // Gives up after about 20 stalls without reporting whether the reset bit cleared.
  for (int i = 0; i < 20; ++i) {
    delay_->Stall(1);
    if (block_->At(kReset).Read() == 0) break;
  }
}

DrvStatus CBridgePhiMaster::Select(uint8_t type, uint8_t slot, uint32_t* window) {
  PhiSlotDescriptor* d = Record(type, slot);
  if (!d || d->timingA == 0) return Status::BadArgument;
  *window = type == 0 ? 0x10000u + 0x800u * slot : uint32_t(slot + 2) << 16;
  // Callers hold the lock. Revision 0 resets and reprograms on every call, while later revisions
  // skip the programming when this slot was selected last.
  if (rev_ == 0)
    ResetPhi();
  else if (lastType_ == type && lastSlot_ == slot)
    return Status::Ok;

  // Both flags set give 2 | 5 = 7.
  block_->At(type == 0 ? 0xF000 : 0xF004).Write((d->controlFlag ? 2u : 0u) | (d->mode ? 5u : 0u));
  // A in bits 20 and up, B in 12-19, M in 8-11, T in 0-7: A=100, B=50, M=3, T=0x0F gives
  // 0x0643230F.
  block_->At(type == 0 ? 0xF008 + 4u * slot : 0xF018 + 4u * slot)
      .Write(uint32_t(d->timingA) << 20 | uint32_t(d->timingB) << 12 | uint32_t(d->maskM) << 8 | d->maskT);
  uint32_t v = block_->At(kReg038).Read();
  // Read-modify-write: a set flag adds its bits, while a clear flag removes them only when
  // mayClear is true, so bits 12-14 left by a type 0 slot stay set for type 1.
  auto apply = [&](bool on, uint32_t bits, bool mayClear) {
    if (on)
      v |= bits;
    else if (mayClear)
      v &= ~bits;
  };
  apply(d->bit14, 1u << 14, type == 0);
  apply(d->bit12, 1u << 12, type == 0);
  apply(d->bit13, 1u << 13, type == 0);
  apply(d->setT, d->maskT, true);
  apply(d->setM8, uint32_t(d->maskM) << 8, true);
  if (rev_ >= 2) {
    apply(d->setM15, uint32_t(d->maskM) << 15, true);
    // Bits 27-31 are replaced outright; OpenDevice has already limited highBits to 31.
    v = (v & ~(0x1Fu << 27)) | (uint32_t(d->highBits) << 27);
  }
  block_->At(kReg038).Write(v);
  block_->At(kReg03C).Write(d->reg03C);
  gpio_->WriteSelectMasked(uint32_t(d->maskT) << 16, uint32_t(d->maskT) << 16);
  gpio_->WriteControlMasked(uint32_t(d->maskT) << 16, 0);
  lastType_ = type;
  lastSlot_ = slot;
  return Status::Ok;
}

DrvStatus CBridgePhiMaster::WriteWindow(uint32_t address, uint32_t value) {
  // The address goes to the block as a 4-byte sub-address and the value as 4 data bytes, both in
  // host byte order.
  return block_->Write(reinterpret_cast<const uint8_t*>(&address), 4,
                       reinterpret_cast<const uint8_t*>(&value), 4);
}

DrvStatus CBridgePhiMaster::ReadWindow(uint32_t address, uint32_t* value) {
  return block_->Read(reinterpret_cast<const uint8_t*>(&address), 4, reinterpret_cast<uint8_t*>(value), 4);
}

DrvStatus CBridgePhiMaster::Direct(bool write, uint8_t type, uint8_t slot, const uint8_t* subAddress,
                                   uint32_t subAddressLength, uint8_t* data, uint32_t length) {
  // A direct access moves exactly one 32-bit word; the 1, 2 or 4 sub-address bytes fill the first
  // bytes of offset.
  if (length != 4 || !subAddress || !data ||
      (subAddressLength != 1 && subAddressLength != 2 && subAddressLength != 4))
    return Status::BadArgument;
  uint32_t offset = 0;
  std::memcpy(&offset, subAddress, subAddressLength);
  // The bounds match the window sizes, 2 KB for type 0 and 64 KB for type 1.
  if (offset > (type == 0 ? 0x7FFu : 0xFFFFu)) return Status::BadArgument;
  CSpinLockGuard guard(lock_);
  uint32_t window = 0;
  // Selection and access happen under one lock hold, so no other slot can be programmed in
  // between.
  if (DrvStatus s = Select(type, slot, &window); s != Status::Ok) return s;
  uint32_t value = 0;
  if (write) {
    std::memcpy(&value, data, 4);
    return WriteWindow(window + offset, value);
  }
  DrvStatus s = ReadWindow(window + offset, &value);
  // The buffer is written even when the read failed.
  std::memcpy(data, &value, 4);
  return s;
}

DrvStatus CBridgePhiMaster::Write(uint8_t type, uint8_t slot, const uint8_t* subAddress,
                                  uint32_t subAddressLength, const uint8_t* data, uint32_t length) {
  if (status_ != Status::Ok) return Status::NotInitialised;
  PhiSlotDescriptor* d = Record(type, slot);
  if (!d || d->timingA == 0) return Status::BadArgument;
  // The addressed slot's own mode decides the form: the slot selected last
  // may be another device's, opened in the other mode.
  if (d->mode == 0)
    return Direct(true, type, slot, subAddress, subAddressLength, const_cast<uint8_t*>(data), length);
  // The word count below is 32-bit: lengths whose count would wrap are refused
  // rather than sending a few words and reporting success.
  if (subAddressLength != 2 || !subAddress || length == 0 || !data || length > UINT32_MAX - 4)
    return Status::BadArgument;
  // Odd slots use 0x200 and even slots 0x100.
  uint32_t prefix = (slot & 1) ? 0x200 : 0x100;
  CSpinLockGuard guard(lock_);
  uint32_t window = 0;
  if (DrvStatus s = Select(type, slot, &window); s != Status::Ok) return s;
  // Words: [P|5 when 2 + length is even], P|9, the sub-address bytes, the data.
  uint32_t total = ((2 + length) % 2 == 0 ? 1 : 0) + 1 + 2 + length;
  auto word = [&](uint32_t i) -> uint32_t {
    if ((2 + length) % 2 == 0) {
      if (i == 0) return prefix | 5;
      --i;
    }
    if (i == 0) return prefix | 9;
    if (i < 3) return subAddress[i - 1];
    return data[i - 3];
  };
  // Because total is even, word(i + 1) never indexes past the data. Each window write packs two
  // words, the lower-indexed one in the low half.
  for (uint32_t i = 0; i < total; i += 2) {
    DrvStatus s = WriteWindow(window, word(i) | word(i + 1) << 16);
    if (s != Status::Ok) return s;
  }
  return Status::Ok;
}

DrvStatus CBridgePhiMaster::Read(uint8_t type, uint8_t slot, const uint8_t* subAddress,
                                 uint32_t subAddressLength, uint8_t* buffer, uint32_t length) {
  if (status_ != Status::Ok) return Status::NotInitialised;
  PhiSlotDescriptor* d = Record(type, slot);
  if (!d || d->timingA == 0) return Status::BadArgument;
  if (d->mode == 0) return Direct(false, type, slot, subAddress, subAddressLength, buffer, length);
  if ((subAddressLength != 0 && subAddressLength != 2) || (subAddressLength && !subAddress) || length == 0 ||
      !buffer)
    return Status::BadArgument;
  uint32_t prefix = (slot & 1) ? 0x200 : 0x100;
  CSpinLockGuard guard(lock_);
  uint32_t window = 0;
  if (DrvStatus s = Select(type, slot, &window); s != Status::Ok) return s;
  // The first write pairs P|5 with P|8 when a sub-address follows and with P|0x10 when none does.
  DrvStatus s = WriteWindow(window, (prefix | 5) | (prefix | (subAddressLength ? 8u : 0x10u)) << 16);
  if (s == Status::Ok && subAddressLength)
    s = WriteWindow(window, subAddress[0] | uint32_t(subAddress[1]) << 16);
  // Each window read yields two bytes, one from each 16-bit half, and an odd length drops the last
  // upper byte. filled is 64-bit, so adding 2 cannot wrap near UINT32_MAX.
  for (uint64_t filled = 0; filled < length && s == Status::Ok; filled += 2) {
    uint32_t value = 0;
    s = ReadWindow(window, &value);
    buffer[filled] = uint8_t(value);
    if (filled + 1 < length) buffer[filled + 1] = uint8_t(value >> 16);
  }
  return s;
}

DrvStatus CBridgePhiMaster::SetPowerState(uint32_t state) {
  // Returns the stored failure status itself rather than NotInitialised.
  if (status_ != Status::Ok) return status_;
  // States 0 and 3 are only recorded. Only a move between 1 and 2 changes the divider or forgets
  // the selection.
  switch (state) {
    case 0:
    case 3:
      powerState_ = state;
      return Status::Ok;
    case 2:
      if (powerState_ == 1) {
        if (DividerAtOperatingFrequency()) clock_->SetClockSetting(kClockDivider, kParkedFrequency);
        lastType_ = lastSlot_ = kNone;
      }
      powerState_ = 2;
      return Status::Ok;
    case 1:
      if (powerState_ == 2) {
        // With slots open the operating divider comes back; with none, it is parked only if it was
        // found at the operating value.
        if (openCount_ > 0)
          clock_->SetClockSetting(kClockDivider, operatingFrequency_);
        else if (DividerAtOperatingFrequency())
          clock_->SetClockSetting(kClockDivider, kParkedFrequency);
        block_->At(kReset).Write(1);
        lastType_ = lastSlot_ = kNone;
      }
      powerState_ = 1;
      return Status::Ok;
    default:
      return Status::NotSupported;
  }
}

// --- CPhiDevice -------------------------------------------------------------------------

CPhiDevice::CPhiDevice(CBridgePhiMaster* master, const PhiSlotDescriptor* descriptor) : master_(master) {
  // On a failed open, status_ stays NotInitialised, so Write and Read return BadArgument and the
  // destructor closes nothing.
  if (!master_ || !descriptor || master_->OpenDevice(descriptor) != Status::Ok) return;
  type_ = descriptor->type;
  slot_ = descriptor->slot;
  status_ = Status::Ok;
}

CPhiDevice::~CPhiDevice() {
  // Only a usable handle gives its slot back: an invalidated one belongs to a
  // card that went away, whose PHI clock is not touched again.
  if (status_ == Status::Ok) master_->CloseDevice(type_, slot_);
  status_ = Status::NotInitialised;
}

DrvStatus CPhiDevice::Write(const uint8_t* subAddress, uint32_t subAddressWidth, const uint8_t* data,
                            uint32_t length) {
  if (status_ != Status::Ok) return Status::BadArgument;
  return master_->Write(type_, slot_, subAddress, subAddressWidth, data, length);
}

DrvStatus CPhiDevice::Read(const uint8_t* subAddress, uint32_t subAddressWidth, uint8_t* buffer,
                           uint32_t length) {
  if (status_ != Status::Ok) return Status::BadArgument;
  return master_->Read(type_, slot_, subAddress, subAddressWidth, buffer, length);
}

DrvStatus CPhiDevice::Invalidate() {
  // After this, Write and Read on the handle return BadArgument, and destruction leaves the slot
  // and clock untouched.
  status_ = Status::DeviceGone;
  return Status::Ok;
}
