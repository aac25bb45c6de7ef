// The AF9013 DVB-T demodulator at register level: 8-bit registers at 16-bit
// addresses, each transfer framed as [address high, address low, command,
// data]. Command 0x00 sets the address for a separate read transfer, 0x01
// writes one register (the chip is then busy until 0xC913 bit 2 clears),
// 0x41 / 0x43 + (length - 1) * 4 write a burst from the address on, bit 7
// marks the last burst of a firmware download.
//
// Front-end module 134 calls these functions directly; module 138 reaches
// the chip through CAf9013Demod (af9013_demod.h) and calls the download, the
// initialisation and CAf9013Demod::SelectBandwidth itself. Every function
// takes the register context (its delay, tuner variant and kept statistics)
// and the bus and chip address. A failed transfer answers kAf9013TransferFailed.
#pragma once

#include <cstdint>

#include "driver/frontend/af9013_init_tables.h"
#include "driver/frontend/chip_register_io.h"
#include "driver/os/device_access.h"
#include "driver/os/status.h"

class FirmwareStore;

inline constexpr DrvStatus kAf9013TransferFailed = 0xFFFFFFFFu;
inline constexpr DrvStatus kAf9013Busy = 5;  // a single write kept the chip busy through every poll

namespace af9013 {
// Framing.
inline constexpr uint8_t kCommandRead = 0x00;
inline constexpr uint8_t kCommandWrite = 0x01;
inline constexpr uint8_t kCommandBurstOne = 0x41;
inline constexpr uint8_t kCommandBurst = 0x43;  // + (length - 1) << 2
inline constexpr uint8_t kCommandLast = 0x80;
inline constexpr uint32_t kBurstMax = 16;  // longer bursts would reach the last-burst bit

// Registers.
inline constexpr uint16_t kBusy = 0xC913;
inline constexpr uint8_t kBusyBit = 0x04;
inline constexpr uint16_t kFirmwareHeader = 0x50FC;  // sum high, sum low, length high, length low
inline constexpr uint16_t kFirmwareFirst = 0x5100;
inline constexpr uint16_t kBootControl = 0xE205;  // bit 0 starts the downloaded code
inline constexpr uint16_t kBootStatus = 0x98BE;
inline constexpr uint8_t kBootDone = 0x04, kBootAccepted = 0x08;
inline constexpr uint16_t kCrystalWord = 0xD180;  // three bytes, low first
inline constexpr uint32_t kCrystalWordValue = 0xA3D70A;
inline constexpr uint16_t kIfControl = 0x9BD2;
inline constexpr uint16_t kIfWord = 0xD140;          // three bytes, low first
inline constexpr uint16_t kIfWordCopy = 0x9BE7;      // the same word
inline constexpr uint16_t kIfWordOpposite = 0x9BEA;  // the word of the other inversion
inline constexpr uint16_t kBandwidthCode = 0xD3C1;   // bits 2-3
inline constexpr uint16_t kCoefficients = 0xAE00;    // six words of four registers
inline constexpr uint16_t kRestart = 0xFFFF;
inline constexpr uint16_t kLock1 = 0xD1A0, kLock2 = 0xD333, kLock3 = 0xD334, kLock4 = 0xD330, kLock5 = 0xD507;
inline constexpr uint16_t kWindowControl = 0xD391;  // bit 4: a window's counts are in / start one
inline constexpr uint8_t kWindowBit = 0x10;
inline constexpr uint16_t kPacketsLow = 0xD385, kPacketsHigh = 0xD386;
inline constexpr uint16_t kErrors0 = 0xD387, kErrors1 = 0xD388, kErrors2 = 0xD389;
inline constexpr uint16_t kAbortsLow = 0xD38A, kAbortsHigh = 0xD38B;
inline constexpr uint16_t kNoSignal = 0x9BBC;  // bit 0
inline constexpr uint16_t kAgcRLow = 0xD00A, kAgcRHigh = 0xD00B, kAgcILow = 0xD00C, kAgcIHigh = 0xD00D;
inline constexpr uint16_t kAgcLevel = 0xD07D;

inline constexpr uint32_t kWindowPackets = 10'000;
inline constexpr uint32_t kBitsPerPacket = 1'632;
inline constexpr uint32_t kAbortErrorBits = 64;  // error bits the chip counts for an aborted packet

// Poll budgets.
inline constexpr uint32_t kBusyPolls = 200;  // of 10 ms
inline constexpr uint32_t kBootPolls = 100;  // of 10 ms: one second
inline constexpr uint32_t kPollMs = 10;
inline constexpr uint32_t kDownloadSettleMs = 50;
inline constexpr uint32_t kBootSettleMs = 100;

inline constexpr uint32_t kCrystalKhz = 20'480;
inline constexpr uint32_t kCrystalHz = 20'480'000;
}  // namespace af9013

