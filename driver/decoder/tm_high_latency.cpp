/*
 * Wraps a chip register access in a table whose GetReg and SetReg first check their arguments and
 * take a per-table mutex through Enter. Get or Set then sends sub-addresses whose high byte is
 * 0x06 through the indirect port (ReadIndirect, WriteIndirect) and all others straight to the chip
 * access, and Leave releases the mutex. Indirect transfers wait on the port status through
 * WaitForPort, which polls HighLatencyReady and may call HighLatencyProtocolReset.
 * Begin/EndSequence and HighLatencyUpdate hold the same mutex across several accesses. They
 * recognise a port table by its SetReg being HlSetReg, which copies of the table also match.
 */
#include "driver/decoder/tm_high_latency.h"

#include "driver/os/debug_print.h"
#include "driver/os/pool.h"

namespace {
const DebugModuleCell kModule{"tmDecoderHalCst_Device"};
// The one debug level used for every message in this file.
constexpr uint32_t kTraceLevel = 0;  // the port's own progress and failures

struct SubAddress {
  // Little-endian: 0x7A4 becomes {0xA4, 0x07}.
  explicit SubAddress(uint32_t reg) : bytes{uint8_t(reg), uint8_t(reg >> 8)} {}
  uint8_t bytes[2];
};

tmHighLatencyPrivate* Private(tmRegAccessCInterface* access) {
  return access ? static_cast<tmHighLatencyPrivate*>(access->privateData) : nullptr;
}

tmErrorCode_t ChipRead(tmHighLatencyPrivate* p, uint32_t reg, uint8_t* buffer, uint32_t n) {
  SubAddress sub(reg);
  return p->chipAccess->GetReg(p->chipAccess, sub.bytes, 2, buffer, n);
}

tmErrorCode_t ChipWrite(tmHighLatencyPrivate* p, uint32_t reg, const uint8_t* data, uint32_t n) {
  SubAddress sub(reg);
  return p->chipAccess->SetReg(p->chipAccess, sub.bytes, 2, data, n);
}

// The zero-initialised bytes give status 0 if the read fails, but callers check the returned code
// before looking at status.
tmErrorCode_t ReadStatus(tmHighLatencyPrivate* p, uint32_t* status) {
  uint8_t bytes[2] = {};
  tmErrorCode_t result = ChipRead(p, kHlPortStatus, bytes, 2);
  *status = bytes[0] | uint32_t(bytes[1]) << 8;
  return result;
}

// Waits for the port at most kHlWaitAttempts times. A port error is answered
// with a protocol reset (which counts as an attempt) only when the caller
// says so; any other failure ends the wait. A reset that succeeded left the
// port write-ready, so the operation goes on after it; when the last attempt
// timed out, its code is the answer: the operation does not go on as if the
// port had become ready.
tmErrorCode_t WaitForPort(tmRegAccessCInterface* self, uint32_t want, bool resetOnPortError) {
  // With no attempts made, the answer would be Timeout.
  tmErrorCode_t last = TmStatus::Timeout;
  for (uint32_t attempt = 0; attempt < kHlWaitAttempts; ++attempt) {
    last = HighLatencyReady(self, want);
    if (last == TmStatus::Ok) return TmStatus::Ok;
    if (last == TmStatus::PortError && resetOnPortError) {
      tmErrorCode_t reset = HighLatencyProtocolReset(self);
      if (reset != TmStatus::Ok) return reset;
      // A reset that succeeded does not end the loop: the next attempt polls again. If this was
      // the last attempt, Ok is returned. Example: error, reset, error, reset ends the loop with
      // Ok. Error, reset, then a time-out returns Timeout.
      last = TmStatus::Ok;
    } else if (last != TmStatus::Timeout) {
      return last;
    }
  }
  return last;
}

tmErrorCode_t ReadIndirect(tmRegAccessCInterface* self, uint32_t reg, uint8_t* buffer, uint32_t n) {
  tmHighLatencyPrivate* p = Private(self);
  tmErrorCode_t result = WaitForPort(self, 0, true);
  if (result != TmStatus::Ok) return result;
  // Address bits 0 and 1 are dropped, so 0x600-0x603 select one word. For 0x601, (0x001 | 0x40000)
  // >> 2 = 0x10000, sent as {0x00, 0x00, 0x01}. For 0x630 it is 0x1000C, sent as {0x0C, 0x00,
  // 0x01}.
  uint32_t address = ((reg - kHlFirst) | kHlIndirectSelect) >> 2;
  uint8_t addressBytes[3] = {uint8_t(address), uint8_t(address >> 8), uint8_t(address >> 16)};
  result = ChipWrite(p, kHlIndirectAddress, addressBytes, 3);
  if (result != TmStatus::Ok) {
    DebugPrint(&kModule, kTraceLevel, "Error: HL SetReg failed");
    return result;
  }
  // A port error here is not answered with a reset. It ends the read, and the next operation's
  // write-ready wait finds the error and resets.
  result = WaitForPort(self, 1, false);
  if (result != TmStatus::Ok) {
    DebugPrint(&kModule, kTraceLevel, "Error: HL read failed while waiting for read ready");
    return result;
  }
  // This check comes after the address write and the read-ready wait, so a selected word is left
  // unread when n exceeds 4.
  if (n > 4) {
    DebugPrint(&kModule, kTraceLevel, "Error: HL GSetReg failed, too many data");
    return TmStatus::NotSupported;
  }
  uint8_t word[4] = {};
  result = ChipRead(p, kHlIndirectData, word, 4);
  if (result != TmStatus::Ok) {
    DebugPrint(&kModule, kTraceLevel, "Error: HL GSetReg failed");
    return result;
  }
  // The bytes come from the start of the word, not from the requested register: reading 0x601
  // returns the bytes of 0x600-0x603.
  for (uint32_t i = 0; i < n; ++i) buffer[i] = word[i];
  return TmStatus::Ok;
}

tmErrorCode_t WriteIndirect(tmRegAccessCInterface* self, const uint8_t* subAddress, const uint8_t* data,
                            uint32_t n) {
  tmHighLatencyPrivate* p = Private(self);
  tmErrorCode_t result = WaitForPort(self, 0, true);
  if (result != TmStatus::Ok) return result;
  // The original sub-address and data go out as one transfer; the port is only waited for around
  // it.
  result = p->chipAccess->SetReg(p->chipAccess, subAddress, 2, data, n);  // the chip routes them
  if (result != TmStatus::Ok) {
    DebugPrint(&kModule, kTraceLevel, "Error: HL SetReg failed");
    return result;
  }
  // The bytes are with the chip; a port that is slow to take the next write
  // is only reported (the next operation's own wait deals with it).
  if (WaitForPort(self, 0, true) != TmStatus::Ok)
    DebugPrint(&kModule, kTraceLevel, "Error: SetRegHighLatency exit with problem!");
  return TmStatus::Ok;
}

// Only the high byte is compared, so any register 0x600-0x6FF counts.
bool IsHighLatency(const uint8_t* subAddress) {
  return subAddress[1] == (kHlFirst >> 8);
}

// Checks arguments and takes the mutex; 0 when the caller may go on.
tmErrorCode_t Enter(tmRegAccessCInterface* self, const uint8_t* subAddress, uint32_t length, const void* data,
                    uint32_t n) {
  // Every argument failure, including n of 0 or a length other than 2, is reported as NullPointer.
  if (!self || !subAddress || !data || n == 0 || length != 2) {
    DebugPrint(&kModule, kTraceLevel, "Error: Invalid Parameter");
    return TmStatus::NullPointer;
  }
  tmHighLatencyPrivate* p = Private(self);
  if (!p || !p->mutex || !p->chipAccess) {
    DebugPrint(&kModule, kTraceLevel, "Error: Bad initialization");
    return TmStatus::NotInitialised;
  }
  // A mutex that cannot be taken is reported as NotInitialised, just like a table that was never
  // set up.
  if (tmosalMutexEnter(p->mutex) != TmStatus::Ok) {
    DebugPrint(&kModule, kTraceLevel, "Error: tmosalMutexEnter failed");
    return TmStatus::NotInitialised;
  }
  return TmStatus::Ok;
}

void Leave(tmRegAccessCInterface* self) {
  // Private(self) is not checked here. Leave runs only after Enter succeeded, or from an update
  // that took the mutex.
  if (tmosalMutexExit(Private(self)->mutex) != TmStatus::Ok)
    DebugPrint(&kModule, kTraceLevel, "Error: Mutex exit failed");
}

// A transfer with the mutex held.
tmErrorCode_t Get(tmRegAccessCInterface* self, const uint8_t* subAddress, uint8_t* buffer, uint32_t n) {
  if (IsHighLatency(subAddress))
    return ReadIndirect(self, subAddress[0] | uint32_t(subAddress[1]) << 8, buffer, n);
  tmRegAccessCInterface* chip = Private(self)->chipAccess;
  tmErrorCode_t result = chip->GetReg(chip, subAddress, 2, buffer, n);
  if (result != TmStatus::Ok) DebugPrint(&kModule, kTraceLevel, "Error: GetReg failed");
  return result;
}

tmErrorCode_t Set(tmRegAccessCInterface* self, const uint8_t* subAddress, const uint8_t* data, uint32_t n) {
  if (IsHighLatency(subAddress)) return WriteIndirect(self, subAddress, data, n);
  tmRegAccessCInterface* chip = Private(self)->chipAccess;
  tmErrorCode_t result = chip->SetReg(chip, subAddress, 2, data, n);
  if (result != TmStatus::Ok) DebugPrint(&kModule, kTraceLevel, "Error: SetReg failed");
  return result;
}

tmErrorCode_t HlGetReg(tmRegAccessCInterface* self, const uint8_t* subAddress, uint32_t length,
                       uint8_t* buffer, uint32_t n) {
  // Leave follows the transfer whatever its result, so a failed transfer still releases the mutex.
  tmErrorCode_t result = Enter(self, subAddress, length, buffer, n);
  if (result != TmStatus::Ok) return result;
  result = Get(self, subAddress, buffer, n);
  Leave(self);
  return result;
}

tmErrorCode_t HlSetReg(tmRegAccessCInterface* self, const uint8_t* subAddress, uint32_t length,
                       const uint8_t* data, uint32_t n) {
  tmErrorCode_t result = Enter(self, subAddress, length, data, n);
  if (result != TmStatus::Ok) return result;
  result = Set(self, subAddress, data, n);
  Leave(self);
  return result;
}

// The entries of the table a HighLatencyUpdate hands out: the port's routing,
// under the mutex the update holds.
bool HeldArguments(const uint8_t* subAddress, uint32_t length, const void* data, uint32_t n) {
  // Only the arguments are checked. The update's constructor already checked the private block and
  // holds the mutex.
  if (subAddress && data && n != 0 && length == 2) return true;
  DebugPrint(&kModule, kTraceLevel, "Error: Invalid Parameter");
  return false;
}

tmErrorCode_t HeldGetReg(tmRegAccessCInterface* self, const uint8_t* subAddress, uint32_t length,
                         uint8_t* buffer, uint32_t n) {
  // self is the update's held_ table. It keeps the port's privateData, so Get reaches the same
  // chip access and port.
  return HeldArguments(subAddress, length, buffer, n) ? Get(self, subAddress, buffer, n)
                                                      : TmStatus::NullPointer;
}

tmErrorCode_t HeldSetReg(tmRegAccessCInterface* self, const uint8_t* subAddress, uint32_t length,
                         const uint8_t* data, uint32_t n) {
  return HeldArguments(subAddress, length, data, n) ? Set(self, subAddress, data, n) : TmStatus::NullPointer;
}

// Refuses; the port is taken down with DestroyEpicsAwareRegisterAccess.
tmErrorCode_t HlDeInit(tmRegAccessCInterface*) {
  DebugPrint(&kModule, kTraceLevel, "Error: DeInitHighLatency - this code should never be reached!");
  return TmStatus::NotSupported;
}
}  // namespace

