// The transport-stream ports (channels 6 to 9) and the audio inputs
// (channels 10 and 11).
#include <initializer_list>

#include "driver/bridge/bridge_device.h"
#include "driver/bridge/dma_channel.h"
#include "driver/bridge/dma_page_pool.h"

namespace {
// Transport-stream port control (FGPI 0x000): the mode in the low bits, run 0x3000.
constexpr uint32_t kFgpiRun = 0x3000;
// Mode values for control word 0x000, written by ApplyFormat. Start ORs kFgpiRun into whatever
// mode is there, and Reset clears only kFgpiRun, so the mode set by the last format survives a
// stop.
constexpr uint32_t kFgpiModeTransport = 128;
constexpr uint32_t kFgpiModeTransport2 = 136;
constexpr uint32_t kFgpiModeVideo = 64;
constexpr uint32_t kFgpiInterruptsOn = 0x7F;
// 0x37F is kFgpiInterruptsOn (0x7F) plus kFgpiEventBits (0x300). Reset writes it to 0xFE8, so the
// event bits are cleared along with the rest.
constexpr uint32_t kFgpiAllInterrupts = 0x37F;
// Port status (FGPI 0xFE0).
constexpr uint32_t kFgpiEventBits = 0x300;
// GetPosition reads these two status bits and acts on them only when exactly one of them is set.
constexpr uint32_t kFgpiFieldA = 1u << 10;
constexpr uint32_t kFgpiFieldB = 1u << 11;
// Used twice: as the video line stride (doubled to 3072 when both fields share one buffer), and as
// the offset of the second field base in 0x004/0x008.
constexpr uint32_t kVideoLineBytes = 1536;
// Audio input control (AI 0x004).
constexpr uint32_t kAiRun = 0x40000000;
// Clears both kAiRun (0x40000000) and kAiRevisionBits (0xF0): ~0x40000000 & ~0xF0 = 0xBFFFFF0F.
// Reset therefore undoes both bits Start sets.
constexpr uint32_t kAiStopMask = 0xBFFFFF0F;
constexpr uint32_t kAiRevisionBits = 0xF0;

// An all-zero format, as stored when a channel has none, fails this check, so it can never be
// applied.
bool FormatWordsPresent(const DmaChannelFormat* f) {
  return f->words[0] != 0 && f->words[1] != 0 && f->words[2] != 0 && f->words[3] != 0;
}
}  // namespace

// =========================================================================================
// CFgpiChannel
// =========================================================================================

CFgpiChannel::CFgpiChannel(CMmuBlock* mmu, CBamChannelBlock* bam, CFgpiBlock* fgpi, uint32_t channel,
                           uint32_t vector, CGregBlock* greg, CBridgeClock* clock, COsServices* services,
                           CBridgeDevice* bridge)
    : CDmaChannel(mmu, bam, channel, vector, greg, clock, services, bridge, 7 + (channel - 6), 10, kBlank),
      fgpi_(fgpi) {
  // With status_ left at BadArgument, every method that checks status_ later returns
  // NotInitialised.
  if (!fgpi_) {
    status_ = Status::BadArgument;
    return;
  }
  // FinishConstruction runs only after Acquire succeeds.
  if (!Acquire(true)) return;
  FinishConstruction();
}

// Rebuilds the spare descriptor from scratch each time, pointing at the spare table with the full
// table length. SetBuffer later patches only its firstPageOffset.
DrvStatus CFgpiChannel::SetUpPageTables(bool programMmu) {
  ForgetSlots();
  bool ok = true;
  // FillBlank is called before the && so every table, spare included, is blanked even after an
  // earlier one fails.
  for (uint32_t i = 0; i <= kSpareTable; ++i) ok = FillBlank(pages_[i]) && ok;
  spare_ = {};
  spare_.firstPage = pages_[kSpareTable];
  spare_.pageTableLength = kTableBytes;
  spare_.state = DmaBufferState::Spare;
  // MMU programming is bracketed by clearing and then restoring the bridge's PCI control bits.
  if (programMmu) {
    bridge_->SetPciControlBits(false);
    ProgramMmu(mmu_, pages_);
    bridge_->SetPciControlBits(true);
  }
  return ok ? Status::Ok : Status::NotInitialised;
}

