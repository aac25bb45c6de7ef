// Clock control of the bridge's DMA ports and serial buses: the clock lines of
// the DMA channels and the fourteen clock dividers of the clock generation
// unit. Dividers 5 and 6 each serve two requesters (a video channel and its
// VBI channel); a shared divider moves only when both agree.
#pragma once

#include <cstdint>

#include "driver/bridge/register_blocks.h"
#include "driver/os/os_services.h"
#include "driver/os/status.h"

class CBridgeClock : public CPoolObject {
 public:
  static constexpr uint32_t kDividers = 14;
  static constexpr uint32_t kMinimumFrequency = 10;
  static constexpr uint32_t kMaximumFrequency = 2500;
  // Channel number that addresses every clock line at once.
  static constexpr uint32_t kAllChannels = 12;

  CBridgeClock(CCguBlock* cgu, COsServices* services);
  // Puts every divider back to its start-up value.
  ~CBridgeClock();
  CBridgeClock(const CBridgeClock&) = delete;
  CBridgeClock& operator=(const CBridgeClock&) = delete;

  DrvStatus Status() const { return status_; }
  DrvStatus Init();
  DrvStatus SetPowerState(uint32_t state);
  DrvStatus EnableChannelClock(uint32_t channel);
  DrvStatus DisableChannelClock(uint32_t channel);
  // Index 0..13 a divider; 14 and 15 the second requesters of dividers 5 and 6.
  DrvStatus GetClockSetting(uint32_t index, uint32_t* frequency) const;
  DrvStatus SetClockSetting(int32_t index, uint32_t frequency);

  uint32_t DividerSetting(uint32_t divider) const { return divider < kDividers ? setting_[divider] : 0; }

 private:
  struct SharedDivider {
    uint32_t startup = 0;
    uint32_t requestA = 0;
    uint32_t requestB = 0;
  };
  static int LineOf(uint32_t channel);
  static int PartnerOf(uint32_t channel);
  bool* FlagOf(uint32_t channel);
  void ProgramLine(uint32_t line);
  void ProgramDivider(uint32_t divider, uint32_t frequency);
  void WaitOneMillisecond();
  void WriteInitRegisters(uint32_t count);

  CCguBlock* cgu_;
  DrvStatus status_ = Status::NotInitialised;
  uint32_t powerState_ = 0;
  COsServices* services_;
  COsDelay* delay_ = nullptr;
  // Enable flags of DMA channels 0, 2, 3, 5, 6, 7, 8, 9, 10, 11.
  bool enabled_[12] = {};
  SharedDivider shared_[2];  // dividers 5 and 6
  uint32_t startupValue_[kDividers] = {};
  uint32_t setting_[kDividers] = {};
  uint32_t frequency_[kDividers] = {};
};
