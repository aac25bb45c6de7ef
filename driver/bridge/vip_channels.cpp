// The video and VBI channels of the two video input ports. The port's control
// register (VIP 0x000) is shared: bits 28-31 belong to the video path, bits
// 24-27 to the VBI path; each channel changes only its own half and keeps the
// other path's registers across a port reset.
#include <cstdlib>
#include <initializer_list>

#include "driver/bridge/bridge_device.h"
#include "driver/bridge/dma_channel.h"
#include "driver/bridge/dma_page_pool.h"

namespace {
// Port control (VIP 0x000).
constexpr uint32_t kVideoRun = 0xD0000000;
// Bits 30-31 tell that the video path runs; kVideoRun also sets bit 28, and Reset and Halt clear
// only these two bits, so bit 28 stays set.
constexpr uint32_t kVideoRunning = 0xC0000000;
constexpr uint32_t kVbiRun = 0x0D000000;
// The VBI half works the same way: bits 26-27 tell that it runs, and kVbiRun adds bit 24.
constexpr uint32_t kVbiRunning = 0x0C000000;
// Written as the whole control word, so it clears every other control bit, both paths' run bits
// among them.
constexpr uint32_t kPortReset = 0x10000;
// Port status (VIP 0xFE0).
constexpr uint32_t kEventBits = 0xC0;
constexpr uint32_t kVideoFieldBit = 30;
constexpr uint32_t kVbiFieldBit = 31;
// 0x33F, which Start writes to 0xFE4, leaves out bits 6-7 (kEventBits); 0x3FF, which Reset writes
// to 0xFE8, covers them too.
constexpr uint32_t kInterruptsOn = 0x33F;
constexpr uint32_t kAllInterrupts = 0x3FF;
// Polls of the port control while the card answers all ones.
constexpr uint32_t kVideoResetReads = 25;
constexpr uint32_t kVbiResetReads = 50;
// Indexed by channel == 3, so channel 3 gets 6 and any other channel gets 5; the VBI table is
// indexed by channel == 5 the same way.
constexpr uint32_t kVideoDivider[2] = {5, 6};  // channel 0, channel 3
constexpr uint32_t kVbiDivider[2] = {14, 15};  // second requesters of dividers 5 and 6

// The video path's registers, kept across a port reset the VBI path makes.
constexpr uint32_t kVideoPathRegisters[20] = {0x020, 0x024, 0x040, 0x100, 0x140, 0x144, 0x160,
                                              0x164, 0x284, 0x300, 0x304, 0x340, 0x344, 0x348,
                                              0x34C, 0x350, 0x354, 0x358, 0x35C, 0xFF4};
// The VBI path's registers, kept across a port reset the video path makes.
constexpr uint32_t kVbiPathRegisters[5] = {0x180, 0x184, 0x380, 0x390, 0x394};

bool FormatWordsPresent(const DmaChannelFormat* f) {
  return f->words[0] != 0 && f->words[1] != 0 && f->words[2] != 0 && f->words[3] != 0;
}

}  // namespace

// =========================================================================================
// CVipVideoChannel
// =========================================================================================

CVipVideoChannel::CVipVideoChannel(CMmuBlock* mmu, CBamChannelBlock* bamA, CBamChannelBlock* bamB,
                                   CVipBlock* vip, uint32_t channel, uint32_t vector, CGregBlock* greg,
                                   CBridgeClock* clock, COsServices* services, CBridgeDevice* bridge)
    : CDmaChannel(mmu, bamA, channel, vector, greg, clock, services, bridge, kVideoDivider[channel == 3], 18,
                  kBlank),
      bamB_(bamB),
      vip_(vip) {
  // The second sub-block's page tables go to the MMU channel after this one; construction fails if
  // that channel, the port block or the second BAM is missing.
  if (mmuBlock_) mmuB_ = mmuBlock_->Channel(channel + 1);
  if (!vip_ || !bamB_ || !mmuB_) {
    status_ = Status::BadArgument;
    return;
  }
  // If Acquire fails the port is never written; otherwise construction resets the whole port, both
  // paths, before finishing.
  if (!Acquire(true)) return;
  vip_->At(vip_->Base()).Write(kPortReset);
  FinishConstruction();
}