tmErrorCode_t HighLatencyBeginSequence(tmRegAccessCInterface* access, tmRegAccessCInterface** direct) {
  if (!access || !direct) return TmStatus::NullPointer;
  *direct = access;
  // Any other table, including an update's held_ (whose SetReg is HeldSetReg), is handed back as
  // its own direct access with nothing held.
  if (access->SetReg != HlSetReg) return TmStatus::Ok;
  tmHighLatencyPrivate* p = Private(access);
  if (!p || !p->mutex || !p->chipAccess) return TmStatus::NotInitialised;
  if (tmosalMutexEnter(p->mutex) != TmStatus::Ok) return TmStatus::NotInitialised;
  *direct = p->chipAccess;
  return TmStatus::Ok;
}

tmErrorCode_t HighLatencyEndSequence(tmRegAccessCInterface* access) {
  if (!access) return TmStatus::NullPointer;
  if (access->SetReg != HlSetReg) return TmStatus::Ok;
  tmHighLatencyPrivate* p = Private(access);
  if (!p || !p->mutex) return TmStatus::NotInitialised;
  return tmosalMutexExit(p->mutex) == TmStatus::Ok ? TmStatus::Ok : TmStatus::NotInitialised;
}

// access_ starts as the given table and port_ as null. Both change only once the mutex is taken,
// so the destructor releases only what was taken.
HighLatencyUpdate::HighLatencyUpdate(tmRegAccessCInterface* access) : access_(access) {
  if (!access || access->SetReg != HlSetReg) return;
  tmHighLatencyPrivate* p = Private(access);
  if (!p || !p->mutex || !p->chipAccess || tmosalMutexEnter(p->mutex) != TmStatus::Ok) return;
  port_ = access;
  // The copy keeps DeInit and privateData; only the two transfer entries are replaced with ones
  // that take no mutex.
  held_ = *access;
  held_.GetReg = HeldGetReg;
  held_.SetReg = HeldSetReg;
  access_ = &held_;
}

