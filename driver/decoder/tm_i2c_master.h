// The SAA7136's own I2C master: a tmRegAccessCInterface for a chip behind the
// decoder (buses 5 and 6 of the decoder device). A transfer writes one window
// ending at register 0x535 (data, sub-address, target address, lengths),
// waits for the chip's sequencer and, for a read, fetches the data back from
// below 0x534. On bus 5 the decoder's silent mode is switched on for the
// transfer and always off again afterwards. One master mutex serialises the
// layers of every decoder.
#pragma once

#include <cstdint>

#include "driver/decoder/tm_status.h"
#include "driver/os/device_access.h"

inline constexpr uint16_t kI2cMasterStatus = 0x520;  // above 8: the last transfer failed
inline constexpr uint8_t kI2cMasterFailedAbove = 8;
inline constexpr uint16_t kI2cMasterSpeed = 0x522;
inline constexpr uint8_t kI2cMasterSpeedStandard = 5;  // selector 0 or -1
inline constexpr uint8_t kI2cMasterSpeedSlow = 1;      // selector -2
inline constexpr uint16_t kI2cSilentEnable = 0x523;    // bus 5 only
inline constexpr uint16_t kI2cSequencerStatus = 0x524;
inline constexpr uint8_t kI2cSequencerBusy = 0x20;
inline constexpr uint8_t kI2cSequencerError = 0x10;
inline constexpr uint16_t kI2cWindowAddress = 0x534;  // the window ends at 0x535 (length byte)
inline constexpr uint32_t kI2cMaxTransferBytes = 15;  // sub-address and data together
inline constexpr uint32_t kI2cSilentBus = 5;
// Sequencer status reads a transfer waits while the chip reports busy.
inline constexpr uint32_t kI2cBusyPollBudget = 2000;

struct tmI2cMasterPrivate {
  uint32_t bus;  // 5 or 6
  // The creator's descriptor, read at every transfer: byte 0 is the target's
  // 8-bit (write) address.
  const uint8_t* descriptor;
  uint32_t descriptorLength;
  uint32_t speedSelector;  // 0
  tmRegAccessCInterface* chipAccess;
  uint32_t holdsMasterMutex;  // set by Init, cleared by DeInit
};

// Fills `table` over `layer` (whose bus, descriptor and chip access the
// caller set); speed must not be 0. 0; 40 null argument; 19 unsupported
// speed; the status read's code. Once the arguments are taken the table is
// filled, a failed Init's too: its DeInit gives the shared mutex back.
tmErrorCode_t tmRegisterAccessCst_I2cMasterInit(tmRegAccessCInterface* table, tmI2cMasterPrivate* layer,
                                                uint32_t speed);
// One transfer; direction 0 write, 1 read (data is only written for a read).
// 9 more than 15 bytes; 31 the sequencer stayed busy; 66 the target failed
// (the chip's status is cleared); register codes.
tmErrorCode_t tmRegisterAccessCst_I2cMaster(tmI2cMasterPrivate* layer, const uint8_t* subAddress,
                                            uint8_t subAddressLength, uint8_t* data, uint8_t dataLength,
                                            uint8_t direction);
// 0; 21 busy; 24 error (status still stored); register codes.
tmErrorCode_t tmRegisterAccessCst_I2cMasterGetStatus(tmI2cMasterPrivate* layer, uint8_t* masterStatus);
tmErrorCode_t tmRegisterAccessCst_EnableSilentI2c(tmI2cMasterPrivate* layer, uint8_t on);
