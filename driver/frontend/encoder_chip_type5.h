// Encoder variant 5: one channel of a two-channel MPEG encoder chip reached
// over I2C through a small mailbox in the chip's 32-bit register space.
//
// The two channel objects of one chip find each other in their card's
// instance table (keyed by the reset pin they share), share the chip's
// mailbox and firmware version, and only the primary resets the chip and
// reads its version on a start-up thread. Each card has a table of its own,
// so channels of two cards never pair; rows are claimed under the table's
// claim word, and the mailbox is taken with one atomic step.
//
// The chip wraps its program stream in 188-byte transport packets;
// ProcessBuffer strips them in place so the capture pin hands on a plain
// program stream.
#pragma once

#include <cstdint>

#include "driver/frontend/encoder_chip.h"
#include "driver/os/os_services.h"
#include "platform/kernel/interlocked.h"

class CEncoderChipType5 : public IEncoderChip, public IOsTimerCallback {
 public:
  // Mailbox registers.
  static constexpr uint32_t kReplyRegister = 0x10FC;
  static constexpr uint32_t kMessageRegister = 0x3050;
  static constexpr uint32_t kDoorbellRegister = 0x3020;
  // Commands.
  static constexpr uint8_t kCmdStatus = 0;
  static constexpr uint8_t kCmdStart = 1;
  static constexpr uint8_t kCmdStop = 2;
  static constexpr uint8_t kCmdOption3 = 12;
  static constexpr uint8_t kCmdBitRate = 14;
  static constexpr uint8_t kCmdWidth = 16;
  static constexpr uint8_t kCmdHeight = 18;
  static constexpr uint8_t kCmdOption57 = 20;
  static constexpr uint8_t kCmdStandard = 24;
  static constexpr uint8_t kCmdBitRateMode = 26;
  static constexpr uint8_t kCmdFrameRate = 28;
  static constexpr uint8_t kCmd36 = 36;
  static constexpr uint8_t kCmd40 = 40;
  static constexpr uint8_t kCmd44 = 44;
  static constexpr uint8_t kCmd46 = 46;
  static constexpr uint8_t kCmd54 = 54;
  static constexpr uint8_t kCmdVersion = 252;
  // Budgets.
  static constexpr uint32_t kBusyWaits = 1000;  // x 10 ms
  static constexpr uint32_t kReplyPolls = 20;   // x 10 ms
  static constexpr uint32_t kStepMs = 10;
  static constexpr uint32_t kStartupMs = 3000;
  static constexpr uint32_t kStartupWaits = 500;  // x 10 ms
  static constexpr uint32_t kCommandRepeats = 8;  // after the first, 80 ms apart
  static constexpr uint32_t kRows = 10;
  static constexpr uint32_t kNoRow = 10;
  static constexpr uint16_t kVersionUnreadable = 0xFFFF;
  static constexpr uint32_t kMaxCards = 10;

  CEncoderChipType5(const EncoderDescriptor* descriptor, II2cBus* bus, IGpio* gpio, COsServices* os);
  ~CEncoderChipType5() override;

  DrvStatus ConstructionStatus() const { return status_; }
  uint8_t Role() const { return role_; }
  uint8_t RowIndex() const { return rowIndex_; }
  uint16_t VersionWord() const;
  bool StartupRunning() const;

  // One mailbox transaction (kind 1 or 2; the buffer holds the argument and
  // takes the result), repeated once when unanswered. 77 retry flag above 1;
  // 9 bad kind, buffer, command or class; 18 command not supported; 13 the
  // mailbox stayed busy; 20 no answer; a bus failure as it came; for the
  // two-byte writes the chip's result mapped to a driver status.
  DrvStatus Transact(uint8_t command, uint32_t kind, uint8_t* buffer, uint32_t retry);

