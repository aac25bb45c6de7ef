// Driver-wide small status codes. Every tvbridge function below the
// kernel-streaming handlers returns one of these; 0 is success. Objects keep a
// status word (17 after a failed construction or after destruction) that their
// methods return first.
#pragma once

#include <cstdint>

using DrvStatus = uint32_t;

namespace Status {
inline constexpr DrvStatus Ok = 0;
inline constexpr DrvStatus BadArgument = 9;  // bad argument or size
inline constexpr DrvStatus NotFound = 10;    // also: no completed buffer yet
inline constexpr DrvStatus DeviceGone = 11;  // accessor invalidated by surprise removal
inline constexpr DrvStatus NoMemory = 12;
inline constexpr DrvStatus AlreadyOpen = 13;  // already open or attached; encoder channel busy
inline constexpr DrvStatus ListsNotEmpty = 14;
inline constexpr DrvStatus NotInitialised = 17;  // object failed, or hardware time-out
inline constexpr DrvStatus CommandNotSupported = 18;
inline constexpr DrvStatus NotSupported = 19;
inline constexpr DrvStatus SystemFailure = 20;    // registry, bus, gate or thread failure
inline constexpr DrvStatus StartTimeout = 21;     // start-up or tune did not finish in time
inline constexpr DrvStatus I2cReadFailure = 23;   // also: file read failed, setting missing
inline constexpr DrvStatus I2cWriteFailure = 24;  // also: setting write-back failed
inline constexpr DrvStatus NoTransferMemory = 28;
inline constexpr DrvStatus Timeout = 31;         // or wait alerted
inline constexpr DrvStatus BufferTooSmall = 32;  // or file short
inline constexpr DrvStatus NullPointer = 40;
inline constexpr DrvStatus NotReady = 46;    // analog path or front end not ready
inline constexpr DrvStatus WrongState = 62;  // wrong state, not ours, unsupported kind
inline constexpr DrvStatus WrongStreamState = 63;
inline constexpr DrvStatus SyncRoutineFalse = 66;  // interrupt-synchronised routine returned FALSE
inline constexpr DrvStatus DelayFailed = 73;
inline constexpr DrvStatus BadRetry = 77;
inline constexpr DrvStatus IrqlTooHigh = 78;
inline constexpr DrvStatus BadData = 80;  // bad data or component missing
inline constexpr DrvStatus InterruptHandled = 83;
inline constexpr DrvStatus PoweringDown = 102;  // refused while the card powers down
}  // namespace Status

// Pool tags: blocks are tagged 'Duzi' when allocated and freed under the same
// tag. '716x' is the driver's other tag name; freeing a 'Duzi' block under it
// would be a tag mismatch, which the kernel's verifier reports.
// Multi-character literals are what the kernel's tag arguments look like; spelt
// out here so the value does not depend on the compiler's choice.
inline constexpr uint32_t kPoolTagAlloc = 'D' | ('u' << 8) | ('z' << 16) | (uint32_t('i') << 24);
inline constexpr uint32_t kPoolTagFree = '7' | ('1' << 8) | ('6' << 16) | (uint32_t('x') << 24);
