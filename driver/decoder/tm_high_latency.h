// The SAA7136's high-latency aware register access: registers 0x600-0x6FF
// live behind the chip's indirect access port and are reached through it;
// every other register is a plain transfer on the chip access. Every access
// through it holds its mutex (so it runs at DISPATCH_LEVEL), which serialises
// all traffic of one chip that goes this way.
#pragma once

#include <cstdint>

#include "driver/decoder/tm_status.h"
#include "driver/decoder/tmosal.h"
#include "driver/os/device_access.h"

// Port registers.
inline constexpr uint16_t kHlPortStatus = 0x780;  // 2 bytes
inline constexpr uint32_t kHlWriteReady = 0x01;
inline constexpr uint32_t kHlReadReady = 0x02;
inline constexpr uint32_t kHlPortError = 0x08;
inline constexpr uint16_t kHlPortControl = 0x784;       // 4 bytes
inline constexpr uint32_t kHlResetProtocol = 0x30000;   // bits 16 and 17
inline constexpr uint32_t kHlResetWithRestart = 0x200;  // added unless only the error is up
inline constexpr uint16_t kHlIndirectAddress = 0x7A0;   // 3 bytes
inline constexpr uint32_t kHlIndirectSelect = 0x40000;  // becomes bit 16 after the shift
inline constexpr uint16_t kHlIndirectData = 0x7A4;      // 4 bytes
inline constexpr uint16_t kHlFirst = 0x600;
inline constexpr uint16_t kHlLast = 0x6FF;
// Status reads per wait, spun without delay.
inline constexpr uint32_t kHlPollBudget = 2000;
// Counted attempts of a wait before the operation gives up.
inline constexpr uint32_t kHlWaitAttempts = 2;

struct tmHighLatencyPrivate {
  tmOsalMutex* mutex;
  tmRegAccessCInterface* chipAccess;
};

// 0; 40 null argument; 12 no memory; the mutex's creation code.
tmErrorCode_t CreateEpicsAwareRegisterAccess(tmRegAccessCInterface* chipAccess, tmRegAccessCInterface** out);
// Dismantles what CreateEpicsAwareRegisterAccess made (the table's own DeInit
// entry refuses with 19: the owning device takes it down).
tmErrorCode_t DestroyEpicsAwareRegisterAccess(tmRegAccessCInterface* access);

// want 0 write-ready, 1 read-ready: 0; 20 port error; 31 time-out; 17 bad
// access; a register read's code. Called with the access's mutex held.
tmErrorCode_t HighLatencyReady(tmRegAccessCInterface* access, uint32_t want);
// 0; 31 time-out; 17 bad access; register codes. Mutex held.
tmErrorCode_t HighLatencyProtocolReset(tmRegAccessCInterface* access);

// A run of accesses that nothing else through the port may come between,
// such as the audio DSP's memory window, which shares the port's address and
// data registers (an indirect read in the middle would move the window).
// Begin takes the port's mutex and hands out the chip access to use for
// registers outside 0x600-0x6FF until End. For an access that is not a
// high-latency access (or a copy of one), *direct is the access itself and
// nothing is held. 0; 40 null argument; 17 bad access or mutex failure.
tmErrorCode_t HighLatencyBeginSequence(tmRegAccessCInterface* access, tmRegAccessCInterface** direct);
tmErrorCode_t HighLatencyEndSequence(tmRegAccessCInterface* access);

// A read-modify-write through the port that nothing else through the port
// comes between (two callers changing fields of one register, one of them a
// handler on the other processor, would otherwise write back each other's
// old bits). While it lives it holds the port's mutex, and Access() is a
// table that reaches the registers as the port does without taking the
// mutex. For an access that is not a high-latency access (or whose mutex
// cannot be taken) Access() is the access itself and nothing is held.
class HighLatencyUpdate {
 public:
  explicit HighLatencyUpdate(tmRegAccessCInterface* access);
  ~HighLatencyUpdate();
  HighLatencyUpdate(const HighLatencyUpdate&) = delete;
  HighLatencyUpdate& operator=(const HighLatencyUpdate&) = delete;

  tmRegAccessCInterface* Access() const { return access_; }

 private:
  tmRegAccessCInterface* access_;
  tmRegAccessCInterface* port_ = nullptr;  // whose mutex is held
  tmRegAccessCInterface held_{};
};
