/*
 * Drives each DMA channel with one host event per slot. Update starts or cancels those events as
 * channels start or stop running. OnPeriod fills the slot, advances the BAM, shows the new field
 * in the port's status, raises the channel's MSI vector and schedules the next period. Fill writes
 * numbered test data and FillContent asks the content source; both hand every line to Write, which
 * maps it page by page through page tables that live in simulated RAM. The Channel counters carry
 * field parity, packet and frame positions and the period remainder from one slot to the next.
 */
#include "sim/bridge/dma_engine.h"

#include <algorithm>
#include <cstring>

#include "sim/bridge/dma_sources.h"

namespace sim {
namespace {
// A DMA address selects a 2 MB MMU sub-block by its bits 21 and up and a 4 KB page inside it; at
// most 256 faults are kept, though all of them are counted.
constexpr uint32_t kPage = 4096;
constexpr uint32_t kSubBlockShift = 21;
constexpr size_t kFaultsKept = 256;
}  // namespace

// Channels 1 and 4 keep Kind::None: they never schedule slots, and only their BAM's port-running
// flag follows the video path.
DmaEngine::DmaEngine(ICardHost& host, MsiUnit& msi, BamUnit& bam, MmuUnit& mmu, VipUnit* const (&vip)[2],
                     FgpiUnit* const (&fgpi)[4], AiUnit* const (&ai)[2])
    : host_(host),
      msi_(msi),
      bam_(bam),
      mmu_(mmu),
      vip_{vip[0], vip[1]},
      fgpi_{fgpi[0], fgpi[1], fgpi[2], fgpi[3]},
      ai_{ai[0], ai[1]} {
  channels_[0] = {Kind::Video, 0};
  channels_[2] = {Kind::Vbi, 0};
  channels_[3] = {Kind::Video, 1};
  channels_[5] = {Kind::Vbi, 1};
  for (uint32_t i = 0; i < 4; ++i) channels_[6 + i] = {Kind::Transport, i};
  channels_[10] = {Kind::Audio, 0};
  channels_[11] = {Kind::Audio, 1};
}

// Cancels the pending events, because their callbacks capture this.
DmaEngine::~DmaEngine() {
  for (auto& c : channels_)
    if (c.event) host_.CancelEvent(c.event);
}

bool DmaEngine::PortRuns(uint32_t channel) const {
  if (channel >= kChannels) return false;
  const Channel& c = channels_[channel];
  switch (c.kind) {
    case Kind::Video:
      return vip_[c.port]->VideoRunning();
    case Kind::Vbi:
      return vip_[c.port]->VbiRunning();
    case Kind::Transport:
      return fgpi_[c.port]->Running();
    case Kind::Audio:
      return ai_[c.port]->Running();
    case Kind::None:
      // The BAM and MMU resources of channels 1 and 4 carry the second half
      // of a large frame of the video path before them.
      return (channel == 1 || channel == 4) && vip_[channel / 3]->VideoRunning();
  }
  return false;
}

// Channels 1 and 4 can report a running port through PortRuns, but Running never lets them
// transfer.
bool DmaEngine::Running(uint32_t channel) const {
  if (halted_ || channel >= kChannels || channels_[channel].kind == Kind::None) return false;
  return PortRuns(channel) && bam_.Enabled(channel) && mmu_.Ready(channel);
}

// A channel that is already scheduled keeps its event, so a rate change takes effect only at the
// next period. ShowField runs before the first event so the status shows the field the first slot
// captures.
void DmaEngine::Update() {
  for (uint32_t i = 0; i < kChannels; ++i) {
    Channel& c = channels_[i];
    bam_.SetPortRunning(i, PortRuns(i));
    const bool running = Running(i);
    if (running && c.event == 0) {
      ShowField(i);
      Schedule(i);
    } else if (!running && c.event != 0) {
      host_.CancelEvent(c.event);
      c.event = 0;
    }
  }
}

void DmaEngine::SetHalted(bool halted) {
  halted_ = halted;
  Update();
}

void DmaEngine::SetStalled(uint32_t channel, bool stalled) {
  if (channel < kChannels) channels_[channel].stalled = stalled;
}

// Counting a field without capturing it flips the parity: after slot 0 has taken field 0, the next
// slot takes field 0 of frame 1.
void DmaEngine::FlipFieldPhase(uint32_t videoChannel) {
  if (videoChannel >= kChannels || channels_[videoChannel].kind != Kind::Video) return;
  Channel& c = channels_[videoChannel];
  ++c.fields;  // a field lost: the next slot gets the other one
  vip_[c.port]->RaiseInterrupt(VipUnit::kEventBits);
  ShowField(videoChannel);
}

// Carrying the remainder keeps the sum of the periods exact. For 16 frames at 48000, 16e9 / 48000
// gives 333333 with remainder 16000, then 333333 with remainder 32000, then 333334 with remainder
// 0, so three slots last exactly 1,000,000 ns.
SimTime DmaEngine::Exact(uint64_t units, uint64_t rate, uint64_t& remainder) {
  if (rate == 0) return 0;
  const unsigned __int128 total = (unsigned __int128)units * 1'000'000'000 + remainder;
  remainder = uint64_t(total % rate);
  return SimTime(total / rate);
}

// A rate of 0 gives a period of 0, which the 100 us floor then raises.
SimTime DmaEngine::Period(uint32_t channel) {
  Channel& c = channels_[channel];
  if (content_ != nullptr) {
    SimTime period = 0;
    switch (c.kind) {
      case Kind::Video:
      case Kind::Vbi:
        period = content_->FieldPeriod(c.port, c.fields);
        break;
      case Kind::Transport:
        if (fgpi_[c.port]->VideoMode()) {
          period = content_->FieldPeriod(2 + c.port, c.fields);
        } else {
          FgpiUnit& u = *fgpi_[c.port];
          // Bits a slot = lines x bytes x 8. For example, 4 x 188 x 8 = 6016 bits at 50 Mbit/s
          // takes 120320 ns.
          period = Exact(uint64_t{u.Peek(0x00C)} * u.Peek(0x010) * 8, content_->TransportBitRate(c.port),
                         c.remainder);
        }
        break;
      case Kind::Audio:
        period = Exact(ai_[c.port]->Peek(0x01C), content_->AudioRate(c.port), c.remainder);
        break;
      case Kind::None:
        break;
    }
    return std::max<SimTime>(period, 100'000);
  }
  SimTime period = fieldPeriod_;
  if (c.kind == Kind::Transport && !fgpi_[c.port]->VideoMode()) {
    FgpiUnit& u = *fgpi_[c.port];
    const uint64_t bits = uint64_t{u.Peek(0x00C)} * u.Peek(0x010) * 8;
    // Without a content source the division truncates and no remainder is carried: 16 frames at 48
    // kHz take 333333 ns each slot.
    period = transportBitRate_ ? bits * 1'000'000'000 / transportBitRate_ : 0;
  } else if (c.kind == Kind::Audio) {
    const uint64_t frames = ai_[c.port]->Peek(0x01C);
    period = audioRate_ ? frames * 1'000'000'000 / audioRate_ : 0;
  }
  return std::max<SimTime>(period, 100'000);  // a slot takes at least 100 us
}

// The event id is stored so that Update and the destructor can cancel it.
void DmaEngine::Schedule(uint32_t channel) {
  channels_[channel].event = host_.ScheduleAfter(Period(channel), [this, channel] { OnPeriod(channel); });
}

// Clears the event id first because the firing event is spent. A channel that has stopped is
// therefore left unscheduled, and Update can start it again later.
void DmaEngine::OnPeriod(uint32_t channel) {
  Channel& c = channels_[channel];
  c.event = 0;
  if (!Running(channel)) return;
  // A stalled channel still reschedules, so it resumes on time once the stall is lifted.
  if (!c.stalled) {
    // Fill writes into the BAM's current slot, so the BAM must advance only after it; ShowField
    // then reads the incremented field count.
    Fill(channel);
    bam_.Advance(channel);
    ++c.filled;
    ShowField(channel);
    msi_.Raise(channel);
  }
  Schedule(channel);
}

// The port's status shows the field the slot now under way captures.
void DmaEngine::ShowField(uint32_t channel) {
  const Channel& c = channels_[channel];
  // An even field count is the first field of a frame and an odd one the second; frame = fields >>
  // 1.
  const bool first = (c.fields & 1) == 0;
  switch (c.kind) {
    case Kind::Video:
      vip_[c.port]->SetLiveStatus(VipUnit::kVideoFirstField, first);
      break;
    case Kind::Vbi:
      vip_[c.port]->SetLiveStatus(VipUnit::kVbiFirstField, first);
      break;
    case Kind::Transport:
      fgpi_[c.port]->SetLiveStatus(
          fgpi_[c.port]->VideoMode() ? (first ? FgpiUnit::kFirstField : FgpiUnit::kSecondField) : 0);
      break;
    default:
      break;
  }
}

void DmaEngine::Fill(uint32_t channel) {
  if (content_ != nullptr) return FillContent(channel);
  Channel& c = channels_[channel];
  switch (c.kind) {
    case Kind::Video: {
      VipUnit& u = *vip_[c.port];
      const uint32_t field = c.fields & 1, frame = uint32_t(c.fields >> 1);
      // Register 0x304 holds the line count in its low 16 bits and pixels per line in its high 16,
      // at two bytes a pixel: (8 << 16) | 3 gives 3 lines of 16 bytes.
      const uint32_t lines = u.Peek(0x304) & 0xFFFF, bytes = (u.Peek(0x304) >> 16) * 2;
      const uint32_t base = u.Peek(field == 0 ? 0x340 : 0x354), stride = u.Peek(0x344);
      line_.resize(bytes);
      for (uint32_t l = 0; l < lines; ++l) {
        DmaSources::Line(line_.data(), bytes, frame, field, l);
        // The 64-bit product keeps l x stride from overflowing 32 bits.
        Write(channel, uint64_t{base} + uint64_t{l} * stride, line_.data(), bytes);
      }
      ++c.fields;
      break;
    }
    case Kind::Vbi: {
      VipUnit& u = *vip_[c.port];
      const uint32_t field = c.fields & 1, frame = uint32_t(c.fields >> 1);
      const uint32_t first = u.Peek(0x180), last = u.Peek(0x184) & 0xFFFF;
      // Lines first through last are captured inclusively, and last < first captures none: first 6
      // and last 22 give 17 lines.
      const uint32_t lines = last + 1 > first ? last + 1 - first : 0;
      const uint32_t bytes = ((u.Peek(0x184) >> 16) + 1) * 2;
      const uint32_t base = u.Peek(0x390), stride = u.Peek(0x394);
      line_.resize(bytes);
      for (uint32_t l = 0; l < lines; ++l) {
        DmaSources::Line(line_.data(), bytes, frame, field, l);
        Write(channel, uint64_t{base} + uint64_t{l} * stride, line_.data(), bytes);
      }
      ++c.fields;
      break;
    }
    case Kind::Transport: {
      FgpiUnit& u = *fgpi_[c.port];
      const uint32_t lines = u.Peek(0x00C), bytes = u.Peek(0x010), stride = u.Peek(0x014);
      if (u.VideoMode()) {
        const uint32_t field = c.fields & 1, frame = uint32_t(c.fields >> 1);
        const uint32_t base = u.Peek(field == 0 ? 0x004 : 0x008);
        line_.resize(bytes);
        for (uint32_t l = 0; l < lines; ++l) {
          DmaSources::Line(line_.data(), bytes, frame, field, l);
          Write(channel, uint64_t{base} + uint64_t{l} * stride, line_.data(), bytes);
        }
        ++c.fields;
        break;
      }
      // Packets back to back, cut into lines of the port's width.
      const uint32_t base = u.Peek(0x004);
      line_.resize(bytes);
      // The packet buffer starts empty on every slot, so each slot begins with a fresh packet
      // whose number continues from c.packets. Four 188-byte lines therefore hold packets n to n +
      // 3, one to a line.
      uint8_t packet[DmaSources::kPacketSize];
      uint32_t used = DmaSources::kPacketSize;
      for (uint32_t l = 0; l < lines; ++l) {
        for (uint32_t i = 0; i < bytes; ++i) {
          if (used == DmaSources::kPacketSize) {
            DmaSources::Packet(packet, c.packets++);
            used = 0;
          }
          line_[i] = packet[used++];
        }
        Write(channel, uint64_t{base} + uint64_t{l} * stride, line_.data(), bytes);
      }
      // A packet cut at the slot's end is not continued in the next slot.
      break;
    }
    case Kind::Audio: {
      AiUnit& u = *ai_[c.port];
      // At most one MMU sub-block (2 MB) a slot.
      const uint32_t bytes = uint32_t(std::min<uint64_t>(uint64_t{u.Peek(0x01C)} * 4, 2u << 20));
      line_.resize(bytes);
      DmaSources::Audio(line_.data(), bytes / 4, c.frames);
      c.frames += bytes / 4;
      Write(channel, u.Peek(0x014), line_.data(), bytes);
      break;
    }
    case Kind::None:
      break;
  }
}

// Fills the slot in the same layouts as Fill, but the data comes from content_ and the packet and
// frame positions are kept in the Channel.
void DmaEngine::FillContent(uint32_t channel) {
  Channel& c = channels_[channel];
  switch (c.kind) {
    case Kind::Video: {
      VipUnit& u = *vip_[c.port];
      const uint32_t field = c.fields & 1;
      const uint32_t lines = u.Peek(0x304) & 0xFFFF, bytes = (u.Peek(0x304) >> 16) * 2;
      const uint32_t base = u.Peek(field == 0 ? 0x340 : 0x354), stride = u.Peek(0x344);
      line_.resize(bytes);
      // BeginField is called once, before the field's first line.
      content_->BeginField(c.port, c.fields);
      for (uint32_t l = 0; l < lines; ++l) {
        content_->VideoLine(c.port, c.fields, l, lines, line_.data(), bytes);
        Write(channel, uint64_t{base} + uint64_t{l} * stride, line_.data(), bytes);
      }
      ++c.fields;
      break;
    }
    case Kind::Vbi: {
      VipUnit& u = *vip_[c.port];
      const uint32_t first = u.Peek(0x180), last = u.Peek(0x184) & 0xFFFF;
      const uint32_t lines = last + 1 > first ? last + 1 - first : 0;
      const uint32_t bytes = ((u.Peek(0x184) >> 16) + 1) * 2;
      const uint32_t base = u.Peek(0x390), stride = u.Peek(0x394);
      line_.resize(bytes);
      for (uint32_t l = 0; l < lines; ++l) {
        content_->VbiLine(c.port, c.fields, l, line_.data(), bytes);
        Write(channel, uint64_t{base} + uint64_t{l} * stride, line_.data(), bytes);
      }
      ++c.fields;
      break;
    }
    case Kind::Transport: {
      FgpiUnit& u = *fgpi_[c.port];
      const uint32_t lines = u.Peek(0x00C), bytes = u.Peek(0x010), stride = u.Peek(0x014);
      line_.resize(bytes);
      if (u.VideoMode()) {
        const uint32_t base = u.Peek((c.fields & 1) == 0 ? 0x004 : 0x008);
        // Transport ports in video mode are numbered 2 to 5 for the content source, the same
        // numbering that Period passes to FieldPeriod.
        content_->BeginField(2 + c.port, c.fields);
        for (uint32_t l = 0; l < lines; ++l) {
          content_->VideoLine(2 + c.port, c.fields, l, lines, line_.data(), bytes);
          Write(channel, uint64_t{base} + uint64_t{l} * stride, line_.data(), bytes);
        }
        ++c.fields;
        break;
      }
      const uint32_t base = u.Peek(0x004);
      for (uint32_t l = 0; l < lines; ++l) {
        for (uint32_t i = 0; i < bytes; ++i) {
          // packetUsed starts at 188, so the first byte fetches a packet. A packet that runs past
          // the slot's last line is finished in the next slot.
          if (c.packetUsed == DmaSources::kPacketSize) {
            content_->TransportPacket(c.port, c.packet);
            c.packetUsed = 0;
          }
          line_[i] = c.packet[c.packetUsed++];
        }
        Write(channel, uint64_t{base} + uint64_t{l} * stride, line_.data(), bytes);
      }
      break;
    }
    case Kind::Audio: {
      AiUnit& u = *ai_[c.port];
      // The length word counts stereo frames; at most one MMU sub-block a
      // slot.
      const uint32_t bytes = uint32_t(std::min<uint64_t>(uint64_t{u.Peek(0x01C)} * 4, 2u << 20));
      line_.resize(bytes);
      // contentFrames is 64 bits wide, so the source position keeps counting after c.frames would
      // wrap.
      content_->AudioFrames(c.port, c.contentFrames, bytes / 4, line_.data());
      c.contentFrames += bytes / 4;
      c.frames += bytes / 4;
      Write(channel, u.Peek(0x014), line_.data(), bytes);
      break;
    }
    case Kind::None:
      break;
  }
}

// The BAM slot supplies both the byte offset, which is added once, and the page table used for
// each sub-block.
void DmaEngine::Write(uint32_t channel, uint64_t address, const uint8_t* data, uint32_t length) {
  const uint32_t slot = bam_.Slot(channel);
  uint64_t a = address + bam_.Offset(channel, slot);
  while (length != 0) {
    const uint32_t inPage = uint32_t(a & (kPage - 1));
    // A chunk never crosses a 4 KB page, so each page-table entry and each ResolveMemory call
    // covers one page. For example, 0x1FF000 + 4096 starts sub-block 1 at entry 0.
    const uint32_t chunk = std::min(length, kPage - inPage);
    const uint64_t subBlock = a >> kSubBlockShift;
    const uint64_t entry = (a & ((1u << kSubBlockShift) - 1)) / kPage;
    // Sub-blocks beyond the MMU's count, and a table address of 0, resolve to nothing.
    const uint64_t table = subBlock < MmuUnit::kSubBlocks ? mmu_.TableAddress(uint32_t(subBlock), slot) : 0;
    const auto* pte =
        table ? static_cast<const uint32_t*>(host_.ResolveMemory(table + entry * 8, 8)) : nullptr;
    void* target = nullptr;
    if (pte) {
      // An entry is 8 bytes, low word first; its low 12 bits are cleared and the offset within the
      // page is added back.
      const uint64_t page = ((uint64_t{pte[1]} << 32) | pte[0]) & ~uint64_t{kPage - 1};
      target = host_.ResolveMemory(page + inPage, chunk);
    }
    // A chunk that does not resolve is recorded at its DMA address and skipped, and the rest of
    // the line is still written.
    if (target)
      std::memcpy(target, data, chunk);
    else
      RecordFault(channel, a, chunk);
    a += chunk;
    data += chunk;
    length -= chunk;
  }
}

void DmaEngine::RecordFault(uint32_t channel, uint64_t address, uint32_t length) {
  ++faultCount_;
  if (faults_.size() < kFaultsKept) faults_.push_back({channel, address, length});
}

}  // namespace sim
