// The bridge's DMA channels. Each channel object programs its port block, its
// MMU page-table slots and its buffer-address-manager (BAM) slot registers,
// and manages its port's clock divider. Channels 0 and 3 carry video (each
// also takes the next channel's MMU and BAM resources), 2 and 5 the VBI data
// of the same ports, 6 to 9 the transport-stream ports, 10 and 11 the audio
// inputs. Only CDmaStream drives a channel, through IDmaChannel; the bridge
// drives its power.
//
// Every channel has eight hardware buffer slots. Slot k of a channel's MMU
// sub-block holds the bus address of a page table (registers 2k, 2k + 1);
// BAM register k + 1 the offset of the buffer in its first page; BAM
// register 0 is the channel's control and status word (bits 3-5 the slot
// the hardware works on). Each slot owns a page-table page the channel
// copies the pin's page table into, so the MMU is programmed once; empty
// tables point every entry at a blank page.
#pragma once

#include <cstdint>

#include "driver/bridge/bridge_clock.h"
#include "driver/bridge/dma_types.h"
#include "driver/bridge/register_blocks.h"
#include "driver/os/os_services.h"

class CBridgeDevice;
class CDmaPage;

class IDmaChannel {
 public:
  virtual ~IDmaChannel() = default;
  // The DmaStreamType bits the channel takes.
  virtual DrvStatus GetStreamTypes(uint32_t* types) = 0;
  // Slot count of a layout and the channel's interrupt vector; 9 for a null
  // out or a type the channel does not take, 19 for a layout it cannot run.
  virtual DrvStatus GetBufferLayout(uint32_t streamType, uint32_t flags, DmaBufferLayout* out) = 0;
  // The ring slot the hardware works on.
  virtual DrvStatus GetPosition(uint32_t* slot) = 0;
  virtual DrvStatus SetFormat(const DmaChannelFormat* format) = 0;
  virtual DrvStatus Start() = 0;
  virtual DrvStatus SetBuffer(uint32_t slot, const DmaBufferDescriptor* descriptor) = 0;
  // Stops the port (and so every write into the slots' buffers).
  virtual DrvStatus Reset() = 0;
  // Parks the port's clock and forgets the format and the slots' buffers.
  virtual DrvStatus Stop() = 0;
  virtual DrvStatus ApplyFormat(const DmaChannelFormat* format) = 0;
};

// What the channels share: pages, page tables, MMU and BAM handling, the
// clock divider and power.
class CDmaChannel : public IDmaChannel, public CPoolObject {
 public:
  static constexpr uint32_t kSlots = 8;
  static constexpr uint32_t kTableEntries = 512;  // one MMU sub-block slot: 2 MB of 4 KB pages
  static constexpr uint32_t kTableBytes = kTableEntries * 8;

  // Gives every page back; writes no register.
  ~CDmaChannel() override;
  CDmaChannel(const CDmaChannel&) = delete;
  CDmaChannel& operator=(const CDmaChannel&) = delete;

  // Device power state 0..3 (19 otherwise). From 1 to 2 the port clock is
  // parked; from 0 or 1 the state becomes 2, and from 2 to 1 the MMU and the
  // stored format are programmed again.
  DrvStatus SetPowerState(uint32_t state);
  // Stops the port and the BAM without waiting, so nothing more is written
  // through the channel's page tables (bridge teardown).
  virtual void Halt() = 0;

  DrvStatus Status() const { return status_; }
  uint32_t ChannelNumber() const { return channel_; }
  uint32_t PowerState() const { return powerState_; }
  const DmaChannelFormat& StoredFormat() const { return format_; }
  // A stored format is any but the all-zero one.
  bool HasFormat() const { return !(format_ == DmaChannelFormat{}); }
  CDmaPage* Page(uint32_t i) const { return i < pageCount_ ? pages_[i] : nullptr; }
  uint32_t PageCount() const { return pageCount_; }

 protected:
  // `pages`: slot tables 0-7 first; `blankIndex` the blank page.
  CDmaChannel(CMmuBlock* mmu, CBamChannelBlock* bam, uint32_t channel, uint32_t vector, CGregBlock* greg,
              CBridgeClock* clock, COsServices* services, CBridgeDevice* bridge, uint32_t divider,
              uint32_t pages, uint32_t blankIndex);

  // Common construction: arguments, delay, operating frequency, pages.
  bool Acquire(bool needGreg);
  // The channel's page tables back to blank and, with programMmu, their
  // addresses written to the MMU.
  virtual DrvStatus SetUpPageTables(bool programMmu) = 0;
  // Constructor's tail: page tables with the MMU, then the clock parked.
  void FinishConstruction();

