#include "driver/bridge/dma_channel.h"

#include <cstring>
#include <initializer_list>

#include "driver/bridge/bridge_device.h"
#include "driver/bridge/dma_page_pool.h"

namespace {
// MMU sub-block control: 7 at set-up; bit 6 loads the page-table addresses
// (cleared, then set), bit 7 reads 1 once the channel is ready.
constexpr uint32_t kMmuEnable = 7;
constexpr uint32_t kMmuLoad = 0x40;
constexpr uint32_t kMmuReady = 0x80;
constexpr uint32_t kMmuPolls = 1000;  // of 10 us
// BAM control word.
constexpr uint32_t kBamEnable = 7;
constexpr uint32_t kBamSleeps = 100;  // of 25 ms
constexpr uint32_t kParkedFrequency = 10;
}  // namespace

CDmaChannel::CDmaChannel(CMmuBlock* mmu, CBamChannelBlock* bam, uint32_t channel, uint32_t vector,
                         CGregBlock* greg, CBridgeClock* clock, COsServices* services, CBridgeDevice* bridge,
                         uint32_t divider, uint32_t pages, uint32_t blankIndex)
    : mmuBlock_(mmu),
      bam_(bam),
      channel_(channel),
      vector_(vector),
      greg_(greg),
      services_(services),
      bridge_(bridge),
      clock_(clock),
      divider_(divider),
      pageCount_(pages),
      blankIndex_(blankIndex) {
  if (mmuBlock_) mmu_ = mmuBlock_->Channel(channel);
  if (bridge_) rev_ = bridge_->NormalisedRevision();
}

CDmaChannel::~CDmaChannel() {
  status_ = Status::NotInitialised;
  delete delay_;
  delay_ = nullptr;
  for (auto*& page : pages_) {
    delete page;
    page = nullptr;
  }
}

bool CDmaChannel::Acquire(bool needGreg) {
  status_ = Status::BadArgument;
  if (!mmu_ || !bam_ || !clock_ || !services_ || !bridge_ || (needGreg && !greg_)) return false;
  delay_ = services_->CreateDelay();
  if (!delay_) return false;
  clock_->GetClockSetting(divider_, &operatingFrequency_);
  status_ = Status::NoMemory;
  for (uint32_t i = 0; i < pageCount_; ++i) {
    pages_[i] = services_->GetDmaPage();
    if (!pages_[i] || pages_[i]->Status() != Status::Ok) return false;
  }
  status_ = Status::Ok;
  return true;
}

void CDmaChannel::FinishConstruction() {
  if (SetUpPageTables(true) != Status::Ok) {
    status_ = Status::NotInitialised;
    return;
  }
  ParkDivider();
}

void CDmaChannel::Wait(uint32_t ms) {
  if (delay_->Sleep(ms) == Status::Ok) return;
  // Not allowed to sleep here: the hardware still gets its time.
  for (uint32_t i = 0; i < ms * 20; ++i) delay_->Stall(50);
}

uint32_t CDmaChannel::ReadAnswered(CMmioRegister& r, uint32_t reads, uint32_t ms) {
  uint32_t v = r.Read();
  for (uint32_t n = 1; v == 0xFFFFFFFF && n < reads; ++n) {
    Wait(ms);
    v = r.Read();
  }
  return v == 0xFFFFFFFF ? 0 : v;
}

bool CDmaChannel::FillBlank(CDmaPage* table) {
  void* at = nullptr;
  DmaPhysicalAddress blank{};
  if (!table || table->GetVirtualAddress(&at) != Status::Ok ||
      pages_[blankIndex_]->GetPhysicalAddress(&blank) != Status::Ok)
    return false;
  auto* entries = static_cast<DmaPhysicalAddress*>(at);
  for (uint32_t i = 0; i < kTableEntries; ++i) entries[i] = blank;
  return true;
}

bool CDmaChannel::CopyTable(CDmaPage* destination, CDmaPage* source, uint32_t length) {
  void* to = nullptr;
  void* from = nullptr;
  DmaPhysicalAddress blank{};
  if (!destination || !source || destination->GetVirtualAddress(&to) != Status::Ok ||
      source->GetVirtualAddress(&from) != Status::Ok ||
      pages_[blankIndex_]->GetPhysicalAddress(&blank) != Status::Ok)
    return false;
  if (length > kTableBytes) length = kTableBytes;
  std::memcpy(to, from, length);
  // Entries past the buffer's own point at the blank page, never at the
  // buffer this slot held before (the pin may have it back by now).
  auto* entries = static_cast<DmaPhysicalAddress*>(to);
  for (uint32_t i = (length + 7) / 8; i < kTableEntries; ++i) entries[i] = blank;
  return true;
}