  DrvStatus GetVersion(uint32_t* major, uint32_t* version) override;
  DrvStatus GetState(uint32_t* state) override;
  DrvStatus SetState(uint32_t state) override;
  DrvStatus GetPowerState(uint32_t* state) override;
  DrvStatus SetPowerState(uint32_t state) override;
  DrvStatus Query(void* capability) override;
  DrvStatus GetParameterInfo(uint32_t unused, uint32_t id, uint32_t size, EncoderParameterInfo* out) override;
  DrvStatus GetParameter(uint32_t id, uint32_t size, uint32_t* out) override;
  DrvStatus SetParameter(uint32_t id, uint32_t size, const uint32_t* in) override;
  DrvStatus SetInputParameters(uint32_t a, uint32_t b) override;
  DrvStatus NotifyTunerLocked(uint32_t kind) override;
  DrvStatus SetVideoSystem(uint32_t standard) override;
  DrvStatus GetStatusWord(uint16_t* out) override;
  DrvStatus ProcessBuffer(EncoderBufferRecord* buffer) override;

  void OnTimer() override {}

  // What ProcessBuffer carries from one buffer to the next.
  uint32_t PartialBytes() const { return partialBytes_; }
  bool InSync() const { return inSync_ != 0; }

  struct InstanceRow;
  struct InstanceTable;

 private:
  struct Sent {
    uint32_t standardCode, option3, value36, option57, bitRateMode, videoBitRate, pictureSize;
  };
  bool AcquireMailbox();
  void ReleaseMailbox();
  DrvStatus Attempt(uint8_t command, const uint8_t message[4], bool* answered, uint8_t reply[4]);
  DrvStatus WriteRegister(uint32_t address, const uint8_t data[4]);
  DrvStatus ReadVersion();
  DrvStatus WaitForStartup();
  DrvStatus PowerPin(bool on);
  DrvStatus Sleep(uint32_t ms);
  DrvStatus Configure();
  DrvStatus SendByte(uint8_t command, uint32_t value);
  DrvStatus Repeat(uint8_t command);
  DrvStatus Reset();
  void ReloadSent();
  void SetDefaults();
  static bool NewFirmware(uint16_t version);
  bool NewForms() const;
  bool ClaimRow();
  void LeaveRow();
  static void StartupRoutine(void* context);

  uint8_t address_ = 0xFF;
  uint8_t role_ = 0xFF;
  uint8_t rowIndex_ = kNoRow;
  uint32_t resetPin_ = 0xFFFF;
  uint32_t powerPinActiveLow_ = 0;
  uint8_t replyAddressOrder_ = 0;
  uint8_t outputOption_ = 0;
  uint32_t powerPin_ = 0xFFFF;
  DrvStatus status_ = Status::NotInitialised;
  COsSpinLock* spinLock_ = nullptr;
  II2cBus* bus_ = nullptr;
  IGpio* gpio_ = nullptr;
  COsServices* os_ = nullptr;
  COsDelay* delay_ = nullptr;
  COsThread* thread_ = nullptr;
  uint32_t state_ = 0;  // none until the first SetState (a secondary's construction runs none)
  uint32_t powerState_ = 0;
  uint32_t streamFormat_ = 1;
  uint32_t videoSystem_ = 16;
  uint32_t tunerKind_ = 32;
  uint32_t inputA_ = 2, inputB_ = 2;
  uint32_t restartRequest_ = 0;
  uint32_t bitRateMode_ = 2;
  uint32_t option3_ = 2;
  uint32_t option57_ = 1;
  uint32_t videoBitRate_ = 7'000'000;
  uint32_t peakBitRate_ = 7'000'000;
  uint32_t pictureSize_ = 8;
  uint32_t audioBitRate_ = 224'000;
  uint32_t option56_ = 0;
  uint32_t inSync_ = 0;
  uint32_t lastDiscontinuity_ = 0;
  uint32_t partialBytes_ = 0;
  Sent sent_{};
  InstanceTable* table_ = nullptr;
};