  // Sleeps; where sleeping is not allowed, busy-waits as long.
  void Wait(uint32_t ms);
  // Reads a register up to `reads` times, `ms` apart, while the card answers
  // all ones; all ones to the end counts as 0 (nothing running).
  uint32_t ReadAnswered(CMmioRegister& r, uint32_t reads, uint32_t ms);
  // Fills `table` (8 KB page) with kTableEntries entries of the blank page.
  bool FillBlank(CDmaPage* table);
  // Copies `length` bytes (at most one table) of page table from `source` to
  // `destination` and points the rest of it at the blank page; false when a
  // page cannot be mapped.
  bool CopyTable(CDmaPage* destination, CDmaPage* source, uint32_t length);
  // Sub-block control := 7 and the slot tables' addresses into it.
  void ProgramMmu(CMmuChannelBlock* mmu, CDmaPage* const* tables);
  // Load pulse on bit 6 of each control (b may be null).
  void PulseMmu(CMmuChannelBlock* a, CMmuChannelBlock* b);
  // Up to 1000 polls of 10 us for bit 7 (ready) of each control; 17 when it
  // never comes. stallFirst: wait before each poll rather than after.
  DrvStatus WaitMmuReady(CMmuChannelBlock* a, CMmuChannelBlock* b, bool stallFirst);
  // Waits for the BAM control word to read 0 (the channel idle: stopped, or
  // its port stopped), sleeping 25 ms after each read that does not (17
  // after 100 sleeps), then 7 and slot offsets 0.
  DrvStatus EnableBam(CBamChannelBlock* bam);
  // The hardware slot from the BAM control word; false for all ones.
  bool HardwareSlot(uint32_t* slot);
  void ReleaseClockForStart();
  void TakeClockForReset();
  void ParkDivider();
  void RaiseDivider();
  // The slot copies forget their buffers.
  void ForgetSlots();
  // Stop: divider parked, format and slot buffers forgotten.
  DrvStatus StopCommon();
  // Resume hook before the page tables are set up again; `clockOff`: the
  // port's divider does not run at its operating frequency.
  virtual void ResumePort(bool clockOff) { (void)clockOff; }

  DrvStatus status_ = Status::NotInitialised;
  uint32_t rev_ = 0;
  DmaChannelFormat format_{};
  CMmuBlock* mmuBlock_;
  CMmuChannelBlock* mmu_ = nullptr;
  CBamChannelBlock* bam_;
  uint32_t channel_;
  uint32_t vector_;
  CGregBlock* greg_;
  COsDelay* delay_ = nullptr;
  COsServices* services_;
  CBridgeDevice* bridge_;
  CBridgeClock* clock_;
  uint32_t divider_;
  uint32_t operatingFrequency_ = 0;
  // 1: the port runs on the clock line EnableChannelClock gave it. The video
  // and transport-stream channels take their port off it at Start and back
  // at Reset; the others never switch it.
  uint8_t clockFlag_ = 1;
  uint32_t powerState_ = 0;
  DmaBufferDescriptor slots_[kSlots] = {};
  CDmaPage* pages_[18] = {};
  uint32_t pageCount_;
  uint32_t blankIndex_;
};

// Video of a video input port (channels 0 and 3), over this channel's and
// the next one's MMU and BAM resources. Buffers take one slot each (layouts
// 3, 19, 35: 8 buffers) or, one field per slot, two (5, 6, 7, 23, 39: 4
// buffers). A frame larger than 2 MB runs on into the next MMU sub-block.
class CVipVideoChannel : public CDmaChannel {
 public:
  CVipVideoChannel(CMmuBlock* mmu, CBamChannelBlock* bamA, CBamChannelBlock* bamB, CVipBlock* vip,
                   uint32_t channel, uint32_t vector, CGregBlock* greg, CBridgeClock* clock,
                   COsServices* services, CBridgeDevice* bridge);

  DrvStatus GetStreamTypes(uint32_t* types) override;
  DrvStatus GetBufferLayout(uint32_t streamType, uint32_t flags, DmaBufferLayout* out) override;
  DrvStatus GetPosition(uint32_t* slot) override;
  DrvStatus SetFormat(const DmaChannelFormat* format) override;
  DrvStatus Start() override;
  DrvStatus SetBuffer(uint32_t slot, const DmaBufferDescriptor* descriptor) override;
  DrvStatus Reset() override;
  DrvStatus Stop() override;
  DrvStatus ApplyFormat(const DmaChannelFormat* format) override;
  void Halt() override;

  // Slots per layout: 8, 4, or 0 for a layout the port cannot run.
  static uint32_t SlotsFor(uint32_t flags);
  bool LargeFrame() const { return large_ != 0; }
  uint32_t Phase() const { return phase_; }

 protected:
  DrvStatus SetUpPageTables(bool programMmu) override;
  void ResumePort(bool clockOff) override;

 private:
  static constexpr uint32_t kSpareTable = 8;
  static constexpr uint32_t kBlank = 9;
  static constexpr uint32_t kSecondSet = 10;
  bool TwoSlots() const { return SlotsFor(format_.flags) == 4; }

