/*
 * Register behaviour of the DMA-side units. BAM channels have enable and stop controls and a slot
 * counter. MMU sub-blocks copy their page-table addresses on a rising load bit. The port units'
 * status reads combine latched and live bits. The engine drives what the registers show through
 * Advance, SetPortRunning and SetLiveStatus, and reads results through Slot, Offset, TableAddress
 * and the Running checks. Fault knobs alter what status reads. Register reads and writes return
 * false for offsets a unit does not handle.
 */
#include "sim/bridge/dma_units.h"

namespace sim {

// --- BamUnit -------------------------------------------------------------------------------

BamUnit::BamUnit() : Unit("BAM", 0x8000, 0x0440) {}

void BamUnit::Advance(uint32_t channel) {
  // Slot 7 wraps to 0.
  if (channel < kChannels) channels_[channel].slot = (channels_[channel].slot + 1) % kSlots;
}

void BamUnit::SetPortRunning(uint32_t channel, bool running) {
  if (channel >= kChannels) return;
  Channel& c = channels_[channel];
  // Only a running-to-stopped edge resets the slot; the enable stays as it was.
  if (c.portRunning && !running && !c.neverStops) c.slot = 0;
  c.portRunning = running;
}

void BamUnit::SetNeverStops(uint32_t channel, bool on) {
  if (channel < kChannels) channels_[channel].neverStops = on;
}

void BamUnit::SetAllOnes(uint32_t channel, bool on) {
  if (channel < kChannels) channels_[channel].allOnes = on;
}

// The neverStops and allOnes knobs survive reset.
void BamUnit::PowerOnReset() {
  Unit::PowerOnReset();
  for (auto& c : channels_) {
    c.enabled = false;
    c.portRunning = false;
    c.slot = 0;
    for (auto& o : c.offsets) o = 0;
  }
}

bool BamUnit::ReadRegister(uint32_t offset, uint32_t* value) {
  // Offsets at or beyond 12 x 36 = 432, or not word-aligned, are rejected.
  if (offset >= kChannels * kChannelStride || offset % 4 != 0) return false;
  const Channel& c = channels_[offset / kChannelStride];
  // Index 0 is the control word and indices 1-8 are the slot offsets. Example: offset 40 is
  // channel 1, index 1, so offsets[0].
  const uint32_t index = (offset % kChannelStride) / 4;
  // Example: a busy channel on slot 5 reads 7 | (5 << 3) = 47. allOnes overrides everything.
  const bool busy = c.enabled && (c.portRunning || c.neverStops);
  if (index == 0)
    *value = c.allOnes ? 0xFFFFFFFF : busy ? kEnableBits | (c.slot << 3) : 0;
  else
    *value = c.offsets[index - 1];
  return true;
}

bool BamUnit::WriteRegister(uint32_t offset, uint32_t value) {
  if (offset >= kChannels * kChannelStride || offset % 4 != 0) return false;
  Channel& c = channels_[offset / kChannelStride];
  const uint32_t index = (offset % kChannelStride) / 4;
  if (index != 0) {
    // Offsets keep only their low 16 bits.
    c.offsets[index - 1] = value & 0xFFFF;
  } else if (value & kStopBit) {
    if (!c.neverStops) {
      c.enabled = false;
      c.slot = 0;
    }
  } else if ((value & kEnableBits) == kEnableBits) {
    // Enabling does not move the slot.
    c.enabled = true;
  }
  return true;
}

// --- MmuUnit -------------------------------------------------------------------------------

MmuUnit::MmuUnit() : Unit("MMU", 0x9000, 0x0550) {}

uint64_t MmuUnit::TableAddress(uint32_t subBlock, uint32_t slot) const {
  // An out-of-range index gives 0, the same as a never-loaded table.
  if (subBlock >= kSubBlocks || slot >= 8) return 0;
  const SubBlock& b = blocks_[subBlock];
  // Example: slot 3 joins loaded[7] as the high word with loaded[6] as the low word.
  return (uint64_t{b.loaded[2 * slot + 1]} << 32) | b.loaded[2 * slot];
}

void MmuUnit::SetNeverReady(uint32_t subBlock, bool on) {
  if (subBlock >= kSubBlocks) return;
  blocks_[subBlock].neverReady = on;
  // Turning the knob off does not restore ready; that takes a new rising edge of the load bit.
  if (on) blocks_[subBlock].ready = false;
}

void MmuUnit::PowerOnReset() {
  Unit::PowerOnReset();
  for (auto& b : blocks_) {
    // Keeps the fault knob across the reset.
    const bool neverReady = b.neverReady;
    b = {};
    b.neverReady = neverReady;
  }
}

bool MmuUnit::ReadRegister(uint32_t offset, uint32_t* value) {
  // Control words sit at 0x004-0x043; address registers end before 0x044 + 0x400 = 0x444.
  if (offset >= 0x004 && offset < 0x004 + 4 * kSubBlocks) {
    const SubBlock& b = blocks_[(offset - 0x004) / 4];
    *value = b.control | (b.ready ? kReadyBit : 0);
    return true;
  }
  if (offset >= 0x044 && offset < 0x044 + 0x40 * kSubBlocks) {
    *value = blocks_[(offset - 0x044) / 0x40].addresses[((offset - 0x044) % 0x40) / 4];
    return true;
  }
  return false;
}

bool MmuUnit::WriteRegister(uint32_t offset, uint32_t value) {
  if (offset >= 0x004 && offset < 0x004 + 4 * kSubBlocks) {
    SubBlock& b = blocks_[(offset - 0x004) / 4];
    // Computed before control is overwritten, so holding the load bit set does not reload.
    const bool rising = (value & kLoadBit) && !(b.control & kLoadBit);
    // The stored word never holds the ready bit; reads add it from the ready flag.
    b.control = value & ~kReadyBit;
    if (!(value & kLoadBit)) b.ready = false;
    if (rising) {
      // A snapshot: later address writes leave TableAddress unchanged until the next rising edge.
      for (uint32_t j = 0; j < 16; ++j) b.loaded[j] = b.addresses[j];
      b.ready = !b.neverReady;
    }
    return true;
  }
  if (offset >= 0x044 && offset < 0x044 + 0x40 * kSubBlocks) {
    blocks_[(offset - 0x044) / 0x40].addresses[((offset - 0x044) % 0x40) / 4] = value;
    return true;
  }
  return false;
}

// --- Ports ---------------------------------------------------------------------------------

VipUnit::VipUnit(const char* name, uint32_t base) : Unit(name, base, 0x0110) {}

void VipUnit::PowerOnReset() {
  Unit::PowerOnReset();
  // The reset count is kept.
  live_ = 0;
}

bool VipUnit::ReadRegister(uint32_t offset, uint32_t* value) {
  if (offset != kIntStatus) return false;
  *value = intStatus_ | live_;
  return true;
}

bool VipUnit::WriteRegister(uint32_t offset, uint32_t value) {
  // Only control writes carrying the reset bit are handled here.
  if (offset != 0x000 || !(value & kPortResetBit)) return false;
  ++portResets_;
  intStatus_ = 0;
  // Stores the written word without the reset bit, so the bit does not read back set.
  Poke(0x000, value & ~kPortResetBit);
  return true;
}

FgpiUnit::FgpiUnit(const char* name, uint32_t base) : Unit(name, base, 0x0220) {}

void FgpiUnit::PowerOnReset() {
  Unit::PowerOnReset();
  live_ = 0;
}

bool FgpiUnit::ReadRegister(uint32_t offset, uint32_t* value) {
  if (offset != kIntStatus) return false;
  *value = intStatus_ | live_;
  return true;
}

AiUnit::AiUnit(const char* name, uint32_t base) : Unit(name, base, 0x0330) {}

}  // namespace sim