// Only bits 0-2, 4 and 5 of flags choose the layout: e.g. 0x13 is 19, eight slots; 0x17 is 23,
// four slots; any combination not listed, such as bit 0 alone, gives 0, which callers turn into
// NotSupported.
uint32_t CVipVideoChannel::SlotsFor(uint32_t flags) {
  switch (flags & 0x37) {
    case 3:
    case 19:
    case 35:
      return 8;
    case 5:
    case 6:
    case 7:
    case 23:
    case 39:
      return 4;
    default:
      return 0;
  }
}

DrvStatus CVipVideoChannel::GetStreamTypes(uint32_t* types) {
  if (status_ != Status::Ok) return Status::NotInitialised;
  if (!types) return Status::BadArgument;
  *types = DmaStreamType::Video;
  return Status::Ok;
}

DrvStatus CVipVideoChannel::GetBufferLayout(uint32_t streamType, uint32_t flags, DmaBufferLayout* out) {
  if (status_ != Status::Ok) return Status::NotInitialised;
  if (!out || streamType != DmaStreamType::Video) return Status::BadArgument;
  out->slots = SlotsFor(flags);
  out->vector = vector_;
  return out->slots != 0 ? Status::Ok : Status::NotSupported;
}

// Page tables 0-8 of the first set and 0-7 of the second back to blank; the
// spare table is the channel's spare buffer. The MMU gets the tables'
// addresses at construction and resume only.
DrvStatus CVipVideoChannel::SetUpPageTables(bool programMmu) {
  // large_ is put back at the end, so forcing it to 1 leaves the spare descriptor built here with
  // two sub-blocks' length and a second page.
  const uint8_t large = large_;
  if (programMmu) large_ = 1;  // both sub-blocks' tables are programmed then
  ForgetSlots();
  spare_ = {};
  // Sets only bit 7 in every slot's flags; with bit 2 clear, SetBuffer's copy loop leaves each
  // slot alone until a buffer is given to it.
  for (auto& f : slotFlags_) f = 0x80;
  bool ok = true;
  // The fill comes before `&& ok`, so every table is still filled after one fails.
  for (uint32_t i = 0; i <= kSpareTable; ++i) ok = FillBlank(pages_[i]) && ok;
  for (uint32_t k = 0; k < kSlots; ++k) ok = FillBlank(pages_[kSecondSet + k]) && ok;
  spare_.firstPage = pages_[kSpareTable];
  spare_.state = DmaBufferState::Spare;
  spare_.pageTableLength = large_ ? 2 * kTableBytes : kTableBytes;
  if (large_) spare_.secondPage = pages_[kSpareTable];
  if (programMmu) {
    bridge_->SetPciControlBits(false);
    mmu_->Control().Write(7);
    mmuB_->Control().Write(7);
    for (uint32_t k = 0; k < kSlots; ++k) {
      DmaPhysicalAddress a{}, b{};
      pages_[k]->GetPhysicalAddress(&a);
      pages_[kSecondSet + k]->GetPhysicalAddress(&b);
      // Slot k's table address takes two MMU words, low then high: the first set's goes into mmu_,
      // the second set's into mmuB_.
      mmu_->PageTable(2 * k).Write(a.low);
      mmu_->PageTable(2 * k + 1).Write(a.high);
      mmuB_->PageTable(2 * k).Write(b.low);
      mmuB_->PageTable(2 * k + 1).Write(b.high);
    }
    bridge_->SetPciControlBits(true);
  }
  slotFlags_[firstPhase1Slot_] &= ~1u;
  large_ = large;
  return ok ? Status::Ok : Status::NotInitialised;
}

void CVipVideoChannel::ResumePort(bool clockOff) {
  if (clockOff) vip_->At(vip_->Base()).Write(kPortReset);
}

DrvStatus CVipVideoChannel::SetFormat(const DmaChannelFormat* format) {
  if (status_ != Status::Ok) return Status::NotInitialised;
  if (!format || !FormatWordsPresent(format) || format->streamType != DmaStreamType::Video)
    return Status::BadArgument;
  if (SlotsFor(format->flags) == 0) return Status::NotSupported;
  // Only the channel's first format raises the divider and waits before any port register is
  // written.
  if (!HasFormat()) {
    RaiseDivider();
    Wait(1);
  }
  format_ = *format;
  return ApplyFormat(&format_) == Status::Ok ? Status::Ok : Status::NotInitialised;
}