  CMmuChannelBlock* mmuB_ = nullptr;
  CBamChannelBlock* bamB_;
  CVipBlock* vip_;
  uint8_t slotFlags_[kSlots] = {};
  DmaBufferDescriptor spare_{};
  uint32_t spareCounter_ = 0;
  uint8_t large_ = 0;
  uint8_t phase_ = 0;
  uint8_t holdOff_ = 0;
  uint8_t badBuffers_ = 0;
  uint8_t firstPhase1Slot_ = 4;
  uint32_t countdown_ = 5;
  uint32_t lastPosition_ = 7;
};

// VBI of a video input port (channels 2 and 5). The channel writes the slot
// number into each buffer's mark word when it is set, and the field bit when
// the hardware reaches the slot. The port's clock line (shared with the
// video channel) is the video channel's to switch.
class CVipVbiChannel : public CDmaChannel {
 public:
  CVipVbiChannel(CMmuBlock* mmu, CBamChannelBlock* bam, CVipBlock* vip, uint32_t channel, uint32_t vector,
                 CGregBlock* greg, CBridgeClock* clock, COsServices* services, CBridgeDevice* bridge);

  DrvStatus GetStreamTypes(uint32_t* types) override;
  DrvStatus GetBufferLayout(uint32_t streamType, uint32_t flags, DmaBufferLayout* out) override;
  DrvStatus GetPosition(uint32_t* slot) override;
  DrvStatus SetFormat(const DmaChannelFormat* format) override;
  DrvStatus Start() override;
  DrvStatus SetBuffer(uint32_t slot, const DmaBufferDescriptor* descriptor) override;
  DrvStatus Reset() override;
  DrvStatus Stop() override;
  DrvStatus ApplyFormat(const DmaChannelFormat* format) override;
  void Halt() override;

 protected:
  DrvStatus SetUpPageTables(bool programMmu) override;

 private:
  static constexpr uint32_t kBlank = 8;
  CVipBlock* vip_;
};

// A transport-stream port (channels 6 to 9); from revision 2 on it also
// takes video, one field per slot.
class CFgpiChannel : public CDmaChannel {
 public:
  CFgpiChannel(CMmuBlock* mmu, CBamChannelBlock* bam, CFgpiBlock* fgpi, uint32_t channel, uint32_t vector,
               CGregBlock* greg, CBridgeClock* clock, COsServices* services, CBridgeDevice* bridge);

  DrvStatus GetStreamTypes(uint32_t* types) override;
  DrvStatus GetBufferLayout(uint32_t streamType, uint32_t flags, DmaBufferLayout* out) override;
  DrvStatus GetPosition(uint32_t* slot) override;
  DrvStatus SetFormat(const DmaChannelFormat* format) override;
  DrvStatus Start() override;
  DrvStatus SetBuffer(uint32_t slot, const DmaBufferDescriptor* descriptor) override;
  DrvStatus Reset() override;
  DrvStatus Stop() override;
  DrvStatus ApplyFormat(const DmaChannelFormat* format) override;
  void Halt() override;

  uint32_t Phase() const { return phase_; }

 protected:
  DrvStatus SetUpPageTables(bool programMmu) override;

 private:
  static constexpr uint32_t kSpareTable = 8;
  static constexpr uint32_t kBlank = 9;
  bool TwoSlots() const { return format_.streamType == DmaStreamType::Video && (format_.flags & 4) != 0; }
  uint32_t PortBits() const { return 0x111000u << (channel_ - 6); }
  DrvStatus WriteSlot(uint32_t hardwareSlot, const DmaBufferDescriptor& source, uint32_t position);

  CFgpiBlock* fgpi_;
  DmaBufferDescriptor spare_{};
  uint8_t phase_ = 0;
};

// An audio input (channels 10 and 11). Its clock line stays as the bridge
// enabled it.
class CAudioInChannel : public CDmaChannel {
 public:
  CAudioInChannel(CMmuBlock* mmu, CBamChannelBlock* bam, CAiBlock* ai, uint32_t channel, uint32_t vector,
                  CBridgeClock* clock, COsServices* services, CBridgeDevice* bridge);

  DrvStatus GetStreamTypes(uint32_t* types) override;
  DrvStatus GetBufferLayout(uint32_t streamType, uint32_t flags, DmaBufferLayout* out) override;
  DrvStatus GetPosition(uint32_t* slot) override;
  DrvStatus SetFormat(const DmaChannelFormat* format) override;
  DrvStatus Start() override;
  DrvStatus SetBuffer(uint32_t slot, const DmaBufferDescriptor* descriptor) override;
  DrvStatus Reset() override;
  DrvStatus Stop() override;
  DrvStatus ApplyFormat(const DmaChannelFormat* format) override;
  void Halt() override;

 protected:
  DrvStatus SetUpPageTables(bool programMmu) override;

 private:
  static constexpr uint32_t kBlank = 8;
  CAiBlock* ai_;
};
