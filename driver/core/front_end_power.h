// Usage arbiter of one front end: which of its parts (decoder, the module
// for analog and for digital users) are powered, who uses them, and the idle
// tick that takes unused parts down.
#pragma once

#include <cstdint>

#include "driver/core/os_services.h"
#include "driver/core/pool.h"
#include "driver/core/status.h"

class CCaptureDevice;
struct FrontEndRecord;

// Usage bits: 1 the decoder, 0x80 the module for analog users, 0x100 the
// module for digital users.
inline constexpr uint32_t kUsageDecoder = 0x1;
inline constexpr uint32_t kUsageModuleAnalog = 0x80;
inline constexpr uint32_t kUsageModuleDigital = 0x100;
inline constexpr uint32_t kUsageAll = kUsageDecoder | kUsageModuleAnalog | kUsageModuleDigital;

class CFrontEndPower : public CPoolObject, public IOsTimerCallback {
 public:
  // Status 17 when the spin lock, the timer or the delay cannot be made.
  CFrontEndPower(CCaptureDevice* device, FrontEndRecord* frontEnd, COsServices* services);
  virtual ~CFrontEndPower();
  CFrontEndPower(const CFrontEndPower&) = delete;
  CFrontEndPower& operator=(const CFrontEndPower&) = delete;

  // The idle tick.
  void OnTimer() override;

  DrvStatus status = Status::NotInitialised;
  FrontEndRecord* frontEnd = nullptr;  // refreshed by every request
  uint32_t decoderUsers = 0;
  uint32_t module2Users = 0;
  uint32_t module1Users = 0;
  uint32_t powered = 0;  // usage bits currently powered
  uint32_t activity = 0;
  uint32_t* usageLock = nullptr;  // the card-wide word of the device context
  uint32_t pinBookkeeping = 0;
  COsSpinLock* spinLock = nullptr;
  COsTimer* idleTimer = nullptr;
  COsDelay* delay = nullptr;
  CCaptureDevice* device = nullptr;
  uint32_t state = 0;  // 3 after a power-down to D3, until the next power-up
};