DrvStatus CFgpiChannel::GetStreamTypes(uint32_t* types) {
  if (status_ != Status::Ok) return Status::NotInitialised;
  if (!types) return Status::BadArgument;
  *types = DmaStreamType::TransportStream | DmaStreamType::TransportStream2 |
           (rev_ != 0 ? DmaStreamType::Video : 0);
  return Status::Ok;
}

DrvStatus CFgpiChannel::GetBufferLayout(uint32_t streamType, uint32_t flags, DmaBufferLayout* out) {
  if (status_ != Status::Ok) return Status::NotInitialised;
  if (!out) return Status::BadArgument;
  // vector is written even when the stream type is then rejected.
  out->vector = vector_;
  switch (streamType) {
    case DmaStreamType::TransportStream:
    case DmaStreamType::TransportStream2:
      out->slots = kSlots;
      return Status::Ok;
    case DmaStreamType::Video:
      if (rev_ == 0) return Status::BadArgument;
      // The low three flag bits are OddField, EvenField and TwoSlots. Values 5 to 7 mean TwoSlots
      // plus at least one field, which gives four buffers of two hardware slots each (slots 0-7).
      // For example, flags 3 gives 0 slots and NotSupported.
      out->slots = (flags & 7) >= 5 ? 4 : 0;
      return out->slots != 0 ? Status::Ok : Status::NotSupported;
    default:
      return Status::BadArgument;
  }
}

DrvStatus CFgpiChannel::SetFormat(const DmaChannelFormat* format) {
  if (status_ != Status::Ok) return Status::NotInitialised;
  if (!format || !FormatWordsPresent(format)) return Status::BadArgument;
  switch (format->streamType) {
    case DmaStreamType::TransportStream:
    case DmaStreamType::TransportStream2:
      break;
    case DmaStreamType::Video:
      if (rev_ == 0 || (format->flags & 7) < 5) return Status::NotSupported;
      break;
    default:
      return Status::NotSupported;
  }
  // The divider raise and the write to 0xFF4 happen only when no format is stored yet; later
  // format changes skip them.
  if (!HasFormat()) {
    RaiseDivider();
    Wait(1);
    fgpi_->At(fgpi_->Base() + 0xFF4).Write(0);
    Wait(1);
  }
  format_ = *format;
  // Any ApplyFormat failure is reported as NotInitialised.
  return ApplyFormat(&format_) == Status::Ok ? Status::Ok : Status::NotInitialised;
}