DrvStatus CVipVideoChannel::ApplyFormat(const DmaChannelFormat* format) {
  if (status_ != Status::Ok) return Status::NotInitialised;
  if (!format) return Status::BadArgument;
  format_ = *format;
  const uint32_t* w = format_.words;
  const uint64_t frameBytes = uint64_t{w[0] / 8} * w[2] * w[1];
  // One sub-block's 512 entries map 0x200000 bytes, so a frame larger than that, counted in whole
  // pages, also uses the second sub-block. E.g. words 16, 720 and 576 give 2 * 576 * 720 = 829,440
  // bytes, 827,392 once rounded down to pages, so large_ is 0.
  large_ = (frameBytes & ~uint64_t{0xFFF}) > 0x200000 ? 1 : 0;
  bam_->Reg(0).Write(0x40);
  // The tables are refilled without touching the MMU, so the addresses it holds stay valid; the
  // phase starts again at 0.
  SetUpPageTables(false);
  phase_ = 0;
  const uint32_t base = vip_->Base();
  auto vip = [&](uint32_t offset) -> CMmioRegister& { return vip_->At(base + offset); };
  vip(0xFFC).Read();
  uint32_t lines = w[2];
  uint32_t stride = static_cast<uint32_t>(std::abs(static_cast<int32_t>(w[3])));
  uint32_t fieldOffset = 0;
  if ((format_.flags & 7) == 7) {  // both fields, one slot each: interleaved lines
    // E.g. 576 lines with stride 1440 give each field 288 lines and a stride of 2880, and the
    // second field starts 1440 bytes in.
    lines = w[2] / 2;
    fieldOffset = stride;
    stride *= 2;
  }
  uint32_t mode = 0x4000;
  if (format_.flags & DmaFormatFlag::SpareAsTwoFields)
    mode = (format_.flags & DmaFormatFlag::TwoSlots) ? 0x1004000 : 0x1004200;
  vip(0xFF4).Write(0);
  vip(0x020).Write(0);
  vip(0x024).Write(0);
  vip(0x040).Write(0);
  vip(0x100).Write(mode);
  vip(0x160).Write(0);
  vip(0x164).Write(0);
  vip(0x284).Write(0);
  vip(0x140).Write(w[4] + 1);
  // The low half less register 0x140 is the line count less one; the VBI channel's GetPosition
  // reads this difference, e.g. 287 for 288 lines.
  vip(0x144).Write(((w[1] - 1) << 16) + w[4] + lines);
  vip(0x304).Write((w[1] << 16) + lines);
  vip(0x300).Write(0x800000A0);
  vip(0x340).Write(channel_ << 21);
  vip(0x344).Write(stride);
  vip(0x34C).Write(0);
  vip(0x348).Write(0);
  vip(0x350).Write(0);
  vip(0x354).Write((channel_ << 21) + fieldOffset);
  vip(0x358).Write(0);
  vip(0x35C).Write(0);
  if (EnableBam(bam_) != Status::Ok) return Status::NotInitialised;
  if (large_) {
    bamB_->Reg(0).Write(7);
    for (uint32_t k = 1; k <= kSlots; ++k) bamB_->Reg(k).Write(0);
  }
  return Status::Ok;
}