void CDmaChannel::ProgramMmu(CMmuChannelBlock* mmu, CDmaPage* const* tables) {
  mmu->Control().Write(kMmuEnable);
  for (uint32_t k = 0; k < kSlots; ++k) {
    DmaPhysicalAddress a{};
    tables[k]->GetPhysicalAddress(&a);
    mmu->PageTable(2 * k).Write(a.low);
    mmu->PageTable(2 * k + 1).Write(a.high);
  }
}

void CDmaChannel::PulseMmu(CMmuChannelBlock* a, CMmuChannelBlock* b) {
  for (CMmuChannelBlock* mmu : {a, b}) {
    if (!mmu) continue;
    uint32_t v = mmu->Control().Read();
    mmu->Control().Write(v & ~kMmuLoad);
    mmu->Control().Write(v | kMmuLoad);
  }
}

DrvStatus CDmaChannel::WaitMmuReady(CMmuChannelBlock* a, CMmuChannelBlock* b, bool stallFirst) {
  for (uint32_t i = 0; i < kMmuPolls; ++i) {
    if (stallFirst) delay_->Stall(10);
    bool ready = (a->Control().Read() & kMmuReady) != 0 && (!b || (b->Control().Read() & kMmuReady) != 0);
    if (ready) return Status::Ok;
    if (!stallFirst) delay_->Stall(10);
  }
  return Status::NotInitialised;
}

DrvStatus CDmaChannel::EnableBam(CBamChannelBlock* bam) {
  uint32_t sleeps = 0;
  while (bam->Reg(0).Read() != 0) {
    Wait(25);
    if (++sleeps == kBamSleeps) return Status::NotInitialised;
  }
  bam->Reg(0).Write(kBamEnable);
  for (uint32_t k = 1; k <= kSlots; ++k) bam->Reg(k).Write(0);
  return Status::Ok;
}

bool CDmaChannel::HardwareSlot(uint32_t* slot) {
  uint32_t r = bam_->Reg(0).Read();
  if (r == 0xFFFFFFFF) return false;
  *slot = (r >> 3) & 7;
  return true;
}

void CDmaChannel::ReleaseClockForStart() {
  if (!clockFlag_) return;
  clock_->DisableChannelClock(channel_);
  clockFlag_ = 0;
}

void CDmaChannel::TakeClockForReset() {
  if (clockFlag_) return;
  clock_->EnableChannelClock(channel_);
  clockFlag_ = 1;
}

void CDmaChannel::ParkDivider() {
  clock_->SetClockSetting(static_cast<int32_t>(divider_), kParkedFrequency);
}

void CDmaChannel::RaiseDivider() {
  clock_->SetClockSetting(static_cast<int32_t>(divider_), operatingFrequency_);
}

void CDmaChannel::ForgetSlots() {
  for (auto& slot : slots_) slot = {};
}

DrvStatus CDmaChannel::StopCommon() {
  if (status_ != Status::Ok) return Status::NotInitialised;
  ParkDivider();
  format_ = {};
  ForgetSlots();
  return Status::Ok;
}

DrvStatus CDmaChannel::SetPowerState(uint32_t state) {
  if (status_ != Status::Ok) return Status::NotInitialised;
  uint32_t frequency = 0;
  switch (state) {
    case 0:
    case 3:
      powerState_ = state;
      return Status::Ok;
    case 2:
      // The port clock is parked only when the channel was resumed before; a
      // divider left running through the first suspend comes back running,
      // the clock's resume writes its kept setting again.
      if (powerState_ == 1) {
        clock_->GetClockSetting(divider_, &frequency);
        if (frequency == operatingFrequency_) ParkDivider();
      }
      // The bridge's first suspend comes straight from 0: the state is kept
      // from there too, or no resume would ever program the page tables and
      // the format again after the MMU and BAM were reset.
      if (powerState_ == 0 || powerState_ == 1) powerState_ = 2;
      return Status::Ok;
    case 1:
      if (powerState_ != 2) return Status::Ok;
      clock_->GetClockSetting(divider_, &frequency);
      // A port parked by the suspend runs at its operating frequency again.
      if (HasFormat() && frequency != operatingFrequency_) RaiseDivider();
      ResumePort(frequency != operatingFrequency_);
      SetUpPageTables(true);
      if (HasFormat()) ApplyFormat(&format_);
      powerState_ = 1;
      return Status::Ok;
    default:
      return Status::NotSupported;
  }
}