DrvStatus CFgpiChannel::ApplyFormat(const DmaChannelFormat* format) {
  if (status_ != Status::Ok) return Status::NotInitialised;
  if (!format) return Status::BadArgument;
  format_ = *format;
  const uint32_t* w = format_.words;
  const uint32_t base = fgpi_->Base();
  auto fgpi = [&](uint32_t offset) -> CMmioRegister& { return fgpi_->At(base + offset); };
  // Resets the port before reprogramming. This is the reset the note below relies on to have
  // stopped the BAM channel.
  fgpi(0xFF0).Write(1);
  // Bytes per line or per unit: for example, 16 bits per pixel x 720 pixels / 8 = 1440.
  fgpi(0x010).Write(w[0] * w[1] / 8);
  fgpi(0x014).Write(w[3]);
  if (format_.streamType == DmaStreamType::Video) {
    // With both fields in one buffer, the stride doubles and lines per field halve. For example,
    // w[2]=480 gives 240 in 0x00C and (w[1]<<16)|242 in 0x02C.
    const bool bothFields = (format_.flags & 3) == 3;
    fgpi(0x000).Write(kFgpiModeVideo);
    fgpi(0x028).Write(2);
    fgpi(0x014).Write(bothFields ? 2 * kVideoLineBytes : kVideoLineBytes);
    fgpi(0x00C).Write(bothFields ? w[2] / 2 : w[2]);
    fgpi(0x02C).Write((w[1] << 16) | (bothFields ? w[2] / 2 + 2 : w[2] + 2));
  } else {
    fgpi(0x000).Write(format_.streamType == DmaStreamType::TransportStream ? kFgpiModeTransport
                                                                           : kFgpiModeTransport2);
    fgpi(0x00C).Write(w[2]);
  }
  // Both field bases start at channel_<<21 (0xC00000 for channel 6). FieldOrder picks which of
  // 0x004/0x008 also gets the 1536-byte offset. GetPosition may swap them later, and rerunning
  // this restores the unswapped order.
  const bool fieldOrder = (format_.flags & DmaFormatFlag::FieldOrder) != 0;
  fgpi(0x004).Write((channel_ << 21) | (fieldOrder ? kVideoLineBytes : 0));
  fgpi(0x008).Write((channel_ << 21) | (fieldOrder ? 0 : kVideoLineBytes));
  // The port reset above stopped the port, and with it its BAM channel: no
  // stop request is needed before the idle wait.
  return EnableBam(bam_) == Status::Ok ? Status::Ok : Status::NotInitialised;
}

// Leaves alone the slot the hardware is filling now. A failed table copy also skips the offset
// write. Both cases still return Ok.
DrvStatus CFgpiChannel::WriteSlot(uint32_t hardwareSlot, const DmaBufferDescriptor& source,
                                  uint32_t position) {
  if (hardwareSlot == position) return Status::Ok;
  if (!CopyTable(pages_[hardwareSlot], source.firstPage, source.pageTableLength)) return Status::Ok;
  bam_->Reg(hardwareSlot + 1).Write(source.firstPageOffset & 0xFFFF);
  return Status::Ok;
}

DrvStatus CFgpiChannel::SetBuffer(uint32_t a, const DmaBufferDescriptor* descriptor) {
  if (status_ != Status::Ok) return Status::NotInitialised;
  const bool two = TwoSlots();
  if ((two ? a >= 4 : a >= kSlots) || !descriptor || !descriptor->firstPage ||
      descriptor->pageTableLength > kTableBytes)
    return Status::BadArgument;
  // kSlots matches no slot, so when clockFlag_ is set no slot is skipped.
  uint32_t position = kSlots;
  if (!clockFlag_ && !HardwareSlot(&position)) return Status::BadArgument;
  // The descriptor is recorded before any slot is programmed, even if the copies later fail.
  slots_[a] = *descriptor;
  if (!two) {
    if (a != position) CopyTable(pages_[a], descriptor->firstPage, descriptor->pageTableLength);
    bam_->Reg(a + 1).Write(descriptor->firstPageOffset & 0xFFFF);
    return Status::Ok;
  }
  // Slot pair for buffer a. With phase 0 and a=3 the pair is 6,7 and the first field is 6. With
  // phase 1 it is 7 and (8&7)=0, and the first field is 0, so the last pair wraps.
  const uint32_t d = phase_ == 0 ? 2 * a : 2 * a + 1;
  const uint32_t e = phase_ == 0 ? 2 * a + 1 : (2 * a + 2) & 7;
  const uint32_t firstField = phase_ == 0 ? d : e;
  // An unwanted field is pointed at the spare table, using the same start offset as the buffer.
  spare_.firstPageOffset = descriptor->firstPageOffset;
  const bool wantFirst = (format_.flags & DmaFormatFlag::OddField) != 0;
  const bool wantSecond = (format_.flags & DmaFormatFlag::EvenField) != 0;
  for (uint32_t k : {d, e}) {
    const bool wanted = k == firstField ? wantFirst : wantSecond;
    WriteSlot(k, wanted ? *descriptor : spare_, position);
  }
  return Status::Ok;
}