DrvStatus CVipVideoChannel::SetBuffer(uint32_t a, const DmaBufferDescriptor* descriptor) {
  if (status_ != Status::Ok) return Status::NotInitialised;
  if (!descriptor || !descriptor->firstPage) return Status::BadArgument;
  const uint32_t length = descriptor->pageTableLength;
  // The slot's tables cover two sub-blocks of 512 entries; a longer table
  // describes memory the port cannot reach and would overrun them.
  if ((length > kTableBytes && !descriptor->secondPage) || length > 2 * kTableBytes)
    return Status::BadArgument;
  const bool two = TwoSlots();
  // Two-slot formats give each buffer a pair of hardware slots, so only indices 0-3 are valid
  // then.
  if (two ? a >= 4 : a >= 8) return Status::BadArgument;
  uint32_t position = kSlots;  // before Start no slot is in use
  // Once the channel has started, the slot the hardware is in is read so that the loop below can
  // skip it; if it cannot be read, the buffer is refused.
  if (!clockFlag_ && !HardwareSlot(&position)) return Status::BadArgument;
  uint32_t d = a, e = a;
  if (two) {
    // Phase 0 pairs buffer a with slots 2a and 2a+1; phase 1 starts the pairs one past
    // firstPhase1Slot_, wrapping at 8, e.g. firstPhase1Slot_ 0 and a = 3 give slots 7 and 0.
    d = phase_ == 0 ? 2 * a : (firstPhase1Slot_ + 2 * a + 1) & 7;
    e = phase_ == 0 ? 2 * a + 1 : (firstPhase1Slot_ + 2 * a + 2) & 7;
  }
  slots_[d] = *descriptor;
  slots_[e] = *descriptor;
  // After a port event GetPosition sets badBuffers_; each following buffer with a mark word has it
  // set to all ones until the count runs out.
  if (slots_[d].markWord && badBuffers_) {
    *slots_[d].markWord = 0xFFFFFFFF;
    --badBuffers_;
  }
  // Bit 2 marks the slot as pending for the copy loop; bit 0 holds the phase the pair was made in.
  slotFlags_[d] = slotFlags_[e] = phase_ | 4;
  // A spare in this mode has its one table fed to both sub-blocks, and each use takes its own
  // sequence number from spareCounter_ and flag 0x40.
  if ((format_.flags & DmaFormatFlag::SpareAsTwoFields) && descriptor->state == DmaBufferState::Spare) {
    ++spareCounter_;
    for (uint32_t k : {d, e}) {
      slots_[k].secondPage = slots_[k].firstPage;
      slots_[k].pageTableLength = 2 * length;
      slots_[k].sequence = spareCounter_;
      slotFlags_[k] |= 0x40;
    }
  }
  if (two) {
    const uint32_t firstField = phase_ == 0 ? d : e;
    const uint32_t secondField = phase_ == 0 ? e : d;
    // Bit 3 marks a field the format does not want, and the copy loop points that slot at the
    // spare table instead of the buffer.
    if (!(format_.flags & DmaFormatFlag::OddField)) slotFlags_[firstField] |= 8;
    if (!(format_.flags & DmaFormatFlag::EvenField)) slotFlags_[secondField] |= 8;
  }
  // The slot the hardware is in is not copied; it stays pending until a later SetBuffer, once the
  // position has moved on.
  for (uint32_t k = 0; k < kSlots; ++k) {
    if (!(slotFlags_[k] & 4) || k == position) continue;
    const DmaBufferDescriptor& copy = slots_[k];
    const bool unwanted = (slotFlags_[k] & 8) != 0;
    const uint32_t slotLength = copy.pageTableLength;
    // E.g. a table of kTableBytes + 8 bytes puts kTableBytes in the first set's table and one
    // 8-byte entry in the second set's.
    const uint32_t extra = slotLength > kTableBytes ? slotLength - kTableBytes : 0;
    CDmaPage* first = unwanted || !copy.firstPage ? pages_[kSpareTable] : copy.firstPage;
    CDmaPage* second = unwanted || !copy.secondPage ? pages_[kSpareTable] : copy.secondPage;
    if (!CopyTable(pages_[k], first, slotLength - extra)) continue;  // left pending
    // A large frame runs on through the second sub-block: a slot whose new
    // buffer ends in the first has its second half pointed at the blank
    // page, never at the frame it held before (the pin may have it back).
    if (extra ? !CopyTable(pages_[kSecondSet + k], second, extra)
              : large_ && !FillBlank(pages_[kSecondSet + k]))
      continue;
    bam_->Reg(k + 1).Write(copy.firstPageOffset & 0xFFFF);
    // Keeping only bit 0 clears the pending and unwanted marks while the phase stays.
    slotFlags_[k] &= 1;
  }
  return Status::Ok;
}

