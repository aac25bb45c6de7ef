/*
 * Drives the bridge's serial controller and a GPIO chip select for devices described by an 8-byte
 * configuration, and wraps each device in a handle that owns copies of its command bytes. A
 * handle's Read or Write calls the master's, which funnels into Transfer: under the spin lock it
 * applies the record, asserts chip select, exchanges command, sub-address and data bytes one at a
 * time, then releases chip select. current_ holds the last applied record, and SetPowerState
 * clears it on suspend or resume.
 */
#include "driver/bridge/bridge_spi.h"

#include <cstring>

#include "driver/bridge/spin_lock_guard.h"

namespace {
constexpr uint32_t kDone = 0x80;
constexpr uint32_t kErrors = 0x78;

// Records match when all eight configuration bytes and both command pointers are equal; the
// command bytes themselves are not compared.
bool SameRecord(const SpiDeviceRecord& a, const SpiDeviceRecord& b) {
  return std::memcmp(a.config, b.config, sizeof(a.config)) == 0 && a.readCommand == b.readCommand &&
         a.writeCommand == b.writeCommand;
}
}  // namespace

CBridgeSpiMaster::CBridgeSpiMaster(CSpiBlock* block, CBridgeGpio* gpio, CBridgeClock* clock,
                                   COsServices* services)
    : block_(block), gpio_(gpio), clock_(clock), services_(services) {
  if (!block_ || !gpio_ || !clock_ || !services_) return;
  lock_ = services_->CreateSpinLock();
  delay_ = services_->CreateDelay();
  if (!lock_ || !delay_) return;
  status_ = Status::Ok;
  // If the clock reports Ok, divider 2's current frequency is kept as the operating one; otherwise
  // operatingFrequency_ stays 0. The divider is parked either way.
  if (clock_->Status() == Status::Ok) clock_->GetClockSetting(kClockDivider, &operatingFrequency_);
  clock_->SetClockSetting(kClockDivider, kParkedFrequency);
}

CBridgeSpiMaster::~CBridgeSpiMaster() {
  // Also for a master whose construction stopped early: its divider goes to
  // the frequency kept (none kept: the clock's lowest).
  if (clock_) clock_->SetClockSetting(kClockDivider, operatingFrequency_);
  status_ = Status::NotInitialised;
  delete delay_;
  delete lock_;
}

bool CBridgeSpiMaster::DividerAtOperatingFrequency() const {
  uint32_t current = 0;
  clock_->GetClockSetting(kClockDivider, &current);
  return current == operatingFrequency_;
}

DrvStatus CBridgeSpiMaster::ApplyDevice(const SpiDeviceRecord* device) {
  if (status_ != Status::Ok) return Status::NotInitialised;
  if (!device) return Status::BadArgument;
  // Restoring the frequency before the same-record shortcut brings a parked clock back even for
  // the device already applied.
  if (!DividerAtOperatingFrequency()) clock_->SetClockSetting(kClockDivider, operatingFrequency_);
  if (SameRecord(*device, current_)) return Status::Ok;
  const uint8_t* c = device->config;
  // Word length must be even and at least 8 (8 and 16 pass; 0, 7 and 9 fail). The pin must be at
  // most 31, which keeps the shift in Transfer within 32 bits. A refused record leaves current_
  // and the registers untouched.
  if (c[5] < 8 || (c[5] & 1) || c[4] > 31) return Status::BadArgument;
  current_ = *device;
  block_->WordLength().Write(c[5]);
  // Base 0x20, or 0x60 when byte 2 is set, plus 0x10 for byte 0 and 8 when byte 1 is clear: flags
  // 0,0,0 give 0x28 and 1,1,0 give 0x30.
  block_->Control().Write((c[2] ? 0x60u : 0x20u) | (c[0] ? 0x10u : 0u) | (c[1] ? 0u : 8u));
  return Status::Ok;
}