DrvStatus Af9013ReadRegister(CChipRegisterIo* io, II2cBus* bus, uint8_t address, uint16_t reg,
                             uint8_t* value);
// The write, then up to 200 polls of the busy bit 10 ms apart (5 when it
// never clears).
DrvStatus Af9013WriteRegister(CChipRegisterIo* io, II2cBus* bus, uint8_t address, uint16_t reg,
                              uint8_t value);
// 1..16 bytes in one transfer; `last` marks the end of a download.
DrvStatus Af9013WriteBurst(CChipRegisterIo* io, II2cBus* bus, uint8_t address, uint16_t reg, uint32_t length,
                           const uint8_t* data, bool last);
// Read-modify-write of one field (the part of it that lies in the register);
// bits of `value` beyond the field are dropped, so neighbouring bits keep
// their values.
DrvStatus Af9013WriteBits(CChipRegisterIo* io, II2cBus* bus, uint8_t address, uint16_t reg, uint8_t shift,
                          uint8_t width, uint8_t value);
DrvStatus Af9013ReadBits(CChipRegisterIo* io, II2cBus* bus, uint8_t address, uint16_t reg, uint8_t shift,
                         uint8_t width, uint8_t* value);

// The 24-bit IF word for an IF (kHz) and spectral inversion flag.
uint32_t Af9013IfWord(uint32_t ifKhz, uint32_t inversion);
// The six 26-bit coefficient words of a bandwidth (6, 7, 8 MHz); false for
// another.
bool Af9013Coefficients(uint32_t mhz, uint32_t words[6]);
// Quality in percent of a window: error bits against counted bits.
uint16_t Af9013Quality(uint32_t errorBits, uint32_t bitCount);

DrvStatus Af9013SetIf(CChipRegisterIo* io, II2cBus* bus, uint8_t address, uint32_t ifKhz, uint32_t inversion);
// Bandwidth 6, 7, 8 (31 for another), its coefficients and the IF.
DrvStatus Af9013SetChannel(CChipRegisterIo* io, II2cBus* bus, uint8_t address, uint32_t bandwidthMhz,
                           uint32_t crystalKhz, uint32_t ifKhz, uint32_t inversion);
DrvStatus Af9013Initialize(CChipRegisterIo* io, II2cBus* bus, uint8_t address, uint32_t bandwidthMhz,
                           uint32_t crystalKhz, uint32_t ifKhz, uint32_t inversion);

inline constexpr uint32_t kAf9013LockFlags = 5;
// Five flags (1 set); the fully locked chip has flags 0, 3 and 4 set (the
// driver's "1, 4 and 5").
DrvStatus Af9013GetLockStatus(CChipRegisterIo* io, II2cBus* bus, uint8_t address,
                              uint8_t flags[kAf9013LockFlags]);

// The figures of the latest window: a new window is measured, kept in the
// context and the next one started; without one the kept figures are
// answered (quality and strength zero while the chip sees no signal). Every
// given output holds the kept figures whatever the answer: 28 for a window
// without packets, a transfer failure.
DrvStatus Af9013ReadStatistics(CChipRegisterIo* io, II2cBus* bus, uint8_t address, uint32_t* errorBits,
                               uint32_t* bitCount, uint16_t* abortCount, uint16_t* quality,
                               uint16_t* strength);

// Sends the 13,442-byte image of the firmware store with its sum and length
// and starts it: 0 when the chip accepted it, 20 when it did not start
// (within one second), 80 without an image (nothing sent).
DrvStatus Af9013DownloadFirmware(CChipRegisterIo* io, II2cBus* bus, uint8_t address, FirmwareStore* firmware);