DrvStatus CVipVideoChannel::GetPosition(uint32_t* out) {
  if (status_ != Status::Ok) return Status::NotInitialised;
  if (!out) return Status::BadArgument;
  if (clockFlag_) {  // not started
    *out = 0;
    return Status::Ok;
  }
  const uint32_t base = vip_->Base();
  const uint32_t r = bam_->Reg(0).Read();
  const uint32_t s = vip_->At(base + 0xFE0).Read();
  const bool two = TwoSlots();
  if (rev_ == 0) {
    vip_->At(base + 0xFE8).Write(s);
    bam_->Reg(0).Write(r | 7);
  }
  // A port event (bits 6-7) is acknowledged; in two-slot mode it restarts the field check for five
  // position changes and marks the next ten buffers bad.
  if (s & kEventBits) {
    vip_->At(base + 0xFE8).Write(s & kEventBits);
    if (two) {
      countdown_ = 5;
      badBuffers_ = 10;
    }
  }
  if (r == 0xFFFFFFFF) return Status::NotInitialised;  // the card is gone
  // The hardware slot is bits 3-5 of BAM register 0, so it runs from 0 to 7.
  uint32_t e = (r >> 3) & 7;
  if (!two) {
    *out = e;
    return Status::Ok;
  }
  // Two-slot mode turns the slot back into a buffer index. Phase 0 halves it. Phase 1 lifts slots
  // at or below firstPhase1Slot_ by 8, takes the odd slot of the pair and halves the distance,
  // e.g. firstPhase1Slot_ 0 and slot 0 give 8, then 7, then buffer 3, which is how SetBuffer
  // paired them.
  const uint32_t p = e & 1;
  if (phase_ == 0) {
    e = (e >> 1) & 3;
  } else {
    if (e <= firstPhase1Slot_) e += 8;
    if (e % 2 == 0) e -= 1;
    e = (e - firstPhase1Slot_) >> 1;
  }
  if (holdOff_) {
    --holdOff_;
  } else if (countdown_ && e != lastPosition_) {
    // After a port event the field the hardware captures tells whether the
    // buffers' slot pairs still start on the first field.
    const uint32_t field = (s >> kVideoFieldBit) & 1;
    if ((phase_ == 0 && field == p) || (phase_ == 1 && field != p)) {
      // A mismatch moves the pairs by one slot and makes sure at least eight buffers are marked
      // bad.
      phase_ ^= 1;
      holdOff_ = 5;
      if (badBuffers_ < 8) badBuffers_ = 8;
    }
    --countdown_;
  }
  lastPosition_ = e;
  *out = e;
  return Status::Ok;
}

DrvStatus CVipVideoChannel::Start() {
  if (status_ != Status::Ok) return Status::NotInitialised;
  PulseMmu(mmu_, large_ ? mmuB_ : nullptr);
  const uint32_t base = vip_->Base();
  // Only non-zero revisions enable the port's interrupts here; on revision 0, GetPosition writes
  // the status back on every poll.
  if (rev_ != 0) vip_->At(base + 0xFE4).Write(kInterruptsOn);
  if (WaitMmuReady(mmu_, large_ ? mmuB_ : nullptr, false) != Status::Ok) return Status::NotInitialised;
  // The run bits are ORed into the word read here, so the VBI half's bits are kept.
  uint32_t v = vip_->At(base).Read();
  ReleaseClockForStart();
  vip_->At(base).Write(v | kVideoRun);
  countdown_ = 5;
  holdOff_ = 0;
  // 7 matches no two-slot buffer index (0-3), so the first position seen counts as a change.
  lastPosition_ = 7;
  return Status::Ok;
}

DrvStatus CVipVideoChannel::Reset() {
  if (status_ != Status::Ok) return Status::NotInitialised;
  const uint32_t base = vip_->Base();
  CMmioRegister& control = vip_->At(base);
  uint32_t v = ReadAnswered(control, kVideoResetReads, 25);
  const bool running = (v & kVideoRunning) != 0;
  // A running video path has only its running bits cleared and is given Wait(25) before the port
  // is touched.
  if (running) {
    control.Write(v & ~kVideoRunning);
    Wait(25);
  }
  TakeClockForReset();
  // Only with the VBI path idle is the whole port reset, with the VBI path's five registers saved
  // around the reset and the port interrupt registers rewritten; with VBI running, the port is
  // left alone.
  const bool vbiIdle = (v & kVbiRunning) == 0;
  uint32_t kept[5] = {};
  if (vbiIdle) {
    for (uint32_t i = 0; i < 5; ++i) kept[i] = vip_->At(base + kVbiPathRegisters[i]).Read();
    control.Write(kPortReset);
    vip_->At(base + 0xFE4).Write(0);
    vip_->At(base + 0xFE8).Write(kAllInterrupts);
  }
  DrvStatus result = Status::Ok;
  // Only a path that was running gets its format back, and the VBI registers are restored after
  // that.
  if (running && ApplyFormat(&format_) != Status::Ok) result = Status::NotInitialised;
  if (vbiIdle)
    for (uint32_t i = 0; i < 5; ++i) vip_->At(base + kVbiPathRegisters[i]).Write(kept[i]);
  return result;
}