HighLatencyUpdate::~HighLatencyUpdate() {
  if (port_) Leave(port_);
}

tmErrorCode_t CreateEpicsAwareRegisterAccess(tmRegAccessCInterface* chipAccess, tmRegAccessCInterface** out) {
  if (!chipAccess || !out) return TmStatus::NullPointer;
  *out = nullptr;
  tmRegAccessCInterface* table = nullptr;
  tmHighLatencyPrivate* p = nullptr;
  tmErrorCode_t result = tmosalMemGet(reinterpret_cast<void**>(&table), sizeof *table);
  if (result == TmStatus::Ok) result = tmosalMemGet(reinterpret_cast<void**>(&p), sizeof *p);
  // The mutex is created only after both allocations succeed, and it is written into the new
  // private block.
  if (result == TmStatus::Ok) result = tmosalMutexCreate(&p->mutex);
  if (result != TmStatus::Ok) {
    PoolFree(p);
    PoolFree(table);
    return result;
  }
  p->chipAccess = chipAccess;
  table->DeInit = HlDeInit;
  table->SetReg = HlSetReg;
  table->GetReg = HlGetReg;
  table->privateData = p;
  *out = table;
  return TmStatus::Ok;
}

// The mutex's destroy code is returned, but both blocks are freed whatever that code is.
tmErrorCode_t DestroyEpicsAwareRegisterAccess(tmRegAccessCInterface* access) {
  if (!access) return TmStatus::NullPointer;
  tmErrorCode_t result = TmStatus::Ok;
  if (tmHighLatencyPrivate* p = Private(access)) {
    result = tmosalMutexDestroy(p->mutex);
    PoolFree(p);
  }
  PoolFree(access);
  return result;
}