DrvStatus CFgpiChannel::GetPosition(uint32_t* out) {
  if (status_ != Status::Ok) return Status::NotInitialised;
  if (!out) return Status::BadArgument;
  const uint32_t base = fgpi_->Base();
  const uint32_t r = bam_->Reg(0).Read();
  const uint32_t s = fgpi_->At(base + 0xFE0).Read();
  if (rev_ == 0) {
    // On revision 0 each poll rewrites the interrupt enables and ORs 7 into BAM register 0. This
    // happens before the all-ones check.
    fgpi_->At(base + 0xFE8).Write(kFgpiInterruptsOn);
    bam_->Reg(0).Write(r | 7);
  }
  if (r == 0xFFFFFFFF) return Status::NotInitialised;  // the card is gone
  // Bits 3-5 of BAM register 0 give the hardware slot, 0-7.
  const uint32_t e = (r >> 3) & 7;
  if (!TwoSlots()) {
    *out = e;
    return Status::Ok;
  }
  *out = phase_ == 0 ? e >> 1 : ((e + 7) & 7) >> 1;
  // Pending event bits are acknowledged by writing them back to 0xFE8.
  if (s & kFgpiEventBits) fgpi_->At(base + 0xFE8).Write(s & kFgpiEventBits);
  const bool fieldA = (s & kFgpiFieldA) != 0, fieldB = (s & kFgpiFieldB) != 0;
  if (fieldA != fieldB) {
    // The phase is the current field XORed with the parity of the hardware slot.
    const uint8_t q = static_cast<uint8_t>((fieldA ? 1u : 0u) ^ (e & 1));
    if (q != phase_) {
      // The fields swapped places: the slot pairs move by one and the two
      // field bases change places.
      phase_ = q;
      uint32_t first = fgpi_->At(base + 0x004).Read(), second = fgpi_->At(base + 0x008).Read();
      fgpi_->At(base + 0x004).Write(second);
      fgpi_->At(base + 0x008).Write(first);
    }
  }
  return Status::Ok;
}

DrvStatus CFgpiChannel::Start() {
  if (status_ != Status::Ok) return Status::NotInitialised;
  // The port interrupts are enabled before the MMU wait. The GREG port bits and the run bit are
  // written only after the wait succeeds, with the port bits set just before the run bit.
  PulseMmu(mmu_, nullptr);
  const uint32_t base = fgpi_->Base();
  uint32_t bits = 0, value = 0;
  if (rev_ != 0) {
    if (format_.streamType == DmaStreamType::Video) {
      value = greg_->At(0x12014).Read();
      bits = PortBits();
    }
    fgpi_->At(base + 0xFE4).Write(kFgpiInterruptsOn);
  }
  if (WaitMmuReady(mmu_, nullptr, false) != Status::Ok) return Status::NotInitialised;
  uint32_t v = fgpi_->At(base).Read() | kFgpiRun;
  ReleaseClockForStart();
  if (bits) greg_->At(0x12014).Write(value | bits);
  fgpi_->At(base).Write(v);
  return Status::Ok;
}

DrvStatus CFgpiChannel::Reset() {
  if (status_ != Status::Ok) return Status::NotInitialised;
  // The clock is taken, and phase_ cleared, even when the port is not running and nothing else is
  // touched.
  TakeClockForReset();
  const uint32_t base = fgpi_->Base();
  uint32_t v = fgpi_->At(base).Read();
  uint32_t bits = 0, value = 0;
  if (rev_ != 0 && format_.streamType == DmaStreamType::Video) {
    value = greg_->At(0x12014).Read();
    bits = PortBits();
  }
  phase_ = 0;
  if (!(v & kFgpiRun)) return Status::Ok;
  fgpi_->At(base).Write(v & ~kFgpiRun);
  Wait(25);
  // Interrupts are disabled and all pending ones cleared before the format is reapplied, which
  // also undoes any field-base swap.
  fgpi_->At(base + 0xFE4).Write(0);
  fgpi_->At(base + 0xFE8).Write(kFgpiAllInterrupts);
  if (bits) greg_->At(0x12014).Write(value & ~bits);
  return ApplyFormat(&format_) == Status::Ok ? Status::Ok : Status::NotInitialised;
}