DrvStatus CVipVideoChannel::Stop() {
  return StopCommon();
}

void CVipVideoChannel::Halt() {
  if (status_ != Status::Ok) return;
  CMmioRegister& control = vip_->At(vip_->Base());
  // Clears only the video running bits, then writes 0x40 to the BAMs in use, the second only for a
  // large frame.
  control.Write(control.Read() & ~kVideoRunning);
  bam_->Reg(0).Write(0x40);
  if (large_) bamB_->Reg(0).Write(0x40);
}

// =========================================================================================
// CVipVbiChannel
// =========================================================================================

CVipVbiChannel::CVipVbiChannel(CMmuBlock* mmu, CBamChannelBlock* bam, CVipBlock* vip, uint32_t channel,
                               uint32_t vector, CGregBlock* greg, CBridgeClock* clock, COsServices* services,
                               CBridgeDevice* bridge)
    : CDmaChannel(mmu, bam, channel, vector, greg, clock, services, bridge, kVbiDivider[channel == 5], 9,
                  kBlank),
      vip_(vip) {
  if (!vip_) {
    status_ = Status::BadArgument;
    return;
  }
  // Unlike the video channel, construction writes nothing to the port.
  if (!Acquire(true)) return;
  FinishConstruction();
}

DrvStatus CVipVbiChannel::SetUpPageTables(bool programMmu) {
  ForgetSlots();
  bool ok = true;
  for (uint32_t k = 0; k < kSlots; ++k) ok = FillBlank(pages_[k]) && ok;
  if (programMmu) {
    bridge_->SetPciControlBits(false);
    ProgramMmu(mmu_, pages_);
    bridge_->SetPciControlBits(true);
  }
  return ok ? Status::Ok : Status::NotInitialised;
}

DrvStatus CVipVbiChannel::GetStreamTypes(uint32_t* types) {
  if (status_ != Status::Ok) return Status::NotInitialised;
  if (!types) return Status::BadArgument;
  *types = DmaStreamType::Vbi;
  return Status::Ok;
}

DrvStatus CVipVbiChannel::GetBufferLayout(uint32_t streamType, uint32_t, DmaBufferLayout* out) {
  if (status_ != Status::Ok) return Status::NotInitialised;
  if (!out || streamType != DmaStreamType::Vbi) return Status::BadArgument;
  *out = {kSlots, vector_};
  return Status::Ok;
}

DrvStatus CVipVbiChannel::SetFormat(const DmaChannelFormat* format) {
  if (status_ != Status::Ok) return Status::NotInitialised;
  if (!format || !FormatWordsPresent(format) || format->streamType != DmaStreamType::Vbi)
    return Status::BadArgument;
  if (!HasFormat()) {
    RaiseDivider();
    Wait(1);
  }
  format_ = *format;
  return ApplyFormat(&format_) == Status::Ok ? Status::Ok : Status::NotInitialised;
}

DrvStatus CVipVbiChannel::ApplyFormat(const DmaChannelFormat* format) {
  if (status_ != Status::Ok) return Status::NotInitialised;
  if (!format) return Status::BadArgument;
  format_ = *format;
  const uint32_t* w = format_.words;
  const uint32_t base = vip_->Base();
  auto vip = [&](uint32_t offset) -> CMmioRegister& { return vip_->At(base + offset); };
  vip(0x020).Write(0);
  vip(0x024).Write(0);
  vip(0x040).Write(0);
  // Only bit 14 is set in 0x100 and the rest is kept, since that register is one of the video
  // path's.
  vip(0x100).Write(vip(0x100).Read() | 0x4000);
  vip(0x284).Write(0);
  vip(0x180).Write(w[4] + 1);
  // E.g. w[2] = 16 and w[4] = 6 write 0x2CF0016.
  vip(0x184).Write((w[2] + w[4]) | 0x2CF0000);
  vip(0x380).Write(0);
  vip(0x390).Write(channel_ << 21);
  vip(0x394).Write(w[3]);
  // No stop request: the BAM goes idle by itself once the VBI path stops,
  // which every caller has seen to (a Reset clears the path first).
  return EnableBam(bam_) == Status::Ok ? Status::Ok : Status::NotInitialised;
}