DrvStatus CBridgeSpiMaster::ExchangeByte(uint8_t out, uint8_t* in) {
  if (!in) return Status::BadArgument;
  block_->Data().Write(out);
  // Up to 100 polls, each after Stall(10); a byte neither done nor failed by then gives Timeout.
  for (int i = 0; i < 100; ++i) {
    delay_->Stall(10);
    if (status_ != Status::Ok) return Status::NotInitialised;
    uint32_t s = block_->SpiStatus().Read();
    // Done is tested before the error bits, so a completed byte counts even with error bits set.
    if (s & kDone) {
      *in = uint8_t(block_->Data().Read());
      return Status::Ok;
    }
    if (s & kErrors) return Status::WrongState;
  }
  return Status::Timeout;
}

void CBridgeSpiMaster::ChipSelect(bool active) {
  uint8_t pin = current_.config[4];
  bool activeLevel = current_.config[3] != 0;
  gpio_->WritePin(pin, active ? activeLevel : !activeLevel);
}

DrvStatus CBridgeSpiMaster::Transfer(bool write, const SpiDeviceRecord* device, const uint8_t* command,
                                     uint32_t commandLength, const uint8_t* subAddress,
                                     uint32_t subAddressLength, const uint8_t* data, uint8_t* buffer,
                                     uint32_t length) {
  if (status_ != Status::Ok) return Status::NotInitialised;
  CSpinLockGuard guard(lock_);
  // Any ApplyDevice failure, bad word length included, is reported as NotInitialised; the pointer
  // checks come after, so a refused call may already have applied the record.
  if (ApplyDevice(device) != Status::Ok) return Status::NotInitialised;
  if ((!command && commandLength) || (!subAddress && subAddressLength) ||
      (length && (write ? data == nullptr : buffer == nullptr)))
    return Status::BadArgument;
  uint32_t mask = 1u << current_.config[4];
  ChipSelect(true);
  gpio_->WriteSelectMasked(mask, 0);
  gpio_->WriteControlMasked(mask, 0);
  delay_->Stall(1);

  DrvStatus result = Status::Ok;
  uint8_t in = 0;
  for (uint32_t i = 0; i < commandLength && result == Status::Ok; ++i) {
    // In a write, each command byte after the first gets its own chip-select cycle: for {0x06,
    // 0x02}, 0x06 goes alone and 0x02 opens the cycle carrying sub-address and data. Read commands
    // share one cycle.
    if (write && i > 0) {
      ChipSelect(false);
      delay_->Stall(1);
      ChipSelect(true);
    }
    result = ExchangeByte(command[i], &in);
  }
  // With byte 2 clear the sub-address goes last byte first: {0x40, 0x23, 0x01} is sent as 0x01,
  // 0x23, 0x40.
  bool firstByteFirst = current_.config[2] != 0;
  for (uint32_t i = 0; i < subAddressLength && result == Status::Ok; ++i)
    result = ExchangeByte(subAddress[firstByteFirst ? i : subAddressLength - 1 - i], &in);
  for (uint32_t i = 0; i < length && result == Status::Ok; ++i)
    result = write ? ExchangeByte(data[i], &in) : ExchangeByte(0, &buffer[i]);

  delay_->Stall(1);
  // Reached after any failed or timed-out byte too, since each loop only stops early.
  ChipSelect(false);
  return result;
}

DrvStatus CBridgeSpiMaster::Write(const SpiDeviceRecord* device, const uint8_t* command,
                                  uint32_t commandLength, const uint8_t* subAddress,
                                  uint32_t subAddressLength, const uint8_t* data, uint32_t length) {
  return Transfer(true, device, command, commandLength, subAddress, subAddressLength, data, nullptr, length);
}

DrvStatus CBridgeSpiMaster::Read(const SpiDeviceRecord* device, const uint8_t* command,
                                 uint32_t commandLength, const uint8_t* subAddress, uint32_t subAddressLength,
                                 uint8_t* buffer, uint32_t length) {
  return Transfer(false, device, command, commandLength, subAddress, subAddressLength, nullptr, buffer,
                  length);
}