DrvStatus CFgpiChannel::Stop() {
  return StopCommon();
}

void CFgpiChannel::Halt() {
  if (status_ != Status::Ok) return;
  CMmioRegister& control = fgpi_->At(fgpi_->Base());
  control.Write(control.Read() & ~kFgpiRun);
  // The same BAM write the audio ApplyFormat makes. Unlike Reset, there is no wait and no reapply.
  bam_->Reg(0).Write(0x40);
}

// =========================================================================================
// CAudioInChannel
// =========================================================================================

CAudioInChannel::CAudioInChannel(CMmuBlock* mmu, CBamChannelBlock* bam, CAiBlock* ai, uint32_t channel,
                                 uint32_t vector, CBridgeClock* clock, COsServices* services,
                                 CBridgeDevice* bridge)
    : CDmaChannel(mmu, bam, channel, vector, nullptr, clock, services, bridge, channel == 10 ? 11 : 12, 9,
                  kBlank),
      ai_(ai) {
  if (!ai_) {
    status_ = Status::BadArgument;
    return;
  }
  if (!Acquire(false)) return;
  FinishConstruction();
}

DrvStatus CAudioInChannel::SetUpPageTables(bool programMmu) {
  ForgetSlots();
  bool ok = true;
  // Audio has no spare table, so only the kSlots tables are blanked.
  for (uint32_t k = 0; k < kSlots; ++k) ok = FillBlank(pages_[k]) && ok;
  if (programMmu) {
    bridge_->SetPciControlBits(false);
    ProgramMmu(mmu_, pages_);
    bridge_->SetPciControlBits(true);
  }
  return ok ? Status::Ok : Status::NotInitialised;
}

DrvStatus CAudioInChannel::GetStreamTypes(uint32_t* types) {
  if (status_ != Status::Ok) return Status::NotInitialised;
  if (!types) return Status::BadArgument;
  *types = DmaStreamType::Audio;
  return Status::Ok;
}

// flags is ignored: audio always uses all kSlots slots.
DrvStatus CAudioInChannel::GetBufferLayout(uint32_t streamType, uint32_t, DmaBufferLayout* out) {
  if (status_ != Status::Ok) return Status::NotInitialised;
  if (!out || streamType != DmaStreamType::Audio) return Status::BadArgument;
  *out = {kSlots, vector_};
  return Status::Ok;
}

DrvStatus CAudioInChannel::SetFormat(const DmaChannelFormat* format) {
  if (status_ != Status::Ok) return Status::NotInitialised;
  if (!format || !FormatWordsPresent(format) || format->streamType != DmaStreamType::Audio)
    return Status::BadArgument;
  // Unlike the transport ports, every audio format change raises the divider.
  RaiseDivider();
  Wait(1);
  format_ = *format;
  Wait(1);
  return ApplyFormat(&format_) == Status::Ok ? Status::Ok : Status::NotInitialised;
}

DrvStatus CAudioInChannel::ApplyFormat(const DmaChannelFormat* format) {
  if (status_ != Status::Ok) return Status::NotInitialised;
  if (!format) return Status::BadArgument;
  format_ = *format;
  const uint32_t base = ai_->Base();
  auto ai = [&](uint32_t offset) -> CMmioRegister& { return ai_->At(base + offset); };
  // The control word is set to 0x80000000 before BAM register 0 and the length and 0x008 words are
  // cleared, then set to 0x30000000. Only revision 0 writes the length word here; later revisions
  // write it in Start.
  ai(0x004).Write(0x80000000);
  bam_->Reg(0).Write(0x40);
  ai(0x01C).Write(0);
  ai(0x008).Write(0);
  ai(0x004).Write(0x30000000);
  ai(0x00C).Write(512);
  if (rev_ == 0) ai(0x01C).Write(format_.words[2]);
  ai(0x014).Write(channel_ << 21);
  ai(0x018).Write(channel_ << 21);
  return EnableBam(bam_) == Status::Ok ? Status::Ok : Status::NotInitialised;
}

