// The board description in the card's serial EEPROM: read once at start,
// checked and decoded into the list of board components bring-up walks. For
// service the first 1024 bytes can be dumped to a file, and the file can
// stand in for the EEPROM.
#pragma once

#include <cstdint>

#include "driver/os/board_description.h"
#include "driver/os/os_services.h"
#include "driver/os/pool.h"
#include "driver/os/pool_array.h"
#include "driver/os/register_access.h"
#include "driver/os/status.h"

class CBoardEeprom : public CPoolObject {
 public:
  static constexpr char kImagePath[] = "\\SystemRoot\\SAA716x.bin";
  static constexpr uint32_t kImageSize = 1024;
  static constexpr uint32_t kMarkerWindow = 256;
  static constexpr uint32_t kHeaderSize = 8;
  static constexpr uint32_t kRecordHeaderSize = 16;

  // Decodes the description; the result is the status word (17 without the
  // device, registry or services).
  CBoardEeprom(IRegisterDevice* eeprom, COsRegistry* registry, COsServices* services, uint32_t revision);
  virtual ~CBoardEeprom();
  CBoardEeprom(const CBoardEeprom&) = delete;
  CBoardEeprom& operator=(const CBoardEeprom&) = delete;

  // The first record of the front end whose flags hold all `typeBits`: 9 null
  // out, 10 none.
  virtual DrvStatus FindRecord(uint8_t frontEnd, uint32_t typeBits, BoardRecordView* out);
  // From the front end's components of types 64, 128 and 256 (the last of a
  // type counts): 9 null out, 10 without a type-64 component.
  virtual DrvStatus BuildTunerDescriptor(TunerDescriptor* out, uint8_t frontEnd);
  // From the front end's last type-1024 component: 9 null out, 10 none.
  virtual DrvStatus BuildEncoderDescriptor(EncoderDescriptor* out, uint8_t frontEnd);

  // The last component of the front end with this type, or null.
  const BoardComponent* FindComponent(uint8_t frontEnd, uint32_t type) const;

  DrvStatus Status() const { return status_; }
  uint32_t RecordCount() const { return records_.Count(); }
  uint32_t ComponentCount() const { return components_.Count(); }
  const BoardComponent& Component(uint32_t i) const { return components_[i]; }
  const BoardRecordView& Record(uint32_t i) const { return records_[i]; }
  uint16_t HeaderOffset() const { return headerOffset_; }
  const uint8_t* Header() const { return header_; }
  bool Emulated() const { return emulate_ != 0; }

 private:
  DrvStatus Decode();
  DrvStatus Read(uint32_t address, uint8_t* buffer, uint32_t length);
  void Dump();
  DrvStatus SplitRecords();
  DrvStatus DecodeRecord(const BoardRecordView& record);

  DrvStatus status_ = Status::NotInitialised;
  uint8_t header_[kHeaderSize] = {};
  CPoolArray<BoardRecordView> records_;
  CPoolArray<BoardComponent> components_;
  [[maybe_unused]] IRegisterDevice* eeprom_;
  IRegisterDevice* source_;
  COsDelay* delay_ = nullptr;
  COsRegistry* registry_;
  [[maybe_unused]] COsServices* services_;
  uint16_t headerOffset_ = 0;
  uint8_t* data_ = nullptr;
  uint32_t dataLength_ = 0;
  uint8_t emulate_ = 0;
  CEepromImageFile* imageFile_ = nullptr;
  [[maybe_unused]] uint32_t revision_;
};