DrvStatus CBridgeSpiMaster::SetPowerState(uint32_t state) {
  if (status_ != Status::Ok) return status_;
  switch (state) {
    case 0:
    case 3:
      powerState_ = state;
      return Status::Ok;
    case 1:
    case 2: {
      // Only a move between 1 and 2 forgets the applied device, forcing reprogramming on the next
      // transfer, and parks the clock; 0 to 2, for example, changes neither.
      bool suspend = state == 2 && powerState_ == 1;
      bool resume = state == 1 && powerState_ == 2;
      if (suspend || resume) {
        current_ = {};
        if (DividerAtOperatingFrequency()) clock_->SetClockSetting(kClockDivider, kParkedFrequency);
      }
      powerState_ = state;
      return Status::Ok;
    }
    default:
      return Status::NotSupported;
  }
}

// --- CSpiDevice ----------------------------------------------------------------------

CSpiDevice::CSpiDevice(CBridgeSpiMaster* master, const uint8_t* descriptor, uint32_t length)
    : master_(master) {
  // A failed parse may still have allocated the read-command copy, which the destructor frees.
  if (master_ && descriptor && Parse(descriptor, length)) status_ = Status::Ok;
}

CSpiDevice::~CSpiDevice() {
  status_ = Status::NotInitialised;
  PoolFree(readCommand_);
  PoolFree(writeCommand_);
}

bool CSpiDevice::Parse(const uint8_t* d, uint32_t length) {
  if (length <= 8) return false;
  const uint8_t* readSource = nullptr;
  const uint8_t* writeSource = nullptr;
  if (d[0] == 9) {
    // Bytes 7 and 8 are the command lengths: the board descriptor {9,1,1,0,0,29,10,1,2,3,6,2} is
    // 12 = 9 + 1 + 2 bytes, read command {3}, write commands {6, 2}. Word length is checked only
    // at the first transfer.
    if (length != 9u + d[7] + d[8] || d[5] > 31) return false;
    std::memcpy(record_.config, d + 1, 8);
    readSource = d + 9;
    writeSource = d + 9 + d[7];
  } else {
    if (length != 24 || d[4] > 31) return false;
    std::memcpy(record_.config, d, 8);
    std::memcpy(&readSource, d + 8, sizeof(readSource));
    std::memcpy(&writeSource, d + 16, sizeof(writeSource));
    // A nonzero command length needs a non-null pointer; a zero length lets a null one through.
    if ((record_.config[6] && !readSource) || (record_.config[7] && !writeSource)) return false;
  }
  uint8_t readLength = record_.config[6], writeLength = record_.config[7];
  if (readLength) {
    readCommand_ = static_cast<uint8_t*>(PoolAlloc(readLength));
    if (!readCommand_) return false;
    std::memcpy(readCommand_, readSource, readLength);
  }
  if (writeLength) {
    writeCommand_ = static_cast<uint8_t*>(PoolAlloc(writeLength));
    if (!writeCommand_) return false;
    std::memcpy(writeCommand_, writeSource, writeLength);
  }
  record_.readCommand = readCommand_;
  record_.writeCommand = writeCommand_;
  return true;
}

DrvStatus CSpiDevice::Write(const uint8_t* subAddress, uint32_t subAddressWidth, const uint8_t* data,
                            uint32_t length) {
  if (status_ != Status::Ok) return status_;
  if (record_.config[7] == 0) return Status::NotSupported;
  return master_->Write(&record_, writeCommand_, record_.config[7], subAddress, subAddressWidth, data,
                        length);
}

DrvStatus CSpiDevice::Read(const uint8_t* subAddress, uint32_t subAddressWidth, uint8_t* buffer,
                           uint32_t length) {
  if (status_ != Status::Ok) return status_;
  if (record_.config[6] == 0) return Status::NotSupported;
  return master_->Read(&record_, readCommand_, record_.config[6], subAddress, subAddressWidth, buffer,
                       length);
}

// Only marks the handle: later Read and Write return DeviceGone, and the command copies stay until
// destruction.
DrvStatus CSpiDevice::Invalidate() {
  status_ = Status::DeviceGone;
  return Status::Ok;
}