DrvStatus CAudioInChannel::SetBuffer(uint32_t a, const DmaBufferDescriptor* descriptor) {
  if (status_ != Status::Ok) return Status::NotInitialised;
  // Unlike CFgpiChannel::SetBuffer, the slot the hardware is filling is not skipped.
  if (a >= kSlots || !descriptor || !descriptor->firstPage || descriptor->pageTableLength > kTableBytes)
    return Status::BadArgument;
  slots_[a] = *descriptor;
  // A failed copy leaves the slot's old offset and returns Ok.
  if (!CopyTable(pages_[a], descriptor->firstPage, descriptor->pageTableLength)) return Status::Ok;
  bam_->Reg(a + 1).Write(descriptor->firstPageOffset & 0xFFFF);
  return Status::Ok;
}

DrvStatus CAudioInChannel::GetPosition(uint32_t* out) {
  if (status_ != Status::Ok) return Status::NotInitialised;
  if (!out) return Status::BadArgument;
  uint32_t e = 0;
  // On failure, nothing is written to *out.
  if (!HardwareSlot(&e)) return Status::NotInitialised;
  if (rev_ == 0) ai_->At(ai_->Base() + 0x020).Write(15);
  *out = e;
  return Status::Ok;
}

DrvStatus CAudioInChannel::Start() {
  if (status_ != Status::Ok) return Status::NotInitialised;
  PulseMmu(mmu_, nullptr);
  // Passes true where the transport ports pass false.
  if (WaitMmuReady(mmu_, nullptr, true) != Status::Ok) return Status::NotInitialised;
  const uint32_t base = ai_->Base();
  uint32_t v = ai_->At(base + 0x004).Read() | (rev_ != 0 ? kAiRevisionBits : 0);
  ai_->At(base + 0x004).Write(v);
  // 0x020 gets 15 before the run bit is set.
  ai_->At(base + 0x020).Write(15);
  ai_->At(base + 0x004).Write(v | kAiRun);
  if (rev_ != 0) {
    // On later revisions, the length word is written only after the input is running and a 10-unit
    // stall.
    delay_->Stall(10);
    // The input's length word, the format word the table gives for 0x01C
    // (revision 0 wrote it with the format).
    ai_->At(base + 0x01C).Write(format_.words[2]);
  }
  return Status::Ok;
}

DrvStatus CAudioInChannel::Reset() {
  if (status_ != Status::Ok) return Status::NotInitialised;
  const uint32_t base = ai_->Base();
  DrvStatus result = Status::Ok;
  uint32_t v = ai_->At(base + 0x004).Read();
  if (v & kAiRun) {
    // Later revisions clear the length word before the run and revision bits are dropped. This
    // mirrors the order in Start.
    if (rev_ != 0) ai_->At(base + 0x01C).Write(0);
    ai_->At(base + 0x004).Write(v & kAiStopMask);
    Wait(25);
    if (ApplyFormat(&format_) != Status::Ok) result = Status::NotInitialised;
  }
  // Written whether or not the input was running. Unlike the transport Reset, no clock is taken
  // here.
  ai_->At(base + 0x020).Write(15);
  return result;
}

DrvStatus CAudioInChannel::Stop() {
  return StopCommon();
}

void CAudioInChannel::Halt() {
  if (status_ != Status::Ok) return;
  CMmioRegister& control = ai_->At(ai_->Base() + 0x004);
  control.Write(control.Read() & ~kAiRun);
  bam_->Reg(0).Write(0x40);
}