tmErrorCode_t HighLatencyReady(tmRegAccessCInterface* access, uint32_t want) {
  tmHighLatencyPrivate* p = Private(access);
  if (!p || !p->chipAccess) return TmStatus::NotInitialised;
  // want 0 selects write-ready (0x01); any other value selects read-ready (0x02).
  uint32_t readyBit = want == 0 ? kHlWriteReady : kHlReadReady;
  for (uint32_t poll = 0; poll < kHlPollBudget; ++poll) {
    uint32_t status = 0;
    tmErrorCode_t result = ReadStatus(p, &status);
    if (result != TmStatus::Ok) {
      DebugPrint(&kModule, kTraceLevel, "Error: GetReg failed");
      return result;
    }
    // The error bit is checked before the ready bit, so status 0x09 counts as a port error even
    // though write-ready is up.
    if (status & kHlPortError) {
      DebugPrint(&kModule, kTraceLevel, "Error: HighLatencyReady epics error detected 0x%x!", status);
      return TmStatus::PortError;
    }
    if (status & readyBit) return TmStatus::Ok;
  }
  DebugPrint(&kModule, kTraceLevel, "Error: HighLatencyReady timeout reached!");
  return TmStatus::Timeout;
}

tmErrorCode_t HighLatencyProtocolReset(tmRegAccessCInterface* access) {
  tmHighLatencyPrivate* p = Private(access);
  if (!p || !p->chipAccess) return TmStatus::NotInitialised;
  uint32_t status = 0;
  uint8_t control[4] = {};
  tmErrorCode_t result = ReadStatus(p, &status);
  if (result == TmStatus::Ok) result = ChipRead(p, kHlPortControl, control, 4);
  if (result != TmStatus::Ok) {
    DebugPrint(&kModule, kTraceLevel, "Error: HighLatencyProtocolReset get reg failed");
    return result;
  }
  // The four control bytes are little-endian, so a 0x80 in the fourth byte is bit 31 and survives
  // the OR below.
  uint32_t value =
      control[0] | uint32_t(control[1]) << 8 | uint32_t(control[2]) << 16 | uint32_t(control[3]) << 24;
  // With the error up and read-ready down (status 0x08 or 0x09), only 0x30000 is added. Any other
  // status adds 0x30200: status 0x0A gives control bytes {0x00, 0x02, 0x03, 0x00} when the control
  // was 0.
  value |= (status & (kHlReadReady | kHlPortError)) == kHlPortError ? kHlResetProtocol
                                                                    : kHlResetProtocol | kHlResetWithRestart;
  for (uint32_t i = 0; i < 4; ++i) control[i] = uint8_t(value >> (8 * i));
  result = ChipWrite(p, kHlPortControl, control, 4);
  if (result != TmStatus::Ok) {
    DebugPrint(&kModule, kTraceLevel, "Error: HighLatencyProtocolReset set reg failed");
    return result;
  }
  for (uint32_t poll = 0; poll < kHlPollBudget; ++poll) {
    result = ReadStatus(p, &status);
    if (result != TmStatus::Ok) return result;
    // Ends on write-ready with the error down: 0x01 or 0x03 ends the wait, 0x09 keeps polling.
    if ((status & (kHlWriteReady | kHlPortError)) == kHlWriteReady) {
      DebugPrint(&kModule, kTraceLevel, "Error: HighLatencyProtocolReset OK 0x%x ", status);
      return TmStatus::Ok;
    }
  }
  DebugPrint(&kModule, kTraceLevel, "Error: HighLatencyProtocolReset timeouts with 0x%x!", status);
  return TmStatus::Timeout;
}