DrvStatus CVipVbiChannel::SetBuffer(uint32_t a, const DmaBufferDescriptor* descriptor) {
  if (status_ != Status::Ok) return Status::NotInitialised;
  // VBI buffers use one sub-block, so a table longer than kTableBytes is refused.
  if (a >= kSlots || !descriptor || !descriptor->firstPage || descriptor->pageTableLength > kTableBytes)
    return Status::BadArgument;
  // The mark word first holds the slot the buffer went to; GetPosition later overwrites it with a
  // field number.
  if (descriptor->markWord) *descriptor->markWord = a;
  slots_[a] = *descriptor;
  // A failed copy still returns Ok, and the slot's BAM offset is left unwritten.
  if (!CopyTable(pages_[a], descriptor->firstPage, descriptor->pageTableLength)) return Status::Ok;
  bam_->Reg(a + 1).Write(descriptor->firstPageOffset & 0xFFFF);
  return Status::Ok;
}

DrvStatus CVipVbiChannel::GetPosition(uint32_t* out) {
  if (status_ != Status::Ok) return Status::NotInitialised;
  if (!out) return Status::BadArgument;
  uint32_t e = 0;
  if (!HardwareSlot(&e)) return Status::NotInitialised;
  const uint32_t base = vip_->Base();
  const uint32_t s = vip_->At(base + 0xFE0).Read();
  // The video path's 0x144 less 0x140 is its line count less one (see its ApplyFormat). The mark
  // of the slot in use gets the VBI field bit, plus one when that difference is 287 and FieldOrder
  // is set, so the mark is 0 to 2.
  const uint32_t window = (vip_->At(base + 0x144).Read() - vip_->At(base + 0x140).Read()) & 0xFFFF;
  // The spare (and a slot never given a buffer) has no mark word.
  if (uint32_t* mark = slots_[e].markWord)
    *mark =
        ((s >> kVbiFieldBit) & 1) + (window == 287 && (format_.flags & DmaFormatFlag::FieldOrder) ? 1 : 0);
  *out = e;
  return Status::Ok;
}

DrvStatus CVipVbiChannel::Start() {
  if (status_ != Status::Ok) return Status::NotInitialised;
  PulseMmu(mmu_, nullptr);
  const uint32_t base = vip_->Base();
  if (rev_ != 0) vip_->At(base + 0xFE4).Write(kInterruptsOn);
  if (WaitMmuReady(mmu_, nullptr, false) != Status::Ok) return Status::NotInitialised;
  // The port's clock line is the video channel's to switch.
  vip_->At(base).Write(vip_->At(base).Read() | kVbiRun);
  return Status::Ok;
}

DrvStatus CVipVbiChannel::Reset() {
  if (status_ != Status::Ok) return Status::NotInitialised;
  const uint32_t base = vip_->Base();
  CMmioRegister& control = vip_->At(base);
  uint32_t v = ReadAnswered(control, kVbiResetReads, 20);
  const bool running = (v & kVbiRunning) != 0;
  if (running) {
    control.Write(v & ~kVbiRunning);
    Wait(25);
  }
  // This mirrors the video Reset with the roles swapped: the port is reset only with the video
  // path idle, and the video path's twenty registers are kept across the reset.
  const bool videoIdle = (v & kVideoRunning) == 0;
  uint32_t kept[20] = {};
  if (videoIdle) {
    for (uint32_t i = 0; i < 20; ++i) kept[i] = vip_->At(base + kVideoPathRegisters[i]).Read();
    control.Write(kPortReset);
    vip_->At(base + 0xFE4).Write(0);
    vip_->At(base + 0xFE8).Write(kAllInterrupts);
  }
  DrvStatus result = Status::Ok;
  if (running && ApplyFormat(&format_) != Status::Ok) result = Status::NotInitialised;
  if (videoIdle)
    for (uint32_t i = 0; i < 20; ++i) vip_->At(base + kVideoPathRegisters[i]).Write(kept[i]);
  return result;
}

DrvStatus CVipVbiChannel::Stop() {
  return StopCommon();
}

void CVipVbiChannel::Halt() {
  if (status_ != Status::Ok) return;
  CMmioRegister& control = vip_->At(vip_->Base());
  // Clears only the VBI running bits; the video half is untouched and only the one BAM is written.
  control.Write(control.Read() & ~kVbiRunning);
  bam_->Reg(0).Write(0x40);
}
