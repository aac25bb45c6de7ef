// Register devices over the card's memory BAR, its PCI configuration space,
// and an EEPROM image file.
#pragma once

#include <cstdint>

#include "driver/os/pool.h"
#include "driver/os/register_device.h"
#include "platform/kernel/kernel.h"

// One aligned 32-bit access per call to the mapped BAR; no lock of its own
// (the bridge layer serialises callers). The sub-address is the register
// offset as a 2- or 4-byte number; data is always 4 bytes.
class CBarRegisterAccess : public CPoolObject, public IRegisterDevice {
 public:
  CBarRegisterAccess(volatile uint32_t* base, uint32_t mappedLength);
  ~CBarRegisterAccess() override;

  DrvStatus Write(const uint8_t* subAddress, uint32_t subAddressWidth, const uint8_t* data,
                  uint32_t length) override;
  DrvStatus Read(const uint8_t* subAddress, uint32_t subAddressWidth, uint8_t* buffer,
                 uint32_t length) override;
  DrvStatus Invalidate() override;
  DrvStatus AttachGate(IRegisterGate* gate) override;
  DrvStatus SetGateState(uint32_t a, uint32_t b, uint32_t value) override;

  DrvStatus GetStatus() const { return status_; }

 private:
  DrvStatus Offset(const uint8_t* subAddress, uint32_t width, const void* data, uint32_t length,
                   uint32_t* offset);

  volatile uint32_t* base_;
  uint32_t mappedLength_;
  DrvStatus status_;
};

// Configuration-space reads and writes through IRP_MN_READ_CONFIG /
// IRP_MN_WRITE_CONFIG sent to the card's device stack. The sub-address is the
// configuration offset as a 1-, 2- or 4-byte number.
class CPciConfigAccess : public CPoolObject, public IRegisterDevice {
 public:
  explicit CPciConfigAccess(PDEVICE_OBJECT device);
  ~CPciConfigAccess() override;

  DrvStatus Write(const uint8_t* subAddress, uint32_t subAddressWidth, const uint8_t* data,
                  uint32_t length) override;
  DrvStatus Read(const uint8_t* subAddress, uint32_t subAddressWidth, uint8_t* buffer,
                 uint32_t length) override;
  DrvStatus Invalidate() override;
  DrvStatus AttachGate(IRegisterGate* gate) override;
  DrvStatus SetGateState(uint32_t a, uint32_t b, uint32_t value) override;

  DrvStatus GetStatus() const { return status_; }

 private:
  DrvStatus Transfer(UCHAR minor, const uint8_t* subAddress, uint32_t width, void* data, uint32_t length);

  PDEVICE_OBJECT device_;
  DrvStatus status_;
};

// An EEPROM image in a file (the service dump and its emulation). The
// sub-address is the file offset as a 1-, 2- or 4-byte number (width 0:
// offset 0). Opened for reading when the access has GENERIC_READ, otherwise
// created or replaced for writing at construction. The status is the result
// of that first open (9 for a null path or one longer than 255 characters).
class CEepromImageFile : public CPoolObject, public IRegisterDevice {
 public:
  CEepromImageFile(const char* path, uint32_t desiredAccess);
  ~CEepromImageFile() override = default;

  // 17 when the file could not be opened, 40 null buffer, 32 when the image
  // is shorter than offset + length (an empty image included), 23 when its
  // size cannot be had or the read fails, 28 without memory for the bytes
  // before a non-zero offset.
  DrvStatus Read(const uint8_t* subAddress, uint32_t subAddressWidth, uint8_t* buffer,
                 uint32_t length) override;
  // 19 on an image opened for reading; 24 when writing fails.
  DrvStatus Write(const uint8_t* subAddress, uint32_t subAddressWidth, const uint8_t* data,
                  uint32_t length) override;
  DrvStatus Invalidate() override;
  DrvStatus AttachGate(IRegisterGate* gate) override;
  DrvStatus SetGateState(uint32_t a, uint32_t b, uint32_t value) override;

  DrvStatus GetStatus() const { return status_; }

  static constexpr uint32_t kMaxPath = 255;

 private:
  // 0, 9 when the path has no wide form, else the kernel's failure status.
  DrvStatus Open(ULONG disposition, HANDLE* file);
  bool ForReading() const { return (desiredAccess_ & GENERIC_READ) != 0; }

  HANDLE file_ = nullptr;
  char path_[kMaxPath + 1] = {};
  uint32_t desiredAccess_;
  DrvStatus status_;
};
