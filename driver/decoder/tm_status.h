// Status codes of the A/V decoder layer. The HAL tables, wrappers and the OS
// layer answer plain codes; the clock unit and the interrupt controller answer
// codes of their own family (component in the high word, the failure in the
// low 12 bits).
#pragma once

#include <cstdint>

using tmErrorCode_t = uint32_t;

namespace TmStatus {
inline constexpr tmErrorCode_t Ok = 0;
inline constexpr tmErrorCode_t PowerChangeFailed = 6;  // also: instance out of range
inline constexpr tmErrorCode_t NullTable = 7;          // event HAL
inline constexpr tmErrorCode_t BadArgument = 9;
inline constexpr tmErrorCode_t NoFreeInstance = 10;
inline constexpr tmErrorCode_t NoMemory = 12;
inline constexpr tmErrorCode_t AlreadyPending = 13;  // already open, or timer still pending
inline constexpr tmErrorCode_t NotOpen = 15;
inline constexpr tmErrorCode_t NotInitialised = 17;  // or wrong state
inline constexpr tmErrorCode_t NotSupported = 19;
inline constexpr tmErrorCode_t PortError = 20;  // registry or high-latency port error
inline constexpr tmErrorCode_t MasterBusy = 21;
inline constexpr tmErrorCode_t ReadFailed = 23;
inline constexpr tmErrorCode_t WriteFailed = 24;
inline constexpr tmErrorCode_t LockReleaseFailed = 27;
inline constexpr tmErrorCode_t Timeout = 31;
inline constexpr tmErrorCode_t NullPointer = 40;
inline constexpr tmErrorCode_t BadBitField = 54;
inline constexpr tmErrorCode_t WrongIrql = 62;
inline constexpr tmErrorCode_t TransferFailed = 66;
inline constexpr tmErrorCode_t NotReadable = 77;
}  // namespace TmStatus

// Clock unit: 0x1001xxxx.
namespace ClockStatus {
inline constexpr tmErrorCode_t BadInstance = 0x10010005;
inline constexpr tmErrorCode_t BadHandle = 0x10010006;
inline constexpr tmErrorCode_t NotOwnSetup = 0x10010007;
inline constexpr tmErrorCode_t MissingArgument = 0x10010009;  // or chip version 0
inline constexpr tmErrorCode_t Unsupported = 0x10010013;      // command, kind or mode
inline constexpr tmErrorCode_t NullPointer = 0x10010028;      // or bad variant
inline constexpr tmErrorCode_t WrongState = 0x10010C08;
}  // namespace ClockStatus

// Interrupt controller: 0x6001xxxx.
namespace IntCtrlStatus {
inline constexpr tmErrorCode_t BadArgument = 0x60010009;
inline constexpr tmErrorCode_t AlreadyClaimed = 0x60010807;  // also: bad handle
inline constexpr tmErrorCode_t NotClaimed = 0x60010808;
inline constexpr tmErrorCode_t UnknownSource = 0x60010809;
inline constexpr tmErrorCode_t RegisterFailure = 0x60010819;  // register or lock failure
}  // namespace IntCtrlStatus
